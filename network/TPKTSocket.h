#pragma once
// TPKTSocket: an asynchronous stream socket with RFC 1006 framing, under every
// H.225.0 call-signalling connection and every separate H.245 connection. It
// puts the 4-byte header (3, 0, 16-bit big-endian length of the whole frame)
// in front of every message it sends, and reassembles the received byte
// stream into whole messages, so that the layer above gets exactly one
// message per DataIndication.
//
// Threads: ProcessData is entered with received bytes only on the monitor
// thread, which reassembles them between reading and queuing, so the
// reassembly state is that thread's alone. It is entered with an in-band
// event on the monitor thread too (connected, closed, a read error, the end
// of a TLS handshake), and also on the thread of any sender whose send failed
// (the error event) and on the owner's thread when a name given to Connect
// did not resolve (connect failed); events pass on untouched. Completed
// messages reach the layer above on the owner's thread through the receive
// queue. Sending runs on the caller's thread. A header that is not TPKT
// closes the connection and ends in DisconnectIndication(4, 0).
//
// Ownership: the socket owns the frame in assembly and the received buffer it
// is consuming; it is released with Free like every asynchronous socket. A
// listening TPKTSocket hands TPKTSockets to its listen callback.

#include "network/AsyncSocket.h"

class TPKTSocket : public AsyncSocket {
public:
    static constexpr unsigned char kVersion = 3;
    static constexpr int kHeaderBytes = 4;
    // Frames longer than this take a heap block of their own, so that the
    // pools need no buffer larger than their largest.
    static constexpr int kLargestPooledFrame = 1679;

    TPKTSocket();
    ~TPKTSocket() override;

    AsyncSocket* GetNewSocket(int descriptor) override;
    // Frames and sends one message; the result of AsyncSocket::DataIndication,
    // or 2 (not sent) for a message too long for one frame.
    int DataIndication(OSBuf* buf) override;
    int DataExpeditedIndication(OSBuf* buf) override;
    // Not supported: the buffer is released, the result is 4.
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    // Received bytes from the monitor thread, or an in-band event from the
    // threads named above.
    void ProcessData(OSBuf* buf) override;
    // One complete message without its header.
    virtual void TPKTReceive(OSBuf* buf);

private:
    int Send(OSBuf* buf, const char* how);
    // One reassembly step; true when it completed a frame.
    bool Reassemble();
    bool StartFrame();
    // Logs, drops what is in hand, closes and reports the error event.
    void HeaderFailure();
    void DropInput();
    // Takes n bytes off the input; a used-up input is released.
    void Consume(int n);

    // The frame being collected and the received buffer being consumed;
    // monitor thread only.
    OSBuf* frame = nullptr;
    OSBuf* input = nullptr;
    unsigned char header[kHeaderBytes] = {};
    int headerBytes = 0;
    // Bytes of a frame for which no buffer could be had, still to be skipped.
    int skipBytes = 0;
};
