#pragma once
// LineSocket: a text-line connection over TCP, the base of the text feeds
// from the PBX (the busy-lamp feed). It turns the received byte stream into
// lines ended by a carriage return (line feeds are ignored, bytes of 128 and
// above dropped) and hands each to Receive, which a derived class implements;
// it sends text as it is given, adding no line ending.
//
// Threads: runs entirely on its owner's thread, the thread that made it.
// Ownership: it owns its asynchronous socket (released with Free) and its
// line buffer. With deleteAfterDelivery set it deletes itself once it has
// handled a received buffer.

#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "network/SockAddr.h"

#include <memory>

class AsyncSocket;

class LineSocket : public OSIO {
public:
    // Text sent in one buffer at most.
    static constexpr int kSendPiece = 1600;

    // A line buffer of maxLength bytes (the line and its terminator) and a
    // stream socket on any port of the primary address.
    explicit LineSocket(int maxLength);
    ~LineSocket() override;

    int Connect(SockAddr address);

    // Received bytes, on the owner's thread.
    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;

    // The socket's DataIndication result.
    virtual int Send(OSBuf* buf);
    // A non-empty text in buffers of at most kSendPiece bytes; 0, or the
    // result of the first piece that was not sent (the rest is not sent).
    virtual int Send(const char* text);
    // Formats the text, however long, and sends it with Send.
    virtual int SendF(const char* format, ...) OS_PRINTF(2, 3);
    // One received line without its ending; nothing here.
    virtual void Receive(char* line);

    AsyncSocket* Socket() const { return socket; }

    bool deleteAfterDelivery = false;

private:
    void Append(unsigned char byte);

    AsyncSocket* socket;
    std::unique_ptr<char[]> line;
    const int maxLength;
    int lineLength = 0;
    // The current line outgrew the buffer and is dropped at its end.
    bool overlong = false;
};
