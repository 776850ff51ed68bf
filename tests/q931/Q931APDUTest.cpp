// The remote-operation components of Facility elements: what each kind is
// written as, byte by byte; what is read back, in the forms we write and in
// the older forms still met; the names of operations, errors and problems;
// and components that are cut short, too long or malformed.

#include "kernel/OSBuf.h"
#include "q931/Q931APDU.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is not freed by the tests: it is handed to the APDU being made, and they delete just
// that. The length passes through an unsigned short, so test data must stay below 65536 octets.
OSBuf* Buf(const Bytes& bytes) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(bytes.size()) + 16);
    buf->PushData(bytes.data(), static_cast<unsigned short>(bytes.size()));
    return buf;
}

// A refused encoding becomes an empty vector. No expected encoding in these tests is empty, since
// even an APDU of no type writes its profile octet, so a refusal shows up as a mismatch.
Bytes Encode(const Q931APDU& apdu, int size = 1024) {
    std::vector<unsigned char> out(static_cast<size_t>(size));
    int n = apdu.Encode(out.data(), size);
    if (n < 0)
        return {};
    return Bytes(out.begin(), out.begin() + n);
}

// A missing argument and one of length 0 both come back empty, so comparisons through this helper
// do not tell them apart.
Bytes Argument(const Q931APDU& apdu) {
    if (apdu.argument == nullptr)
        return {};
    return Bytes(apdu.argument->data, apdu.argument->data + apdu.argument->length);
}

// Holds a maker instead of a finished APDU, so each one is created inside the loop, under its own
// trace, and deleted there.
struct Written {
    const char* name;
    std::function<Q931APDU*()> make;
    Bytes bytes;
};

// In the first case 0x91 is the profile, 0xA1 the invoke tag and 8 the length of what follows:
// three octets for id 5, three for operation 12 and two for the argument. Integers take the fewest
// octets that keep them positive: 300 is 01 2C, while 200 needs 00 C8 because C8 alone has its
// sign bit set. A reject problem is split in two: 514 is 2 * 256 + 2, written as tag 0x82 with
// value 2.
TEST(Q931APDUTest, EachKindIsWrittenInTheStandardForm) {
    const Written cases[] = {
        {"invoke 12 with id 5", [] { return Q931APDU::Invoke(5, 12, Buf({0x30, 0x00})); },
         {0x91, 0xA1, 0x08, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0C, 0x30, 0x00}},
        {"invoke id 300", [] { return Q931APDU::Invoke(300, 3, nullptr); },
         {0x91, 0xA1, 0x07, 0x02, 0x02, 0x01, 0x2C, 0x02, 0x01, 0x03}},
        {"operation 200 takes a zero octet", [] { return Q931APDU::Invoke(1, 200, nullptr); },
         {0x91, 0xA1, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0xC8}},
        {"invoke with a linked id", [] { return Q931APDU::Invoke(7, 2, 6, nullptr); },
         {0x91, 0xA1, 0x09, 0x02, 0x01, 0x07, 0x80, 0x01, 0x02, 0x02, 0x01, 0x06}},
        {"invoke 0", [] { return Q931APDU::Invoke(0, 0, nullptr); },
         {0x91, 0xA1, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}},
        {"empty return result", [] { return Q931APDU::ReturnResult(9); }, {0x91, 0xA2, 0x03, 0x02, 0x01, 0x09}},
        {"return result with its result", [] { return Q931APDU::ReturnResult(9, 6, Buf({0x05, 0x00})); },
         {0x91, 0xA2, 0x0A, 0x02, 0x01, 0x09, 0x30, 0x05, 0x02, 0x01, 0x06, 0x05, 0x00}},
        {"return error", [] { return Q931APDU::ReturnError(4, 24, nullptr); },
         {0x91, 0xA3, 0x06, 0x02, 0x01, 0x04, 0x02, 0x01, 0x18}},
        {"reject without invoke id", [] { return Q931APDU::Reject(257); },
         {0x91, 0xA4, 0x05, 0x05, 0x00, 0x81, 0x01, 0x01}},
        {"reject of invoke 130", [] { return Q931APDU::Reject(130, 514); },
         {0x91, 0xA4, 0x07, 0x02, 0x02, 0x00, 0x82, 0x82, 0x01, 0x02}},
        {"no type", [] { return new Q931APDU(Q931APDU::kNone, 1, -1); }, {0x91}},
    };
    for (const Written& c : cases) {
        SCOPED_TRACE(c.name);
        Q931APDU* apdu = c.make();
        // EXPECT and not ASSERT, so a mismatch still reaches the delete and the remaining cases.
        EXPECT_EQ(Encode(*apdu), c.bytes);
        delete apdu;
    }
}

TEST(Q931APDUTest, ALongArgumentTakesALongFormLengthAndAnAreaTooSmallIsRefused) {
    // Round brackets matter: this is 150 octets of value 4, where braces would make a vector of
    // two octets.
    Bytes argument(150, 0x04);
    Q931APDU* apdu = Q931APDU::Invoke(1, 12, Buf(argument));
    Bytes out = Encode(*apdu);
    // One profile octet, three for tag and length, six for the two integers, then the argument.
    // The content is 6 + 150 = 156 octets, too many for the short form's limit of 127, so the
    // length is written as 0x81 followed by 156. ASSERT guards the indexing below.
    ASSERT_EQ(out.size(), 1u + 3u + 6u + 150u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0x91, 0xA1, 0x81}));
    EXPECT_EQ(out[3], 156);
    // Read back through the long form.
    Q931APDU back(out.data(), static_cast<int>(out.size()));
    EXPECT_TRUE(back.Decoded());
    EXPECT_EQ(Argument(back), argument);
    // The area given is never written past.
    std::vector<unsigned char> small(40, 0xEE);
    // The whole encoding needs 160 octets. The vector is larger than the size passed in, so octet
    // 30, the first one outside the stated area, can be checked for its fill value.
    EXPECT_EQ(apdu->Encode(small.data(), 30), -1);
    EXPECT_EQ(small[30], 0xEE);
    delete apdu;
}

// Expected fields after decoding: -1 stands for an absent invoke or linked id, a null oid for an
// operation not given by identifier, and 0 for opcode or problem where the component carries none.
struct Read {
    const char* name;
    Bytes bytes;
    int type;
    int invokeId;
    int linkedId;
    int opcode;
    const char* oid;
    Bytes argument;
    int problem;
};

// Operation 200 is accepted as the single octet C8 and is not taken as negative. In the identifier
// case 04 gives the first two arcs 0.4, 00 the third, and 82 71 gives 2 * 128 + 113 = 369,
// followed by 1.1. Linked ids and problems are read under both the 0x80 and the 0xA0 style of tag.
// In the last case the component's length of 6 ends before the two FF octets, so the argument
// stays empty.
TEST(Q931APDUTest, ComponentsAreReadInTheFormsWeWriteAndInTheOlderOnes) {
    const Read cases[] = {
        {"invoke with argument", {0x91, 0xA1, 0x08, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0C, 0x30, 0x00},
         Q931APDU::kInvoke, 5, -1, 12, nullptr, {0x30, 0x00}, 0},
        {"operation 200 as one octet", {0x91, 0xA1, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0xC8},
         Q931APDU::kInvoke, 1, -1, 200, nullptr, {}, 0},
        {"operation 200 with its zero octet", {0x91, 0xA1, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0xC8},
         Q931APDU::kInvoke, 1, -1, 200, nullptr, {}, 0},
        {"linked id, implicit", {0x91, 0xA1, 0x09, 0x02, 0x01, 0x07, 0x80, 0x01, 0x02, 0x02, 0x01, 0x06},
         Q931APDU::kInvoke, 7, 2, 6, nullptr, {}, 0},
        {"linked id, constructed", {0x91, 0xA1, 0x09, 0x02, 0x01, 0x07, 0xA0, 0x01, 0x02, 0x02, 0x01, 0x06},
         Q931APDU::kInvoke, 7, 2, 6, nullptr, {}, 0},
        {"operation identifier",
         {0x91, 0xA1, 0x0B, 0x02, 0x01, 0x03, 0x06, 0x06, 0x04, 0x00, 0x82, 0x71, 0x01, 0x01},
         Q931APDU::kInvoke, 3, -1, 0, "0.4.0.369.1.1", {}, 0},
        {"result in a SEQUENCE", {0x91, 0xA2, 0x0A, 0x02, 0x01, 0x09, 0x30, 0x05, 0x02, 0x01, 0x06, 0x05, 0x00},
         Q931APDU::kReturnResult, 9, -1, 6, nullptr, {0x05, 0x00}, 0},
        {"result in [0]", {0x91, 0xA2, 0x08, 0x02, 0x01, 0x09, 0xA0, 0x03, 0x02, 0x01, 0x06},
         Q931APDU::kReturnResult, 9, -1, 6, nullptr, {}, 0},
        {"empty result", {0x91, 0xA2, 0x03, 0x02, 0x01, 0x09}, Q931APDU::kReturnResult, 9, -1, 0, nullptr, {}, 0},
        {"error with parameter", {0x91, 0xA3, 0x08, 0x02, 0x01, 0x04, 0x02, 0x01, 0x18, 0x05, 0x00},
         Q931APDU::kReturnError, 4, -1, 24, nullptr, {0x05, 0x00}, 0},
        {"reject, implicit", {0x91, 0xA4, 0x05, 0x05, 0x00, 0x81, 0x01, 0x01}, Q931APDU::kReject, -1, -1, 0, nullptr,
         {}, 257},
        {"reject, constructed", {0x91, 0xA4, 0x06, 0x02, 0x01, 0x05, 0xA2, 0x01, 0x02}, Q931APDU::kReject, 5, -1, 0,
         nullptr, {}, 514},
        {"nothing past the component is taken",
         {0x91, 0xA1, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0C, 0xFF, 0xFF}, Q931APDU::kInvoke, 5, -1, 12, nullptr,
         {}, 0},
    };
    for (const Read& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor does the decoding, and Decoded tells whether it succeeded.
        Q931APDU apdu(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_TRUE(apdu.Decoded());
        EXPECT_EQ(apdu.type, c.type);
        EXPECT_EQ(apdu.invokeId, c.invokeId);
        EXPECT_EQ(apdu.linkedId, c.linkedId);
        EXPECT_EQ(apdu.opcode, c.opcode);
        // Null on either side is turned into an empty string first, as a std::string must not be
        // built from a null pointer.
        EXPECT_EQ(apdu.opcodeText != nullptr ? std::string(apdu.opcodeText) : "", c.oid != nullptr ? c.oid : "");
        EXPECT_EQ(Argument(apdu), c.argument);
        EXPECT_EQ(apdu.problem, c.problem);
    }
}

// Lengths are checked at each level: 0x20 claims 32 octets where three follow, and an id length of
// 5 exceeds its component. The five-octet id is 0x80000000, one above the largest signed 32-bit
// value. The arc 9F FF FF FF 7F carries 33 significant bits, and the arc ending in 82 still has
// its continuation bit set with no octet after it. Problem tag 0x84 would be category 4, while the
// named categories run from 0 to 3.
TEST(Q931APDUTest, MalformedComponentsAreRefusedWithADumpAndNeverReadPastTheirEnd) {
    const std::pair<const char*, Bytes> cases[] = {
        {"profile only", {0x91}},
        {"unknown component tag", {0x91, 0xA5, 0x03, 0x02, 0x01, 0x01}},
        {"length beyond the element", {0x91, 0xA1, 0x20, 0x02, 0x01, 0x05}},
        {"invoke id length beyond the component", {0x91, 0xA1, 0x03, 0x02, 0x05, 0x01}},
        {"invoke id of five octets", {0x91, 0xA1, 0x0A, 0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01}},
        {"invoke id of no octets", {0x91, 0xA1, 0x05, 0x02, 0x00, 0x02, 0x01, 0x01}},
        {"not an integer where the id goes", {0x91, 0xA1, 0x06, 0x04, 0x01, 0x05, 0x02, 0x01, 0x01}},
        {"no operation", {0x91, 0xA1, 0x03, 0x02, 0x01, 0x05}},
        {"operation of another type", {0x91, 0xA1, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x01}},
        {"identifier whose last arc goes on", {0x91, 0xA1, 0x07, 0x02, 0x01, 0x05, 0x06, 0x02, 0x04, 0x82}},
        {"identifier arc beyond 32 bits", {0x91, 0xA1, 0x0B, 0x02, 0x01, 0x05, 0x06, 0x06, 0x04, 0x9F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"indefinite length", {0x91, 0xA1, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}},
        {"long form cut short", {0x91, 0xA1, 0x81}},
        {"reject problem of category 4", {0x91, 0xA4, 0x06, 0x02, 0x01, 0x05, 0x84, 0x01, 0x01}},
        {"reject problem value of two octets", {0x91, 0xA4, 0x07, 0x02, 0x01, 0x05, 0x81, 0x02, 0x01, 0x00}},
        {"result of another tag", {0x91, 0xA2, 0x08, 0x02, 0x01, 0x09, 0x31, 0x03, 0x02, 0x01, 0x06}},
        {"long tag form", {0x91, 0xA1, 0x06, 0x1F, 0x01, 0x05, 0x02, 0x01, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // An exact-size copy: a read past the end is caught by the sanitizer.
        std::vector<unsigned char> exact(c.second.begin(), c.second.end());
        // Emptied for each case, so that the message and dump found below come from this component
        // and not from an earlier one.
        TestConsole().Clear();
        Q931APDU apdu(exact.data(), static_cast<int>(exact.size()));
        EXPECT_FALSE(apdu.Decoded());
        EXPECT_TRUE(TestConsole().Contains("Q931APDU::Q931APDU - Failed to decode APDU!"));
        // The dump must begin at offset 0 with the profile octet, which shows that the whole
        // element is printed and not just the part that failed. On a mismatch the captured console
        // text is added to the failure.
        EXPECT_TRUE(TestConsole().Contains("0000  91 ")) << TestConsole().Text();
    }
}

// Names are looked up by number or by dotted identifier, and a value without a name gives null, so
// callers have to check before printing. Operations and errors have separate lookups: the same
// number can mean something different in each.
TEST(Q931APDUTest, OperationsErrorsAndProblemsAreNamed) {
    EXPECT_STREQ(Q931APDU::GetOpcodeString(3), "mCIDRequest");
    EXPECT_STREQ(Q931APDU::GetOpcodeString(19), "divertingLegInformation3");
    EXPECT_EQ(Q931APDU::GetOpcodeString(16), nullptr);
    EXPECT_STREQ(Q931APDU::GetOpcodeString("0.4.0.369.1.1"), "explicitEctExecute");
    EXPECT_STREQ(Q931APDU::GetOpcodeString("0.4.0.369.1.6"), "ectLoopTest");
    EXPECT_EQ(Q931APDU::GetOpcodeString("0.4.0.369.1.7"), nullptr);
    EXPECT_STREQ(Q931APDU::GetErrcodeString(48), "requestAlreadyAccepted");
    EXPECT_EQ(Q931APDU::GetErrcodeString(1), nullptr);
    EXPECT_STREQ(Q931APDU::GetErrcodeString("0.4.0.369.1.21"), "linkIdNotAssignedByNetwork");
    // A problem number is category * 256 + value, so 263 is category 1, value 7 and 772 is
    // category 3, value 4. The null entries 3, 264, 515 and 773 sit just past the last name of
    // their category, and 1024 would open a fifth category.
    const std::pair<int, const char*> problems[] = {
        {0, "unrecognizedComponent"},  {2, "badlyStructuredComponent"}, {3, nullptr},
        {257, "unrecognizedOperation"}, {263, "unexpectedLinkedOperation"}, {264, nullptr},
        {512, "unrecognizedInvocation"}, {514, "mistypedResult"},         {515, nullptr},
        {772, "mistypedParameter"},     {773, nullptr},                   {1024, nullptr},
    };
    for (const auto& p : problems) {
        SCOPED_TRACE(p.first);
        const char* name = Q931APDU::GetProblemString(p.first);
        // Null becomes "(none)" on both sides, so an unexpected null fails with readable text
        // instead of being passed to std::string.
        EXPECT_EQ(name != nullptr ? std::string(name) : "(none)", p.second != nullptr ? p.second : "(none)");
    }
}

// Twenty octets counting up from 'A' fill one line of sixteen and leave four for a second, which
// covers both a full and a partial line.
TEST(Q931APDUTest, TheHexDumpShowsSixteenOctetsALineWithTheirCharacters) {
    Bytes bytes;
    for (int i = 0; i < 20; ++i)
        bytes.push_back(static_cast<uint8_t>(0x41 + i));
    // An unprintable octet in place of 'B'; the character column must show it as a dot while the
    // hex column keeps 07.
    bytes[1] = 0x07;
    TestConsole().Clear();
    Q931APDU::HexDump(bytes.data(), static_cast<int>(bytes.size()));
    std::vector<std::string> lines = TestConsole().Writes();
    // ASSERT, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0000  41 07 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A.CDEFGHIJKLMNOP");
    // The offset is in hex, so the second line starts at 0010. The twelve missing octets are
    // padded with three spaces each, 36 in all, which keeps the character column aligned with the
    // line above.
    EXPECT_EQ(lines[1], "0010  51 52 53 54 " + std::string(12 * 3, ' ') + "QRST");
}

}  // namespace
