#pragma once
// Socket: the blocking counterpart of AsyncSocket, for request and answer
// exchanges that a caller performs in one go on its own thread (the directory
// client over TCP, the public-address and configuration queries over UDP).
// It has no thread, no queue and no event: every operation completes or
// fails before it returns, and every wait is bounded by a time-out. It is an
// OSIO layer only so that it can be handed buffers; it never calls a peer.
//
// A Socket belongs to the thread that uses it and owns its descriptor and
// its send queue. Only the registry of live sockets is shared, under
// Socket::cs. Failures are logged and reported through the state, the
// descriptor and the results; nothing is thrown.

#include "kernel/CriticalSection.h"
#include "kernel/OSIO.h"
#include "kernel/OSStream.h"
#include "network/SockAddr.h"

#include <atomic>
#include <cstdint>
#include <string>

class Socket : public OSIO {
public:
    enum Type : int {
        UDP = 0,
        TCP = 1,
        Accepted = 2,  // a connected stream made by Accept
    };
    // The state: closed or failed, bound or listening, connected.
    static constexpr int kClosed = 0;
    static constexpr int kOpen = 1;
    static constexpr int kConnected = 2;

    // Results of RecWait(buffer, length).
    static constexpr int kReadDone = 0;
    static constexpr int kReadError = -1;
    static constexpr int kReadException = 1;
    static constexpr int kReadNotReady = 2;
    static constexpr int kReadTimeout = 3;

    // Sets the local address every socket binds to (host order) unless it is
    // 0; true.
    static bool Init(unsigned long address);

    // A client socket bound to the local address and, for TCP, connected to
    // host and port within 2 s: state 2, or state 0 with descriptor -1 after
    // any failure. A UDP socket keeps state 0 with an open descriptor and the
    // remote address set, for SendTo and RecWait. A host text beginning with
    // a digit is read as a dotted address and never looked up by name.
    Socket(Type type, const char* host, unsigned short port);
    // A server socket bound to port on address (0: the local address),
    // listening with a backlog of 4 when listen is set: state 1, or
    // descriptor -1 after a failure.
    Socket(Type type, unsigned short port, bool listen, unsigned long address);
    // Adopts an accepted descriptor and its peer's address: state 2.
    Socket(Type type, int descriptor, const sockaddr_in* peer, int length);
    ~Socket() override;

    // Waits for a connection on a listening socket: a new connected socket,
    // or null after logging the failure.
    Socket* Accept();
    // A blocking connect to address and port (host order).
    int Connect(unsigned long address, unsigned short port);
    void Close();

    // Sends all of the buffer's bytes and releases it: 0, or 2 when sending
    // failed (the state is then 0).
    int DataIndication(OSBuf* buf) override;
    // Not used by this layer: release the buffer, 0.
    int DataExpeditedIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    // One datagram of the buffer's bytes to address and port (host order);
    // the buffer is released. 0, or 2 when it failed.
    int SendTo(OSBuf* buf, unsigned long address, unsigned short port);
    // Appends the buffer to the send queue; 0.
    int Queue(OSBuf* buf);
    // Sends every queued buffer in order; 0.
    int FlushQueue(bool trace);

    // Waits at most milliseconds for data and returns one new buffer with
    // what is readable, up to the largest message buffer less one byte;
    // more stays queued in the socket. Null on time-out (state unchanged)
    // or failure.
    OSBuf* RecWait(int milliseconds);
    // Reads exactly length bytes, waiting at most 10 s for each part: 0 done,
    // 3 time-out, 1 exception condition, 2 not ready, -1 error or closed.
    // Under a deadline, the read also times out once the deadline has
    // passed, however the bytes trickle in, and so does a read that only
    // completes after it.
    int RecWait(unsigned char* buffer, int length);
    // A deadline for the reads of one exchange, milliseconds from now on the
    // kernel clock; 0 or less clears it. It holds until set again.
    void SetDeadline(int milliseconds);
    // True when the last RecWait(buffer, length) ended in its time-out.
    bool TimedOut() const { return timedOut; }

    // The remote address as dotted text, kept in this socket.
    const char* RemoteIPText();
    unsigned long RemoteIP_n() const { return remote.AddressNet(); }
    unsigned long RemoteIP_h() const { return remote.Address(); }
    unsigned short RemotePort() const { return remote.Port(); }
    // The canonical name of the remote host; null for a dotted address.
    const char* RemoteHostname() const;
    unsigned long LocalIP_n();
    unsigned long LocalIP_h();
    unsigned short LocalPort() const { return local.Port(); }

    Type type;
    int state = kClosed;
    SockAddr local;
    SockAddr remote;
    int descriptor = -1;
    OSStream sendStream;

    // The registry of live sockets and its lock; they outlive static
    // destruction, as sockets of other threads may still be closing.
    static CRITICAL_SECTION& cs;
    static OSIndirectList& socket_list;
    static std::atomic<unsigned long> local_ipaddr;

private:
    void Register();
    bool Open(int kind, int protocol);
    void Options();
    // Reads the local address back; a failure is logged after who.
    bool ReadLocal(const char* who);
    void ConnectWithin2s();
    // Waits for reading or an exception: 1 readable, 0 time-out, -1 error
    // (logged with the poll error), -2 exception, -3 neither.
    int WaitReadable(int milliseconds);
    bool Resolve(const char* host);
    void Fail();

    // Milliseconds left of the deadline; -1 when there is none.
    int DeadlineLeft() const;
    int TimeOut();

    std::string hostName;  // the canonical name of a looked-up host
    uint32_t deadlineStart = 0;
    int deadlineMs = 0;  // 0: none
    bool timedOut = false;
};
