/*
 * Carries directory connections over a partner link, as open, data and close messages that each
 * bear a session number. On a PCPartner link an open message makes a relay that connects to the
 * directory server; on a POTSPartner link a relay takes an accepted local socket and sends the
 * open itself once the connection's preamble is complete. Socket bytes pass through
 * DataIndication, SendData and Forward to the link, and link bytes through ReceiveFromPartner,
 * Dispatch and Receive to the socket. The relays share one unlocked list, so all of this must stay
 * on one thread.
 */
#include "app/partner/LDAPRelay.h"

#include "app/partner/PCPartner.h"
#include "app/partner/POTSPartner.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace {

// Every relay of the process; call-control thread only.
std::vector<LDAPRelay*>& List() {
    // Constructors add the relay and the destructor takes it out, so the raw pointers here stay
    // valid as long as relays are destroyed only through delete.
    static std::vector<LDAPRelay*> relays;
    return relays;
}

}  // namespace

// Numbers only the relays for accepted sockets, starting at 0 and wrapping round; the other kind
// uses the number its partner sent. Equal numbers on different links do not clash, because
// FindRelay compares the link too.
uint32_t LDAPRelay::nextSessionId = 0;

// Takes over the buffer and frees it once the link has been given the bytes. Null is accepted
// because SendClose passes on the result of Write unchecked.
void LDAPRelayPCPartner::SendFrame(OSBuf* buf) {
    if (buf == nullptr)
        return;
    link->SendFrame(PCPartner::kDirectory, buf->data, buf->length);
    buf->Free();
}

void LDAPRelayPOTSPartner::SendFrame(OSBuf* buf) {
    if (buf == nullptr)
        return;
    link->SendFrame(POTSPartner::kDirectory, buf->data, buf->length);
    buf->Free();
}

// The relay must be made with new, since a failed connection already starts its delayed deletion
// from inside this constructor. The partner then gets a close for the session it asked for.
LDAPRelay::LDAPRelay(PCPartner* link, uint32_t sessionId, const std::string& host, unsigned short port)
    : link(link), sender(std::make_unique<LDAPRelayPCPartner>(link)), accepted(false), sessionId(sessionId) {
    List().push_back(this);
    socket = new AsyncSocket(true);
    socket->Bind(this);
    const int created = socket->Create(SOCK_STREAM, 0, 0, false);
    if (created != 0 || socket->Connect(host.c_str(), port) != 0) {
        // The last number is Create's result, so 0 here means that the socket was made and Connect
        // failed.
        os_print("LDAPRelay::LDAPRelay - session %u: cannot connect to %s:%u (%d)", sessionId, host.c_str(), port,
                 created);
        DisconnectIndication(ReasonClosed, 0);
        return;
    }
    os_print("LDAPRelay::LDAPRelay - session %u connecting to %s:%u", sessionId, host.c_str(), port);
}

// Takes over the socket, which the destructor frees. In the initialisers socket(accepted) reads
// the parameter, not the flag of the same name. Nothing goes to the link yet: the open message
// waits for the preamble in DataIndication.
LDAPRelay::LDAPRelay(POTSPartner* link, AsyncSocket* accepted)
    : link(link), sender(std::make_unique<LDAPRelayPOTSPartner>(link)), accepted(true), socket(accepted),
      sessionId(nextSessionId++) {
    List().push_back(this);
    socket->Bind(this);
    socket->ConnectAck();
    os_print("LDAPRelay::LDAPRelay - session %u for a directory connection from port %u", sessionId,
             socket->RemotePort());
}

// Sends no close, so whoever deletes a live relay must not expect the partner to hear of it. The
// socket is unbound before it is freed, so that it no longer refers to this object.
LDAPRelay::~LDAPRelay() {
    auto& relays = List();
    relays.erase(std::remove(relays.begin(), relays.end(), this), relays.end());
    delete deleteTimer;
    if (socket != nullptr) {
        socket->UnBind();
        AsyncSocket::Free(socket);
    }
}

int LDAPRelay::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    const unsigned char* data = buf->data;
    size_t len = buf->length;
    if (accepted && !preamble.Complete() && !ended) {
        // The preamble may arrive in several buffers or share one with the first data. If Feed
        // takes 30 bytes of 100 and is then complete, the open message goes first and the other 70
        // bytes follow as data. If the open cannot be built, ended is set and SendData sends
        // nothing.
        const size_t taken = preamble.Feed(data, len);
        data += taken;
        len -= taken;
        if (preamble.Complete()) {
            const std::string& target = preamble.Text();
            const auto* text = reinterpret_cast<const unsigned char*>(target.data());
            Forward(LDAPRelayMessage::Write(kOpen, sessionId, text, target.size()));
        }
    }
    SendData(data, len);
    buf->Free();
    return 0;
}

void LDAPRelay::SendData(const unsigned char* data, size_t len) {
    // A length of two and a half times kPiece makes three messages, the last one half full. ended
    // is tested before each piece because Forward sets it when a message cannot be allocated, and
    // a later piece must not follow a gap.
    for (size_t at = 0; !ended && at < len; at += kPiece) {
        const size_t n = std::min(kPiece, len - at);
        Forward(LDAPRelayMessage::Write(kData, sessionId, data + at, n));
    }
}

int LDAPRelay::ConnectIndication(OSIOAddress*) { return 0; }

int LDAPRelay::DisconnectIndication(OSIOReason, int) {
    // Keeps a second indication from sending another close or replacing the running timer.
    if (ended)
        return 0;
    ended = true;
    SendClose(*sender, sessionId);
    // Deletion waits for the timer because this can be called from the relay's own constructor or
    // by its socket, and both still use the object when it returns.
    deleteTimer = new OSTimerTrigger(1, 1);
    deleteTimer->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTimer->SetTimer(1);
    return 0;
}

void LDAPRelay::_Delete(OSObj* self, void*, unsigned long) { delete reinterpret_cast<LDAPRelay*>(self); }

void LDAPRelay::Forward(OSBuf* message) {
    if (message != nullptr) {
        sender->SendFrame(message);
        return;
    }
    // A message left out would corrupt the directory session: it ends.
    NoBuffer();
}

void LDAPRelay::NoBuffer() {
    os_print("LDAPRelay - session %u: no buffer for the relayed bytes, closing", sessionId);
    ended = true;
    if (socket != nullptr)
        socket->Shutdown();
}

// Copies the link's bytes into buffers for the socket. Each holds the header room plus one piece,
// and the length is passed as an unsigned short, so kPiece must not exceed 65535.
void LDAPRelay::Receive(const unsigned char* data, size_t len) {
    for (size_t at = 0; !ended && socket != nullptr && at < len; at += kPiece) {
        const size_t n = std::min(kPiece, len - at);
        OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(KERNELCFG->headerRoom + n));
        if (buf == nullptr) {
            NoBuffer();
            return;
        }
        buf->PushData(data + at, static_cast<unsigned short>(n));
        socket->DataIndication(buf);
    }
}

// Works without a relay, so that Open can refuse a session for which none was made.
void LDAPRelay::SendClose(LDAPRelayPartner& sender, uint32_t sessionId) {
    sender.SendFrame(LDAPRelayMessage::Write(kClose, sessionId, nullptr, 0));
}

// Skips ended relays, so a session number can be opened again while the old relay still waits for
// its timer.
LDAPRelay* LDAPRelay::FindRelay(const void* link, uint32_t sessionId) {
    for (LDAPRelay* relay : List()) {
        if (relay->link == link && relay->sessionId == sessionId && !relay->ended)
            return relay;
    }
    return nullptr;
}

int LDAPRelay::Relays(const void* link) {
    return static_cast<int>(std::count_if(List().begin(), List().end(),
                                          [link](LDAPRelay* r) { return r->link == link && !r->ended; }));
}

// Unlike Relays, this includes the ended relays that are not yet deleted.
int LDAPRelay::Count() { return static_cast<int>(List().size()); }

void LDAPRelay::CloseLink(const void* link) {
    // Collected first because each delete erases from the list and would invalidate a loop running
    // over it. CloseAll copies the whole list for the same reason.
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

// Compares names as text without resolving them: "LDAP1" matches "ldap1", but the same machine
// given by its address does not. With no server configured every target is refused.
bool LDAPRelay::Allowed(const std::string& host, unsigned short port) {
    const std::string server = LDAPSettings::DefaultServer();
    return !server.empty() && strcasecmp(server.c_str(), host.c_str()) == 0 && port == LDAPSettings::Port();
}

void LDAPRelay::Open(PCPartner* link, uint32_t sessionId, const unsigned char* text, size_t len) {
    const std::string target(reinterpret_cast<const char*>(text), len);
    std::string host;
    unsigned short port = 0;
    if (!LDAPRelayMessage::Target(text, len, host, port)) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u: open without a port ignored", sessionId);
        return;
    }
    // A repeated open is dropped without an answer, because a close would carry the number of the
    // session that is still running.
    if (FindRelay(link, sessionId) != nullptr) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u already open", sessionId);
        return;
    }
    LDAPRelayPCPartner sender(link);
    if (port == 0 || !Allowed(host, port)) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u: %s is not this station's directory server, refused",
                 sessionId, target.c_str());
        SendClose(sender, sessionId);
        return;
    }
    // Ended relays do not count towards the limit, so a closed session frees its place at once.
    if (Relays(link) >= kMaxPerLink) {
        os_print("LDAPRelay::ReceiveFromPartner - session %u refused: %d relays open on this link", sessionId,
                 kMaxPerLink);
        SendClose(sender, sessionId);
        return;
    }
    // The pointer is not kept: the relay has put itself in the list and is found there by link and
    // session.
    new LDAPRelay(link, sessionId, host, port);
}

void LDAPRelay::ReceiveFromPartner(const unsigned char* data, size_t len, PCPartner* link) {
    LDAPRelayMessage message;
    if (!LDAPRelayMessage::Read(data, len, message)) {
        os_print("LDAPRelay::ReceiveFromPartner - message of %u bytes dropped", static_cast<unsigned>(len));
        return;
    }
    if (!link->LoggedIn()) {
        os_print("LDAPRelay::ReceiveFromPartner - link not logged in, message dropped");
        return;
    }
    if (message.operation == kOpen) {
        Open(link, message.sessionId, message.data, message.length);
        return;
    }
    Dispatch(link, message);
}

void LDAPRelay::ReceiveFromPartner(const unsigned char* data, size_t len, POTSPartner* link) {
    LDAPRelayMessage message;
    if (!LDAPRelayMessage::Read(data, len, message)) {
        os_print("LDAPRelay::ReceiveFromPartner - message of %u bytes dropped", static_cast<unsigned>(len));
        return;
    }
    // This station opens its own connections; the server has none to open
    // here.
    if (message.operation == kOpen) {
        os_print("LDAPRelay::ReceiveFromPartner - open for session %u ignored", message.sessionId);
        return;
    }
    Dispatch(link, message);
}

// Handles data and close for both kinds of link; the callers have already dealt with open.
// Messages for a session that is unknown or has ended are logged and dropped.
void LDAPRelay::Dispatch(const void* link, const LDAPRelayMessage& message) {
    const unsigned char op = message.operation;
    LDAPRelay* relay = FindRelay(link, message.sessionId);
    if (relay == nullptr || (op != kClose && op != kData)) {
        os_print("LDAPRelay::ReceiveFromPartner - operation %u for session %u dropped", op, message.sessionId);
        return;
    }
    // The partner closed the session itself, so the relay is deleted at once and no close is sent
    // back.
    if (op == kClose)
        delete relay;
    else
        relay->Receive(message.data, message.length);
}
