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

// Components and alternatives of the H.245 types the messages are made of.
enum : int {
    kSequenceNumber = 0,             // TerminalCapabilitySet, RequestMode, their answers
    kTcsProtocolIdentifier = 1,      // TerminalCapabilitySet
    kMultiplexCapability = 2,
    kCapabilityTable = 3,
    kCapabilityDescriptors = 4,
    kH2250Capability = 4,            // MultiplexCapability
    kMaximumAudioDelayJitter = 0,    // H2250Capability
    kReceiveMultipoint = 1,
    kTransmitMultipoint = 2,
    kReceiveAndTransmitMultipoint = 3,
    kMcCapability = 4,
    kRtcpVideoControl = 5,
    kMediaPacketizationCapability = 6,
    kLogicalChannelSwitching = 9,
    kT120DynamicPort = 10,
    kMulticastCapability = 0,        // MultipointCapability
    kMultiUniCastConference = 1,
    kMediaDistribution = 2,
    kCentralizedConferenceMC = 0,    // mcCapability
    kDecentralizedConferenceMC = 1,
    kH261aVideoPacketization = 0,    // MediaPacketizationCapability
    kEntryNumber = 0,                // CapabilityTableEntry
    kEntryCapability = 1,
    kDescriptorNumber = 0,           // CapabilityDescriptor
    kSimultaneousCapabilities = 1,
    kRejectCause = 1,                // TerminalCapabilitySetReject, OpenLogicalChannelReject
    kTableEntryCapacityExceeded = 3, // TerminalCapabilitySetReject cause
    kNoneProcessed = 1,
    kTerminalType = 0,               // MasterSlaveDetermination
    kStatusDeterminationNumber = 1,
    kDecision = 0,                   // MasterSlaveDeterminationAck
    kMsdRejectCause = 0,             // MasterSlaveDeterminationReject
    kChannelNumber = 0,              // forwardLogicalChannelNumber of the channel messages
    kForwardParameters = 1,          // OpenLogicalChannel
    kReverseParameters = 2,
    kForwardDataType = 1,            // forwardLogicalChannelParameters
    kForwardMultiplex = 2,
    kReverseDataType = 0,            // reverseLogicalChannelParameters
    kReverseMultiplex = 1,
    kForwardH2250 = 3,               // forward multiplexParameters
    kForwardNone = 4,
    kReverseH2250 = 2,               // reverse multiplexParameters
    kNullData = 1,                   // DataType
    kVideoData = 2,
    kAudioData = 3,
    kData = 4,
    kMultiplePayloadStream = 10,
    kSessionID = 1,                  // H2250LogicalChannelParameters
    kAssociatedSessionID = 2,
    kMediaChannel = 3,
    kMediaGuaranteedDelivery = 4,
    kMediaControlChannel = 5,
    kMediaControlGuaranteedDelivery = 6,
    kSilenceSuppression = 7,
    kDynamicRTPPayloadType = 9,
    kMediaPacketization = 10,
    kRtpPayloadType = 1,             // mediaPacketization
    kPayloadDescriptor = 0,          // RTPPayloadType
    kPayloadType = 1,
    kRfcNumber = 1,                  // payloadDescriptor
    kOid = 2,
    kForwardMultiplexAck = 3,        // OpenLogicalChannelAck
    kH2250AckParameters = 0,         // forwardMultiplexAckParameters
    kAckSessionID = 1,               // H2250LogicalChannelAckParameters
    kAckMediaChannel = 2,
    kAckMediaControlChannel = 3,
    kAckDynamicRTPPayloadType = 4,
    kFlowControlToZero = 5,
    kCloseSource = 1,                // CloseLogicalChannel
    kCloseReason = 2,
    kRequestModeResponse = 1,        // RequestModeAck
    kUnicastAddress = 0,             // TransportAddress
    kMulticastAddress = 1,
    kIPAddress = 0,                  // UnicastAddress, MulticastAddress
    kNetwork = 0,                    // their iPAddress
    kTsapIdentifier = 1,
};

constexpr int kMaximumJitter = 80;  // ms

// Whether a value can stand as the given alternative of an H.245 CHOICE
// type: the alternative names the value's own type. A value of another
// type would be encoded as what it is and misread by the peer.
bool Holds(int choiceType, int alternative, const Asn* value) {
    const AsnRef* choice = H245_module.Type(choiceType);
    if (value == nullptr || value->Module() != &H245_module || choice == nullptr || alternative < 0 ||
        alternative >= choice->rootCount + choice->extensionCount)
        return false;
    const AsnField* field = H245_module.Field(choice->firstField + alternative);
    return field != nullptr && field->kind == ASN_TYPE_REF && value->TypeRecord() == H245_module.Type(field->typeRef);
}

// The DataType a capability is sent as, the first that applies; -1 when
// none does or the capability's value is not of that alternative's type.
int DataTypeOf(const MSCap& cap) {
    int alternative = cap.SubCapCount() > 0        ? kMultiplePayloadStream
                      : cap.codec != -1            ? kAudioData
                      : cap.videoTag != -1         ? kVideoData
                      : !cap.dataId.empty()        ? kData
                                                   : -1;
    return Holds(H245_DataType, alternative, cap.value) ? alternative : -1;
}

// Payload types 96 to 127 are the ones H.245 signals as dynamic.
bool IsDynamic(int payloadType) { return payloadType >= 96 && payloadType <= 127; }

bool Usable(const SockAddr* address, bool anyPort) {
    return address != nullptr && address->Address() != 0 && (anyPort || address->Port() != 0);
}

void AddPayload(Asn& h2250, const MSCap& cap) {
    if (cap.payloadText.empty() && cap.payloadValue == 0) {
        if (IsDynamic(cap.payloadType))
            h2250.Add(kDynamicRTPPayloadType, cap.payloadType);
        return;
    }
    Asn& rtp = h2250.Add(kMediaPacketization).Add(kRtpPayloadType);
    if (!cap.payloadText.empty())
        rtp.Add(kPayloadDescriptor).Add(kOid, cap.payloadText.c_str());
    else
        rtp.Add(kPayloadDescriptor).Add(kRfcNumber, cap.payloadValue);
    if (cap.payloadType != 0)
        rtp.Add(kPayloadType, cap.payloadType);
}

// H2250LogicalChannelParameters of a channel; a reverse proposal takes an
// address whatever its port.
void FillChannel(Asn& h2250, int session, int associatedSession, const MSCap& cap, const SockAddr* rtcp,
                 const SockAddr* rtp, bool anyPort) {
    h2250.Add(kSessionID, session);
    if (associatedSession != 0)
        h2250.Add(kAssociatedSessionID, associatedSession);
    if (Usable(rtp, anyPort)) {
        h2250.Add(kMediaChannel, *H245Message::BuildTransportAddress(*rtp), false);
        h2250.Add(kMediaGuaranteedDelivery, false);
    }
    if (Usable(rtcp, anyPort)) {
        h2250.Add(kMediaControlChannel, *H245Message::BuildTransportAddress(*rtcp), false);
        h2250.Add(kMediaControlGuaranteedDelivery, false);
    }
    h2250.Add(kSilenceSuppression, cap.silenceSuppression);
    AddPayload(h2250, cap);
}

void AddMultipoint(Asn& h2250, int index) {
    Asn& multipoint = h2250.Add(index);
    multipoint.Add(kMulticastCapability, false);
    multipoint.Add(kMultiUniCastConference, false);
    multipoint.Add(kMediaDistribution);
}

void AddH2250Capability(Asn& h2250) {
    h2250.Add(kMaximumAudioDelayJitter, kMaximumJitter);
    AddMultipoint(h2250, kReceiveMultipoint);
    AddMultipoint(h2250, kTransmitMultipoint);
    AddMultipoint(h2250, kReceiveAndTransmitMultipoint);
    Asn& mc = h2250.Add(kMcCapability);
    mc.Add(kCentralizedConferenceMC, false);
    mc.Add(kDecentralizedConferenceMC, false);
    h2250.Add(kRtcpVideoControl, false);
    h2250.Add(kMediaPacketizationCapability).Add(kH261aVideoPacketization, false);
    h2250.Add(kLogicalChannelSwitching, false);
    h2250.Add(kT120DynamicPort, false);
}

// The alternative set of a group: the table entry number of each of its
// capabilities that went into the table. Null when none did.
Asn* AlternativeSet(const MSCaps& caps, const MSCapsGroup& group, const std::vector<bool>& inTable) {
    Asn* set = Asn::Alloc(H245_module, H245_AlternativeCapabilitySet);
    OSListIterator it(const_cast<OSIndirectList*>(&group.caps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        int position = caps.caps.PosInList(obj);
        if (position < 0) {
            os_print("H245Message::BuildTerminalCapabilitySet - group %p, cap %p not found",
                     static_cast<const void*>(&group), static_cast<void*>(obj));
            OSListIterator all(const_cast<OSIndirectList*>(&caps.caps));
            for (OSListObj* cap; (cap = all.Next()) != nullptr;)
                os_print("H245Message::BuildTerminalCapabilitySet - --- %p", static_cast<void*>(cap));
            continue;
        }
        if (inTable[static_cast<std::size_t>(position)])
            set->Append(position + 1);
    }
    if (set->Count() > 0)
        return set;
    set->Free();
    return nullptr;
}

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

void H245Message::Free() { delete this; }

int H245Message::EncodeInFront(const Asn& value, OSBuf* buf, int scratchSize, const char** error) {
    *error = nullptr;
    if (scratchSize <= 0 || !HasRoom(buf, scratchSize)) {
        *error = "no room for the encoding in the buffer";
        os_print("H245Message - a buffer without room for %d bytes", scratchSize);
        return -1;
    }
    unsigned char* data = buf->data;
    unsigned short length = buf->length;
    buf->PushDown(static_cast<unsigned short>(scratchSize));
    PERStream stream(buf->data, scratchSize);
    int n = H450Service::PERResult(stream, stream.Encode(value));
    if (n < 1) {
        *error = stream.Error() != nullptr ? stream.Error() : "empty encoding";
        buf->data = data;
        buf->length = length;
        return n;
    }
    buf->length = static_cast<unsigned short>(n);
    return n;
}

int H245Message::Decode(Asn& value, OSBuf* buf, const char** error) {
    *error = nullptr;
    if (buf == nullptr || buf->data == nullptr || buf->length == 0) {
        *error = "empty buffer";
        return -1;
    }
    PERStream stream(buf->data, buf->length);
    int n = H450Service::PERResult(stream, stream.Decode(value));
    if (n < 0)
        *error = stream.Error();
    return n;
}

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
    unsigned long ip = address.Address();
    bool unicast = ip != 0 && !address.IsMulticast();
    Asn& ipAddress = transport->Add(unicast ? kUnicastAddress : kMulticastAddress).Add(kIPAddress);
    const unsigned char octets[4] = {static_cast<unsigned char>(ip >> 24), static_cast<unsigned char>(ip >> 16),
                                     static_cast<unsigned char>(ip >> 8), static_cast<unsigned char>(ip)};
    ipAddress.Add(kNetwork, octets, 4);
    ipAddress.Add(kTsapIdentifier, address.Port());
    return transport;
}

// ---- builders ------------------------------------------------------------------------

Asn& H245Message::Build(int messageKind, int n) { return Add(messageKind).Add(n); }

Asn& H245Message::BuildRequest(int n) { return Build(request, n); }

Asn& H245Message::BuildResponse(int n) { return Build(response, n); }

Asn& H245Message::BuildCommand(int n) { return Build(command, n); }

Asn& H245Message::BuildIndication(int n) { return Build(indication, n); }

Asn& H245Message::BuildTerminalCapabilitySet(int seq, const MSCaps* caps) {
    Asn& tcs = BuildRequest(terminalCapabilitySet);
    tcs.Add(kSequenceNumber, seq);
    tcs.Add(kTcsProtocolIdentifier, protocolIdentifier);
    if (caps == nullptr)
        return tcs;
    AddH2250Capability(tcs.Add(kMultiplexCapability).Add(kH2250Capability));

    std::vector<bool> inTable(static_cast<std::size_t>(caps->Count()), false);
    Asn& table = tcs.Add(kCapabilityTable);
    int position = 0;
    OSListIterator it(const_cast<OSIndirectList*>(&caps->caps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr; ++position) {
        auto* cap = static_cast<const MSCap*>(obj);
        if (!Holds(H245_Capability, cap->kind, cap->value)) {
            os_print("H245Message::BuildTerminalCapabilitySet - cap %p of kind %d has no value of that kind, left out",
                     static_cast<const void*>(cap), cap->kind);
            continue;
        }
        Asn& entry = table.Append();
        entry.Add(kEntryNumber, position + 1);
        entry.Add(kEntryCapability).Add(cap->kind, *cap->value, true);
        inTable[static_cast<std::size_t>(position)] = true;
    }
    // An empty table or list cannot be sent: H.245 gives them one element at least.
    if (table.Count() == 0)
        tcs.Remove(kCapabilityTable).Free();

    Asn& descriptor = tcs.Add(kCapabilityDescriptors).Append();
    descriptor.Add(kDescriptorNumber, 0);
    Asn& simultaneous = descriptor.Add(kSimultaneousCapabilities);
    OSListIterator groups(const_cast<OSIndirectList*>(&caps->groups));
    for (OSListObj* obj; (obj = groups.Next()) != nullptr;) {
        if (Asn* set = AlternativeSet(*caps, *static_cast<const MSCapsGroup*>(obj), inTable))
            simultaneous.Add(0, *set, false);
    }
    if (simultaneous.Count() == 0)
        descriptor.Remove(kSimultaneousCapabilities).Free();
    return tcs;
}

Asn& H245Message::BuildTerminalCapabilitySetAck(int seq) {
    Asn& ack = BuildResponse(terminalCapabilitySetAck);
    ack.Add(kSequenceNumber, seq);
    return ack;
}

Asn& H245Message::BuildTerminalCapabilitySetReject(int seq, int cause) {
    Asn& reject = BuildResponse(terminalCapabilitySetReject);
    reject.Add(kSequenceNumber, seq);
    Asn& chosen = reject.Add(kRejectCause).Add(cause);
    if (cause == kTableEntryCapacityExceeded)
        chosen.Add(kNoneProcessed);
    return reject;
}

Asn& H245Message::BuildTerminalCapabilitySetRelease() { return BuildIndication(terminalCapabilitySetRelease); }

Asn& H245Message::BuildMasterSlaveDetermination(unsigned terminalType, unsigned number) {
    Asn& msd = BuildRequest(masterSlaveDetermination);
    msd.Add(kTerminalType, terminalType);
    msd.Add(kStatusDeterminationNumber, number);
    return msd;
}

Asn& H245Message::BuildMasterSlaveDeterminationAck(int decision) {
    Asn& ack = BuildResponse(masterSlaveDeterminationAck);
    ack.Add(kDecision).Add(decision);
    return ack;
}

Asn& H245Message::BuildMasterSlaveDeterminationReject(int cause) {
    Asn& reject = BuildResponse(masterSlaveDeterminationReject);
    reject.Add(kMsdRejectCause).Add(cause);
    return reject;
}

Asn& H245Message::BuildOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                          const SockAddr* rtcp, const SockAddr* rtp) {
    int dataType = cap != nullptr ? DataTypeOf(*cap) : -1;
    if (dataType < 0)
        return AsnSentinel;
    Asn& olc = BuildRequest(openLogicalChannel);
    olc.Add(kChannelNumber, channel);
    Asn& forward = olc.Add(kForwardParameters);
    forward.Add(kForwardDataType).Add(dataType, *cap->value, true);
    FillChannel(forward.Add(kForwardMultiplex).Add(kForwardH2250), session, associatedSession, *cap, rtcp, rtp,
                false);
    return olc;
}

Asn& H245Message::BuildReverseOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                                 const SockAddr* rtcp, const SockAddr* rtp) {
    int dataType = cap != nullptr ? DataTypeOf(*cap) : -1;
    if (dataType < 0)
        return AsnSentinel;
    Asn& olc = BuildRequest(openLogicalChannel);
    olc.Add(kChannelNumber, channel);
    Asn& forward = olc.Add(kForwardParameters);
    forward.Add(kForwardDataType).Add(kNullData);
    forward.Add(kForwardMultiplex).Add(kForwardNone);
    Asn& reverse = olc.Add(kReverseParameters);
    reverse.Add(kReverseDataType).Add(dataType, *cap->value, true);
    FillChannel(reverse.Add(kReverseMultiplex).Add(kReverseH2250), session, associatedSession, *cap, rtcp, rtp,
                true);
    return olc;
}

Asn& H245Message::BuildOpenLogicalChannelAck(int channel, int session, int, const MSCap* cap, const SockAddr* rtcp,
                                             const SockAddr* rtp) {
    Asn& ack = BuildResponse(openLogicalChannelAck);
    ack.Add(kChannelNumber, channel);
    Asn& h2250 = ack.Add(kForwardMultiplexAck).Add(kH2250AckParameters);
    // The acknowledgement's session identifier runs from 1: 0 is the
    // proposal's "let the master choose" and is left out.
    if (session != 0)
        h2250.Add(kAckSessionID, session);
    if (Usable(rtp, false))
        h2250.Add(kAckMediaChannel, *BuildTransportAddress(*rtp), false);
    if (Usable(rtcp, false))
        h2250.Add(kAckMediaControlChannel, *BuildTransportAddress(*rtcp), false);
    h2250.Add(kFlowControlToZero, false);
    if (cap != nullptr && IsDynamic(cap->payloadType))
        h2250.Add(kAckDynamicRTPPayloadType, cap->payloadType);
    return ack;
}

Asn& H245Message::BuildOpenLogicalChannelReject(int channel, int cause) {
    Asn& reject = BuildResponse(openLogicalChannelReject);
    reject.Add(kChannelNumber, channel);
    reject.Add(kRejectCause).Add(cause);
    return reject;
}

Asn& H245Message::BuildCloseLogicalChannel(int channel, int source, int reason) {
    Asn& close = BuildRequest(closeLogicalChannel);
    close.Add(kChannelNumber, channel);
    close.Add(kCloseSource).Add(source);
    close.Add(kCloseReason).Add(reason);
    return close;
}

Asn& H245Message::BuildCloseLogicalChannelAck(int channel) {
    Asn& ack = BuildResponse(closeLogicalChannelAck);
    ack.Add(kChannelNumber, channel);
    return ack;
}

Asn& H245Message::BuildRequestMode(int seq) {
    Asn& mode = BuildRequest(requestMode);
    mode.Add(kSequenceNumber, seq);
    return mode;
}

Asn& H245Message::BuildRequestModeAck(int seq, int responseChoice) {
    Asn& ack = BuildResponse(requestModeAck);
    ack.Add(kSequenceNumber, seq);
    ack.Add(kRequestModeResponse).Add(responseChoice);
    return ack;
}
