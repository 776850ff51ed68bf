#pragma once
// SIPTransport: carries SIP messages between the SIP stack and the network
// over UDP and TCP. It owns the TCP listener on the SIP port, up to ten UDP
// sockets, the open TCP connections and the peer records; it frames what
// arrives into messages, stamps where each came from, marks the top Via of a
// request with the address it really came from, answers stream keep-alives,
// reads the STUN answers of the registrations and hands every other message
// to its transaction or to the stack. Outgoing messages come through a queue
// that a queue trigger drains; each is rendered and sent to its send address.
//
// Answers go back where the request came from: to its source address, with
// the Via port or, with rport, the source port; over TCP on the connection it
// came on. A host name to send to is resolved by the resolver thread
// (DNSEntry) while the transport goes on; a name that does not resolve in
// time, a connection that cannot be made and a failed send reach the sending
// transaction as a transport error.
//
// Owned by the SIP stack object (the SIPStackServices it is given, which it
// does not own). Everything runs on the thread that made it, the
// call-control thread; it takes no lock of its own.

#include "kernel/OSQueue.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AsyncSocket;
class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class SIPListener;
class SIPMessage;
class SIPStackServices;
class SIPTCPConnection;
class SIPTransportReceiver;
class SIPTransMsg;
class SIPTransportConnection;
class SIPUDPIO;

class SIPTransport {
public:
    // Send results: 0 sent; the socket's own results 1 (dropped) and 2
    // (failed); then the transport's.
    enum : int {
        kSent = 0,
        kDropped = 1,
        kFailed = 2,
        kUnresolved = 3,     // the host name did not resolve, or names no address
        kConnectFailed = 4,  // the TCP connection could not be made or broke
        kTooLarge = 5,       // the message does not fit the transport's limit
        kNoSocket = 6,       // no socket to send from
        kNotSent = 7,        // a transport that is not sent (TLS)
    };
    static constexpr size_t kMaxTCPMessage = 65536;
    static constexpr size_t kMaxDatagram = 65535;
    static constexpr int kUDPSlots = 10;
    // Pairs of UDP and TCP ports Start tries when any port will do.
    static constexpr int kAnyPortAttempts = 8;

    // Bounds of what the transport keeps; times in milliseconds of os_clock.
    struct Limits {
        size_t maxPeers = 1024;
        size_t maxConnections = 256;
        uint32_t peerIdleMs = 3600 * 1000;
        uint32_t connectionIdleMs = 15 * 60 * 1000;
        uint32_t partialMessageMs = 32 * 1000;
        uint32_t resolveMs = 8 * 1000;
        size_t maxResolving = 64;
        uint32_t housekeepingMs = 1000;
    };

    // Nothing is opened until Start. port 0 takes any free port; address 0
    // binds to the primary address.
    SIPTransport(SIPStackServices* owner, unsigned short port, unsigned long address = 0);
    SIPTransport(SIPStackServices* owner, unsigned short port, unsigned long address, const Limits& limits);
    ~SIPTransport();
    SIPTransport(const SIPTransport&) = delete;
    SIPTransport& operator=(const SIPTransport&) = delete;

    // Opens the listener (retried until it listens) and UDP slot 0 on the
    // SIP port; false when the UDP socket could not be opened. For port 0
    // it takes a port free for both UDP and TCP (a few tries).
    bool Start();
    // One more UDP socket on port, unless one is open there or all ten slots
    // are used; false when none is open on port afterwards.
    bool SetUDPListenPort(unsigned short port);
    // The SIP port: of UDP slot 0 once open (the system's choice for 0).
    unsigned short Port() const;
    unsigned short TCPPort() const;

    // ---- Sending ----
    // Queues an entry; the transport takes it over.
    void QMsgFromTransaction(SIPTransMsg* entry);
    // The queued entry that carries the message (waiting to be sent or for
    // its host name), or null.
    SIPTransMsg* GetQdTransMsg(SIPMessage* message);
    // Removes and deletes that entry, keeping the message.
    void RemoveQdTransMsg(SIPMessage* message);
    // Sends an entry at once, without queueing it; the transport takes it over.
    void ActionMessage(SIPTransMsg* entry);
    // A ready text (or, with text empty, rawLength raw bytes) to a dotted
    // address and port; a send result.
    int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port, SIPTransportType type,
                    const unsigned char* raw = nullptr, int rawLength = 0);

    // ---- Receiving (from the sockets) ----
    // One datagram from source on the UDP socket of localPort.
    void DatagramReceived(const unsigned char* data, size_t length, const sockaddr_in& source,
                          unsigned short localPort);
    // One framed message text from the TCP connection of a peer (host order).
    void StreamMessage(unsigned long address, unsigned short port, const SIPData& text);
    // A connection the listener accepted.
    void Accepted(AsyncSocket* socket);
    // The connection went; it is deleted soon after, off its own call.
    void ConnectionClosed(SIPTCPConnection* connection);

    SIPData TrunkName(const SIPData& address) const;

    // ---- State, for the stack and tests ----
    size_t PeerCount() const { return peers_.size(); }
    size_t ConnectionCount() const;
    size_t ResolvingCount() const { return resolving_.size(); }
    // The peer record of (address, port, transport), or null.
    SIPTransportConnection* FindTransportConnection(const SIPData& address, const SIPData& port,
                                                    SIPTransportType type);
    // Runs the expiry of idle records, connections and half messages, and of
    // names that did not resolve in time (also run by the housekeeping timer).
    void Housekeeping();

private:
    struct Peer {
        std::unique_ptr<SIPTransportConnection> record;
        uint32_t lastUsed;
    };
    // An entry whose host name the resolver is still looking up.
    struct Resolving {
        SIPTransMsg* entry;
        uint32_t since;
    };

    static void MessageQCallback(OSObj* self, void*, unsigned long);
    static void OnHousekeeping(OSObj* self, void*, unsigned long);
    static void OnReap(OSObj* self, void*, unsigned long);
    static void OnResolvePoll(OSObj* self, void*, unsigned long);
    // Sends the entry's message and finishes the entry; false (nothing done)
    // while its host name waits for the resolver.
    bool TrySend(SIPTransMsg* entry);
    // Renders the message and sends it to address (host order); a send result.
    int SendTransMessage(SIPMessage* message, unsigned long address, SIPTransportReceiver* transaction);
    // Deletes the entry (and the message when it is the transport's to
    // delete) and tells the transaction of a failure.
    void Finish(SIPTransMsg* entry, int result);
    static void Discard(SIPTransMsg* entry);
    void CheckResolving();
    // The address (host order) for a host text: dotted text at once, a name
    // from the resolver's cache; 0 while unknown.
    static unsigned long LookupHost(const SIPData& host, bool* isName);

    // The record of (address, port, type), found or made; null when the
    // list is full of records in use.
    SIPTransportConnection* PeerFor(unsigned long address, unsigned short port, SIPTransportType type);
    void ForgetPeer(unsigned long address, unsigned short port, SIPTransportType type);
    SIPTCPConnection* FindTCPConnection(unsigned long address, unsigned short port);
    SIPUDPIO* UDPFor(unsigned short port);
    int SendBytes(const char* bytes, size_t length, unsigned long address, unsigned short port,
                  SIPTransportType type, SIPTransportReceiver* transaction);

    // The receive paths after framing.
    void ReceiveText(SIPTransportConnection* record, const SIPData& text, SIPTransportType type);
    void ReceiveSTUN(const unsigned char* data, size_t length, const sockaddr_in& source);
    void PassMsgToSIP(const SIPData& address, const SIPData& port, SIPTransportType type, SIPMessage* message);
    void AnswerBadRequest(SIPMessage* message);

    SIPStackServices* owner_;
    unsigned short port_;
    unsigned long address_;
    Limits limits_;
    OSQueue queue_;
    OSQTrigger* queueTrigger_;
    OSTimerTrigger* housekeeping_;
    OSTimerTrigger* reap_;
    OSTimerTrigger* resolvePoll_;
    std::unique_ptr<SIPListener> listener_;
    std::unique_ptr<SIPUDPIO> udp_[kUDPSlots];
    std::vector<std::unique_ptr<SIPTCPConnection>> connections_;
    std::vector<std::unique_ptr<SIPTCPConnection>> closed_;
    std::vector<Peer> peers_;
    std::vector<Resolving> resolving_;
};
