// tshark decodes what we encode, field by field: H.245 messages and H.450
// APDUs built with the generated tables, compared with the values we put
// in them, with no malformed packet and no expert error.

#include "h323/Asn.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/H4501_module.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/AsnSamples.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// One test case: build fills in a value that Check has already created with the root type, and
// expected lists what tshark should report for it. A field name may be listed twice when the
// packet holds it twice, as h245.tsapIdentifier is for openLogicalChannelAck, with 6600 and 6601.
struct Message {
    const char* name;
    std::function<void(Asn&)> build;
    TsharkFields expected;
};

// tshark reports the chosen alternative of a CHOICE as its index from 0: slave is the second
// alternative of decision, so 1 is expected, and lcse, reopen, g711Alaw64k and disconnect come out
// as 1 for the same reason.
const Message kH245Messages[] = {
    {"terminalCapabilitySet", BuildTerminalCapabilitySet,
     {{"h245.sequenceNumber", "1"},
      {"h245.protocolIdentifier", "0.0.8.245.0.13"},
      {"h245.maximumAudioDelayJitter", "80"},
      {"h245.capabilityTableEntryNumber", "4"},
      {"h245.g711Alaw64k", "30"},
      {"h245.g711Ulaw64k", "20"},
      {"h245.g722_64k", "3"},
      {"h245.dynamicRTPPayloadType", "101"},
      {"h245.audioTelephoneEvent", "0-16"},
      {"h245.capabilityDescriptorNumber", "0"}}},
    {"masterSlaveDetermination",
     [](Asn& msg) {
         Asn& msd = Request(msg, "masterSlaveDetermination");
         At(msd, "terminalType").Set(50);
         At(msd, "statusDeterminationNumber").Set(12345678);
     },
     {{"h245.terminalType", "50"}, {"h245.statusDeterminationNumber", "12345678"}}},
    {"masterSlaveDeterminationAck",
     [](Asn& msg) { At(At(Response(msg, "masterSlaveDeterminationAck"), "decision"), "slave"); },
     {{"h245.decision", "1"}}},
    {"terminalCapabilitySetAck",
     [](Asn& msg) { At(Response(msg, "terminalCapabilitySetAck"), "sequenceNumber").Set(200); },
     {{"h245.sequenceNumber", "200"}}},
    {"openLogicalChannel", BuildOpenLogicalChannel,
     {{"h245.forwardLogicalChannelNumber", "1"},
      {"h245.g711Ulaw64k", "20"},
      {"h245.sessionID", "1"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.ip4_network", "127.0.0.1"},
      {"h245.rfc_number", "2833"},
      {"h245.payloadType", "101"}}},
    {"openLogicalChannelAck", BuildOpenLogicalChannelAck,
     {{"h245.forwardLogicalChannelNumber", "1"},
      {"h245.tsapIdentifier", "6600"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.flowControlToZero", "0"}}},
    {"closeLogicalChannel",
     [](Asn& msg) {
         Asn& clc = Request(msg, "closeLogicalChannel");
         At(clc, "forwardLogicalChannelNumber").Set(2);
         // Naming an alternative with At is what selects it; these two carry no value, so there is
         // no Set.
         At(At(clc, "source"), "lcse");
         At(At(clc, "reason"), "reopen");
     },
     {{"h245.forwardLogicalChannelNumber", "2"}, {"h245.source", "1"}, {"h245.reason", "1"}}},
    {"requestMode",
     [](Asn& msg) {
         Asn& request = Request(msg, "requestMode");
         At(request, "sequenceNumber").Set(3);
         // requestedModes is a list of mode descriptions and each description is a list of mode
         // elements, hence element twice: first the description, then the mode inside it.
         Asn& element = At(At(At(request, "requestedModes"), "element"), "element");
         At(At(At(element, "type"), "audioMode"), "g711Alaw64k");
     },
     {{"h245.sequenceNumber", "3"}, {"h245.audioMode", "1"}}},
    {"roundTripDelayRequest",
     [](Asn& msg) { At(Request(msg, "roundTripDelayRequest"), "sequenceNumber").Set(7); },
     {{"h245.sequenceNumber", "7"}}},
    {"endSessionCommand disconnect", [](Asn& msg) { At(Command(msg, "endSessionCommand"), "disconnect"); },
     {{"h245.endSessionCommand", "1"}}},
    {"userInputIndication alphanumeric",
     [](Asn& msg) { Indication(msg, "userInput").Add(1, "123#"); },
     {{"h245.alphanumeric", "123#"}}},
    {"userInputIndication signal",
     [](Asn& msg) {
         // The case above picks alphanumeric by its index, 1; this one picks signal by name, which
         // leaves a nested value to fill.
         Asn& signal = At(Indication(msg, "userInput"), "signal");
         At(signal, "signalType").Set("5");
         At(signal, "duration").Set(100);
     },
     {{"h245.signalType", "5"}, {"h245.duration", "100"}}},
};

// Encodes each message as a root value of the type, has tshark decode
// them all with the dissector and compares the fields.
template <std::size_t N>
void Check(const Message (&messages)[N], const AsnModule& module, int type, const char* dissector) {
    // The packets are gathered first and decoded in one TsharkDecode call, so packet i of the
    // result belongs to messages[i].
    std::vector<std::vector<uint8_t>> packets;
    for (const Message& m : messages) {
        // A new value for each message, so nothing set by one builder can show up in the next
        // packet.
        Asn value(module, type);
        m.build(value);
        std::string error;
        packets.push_back(EncodeBytes(value, &error));
        // A message that does not encode ends Check here, before tshark runs. ASSERT leaves only
        // this function: a caller goes on with its next Check.
        ASSERT_EQ(error, "") << m.name;
    }
    std::vector<TsharkPacket> decoded = TsharkDecode(packets, dissector);
    // The loop below indexes decoded by the position in packets, so a missing packet has to stop
    // the test first.
    ASSERT_EQ(decoded.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(messages[i].name);
        ExpectTsharkFields(decoded[i], messages[i].expected);
    }
}

TEST(PERTsharkTest, H245MessagesDecodeFieldByField) {
    Check(kH245Messages, H245_module, H245_MultimediaSystemControlMessage, "h245dg");
}

const Message kH450Apdus[] = {
    {"callTransferInitiate", BuildTransferInitiate,
     {{"h450.ros.invokeId", "1"},
      {"h450.ros.local", "9"},
      {"h450.2.callIdentity", "1234"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Desk"}}},
    {"callTransferIdentify result",
     [](Asn& apdu) {
         Asn& result = Component(apdu, "returnResult");
         At(result, "invokeId").Set(2);
         Asn& inner = At(result, "result");
         At(At(inner, "opcode"), "local").Set(7);
         // The result is an open type: CTIdentifyRes is encoded as a value of its own module and
         // goes in as octets. tshark finds the type again from local opcode 7, which is how
         // h450.2.callIdentity can be expected below.
         Asn res(H4502_module, H4502_CTIdentifyRes);
         At(res, "callIdentity").Set("9");
         Address(At(res, "reroutingNumber"), "#200", nullptr);
         std::vector<uint8_t> bytes = EncodeBytes(res);
         At(inner, "result").Set(bytes.data(), static_cast<int>(bytes.size()));
     },
     {{"h450.ros.invokeId", "2"}, {"h450.2.callIdentity", "9"}, {"h225.dialledDigits", "#200"}}},
    {"returnError",
     [](Asn& apdu) {
         // No parameter is set, so the error is the identifier and the code alone. h450.ros.local
         // is the field for an error code as well as for an operation code.
         Asn& error = Component(apdu, "returnError");
         At(error, "invokeId").Set(3);
         At(At(error, "errorCode"), "local").Set(1008);
     },
     {{"h450.ros.invokeId", "3"}, {"h450.ros.local", "1008"}}},
    // An unconstrained INTEGER goes as an unsigned number, which the PBX
    // reads as we do; tshark reads 200 in one octet as -56.
    {"returnError with invoke identifier 200",
     [](Asn& apdu) {
         Asn& error = Component(apdu, "returnError");
         // 200 is 0xC8; read as a signed octet it is 200 - 256 = -56. Identifiers up to 127 come
         // out the same either way, which is why the other cases do not show the difference.
         At(error, "invokeId").Set(200);
         At(At(error, "errorCode"), "local").Set(1008);
     },
     {{"h450.ros.invokeId", "-56"}, {"h450.ros.local", "1008"}}},
    {"reject",
     [](Asn& apdu) {
         Asn& reject = Component(apdu, "reject");
         At(reject, "invokeId").Set(4);
         At(At(reject, "problem"), "invoke").Set(1);
     },
     {{"h450.ros.invokeId", "4"}, {"h450.ros.invoke", "1"}}},
    {"invoke of an object-identifier operation",
     [](Asn& apdu) {
         Asn& invoke = Component(apdu, "invoke");
         At(invoke, "invokeId").Set(5);
         // The operation is named by an object identifier instead of a local number, so the field
         // is h450.ros.global. The argument is encoded too, but none of its fields are in the
         // expected list.
         At(At(invoke, "opcode"), "global").Set("1.2.3.4.2.25");
         Asn arg(ZV_module, ZV_ExtendedServiceArg);
         At(arg, "stopBlanking");
         std::vector<uint8_t> bytes = EncodeBytes(arg);
         At(invoke, "argument").Set(bytes.data(), static_cast<int>(bytes.size()));
     },
     {{"h450.ros.invokeId", "5"}, {"h450.ros.global", "1.2.3.4.2.25"}}},
    {"mwiActivate",
     [](Asn& apdu) {
         // The argument comes from the H.450.7 tables while the APDU is an H.450.1 value; Invoke
         // joins them, here with invoke identifier 6 and operation 80.
         Asn arg(H4507_module, H4507_MWIActivateArg);
         Address(At(arg, "servedUserNr"), "200", L"Desk");
         At(arg, "basicService").Set(0);
         At(arg, "nbOfMessages").Set(3);
         At(arg, "timestamp").Set("20240101120000Z");
         EXPECT_TRUE(Invoke(apdu, 6, 80, arg));
     },
     {{"h450.ros.local", "80"},
      {"h225.dialledDigits", "200"},
      {"h450.7.nbOfMessages", "3"},
      {"h450.7.timestamp", "20240101120000Z"}}},
    {"cpRequest",
     [](Asn& apdu) {
         Asn arg(H4505_module, H4505_CpRequestArg);
         // Address takes digits and a name, and nullptr leaves that form out, so 300 and 700 are
         // expected as dialledDigits and Lobby as h323_ID.
         Address(At(arg, "parkingNumber"), "300", nullptr);
         Address(At(arg, "parkedNumber"), nullptr, L"Lobby");
         Address(At(arg, "parkedToNumber"), "700", nullptr);
         At(arg, "parkedToPosition").Set(2);
         EXPECT_TRUE(Invoke(apdu, 7, 106, arg));
     },
     {{"h450.ros.local", "106"},
      {"h225.dialledDigits", "300"},
      {"h225.h323_ID", "Lobby"},
      {"h225.dialledDigits", "700"},
      {"h450.5.parkedToPosition", "2"}}},
    {"divertingLegInformation2",
     [](Asn& apdu) {
         Asn arg(H4503_module, H4503_DivertingLegInformation2Arg);
         At(arg, "diversionCounter").Set(1);
         At(arg, "diversionReason").Set(2);
         Address(At(arg, "originalCalledNr"), "201", nullptr);
         At(arg, "originalCalledInfo").Set(L"Reception");
         EXPECT_TRUE(Invoke(apdu, 8, 21, arg));
     },
     {{"h450.ros.local", "21"},
      {"h450.3.diversionCounter", "1"},
      {"h450.3.diversionReason", "2"},
      {"h225.dialledDigits", "201"},
      {"h450.3.originalCalledInfo", "Reception"}}},
};

TEST(PERTsharkTest, H450ApdusDecodeFieldByField) {
    Check(kH450Apdus, H4501_module, H4501_H4501SupplementaryService, "h4501");
}

// The Setup has its own table because its root type and dissector differ from those of the RAS
// messages. The h245 fields in it come from H.245 values carried inside the Setup.
const Message kSetup[] = {
    {"setup", BuildSetup,
     {{"h225.protocolIdentifier", "0.0.8.2250.0.6"},
      {"h225.h323_ID", "Desk"},
      {"h225.dialledDigits", "201"},
      {"h225.conferenceID", "01020304-0506-0708-090a-0b0c0d0e0f10"},
      {"h245.tsapIdentifier", "6601"},
      {"h245.rfc_number", "2833"},
      {"h225.h245Tunnelling", "1"}}},
};

const Message kRas[] = {
    {"gatekeeperRequest", BuildGatekeeperRequest,
     {{"h225.requestSeqNum", "1"}, {"h225.ipV4_port", "1719"}, {"h225.ipV4", "127.0.0.1"}, {"h225.h323_ID", "Desk"}}},
};

TEST(PERTsharkTest, H225MessagesDecodeFieldByField) {
    Check(kSetup, H225_module, H225_H323_UserInformation, "h225");
    Check(kRas, H225_module, H225_RasMessage, "h225.ras");
}

}  // namespace
