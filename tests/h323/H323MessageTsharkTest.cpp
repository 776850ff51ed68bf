// tshark decodes one call as our builders make it, inside TPKT on the
// call-signalling port: Q.931, then H.225.0, then the tunnelled H.245 and
// the fast-start OpenLogicalChannels, field by field, with no malformed
// packet. The Facility carries an invoke: tshark reads X.880's
// ReturnResult.result without the extension marker of the published
// module, so a return result with an object-identifier opcode would
// misdecode there.

#include "h323/APDU.h"
#include "h323/BearerCapability.h"
#include "h323/H245Message.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/ServiceArg.h"
#include "h323/tables/H4502_module.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/AsnSamples.h"
#include "tests/h323/H245Bytes.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Builds seven messages of one call, from Setup to Release Complete, and compares tshark's reading
// of each with a list of expected fields. Each row of kCall pairs a builder with its list; the
// test runs the builders in order, encodes the results as Q.931 frames and decodes them together,
// so a frame and its row share an index. The constants below feed both sides: a changed
// identifier, address or port must also be changed in the expected strings. kCallId, for instance,
// is expected back as the guid 11223344-5566-7788-99aa-bbccddeeff01.
const unsigned char kCallId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
const unsigned char kConferenceId[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr unsigned long kRemote = 0x7F000002;  // 127.0.0.2
constexpr unsigned long kLocal = 0x7F000001;
constexpr int32_t kCallRef = 0x1234;
// The flag marks a message sent by the side that did not originate the call reference. Setup uses
// the plain kCallRef and expects call_ref_flag 0; Call Proceeding uses this one and expects 1.
constexpr int32_t kAnswerRef = kCallRef | Q931Message::kCallRefFlag;

// One encoded OpenLogicalChannel of the fast-start elements.
std::vector<uint8_t> Element(bool reverse, const MSCap& cap, unsigned short rtpPort) {
    // A forward channel gets number 1 and only an RTCP address, as the receiver of the media names
    // the RTP port in its answer. A reverse channel gets number 2 and both addresses, because we
    // receive on it. RTCP is one port above RTP: 6600 gives 6601.
    H245Message msg;
    SockAddr rtp(kLocal, rtpPort);
    SockAddr rtcp(kLocal, static_cast<unsigned short>(rtpPort + 1));
    if (reverse)
        msg.BuildReverseOpenLogicalChannel(2, 1, 0, &cap, &rtcp, &rtp);
    else
        msg.BuildOpenLogicalChannel(1, 1, 0, &cap, &rtcp, nullptr);
    // A fast-start element is a bare OpenLogicalChannel, so only that part of the H.245 message is
    // encoded, without the request choices around it.
    return EncodeBytes(msg[H245Message::request][H245Message::openLogicalChannel]);
}

// A refused element is recorded as a failure but does not stop the builder, so the rest of the
// message is still made and decoded.
void AddElement(H323Message& m, const std::vector<uint8_t>& element) {
    EXPECT_TRUE(m.AddFastStart(element.data(), static_cast<int>(element.size())));
}

std::vector<uint8_t> TunnelledCapabilities() {
    MSCaps caps;
    StationCapabilities(caps);
    H245Message tcs;
    tcs.BuildTerminalCapabilitySet(1, &caps);
    return EncodeH245(tcs);
}

// The fields must be set before the return, which converts the local ServiceArg to the OSBuf
// pointer that the invoke takes. The Facility row expects the values back as callIdentity 7,
// dialledDigits 203 and h323_ID Reception.
OSBuf* TransferInitiateArg() {
    ServiceArg arg(H4502_module, H4502_CTInitiateArg);
    At(arg, "callIdentity").Set("7");
    Address(At(arg, "reroutingNumber"), "203", L"Reception");
    return arg;
}

// The builder receives a message still without a type and has to give it one. A field name may
// stand several times in expected, once for each value looked for, as h225.h323_ID does in the
// Setup row.
struct Message {
    const char* name;
    std::function<void(H323Message&)> build;
    TsharkFields expected;
};

// The third argument is 0 here, yet the rows that carry this capability expect g711Alaw64k to
// decode as 30.
MSCap Alaw() { return MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0); }

const Message kCall[] = {
    {"setup with fast start and tunnelled H.245",
     [](H323Message& m) {
         // A failed ASSERT leaves only this lambda; the test goes on to encode the message as it
         // stands. The calling number is expected in two forms: "+4930123" in the Q.931 digits,
         // and in H.225 as 4930123 with publicTypeOfNumber 1.
         ASSERT_TRUE(m.BuildSetup(true, kCallRef, BearerCapability::SpeechAlaw(), kRemote, 1720, kLocal, 40000,
                                  kConferenceId, H323Message::create, kCallId, L"Desk", "+4930123", 0, L"Front",
                                  "201", L"Ext"));
         // Port 6601 comes from both elements, but 6600 only from the reverse one.
         AddElement(m, Element(false, Alaw(), 6600));
         AddElement(m, Element(true, Alaw(), 6600));
         std::vector<uint8_t> tcs = TunnelledCapabilities();
         EXPECT_TRUE(m.AddH245Control(tcs.data(), static_cast<int>(tcs.size())));
     },
     {{"q931.message_type", "0x05"},
      {"q931.call_ref", "12:34"},
      {"q931.call_ref_flag", "0"},
      {"q931.uil1", "0x03"},
      {"q931.calling_party_number.digits", "+4930123"},
      {"q931.called_party_number.digits", "201"},
      {"q931.display_information", "Desk"},
      {"q931.user.protocol_discriminator", "0x05"},
      {"h225.h323_message_body", "0"},
      {"h225.h323_ID", "Desk"},
      {"h225.publicTypeOfNumber", "1"},
      {"h225.publicNumberDigits", "4930123"},
      {"h225.h323_ID", "Front"},
      {"h225.dialledDigits", "201"},
      {"h225.ipV4", "127.0.0.2"},
      {"h225.ipV4_port", "1720"},
      {"h225.ipV4", "127.0.0.1"},
      {"h225.ipV4_port", "40000"},
      {"h225.h323_ID", "Ext"},
      {"h225.t35CountryCode", "180"},
      {"h225.manufacturerCode", "65535"},
      {"h225.productId", "Zentravox H.323 Dll"},
      {"h225.versionId", "1.0"},
      {"h225.activeMC", "0"},
      {"h225.conferenceID", "c0010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"h225.create_element", ""},
      {"h225.pointToPoint_element", ""},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h225.mediaWaitForConnect", "0"},
      {"h225.canOverlapSend", "1"},
      {"h225.multipleCalls", "0"},
      {"h225.maintainConnection", "0"},
      {"h225.presentationAllowed_element", ""},
      {"h225.h245Tunnelling", "1"},
      // The fast-start proposal: a forward and a reverse channel.
      {"h225.fastStart", "2"},
      {"h245.forwardLogicalChannelNumber", "1"},
      {"h245.forwardLogicalChannelNumber", "2"},
      {"h245.g711Alaw64k", "30"},
      {"h245.nullData_element", ""},
      {"h245.none_element", ""},
      {"h245.ip4_network", "127.0.0.1"},
      {"h245.tsapIdentifier", "6600"},
      {"h245.tsapIdentifier", "6601"},
      // The tunnelled capability set.
      {"h225.h245Control", "1"},
      {"h245.sequenceNumber", "1"},
      {"h245.protocolIdentifier", "0.0.8.245.0.13"},
      {"h245.g722_64k", "3"},
      {"h245.dynamicRTPPayloadType", "101"},
      {"h245.audioTelephoneEvent", "0-15"},
      {"h245.CapabilityTableEntryNumber", "3"}}},
    {"call proceeding",
     [](H323Message& m) { m.BuildCallProceeding(true, kAnswerRef, kCallId); },
     {{"q931.message_type", "0x02"},
      {"q931.call_ref_flag", "1"},
      {"h225.h323_message_body", "1"},
      {"h225.productId", "Zentravox H.323 Dll"},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h225.multipleCalls", "0"},
      {"h225.maintainConnection", "0"},
      {"h225.h245Tunnelling", "1"}}},
    {"alerting", [](H323Message& m) { m.BuildAlerting(true, kAnswerRef, kCallId); },
     {{"q931.message_type", "0x01"},
      {"h225.h323_message_body", "3"},
      {"h225.productId", "Zentravox H.323 Dll"},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h225.maintainConnection", "0"}}},
    {"connect",
     [](H323Message& m) {
         m.BuildConnect(false, kAnswerRef, kCallId, kConferenceId, L"Front desk");
         m.AddH245Address(kRemote, 40001);
     },
     {{"q931.message_type", "0x07"},
      {"q931.display_information", "Front desk"},
      {"h225.h323_message_body", "2"},
      {"h225.h245Ip", "127.0.0.2"},
      {"h225.h245IpPort", "40001"},
      {"h225.conferenceID", "c0010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h225.h245Tunnelling", "0"}}},
    {"facility with an H.450 invoke",
     [](H323Message& m) {
         m.BuildFacility(true, kCallRef, kCallId, H323Message::undefinedReason);
         H450Service* service = H450Service::Alloc(H450Service::discardAnyUnrecognizedInvokePdu);
         // The argument has to fit the operation, since tshark picks the argument's decoder by the
         // opcode. Here that is CallTransferInitiate, expected as local value 9, with 5 as the
         // invoke id.
         service->Add(APDU::Invoke(5, APDU::CallTransferInitiate, TransferInitiateArg()));
         m.AddH450(*service);
     },
     {{"q931.message_type", "0x62"},
      {"h225.h323_message_body", "6"},
      {"h225.undefinedReason_element", ""},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h450.discardAnyUnrecognizedInvokePdu_element", ""},
      {"h450.ros.invokeId", "5"},
      {"h450.ros.local", "9"},
      {"h450.2.callIdentity", "7"},
      {"h225.dialledDigits", "203"},
      {"h225.h323_ID", "Reception"}}},
    {"progress with fast start",
     [](H323Message& m) {
         // Only a forward channel is added, so the row expects the RTCP port 7001 and not 7000.
         m.BuildProgress(true, kAnswerRef, kCallId, "Early media");
         AddElement(m, Element(false, Alaw(), 7000));
     },
     {{"q931.message_type", "0x03"},
      {"q931.display_information", "Early media"},
      {"h225.h323_message_body", "7"},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"},
      {"h225.fastStart", "1"},
      {"h245.g711Alaw64k", "30"},
      {"h245.tsapIdentifier", "7001"}}},
    {"release complete with a reason",
     [](H323Message& m) {
         m.BuildReleaseComp(true, kCallRef, kCallId);
         // One reason shows up in two layers: as Q.931 cause 41 and as adaptiveBusy in the H.225
         // body.
         m.AddReason(H323Reason(H323Reason::adaptiveBusy), nullptr);
     },
     {{"q931.message_type", "0x5a"},
      {"q931.cause_value", "41"},
      {"q931.cause_location", "0"},
      {"h225.h323_message_body", "5"},
      {"h225.adaptiveBusy_element", ""},
      {"h225.guid", "11223344-5566-7788-99aa-bbccddeeff01"}}},
};

TEST(H323MessageTsharkTest, ACallDecodesFieldByFieldInsideTpkt) {
    std::vector<std::vector<uint8_t>> frames;
    for (const Message& m : kCall) {
        H323Message message(Q931Message::NoType);
        m.build(message);
        frames.push_back(EncodeQ931(message));
    }
    std::vector<TsharkPacket> decoded = TsharkDecodeTpkt(frames);
    // This must be fatal: the loop below indexes decoded by frame number and would read past its
    // end if a packet were missing.
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(kCall[i].name);
        EXPECT_TRUE(decoded[i].Has("h225.protocolIdentifier", "0.0.8.2250.0.6"));
        ExpectTsharkFields(decoded[i], kCall[i].expected);
    }
}

}  // namespace
