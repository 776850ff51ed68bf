#pragma once
// AsyncSocket: the UDP/TCP socket under every signalling connection, partner
// link, RAS endpoint, RTCP socket and SIP transport. It is an OSIO layer: the
// layer above binds itself to the socket, sends by calling DataIndication or
// DatagramIndication, and receives data, datagrams and the connection's
// coming and going through its own DataIndication, DatagramIndication,
// ConnectIndication and DisconnectIndication. Connection and disconnection
// travel as zero-length in-band buffers, in order with the data.
//
// Threads: an asynchronous socket has no thread of its own. The process's
// one monitor thread waits in poll on every asynchronous socket, connects,
// accepts, reads and flushes queued output. On each wake it reads what a
// ready socket has, up to a budget (64 KiB, or 32 datagrams, each whole in a
// buffer of its own), and hands it all to the socket's receive queue at once;
// the queue's trigger delivers it on the thread that constructed the socket,
// so the layer above only ever runs on its owner's thread. A wake reads only
// while fewer than ten buffers wait undelivered; reading resumes once
// delivery has left two. Sending (DataIndication) may happen on any thread;
// one send holds the socket's send lock from its first byte to its last.
// What the owner sends on a stream while it delivers a round of received
// buffers waits in the system until the round's last buffer or its end, and
// leaves in as few segments as the bytes need (at most 16 KiB is held, so
// that a burst never fills the far end's window at once); each send still
// reports its own result at once.
//
// Which thread runs which part (one file each):
// - creation, release, opening and the registry (AsyncSocket.cpp): the
//   owner's thread; Free waits for the monitor thread to let go;
// - connecting and accepting (AsyncSocketConnect.cpp): Connect, Listen and
//   the resolver's answer on the owner's thread, the connect itself and
//   accept on the monitor thread, accepted sockets handed over on the
//   listener's owner thread;
// - the receive path (AsyncSocketReceive.cpp): reading and ProcessData on the
//   monitor thread, delivery (Receive) on the owner's thread; the in-band
//   events may start on any thread;
// - the send path (AsyncSocketSend.cpp): the caller's thread, and the monitor
//   thread for output queued before the connection came up;
// - TLS (AsyncSocketTls.cpp): the handshake and decryption on the monitor
//   thread;
// - multicast and the station's interfaces (AsyncSocketMulticast.cpp): the
//   caller's thread;
// - the own thread of a synchronous socket (AsyncSocketThread.cpp).
// The monitor thread itself is AsyncSocketMonitor.
//
// TLS: a socket with tls_wanted runs a TLS session (SSLInfo) once connected
// or accepted. Its handshake runs on the monitor thread, one step each time
// the descriptor is ready, and fails at SSLInfo::handshake_timeout; only then
// does the layer above hear of the connection (the connected event, or the
// listen callback for an accepted one), so that nothing it sends or receives
// travels in clear. Output given meanwhile waits in the send list.
//
// A synchronous socket (AsyncSocket(false), the RTP sockets) has a thread of
// its own that connects, reads into the socket's ring of buffers and calls
// the layer above directly on that thread; Close wakes that thread and joins
// it before the descriptor is closed.
//
// Ownership: the owner makes the socket and releases it with Free, on the
// thread that made it; the socket owns its descriptor, its TLS session and
// every buffer queued in it. Lock order: resolver lock, registry lock
// (AsyncSocket::cs), send lock, socket lock, and the TLS session's own lock
// last; no socket lock is held while a layer above is called.

#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "kernel/OSCallback.h"
#include "kernel/OSIO.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "network/SockAddr.h"

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

class OSBuf;
class PendingConnections;
class OSQTrigger;
class OSTimerTrigger;
class RingBuffer;
class SSLInfo;

// One accepted connection waiting in a listener's accept queue.
class SocketLink : public OSLinkListObj {
public:
    SocketLink(int descriptor, const sockaddr_in& peer) : descriptor(descriptor), peer(peer) {}

    int descriptor;
    sockaddr_in peer;
    // Counted among the listener's pending connections, since acceptedAt
    // (os_clock).
    bool counted = false;
    uint32_t acceptedAt = 0;
};

class AsyncSocket : public OSIO {
public:
    enum State : int { kIdle = 0, kConnecting = 1, kConnected = 2, kClosing = 3 };
    enum TlsState : int { kTlsNone = 0, kTlsHandshake = 1, kTlsEstablished = 2 };
    // Send results of DataIndication and DatagramIndication.
    enum : int { kSent = 0, kFailed = 1, kNotSent = 2 };
    // The role of a multicast socket.
    enum MulticastFlags : int { MulticastSend = 1, MulticastReceive = 2, MulticastSendReceive = 3 };
    // Every received buffer leaves this much room in front of its data, for
    // the headers a layer pushes and for a datagram's source address.
    static constexpr int kReceiveRoom = 50;

    // Calls Init, makes an unopened socket and enters it into the registry.
    explicit AsyncSocket(bool async = true);
    // Deleting an asynchronous socket that did not go through Free is fatal.
    ~AsyncSocket() override;

    // The only way to release an asynchronous socket; null is ignored. Blocks
    // until the monitor thread has let go of the socket, so never called on
    // the monitor thread. Must run on the thread that made the socket.
    static void Free(AsyncSocket* socket);
    virtual void Free();
    // Closes the descriptor (once no sender is inside it) and stops serving;
    // the object stays usable for a new Create.
    void Close();
    // shutdown both ways on the descriptor, nothing else.
    void Shutdown();

    // ---- Opening ----
    // Makes (when none is open) and binds a socket of type SOCK_STREAM (1) or
    // SOCK_DGRAM (2); address 0 means the primary address. 0 or the system
    // error number.
    int Create(int type, unsigned short port, unsigned long address, bool reuse);
    // Adopts an accepted descriptor; always 0.
    int Create(int type, int descriptor);
    // As Create, without the send time-out and without serving: the owner
    // reads the descriptor itself.
    int CreateRealTime(int type, unsigned short port, unsigned long address, bool reuse);
    // A UDP socket for the group (address and port), joined on the given
    // interface or, with null, on the primary one. Send-only sockets are not
    // bound and do not join. 0, -1 when no socket could be opened, or the
    // error number of a failed join (the socket stays open).
    int CreateMulticast(SockAddr& group, MulticastFlags flags, SockAddr* interface);
    // As CreateMulticast, without serving the socket or changing its state.
    int CreateMulticastRealTime(SockAddr& group, MulticastFlags flags, SockAddr* interface);
    // Set the remote address and start the connection (stream) or fix the
    // default destination (datagram); always 0. Host order.
    int Connect(SockAddr& address);
    int Connect(unsigned long address, unsigned short port);
    // Dotted text or a host name; 0, or -1 for an empty text or "0.0.0.0".
    int Connect(const char* host, unsigned short port);
    // The resolver's answer for a name given to Connect; 0 when none was
    // found, which ends in the connect-failed event.
    void DNSResult(const char* name, unsigned long address);
    // A listening stream socket; callback(argument, new socket, 0) runs on
    // this socket's thread once per accepted connection. 0 or the error of
    // listen.
    int Listen(OSCallbackFn callback, void* argument);
    // Starts serving an accepted socket once its layer is bound; always 0.
    int ConnectAck();
    // Accepts one pending connection into the given unopened socket; 0 or
    // the system error number. Address and port in host order.
    int Accept(AsyncSocket* socket, unsigned long* address, unsigned short* port);

    // ---- Connections that have not yet shown who they are ----
    // Before Listen, on the owner's thread: the accepted connections count
    // as pending in limits until their owner settles them; beyond its caps
    // a connection is refused at accept, and one still pending at the time
    // limit (counted from its accept, its TLS handshake included) is closed
    // with the disconnected event {1, 4, ETIMEDOUT}.
    void LimitPending(std::shared_ptr<PendingConnections> limits);
    // The connection has shown who it is (its first complete message, its
    // login): it no longer counts as pending and has no time limit any
    // more. Any thread; later calls do nothing.
    void SettlePending();
    bool Pending() const { return pendingHeld.load(); }

    // ---- Data (a buffer passed in always passes to the socket) ----
    // Send: 0 sent or queued, 1 the connection failed while sending (the
    // disconnected event follows), 2 not sent.
    int DataIndication(OSBuf* buf) override;
    int DataExpeditedIndication(OSBuf* buf) override;
    // One datagram to `to`, a SockAddr (or a sockaddr_in, which a SockAddr
    // begins with); a connected socket sends to its remote address. 0 sent,
    // 1 dropped, 2 failed.
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress* addr) override;
    // From the layer above: shutdown of the descriptor.
    int DisconnectIndication(OSIOReason reason, int value) override;
    // The binding to the layer above changes under the socket lock.
    void Bind(OSIO* other) override;
    void UnBind() override;
    void Attach(OSIO* other) override;
    void Detach() override;

    // ---- Serving ----
    // The socket object for an accepted descriptor.
    virtual AsyncSocket* GetNewSocket(int descriptor);
    // Takes one received buffer or in-band event from the serving thread.
    virtual void ProcessData(OSBuf* buf);
    // Hands one buffer to the layer above.
    virtual void Receive(OSBuf* buf);
    // Reads what the descriptor has ready and passes it to ProcessData.
    virtual void Poll();

    // ---- Settings and queries ----
    void SetBigBuffers(bool on) { bigBuffers.store(on); }
    int SetDiffServ(unsigned char tos);
    // Switches TCP_NODELAY: with it on, a stream socket sends each write at
    // once instead of holding a small one back until the far end has
    // acknowledged what is in flight. The setsockopt result; a failure is
    // logged.
    int SetNoDelay(bool on);
    bool Connected() const { return state.load() == kConnected; }
    // The bytes sent on a stream that the far end has not taken yet (the
    // system's send queue); 0 without a descriptor.
    int UnsentBytes();
    const char* RemoteIPText();
    unsigned long RemoteIP_n();
    unsigned long RemoteIP_h();
    unsigned short RemotePort();
    unsigned long LocalIP_n();
    unsigned long LocalIP_h();
    unsigned short LocalPort();
    SockAddr Remote();
    SockAddr Local();
    // A receive buffer of size bytes with the header room in front; null when
    // the pools have none free. A synchronous socket takes the next buffer of
    // its ring, and counts a ring miss when there is none.
    virtual OSBuf* AllocBuffer(int size);

    // ---- TLS ----
    // Results of StartSSL besides 0 (established): the handshake goes on on
    // the monitor thread, and its end is reported as an in-band event.
    enum : int { kTlsNotStarted = -1, kTlsFailed = 1, kTlsUnderWay = 2 };
    // Starts TLS on a connected stream socket, as server for an accepted one.
    // 0 established, kTlsUnderWay, -1 could not be started, 1 handshake failed.
    int StartSSL(bool server, unsigned long options, const char* peerName);
    // Ends the session with its close notification; the socket is plain again.
    int StopSSL();

    // ---- Process-wide ----
    static bool Init();
    static void Cleanup();
    // The process's end (a step of os_shutdown): stops and joins the monitor
    // thread, every socket's own thread and the resolver thread, and starts
    // none of them again; the sockets themselves stay for their owners to
    // free. Any thread but those.
    static void StopThreads();
    static void WakeMonitorThread();
    // The local address (host order) to use towards a destination in host
    // order; 0 when none can be found.
    static unsigned long LookupIface(unsigned long destination);
    // The 6-byte MAC address of the primary interface; false (all zero) when
    // none is found. The flag is not used.
    static bool LookupInterfaceMac(unsigned char* mac, bool unused = false);
    // True when the address (host order) is the station's own.
    static bool CheckForLocalIP(unsigned long address);
    // Host order; 0 unsets. With it set, sockets bind to it and LookupIface
    // answers it.
    static void SetPrimaryAddress(unsigned long address);
    // Names the primary interface; null or "" goes back to the default-route
    // interface.
    static void SetPrimaryInterfaces(const char* name);
    // The maker's hardware prefix (the first three bytes of its desk phones'
    // MAC addresses); null clears it. Takes effect at the next Init.
    static void SetHardwarePrefix(const unsigned char* prefix);
    // True while the socket of that generation has not been deleted.
    static bool IsRegistered(uint64_t generation);
    // Hands the resolver's answer to the socket when it is still the live
    // socket of that generation.
    static void TellResolved(AsyncSocket* socket, uint64_t generation, const std::string& name,
                             unsigned long address);

    // ---- Fields ----
    std::atomic<int> descriptor{-1};
    const bool async;
    std::atomic<int> state{kIdle};
    std::atomic<bool> deleteRequested{false};
    std::atomic<bool> deleteAcknowledged{false};
    std::atomic<bool> reading{false};
    std::atomic<bool> bigBuffers{false};
    int type = 0;
    std::atomic<bool> listening{false};
    OSCallbackFn listenCallback = nullptr;
    void* listenArgument = nullptr;
    OSIndirectList sendList;
    OSQueue acceptQueue;
    OSQTrigger* acceptTrigger = nullptr;
    OSQueue receiveQueue;
    OSQTrigger* receiveTrigger = nullptr;
    pthread_t thread{};
    std::atomic<bool> running{false};
    OSBuf* pendingReceive = nullptr;
    CRITICAL_SECTION socketLock;
    // Held for the whole of one send and around every closing of the
    // descriptor, so that no sender's bytes can reach a descriptor number
    // that was closed and reused under it.
    CRITICAL_SECTION sendLock;
    std::atomic<bool> dont_read{false};
    // Whether a wake of the monitor thread is reading for this socket now
    // (what it reads reaches the receive queue in steps until the wake ends);
    // socketLock held.
    bool WakeReading() const { return batchOpen; }
    // The receive buffers of a synchronous socket, made by its thread; owned.
    RingBuffer* ring = nullptr;
    std::atomic<uint32_t> ringMisses{0};
    // Retries a thread that could not be started; owner's thread.
    OSTimerTrigger* retryTimer = nullptr;
    uint32_t retryDelay = 500;
    bool tls_wanted = false;
    // SSLInfo options of the sessions of the connections a TLS listener
    // accepts (kRequireClientCert: only peers whose certificate chains to
    // the CA file).
    unsigned long tls_accept_options = 0;
    // The name or address an outgoing TLS connection's peer certificate
    // must carry besides chaining to the CA file; empty checks no name. Set
    // before Connect.
    std::string tls_peer_name;
    std::atomic<int> tls_state{kTlsNone};
    // Replaced and deleted only under the registry lock and the send lock.
    SSLInfo* ssl_info = nullptr;
    // Unique for the life of the process: tells a live socket from a later
    // one at the same address.
    const uint64_t generation;

    // ---- Process-wide state ----
    static CRITICAL_SECTION& cs;
    static OSIndirectList* sockets;
    static pthread_t monitor_thread;
    static std::atomic<bool> monitor_stop;
    static std::atomic<bool> AsyncInitDone;
    // Set by StopThreads: no thread of the layer starts any more.
    static std::atomic<bool> threads_stopped;
    static std::atomic<int> sigfd;
    static std::atomic<int> sigpipefd;
    static std::atomic<int> trace;
    static OSTimerTrigger* dnstrigger;
    static std::atomic<unsigned long> local_ipaddr;
    static char local_ifname[32];
    static std::atomic<bool> real_hardware;

protected:
    void Trace(const char* fmt, ...) OS_PRINTF(2, 3);
    // A header-only buffer carrying a heap block of size bytes and the header
    // room, freed with the buffer; null when none can be had.
    OSBuf* AllocLarge(int size);
    // Passes the disconnected event on, at most once per connection, and
    // ends serving.
    void QueueDisconnect(unsigned char reason, int value);

private:
    friend class AsyncSocketMonitor;
    friend class DNSEntry;

    // ---- Limits shared by the parts of the implementation ----
    // A socket whose read or event found no free buffer waits this long
    // before it tries again; the bytes stay in the system's buffer meanwhile.
    static constexpr uint32_t kStallMs = 20;
    // A listener whose accept fails (out of descriptors) waits this long.
    static constexpr uint32_t kAcceptBackoffMs = 100;
    // The longest a send on the caller's thread waits for room, in all.
    static constexpr uint32_t kSendBudgetMs = 5000;
    // An in-band event: kind, reason, and a 32-bit big-endian value.
    static constexpr int kEventBytes = 6;
    static bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
    // Makes buf the in-band event; its bytes lie at the data position,
    // outside the counted length.
    static void WriteEvent(OSBuf* buf, unsigned char reason, int value);

    // ---- Creation and the registry (AsyncSocket.cpp), owner's thread ----
    // Serving start, under the registry lock.
    void StartTask();
    // Closes the descriptor under the registry lock and the send lock.
    void CloseDescriptor();
    static void SetNonBlocking(int fd, bool on);
    int Open(const char* name, int type, unsigned short port, unsigned long address, bool reuse, bool realTime);
    int OpenDescriptor(const char* name, int type, unsigned short port, unsigned long address, bool reuse);
    void SetOptions(bool realTime, bool reuse);
    void ReadBoundAddress(const char* name, unsigned short port, unsigned long address, bool reuse, bool realTime);
    void ReleaseQueued();
    // Fills local_sin from getsockname.
    void ReadLocalAddress();

    // ---- Multicast (AsyncSocketMulticast.cpp), owner's thread ----
    int OpenMulticast(const char* name, SockAddr& group, MulticastFlags flags, SockAddr* interface, bool realTime);
    int OpenGroupReceiver(const char* name, SockAddr& group, MulticastFlags flags, SockAddr* interface);
    int JoinGroup(const char* name, const SockAddr& group, SockAddr* interface);
    int JoinByAddress(const char* name, const SockAddr& group, unsigned long ifaddr);
    int JoinByIndex(const char* name, const SockAddr& group, SockAddr* interface, unsigned long ifaddr);

    // ---- The own thread of a synchronous socket (AsyncSocketThread.cpp) ----
    // Starts it, or arms the retry timer when it cannot be started.
    void StartOwnThread();
    // Joins or detaches a thread of an earlier run; false while it still serves.
    bool LetGoOfOldThread();
    void ArmRetry();
    static void StartRetry(OSObj* self, void*, unsigned long);
    // The receive and listen thread bodies; the argument is the socket.
    static void* Main(void* self);
    static void* ListenMain(void* self);
    // Wakes the thread and waits for it to end (on the thread itself: lets
    // it end once its call returns).
    void StopOwnThread();
    // Ends the own thread's run and takes its handle for the caller to join;
    // false when there is nothing to join. Under the registry lock.
    bool TakeOwnThread(pthread_t* handle);
    void WakeOwnThread();
    // Whether the thread of that run may go on.
    bool MayRun(uint32_t run) const { return running.load() && threadRun.load() == run; }
    // Waits until the descriptor has what events asks for: 1 ready, 0 woken
    // or timed out, -1 on error.
    int WaitOwn(short events, int ms);
    // The blocking connect of the own thread, tried on a new socket once
    // more when it fails; false (the event given) when no connection came.
    bool ConnectOwn(uint32_t run);
    int ConnectOnce(uint32_t run);
    bool ReopenStream();
    bool ConnectedOwn(uint32_t run);
    // The connected event, then what was queued before the connection.
    bool ReportConnectedOwn(uint32_t run);
    bool ForwardQueuedOwn();
    void WaitForRingBuffer(uint32_t run);
    void DeliverPendingEvent(uint32_t run);

    // ---- In-band events (AsyncSocketReceive.cpp), any thread ----
    // A disconnected event is queued at most once per connection and ends
    // serving, so it comes after all data; one that finds no buffer waits in
    // the socket until the monitor thread can queue it.
    OSBuf* EventBuffer(unsigned char reason, int value);
    bool ClaimDisconnect();
    bool HasPendingEvent() const { return pendingReason.load() != 0; }
    bool RetryPendingEvent();
    // No buffer could be had: the monitor leaves the socket alone for ms.
    void Stall(uint32_t ms);

    // ---- Sending (AsyncSocketSend.cpp), caller's thread, send lock held ----
    // When a send first had to wait for room, from which its time to wait
    // is counted; a send that goes at once never asks the clock.
    class SendStart {
    public:
        uint32_t At();

    private:
        uint32_t at = 0;
        bool taken = false;
    };
    void QueueOutput(OSBuf* buf);
    bool SendAll(OSBuf* buf, SendStart& start, int* error);
    bool SendPlain(OSBuf* buf, SendStart& start, int* error);
    bool WaitWritable(int fd, SendStart& start, int* error);
    // Sends what was queued before the connection came up; false at the
    // first failure.
    bool SendQueued(SendStart& start, int* error);
    int SendQueuedThenBuffer(OSBuf* buf);
    int SendDatagram(OSBuf* buf, const sockaddr_in& to, bool datagramCall);
    void LogDatagramFailure(const OSBuf* buf, const sockaddr_in& to, int err, bool datagramCall);
    void TraceSend(const char* how, const OSBuf* buf, const sockaddr_in& to);
    // The monitor thread's flush of the send list: false once it must stop
    // for this round.
    void FlushSendList();
    bool FlushOne(int fd);
    // send, or the session's write once TLS is up; -1 with errno as send's.
    ssize_t SendSome(int fd, OSBuf* buf);
    // While the owner delivers a round of received buffers, what it sends on
    // this stream in answer waits in the system (MSG_MORE) until its answer
    // to the round's last buffer, and leaves in as few segments as the bytes
    // need; the round's end pushes out whatever is still held.
    bool HoldOutput(int more) const;
    void PushHeldOutput();

    // ---- TLS (AsyncSocketTls.cpp) ----
    // Waits, off the monitor thread, for the monitor to connect the socket.
    void WaitForConnect();
    int NotStarted(const char* why);
    // Installs the session and its end event, then takes the first step.
    int BeginHandshake(SSLInfo* session, OSBuf* event, bool server);
    // On the monitor thread: one handshake step, what the handshake waits
    // for (0 once it has ended, at its time-out too), and its end, which
    // queues the connected or the error event.
    void StepHandshake();
    short HandshakeEvents();
    int HandshakeMsLeft();
    void EndHandshake(bool established);
    // Reads decrypted data until the session has none for now.
    void ReadSecure();
    // An accepted socket whose handshake ended: handed to its listener's
    // callback, or released. On the owner's thread.
    void HandOverAccepted(OSBuf* event);
    // Starts TLS on an accepted socket for this listener; false when the
    // socket went (released, or waiting for its handshake).
    bool SecureAccepted(AsyncSocket* accepted);

    // ---- Connecting and accepting (AsyncSocketConnect.cpp) ----
    // On the monitor thread.
    void StartConnect();
    void FinishConnect();
    int ConnectResult(int fd);
    void ReportConnected(OSBuf* event);
    void StartClientTls(OSBuf* event);
    void AcceptOne();
    // On the owner's thread.
    void SetMulticastRoute();
    void ConnectByName(const char* host, unsigned short port);
    static void _ListenQCallback(OSObj* self, void*, unsigned long);
    static void _DNSCallback(OSObj* self, void*, unsigned long);
    void DeliverAccepted();
    SocketLink* TakeAccepted();
    void HandAccepted(SocketLink* link);
    void DeliverResolved();
    // The resolver's answer, handed over from any thread.
    void PostResolved(const std::string& name, unsigned long address);

    // ---- The receive path (AsyncSocketReceive.cpp) ----
    // On the monitor thread: what one wake reads, up to its budget, handed
    // to the owner at once.
    void ReadBatch();
    // Opens the wake's batch; false, and back-pressure on, while ten buffers
    // wait undelivered.
    bool OpenBatch();
    // Closes the batch and hands it to the receive queue.
    void HandOverBatch();
    // Hands what the open batch holds so far to the receive queue.
    void PassOnBatch();
    // The move itself, the socket lock held; false when the batch is empty.
    bool MoveBatch();
    // Appends to the receive queue, the socket lock held; WakeOwner, once
    // the lock is free, lets the queue's trigger see it.
    void AppendReceived(OSBuf* buf);
    void WakeOwner();
    int Undelivered() const { return static_cast<int>(receiveQueue.count + batch.count); }
    void ReadStream();
    int ReadPooled(int want);
    int ReadLargeBlock(int want);
    // readv into the buffers, each then passed on; the bytes read, or 0
    // when none came (the buffers are released, an end or error reported).
    int ReadInto(OSBuf** bufs, iovec* parts, int n);
    void ReadDatagrams();
    struct DatagramSlots;
    int ReadDatagramBatch(DatagramSlots& slots, int n, int* bytes);
    void PassDatagram(OSBuf* buf, int length, int flags, const sockaddr_in& source, const unsigned char* rest);
    // On the own thread of a synchronous socket: one read into its ring.
    void ReadOwn();
    void ReadOwnDatagram();
    void ReadOne();
    int ReadableBytes();
    OSBuf* ChooseBuffer(int* want);
    void ReadSingle(OSBuf* buf, int want);
    // What a failed, empty or full read becomes; the buffer passes on or is
    // released.
    void ReadFailed(OSBuf* buf, int err);
    void ReadEnded(OSBuf* buf);
    void PassReceived(OSBuf* buf, const sockaddr_in* source);
    void TraceRead(const char* call, int err, const char* note);
    // On the owner's thread.
    static void _QCallback(OSObj* self, void*, unsigned long);
    void DeliverReceived();
    // One delivery round; false when the layer above released the socket.
    bool DeliverRound();
    // The round's buffers: at most those queued when it began, within its
    // time; false when the layer above released the socket.
    bool DeliverQueued(int queued, uint64_t me);
    // At the end of a round: the trigger fires again for what still waits,
    // or waits for the next buffer.
    void ReArm();
    OSBuf* TakeReceived(bool* wake);
    void ReceiveEvent(OSIO* up, OSBuf* buf);

    SockAddr local_sin;  // guarded by socketLock
    SockAddr remote;     // guarded by socketLock
    std::atomic<int> connectError{0};
    std::atomic<bool> disconnected{false};
    std::atomic<uint32_t> stalledUntil{0};
    std::atomic<bool> stalled{false};
    // A disconnected event that found no buffer; the reason is set last.
    std::atomic<unsigned char> pendingReason{0};
    std::atomic<int> pendingValue{0};
    OSTimerTrigger* dnsTrigger = nullptr;
    // The event that announces the handshake's end, had before it starts.
    OSBuf* tlsEvent = nullptr;
    // A listener's caps for what it accepts, or the caps an accepted socket
    // is counted in while pendingHeld; its source (host order) and the
    // clock at its accept. The timer, made by ConnectAck on the owner's
    // thread, closes it at the time limit.
    std::shared_ptr<PendingConnections> pendingLimits;
    std::atomic<bool> pendingHeld{false};
    uint32_t pendingSource = 0;
    uint32_t acceptedAt = 0;
    OSTimerTrigger* pendingTimer = nullptr;
    // Lets go of the pending count, without the settling's meaning.
    void LeavePending();
    void ArmPendingTimer();
    static void _PendingExpired(OSObj* self, void*, unsigned long);
    void PendingExpired();
    std::atomic<int> tlsStep{0};
    // An accepted socket in its handshake: the listener that will take it.
    struct PendingAccept {
        bool waiting = false;
        uint64_t listener = 0;
        OSCallbackFn callback = nullptr;
        void* argument = nullptr;
    } pendingAccept;
    std::string resolvedName;  // guarded by socketLock
    unsigned long resolvedAddress = 0;
    bool resolvedReady = false;
    // The own thread: its wake event (an eventfd), the number of its run (a
    // thread ends when a newer run began), whether one was started and not
    // yet joined, the run of the thread still alive (0: none), and whether
    // its last read found the ring without a buffer.
    int threadWake = -1;
    std::atomic<uint32_t> threadRun{0};
    std::atomic<bool> threadJoinable{false};
    std::atomic<uint32_t> aliveRun{0};
    // The process's end took the own thread to join it (StopThreads).
    std::atomic<bool> reaped{false};
    std::atomic<bool> ringMissed{false};
    // What the monitor thread reads in one wake waits here, in order, until
    // the wake hands it over to the receive queue; guarded by socketLock.
    OSQueue batch{0};
    bool batchOpen = false;
    // How many of the monitor thread's last wakes in a row each read one
    // datagram (counted up to two); its own.
    int loneDatagramWakes = 0;
    // The owner's delivery round: its thread while it runs (0 otherwise),
    // whether buffers of the round are still to come, and how many bytes sent
    // during it wait in the system to be pushed out. Read by senders on any
    // thread; only the delivering thread finds its own identity there.
    std::atomic<uint64_t> deliveringOn{0};
    std::atomic<bool> moreToDeliver{false};
    std::atomic<int> heldBytes{0};
};
