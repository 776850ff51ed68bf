// tshark's h245 dissector reads every message our H.245 builders make,
// with the capabilities, addresses and payload types we put in, and finds
// nothing malformed.

#include "h323/H245Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/H245Bytes.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Each row of a table fills a fresh H245Message through its build function and lists field values
// expected back from tshark. The one test encodes all the rows first, hands the whole batch to a
// single tshark run, then compares packet i with row i, so position alone links a decoded packet
// to its row. The helpers above the table supply the capabilities and addresses that the rows pass
// to the builders, and those same values reappear as text in the expected lists.
constexpr unsigned long kLocal = 0xC0000201;  // 192.0.2.1, only written, never sent to

// The two ports differ so that a builder that swapped media and control addresses would show up:
// the rows expect 6600 before 6601.
const SockAddr kRtp(kLocal, 6600);
const SockAddr kRtcp(kLocal, 6601);
// Stands in the RTP position of the reverse channel row, which therefore expects a tsapIdentifier
// of 0 next to the RTCP port 6601.
const SockAddr kNoPort(kLocal, 0);

// The 0 in the last constructor argument does not reach the wire as 0: the channel rows built from
// this helper expect 30 for G.711 A-law and 3 for G.722, whereas an explicit 20 elsewhere comes
// back as 20.
MSCap Audio(int codec, int payloadType) {
    MSCap cap(MSCap::kReceiveAndTransmitAudio, codec, 0);
    cap.payloadType = payloadType;
    return cap;
}

// Two audio payloads in one stream.
MSCap MultiplePayload() {
    MSCap cap(MSCap::kMultiplePayload, 0, 0);
    MSCap* alaw = new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20);
    alaw->payloadType = 8;
    cap.AddSubCap(alaw);
    MSCap* ulaw = new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20);
    cap.AddSubCap(ulaw);
    // Runs after both sub-capabilities are added, since it builds from what the capability holds
    // by then; the row using it expects two elements, each with the value 20.
    cap.BuildMultiplePayloads();
    return cap;
}

// What a station offers: audio alternatives, video, and user input with
// telephone events.
void OfferedCaps(MSCaps& caps) {
    // The order of the Add calls matters, because the expected table numbers follow it: video is
    // the fourth capability added and telephone events the sixth, hence entries 4 and 6. The
    // groups become the alternative sets, whose expected sizes are 3, 1 and 2.
    MSCapsGroup* audio = caps.AddGroup();
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 0), audio);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0), audio);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), audio);
    // Added without a group, yet it still forms an alternative set of its own, the one of size 1.
    // H.245 counts maxBitRate in units of 100 bit/s, so 3840 means 384 kbit/s.
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitVideo, MSCap::kH263, 3840));
    MSCapsGroup* input = caps.AddGroup();
    caps.Add(new MSCap(MSCap::kReceiveUserInput, MSCap::kDtmf), input);
    // For this kind the second argument is the RTP payload type, not a codec; it is expected back
    // as dynamicRTPPayloadType 101, and the string as the event range.
    caps.Add(new MSCap(MSCap::kTelephoneEvent, 101, "0-15"), input);
}

// The expected list may name a field more than once, as with the two ports of a channel, and it
// may be partial: the two-payload row passes addresses but lists none of them.
struct Message {
    const char* name;
    std::function<void(H245Message&)> build;
    TsharkFields expected;
};

// Values for h245.request, h245.response and h245.indication are positions in the ASN.1 choice,
// counted from 0. Plain integers given to the builders often select a choice the same way: an
// acknowledgement built with 1 must decode as slave. Numbers come back in decimal, so 0x123456 is
// expected as 1193046.
const Message kMessages[] = {
    {"terminal capability set",
     [](H245Message& m) {
         MSCaps caps;
         OfferedCaps(caps);
         // The local set is destroyed when this lambda returns, but the message is encoded later
         // in the test, so the builder must not hold on to the pointer.
         m.BuildTerminalCapabilitySet(7, &caps);
     },
     {{"h245.request", "2"},
      {"h245.sequenceNumber", "7"},
      {"h245.protocolIdentifier", "0.0.8.245.0.13"},
      {"h245.multiplexCapability", "4"},
      {"h245.maximumAudioDelayJitter", "80"},
      {"h245.capabilityTableEntryNumber", "6"},
      {"h245.g722_64k", "3"},
      {"h245.g711Alaw64k", "30"},
      {"h245.g711Ulaw64k", "20"},
      {"h245.receiveAndTransmitVideoCapability", "3"},
      {"h245.maxBitRate", "3840"},
      {"h245.receiveUserInputCapability", "4"},
      {"h245.dtmf_element", ""},
      {"h245.dynamicRTPPayloadType", "101"},
      {"h245.audioTelephoneEvent", "0-15"},
      {"h245.capabilityDescriptorNumber", "0"},
      {"h245.AlternativeCapabilitySet", "3"},
      {"h245.AlternativeCapabilitySet", "1"},
      {"h245.AlternativeCapabilitySet", "2"},
      {"h245.CapabilityTableEntryNumber", "4"},
      {"h245.CapabilityTableEntryNumber", "6"}}},
    {"empty terminal capability set", [](H245Message& m) { m.BuildTerminalCapabilitySet(8, nullptr); },
     {{"h245.sequenceNumber", "8"}, {"h245.protocolIdentifier", "0.0.8.245.0.13"}}},
    {"terminal capability set ack", [](H245Message& m) { m.BuildTerminalCapabilitySetAck(7); },
     {{"h245.response", "3"}, {"h245.sequenceNumber", "7"}}},
    {"terminal capability set reject", [](H245Message& m) { m.BuildTerminalCapabilitySetReject(7, 3); },
     {{"h245.response", "4"}, {"h245.sequenceNumber", "7"}, {"h245.noneProcessed_element", ""}}},
    {"terminal capability set release", [](H245Message& m) { m.BuildTerminalCapabilitySetRelease(); },
     {{"h245.indication", "3"}}},
    {"master/slave determination", [](H245Message& m) { m.BuildMasterSlaveDetermination(50, 0x123456); },
     {{"h245.request", "1"}, {"h245.terminalType", "50"}, {"h245.statusDeterminationNumber", "1193046"}}},
    {"master/slave determination ack", [](H245Message& m) { m.BuildMasterSlaveDeterminationAck(1); },
     {{"h245.response", "1"}, {"h245.slave_element", ""}}},
    {"master/slave determination reject", [](H245Message& m) { m.BuildMasterSlaveDeterminationReject(0); },
     {{"h245.response", "2"}, {"h245.identicalNumbers_element", ""}}},
    {"forward logical channel",
     [](H245Message& m) {
         MSCap cap = Audio(MSCap::kG711Alaw64k, 8);
         // A numeric second argument is expected to come out as an RFC number; the reverse channel
         // row passes a string instead and expects an object identifier.
         cap.SetPayloadType(8, 3551);
         // RTCP comes before RTP in the argument list. Both are SockAddr pointers, so the compiler
         // would accept them swapped.
         m.BuildOpenLogicalChannel(1, 1, 0, &cap, &kRtcp, &kRtp);
     },
     {{"h245.request", "3"},
      {"h245.forwardLogicalChannelNumber", "1"},
      {"h245.g711Alaw64k", "30"},
      {"h245.multiplexParameters", "3"},
      {"h245.sessionID", "1"},
      {"h245.ip4_network", "192.0.2.1"},
      {"h245.tsapIdentifier", "6600"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.mediaGuaranteedDelivery", "0"},
      {"h245.silenceSuppression", "0"},
      {"h245.rfc_number", "3551"},
      {"h245.payloadType", "8"}}},
    {"forward logical channel of two payloads",
     [](H245Message& m) {
         MSCap cap = MultiplePayload();
         m.BuildOpenLogicalChannel(3, 1, 0, &cap, &kRtcp, &kRtp);
     },
     {{"h245.forwardLogicalChannelNumber", "3"},
      {"h245.dataType", "10"},
      {"h245.elements", "2"},
      {"h245.g711Alaw64k", "20"},
      {"h245.g711Ulaw64k", "20"},
      {"h245.payloadType", "8"}}},
    {"reverse logical channel",
     [](H245Message& m) {
         MSCap cap = Audio(MSCap::kG722_64k, 97);
         cap.SetPayloadType(97, "0.0.8.245.1.2");
         // The third argument is the associated session, expected back as 2. The codec belongs to
         // the reverse direction, so the forward part must decode as nullData with no multiplex
         // parameters.
         m.BuildReverseOpenLogicalChannel(2, 1, 2, &cap, &kRtcp, &kNoPort);
     },
     {{"h245.forwardLogicalChannelNumber", "2"},
      {"h245.nullData_element", ""},
      {"h245.none_element", ""},
      {"h245.multiplexParameters", "2"},
      {"h245.g722_64k", "3"},
      {"h245.associatedSessionID", "2"},
      {"h245.tsapIdentifier", "0"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.oid", "0.0.8.245.1.2"},
      {"h245.payloadType", "97"}}},
    {"logical channel ack",
     [](H245Message& m) {
         // An acknowledgement carries the payload type as dynamicRTPPayloadType, so the row
         // expects 101 there and lists no codec field.
         MSCap cap = Audio(MSCap::kG711Ulaw64k, 101);
         m.BuildOpenLogicalChannelAck(1, 1, 0, &cap, &kRtcp, &kRtp);
     },
     {{"h245.response", "5"},
      {"h245.forwardLogicalChannelNumber", "1"},
      {"h245.forwardMultiplexAckParameters", "0"},
      {"h245.sessionID", "1"},
      {"h245.ip4_network", "192.0.2.1"},
      {"h245.tsapIdentifier", "6600"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.flowControlToZero", "0"},
      {"h245.dynamicRTPPayloadType", "101"}}},
    {"logical channel reject", [](H245Message& m) { m.BuildOpenLogicalChannelReject(4, 2); },
     {{"h245.response", "6"}, {"h245.forwardLogicalChannelNumber", "4"}, {"h245.dataTypeNotSupported_element", ""}}},
    {"close logical channel", [](H245Message& m) { m.BuildCloseLogicalChannel(2, 1, 1); },
     {{"h245.request", "4"},
      {"h245.forwardLogicalChannelNumber", "2"},
      {"h245.lcse_element", ""},
      {"h245.reopen_element", ""}}},
    {"close logical channel ack", [](H245Message& m) { m.BuildCloseLogicalChannelAck(2); },
     {{"h245.response", "7"}, {"h245.forwardLogicalChannelNumber", "2"}}},
    {"request mode",
     [](H245Message& m) {
         Asn& mode = m.BuildRequestMode(9);
         // Two element steps are needed because requestedModes is a list of mode descriptions,
         // each itself a set of mode elements.
         Asn& entry = At(At(At(mode, "requestedModes"), "element"), "element");
         // The returned reference is dropped on purpose: the call is made for its effect of
         // selecting the audio mode in the message.
         At(At(At(entry, "type"), "audioMode"), "g711Alaw64k");
     },
     {{"h245.request", "8"}, {"h245.sequenceNumber", "9"}, {"h245.g711Alaw64k_element", ""}}},
    {"request mode ack", [](H245Message& m) { m.BuildRequestModeAck(9, 1); },
     {{"h245.response", "14"}, {"h245.sequenceNumber", "9"}, {"h245.willTransmitLessPreferredMode_element", ""}}},
};

TEST(H245MessageTsharkTest, EveryBuilderDecodesInTheH245Dissector) {
    std::vector<std::vector<uint8_t>> packets;
    for (const Message& m : kMessages) {
        H245Message message;
        m.build(message);
        packets.push_back(EncodeH245(message));
    }
    std::vector<TsharkPacket> decoded = TsharkDecode(packets, "h245dg");
    // Must be an assertion that stops the test, because the loop below indexes decoded by the
    // packet count and would run past the end of a shorter result.
    ASSERT_EQ(decoded.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Adds the row's name to a failure, which would otherwise not say which message it came
        // from.
        SCOPED_TRACE(kMessages[i].name);
        ExpectTsharkFields(decoded[i], kMessages[i].expected);
    }
}

}  // namespace
