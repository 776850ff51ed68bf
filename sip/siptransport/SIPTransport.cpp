#include "sip/siptransport/SIPTransport.h"

#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "network/DNSEntry.h"
#include "network/SockAddr.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPListener.h"
#include "sip/siptransport/SIPSTUNReceiver.h"
#include "sip/siptransport/SIPTCPConnection.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransportConnection.h"
#include "sip/siptransport/SIPTransportReceiver.h"
#include "sip/siptransport/SIPUDPIO.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kResolvePollMs = 20;
// The largest payload of one IPv4 datagram.
constexpr size_t kMaxDatagramPayload = 65507;
constexpr int kBufferRoom = AsyncSocket::kReceiveRoom;
constexpr int kMaxSTUNAttributes = 5;
constexpr int kMaxSTUNServerText = 421;

void FreeBlock(OSObj*, void* block, unsigned long) { delete[] static_cast<unsigned char*>(block); }

// A buffer over a heap block holding the bytes, freed with the buffer; null
// when no buffer head can be had.
OSBuf* BufferOf(const char* bytes, size_t length) {
    OSBuf* buf = OSBuf::TryAlloc(0);
    if (buf == nullptr)
        return nullptr;
    auto* block = new unsigned char[length + kBufferRoom];
    if (length > 0)
        std::memcpy(block + kBufferRoom, bytes, length);
    buf->AddCallback(OSCallback::Alloc(nullptr, FreeBlock, nullptr, block, 0), true);
    buf->area = block;
    buf->size = static_cast<int>(length + kBufferRoom);
    buf->data = block + kBufferRoom;
    buf->length = static_cast<unsigned short>(length);
    return buf;
}

bool OnlyWhiteSpace(const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n')
            return false;
    return true;
}

// A port text of 1 to 65535; 0 for anything else.
unsigned short PortOf(const SIPData& text) {
    const std::string& s = text.str();
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    unsigned long n = std::stoul(s);
    return n <= 65535 ? static_cast<unsigned short>(n) : 0;
}

unsigned Read16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

SIPData Dotted(unsigned long address) {
    SockAddr a(address, 0);
    return SIPData(a.AddressStr());
}

}  // namespace

SIPTransport::SIPTransport(SIPStackServices* owner, unsigned short port, unsigned long address)
    : SIPTransport(owner, port, address, Limits()) {}

SIPTransport::SIPTransport(SIPStackServices* owner, unsigned short port, unsigned long address,
                           const Limits& limits)
    : owner_(owner), port_(port), address_(address), limits_(limits), queue_(0) {
    OSObj* self = reinterpret_cast<OSObj*>(this);
    queueTrigger_ = new OSQTrigger(&queue_, 1, 0, 0);
    queueTrigger_->SetCallback(MessageQCallback, self, nullptr, 0);
    housekeeping_ = new OSTimerTrigger(limits_.housekeepingMs, 1);
    housekeeping_->SetCallback(OnHousekeeping, self, nullptr, 0);
    // Period 0: runs only when fired.
    reap_ = new OSTimerTrigger(0, 1);
    reap_->SetCallback(OnReap, self, nullptr, 0);
    reap_->Clear();
    resolvePoll_ = new OSTimerTrigger(kResolvePollMs, 1);
    resolvePoll_->SetCallback(OnResolvePoll, self, nullptr, 0);
}

SIPTransport::~SIPTransport() {
    for (OSTrigger* t : {static_cast<OSTrigger*>(queueTrigger_), static_cast<OSTrigger*>(housekeeping_),
                         static_cast<OSTrigger*>(reap_), static_cast<OSTrigger*>(resolvePoll_)}) {
        t->Cancel();
        delete t;
    }
    while (queue_.count > 0) {
        auto* entry = static_cast<SIPTransMsg*>(queue_.FirstObject());
        queue_.Remove(entry);
        Discard(entry);
    }
    for (Resolving& r : resolving_)
        Discard(r.entry);
    resolving_.clear();
    connections_.clear();
    closed_.clear();
    listener_.reset();
    for (auto& slot : udp_)
        slot.reset();
}

void SIPTransport::Discard(SIPTransMsg* entry) {
    if (entry->DeleteAfter())
        delete entry->GetSIPMsg();
    delete entry;
}

bool SIPTransport::Start() {
    const bool anyPort = port_ == 0;
    for (int attempt = 1;; ++attempt) {
        if (!SetUDPListenPort(port_))
            return false;
        port_ = udp_[0]->LocalPort();
        listener_ = std::make_unique<SIPListener>(this, port_, address_);
        if (!anyPort || listener_->Listening() || attempt == kAnyPortAttempts)
            break;
        // The system gave a UDP port that is taken for TCP. Any port will
        // do, so take another pair rather than wait for this one.
        SIPStackServices::Trace(0, "SIPTransport::Start port %d taken for TCP, choosing another\n", port_);
        listener_.reset();
        udp_[0].reset();
        port_ = 0;
    }
    housekeeping_->SetTimer(limits_.housekeepingMs);
    return true;
}

bool SIPTransport::SetUDPListenPort(unsigned short port) {
    for (auto& slot : udp_) {
        if (slot != nullptr && port != 0 && slot->LocalPort() == port)
            return true;
        if (slot == nullptr) {
            auto io = std::make_unique<SIPUDPIO>(this, port, address_);
            if (!io->Opened())
                return false;
            slot = std::move(io);
            return true;
        }
    }
    SIPStackServices::Trace(0, "SIPTransport::SetUDPListenPort all %d sockets in use, none for port %d\n", kUDPSlots,
                            port);
    return false;
}

unsigned short SIPTransport::Port() const { return udp_[0] != nullptr ? udp_[0]->LocalPort() : port_; }

unsigned short SIPTransport::TCPPort() const { return listener_ != nullptr ? listener_->Port() : 0; }

size_t SIPTransport::ConnectionCount() const { return connections_.size(); }

SIPData SIPTransport::TrunkName(const SIPData& address) const {
    return owner_ != nullptr ? owner_->TrunkName(address) : SIPData();
}

// ---- Send queue --------------------------------------------------------------------------------

void SIPTransport::QMsgFromTransaction(SIPTransMsg* entry) {
    if (entry == nullptr)
        return;
    SIPMessage* message = entry->GetSIPMsg();
    if (message != nullptr && (message->sendAddress.empty() || message->sendPort.empty()))
        SIPStackServices::Trace(0, "SIPTransport::QMsgFromTransaction no send address, SIPMSG %p\n",
                                static_cast<void*>(message));
    queue_.Append(entry);
}

SIPTransMsg* SIPTransport::GetQdTransMsg(SIPMessage* message) {
    OSListIterator it(&queue_);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<SIPTransMsg*>(o);
        if (entry->GetSIPMsg() == message)
            return entry;
    }
    for (Resolving& r : resolving_)
        if (r.entry->GetSIPMsg() == message)
            return r.entry;
    return nullptr;
}

void SIPTransport::RemoveQdTransMsg(SIPMessage* message) {
    SIPTransMsg* entry = GetQdTransMsg(message);
    if (entry == nullptr)
        return;
    auto waiting = std::find_if(resolving_.begin(), resolving_.end(),
                                [entry](const Resolving& r) { return r.entry == entry; });
    if (waiting != resolving_.end())
        resolving_.erase(waiting);
    else
        queue_.Remove(entry);
    delete entry;
}

void SIPTransport::MessageQCallback(OSObj* self, void*, unsigned long) {
    auto* transport = reinterpret_cast<SIPTransport*>(self);
    transport->queueTrigger_->Clear();
    // What was queued when the run began; later entries wait for the next.
    for (uint32_t n = transport->queue_.count; n > 0 && transport->queue_.count > 0; --n) {
        auto* entry = static_cast<SIPTransMsg*>(transport->queue_.FirstObject());
        transport->queue_.Remove(entry);
        transport->ActionMessage(entry);
    }
}

void SIPTransport::ActionMessage(SIPTransMsg* entry) {
    if (TrySend(entry))
        return;
    if (resolving_.size() >= limits_.maxResolving) {
        SIPStackServices::Trace(0, "SIPTransport::ActionMessage %zu names already being looked up\n",
                                resolving_.size());
        Finish(entry, kUnresolved);
        return;
    }
    resolving_.push_back({entry, os_clock()});
    resolvePoll_->SetTimer(kResolvePollMs);
}

unsigned long SIPTransport::LookupHost(const SIPData& host, bool* isName) {
    *isName = false;
    std::string text = host.str();
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    if (text.empty())
        return 0;
    unsigned long address = 0;
    if (SockAddr::ParseDotted(text.c_str(), &address))
        return address;
    // A bracketed or other literal that is no IPv4 address is no name either.
    if (text.find_first_of("[]:") != std::string::npos)
        return 0;
    *isName = true;
    return DNSEntry::Lookup(text.c_str(), nullptr);
}

bool SIPTransport::TrySend(SIPTransMsg* entry) {
    SIPMessage* message = entry->GetSIPMsg();
    if (message == nullptr) {
        SIPStackServices::Trace(0, "SIPTransport::ReceiveFromTransaction SIPMSG IS ZERO\n");
        delete entry;
        return true;
    }
    bool isName = false;
    unsigned long address = LookupHost(message->sendAddress, &isName);
    if (address == 0 && isName)
        return false;
    Finish(entry, SendTransMessage(message, address, entry->GetTransaction()));
    return true;
}

int SIPTransport::SendTransMessage(SIPMessage* message, unsigned long address, SIPTransportReceiver* transaction) {
    const unsigned short port = PortOf(message->sendPort);
    if (message->sendAddress.empty() || message->sendPort.empty())
        SIPStackServices::Trace(0, "SIPTransport::ReceiveFromTransaction SIPMSG %p addr/port (%d / %d) problem\n",
                                static_cast<void*>(message), message->sendAddress.length(), message->sendPort.length());
    else
        SIPStackServices::Trace(3, "SIPTransport::ReceiveFromTransaction SIPMSG %p addr/port (%s / %s)\n",
                                static_cast<void*>(message), message->sendAddress.c_str(), message->sendPort.c_str());
    if (address == 0 || port == 0 || address == 0xFFFFFFFFu) {
        SIPStackServices::Trace(0, "SIPTransport::ReceiveFromTransaction no address for %s port %s\n",
                                message->sendAddress.c_str(), message->sendPort.c_str());
        return kUnresolved;
    }
    SIPData text;
    // The registration's keep-alive: an empty message, sent as one empty line pair.
    if (message->GetReqLine() == nullptr && message->GetStatusLine() == nullptr)
        text = "\r\n\r\n";
    else if (!message->Render(text, static_cast<int>(kMaxTCPMessage))) {
        SIPStackServices::Trace(0, "SIPTransport::ReceiveFromTransaction SIPMSG %p too large to send\n",
                                static_cast<void*>(message));
        return kTooLarge;
    }
    if (message->renewPeerRecord) {
        message->renewPeerRecord = false;
        ForgetPeer(address, port, message->sendTransport);
    }
    SIPTransportConnection* record = PeerFor(address, port, message->sendTransport);
    SIPStackServices::Trace(
        1, "SIPTransport::ReceiveFromTransaction TRUNK %s OUTPUT TO (transport/addr/port) %s/%s/%s buflen %d \n%s",
        TrunkName(record ? record->address : message->sendAddress).c_str(), SIPTransportText(message->sendTransport),
        Dotted(address).c_str(), message->sendPort.c_str(), text.length(), text.c_str());
    return SendBytes(text.c_str(), static_cast<size_t>(text.length()), address, port, message->sendTransport,
                     transaction);
}

void SIPTransport::Finish(SIPTransMsg* entry, int result) {
    SIPTransportReceiver* transaction = entry->GetTransaction();
    SIPMessage* message = entry->GetSIPMsg();
    bool deleteAfter = entry->DeleteAfter();
    delete entry;
    if (deleteAfter)
        delete message;
    if (result != kSent && transaction != nullptr)
        transaction->ErrorFromTransport(result);
}

void SIPTransport::OnResolvePoll(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPTransport*>(self)->CheckResolving();
}

void SIPTransport::CheckResolving() {
    const uint32_t now = os_clock();
    // Taken out first: a send may tell a transaction, which may queue more.
    std::vector<Resolving> waiting;
    waiting.swap(resolving_);
    std::vector<Resolving> still;
    for (Resolving& r : waiting) {
        if (TrySend(r.entry))
            continue;
        if (now - r.since >= limits_.resolveMs) {
            SIPStackServices::Trace(0, "SIPTransport::CheckResolving %s did not resolve\n",
                                    r.entry->GetSIPMsg()->sendAddress.c_str());
            Finish(r.entry, kUnresolved);
            continue;
        }
        still.push_back(r);
    }
    resolving_.insert(resolving_.begin(), still.begin(), still.end());
    if (!resolving_.empty())
        resolvePoll_->SetTimer(kResolvePollMs);
}

int SIPTransport::SendMessage(const SIPData& text, const SIPData& host, const SIPData& port, SIPTransportType type,
                              const unsigned char* raw, int rawLength) {
    bool isName = false;
    unsigned long address = LookupHost(host, &isName);
    unsigned short number = PortOf(port);
    const bool useRaw = text.empty();
    if (useRaw && (raw == nullptr || rawLength <= 0))
        return kFailed;
    if (address == 0 || number == 0 || address == 0xFFFFFFFFu) {
        SIPStackServices::Trace(0, "SIPTransport::SendMessage no address for %s port %s\n", host.c_str(), port.c_str());
        return kUnresolved;
    }
    PeerFor(address, number, type);
    SIPStackServices::Trace(
        1, "SIPTransport::SendMessage TRUNK %s OUTPUT TO (transport/addr/port) %s/%s/%s buflen %d \n%s",
        TrunkName(host).c_str(), SIPTransportText(type), host.c_str(), port.c_str(), useRaw ? rawLength : text.length(),
        useRaw ? "STUN" : text.c_str());
    if (useRaw)
        return SendBytes(reinterpret_cast<const char*>(raw), static_cast<size_t>(rawLength), address, number, type,
                         nullptr);
    return SendBytes(text.c_str(), static_cast<size_t>(text.length()), address, number, type, nullptr);
}

int SIPTransport::SendBytes(const char* bytes, size_t length, unsigned long address, unsigned short port,
                            SIPTransportType type, SIPTransportReceiver* transaction) {
    if (type == SIP_TCP) {
        if (length > kMaxTCPMessage)
            return kTooLarge;
        SIPTCPConnection* connection = FindTCPConnection(address, port);
        if (connection == nullptr) {
            if (connections_.size() >= limits_.maxConnections) {
                SIPStackServices::Trace(0, "SIPTransport::SendBytes %zu connections open, none more\n",
                                        connections_.size());
                return kNoSocket;
            }
            auto made = std::make_unique<SIPTCPConnection>(this, address, port, address_);
            if (made->Closed()) {
                closed_.push_back(std::move(made));
                reap_->Fire();
                return kConnectFailed;
            }
            connection = made.get();
            connections_.push_back(std::move(made));
        }
        OSBuf* buf = BufferOf(bytes, length);
        if (buf == nullptr)
            return kFailed;
        SIPStackServices::Trace(1,
                                "SIPTransport::ReceiveFromTransaction OUTPUT TO %p (transport/addr/port) TCP/%s/%d\n",
                                static_cast<void*>(connection), connection->AddressText().c_str(), port);
        return connection->Send(buf, transaction);
    }
    if (type != SIP_UDP) {
        SIPStackServices::Trace(0, "SIPTransport::SendBytes transport %s is not sent\n", SIPTransportText(type));
        return kNotSent;
    }
    if (length > kMaxDatagramPayload)
        return kTooLarge;
    SIPUDPIO* io = UDPFor(port);
    if (io == nullptr)
        return kNoSocket;
    OSBuf* buf = BufferOf(bytes, length);
    if (buf == nullptr)
        return kFailed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    to.sin_port = htons(port);
    return io->Send(buf, to);
}

SIPUDPIO* SIPTransport::UDPFor(unsigned short port) {
    for (auto& slot : udp_)
        if (slot != nullptr && slot->LocalPort() == port)
            return slot.get();
    return udp_[0].get();
}

SIPTCPConnection* SIPTransport::FindTCPConnection(unsigned long address, unsigned short port) {
    for (auto& c : connections_)
        if (!c->Closed() && c->Address() == address && c->Port() == port)
            return c.get();
    return nullptr;
}

// ---- Peer records ------------------------------------------------------------------------------

SIPTransportConnection* SIPTransport::PeerFor(unsigned long address, unsigned short port, SIPTransportType type) {
    const uint32_t now = os_clock();
    const uint32_t net = htonl(static_cast<uint32_t>(address));
    const uint16_t netPort = htons(port);
    for (Peer& p : peers_) {
        const sockaddr_in& a = p.record->socketAddress;
        if (a.sin_addr.s_addr == net && a.sin_port == netPort && p.record->type == type) {
            p.lastUsed = now;
            return p.record.get();
        }
    }
    if (peers_.size() >= limits_.maxPeers && !peers_.empty()) {
        // The least recently used record makes room.
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [now](const Peer& a, const Peer& b) {
            return now - a.lastUsed > now - b.lastUsed;
        });
        peers_.erase(oldest);
    }
    if (limits_.maxPeers == 0)
        return nullptr;
    peers_.push_back({std::make_unique<SIPTransportConnection>(nullptr, address, port, type), now});
    return peers_.back().record.get();
}

void SIPTransport::ForgetPeer(unsigned long address, unsigned short port, SIPTransportType type) {
    const uint32_t net = htonl(static_cast<uint32_t>(address));
    const uint16_t netPort = htons(port);
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                [&](const Peer& p) {
                                    const sockaddr_in& a = p.record->socketAddress;
                                    return a.sin_addr.s_addr == net && a.sin_port == netPort && p.record->type == type;
                                }),
                 peers_.end());
}

SIPTransportConnection* SIPTransport::FindTransportConnection(const SIPData& address, const SIPData& port,
                                                              SIPTransportType type) {
    for (Peer& p : peers_)
        if (p.record->address == address && p.record->port == port && p.record->type == type)
            return p.record.get();
    return nullptr;
}

// ---- Connections -------------------------------------------------------------------------------

void SIPTransport::Accepted(AsyncSocket* socket) {
    if (socket == nullptr)
        return;
    if (connections_.size() >= limits_.maxConnections) {
        SIPStackServices::Trace(0, "SIPTransport::Accepted %zu connections open, refusing one more\n",
                                connections_.size());
        AsyncSocket::Free(socket);
        return;
    }
    connections_.push_back(std::make_unique<SIPTCPConnection>(this, socket, socket->RemoteIP_h(), socket->RemotePort()));
}

void SIPTransport::ConnectionClosed(SIPTCPConnection* connection) {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [connection](const std::unique_ptr<SIPTCPConnection>& c) { return c.get() == connection; });
    if (it == connections_.end())
        return;
    closed_.push_back(std::move(*it));
    connections_.erase(it);
    reap_->Fire();
}

void SIPTransport::OnReap(OSObj* self, void*, unsigned long) {
    auto* transport = reinterpret_cast<SIPTransport*>(self);
    transport->reap_->Clear();
    std::vector<std::unique_ptr<SIPTCPConnection>> gone;
    gone.swap(transport->closed_);
}

void SIPTransport::OnHousekeeping(OSObj* self, void*, unsigned long) {
    auto* transport = reinterpret_cast<SIPTransport*>(self);
    transport->Housekeeping();
    transport->housekeeping_->SetTimer(transport->limits_.housekeepingMs);
}

void SIPTransport::Housekeeping() {
    const uint32_t now = os_clock();
    std::vector<SIPTCPConnection*> idle;
    for (auto& c : connections_) {
        if (c->HasPartial() && now - c->PartialSince() >= limits_.partialMessageMs)
            c->DropPartial();
        if (now - c->LastActive() >= limits_.connectionIdleMs)
            idle.push_back(c.get());
    }
    for (SIPTCPConnection* c : idle)
        c->Close();
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                [&](const Peer& p) { return now - p.lastUsed >= limits_.peerIdleMs; }),
                 peers_.end());
    CheckResolving();
}

// ---- Receiving ---------------------------------------------------------------------------------

void SIPTransport::DatagramReceived(const unsigned char* data, size_t length, const sockaddr_in& source,
                                    unsigned short localPort) {
    if (data == nullptr || length == 0)
        return;
    if (length > kMaxDatagram) {
        SIPStackServices::Trace(0, "SIPUDPIO::DatagramIndication BUFFER TOO LARGE buflen %zu\n", length);
        return;
    }
    const unsigned long address = ntohl(source.sin_addr.s_addr);
    const unsigned short port = ntohs(source.sin_port);
    const bool stun = length >= 2 && (data[0] == 0x01 || data[0] == 0x00) && data[1] == 0x01;
    SIPStackServices::Trace(
        1, "SIPUDPIO::DatagramIndication TRUNK %s INPUT FROM (transport/addr/port) UDP/%s/%d buflen %zu\n%.*s",
        TrunkName(Dotted(address)).c_str(), Dotted(address).c_str(), port, length, stun ? 4 : static_cast<int>(length),
        stun ? "STUN" : reinterpret_cast<const char*>(data));
    (void)localPort;
    if (stun) {
        ReceiveSTUN(data, length, source);
        return;
    }
    if (address == 0 || port == 0)
        return;
    // Keep-alive padding.
    if (OnlyWhiteSpace(data, length))
        return;
    SIPData text(reinterpret_cast<const char*>(data), static_cast<int>(length));
    if (text.Find("\r\n\r\n") == SIPData::npos)
        return;
    SIPTransportConnection* record = PeerFor(address, port, SIP_UDP);
    if (record == nullptr)
        return;
    ReceiveText(record, text, SIP_UDP);
}

void SIPTransport::StreamMessage(unsigned long address, unsigned short port, const SIPData& text) {
    SIPTransportConnection* record = PeerFor(address, port, SIP_TCP);
    if (record == nullptr)
        return;
    SIPStackServices::Trace(1, "SIPTCPConnection::GetMsgFromStream THE COMP MESSAGE \n%s\n", text.c_str());
    ReceiveText(record, text, SIP_TCP);
}

void SIPTransport::ReceiveText(SIPTransportConnection* record, const SIPData& text, SIPTransportType type) {
    // Copied: the parser's answer may make room in the peer list.
    const SIPData address = record->address;
    const SIPData port = record->port;
    SIPMessage* message = SIPMessage::Parse(text, address, port, type);
    if (message == nullptr)
        return;
    message->fromNetwork = true;
    // A body of a kind we read that does not read is no body we can act on.
    SIPMsgHdr* contentType = message->GetMsgHdr(HDR_Content_Type);
    const bool readable = SIPMsgBody::TypeOf(contentType ? contentType->GetBody() : SIPData()) != SIPMsgBody::BODY_OTHER;
    if (!message->GetBodyText().empty() && readable && message->GetBody() == nullptr) {
        const bool optionsOK = message->GetMsgType() == SIP_RESPONSE && message->GetResponseCode() == RC_200 &&
                               message->methodText == "OPTIONS";
        if (!optionsOK) {
            SIPStackServices::Trace(0, "SIPTransport::DataReceive Failure of Message Body parse\r\n");
            AnswerBadRequest(message);
            return;
        }
        message->SetBodyText(SIPData());
    }
    PassMsgToSIP(address, port, type, message);
}

void SIPTransport::AnswerBadRequest(SIPMessage* message) {
    if (message->GetMsgType() == SIP_REQUEST && owner_ != nullptr) {
        message->errorCode = RC_400;
        owner_->FormErrorResponse(message);
    }
    delete message;
}

void SIPTransport::PassMsgToSIP(const SIPData& address, const SIPData& port, SIPTransportType type,
                                SIPMessage* message) {
    for (SIPMessageHeader kind : {HDR_Authorization, HDR_Proxy_Authorization}) {
        OSIndirectList list;
        message->GetMsgHdrs(&list, kind);
        OSListIterator it(&list);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            static_cast<SIPMsgHdr*>(o)->Parse(true);
    }
    message->fromNetwork = true;
    message->SetReceiveInfo(address, port, type);
    SIPMsgHdr* via = message->topVia;
    if (via == nullptr) {
        AnswerBadRequest(message);
        return;
    }
    // Answers go to where the request came from: the source address, and
    // over UDP the Via port unless the sender asked for the source port
    // (rport); over TCP the connection it came on.
    SIPData replyPort = port;
    if (message->GetMsgType() == SIP_REQUEST) {
        const bool rport = via->GetParam("rport") != nullptr;
        if (type == SIP_UDP && !rport)
            replyPort = message->sentByPort.empty() ? SIPData("5060") : message->sentByPort;
        if (rport) {
            via->RemoveParam("rport");
            via->AddParam("rport", port);
        }
        if (rport || message->sentByHost != address) {
            via->RemoveParam("received");
            via->AddParam("received", address);
        }
    }
    message->SetSendInfo(address, replyPort, type);
    if (owner_ == nullptr) {
        delete message;
        return;
    }
    if (SIPTransportReceiver* transaction = owner_->MatchTransaction(message)) {
        SIPStackServices::Trace(3, "SIPTransport::DataReceive Give to transaction\r\n");
        transaction->ReceiveFromTransport(message);
        return;
    }
    SIPStackServices::Trace(3, "SIPTransport::DataReceive Give to SIP core\r\n");
    owner_->ReceiveFromTransport(message);
}

void SIPTransport::ReceiveSTUN(const unsigned char* data, size_t length, const sockaddr_in& source) {
    if (SIPStackServices::trace >= 1)
        OSBuf::print_area(data, static_cast<int>(std::min<size_t>(length, 4000)));
    // A binding request to us is not served.
    if (data[0] != 0x01 || length < 20)
        return;
    const size_t attributes = Read16(data + 2);
    if (20 + attributes > length) {
        SIPStackServices::Trace(0, "SIPUDPIO::DatagramIndication STUN length %zu beyond the datagram of %zu\n",
                                attributes, length);
        return;
    }
    const unsigned char* id = data + 4;
    SIPSTUNReceiver* registration = owner_ != nullptr ? owner_->FindSTUNRegistration(id) : nullptr;
    if (registration == nullptr)
        return;
    const sockaddr_in server = registration->STUNServer();
    if (server.sin_addr.s_addr != source.sin_addr.s_addr || server.sin_port != source.sin_port) {
        SIPStackServices::Trace(0, "SIPUDPIO::DatagramIndication STUN answer from %s port %d is not from the server\n",
                                Dotted(ntohl(source.sin_addr.s_addr)).c_str(), ntohs(source.sin_port));
        return;
    }
    struct Attribute {
        unsigned type;
        const unsigned char* value;
        size_t length;
    };
    std::vector<Attribute> found;
    const size_t end = 20 + attributes;
    for (size_t at = 20; at + 4 <= end && found.size() < kMaxSTUNAttributes;) {
        const size_t n = Read16(data + at + 2);
        if (at + 4 + n > end)
            break;
        found.push_back({Read16(data + at), data + at + 4, n});
        // Values are padded to a multiple of four bytes.
        at += 4 + ((n + 3) & ~static_cast<size_t>(3));
    }
    const bool hasXor = std::any_of(found.begin(), found.end(),
                                    [](const Attribute& a) { return a.type == 0x8020 || a.type == 0x0020; });
    for (const Attribute& a : found) {
        const char* name = nullptr;
        switch (a.type) {
        case 0x0001: name = "STUN MAPPED_ADDRESS"; break;
        case 0x0004: name = "STUN SOURCE_ADDRESS"; break;
        case 0x0005: name = "STUN CHANGED_ADDRESS"; break;
        case 0x0020:
        case 0x8020: name = "STUN XOR_MAPPED_ADDRESS"; break;
        case 0x8022: {
            const int n = static_cast<int>(std::min<size_t>(a.length, kMaxSTUNServerText));
            SIPStackServices::Trace(1, "%s %.*s\n", "STUN SERVER", n, reinterpret_cast<const char*>(a.value));
            continue;
        }
        default: continue;
        }
        // An IPv4 address: a zero byte, family 1, the port and four bytes.
        if (a.length < 8 || a.value[1] != 0x01) {
            SIPStackServices::Trace(0, "%s is no IPv4 address (length %zu)\n", name, a.length);
            continue;
        }
        unsigned port = Read16(a.value + 2);
        unsigned long address = static_cast<unsigned long>(a.value[4]) << 24 | static_cast<unsigned long>(a.value[5]) << 16 |
                                static_cast<unsigned long>(a.value[6]) << 8 | a.value[7];
        SIPStackServices::Trace(1, "%s %s PORT %u\n", name, Dotted(address).c_str(), port);
        if (a.type == 0x0001 && !hasXor) {
            registration->STUNResult(Dotted(address), static_cast<unsigned short>(port));
        } else if (a.type == 0x8020 || a.type == 0x0020) {
            address ^= static_cast<unsigned long>(id[0]) << 24 | static_cast<unsigned long>(id[1]) << 16 |
                       static_cast<unsigned long>(id[2]) << 8 | id[3];
            port ^= Read16(id);
            SIPStackServices::Trace(1, "%s %s PORT %u\n", "STUN UNXOR_MAPPED_ADDRESS", Dotted(address).c_str(), port);
            registration->STUNResult(Dotted(address), static_cast<unsigned short>(port));
        }
    }
}
