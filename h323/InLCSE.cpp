/*
 * Runs the receiving side of a logical channel as a small state machine. ReceiveOpen stores the
 * far end's capability and addresses in remote and passes a copy to the client, which answers
 * through EstablishResponse or ReleaseRequest. Those two act only in AwaitingEstablishment and
 * lead to Established or Released. ReceiveClose acknowledges and then tells the client. Messages
 * leave through the session, which also supplies the call and its client, so the session pointer
 * has to stay valid as long as the channel is used.
 */
#include "h323/InLCSE.h"

#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/MSCap.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H245_module.h"
#include "network/SockAddr.h"

#include <cstdarg>
#include <cstdio>

namespace {

using OLC = H245::OpenLogicalChannel;
using Forward = H245::OpenLogicalChannel_forwardLogicalChannelParameters;
using ForwardMultiplex = H245::OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters;
using H2250Channel = H245::H2250LogicalChannelParameters;

// Null while the session has no call; the callers then keep the channel state going but report to
// nobody.
H323Client* ClientOf(H245Session* session) { return session->call != nullptr ? session->call->client : nullptr; }

// A template because the unicast and multicast addresses are separate generated types that share
// these field names. The octets 10, 0, 0, 1 become 0x0A000001; a network field that is not four
// bytes long gives an empty SockAddr.
template <typename IPAddress>
SockAddr ReadIPAddress(const Asn& ip) {
    const Asn& network = ip.Get(IPAddress::network);
    if (network.Bytes() == nullptr || network.Length() != 4)
        return SockAddr();
    const unsigned char* b = network.Bytes();
    unsigned long address = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
                            (static_cast<unsigned long>(b[2]) << 8) | b[3];
    return SockAddr(address, static_cast<unsigned short>(ip.Get(IPAddress::tsapIdentifier).Unsigned()));
}

}  // namespace

InLCSE::InLCSE(H245Session* owner, int number) : session(owner), channel(static_cast<unsigned>(number)) {}

void InLCSE::Trace(const char* format, ...) {
    if (!H245Session::Tracing())
        return;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "H245: InLCSE %p %u - ", static_cast<void*>(this), channel);
    va_list args;
    va_start(args, format);
    session->TracePrefixed(prefix, format, args);
    va_end(args);
}

// The names come from OutLCSE, so the state numbers here have to agree with the ones StateName
// knows.
void InLCSE::SetState(int newState) {
    Trace("changing state from %s to %s", OutLCSE::StateName(state), OutLCSE::StateName(newState));
    state = newState;
}

SockAddr InLCSE::GetTransportAddress(Asn& address) {
    switch (address.Choice()) {
    case H245::TransportAddress::unicastAddress: {
        const Asn& unicast = address.Get(H245::TransportAddress::unicastAddress);
        if (unicast.Choice() != H245::UnicastAddress::iPAddress)
            return SockAddr();
        return ReadIPAddress<H245::UnicastAddress_iPAddress>(unicast.Get(H245::UnicastAddress::iPAddress));
    }
    case H245::TransportAddress::multicastAddress: {
        const Asn& multicast = address.Get(H245::TransportAddress::multicastAddress);
        if (multicast.Choice() != H245::MulticastAddress::iPAddress)
            return SockAddr();
        return ReadIPAddress<H245::MulticastAddress_iPAddress>(multicast.Get(H245::MulticastAddress::iPAddress));
    }
    default: return SockAddr();
    }
}

bool InLCSE::ProcessCapability(Asn& dataType, Asn& h2250, MSCap* cap, MSA* msa) {
    switch (dataType.Choice()) {
    case H245::DataType::videoData: cap->SetCapability(dataType.Get(H245::DataType::videoData), MSCap::kReceiveVideo); break;
    case H245::DataType::audioData: cap->SetCapability(dataType.Get(H245::DataType::audioData), MSCap::kReceiveAudio); break;
    case H245::DataType::data: cap->SetCapability(dataType.Get(H245::DataType::data), MSCap::kReceiveData); break;
    default: return false;
    }
    // Cleared first, so that an open replacing an earlier one does not inherit an address it does
    // not carry itself. An unusable data type has returned before this and leaves msa's addresses
    // as they were.
    msa->rtp = SockAddr();
    msa->rtcp = SockAddr();
    if (h2250.Contains(H2250Channel::mediaChannel))
        msa->rtp = GetTransportAddress(h2250.Get(H2250Channel::mediaChannel));
    if (h2250.Contains(H2250Channel::mediaControlChannel))
        msa->rtcp = GetTransportAddress(h2250.Get(H2250Channel::mediaControlChannel));
    return true;
}

void InLCSE::ReceiveOpen(Asn& olc) {
    Trace("Recv OpenLogicalChannel(%u)", channel);
    if (state == AwaitingRelease)
        return;
    H323Client* client = ClientOf(session);
    if (state == AwaitingEstablishment || state == Established) {
        // The client gets the old channel's data as a copy, taken before remote is overwritten
        // below.
        if (client != nullptr)
            client->OnCloseLogicalChannel(new MSA(remote));
        Trace("Received Open - replace previous");
    } else {
        Trace("Received Open");
    }
    // Set before the client hears of the open: a client that answers from inside
    // OnOpenLogicalChannel would otherwise fail the state check in EstablishResponse or
    // ReleaseRequest.
    SetState(AwaitingEstablishment);
    remote.channel = static_cast<uint16_t>(channel);
    Asn& forward = olc.Get(OLC::forwardLogicalChannelParameters);
    Asn& h2250 = forward.Get(Forward::multiplexParameters).Get(ForwardMultiplex::h2250LogicalChannelParameters);
    if (!ProcessCapability(forward.Get(Forward::dataType), h2250, &remote.cap, &remote)) {
        session->TraceError("InLCSE - channel %u: unusable data type, left unanswered", channel);
        return;
    }
    remote.session = static_cast<uint16_t>(h2250.Get(H2250Channel::sessionID).Unsigned());
    remote.associatedSession = h2250.Get(H2250Channel::associatedSessionID).Number();
    if (client == nullptr)
        return;
    // Before the capability exchange is done the client is not told. The open stays in remote, and
    // openUnreported records that the report is still owed.
    if (session->capsState == H245Session::kCapsDone)
        client->OnOpenLogicalChannel(new MSA(remote));
    else
        openUnreported = true;
}

// A second or late acceptance sends nothing, since the first one has already moved the state on. A
// null msa ends in the same branch.
void InLCSE::EstablishResponse(MSA* msa) {
    if (state != AwaitingEstablishment || msa == nullptr) {
        Trace("EstablishResponse - incorrect state %u", static_cast<unsigned>(state));
        return;
    }
    SendOpenLogicalChannelAck(msa);
    SetState(Established);
}

void InLCSE::SendOpenLogicalChannelAck(MSA* msa) {
    local = *msa;
    H323Call* call = session->call;
    unsigned long own = call != nullptr ? call->GetLocalAddress() : 0;
    // An address of 0 means the client left it open, so the call's local address is filled in and
    // the port kept. RTP and RTCP are treated separately.
    if (local.rtp.Address() == 0)
        local.rtp.SetAddress(own);
    if (local.rtcp.Address() == 0)
        local.rtcp.SetAddress(own);
    // The public NAT address goes only into these copies, which are sent; local keeps the
    // addresses of this side. An RTP port of 0 leaves the RTP address alone, while the RTCP
    // address is replaced whatever its port.
    SockAddr rtp(local.rtp), rtcp(local.rtcp);
    if (call != nullptr && call->natMode == DbSystem::NATPublicAddress) {
        if (rtp.Port() != 0)
            rtp.SetAddress(call->natAddress);
        rtcp.SetAddress(call->natAddress);
    }
    char a[20], b[20];
    Trace("Send OpenLogicalChannelAck(%u) msa %s:%u, %s:%u", channel, rtp.AddressStr(a), rtp.Port(),
          rtcp.AddressStr(b), rtcp.Port());
    H245Message message;
    // RTCP comes before RTP in this call. Both are SockAddr pointers, so swapping them would still
    // compile.
    message.BuildOpenLogicalChannelAck(static_cast<int>(channel), local.session, local.associatedSession, &local.cap,
                                       &rtcp, &rtp);
    session->Send(message);
}

// Refuses only an open that is still waiting for its answer; an established channel is not
// touched.
void InLCSE::ReleaseRequest(int cause) {
    if (state != AwaitingEstablishment) {
        Trace("ReleaseRequest - incorrect state %u", static_cast<unsigned>(state));
        return;
    }
    Trace("Send OpenLogicalChannelReject(%u)", channel);
    SendOpenLogicalChannelReject(cause);
    SetState(Released);
}

void InLCSE::SendOpenLogicalChannelReject(int cause) {
    H245Message message;
    message.BuildOpenLogicalChannelReject(static_cast<int>(channel), cause);
    session->Send(message);
}

// A close is acknowledged in Released too, and the client is told again, so OnCloseLogicalChannel
// can come for a channel without a current open.
void InLCSE::ReceiveClose(Asn&) {
    Trace("Recv CloseLogicalChannel(%u)", channel);
    if (state == AwaitingRelease)
        return;
    Trace("Send CloseLogicalChannelAck(%u)", channel);
    SendCloseLogicalChannelAck();
    SetState(Released);
    // Without an earlier open, remote still has MSA's default channel 1; a close of channel 5
    // would then be reported for channel 1.
    remote.channel = static_cast<uint16_t>(channel);
    if (H323Client* client = ClientOf(session))
        client->OnCloseLogicalChannel(new MSA(remote));
}

void InLCSE::SendCloseLogicalChannelAck() {
    H245Message message;
    message.BuildCloseLogicalChannelAck(static_cast<int>(channel));
    session->Send(message);
}
