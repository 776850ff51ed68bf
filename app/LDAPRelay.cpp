/*
 * Carries directory sessions of a partner station over its link to this station's own LDAP server,
 * one TCP socket per session. ReceiveFromPartner takes each message apart into operation, session
 * number and data, and opens, feeds or closes a relay; what the server sends returns through
 * DataIndication as frames on the same link. Relays register themselves in one list and are found
 * there by link and session number. A relay is deleted when the partner closes it, by a short
 * timer after its socket ends, or together with its link.
 */
#include "app/LDAPRelay.h"

#include "app/PCPartner.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Every relay of the process; call-control thread only.
std::vector<LDAPRelay*>& List() {
    static std::vector<LDAPRelay*> relays;
    return relays;
}

uint32_t ReadId(const unsigned char* p) {
    // The number is sent high byte first: 00 00 01 02 reads as 258. The casts come before the
    // shifts so that a high top byte is not shifted into a sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A decimal port of 1 to 65535 and nothing else; 0 otherwise.
unsigned short Port(const std::string& text) {
    // Five digits at most keep the value well within a long; "70000" passes this test and is
    // turned down by the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > 0 && value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

// The most data bytes one message carries.
constexpr size_t kMaxData = 65535 - LDAPRelay::kHeader;

}  // namespace

void LDAPRelayPCPartner::SendFrame(OSBuf* buf) {
    // The buffer belongs to this method from the call on, so callers must not free it.
    link->SendFrame(PCPartner::kDirectory, buf->data, buf->length);
    buf->Free();
}

LDAPRelay::LDAPRelay(PCPartner* link, uint32_t sessionId, const std::string& host, unsigned short port)
    : link(link), sender(std::make_unique<LDAPRelayPCPartner>(link)), sessionId(sessionId) {
    List().push_back(this);
    socket = new AsyncSocket(true);
    socket->Bind(this);
    const int created = socket->Create(SOCK_STREAM, 0, 0, false);
    if (created != 0 || socket->Connect(host.c_str(), port) != 0) {
        os_print("LDAPRelay::LDAPRelay - session %u: cannot connect to %s:%u (%d)", sessionId, host.c_str(), port,
                 created);
        // A failed connection takes the same path as a lost one: the partner gets a close, and the
        // timer deletes the object after the constructor has returned.
        DisconnectIndication(ReasonClosed, 0);
        return;
    }
    os_print("LDAPRelay::LDAPRelay - session %u connecting to %s:%u", sessionId, host.c_str(), port);
}

LDAPRelay::~LDAPRelay() {
    auto& relays = List();
    relays.erase(std::remove(relays.begin(), relays.end(), this), relays.end());
    delete deleteTimer;
    if (socket != nullptr) {
        // Unbound before it is freed, so that the socket no longer refers to a relay that is going
        // away.
        socket->UnBind();
        AsyncSocket::Free(socket);
    }
}

OSBuf* LDAPRelay::Message(Operation op, uint32_t sessionId, const unsigned char* data, size_t len) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(len + kHeader));
    // The data is pushed first and the header second, because each push goes in front of what is
    // already there.
    if (len > 0)
        buf->PushData(data, static_cast<unsigned short>(len));
    const unsigned char head[kHeader] = {op, static_cast<unsigned char>(sessionId >> 24),
                                         static_cast<unsigned char>(sessionId >> 16),
                                         static_cast<unsigned char>(sessionId >> 8),
                                         static_cast<unsigned char>(sessionId)};
    buf->PushData(head, static_cast<unsigned short>(kHeader));
    return buf;
}

int LDAPRelay::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    // Splits what does not fit one message: with a five-byte header, 70000 bytes go out as 65530
    // and 4470. It stops as soon as the relay has ended.
    for (size_t at = 0; !ended && at < buf->length; at += kMaxData) {
        const size_t n = std::min(kMaxData, buf->length - at);
        sender->SendFrame(Message(kData, sessionId, buf->data + at, n));
    }
    buf->Free();
    return 0;
}

int LDAPRelay::ConnectIndication(OSIOAddress*) { return 0; }

int LDAPRelay::DisconnectIndication(OSIOReason, int) {
    if (ended)
        return 0;
    // Set before the close is sent, so that a repeated indication sends no second one; FindRelay
    // also skips the relay from now on.
    ended = true;
    SendClose(*sender, sessionId);
    // The caller, a socket or the constructor, is still using this object, so the deletion is left
    // to a timer.
    deleteTimer = new OSTimerTrigger(1, 1);
    deleteTimer->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTimer->SetTimer(1);
    return 0;
}

void LDAPRelay::_Delete(OSObj* self, void*, unsigned long) { delete reinterpret_cast<LDAPRelay*>(self); }

void LDAPRelay::Receive(const unsigned char* data, size_t len) {
    if (ended || socket == nullptr || len == 0)
        return;
    socket->DataIndication(OSBuf::Alloc(data, static_cast<int>(len)));
}

void LDAPRelay::SendClose(LDAPRelayPartner& sender, uint32_t sessionId) {
    sender.SendFrame(Message(kClose, sessionId, nullptr, 0));
}

LDAPRelay* LDAPRelay::FindRelay(const PCPartner* link, uint32_t sessionId) {
    for (LDAPRelay* relay : List()) {
        // Session numbers are chosen by the partners, so two links may use the same one; both
        // parts must match.
        if (relay->link == link && relay->sessionId == sessionId && !relay->ended)
            return relay;
    }
    return nullptr;
}

int LDAPRelay::Relays(const PCPartner* link) {
    return static_cast<int>(std::count_if(List().begin(), List().end(),
                                          [link](LDAPRelay* r) { return r->link == link && !r->ended; }));
}

int LDAPRelay::Count() { return static_cast<int>(List().size()); }

void LDAPRelay::CloseLink(const PCPartner* link) {
    // The relays are collected first because each destructor removes its entry from the list being
    // walked. Those already ended are included, and their timers go with them.
    std::vector<LDAPRelay*> theirs;
    for (LDAPRelay* relay : List()) {
        if (relay->link == link)
            theirs.push_back(relay);
    }
    for (LDAPRelay* relay : theirs)
        delete relay;
}

void LDAPRelay::CloseAll() {
    const std::vector<LDAPRelay*> all = List();
    for (LDAPRelay* relay : all)
        delete relay;
}

bool LDAPRelay::Allowed(const std::string& host, unsigned short port) {
    const std::string server = LDAPSettings::DefaultServer();
    // With no directory server set, nothing is allowed. Names are compared as text, ignoring case,
    // and are not resolved, so another name for the same server is refused.
    return !server.empty() && strcasecmp(server.c_str(), host.c_str()) == 0 && port == LDAPSettings::Port();
}

void LDAPRelay::Open(PCPartner* link, uint32_t sessionId, const unsigned char* text, size_t len) {
    const std::string target(reinterpret_cast<const char*>(text), len);
    // The text is split at the first colon: "dirhost:389" gives host "dirhost" and port 389. A
    // further colon lands in the port text and makes Port return 0.
    const size_t colon = target.find(':');
    if (colon == std::string::npos) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u: open without a port ignored", sessionId);
        return;
    }
    if (FindRelay(link, sessionId) != nullptr) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u already open", sessionId);
        return;
    }
    const std::string host = target.substr(0, colon);
    const unsigned short port = Port(target.substr(colon + 1));
    LDAPRelayPCPartner sender(link);
    if (port == 0 || !Allowed(host, port)) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u: %s is not this station's directory server, refused",
                 sessionId, target.c_str());
        // A refusal is answered with a close so that the partner does not wait for the session; an
        // open without a port or for a number in use gets no answer.
        SendClose(sender, sessionId);
        return;
    }
    if (Relays(link) >= kMaxPerLink) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u refused: %d relays open on this link", sessionId,
                 kMaxPerLink);
        SendClose(sender, sessionId);
        return;
    }
    // The pointer is not kept here: the constructor enters the relay in the list, which is how
    // later messages find it.
    new LDAPRelay(link, sessionId, host, port);
}

void LDAPRelay::ReceiveFromPartner(const unsigned char* data, size_t len, PCPartner* link) {
    // Checked before the operation and session number are read, which need the whole header.
    if (len < kHeader) {
        os_print("LDAPRelay::ReceiveFromPartner - message of %u bytes dropped", static_cast<unsigned>(len));
        return;
    }
    if (!link->LoggedIn()) {
        os_print("LDAPRelay::ReceiveFromPartner - link not logged in, message dropped");
        return;
    }
    const unsigned char op = data[0];
    const uint32_t sessionId = ReadId(data + 1);
    const unsigned char* rest = data + kHeader;
    const size_t n = len - kHeader;
    if (op == kOpen) {
        Open(link, sessionId, rest, n);
        return;
    }
    LDAPRelay* relay = FindRelay(link, sessionId);
    if (relay == nullptr || (op != kClose && op != kData)) {
        os_print("LDAPRelay::ReceiveFromPartner - operation %u for session %u dropped", op, sessionId);
        return;
    }
    // The partner asked for the end, so the relay is deleted at once and no close is sent back.
    if (op == kClose)
        delete relay;
    else
        relay->Receive(rest, n);
}
