/*
 * Fills in sample H.323 messages for the tests: a call Setup, a gatekeeper request, H.245
 * capability and logical channel messages and a call transfer invocation, besides a station's
 * capability list. The caller passes a root of the matching type, and each message builder walks
 * down it by ASN.1 component name, setting the leaves. Setup and the transfer carry another value
 * as octets, so that value is built under its own root and encoded before it is stored.
 */
#include "tests/h323/AsnSamples.h"

#include "h323/Asn.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/H4502_module.h"
#include "tests/h323/AsnFixture.h"

#include <string>
#include <vector>

namespace {

void Multipoint(Asn& capability) {
    At(capability, "multicastCapability").Set(false);
    At(capability, "multiUniCastConference").Set(false);
    // Named without a value, which puts the list in with no entries.
    At(capability, "mediaDistributionCapability");
}

void AudioEntry(Asn& table, int number, const char* codec, int frames) {
    // Naming the element of a list adds a new entry on each call. The reference is kept so that
    // the number and the capability land in the same entry.
    Asn& entry = At(table, "element");
    At(entry, "capabilityTableEntryNumber").Set(number);
    At(At(At(entry, "capability"), "receiveAndTransmitAudioCapability"), codec).Set(frames);
}

// The H.245 form of a transport address. The array reference admits exactly four bytes, which
// matches the length given to Set. The H.225.0 form has other component names, so the gatekeeper
// request fills in its own.
void IPAddress(Asn& transport, const unsigned char (&ip)[4], int port) {
    Asn& address = At(At(transport, "unicastAddress"), "iPAddress");
    At(address, "network").Set(ip, 4);
    At(address, "tsapIdentifier").Set(port);
}

const unsigned char kLoopback[4] = {127, 0, 0, 1};
const unsigned char kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void Endpoint(Asn& endpoint) {
    At(endpoint, "mc").Set(false);
    At(endpoint, "undefinedNode").Set(false);
}

}  // namespace

void BuildSetup(Asn& ui) {
    Asn& pdu = At(ui, "h323-uu-pdu");
    Asn& setup = At(At(pdu, "h323-message-body"), "setup");
    At(setup, "protocolIdentifier").Set("0.0.8.2250.0.6");
    // An h323-ID takes wide text and dialedDigits narrow text, so the literal has to suit the
    // alias chosen.
    At(At(setup, "sourceAddress"), "element").Add(H225::AliasAddress::h323_ID, L"Desk");
    Endpoint(At(setup, "sourceInfo"));
    At(At(setup, "destinationAddress"), "element").Add(H225::AliasAddress::dialedDigits, "201");
    At(setup, "activeMC").Set(false);
    At(setup, "conferenceID").Set(kGuid, 16);
    At(At(setup, "conferenceGoal"), "create");
    At(At(setup, "callType"), "pointToPoint");
    At(At(setup, "callIdentifier"), "guid").Set(kGuid, 16);
    // A fast-start proposal: one encoded OpenLogicalChannel.
    Asn msg(H245_module, H245_MultimediaSystemControlMessage);
    BuildOpenLogicalChannel(msg);
    // The first index picks the request arm of the message and [0u] the request chosen in it, so
    // the octets hold the bare OpenLogicalChannel without the two outer CHOICEs.
    std::vector<uint8_t> olc = EncodeBytes(msg[H245::MultimediaSystemControlMessage::request][0u]);
    At(At(setup, "fastStart"), "element").Set(olc.data(), static_cast<int>(olc.size()));
    At(setup, "mediaWaitForConnect").Set(false);
    At(setup, "canOverlapSend").Set(false);
    At(setup, "multipleCalls").Set(false);
    At(setup, "maintainConnection").Set(false);
    At(pdu, "h245Tunneling").Set(true);
}

void BuildGatekeeperRequest(Asn& ras) {
    Asn& grq = At(ras, "gatekeeperRequest");
    At(grq, "requestSeqNum").Set(1);
    At(grq, "protocolIdentifier").Set("0.0.8.2250.0.6");
    Asn& address = At(At(grq, "rasAddress"), "ipAddress");
    At(address, "ip").Set(kLoopback, 4);
    At(address, "port").Set(1719);
    Endpoint(At(grq, "endpointType"));
    At(At(grq, "endpointAlias"), "element").Add(H225::AliasAddress::h323_ID, L"Desk");
    At(grq, "supportsAssignedGK").Set(false);
}

// These four open the message's outer CHOICE and then the named alternative, so a builder starts
// at the body of its message.
Asn& Request(Asn& msg, const char* name) { return At(At(msg, "request"), name); }
Asn& Response(Asn& msg, const char* name) { return At(At(msg, "response"), name); }
Asn& Command(Asn& msg, const char* name) { return At(At(msg, "command"), name); }
Asn& Indication(Asn& msg, const char* name) { return At(At(msg, "indication"), name); }



void BuildTerminalCapabilitySet(Asn& msg) {
    Asn& tcs = Request(msg, "terminalCapabilitySet");
    At(tcs, "sequenceNumber").Set(1);
    At(tcs, "protocolIdentifier").Set("0.0.8.245.0.13");
    Asn& h2250 = At(At(tcs, "multiplexCapability"), "h2250Capability");
    At(h2250, "maximumAudioDelayJitter").Set(80);
    Multipoint(At(h2250, "receiveMultipointCapability"));
    Multipoint(At(h2250, "transmitMultipointCapability"));
    Multipoint(At(h2250, "receiveAndTransmitMultipointCapability"));
    Asn& mc = At(h2250, "mcCapability");
    At(mc, "centralizedConferenceMC").Set(false);
    At(mc, "decentralizedConferenceMC").Set(false);
    At(h2250, "rtcpVideoControlCapability").Set(false);
    At(At(h2250, "mediaPacketizationCapability"), "h261aVideoPacketization").Set(false);
    At(h2250, "logicalChannelSwitchingCapability").Set(false);
    At(h2250, "t120DynamicPortCapability").Set(false);
    Asn& table = At(tcs, "capabilityTable");
    AudioEntry(table, 1, "g711Alaw64k", 30);
    AudioEntry(table, 2, "g711Ulaw64k", 20);
    AudioEntry(table, 3, "g722-64k", 3);
    // Not made with AudioEntry, which puts its codec under receiveAndTransmitAudioCapability; this
    // entry uses another alternative.
    Asn& events = At(table, "element");
    At(events, "capabilityTableEntryNumber").Set(4);
    Asn& rtp = At(At(events, "capability"), "receiveRTPAudioTelephonyEventCapability");
    At(rtp, "dynamicRTPPayloadType").Set(101);
    At(rtp, "audioTelephoneEvent").Set("0-16");
    Asn& descriptor = At(At(tcs, "capabilityDescriptors"), "element");
    At(descriptor, "capabilityDescriptorNumber").Set(0);
    // The numbers refer to the capabilityTable entries above. Each inner list holds alternatives,
    // and the outer list joins what can run together: one codec out of 1, 2 and 3, along with the
    // telephone events of 4.
    Asn& simultaneous = At(descriptor, "simultaneousCapabilities");
    Asn& first = At(simultaneous, "element");
    first.Append(1);
    first.Append(2);
    first.Append(3);
    At(simultaneous, "element").Append(4);
}



void BuildOpenLogicalChannel(Asn& msg) {
    Asn& olc = Request(msg, "openLogicalChannel");
    At(olc, "forwardLogicalChannelNumber").Set(1);
    Asn& forward = At(olc, "forwardLogicalChannelParameters");
    At(At(At(forward, "dataType"), "audioData"), "g711Ulaw64k").Set(20);
    Asn& h2250 = At(At(forward, "multiplexParameters"), "h2250LogicalChannelParameters");
    At(h2250, "sessionID").Set(1);
    // Only the control address, port 6601, is given here; the media address, port 6600, comes with
    // the acknowledgement.
    IPAddress(At(h2250, "mediaControlChannel"), kLoopback, 6601);
    At(h2250, "silenceSuppression").Set(false);
    Asn& payload = At(At(h2250, "mediaPacketization"), "rtpPayloadType");
    At(At(payload, "payloadDescriptor"), "rfc-number").Set(2833);
    At(payload, "payloadType").Set(101);
}

void BuildOpenLogicalChannelAck(Asn& msg) {
    Asn& ack = Response(msg, "openLogicalChannelAck");
    // Channel and session number are both 1, as in BuildOpenLogicalChannel, so that this answers
    // that request.
    At(ack, "forwardLogicalChannelNumber").Set(1);
    Asn& h2250 = At(At(ack, "forwardMultiplexAckParameters"), "h2250LogicalChannelAckParameters");
    At(h2250, "sessionID").Set(1);
    IPAddress(At(h2250, "mediaChannel"), kLoopback, 6600);
    IPAddress(At(h2250, "mediaControlChannel"), kLoopback, 6601);
    At(h2250, "flowControlToZero").Set(false);
}

// Each non-null argument adds an alias of its own: "201" and L"Desk" give two. With both null the
// list stays empty.
void Address(Asn& endpoint, const char* digits, const wchar_t* name) {
    Asn& list = At(endpoint, "destinationAddress");
    if (digits != nullptr)
        At(At(list, "element"), "dialedDigits").Set(digits);
    if (name != nullptr)
        At(At(list, "element"), "h323-ID").Set(name);
}

// Adds one element to rosApdus and returns its arm named by kind, which the caller still has to
// fill in.
Asn& Component(Asn& apdu, const char* kind) {
    At(At(apdu, "interpretationApdu"), "discardAnyUnrecognizedInvokePdu");
    return At(At(At(At(apdu, "serviceApdu"), "rosApdus"), "element"), kind);
}

// Returns false when the encoder reports an error for arg. The argument is stored in that case
// too, so the result is the only sign of it.
bool Invoke(Asn& apdu, int invokeId, int opcode, const Asn& arg) {
    Asn& invoke = Component(apdu, "invoke");
    At(invoke, "invokeId").Set(invokeId);
    At(At(invoke, "opcode"), "local").Set(opcode);
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(arg, &error);
    At(invoke, "argument").Set(bytes.data(), static_cast<int>(bytes.size()));
    return error.empty();
}

void BuildTransferInitiate(Asn& apdu) {
    Asn arg(H4502_module, H4502_CTInitiateArg);
    At(arg, "callIdentity").Set("1234");
    Address(At(arg, "reroutingNumber"), "201", L"Desk");
    Invoke(apdu, 1, 9, arg);
}

void StationCapabilities(MSCaps& caps) {
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 0));
    // Group 0 is looked up after the first Add, and the second codec goes into it, so the order of
    // these calls matters.
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0), caps.GetGroup(0));
    caps.Add(new MSCap(MSCap::kTelephoneEvent, 101, "0-15"));
}
