/*
 * Runs the sending side of one H.245 logical channel as a four-state machine. Establish sends the
 * open and starts T103; an acknowledgement, a reject or the timer's expiry then moves the state
 * on, and Release does the same for the close. Both stop the timer before they send, restart it
 * afterwards and change state last. The receive handlers look at the state first, because an
 * answer can come in after the channel has already moved on. local holds what was offered, remote
 * what the far end answered, and the client is handed a copy of remote.
 */
#include "h323/OutLCSE.h"

#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/InLCSE.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSTrigger.h"

#include <cstdarg>
#include <cstdio>

namespace {

using AckParameters = H245::H2250LogicalChannelAckParameters;
using Source = H245::CloseLogicalChannel_source;

// The address as sent: the call's public address in place of a private one
// when the call announces one, for a stream with a port only when keepZeroPort.
SockAddr Announced(const H323Call* call, const SockAddr& address, bool onlyWithPort) {
    SockAddr sent(address);
    // With onlyWithPort an address of port 0 is left as it is. SendOpenLogicalChannel asks for
    // that for RTP, where port 0 means the address is not sent at all, while the RTCP address is
    // replaced whatever its port.
    if (call != nullptr && call->natMode == DbSystem::NATPublicAddress && (!onlyWithPort || address.Port() != 0))
        sent.SetAddress(call->natAddress);
    return sent;
}

// A zero address becomes the local address of the call's signalling connection.
void FillLocal(H323Call* call, SockAddr& address) {
    if (address.Address() == 0 && call != nullptr)
        address.SetAddress(call->GetLocalAddress());
}

SockAddr UnicastOf(const Asn& address) {
    // Any other kind of address yields a default SockAddr, so ReceiveOpenAck stores that in remote
    // and carries on.
    if (address.Choice() != H245::TransportAddress::unicastAddress)
        return SockAddr();
    return InLCSE::GetTransportAddress(const_cast<Asn&>(address));
}

}  // namespace

OutLCSE::OutLCSE(H245Session* owner) : session(owner) {
    timer = new OSTimerTrigger(kT103Ms, 1);
    // The cast to OSObj only carries the pointer through the callback; _OnTimer casts it straight
    // back to OutLCSE. The two casts must stay a matching pair.
    timer->SetCallback(_OnTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

OutLCSE::~OutLCSE() { delete timer; }

const char* OutLCSE::StateName(int value) {
    switch (value) {
    case Released: return "Released";
    case AwaitingEstablishment: return "AwaitingEstablishment";
    case Established: return "Established";
    case AwaitingRelease: return "AwaitingRelease";
    default: return "<unknown>";
    }
}

void OutLCSE::Trace(const char* format, ...) {
    if (!H245Session::Tracing())
        return;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "H245: OutLCSE %p %u - ", static_cast<void*>(this), channel);
    va_list args;
    va_start(args, format);
    session->TracePrefixed(prefix, format, args);
    va_end(args);
}

void OutLCSE::SetState(int newState) {
    Trace("changing state from %s to %s", StateName(state), StateName(newState));
    state = newState;
}

void OutLCSE::Establish(MSA* msa) {
    if (msa == nullptr)
        return;
    // local and channel are replaced in every state, but the open goes out only from Released or
    // AwaitingRelease. The copy has to be filled before sending, as SendOpenLogicalChannel reads
    // only local and channel.
    local = *msa;
    FillLocal(session->call, local.rtp);
    FillLocal(session->call, local.rtcp);
    channel = local.channel;
    if (state != Released && state != AwaitingRelease)
        return;
    // Coming from AwaitingRelease, T103 may still be running for the earlier close; it must not
    // expire on the new open.
    timer->SetTimer(0);
    SendOpenLogicalChannel();
    timer->SetTimer(t103);
    SetState(AwaitingEstablishment);
}

void OutLCSE::SendOpenLogicalChannel() {
    SockAddr rtp = Announced(session->call, local.rtp, true);
    SockAddr rtcp = Announced(session->call, local.rtcp, false);
    char text[20];
    Trace("Send OpenLogicalChannel(%u) %d msa %s:%u", channel, local.session, rtp.AddressStr(text), rtp.Port());
    H245Message message;
    Asn& olc = message.BuildOpenLogicalChannel(static_cast<int>(channel), local.session, local.associatedSession,
                                               &local.cap, &rtcp, rtp.Port() != 0 ? &rtp : nullptr);
    if (olc.IsNull()) {
        session->TraceError("OutLCSE - channel %u has a capability without a data type, not opened", channel);
        return;
    }
    session->Send(message);
}

void OutLCSE::Release() {
    // A channel still waiting for its acknowledgement can be closed too. Should that
    // acknowledgement arrive later, ReceiveOpenAck finds AwaitingRelease and drops it.
    if (state != Established && state != AwaitingEstablishment)
        return;
    timer->SetTimer(0);
    Trace("Send CloseLogicalChannel(%u)", channel);
    SendCloseLogicalChannel(Source::user, 0);
    timer->SetTimer(t103);
    SetState(AwaitingRelease);
}

void OutLCSE::SendCloseLogicalChannel(int source, int reason) {
    H245Message message;
    message.BuildCloseLogicalChannel(static_cast<int>(channel), source, reason);
    session->Send(message);
}

void OutLCSE::ReceiveOpenAck(Asn& ack) {
    Trace("Recv OpenLogicalChannelAck(%u)", channel);
    if (state == Released) {
        Trace("Error A");
        return;
    }
    if (state != AwaitingEstablishment)
        return;
    timer->SetTimer(0);
    Trace("Establishment complete");
    SetState(Established);
    const Asn& parameters = ack.Get(H245::OpenLogicalChannelAck::forwardMultiplexAckParameters)
                                .Get(H245::OpenLogicalChannelAck_forwardMultiplexAckParameters::h2250LogicalChannelAckParameters);
    // The channel already counts as Established here. Without these parameters there are no
    // addresses to pass on, so the client is not called.
    if (parameters.IsNull())
        return;
    remote.session = static_cast<uint16_t>(parameters.Get(AckParameters::sessionID).Unsigned());
    remote.rtp = UnicastOf(parameters.Get(AckParameters::mediaChannel));
    remote.rtcp = UnicastOf(parameters.Get(AckParameters::mediaControlChannel));
    // The capability and the channel number come from this side's own offer; the acknowledgement
    // is read only for the session and the two addresses.
    remote.cap = local.cap;
    remote.channel = static_cast<uint16_t>(channel);
    if (session->call != nullptr && session->call->client != nullptr)
        session->call->client->OnOpenLogicalChannelAck(new MSA(remote));
}

void OutLCSE::ReceiveOpenReject(Asn& reject) {
    int cause = reject.Get(H245::OpenLogicalChannelReject::cause).Choice();
    Trace("Recv OpenLogicalChannelReject(%u) cause %d", channel, cause);
    // Only the reject of a pending open is reported to the client; in the other states at most the
    // state changes.
    switch (state) {
    case AwaitingEstablishment:
        timer->SetTimer(0);
        Trace("Establishment failed %d", cause);
        SetState(Released);
        remote.cap = local.cap;
        remote.channel = static_cast<uint16_t>(channel);
        if (session->call != nullptr && session->call->client != nullptr)
            session->call->client->OnOpenLogicalChannelReject(new MSA(remote), cause);
        break;
    case Established:
        Trace("Error B");
        SetState(Released);
        break;
    case AwaitingRelease:
        timer->SetTimer(0);
        SetState(Released);
        break;
    default: Trace("Error B"); break;
    }
}

void OutLCSE::ReceiveCloseAck(Asn&) {
    Trace("Recv CloseLogicalChannelAck(%u)", channel);
    if (state == AwaitingRelease) {
        timer->SetTimer(0);
        SetState(Released);
    } else if (state == Established) {
        Trace("Error C");
        SetState(Released);
    }
}

void OutLCSE::_OnTimer(OSObj* self, void*, unsigned long) { reinterpret_cast<OutLCSE*>(self)->T103Expired(); }

void OutLCSE::T103Expired() {
    Trace("T103 Expired");
    // A close that got no answer is taken as done. An open that got none is withdrawn with a close
    // from the lcse, and the state goes to Released without waiting; ReceiveCloseAck then ignores
    // the answer to that close.
    if (state == AwaitingRelease) {
        Trace("Error D");
        SetState(Released);
    } else if (state == AwaitingEstablishment) {
        Trace("Error D");
        SendCloseLogicalChannel(Source::lcse, 0);
        Trace("Establishment timeout");
        SetState(Released);
    }
}
