// Remote operations and their carrier: components of every kind with local
// and object-identifier codes through a PDU and back, and through tshark;
// the PDU's own fields; the names of operations, errors and problems; the
// login code that no trace may show; and the answers of an operation
// context.

#include "h323/APDU.h"
#include "h323/Asn.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/SService.h"
#include "h323/ServiceArg.h"
#include "h323/tables/H4501_module.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/AsnSamples.h"
#include "tests/h323/LoginCode.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The buffer comes from the OSBuf pools, so whoever receives it must free it or pass it on. Most
// callers here give it to an APDU or to an answer.
OSBuf* Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes = FromHex(hex);
    return OSBuf::Alloc(bytes.data(), static_cast<int>(bytes.size()));
}

std::string HexOf(const OSBuf* buf) {
    // A missing buffer gets a text of its own, so the case tables can state it in the same column
    // as the hex bytes.
    if (buf == nullptr)
        return "(none)";
    return Hex(std::vector<uint8_t>(buf->data, buf->data + buf->length));
}

std::vector<uint8_t> Encode(H450Service& pdu) {
    std::vector<uint8_t> bytes(4096);
    int n = pdu.SysToNet(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GT(n, 0);
    // EXPECT_GT records a failure but lets the function go on. A negative n cast to size_t would
    // ask for an enormous vector, so a failed encoding gives an empty one.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

std::unique_ptr<H450Service> Decode(const std::vector<uint8_t>& bytes) {
    // The interpretation given here is what remains when the bytes carry none. SysToNet leaves out
    // exactly this value, so a decoded PDU compares equal to the sent one in either case.
    std::unique_ptr<H450Service> pdu(H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu));
    EXPECT_GT(pdu->NetToSys(bytes.data(), static_cast<int>(bytes.size())), 0);
    return pdu;
}

APDU* First(H450Service& pdu) { return static_cast<APDU*>(pdu.apdus.FirstObject()); }

// A callTransferInitiate argument, as tshark knows it.
OSBuf* TransferInitiateArg() {
    ServiceArg arg(H4502_module, H4502_CTInitiateArg);
    At(arg, "callIdentity").Set("1234");
    Address(At(arg, "reroutingNumber"), "201", L"Desk");
    // The return converts arg through its OSBuf * operator, which encodes the value into a new
    // buffer. That buffer outlives the local arg, and is null if the value does not encode.
    return arg;
}

// A callTransferIdentify result.
OSBuf* TransferIdentifyRes() {
    ServiceArg res(H4502_module, H4502_CTIdentifyRes);
    At(res, "callIdentity").Set("9");
    Address(At(res, "reroutingNumber"), "#200", nullptr);
    return res;
}

std::string MakerOid(int n) { return MakerIdentity::OperationOid(n); }

// ---- every kind of component, through a PDU and back --------------------------------

struct ComponentCase {
    const char* name;
    // A function and not a finished APDU: the component and its argument buffer are allocated only
    // when the case runs, and the table itself holds no pool buffers.
    std::function<APDU*()> make;
    APDU::ServiceType type;
    int invokeId;
    // -1 stands for no linked id.
    int linkedId;
    // An operation or error has either a local code or an object identifier: with an identifier
    // the code reads 0, and with a local code the oid is empty.
    int code;
    std::string oid;
    std::string argument;  // hex, "(none)" for no buffer
    // The category times 256 plus the value within it: 512 is category 2 (return result), value 0;
    // 772 is 3 * 256 + 4, a return error problem; 2 is category 0, a general problem. Rows that
    // are not rejects hold 257 as a filler, which the test does not compare.
    int problem;
};

std::vector<ComponentCase> Components() {
    return {
        {"invoke with a local code", [] { return APDU::Invoke(1, APDU::CallTransferInitiate, Bytes("01 02 03")); },
         APDU::invoke, 1, -1, 9, "", "01 02 03", 257},
        {"invoke with a linked id", [] { return APDU::Invoke(2, 7, APDU::RemoteHold, nullptr); }, APDU::invoke, 2, 7,
         103, "", "(none)", 257},
        {"invoke with an object identifier",
         [] { return APDU::Invoke(3, MakerIdentity::OperationOid(APDU::zvExtendedService), Bytes("40")); },
         APDU::invoke, 3, -1, 0, MakerOid(APDU::zvExtendedService), "40", 257},
        {"invoke with a linked id and an object identifier",
         [] { return APDU::Invoke(4, 1, "1.3.6.1.4.1.6666.2.1", Bytes("00")); }, APDU::invoke, 4, 1, 0,
         "1.3.6.1.4.1.6666.2.1", "00", 257},
        {"empty return result", [] { return APDU::ReturnResult(5); }, APDU::returnResult, 5, -1, 0, "", "(none)", 257},
        {"return result with a local code", [] { return APDU::ReturnResult(6, APDU::CallTransferIdentify, Bytes("AA BB")); },
         APDU::returnResult, 6, -1, 7, "", "AA BB", 257},
        {"return result with an object identifier",
         [] { return APDU::ReturnResult(7, MakerIdentity::OperationOid(APDU::zvMute), Bytes("80")); },
         APDU::returnResult, 7, -1, 0, MakerOid(APDU::zvMute), "80", 257},
        {"return error with a local code", [] { return APDU::ReturnError(8, APDU::notAvailable, nullptr); },
         APDU::returnError, 8, -1, 3, "", "(none)", 257},
        {"return error with a parameter", [] { return APDU::ReturnError(9, APDU::callPickupIdInvalid, Bytes("05")); },
         APDU::returnError, 9, -1, 2000, "", "05", 257},
        {"return error with an object identifier", [] { return APDU::ReturnError(10, "1.3.6.1.4.1.6666.3.1", Bytes("01")); },
         APDU::returnError, 10, -1, 0, "1.3.6.1.4.1.6666.3.1", "01", 257},
        {"reject of an invoke", [] { return APDU::Reject(11, APDU::unrecognizedOperation); }, APDU::reject, 11, -1, 0, "",
         "(none)", 257},
        {"reject of a return result", [] { return APDU::Reject(12, APDU::resultUnrecognizedInvocation); }, APDU::reject,
         12, -1, 0, "", "(none)", 512},
        {"general reject", [] { return APDU::Reject(13, APDU::badlyStructuredComponent); }, APDU::reject, 13, -1, 0, "",
         "(none)", 2},
        {"reject of a return error", [] { return APDU::Reject(14, APDU::mistypedParameter); }, APDU::reject, 14, -1, 0,
         "", "(none)", 772},
    };
}

TEST(H450ServiceTest, EveryComponentKindRoundTripsThroughAPdu) {
    for (const ComponentCase& c : Components()) {
        SCOPED_TRACE(c.name);
        // Decode starts its PDU with rejectAnyUnrecognizedInvokePdu. Sending a different value
        // here means that the interpretation checked at the end can only have come from the bytes.
        H450Service sent(H450Service::discardAnyUnrecognizedInvokePdu);
        sent.Add(c.make());
        std::unique_ptr<H450Service> got = Decode(Encode(sent));
        // First is used just below, so an empty list must end the test here.
        ASSERT_EQ(got->apdus.count, 1u);
        APDU* apdu = First(*got);
        EXPECT_EQ(apdu->type, c.type);
        EXPECT_EQ(apdu->invokeId, c.invokeId);
        EXPECT_EQ(apdu->linkedId, c.linkedId);
        EXPECT_EQ(apdu->code, c.code);
        EXPECT_EQ(apdu->oid, c.oid);
        EXPECT_EQ(HexOf(apdu->argument), c.argument);
        // The problem has a meaning only for a reject.
        if (c.type == APDU::reject) {
            EXPECT_EQ(apdu->problem, c.problem);
        }
        // The interpretation belongs to the PDU but is copied to each component on receipt, so
        // that a component can be handled without its PDU.
        EXPECT_EQ(apdu->interpretation, H450Service::discardAnyUnrecognizedInvokePdu);
    }
}

TEST(H450ServiceTest, ARejectOfAReturnResultGoesAsItsCategoryAndValue) {
    // resultUnrecognizedInvocation is 512, which must split into the returnResult alternative (512
    // / 256 = 2) and the number 0 (the remainder).
    std::unique_ptr<APDU> reject(APDU::Reject(4, APDU::resultUnrecognizedInvocation));
    Asn* ros = reject->NewValue();
    // The APDU service types double as the choice tags of ROS, which is why APDU::reject can be
    // passed to Get below.
    EXPECT_EQ(ros->Choice(), APDU::reject);
    const Asn& problem = ros->Get(APDU::reject).Get(H4501::Reject::problem);
    EXPECT_EQ(problem.Choice(), H4501::Reject_problem::returnResult);
    EXPECT_EQ(problem.Get(H4501::Reject_problem::returnResult).Number(), 0);
    // NewValue hands the value tree to its caller, apart from the APDU that the unique_ptr
    // deletes.
    ros->Free();
}

TEST(H450ServiceTest, AnInvokeWithAGlobalCodeUsesTheGlobalAlternative) {
    std::unique_ptr<APDU> invoke(APDU::Invoke(1, "1.2.3.4", nullptr));
    Asn* ros = invoke->NewValue();
    // The same opcode field takes a local number or a global identifier; the form of Invoke that
    // is given a string must choose global.
    const Asn& opcode = ros->Get(APDU::invoke).Get(H4501::Invoke::opcode);
    EXPECT_EQ(opcode.Choice(), H4501::Code::global);
    EXPECT_STREQ(opcode.Get(H4501::Code::global).Text(), "1.2.3.4");
    ros->Free();
}

// ---- what tshark reads of them ---------------------------------------------------------

TEST(H450ServiceTest, ComponentsDecodeFieldByFieldInTshark) {
    struct Case {
        const char* name;
        std::function<APDU*()> make;
        // The two values other than rejectAnyUnrecognizedInvokePdu appear in tshark as 0 and 1.
        // Rejecting is expressed by leaving the element out, and the loop below checks that it is
        // absent.
        H450Service::InterpretationApdu interpretation;
        TsharkFields expected;
    };
    const Case cases[] = {
        {"invoke callTransferInitiate", [] { return APDU::Invoke(1, APDU::CallTransferInitiate, TransferInitiateArg()); },
         H450Service::discardAnyUnrecognizedInvokePdu,
         {{"h450.ros.invokeId", "1"},
          {"h450.ros.local", "9"},
          {"h450.2.callIdentity", "1234"},
          {"h225.dialledDigits", "201"},
          {"h225.h323_ID", "Desk"},
          {"h450.interpretationApdu", "0"}}},
        {"invoke of a maker's operation", [] { return APDU::Invoke(2, 1, MakerIdentity::OperationOid(APDU::zvMute), Bytes("80")); },
         H450Service::rejectAnyUnrecognizedInvokePdu,
         {{"h450.ros.invokeId", "2"}, {"h450.ros.linkedId", "1"}, {"h450.ros.global", MakerOid(APDU::zvMute)}}},
        {"return result callTransferIdentify",
         [] { return APDU::ReturnResult(3, APDU::CallTransferIdentify, TransferIdentifyRes()); },
         H450Service::clearCallIfAnyInvokePduNotRecognized,
         {{"h450.ros.invokeId", "3"},
          {"h450.ros.local", "7"},
          {"h450.2.callIdentity", "9"},
          {"h225.dialledDigits", "#200"},
          {"h450.interpretationApdu", "1"}}},
        {"empty return result", [] { return APDU::ReturnResult(4); }, H450Service::rejectAnyUnrecognizedInvokePdu,
         {{"h450.ros.invokeId", "4"}}},
        // A return result with an object identifier is left out: tshark reads
        // ReturnResult.result without the extension marker that the
        // published module gives it, which only a local code survives.
        {"return error", [] { return APDU::ReturnError(6, APDU::unspecified, nullptr); },
         H450Service::rejectAnyUnrecognizedInvokePdu, {{"h450.ros.invokeId", "6"}, {"h450.ros.local", "1008"}}},
        {"return error of an object identifier", [] { return APDU::ReturnError(7, "1.3.6.1.4.1.6666.3.1", nullptr); },
         H450Service::rejectAnyUnrecognizedInvokePdu,
         {{"h450.ros.invokeId", "7"}, {"h450.ros.global", "1.3.6.1.4.1.6666.3.1"}}},
        {"reject, invoke problem", [] { return APDU::Reject(8, APDU::mistypedArgument); },
         H450Service::rejectAnyUnrecognizedInvokePdu, {{"h450.ros.invokeId", "8"}, {"h450.ros.invoke", "2"}}},
        {"reject, return result problem", [] { return APDU::Reject(9, APDU::mistypedResult); },
         H450Service::rejectAnyUnrecognizedInvokePdu, {{"h450.ros.invokeId", "9"}, {"h450.ros.returnResult", "2"}}},
        {"reject, return error problem", [] { return APDU::Reject(10, APDU::unrecognizedError); },
         H450Service::rejectAnyUnrecognizedInvokePdu, {{"h450.ros.invokeId", "10"}, {"h450.ros.returnError", "2"}}},
        {"reject, general problem", [] { return APDU::Reject(11, APDU::mistypedComponent); },
         H450Service::rejectAnyUnrecognizedInvokePdu, {{"h450.ros.invokeId", "11"}, {"h450.ros.general", "1"}}},
    };
    // The packets are collected first so that one tshark call decodes them all; results are
    // matched to cases by index.
    std::vector<std::vector<uint8_t>> packets;
    for (const Case& c : cases) {
        H450Service pdu(c.interpretation);
        pdu.Add(c.make());
        packets.push_back(Encode(pdu));
    }
    std::vector<TsharkPacket> decoded = TsharkDecode(packets, "h4501");
    ASSERT_EQ(decoded.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ExpectTsharkFields(decoded[i], cases[i].expected);
        if (cases[i].interpretation == H450Service::rejectAnyUnrecognizedInvokePdu) {
            EXPECT_FALSE(decoded[i].Has("h450.interpretationApdu"));
        }
        // And back through our own decoder.
        std::unique_ptr<H450Service> back = Decode(packets[i]);
        // For the reject rows nothing was on the wire, and the value compared is the one Decode
        // preset.
        EXPECT_EQ(back->interpretation, cases[i].interpretation);
        EXPECT_EQ(back->apdus.count, 1u);
    }
}

// ---- the PDU's own fields ---------------------------------------------------------------

TEST(H450ServiceTest, InterpretationAndEntitiesGoOutAsSet) {
    struct {
        H450Service::InterpretationApdu interpretation;
        bool sent;
    } cases[] = {
        {H450Service::discardAnyUnrecognizedInvokePdu, true},
        {H450Service::clearCallIfAnyInvokePduNotRecognized, true},
        {H450Service::rejectAnyUnrecognizedInvokePdu, false},
    };
    for (const auto& c : cases) {
        H450Service pdu(c.interpretation);
        pdu.Add(APDU::ReturnResult(1));
        std::vector<uint8_t> bytes = Encode(pdu);
        // Decoded with the bare schema, not with H450Service: that class would fill a missing
        // interpretation with its own preset and hide whether the element was sent.
        Asn value(H4501_module, H4501_H4501SupplementaryService);
        ASSERT_GT(DecodeBytes(value, bytes), 0);
        EXPECT_EQ(value.Contains(H4501::H4501SupplementaryService::interpretationApdu), c.sent);
        if (c.sent) {
            EXPECT_EQ(value.Get(H4501::H4501SupplementaryService::interpretationApdu).Choice(), c.interpretation);
        }
        // No source or destination has been set on this PDU, so the extension must not appear.
        EXPECT_FALSE(value.Contains(H4501::H4501SupplementaryService::networkFacilityExtension));
    }

    H450Service pdu(H450Service::rejectAnyUnrecognizedInvokePdu);
    // The first address set creates the entity. The character type picks the kind of address:
    // narrow text becomes dialled digits, wide text an H.323 id.
    pdu.SetSource(NetworkFacilityExtension::anyEntity, "201");
    pdu.SetDestination(NetworkFacilityExtension::endpoint, L"Desk");
    ASSERT_TRUE(pdu.entity);
    EXPECT_EQ(pdu.entity->sourceAddress.kind, AliasAddress::DialedDigits);
    EXPECT_EQ(pdu.entity->sourceAddress.digits, "201");
    EXPECT_EQ(pdu.entity->destinationAddress.id, L"Desk");
    // The component is there because SysToNet refuses a PDU without one.
    pdu.Add(APDU::ReturnResult(1));
    std::unique_ptr<H450Service> got = Decode(Encode(pdu));
    ASSERT_TRUE(got->entity);
    EXPECT_EQ(got->entity->sourceEntity, NetworkFacilityExtension::anyEntity);
    EXPECT_EQ(got->entity->destinationEntity, NetworkFacilityExtension::endpoint);
}

TEST(H450ServiceTest, ReceivedInterpretationIsKeptOnlyWhenSent) {
    H450Service sent(H450Service::rejectAnyUnrecognizedInvokePdu);
    sent.Add(APDU::Invoke(1, APDU::HoldNotific, nullptr));
    std::vector<uint8_t> bytes = Encode(sent);
    // The preset differs from the sender's value on purpose of the check: the sender's reject is
    // not transmitted, so clearCallIfAnyInvokePduNotRecognized must survive decoding, in the PDU
    // and in its component alike.
    H450Service received(H450Service::clearCallIfAnyInvokePduNotRecognized);
    ASSERT_GT(received.NetToSys(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(received.interpretation, H450Service::clearCallIfAnyInvokePduNotRecognized);
    EXPECT_EQ(First(received)->interpretation, H450Service::clearCallIfAnyInvokePduNotRecognized);
}

TEST(H450ServiceTest, BadPdusAreRefused) {
    H450Service empty(H450Service::rejectAnyUnrecognizedInvokePdu);
    std::vector<uint8_t> buffer(64);
    EXPECT_LT(empty.SysToNet(buffer.data(), static_cast<int>(buffer.size())), 0);  // a PDU needs a component

    H450Service tooSmall(H450Service::rejectAnyUnrecognizedInvokePdu);
    tooSmall.Add(APDU::Invoke(1, APDU::CallTransferInitiate, TransferInitiateArg()));
    // The vector has 64 bytes, but the encoder is told 4 and must keep to the size it is told.
    EXPECT_LT(tooSmall.SysToNet(buffer.data(), 4), 0);

    // The failed attempt leaves the component in the PDU, so the same object can be encoded again
    // with enough room.
    std::vector<uint8_t> bytes = Encode(tooSmall);
    // Tries each proper prefix of the PDU, from no bytes up to one byte short. None may decode,
    // and a failure must leave no half-read component in the list. The cut is printed to show
    // which length went wrong.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        H450Service received(H450Service::rejectAnyUnrecognizedInvokePdu);
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_LT(received.NetToSys(part.data(), static_cast<int>(part.size())), 0) << cut;
        EXPECT_EQ(received.apdus.count, 0u);
    }
}

TEST(H450ServiceTest, AnArgumentTooLargeForTheBufferPoolsIsDropped) {
    std::vector<uint8_t> big(3000, 0x55);
    // The component is built as a schema value because the 3000 bytes would not fit a pool buffer,
    // which is what an APDU needs for its argument.
    Asn ros(H4501_module, H4501_ROS);
    Asn& invoke = ros.Add(APDU::invoke);
    invoke.Add(H4501::Invoke::invokeId, 1);
    invoke.Add(H4501::Invoke::opcode).Add(H4501::Code::local, 9);
    invoke.Add(H4501::Invoke::argument, big.data(), static_cast<int>(big.size()));
    TestConsole().Clear();
    // Only the argument is lost: the constructor still yields an APDU with its code, and reports
    // the dropped size on the console.
    APDU apdu(ros);
    EXPECT_EQ(apdu.code, 9);
    EXPECT_EQ(apdu.argument, nullptr);
    EXPECT_TRUE(TestConsole().Contains("APDU::APDU - dropping a parameter of 3000 bytes"));
}

TEST(H450ServiceTest, AReceivedArgumentOfMoreThan1024BytesEncodesAgain) {
    // A message centre's answer listing many waiting messages.
    Asn result(H4507_module, H4507_MWIInterrogateRes);
    // Eighteen entries bring the encoding over the size asserted below. The message count differs
    // from entry to entry, so entries that change places would alter the bytes.
    for (int i = 0; i < 18; ++i) {
        Asn& entry = result.Append();
        entry.Add(H4507::MWIInterrogateResElt::basicService, H4507::BasicService::speech);
        entry.Add(H4507::MWIInterrogateResElt::msgCentreId).Add(H4507::MsgCentreId::numericString, "0123456789");
        entry.Add(H4507::MWIInterrogateResElt::nbOfMessages, i);
        Address(entry.Add(H4507::MWIInterrogateResElt::originatingNr), "20012345678", L"Voice mail box");
        entry.Add(H4507::MWIInterrogateResElt::timestamp, "20261219083000");
    }
    std::vector<uint8_t> sent = EncodeBytes(result);
    // Keeps the test to its purpose: if the entries were made shorter, the large-buffer path would
    // no longer be reached and the rest would pass without testing it.
    ASSERT_GT(sent.size(), 1054u);
    Asn received(H4507_module, H4507_MWIInterrogateRes);
    ASSERT_EQ(DecodeBytes(received, sent), static_cast<int>(sent.size()));
    const char* error = nullptr;
    OSBuf* buf = H450Service::EncodeArg(received, &error);
    ASSERT_NE(buf, nullptr) << error;
    // What was received must encode to the very bytes that came in, not merely to something that
    // decodes.
    EXPECT_EQ(HexOf(buf), Hex(sent));
    buf->Free();
}

TEST(H450ServiceTest, AliasAddressesBecomeH4501Values) {
    AliasAddress none;
    EXPECT_EQ(none.NewValue(), nullptr);
    // A reference cannot be null, so where NewValue gives a null pointer the Asn form reports the
    // missing address through IsNull.
    EXPECT_TRUE(static_cast<Asn&>(none).IsNull());
    AliasAddress digits;
    digits = "201";
    Asn* value = digits.NewValue();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Choice(), H4501::AliasAddress::dialedDigits);
    EXPECT_STREQ(value->Get(H4501::AliasAddress::dialedDigits).Text(), "201");
    EXPECT_GT(EncodeBytes(*value).size(), 0u);
    // Each value from NewValue is the caller's to free, and this must happen before the pointer is
    // used again for the next one.
    value->Free();
    AliasAddress id;
    id = L"Desk";
    value = id.NewValue();
    EXPECT_EQ(value->Choice(), H4501::AliasAddress::h323_ID);
    EXPECT_STREQ(value->Get(H4501::AliasAddress::h323_ID).WideText(), L"Desk");
    value->Free();
}

// ---- names ----------------------------------------------------------------------------------

TEST(H450ServiceTest, OperationErrorAndProblemNames) {
    std::string arc = MakerIdentity::EnterpriseArc();
    // An identifier under a known arc is named in full if its number is known; otherwise it gets
    // the arc's name and the remaining numbers, so arc.2.26 reads Zentravox.2.26. Outside the
    // known arcs it is Unknown Opcode.
    struct {
        std::string oid;
        const char* name;
    } operations[] = {
        {arc + ".2.6", "ConfigurationChanges"},
        {arc + ".2.1", "OutOfOffice"},
        {arc + ".2.25", "ExtendedService"},
        {arc + ".2.26", "Zentravox.2.26"},
        {arc + ".2.0", "Zentravox.2.0"},
        {arc + ".3.1", "Zentravox.3.1"},
        {arc + "0.2.6", "Unknown Opcode"},  // another arc that begins with the same digits
        {"1.3.6.1.4.1.6666.2.1", "PeerVendorMediaInfo"},
        {"1.3.6.1.4.1.6666.2.5", "PeerVendor.2.5"},
        {"1.2.840.1", "Unknown Opcode"},
    };
    for (const auto& c : operations) {
        char name[64];
        EXPECT_STREQ(APDU::GetOpcodeString(c.oid.c_str(), name, sizeof name), c.name) << c.oid;
    }
    // Eight bytes hold seven characters and the terminator, so ConfigurationChanges is cut to
    // Configu and not written past the end.
    char small[8];
    EXPECT_STREQ(APDU::GetOpcodeString((arc + ".2.6").c_str(), small, sizeof small), "Configu");
    EXPECT_EQ(APDU::GetOpcodeString(APDU::CallTransferInitiate), "CallTransferInitiate");
    EXPECT_EQ(APDU::GetOpcodeString(APDU::CpickupNotify), "cpickupNotify");
    // A local code without a name is shown as its decimal number, unlike an unknown identifier.
    EXPECT_EQ(APDU::GetOpcodeString(999), "999");

    char name[64];
    EXPECT_STREQ(APDU::GetErrcodeString(APDU::unspecified), "unspecified");
    EXPECT_STREQ(APDU::GetErrcodeString(4), "Unknown Errcode");
    // As an opcode this identifier reads OutOfOffice. Error identifiers do not use the operation
    // names, so here it keeps its numbers.
    EXPECT_STREQ(APDU::GetErrcodeString((arc + ".2.1").c_str(), name, sizeof name), "Zentravox.2.1");
    EXPECT_STREQ(APDU::GetErrcodeString("1.3.6.1.4.1.6666.3", name, sizeof name), "PeerVendor.3");
    EXPECT_STREQ(APDU::GetErrcodeString("2.5", name, sizeof name), "Unknown Errcode");
    // 514 is 2 * 256 + 2, the third return result problem, and 768 is 3 * 256 + 0, the first
    // return error problem. 515 would be a fourth in category 2, which has none.
    EXPECT_STREQ(APDU::GetProblemString(514), "mistypedResult");
    EXPECT_STREQ(APDU::GetProblemString(768), "unrecognizedInvocation");
    EXPECT_STREQ(APDU::GetProblemString(515), "Unknown Problem");
    EXPECT_STREQ(APDU::GetExtendedServiceString(0), "startBlanking");
    EXPECT_STREQ(APDU::GetExtendedServiceString(3), "event");
    EXPECT_STREQ(APDU::GetExtendedServiceString(4), "Unknown");

    // For a return error the member function looks the code up among the errors: notAvailable is
    // 3, an error number and not an operation.
    std::unique_ptr<APDU> error(APDU::ReturnError(1, APDU::notAvailable, nullptr));
    EXPECT_EQ(error->GetOpcodeString(), "notAvailable");
    std::unique_ptr<APDU> login(APDU::Invoke(1, MakerIdentity::OperationOid(APDU::zvLogin), nullptr));
    EXPECT_EQ(login->GetOpcodeString(), "Login");
}

// ---- the login code -----------------------------------------------------------------------

class H450TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // msgTrace is static and holds for the whole process. TearDown puts it back to 0, or the
        // tests that run later would trace as well.
        H450Service::msgTrace = 2;
        TestConsole().Clear();
    }
    void TearDown() override { H450Service::msgTrace = 0; }
};

TEST_F(H450TraceTest, NoTraceShowsTheLoginArgument) {
    const char* login = MakerIdentity::OperationOid(APDU::zvLogin);
    H450Service sent(H450Service::rejectAnyUnrecognizedInvokePdu);
    // The code is sent both in an invoke and in a return result, since either kind of component
    // can print its argument.
    sent.Add(APDU::Invoke(1, login, LoginArgument()));
    sent.Add(APDU::ReturnResult(2, login, LoginArgument()));
    std::vector<uint8_t> bytes = Encode(sent);
    std::unique_ptr<H450Service> got = Decode(bytes);
    // These checks show that the traces were in fact written. On a silent console the search for
    // the login code would pass without proving anything.
    EXPECT_TRUE(TestConsole().Contains("H450Service::SysToNet - Sending Service:"));
    EXPECT_TRUE(TestConsole().Contains("H450Service::NetToSys - Received Service:"));
    EXPECT_TRUE(TestConsole().Contains("APDU::Invoke - "));
    EXPECT_TRUE(TestConsole().Contains(login));
    ExpectNoLoginCode();
    // The code itself still travels.
    ASSERT_EQ(got->apdus.count, 2u);
    // The trace hides the code, but the argument must reach the receiver unchanged, so it is
    // decoded from the received component.
    ServiceArg arg(ZV_module, ZV_LoginArg, First(*got)->argument);
    EXPECT_STREQ(arg.Get(ZV::LoginArg::code).Text(), "4711");

    // A PDU that fails to decode tells nothing of what it held.
    TestConsole().Clear();
    H450Service cut(H450Service::rejectAnyUnrecognizedInvokePdu);
    // One byte short is the hardest case: nearly all of the PDU, login code included, has been
    // read before the decoding fails.
    EXPECT_LT(cut.NetToSys(bytes.data(), static_cast<int>(bytes.size()) - 1), 0);
    EXPECT_TRUE(TestConsole().Contains("H450Service::NetToSys - Decode failed"));
    ExpectNoLoginCode();
}

TEST_F(H450TraceTest, OtherArgumentsAreTracedInFull) {
    H450Service sent(H450Service::rejectAnyUnrecognizedInvokePdu);
    sent.Add(APDU::Invoke(1, APDU::CallTransferInitiate, TransferInitiateArg()));
    Encode(sent);
    // The counterpart of the login tests: hiding is limited to the login operation, and other
    // arguments still appear. On failure the whole console text is printed.
    EXPECT_TRUE(TestConsole().Contains("argument (")) << TestConsole().Text();
}

TEST_F(H450TraceTest, ALoginArgumentThatFailsToDecodePrintsNoValue) {
    OSBuf* whole = LoginArgument();
    // One cut loses only the last byte, the other leaves just the first five, so that decoding
    // stops late in the value and early in it.
    for (int cut : {whole->length - 1, 5}) {
        TestConsole().Clear();
        OSBuf* part = OSBuf::Alloc(whole->data, cut);
        // The constructor decodes at once and reports the error on the console; the checks below
        // read that output.
        ServiceArg arg(ZV_module, ZV_LoginArg, part);
        EXPECT_TRUE(TestConsole().Contains("ServiceArg::Decode - Decode error"));
        ExpectNoLoginCode();
        // Not even the type's name may appear, because it would show that the partly decoded value
        // was printed.
        EXPECT_FALSE(TestConsole().Contains("LoginArg"));
        // ServiceArg only reads from the buffer; the buffer remains the test's to free.
        part->Free();
    }
    whole->Free();

    // Another argument that fails prints what it got, for diagnosis.
    TestConsole().Clear();
    OSBuf* truncated = Bytes("00 05");
    ServiceArg other(ZV_module, ZV_OutOfOfficeArg, truncated);
    // The type's name serves as the sign that the partial value was printed.
    EXPECT_TRUE(TestConsole().Contains("OutOfOfficeArg"));
    truncated->Free();
}

TEST_F(H450TraceTest, ArgumentsThatDoNotEncodeGiveNoBuffer) {
    ServiceArg login(ZV_module, ZV_LoginArg);
    login.Add(ZV::LoginArg::code, "4711");  // number missing
    // The conversion is what triggers the encoding. The failed value holds the code by now, so the
    // error report must leave it out too.
    EXPECT_EQ(static_cast<OSBuf*>(login), nullptr);
    EXPECT_TRUE(TestConsole().Contains("ServiceArg::operator OSBuf * - Encode error"));
    ExpectNoLoginCode();
    EXPECT_EQ(H450Service::EncodeArg(login), nullptr);
}

TEST(H450ServiceTest, ArgumentsEncodeAndDecodeThroughBuffers) {
    Asn arg(H4502_module, H4502_CTInitiateArg);
    At(arg, "callIdentity").Set("77");
    Address(At(arg, "reroutingNumber"), "300", nullptr);
    OSBuf* buf = H450Service::EncodeArg(arg);
    ASSERT_NE(buf, nullptr);
    // EncodeArg must add nothing of its own: the buffer holds the same bytes as the plain encoder
    // gives.
    EXPECT_EQ(HexOf(buf), Hex(EncodeBytes(arg)));
    Asn back(H4502_module, H4502_CTInitiateArg);
    EXPECT_GT(H450Service::DecodeArg(back, buf), 0);
    EXPECT_STREQ(back.Get(H4502::CTInitiateArg::callIdentity).Text(), "77");
    buf->Free();
    // A missing buffer is an error result, not an empty argument.
    EXPECT_LT(H450Service::DecodeArg(back, nullptr), 0);
}

TEST(H450ServiceTest, AnArgumentWithNoBufferLeftFailsWithItsText) {
    Asn arg(H4502_module, H4502_CTInitiateArg);
    At(arg, "callIdentity").Set("77");
    Address(At(arg, "reroutingNumber"), "300", nullptr);
    // Measured before the pools are emptied. The loop must ask for exactly this size, so that what
    // it exhausts are the buffers EncodeArg could have used.
    const int size = static_cast<int>(EncodeBytes(arg).size());
    std::vector<OSBuf*> taken;
    // TryAlloc answers null once no buffer is left, which ends the loop.
    while (OSBuf* buf = OSBuf::TryAlloc(size))
        taken.push_back(buf);
    const char* error = nullptr;
    // EXPECT and not ASSERT: an early return here would leave the pools empty for the tests that
    // follow.
    EXPECT_EQ(H450Service::EncodeArg(arg, &error), nullptr);
    EXPECT_STREQ(error, "no buffer for the encoding");
    for (OSBuf* buf : taken)
        buf->Free();
    // The same argument encodes once buffers are back, so the failure came from the shortage and
    // not from the value.
    OSBuf* buf = H450Service::EncodeArg(arg);
    ASSERT_NE(buf, nullptr);
    buf->Free();
}

// ---- answers of an operation context ---------------------------------------------------------

class FakeClient : public SServiceClient {
public:
    // hasCall decides whether SendAnswer accepts PDUs, which lets a test play a client whose call
    // has already gone.
    explicit FakeClient(bool hasCall) : hasCall(hasCall) {}
    ~FakeClient() override {
        // An accepted PDU belongs to the client. Freeing it here returns its argument buffers,
        // which the pool counts in the tests depend on.
        for (H450Service* pdu : sent)
            pdu->Free();
    }
    bool SendAnswer(H450Service* pdu) override {
        // By returning false the client declines the PDU, and the service that offered it has to
        // free it.
        if (!hasCall)
            return false;
        sent.push_back(pdu);
        return true;
    }
    // Counted and not just flagged, so that a second end of the same invoke would be noticed.
    void InvokeDone() override { ++done; }

    bool hasCall;
    std::vector<H450Service*> sent;
    int done = 0;
};

int FreeBuffers() {
    int free = 0;
    // Adds up the four pools, so the total before and after a test differs if a buffer was not
    // given back, whatever its size.
    for (int pool = 0; pool < 4; ++pool)
        free += OSBuf::PoolSize(pool);
    return free;
}

TEST(SServiceTest, AnswersGoOutAsOneComponentForTheInvoke) {
    struct Case {
        const char* name;
        // Each row calls one form of the answer functions on a fresh context; the bool tells
        // whether the answer was sent.
        std::function<bool(SService&)> answer;
        APDU::ServiceType type;
        int code;
        std::string oid;
        std::string argument;
    };
    const Case cases[] = {
        {"empty result", [](SService& s) { return s.ReturnResult(); }, APDU::returnResult, 0, "", "(none)"},
        {"result with a local code", [](SService& s) { return s.ReturnResult(APDU::CallTransferIdentify, Bytes("0A")); },
         APDU::returnResult, 7, "", "0A"},
        {"result with an object identifier",
         [](SService& s) { return s.ReturnResult(MakerIdentity::OperationOid(APDU::zvMute), Bytes("0B")); },
         APDU::returnResult, 0, MakerOid(APDU::zvMute), "0B"},
        {"error with a parameter", [](SService& s) { return s.ReturnError(APDU::notAvailable, Bytes("0C 0D")); },
         APDU::returnError, 3, "", "0C 0D"},
        {"error without parameter", [](SService& s) { return s.ReturnError(APDU::callPickupIdInvalid, nullptr); },
         APDU::returnError, 2000, "", "(none)"},
        {"error with an object identifier", [](SService& s) { return s.ReturnError("1.3.6.1.4.1.6666.3.1", Bytes("0E")); },
         APDU::returnError, 0, "1.3.6.1.4.1.6666.3.1", "0E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClient client(true);
        // The answer must repeat the invoke id 42, by which the far end matches it to its request.
        SService service(42, APDU::CallTransferIdentify);
        // The client is set by hand after construction; a context without one sends nothing.
        service.client = &client;
        EXPECT_TRUE(c.answer(service));
        // Sending an answer also ends the invoke, exactly once.
        EXPECT_EQ(client.done, 1);
        ASSERT_EQ(client.sent.size(), 1u);
        H450Service& pdu = *client.sent[0];
        EXPECT_EQ(pdu.interpretation, H450Service::rejectAnyUnrecognizedInvokePdu);
        ASSERT_EQ(pdu.apdus.count, 1u);
        // As the far end reads it.
        std::unique_ptr<H450Service> got = Decode(Encode(pdu));
        APDU* apdu = First(*got);
        EXPECT_EQ(apdu->type, c.type);
        EXPECT_EQ(apdu->invokeId, 42);
        EXPECT_EQ(HexOf(apdu->argument), c.argument);
        if (c.argument != "(none)") {
            EXPECT_EQ(apdu->code, c.code);
            EXPECT_EQ(apdu->oid, c.oid);
        }
    }
}

TEST(SServiceTest, AnAnswerWithoutACallIsFreedAndTheInvokeStillEnds) {
    // Counted before the inner block and again after it, when the client and the service have been
    // destroyed and hold no more buffers.
    int before = FreeBuffers();
    {
        FakeClient client(false);
        SService service(1, APDU::CpRequest);
        service.client = &client;
        // The client refuses the PDU, so false comes back. The parameter buffer must still return
        // to its pool, and InvokeDone must still be called, or the invoke would stay open.
        EXPECT_FALSE(service.ReturnError(APDU::notAvailable, Bytes("01 02")));
        EXPECT_EQ(client.done, 1);
        EXPECT_TRUE(client.sent.empty());
    }
    EXPECT_EQ(FreeBuffers(), before);
}

TEST(SServiceTest, AContextAnswersOnlyOnce) {
    int before = FreeBuffers();
    {
        FakeClient client(true);
        SService service(3, APDU::CpRequest);
        service.client = &client;
        EXPECT_TRUE(service.ReturnResult(APDU::CpRequest, Bytes("03")));
        // The second answer sends nothing and does not end a later invoke.
        EXPECT_FALSE(service.ReturnError(APDU::notAvailable, Bytes("01 02")));
        // A refused second answer gives false, and done stays at 1. The buffer passed with it has
        // to be freed as well, as the count after the block shows.
        EXPECT_FALSE(service.ReturnResult());
        EXPECT_EQ(client.done, 1);
        EXPECT_EQ(client.sent.size(), 1u);
    }
    EXPECT_EQ(FreeBuffers(), before);
}

TEST(SServiceTest, AContextOfNoClientDoesNothingWhenAnswered) {
    int before = FreeBuffers();
    SService service(1, "1.2.3");
    EXPECT_STREQ(service.Oid(), "1.2.3");
    // A context made from an object identifier has the local code 0, as a component has.
    EXPECT_EQ(service.code, 0);
    EXPECT_FALSE(service.ReturnResult());
    // Each form that takes a buffer owns it from the call on, even when there is no client to
    // answer through; otherwise the four buffers here would be missing from the count.
    EXPECT_FALSE(service.ReturnResult(1, Bytes("01")));
    EXPECT_FALSE(service.ReturnResult("1.2.3", Bytes("01")));
    EXPECT_FALSE(service.ReturnError(1, Bytes("01")));
    EXPECT_FALSE(service.ReturnError("1.2.3", Bytes("01")));
    EXPECT_EQ(FreeBuffers(), before);
}

TEST(SServiceTest, ContextsAreCountedWhileAlive) {
    // The count is shared by the whole process, so the test compares it with its starting value
    // and does not assume zero.
    int before = SService::serviceCount;
    {
        SService a(1, 7);
        // Allocated with new because the APDU below takes ownership and deletes it; a context on
        // the stack, such as a, must not be handed over like this.
        auto* b = new SService(2, "1.2");
        EXPECT_EQ(SService::serviceCount.load(), before + 2);
        // A received invoke's APDU owns its context.
        std::unique_ptr<APDU> invoke(APDU::Invoke(2, "1.2", nullptr));
        invoke->service = b;
    }
    // By now a has left its scope and the APDU has taken b with it: from before + 2 the count is
    // back at before.
    EXPECT_EQ(SService::serviceCount.load(), before);
}

}  // namespace
