// tshark reads every standard service argument and result as our classes
// build them, each in an invoke or a return result inside a Facility on the
// call-signalling port, with no malformed packet.

#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/CallReroutingArg.h"
#include "h323/CpNotifyArg.h"
#include "h323/CpRequestArg.h"
#include "h323/GroupIndicationOnArg.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MWIActivateArg.h"
#include "h323/PickrequArg.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4507_module.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Differs from kGuid on purpose of the checks: this one goes into the Facility itself, so an
// expected h225.guid equal to kGuid can be met by the argument alone.
const unsigned char kCallId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
// The expected fields repeat this text exactly, so a swapped octet order in the encoding would
// show up in what tshark prints.
constexpr const char* kGuid = "00112233-4455-6677-8899-aabbccddeeff";
const unsigned char kSubaddress[] = {0x50, 0x12, 0x34};

// One table row: a component to send and the fields tshark should report for it. The name labels
// failures.
struct Operation {
    const char* name;
    // The component, with its argument or result.
    std::function<APDU*()> component;
    // Names may repeat, as when one request carries several addresses. The list need not be
    // complete: the pickup request sends 201 too but does not list it.
    TsharkFields expected;
};

// Callers pass an argument object, which its conversion to OSBuf* encodes at the call. The
// component thus holds finished bytes, and the temporary object may end with the statement.
APDU* Invoke(int code, OSBuf* argument) { return APDU::Invoke(3, code, argument); }
// The result's bytes end up in the same argument member as an invoke's, which lets the test check
// both kinds alike.
APDU* Result(int code, OSBuf* result) { return APDU::ReturnResult(3, code, result); }

// Needs a named object because the setters have to run between construction and encoding; simpler
// arguments are built in place in the table.
OSBuf* MwiActivate() {
    MWIActivateArg arg(H4507::BasicService::speech, L"Anna", "201");
    arg.SetMessageCentreId(5);
    arg.SetNumMessages(3);
    arg.SetOriginatingNr(L"Bob", "202");
    arg.SetTimestamp("20261219080000");
    // The conversion encodes here, while arg still exists. The caller receives the buffer and is
    // responsible for it.
    return arg;
}

OSBuf* MwiDeactivate() {
    MWIDeactivateArg arg(H4507::BasicService::allServices, nullptr, "201");
    // Neither Mail nor 500 is among the expected fields of this operation: the message centre
    // follows basicService, where tshark's reading departs from ours.
    arg.SetMessageCentreId(L"Mail", "500");
    arg.SetCallbackReq(true);
    return arg;
}

// The served user has a name and no digits, so a single h225.h323_ID is what the table can expect.
OSBuf* MwiInterrogate() {
    MWIInterrogateArg arg(H4507::BasicService::telephony, L"Anna", nullptr);
    arg.SetMessageCentreId("500");
    return arg;
}

// The called address carries digits and the calling one a name, so the two expected alias fields
// cannot be mistaken for each other. The table also expects a subscriptionOption of 0, although
// nothing here sets it.
OSBuf* Rerouting() {
    CallReroutingArg arg(H4503::DiversionReason::cfb, 1);
    arg.AddCalledAddress(H4503::AliasAddress::dialedDigits, "200");
    arg.AddCallingAddress(H4503::AliasAddress::h323_ID, "Anna");
    return arg;
}

// tshark knows the later edition of the message waiting module, whose
// BasicService has more values: from basicService on it reads our
// arguments (which follow the published module the PBX speaks) otherwise,
// so only the addresses and the octet-aligned fields are checked there.
const Operation kOperations[] = {
    {"park request",
     [] { return Invoke(APDU::CpRequest, CpRequestArg("201", L"Anna", "202", L"Bob", "300", L"", 3)); },
     {{"h450.operation", "106"},
      {"h225.h323_ID", "Anna"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Bob"},
      {"h225.dialledDigits", "202"},
      {"h225.dialledDigits", "300"},
      {"h450.5.parkedToPosition", "3"}}},
    {"park request result",
     [] { return Result(APDU::CpRequest, CpRequestRes("300", L"Park", H4505::ParkCondition::parkedToUserIdle, 2)); },
     {{"h450.operation", "106"},
      {"h225.h323_ID", "Park"},
      {"h225.dialledDigits", "300"},
      {"h450.5.parkedToPosition", "2"},
      {"h450.5.parkCondition", "1"}}},
    {"park set-up",
     [] { return Invoke(APDU::CpSetup, CpSetupArg("201", nullptr, "202", nullptr, "300", nullptr, -1)); },
     {{"h450.operation", "107"},
      {"h225.dialledDigits", "201"},
      {"h225.dialledDigits", "202"},
      {"h225.dialledDigits", "300"}}},
    {"park set-up result",
     [] { return Result(APDU::CpSetup, CpSetupRes("300", nullptr, H4505::ParkCondition::parkedToGroup, -1)); },
     {{"h450.operation", "107"}, {"h225.dialledDigits", "300"}, {"h450.5.parkCondition", "3"}}},
    {"group indication on",
     [] {
         // Position 4 is given so that the optional last field is present. A call type is expected
         // by its number, 1 for alertingCall, and the 201 sent with Anna is not listed.
         return Invoke(APDU::GroupIndicationOn,
                       GroupIndicationOnArg(kGuid, "201", L"Anna", H4505::CallType::alertingCall, "202", nullptr, "300",
                                            nullptr, 4));
     },
     {{"h450.operation", "108"},
      {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"h225.h323_ID", "Anna"},
      {"h450.5.retrieveCallType", "1"},
      {"h225.dialledDigits", "202"},
      {"h225.dialledDigits", "300"},
      {"h450.5.parkPosition", "4"}}},
    {"group indication off",
     [] { return Invoke(APDU::GroupIndicationOff, GroupIndicationOffArg(kGuid, "201", L"Anna")); },
     {{"h450.operation", "109"},
      {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"h225.h323_ID", "Anna"},
      {"h225.dialledDigits", "201"}}},
    {"pickup request",
     [] { return Invoke(APDU::Pickrequ, PickrequArg("201", L"Anna", "300", nullptr, "202", nullptr, kGuid, 1)); },
     {{"h450.operation", "110"},
      {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"h225.h323_ID", "Anna"},
      {"h225.dialledDigits", "202"},
      {"h225.dialledDigits", "300"},
      {"h450.5.parkPosition", "1"}}},
    {"pickup request, short form",
     [] { return Invoke(APDU::Pickrequ, PickrequArg("201", nullptr, "300", nullptr, -1)); },
     {{"h450.operation", "110"}, {"h225.dialledDigits", "201"}, {"h225.dialledDigits", "300"}}},
    {"pickup request result",
     [] { return Result(APDU::Pickrequ, PickrequRes(kGuid)); },
     {{"h450.operation", "110"}, {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"}}},
    {"pickup",
     [] { return Invoke(APDU::Pickup, PickupArg(kGuid, "201", L"Anna")); },
     {{"h450.operation", "111"},
      {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"h225.h323_ID", "Anna"},
      {"h225.dialledDigits", "201"}}},
    {"pickup execution",
     [] { return Invoke(APDU::PickExe, PickExeArg(kGuid, "201", nullptr, "202", L"Bob")); },
     {{"h450.operation", "112"},
      {"h225.guid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Bob"},
      {"h225.dialledDigits", "202"}}},
    {"park notification",
     [] { return Invoke(APDU::CpNotify, CpNotifyArg("201", L"Anna")); },
     {{"h450.operation", "113"}, {"h225.h323_ID", "Anna"}, {"h225.dialledDigits", "201"}}},
    {"empty park notification",
     [] { return Invoke(APDU::CpNotify, CpNotifyArg("", L"")); },
     {{"h450.operation", "113"}}},
    {"pickup notification",
     [] { return Invoke(APDU::CpickupNotify, CpickupNotifyArg("202", nullptr)); },
     {{"h450.operation", "114"}, {"h225.dialledDigits", "202"}}},
    {"transfer initiate",
     [] { return Invoke(APDU::CallTransferInitiate, CTInitiateArg("7", "201", L"Anna")); },
     {{"h450.operation", "9"}, {"h450.2.callIdentity", "7"}, {"h225.dialledDigits", "201"}, {"h225.h323_ID", "Anna"}}},
    {"transfer set-up",
     [] { return Invoke(APDU::CallTransferSetup, CTSetupArg("7", "202", nullptr)); },
     {{"h450.operation", "10"}, {"h450.2.callIdentity", "7"}, {"h225.dialledDigits", "202"}}},
    {"transfer identify result",
     [] { return Result(APDU::CallTransferIdentify, CTIdentifyRes("12", "203", L"Bob")); },
     {{"h450.operation", "7"}, {"h450.2.callIdentity", "12"}, {"h225.dialledDigits", "203"}, {"h225.h323_ID", "Bob"}}},
    {"transfer update",
     [] { return Invoke(APDU::CallTransferUpdate, CTUpdateArg("201", L"Anna", L"Transfer")); },
     {{"h450.operation", "13"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Anna"},
      {"h450.2.redirectionInfo", "Transfer"}}},
    {"subaddress transfer",
     [] { return Invoke(APDU::SubaddressTransfer, SubaddressTransferArg(kSubaddress, 3)); },
     {{"h450.operation", "14"}, {"h450.nsapSubaddress", "50:12:34"}}},
    {"transfer complete",
     [] {
         // Both enumerations happen to be reported as 1, secondaryEnd for the end designation and
         // alerting for the call status, so it is the field names that tell them apart.
         return Invoke(APDU::CallTransferComplete, CTCompleteArg(H4502::EndDesignation::secondaryEnd, "201", L"Anna",
                                                                 L"Info", H4502::CallStatus::alerting));
     },
     {{"h450.operation", "12"},
      {"h450.2.endDesignation", "1"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Anna"},
      {"h450.2.redirectionInfo", "Info"},
      {"h450.2.callStatus", "1"}}},
    {"transfer active",
     [] { return Invoke(APDU::CallTransferActive, CTActiveArg("202", L"Bob", L"Connected")); },
     {{"h450.operation", "11"},
      {"h225.dialledDigits", "202"},
      {"h225.h323_ID", "Bob"},
      {"h450.2.connectedInfo", "Connected"}}},
    {"message waiting activate",
     [] { return Invoke(APDU::MwiActivate, MwiActivate()); },
     {{"h450.operation", "80"},
      {"h225.h323_ID", "Anna"},
      {"h225.dialledDigits", "201"},
      {"h450.7.nbOfMessages", "3"},
      {"h225.h323_ID", "Bob"},
      {"h225.dialledDigits", "202"},
      {"h450.7.timestamp", "20261219080000"}}},
    {"message waiting deactivate",
     [] { return Invoke(APDU::MwiDeactivate, MwiDeactivate()); },
     {{"h450.operation", "81"}, {"h225.dialledDigits", "201"}}},
    {"message waiting interrogate",
     [] { return Invoke(APDU::MwiInterrogate, MwiInterrogate()); },
     {{"h450.operation", "82"}, {"h225.h323_ID", "Anna"}}},
    {"call rerouting",
     [] { return Invoke(APDU::CallRerouting, Rerouting()); },
     {{"h450.operation", "19"},
      {"h450.3.reroutingReason", "2"},
      {"h225.dialledDigits", "200"},
      {"h450.3.diversionCounter", "1"},
      {"h450.3.subscriptionOption", "0"},
      {"h225.h323_ID", "Anna"}}},
    {"diverting leg information 2",
     [] {
         // The counter is 2 and the reason cfnr is reported as 3; as they differ, a mix-up of the
         // two would be noticed.
         return Invoke(APDU::DivertingLegInformation2,
                       DivertingLegInformation2Arg(2, H4503::DiversionReason::cfnr, "201", L"Anna"));
     },
     {{"h450.operation", "21"},
      {"h450.3.diversionCounter", "2"},
      {"h450.3.diversionReason", "3"},
      {"h225.dialledDigits", "201"},
      {"h225.h323_ID", "Anna"}}},
};

// Wraps each operation in a message of its own, collects the frames and has them decoded in one
// go. Results are matched to operations by position, so frames must keep the order of the table.
TEST(ServiceArgTsharkTest, EveryStandardOperationDecodesInAFacility) {
    std::vector<std::vector<uint8_t>> frames;
    for (const Operation& op : kOperations) {
        H323Message message(Q931Message::NoType);
        message.BuildFacility(true, 0x1234, kCallId, H323Message::undefinedReason);
        H450Service* service = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
        APDU* component = op.component();
        // A null argument means that the value did not encode. Without this stop the component
        // would travel without its argument, and the failure would surface later as missing fields
        // with a less obvious cause.
        ASSERT_NE(component->argument, nullptr) << op.name;
        // The component has to be in the service before the service goes into the message, and
        // both before the message is encoded, or the frame would lack the operation.
        service->Add(component);
        message.AddH450(*service);
        frames.push_back(EncodeQ931(message));
    }
    std::vector<TsharkPacket> decoded = TsharkDecodeTpkt(frames);
    // The loop below indexes the decoded packets by frame number, so a missing packet must end the
    // test here: it would shift the later results onto the wrong operations or run past the end.
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(kOperations[i].name);
        // 6 is the Facility alternative of the H.225.0 message body, which confirms that the
        // envelope was understood before its contents are compared.
        EXPECT_TRUE(decoded[i].Has("h225.h323_message_body", "6"));
        ExpectTsharkFields(decoded[i], kOperations[i].expected);
    }
}

}  // namespace
