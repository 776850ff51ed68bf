/*
 * Carries H.225.0 RAS messages over UDP in both directions. A datagram from either socket enters
 * DatagramIndication, is decoded into a RasMessage and goes through RxMsg to the handler for its
 * alternative. Outgoing messages pass TxMsg or McMsg, are encoded into a fresh buffer by Encode
 * and handed to the matching socket. The base handlers decline what they get, so a derived class
 * acts on a message by overriding its handler.
 */
#include "h323/Ras.h"

#include "h323/RasMessage.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/AsyncSocket.h"

#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>

// The switches and the Log hook are static and so shared by every endpoint; the two switches are
// atomic, so another thread can flip them.
std::atomic<int> Ras::msgTrace{0};
std::atomic<bool> Ras::infoTrace{false};
void (*Ras::Log)(int direction, OSBuf* buf) = nullptr;

int McIO::DatagramIndication(OSBuf* buf, void* from, void* to) { return owner->DatagramIndication(buf, from, to); }

// A failed open is only traced: the object is still constructed, and callers find out through
// IsOpen or LocalPort. Trace calls made here reach Ras::Trace even for a derived object, because
// the derived part does not exist yet.
Ras::Ras(unsigned short port) : mcIO(this), port(port) {
    socket = new AsyncSocket(true);
    socket->Bind(this);
    int error = socket->Create(SOCK_DGRAM, port, 0, false);
    if (error != 0)
        Trace("Ras - cannot open UDP port %u (%d)", port, error);
    mcSocket = new AsyncSocket(true);
    mcSocket->Bind(&mcIO);
    SockAddr group(kGroupAddress, kDiscoveryPort);
    // RasClient passes port 0 and so gets a group socket that only sends; with a port such as 1719
    // it also receives what is sent to the group.
    AsyncSocket::MulticastFlags flags = port != 0 ? AsyncSocket::MulticastSendReceive : AsyncSocket::MulticastSend;
    error = mcSocket->CreateMulticast(group, flags, nullptr);
    if (error != 0)
        Trace("Ras - cannot open the discovery group socket (%d)", error);
}

// mcIO is a member and is destroyed after this body, so the group socket's upper layer still
// exists while that socket is freed.
Ras::~Ras() {
    AsyncSocket::Free(mcSocket);
    AsyncSocket::Free(socket);
}

void Ras::Trace(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os_print("RAS: %p Ras::%s", static_cast<void*>(this), text);
}

// Asks the socket, not the port member, which stays 0 when the system picked the port.
unsigned short Ras::LocalPort() const { return socket != nullptr ? socket->LocalPort() : 0; }

bool Ras::IsOpen() const { return socket != nullptr && socket->descriptor.load() >= 0; }

// Takes over the buffer and returns 0 whatever the outcome; the handler's result is not passed on.
int Ras::DatagramIndication(OSBuf* buf, void* from, void*) {
    if (buf == nullptr)
        return 0;
    // Called before decoding, so the hook also sees datagrams that do not decode.
    if (Log != nullptr)
        Log(0, buf);
    SockAddr source;
    if (from != nullptr)
        source = reinterpret_cast<const sockaddr*>(static_cast<sockaddr_in*>(from));
    RasMessage* message = RasMessage::Alloc();
    int n = message->NetToSys(buf);
    // NetToSys reports failure as a negative number; the trace shows it with the sign turned, so
    // -3 prints as 3.
    if (n < 0) {
        char address[32];
        Trace("DatagramIndication - Decode failed %d (from %s:%u, %u bytes)", -n, source.AddressStr(address),
              source.Port(), buf->length);
        if (msgTrace.load() > 0)
            OSBuf::print_area(buf->data, buf->length);
    } else {
        RxMsg(*message, source);
    }
    // Message and buffer end here, after the handler has returned, so a handler must copy whatever
    // it wants to keep.
    message->Free();
    buf->Free();
    return 0;
}

bool Ras::RxMsg(RasMessage& m, SockAddr& from) {
    using T = H225::RasMessage;
    if (msgTrace.load() > 0) {
        char address[32];
        Trace("RxMsg - Received message: %s %d (%u)", from.AddressStr(address), from.Port(), os_clock());
        m.PrintMasked(0);
    }
    switch (m.Choice()) {
        case T::gatekeeperRequest: return OnGRQ(m, from);
        case T::gatekeeperConfirm: return OnGCF(m, from);
        case T::gatekeeperReject: return OnGRJ(m, from);
        case T::registrationRequest: return OnRRQ(m, from);
        case T::registrationConfirm: return OnRCF(m, from);
        case T::registrationReject: return OnRRJ(m, from);
        case T::unregistrationRequest: return OnURQ(m, from);
        case T::unregistrationConfirm: return OnUCF(m, from);
        case T::unregistrationReject: return OnURJ(m, from);
        case T::admissionRequest: return OnARQ(m, from);
        case T::admissionConfirm: return OnACF(m, from);
        case T::admissionReject: return OnARJ(m, from);
        case T::disengageRequest: return OnDRQ(m, from);
        case T::disengageConfirm: return OnDCF(m, from);
        case T::disengageReject: return OnDRJ(m, from);
        case T::nonStandardMessage: return OnNSM(m, from);
        default: return false;
    }
}

// On success the buffer belongs to the caller; on failure it is freed here. A null destination
// means the discovery group and only changes the trace text.
OSBuf* Ras::Encode(RasMessage& message, const char* where, SockAddr* to) {
    OSBuf* buf = OSBuf::TryAlloc(kDatagramSize);
    if (buf == nullptr) {
        Trace("%s - no buffer for %s", where, RasMessage::Name(message.Choice()));
        return nullptr;
    }
    int n = message.SysToNet(buf);
    if (n > 0)
        return buf;
    if (to != nullptr) {
        char address[32];
        Trace("%s - Encode failed:  %s %d %d", where, to->AddressStr(address), to->Port(), -n);
    } else {
        Trace("%s - Encode failed: %d", where, -n);
    }
    message.PrintMasked(0);
    buf->Free();
    return nullptr;
}

int Ras::SendToNetwork(RasMessage& message, SockAddr& to) {
    OSBuf* buf = Encode(message, "SendToNetwork", &to);
    if (buf == nullptr)
        return AsyncSocket::kNotSent;
    // Called before the socket gets the buffer, so the hook also sees datagrams that the socket
    // then refuses.
    if (Log != nullptr)
        Log(1, buf);
    if (msgTrace.load() > 0) {
        char address[32];
        Trace("SendToNetwork - Sending message:  %s %d (%u)", to.AddressStr(address), to.Port(), os_clock());
        message.PrintMasked(0);
    }
    // The buffer goes to the socket and is not touched again here. When sending, from is null and
    // the last argument names the destination.
    return socket->DatagramIndication(buf, nullptr, &to);
}

int Ras::MulticastToNetwork(RasMessage& message) {
    OSBuf* buf = Encode(message, "MulticastToNetwork", nullptr);
    if (buf == nullptr)
        return AsyncSocket::kNotSent;
    if (Log != nullptr)
        Log(1, buf);
    if (msgTrace.load() > 0) {
        Trace("MulticastToNetwork - Sending message:");
        message.PrintMasked(0);
    }
    SockAddr group(kGroupAddress, kDiscoveryPort);
    return mcSocket->DatagramIndication(buf, nullptr, &group);
}

int Ras::TxMsg(RasMessage& message, SockAddr& to) { return SendToNetwork(message, to); }

int Ras::McMsg(RasMessage& message) { return MulticastToNetwork(message); }

// Only the trace depends on infoTrace; the result is false either way, so a derived class that
// understands a maker's data must override this.
bool Ras::OnNSM(RasMessage& message, SockAddr&) {
    Asn& h221 = message.Body()[H225::NonStandardMessage::nonStandardData]
                              [H225::NonStandardParameter::nonStandardIdentifier]
                              [H225::NonStandardIdentifier::h221NonStandard];
    if (infoTrace.load())
        Trace("OnNSM - ignored, country %d extension %d manufacturer %d",
              h221[H225::H221NonStandard::t35CountryCode].Number(), h221[H225::H221NonStandard::t35Extension].Number(),
              h221[H225::H221NonStandard::manufacturerCode].Number());
    return false;
}

// These defaults report the message as not handled. RasClient overrides the confirms and rejects
// of the requests it sends, and OnURQ for a gatekeeper that ends the registration.
bool Ras::OnGRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnGCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnGRJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRRJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnURQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnUCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnURJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnARQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnACF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnARJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnBRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnBCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnBRJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnIRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnIRR(RasMessage&, SockAddr&) { return false; }
bool Ras::OnIACK(RasMessage&, SockAddr&) { return false; }
bool Ras::OnINAK(RasMessage&, SockAddr&) { return false; }
bool Ras::OnDRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnDCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnDRJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnLRQ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnLCF(RasMessage&, SockAddr&) { return false; }
bool Ras::OnLRJ(RasMessage&, SockAddr&) { return false; }
bool Ras::OnXRS(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRIP(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRAI(RasMessage&, SockAddr&) { return false; }
bool Ras::OnRAC(RasMessage&, SockAddr&) { return false; }
bool Ras::OnSCI(RasMessage&, SockAddr&) { return false; }
bool Ras::OnSCR(RasMessage&, SockAddr&) { return false; }
bool Ras::OnZentravoxMessage(int, Asn&, SockAddr&) { return false; }
