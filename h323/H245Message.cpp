/*
 * Builds H.245 control messages as trees of ASN.1 values and codes them with PER to and from a
 * buffer. A builder picks the outer and inner alternative through Build, then adds fields to the
 * node it gets back. The helpers before the class code fill what several messages share: the
 * channel parameters of both open proposals, and the numbering that ties a capability table to its
 * alternative sets. SysToNet and NetToSys hand the message to EncodeInFront and Decode, which are
 * static and so serve other values too. Encoding needs free room in front of the buffer's data.
 */
#include "h323/H245Message.h"

#include "h323/H450Service.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "network/SockAddr.h"

#include <vector>

namespace {

// The H.245 types the messages are made of.
using TCS = H245::TerminalCapabilitySet;
using H2250Capability = H245::H2250Capability;
using Multipoint = H245::MultipointCapability;
using McCapability = H245::H2250Capability_mcCapability;
using TableEntry = H245::CapabilityTableEntry;
using Descriptor = H245::CapabilityDescriptor;
using OLC = H245::OpenLogicalChannel;
using Forward = H245::OpenLogicalChannel_forwardLogicalChannelParameters;
using Reverse = H245::OpenLogicalChannel_reverseLogicalChannelParameters;
using ForwardMultiplex = H245::OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters;
using ReverseMultiplex = H245::OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters;
using H2250Channel = H245::H2250LogicalChannelParameters;
using H2250Ack = H245::H2250LogicalChannelAckParameters;
using OLCAck = H245::OpenLogicalChannelAck;
using DataType = H245::DataType;
using RTPPayloadType = H245::RTPPayloadType;
using PayloadDescriptor = H245::RTPPayloadType_payloadDescriptor;

constexpr int kMaximumJitter = 80;  // ms

// Whether a value can stand as the given alternative of an H.245 CHOICE
// type: the alternative names the value's own type. A value of another
// type would be encoded as what it is and misread by the peer.
bool Holds(int choiceType, int alternative, const Asn* value) {
    // The null tests come before the uses in the same condition. Alternatives count through the
    // root ones and on into the extensions: with 5 root and 3 extension alternatives, 0 to 7 pass
    // and 8 is refused. The -1 that DataTypeOf uses for "none" is refused here too.
    const AsnRef* choice = H245_module.Type(choiceType);
    if (value == nullptr || value->Module() != &H245_module || choice == nullptr || alternative < 0 ||
        alternative >= choice->rootCount + choice->extensionCount)
        return false;
    const AsnField* field = H245_module.Field(choice->firstField + alternative);
    // Type records are compared by pointer, which works because both come from the one H245_module
    // table checked above. An alternative that is not a type reference has no record to compare
    // and answers false for whatever value.
    return field != nullptr && field->kind == ASN_TYPE_REF && value->TypeRecord() == H245_module.Type(field->typeRef);
}

// The DataType a capability is sent as, the first that applies; -1 when
// none does or the capability's value is not of that alternative's type.
int DataTypeOf(const MSCap& cap) {
    // The order decides when a capability fits more than one test: one with sub-capabilities goes
    // out as multiplePayloadStream even if its codec is set as well. Unset is -1 for codec and
    // videoTag, but empty text for dataId.
    int alternative = cap.SubCapCount() > 0        ? DataType::multiplePayloadStream
                      : cap.codec != -1            ? DataType::audioData
                      : cap.videoTag != -1         ? DataType::videoData
                      : !cap.dataId.empty()        ? DataType::data
                                                   : -1;
    // Holds also refuses a null value, so a caller that gets 0 or more back may dereference
    // cap.value without a test of its own.
    return Holds(H245_DataType, alternative, cap.value) ? alternative : -1;
}

// Payload types 96 to 127 are the ones H.245 signals as dynamic.
bool IsDynamic(int payloadType) { return payloadType >= 96 && payloadType <= 127; }

// A null or zero address is never usable. Port 0 passes only with anyPort: a non-zero address with
// port 0 is sent in a reverse proposal but left out of a forward one and of an acknowledgement.
bool Usable(const SockAddr* address, bool anyPort) {
    return address != nullptr && address->Address() != 0 && (anyPort || address->Port() != 0);
}

// Tells the peer how the payload is numbered, in one of two places. Without a descriptor a dynamic
// number stands directly in the channel parameters; with one, the number and the descriptor go
// together into mediaPacketization.
void AddPayload(Asn& h2250, const MSCap& cap) {
    if (cap.payloadText.empty() && cap.payloadValue == 0) {
        // A static number is not sent, as the data type already implies it: 8 adds nothing, 101
        // adds dynamicRTPPayloadType 101.
        if (IsDynamic(cap.payloadType))
            h2250.Add(H2250Channel::dynamicRTPPayloadType, cap.payloadType);
        return;
    }
    // payloadText takes precedence over payloadValue, since the descriptor is a CHOICE and can
    // carry just one of them: the text as an object identifier or the value as an RFC number.
    Asn& rtp = h2250.Add(H2250Channel::mediaPacketization)
                   .Add(H245::H2250LogicalChannelParameters_mediaPacketization::rtpPayloadType);
    if (!cap.payloadText.empty())
        rtp.Add(RTPPayloadType::payloadDescriptor).Add(PayloadDescriptor::oid, cap.payloadText.c_str());
    else
        rtp.Add(RTPPayloadType::payloadDescriptor).Add(PayloadDescriptor::rfc_number, cap.payloadValue);
    // 0 counts as "not set" here, so the optional payload type is left out and the descriptor
    // stands alone.
    if (cap.payloadType != 0)
        rtp.Add(RTPPayloadType::payloadType, cap.payloadType);
}

// H2250LogicalChannelParameters of a channel; a reverse proposal takes an
// address whatever its port.
void FillChannel(Asn& h2250, int session, int associatedSession, const MSCap& cap, const SockAddr* rtcp,
                 const SockAddr* rtp, bool anyPort) {
    h2250.Add(H2250Channel::sessionID, session);
    // 0 means that the session is tied to no other one, and the optional field is left out.
    if (associatedSession != 0)
        h2250.Add(H2250Channel::associatedSessionID, associatedSession);
    // The address and its delivery flag are added together or not at all. False says that the
    // media runs over an unreliable transport, as RTP on UDP does.
    if (Usable(rtp, anyPort)) {
        h2250.Add(H2250Channel::mediaChannel, *H245Message::BuildTransportAddress(*rtp), false);
        h2250.Add(H2250Channel::mediaGuaranteedDelivery, false);
    }
    // Tested apart from the RTP address, so a proposal may carry the control address alone, for
    // instance when the RTP port is not known yet.
    if (Usable(rtcp, anyPort)) {
        h2250.Add(H2250Channel::mediaControlChannel, *H245Message::BuildTransportAddress(*rtcp), false);
        h2250.Add(H2250Channel::mediaControlGuaranteedDelivery, false);
    }
    h2250.Add(H2250Channel::silenceSuppression, cap.silenceSuppression);
    AddPayload(h2250, cap);
}

// The receive, transmit and combined capabilities have the same form, and index chooses which one
// is filled. Each gets the same contents: no multicast, no multi-unicast conference, and a
// distribution list without elements.
void AddMultipoint(Asn& h2250, int index) {
    Asn& multipoint = h2250.Add(index);
    multipoint.Add(Multipoint::multicastCapability, false);
    multipoint.Add(Multipoint::multiUniCastConference, false);
    multipoint.Add(Multipoint::mediaDistributionCapability);
}

// The contents are fixed and do not depend on the capabilities offered. Apart from the jitter
// bound, each flag is set to false, so the peer is told of no multipoint, MC, RTCP video control
// or channel switching support.
void AddH2250Capability(Asn& h2250) {
    h2250.Add(H2250Capability::maximumAudioDelayJitter, kMaximumJitter);
    AddMultipoint(h2250, H2250Capability::receiveMultipointCapability);
    AddMultipoint(h2250, H2250Capability::transmitMultipointCapability);
    AddMultipoint(h2250, H2250Capability::receiveAndTransmitMultipointCapability);
    Asn& mc = h2250.Add(H2250Capability::mcCapability);
    mc.Add(McCapability::centralizedConferenceMC, false);
    mc.Add(McCapability::decentralizedConferenceMC, false);
    h2250.Add(H2250Capability::rtcpVideoControlCapability, false);
    h2250.Add(H2250Capability::mediaPacketizationCapability)
        .Add(H245::MediaPacketizationCapability::h261aVideoPacketization, false);
    h2250.Add(H2250Capability::logicalChannelSwitchingCapability, false);
    h2250.Add(H2250Capability::t120DynamicPortCapability, false);
}

// The alternative set of a group: the table entry number of each of its
// capabilities that went into the table. Null when none did.
Asn* AlternativeSet(const MSCaps& caps, const MSCapsGroup& group, const std::vector<bool>& inTable) {
    // Allocated before it is known whether anything goes in. A set with elements passes to the
    // caller, who puts it into the message; an empty one is freed at the end.
    Asn* set = Asn::Alloc(H245_module, H245_AlternativeCapabilitySet);
    // The iterator takes a non-const list, hence the cast; the loop only reads.
    OSListIterator it(const_cast<OSIndirectList*>(&group.caps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        // The position in the full list is the same count the table loop keeps, so position + 1 is
        // the entry number: the third capability, position 2, is entry 3 in both places.
        int position = caps.caps.PosInList(obj);
        // A group that names a capability missing from the full list is a mismatch in the caller's
        // data. It is logged with the whole list for comparison, and the rest of the group is
        // still used.
        if (position < 0) {
            os_print("H245Message::BuildTerminalCapabilitySet - group %p, cap %p not found",
                     static_cast<const void*>(&group), static_cast<void*>(obj));
            OSListIterator all(const_cast<OSIndirectList*>(&caps.caps));
            for (OSListObj* cap; (cap = all.Next()) != nullptr;)
                os_print("H245Message::BuildTerminalCapabilitySet - --- %p", static_cast<void*>(cap));
            continue;
        }
        // A capability left out of the table must be left out here too, or the descriptor would
        // refer to an entry the peer never received.
        if (inTable[static_cast<std::size_t>(position)])
            set->Append(position + 1);
    }
    if (set->Count() > 0)
        return set;
    // H.245 wants at least one element in an alternative set, so an empty one must not reach the
    // message.
    set->Free();
    return nullptr;
}

// The unicast and the multicast iPAddress are each a network and a port.
template <typename IPAddress>
void FillIPAddress(Asn& ipAddress, const unsigned char (&network)[4], unsigned short port) {
    // Taking the array by reference fixes its size at compile time, so the four octets read here
    // are sure to be there.
    ipAddress.Add(IPAddress::network, network, 4);
    ipAddress.Add(IPAddress::tsapIdentifier, port);
}

// Pushing the data back needs size bytes between area and data, and the grown length must still
// fit its 16 bits: with 4096 bytes of scratch, a length of 61439 passes and 61440 does not.
bool HasRoom(const OSBuf* buf, int size) {
    // Only a buffer whose area is known can be checked; a push beyond it is fatal.
    return buf != nullptr && buf->data != nullptr && buf->area != nullptr && buf->data - buf->area >= size &&
           buf->length + size <= 0xFFFF;
}

}  // namespace

// ---- construction and coding -----------------------------------------------------

H245Message::H245Message() : Asn(H245_module, H245_MultimediaSystemControlMessage), CallMessage(KindH245) {}

H245Message::~H245Message() = default;

H245Message* H245Message::Alloc() { return new H245Message(); }

// Ends the object with delete, so it is for messages made with new, as Alloc does. A message on
// the stack must not be freed this way.
void H245Message::Free() { delete this; }

// Moves the data pointer back by scratchSize and encodes from there. The room is checked before
// anything changes, so this refusal leaves the buffer untouched.
int H245Message::EncodeInFront(const Asn& value, OSBuf* buf, int scratchSize, const char** error) {
    *error = nullptr;
    if (scratchSize <= 0 || !HasRoom(buf, scratchSize)) {
        *error = "no room for the encoding in the buffer";
        os_print("H245Message - a buffer without room for %d bytes", scratchSize);
        return -1;
    }
    // Kept for the failure path, which puts both fields back and so undoes the push.
    unsigned char* data = buf->data;
    unsigned short length = buf->length;
    buf->PushDown(static_cast<unsigned short>(scratchSize));
    // The stream is bounded by scratchSize, so an encoding that is too long ends in an error
    // instead of running into the contents behind the area.
    PERStream stream(buf->data, scratchSize);
    int n = stream.Result(stream.Encode(value));
    // An encoding of 0 bytes is a failure as well, and the 0 is returned as it is. Callers must
    // therefore test for less than 1, not for negative.
    if (n < 1) {
        *error = stream.Error() != nullptr ? stream.Error() : "empty encoding";
        buf->data = data;
        buf->length = length;
        return n;
    }
    // Cuts the length down to the encoding: after a push of 4096 and an encoding of 120 bytes it
    // becomes 120, and what lies behind is no longer part of the buffer's contents.
    buf->length = static_cast<unsigned short>(n);
    return n;
}

// Reads the buffer without changing its data pointer or length and without freeing it; that stays
// with the caller.
int H245Message::Decode(Asn& value, OSBuf* buf, const char** error) {
    *error = nullptr;
    if (buf == nullptr || buf->data == nullptr || buf->length == 0) {
        *error = "empty buffer";
        return -1;
    }
    PERStream stream(buf->data, buf->length);
    int n = stream.Result(stream.Decode(value));
    // Error text is set for a negative result alone. A result of 0 comes back with error null, so
    // the text cannot serve as the test for failure.
    if (n < 0)
        *error = stream.Error();
    return n;
}

// The error text is dropped here; the caller has just the result to go by.
int H245Message::SysToNet(OSBuf* buf) {
    const char* error = nullptr;
    return EncodeInFront(*this, buf, kScratchSize, &error);
}

int H245Message::NetToSys(OSBuf* buf) {
    const char* error = nullptr;
    return Decode(*this, buf, &error);
}

Asn* H245Message::BuildTransportAddress(const SockAddr& address) {
    Asn* transport = Asn::Alloc(H245_module, H245_TransportAddress);
    // The address is a number with the first octet in its top byte: 0x01020304 gives the octets 1,
    // 2, 3, 4, the order in which they are sent.
    unsigned long ip = address.Address();
    bool unicast = ip != 0 && !address.IsMulticast();
    const unsigned char octets[4] = {static_cast<unsigned char>(ip >> 24), static_cast<unsigned char>(ip >> 16),
                                     static_cast<unsigned char>(ip >> 8), static_cast<unsigned char>(ip)};
    if (unicast) {
        Asn& unicastAddress = transport->Add(H245::TransportAddress::unicastAddress);
        FillIPAddress<H245::UnicastAddress_iPAddress>(unicastAddress.Add(H245::UnicastAddress::iPAddress), octets,
                                                       address.Port());
    } else {
        Asn& multicastAddress = transport->Add(H245::TransportAddress::multicastAddress);
        FillIPAddress<H245::MulticastAddress_iPAddress>(multicastAddress.Add(H245::MulticastAddress::iPAddress), octets,
                                                         address.Port());
    }
    return transport;
}

// ---- builders ------------------------------------------------------------------------

Asn& H245Message::Build(int messageKind, int n) { return Add(messageKind).Add(n); }

// This and the next three fix the outer alternative. The node returned is the inner message, still
// without fields, and part of this message's tree.
Asn& H245Message::BuildRequest(int n) { return Build(request, n); }

Asn& H245Message::BuildResponse(int n) { return Build(response, n); }

Asn& H245Message::BuildCommand(int n) { return Build(command, n); }

Asn& H245Message::BuildIndication(int n) { return Build(indication, n); }

// The table is built first and records in inTable which capabilities went in; the alternative sets
// are then made from the groups against that record. With capabilities A, B, C and the groups {A,
// B} and {C}, the table has entries 1 to 3 and the descriptor the sets {1, 2} and {3}.
Asn& H245Message::BuildTerminalCapabilitySet(int seq, const MSCaps* caps) {
    Asn& tcs = BuildRequest(terminalCapabilitySet);
    tcs.Add(TCS::sequenceNumber, seq);
    tcs.Add(TCS::protocolIdentifier, protocolIdentifier);
    if (caps == nullptr)
        return tcs;
    AddH2250Capability(tcs.Add(TCS::multiplexCapability).Add(H245::MultiplexCapability::h2250Capability));

    // Indexed by position in the capability list, not by entry number, which is one higher.
    std::vector<bool> inTable(static_cast<std::size_t>(caps->Count()), false);
    Asn& table = tcs.Add(TCS::capabilityTable);
    int position = 0;
    OSListIterator it(const_cast<OSIndirectList*>(&caps->caps));
    // The position advances in the loop header and so also past a capability that is skipped.
    // Numbers may have gaps: if the second of three is left out, the entries are 1 and 3, and the
    // groups' references still match.
    for (OSListObj* obj; (obj = it.Next()) != nullptr; ++position) {
        auto* cap = static_cast<const MSCap*>(obj);
        if (!Holds(H245_Capability, cap->kind, cap->value)) {
            os_print("H245Message::BuildTerminalCapabilitySet - cap %p of kind %d has no value of that kind, left out",
                     static_cast<const void*>(cap), cap->kind);
            continue;
        }
        Asn& entry = table.Append();
        entry.Add(TableEntry::capabilityTableEntryNumber, position + 1);
        // The kind serves as the alternative's index. Holds has just confirmed that it is in range
        // and that the value is not null.
        entry.Add(TableEntry::capability).Add(cap->kind, *cap->value, true);
        inTable[static_cast<std::size_t>(position)] = true;
    }
    // An empty table or list cannot be sent: H.245 gives them one element at least.
    if (table.Count() == 0)
        tcs.Remove(TCS::capabilityTable).Free();

    // One descriptor, number 0, carries all the groups. Capabilities within a set exclude one
    // another, while the sets of a descriptor can be used side by side.
    Asn& descriptor = tcs.Add(TCS::capabilityDescriptors).Append();
    descriptor.Add(Descriptor::capabilityDescriptorNumber, 0);
    Asn& simultaneous = descriptor.Add(Descriptor::simultaneousCapabilities);
    OSListIterator groups(const_cast<OSIndirectList*>(&caps->groups));
    for (OSListObj* obj; (obj = groups.Next()) != nullptr;) {
        if (Asn* set = AlternativeSet(*caps, *static_cast<const MSCapsGroup*>(obj), inTable))
            simultaneous.Add(0, *set, false);
    }
    // The descriptor itself stays, with its number alone.
    if (simultaneous.Count() == 0)
        descriptor.Remove(Descriptor::simultaneousCapabilities).Free();
    return tcs;
}

Asn& H245Message::BuildTerminalCapabilitySetAck(int seq) {
    Asn& ack = BuildResponse(terminalCapabilitySetAck);
    ack.Add(H245::TerminalCapabilitySetAck::sequenceNumber, seq);
    return ack;
}

Asn& H245Message::BuildTerminalCapabilitySetReject(int seq, int cause) {
    Asn& reject = BuildResponse(terminalCapabilitySetReject);
    reject.Add(H245::TerminalCapabilitySetReject::sequenceNumber, seq);
    Asn& chosen = reject.Add(H245::TerminalCapabilitySetReject::cause).Add(cause);
    // This cause is itself a CHOICE, unlike the others, and would be incomplete without an
    // alternative inside it.
    if (cause == H245::TerminalCapabilitySetReject_cause::tableEntryCapacityExceeded)
        chosen.Add(H245::TerminalCapabilitySetReject_cause_tableEntryCapacityExceeded::noneProcessed);
    return reject;
}

Asn& H245Message::BuildTerminalCapabilitySetRelease() { return BuildIndication(terminalCapabilitySetRelease); }

// The encoding allows a terminal type of 0 to 255 and a 24-bit number; the caller must keep to
// these ranges.
Asn& H245Message::BuildMasterSlaveDetermination(unsigned terminalType, unsigned number) {
    Asn& msd = BuildRequest(masterSlaveDetermination);
    msd.Add(H245::MasterSlaveDetermination::terminalType, terminalType);
    msd.Add(H245::MasterSlaveDetermination::statusDeterminationNumber, number);
    return msd;
}

Asn& H245Message::BuildMasterSlaveDeterminationAck(int decision) {
    Asn& ack = BuildResponse(masterSlaveDeterminationAck);
    ack.Add(H245::MasterSlaveDeterminationAck::decision).Add(decision);
    return ack;
}

Asn& H245Message::BuildMasterSlaveDeterminationReject(int cause) {
    Asn& reject = BuildResponse(masterSlaveDeterminationReject);
    reject.Add(H245::MasterSlaveDeterminationReject::cause).Add(cause);
    return reject;
}

Asn& H245Message::BuildOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                          const SockAddr* rtcp, const SockAddr* rtp) {
    // Settled before anything is added, so that a refused proposal leaves the message empty. A
    // result of 0 or more also vouches for cap and its value, which are dereferenced below.
    int dataType = cap != nullptr ? DataTypeOf(*cap) : -1;
    if (dataType < 0)
        return AsnSentinel;
    Asn& olc = BuildRequest(openLogicalChannel);
    olc.Add(OLC::forwardLogicalChannelNumber, channel);
    Asn& forward = olc.Add(OLC::forwardLogicalChannelParameters);
    forward.Add(Forward::dataType).Add(dataType, *cap->value, true);
    Asn& h2250 = forward.Add(Forward::multiplexParameters).Add(ForwardMultiplex::h2250LogicalChannelParameters);
    // The last argument holds back an address whose port is still 0.
    FillChannel(h2250, session, associatedSession, *cap, rtcp, rtp, false);
    return olc;
}

Asn& H245Message::BuildReverseOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                                 const SockAddr* rtcp, const SockAddr* rtp) {
    int dataType = cap != nullptr ? DataTypeOf(*cap) : -1;
    if (dataType < 0)
        return AsnSentinel;
    Asn& olc = BuildRequest(openLogicalChannel);
    olc.Add(OLC::forwardLogicalChannelNumber, channel);
    Asn& forward = olc.Add(OLC::forwardLogicalChannelParameters);
    // The forward parameters are mandatory even though nothing is to be sent that way, so they are
    // filled with nullData and no multiplex parameters. The real channel is described in the
    // reverse part.
    forward.Add(Forward::dataType).Add(DataType::nullData);
    forward.Add(Forward::multiplexParameters).Add(ForwardMultiplex::none);
    Asn& reverse = olc.Add(OLC::reverseLogicalChannelParameters);
    reverse.Add(Reverse::dataType).Add(dataType, *cap->value, true);
    Asn& h2250 = reverse.Add(Reverse::multiplexParameters).Add(ReverseMultiplex::h2250LogicalChannelParameters);
    // Here an address with port 0 is still sent, unlike in the forward proposal.
    FillChannel(h2250, session, associatedSession, *cap, rtcp, rtp, true);
    return olc;
}

Asn& H245Message::BuildOpenLogicalChannelAck(int channel, int session, int, const MSCap* cap, const SockAddr* rtcp,
                                             const SockAddr* rtp) {
    Asn& ack = BuildResponse(openLogicalChannelAck);
    ack.Add(OLCAck::forwardLogicalChannelNumber, channel);
    Asn& h2250 = ack.Add(OLCAck::forwardMultiplexAckParameters)
                      .Add(H245::OpenLogicalChannelAck_forwardMultiplexAckParameters::h2250LogicalChannelAckParameters);
    // The acknowledgement's session identifier runs from 1: 0 is the
    // proposal's "let the master choose" and is left out.
    if (session != 0)
        h2250.Add(H2250Ack::sessionID, session);
    // Each address is sent only when complete with a port, as the peer is to send its media there.
    if (Usable(rtp, false))
        h2250.Add(H2250Ack::mediaChannel, *BuildTransportAddress(*rtp), false);
    if (Usable(rtcp, false))
        h2250.Add(H2250Ack::mediaControlChannel, *BuildTransportAddress(*rtcp), false);
    // False lets the far end start sending at once, without waiting for a flow control command.
    h2250.Add(H2250Ack::flowControlToZero, false);
    // The capability is optional here and gives nothing but the payload number, and that only from
    // 96 to 127.
    if (cap != nullptr && IsDynamic(cap->payloadType))
        h2250.Add(H2250Ack::dynamicRTPPayloadType, cap->payloadType);
    return ack;
}

Asn& H245Message::BuildOpenLogicalChannelReject(int channel, int cause) {
    Asn& reject = BuildResponse(openLogicalChannelReject);
    reject.Add(H245::OpenLogicalChannelReject::forwardLogicalChannelNumber, channel);
    reject.Add(H245::OpenLogicalChannelReject::cause).Add(cause);
    return reject;
}

// Source and reason are both CHOICE types whose alternatives carry no fields, so the number given
// by the caller is all there is to add.
Asn& H245Message::BuildCloseLogicalChannel(int channel, int source, int reason) {
    Asn& close = BuildRequest(closeLogicalChannel);
    close.Add(H245::CloseLogicalChannel::forwardLogicalChannelNumber, channel);
    close.Add(H245::CloseLogicalChannel::source).Add(source);
    close.Add(H245::CloseLogicalChannel::reason).Add(reason);
    return close;
}

Asn& H245Message::BuildCloseLogicalChannelAck(int channel) {
    Asn& ack = BuildResponse(closeLogicalChannelAck);
    ack.Add(H245::CloseLogicalChannelAck::forwardLogicalChannelNumber, channel);
    return ack;
}

Asn& H245Message::BuildRequestMode(int seq) {
    Asn& mode = BuildRequest(requestMode);
    mode.Add(H245::RequestMode::sequenceNumber, seq);
    return mode;
}

Asn& H245Message::BuildRequestModeAck(int seq, int responseChoice) {
    Asn& ack = BuildResponse(requestModeAck);
    ack.Add(H245::RequestModeAck::sequenceNumber, seq);
    ack.Add(H245::RequestModeAck::response).Add(responseChoice);
    return ack;
}
