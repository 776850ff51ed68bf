/*
 * Checks the PER encoder and decoder in both directions, against fixed bytes and by round trips.
 * Tables of cases drive parameterised tests: each builds or names a value, sends it through a
 * stream and compares bytes, error text and the returned offset. Single tests cover what a table
 * cannot show, such as additions and alternatives an older peer does not know, the reuse of a
 * stream after a failure and the bit primitives. Types come from the Fixture module and, for real
 * constraints, from the H.225, H.245 and V.150 tables. Console output is shared by the tests, so a
 * test clears it before the step whose log it checks.
 */
#include "h323/PERStream.h"

#include "h323/Asn.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/V150_module.h"
#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// A root value typed by component c of Kinds, so that its encoding is the
// component's alone.
Asn Inline(int component) { return Asn(Fixture_module, Fixture_module.Field(1 + component)); }

// Lets a literal with zero bytes be passed along with an explicit length; as plain text it would
// end at the first zero.
const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

struct Case {
    const char* name;
    std::function<void(Asn&)> build;  // on a root value of type, or of component when type is 0
    // 0 stands for "use component instead", so a type whose id is 0 cannot be tested through this
    // field.
    int type;
    int component;
    // Written as Hex prints it, upper case with one space between octets, because the two are
    // compared as text.
    const char* hex;
};

// The bytes of each kind and constraint form.
const Case kEncodings[] = {
    {"INTEGER (0..7) in three bits", [](Asn& v) { v.Set(5); }, 0, kSmall, "A0"},
    {"INTEGER (0..255) in one aligned octet", [](Asn& v) { v.Set(255); }, 0, kOctet, "FF"},
    {"INTEGER (1..4294967295), 256: octet count in two bits, then the octet",
     [](Asn& v) { v.Set(256); }, 0, kWide, "00 FF"},
    {"INTEGER (1..4294967295), the top value", [](Asn& v) { v.Set(4294967295u); }, 0, kWide, "C0 FF FF FF FE"},
    {"INTEGER with a negative lower bound", [](Asn& v) { v.Set(-262143); }, 0, kSigned, "00 01"},
    {"unconstrained INTEGER 200 is one unsigned octet", [](Asn& v) { v.Set(200); }, 0, kUnconstrained, "01 C8"},
    {"unconstrained INTEGER -1 takes four octets", [](Asn& v) { v.Set(-1); }, 0, kUnconstrained,
     "04 FF FF FF FF"},
    {"INTEGER (1..MAX) codes the distance from its bound", [](Asn& v) { v.Set(1); }, 0, kSemi, "01 00"},
    {"extensible INTEGER inside its root", [](Asn& v) { v.Set(2833); }, 0, kExtInt, "00 0B 10"},
    {"extensible INTEGER outside its root", [](Asn& v) { v.Set(40000); }, 0, kExtInt, "80 02 9C 40"},
    {"ENUMERATED root value", [](Asn& v) { v.Set(1); }, Fixture_Colour, 0, "20"},
    {"ENUMERATED addition", [](Asn& v) { v.Set(4); }, Fixture_Colour, 0, "81"},
    {"OCTET STRING", [](Asn& v) { v.Set("AB"); }, 0, kOctets, "02 41 42"},
    {"OCTET STRING of fixed size 2, aligned, no length", [](Asn& v) { v.Set("AB"); }, 0, kPairOctets, "41 42"},
    {"NULL", [](Asn&) {}, 0, kNothing, ""},
    {"OBJECT IDENTIFIER", [](Asn& v) { v.Set("0.0.8.2250.0.6"); }, 0, kOid, "06 00 08 91 4A 00 06"},
    {"OBJECT IDENTIFIER arc 16384", [](Asn& v) { v.Set("1.2.16384"); }, 0, kOid, "04 2A 81 80 00"},
    {"empty OBJECT IDENTIFIER", [](Asn& v) { v.Set(""); }, 0, kOid, "00"},
    {"NumericString: 4-bit positions, space 0 and \"0\" 1", [](Asn& v) { v.Set(" 0"); }, 0, kNumeric, "40 01"},
    {"dialled digits: \"#\" is 0 and \"0\" is 3", [](Asn& v) { v.Set("#0"); }, 0, kDigits, "02 03"},
    {"IA5String: 8 bits a character", [](Asn& v) { v.Set("ab"); }, 0, kIa5, "02 61 62"},
    {"VisibleString (SIZE (1..10))", [](Asn& v) { v.Set("hi"); }, 0, kVisible, "10 68 69"},
    {"PrintableString", [](Asn& v) { v.Set("A"); }, 0, kPrintable, "01 41"},
    {"GeneralString", [](Asn& v) { v.Set("\xE9"); }, 0, kGeneral, "01 E9"},
    {"BMPString: aligned, 16 bits a character", [](Asn& v) { v.Set(L"Ab"); }, 0, kBmp, "02 00 41 00 62"},
    {"SEQUENCE SIZE (1..4) OF", [](Asn& v) { v.Append("a"); }, Fixture_Strings, 0, "00 01 61"},
    {"SET OF without SIZE", [](Asn& v) { v.Append(3); v.Append(4); }, Fixture_Numbers, 0, "02 34"},
    {"CHOICE root alternative", [](Asn& v) { v.Add(2, "x"); }, Fixture_Pick, 0, "40 01 78"},
    {"CHOICE addition as an open type", [](Asn& v) { v.Add(3, true); }, Fixture_Pick, 0, "80 01 80"},
    {"CHOICE of one root alternative: no index bits", [](Asn& v) { v.Add(0, 7); }, Fixture_Single, 0, "07"},
    {"first of three additions: a bit map of one bit",
     [](Asn& v) { v.Add(0, true); v.Add(1, 5); }, Fixture_Additions, 0, "C0 40 01 05"},
    {"third of three additions: the bit map up to it",
     [](Asn& v) { v.Add(0, false); v.Add(3, 7); }, Fixture_Additions, 0, "81 10 01 07"},
    {"no addition present", [](Asn& v) { v.Add(0, true); }, Fixture_Additions, 0, "40"},
    {"an addition that encodes to nothing is one zero octet", [](Asn& v) { v.Add(1); }, Fixture_Wrapper, 0,
     "81 40 01 00"},
};

// The parameter is one row of kEncodings. Two rows traced: 5 in (0..7) is 101, padded to A0. In
// Additions with components 0 and 1 set, the extension bit 1, the flag 1, seven bits of 0 for a
// map of one bit, and the map bit 1 give C0 40; the addition follows as length 01 and content 05.
class PEREncodingTest : public ::testing::TestWithParam<Case> {};

// Encodes, compares with the fixed bytes, decodes into a fresh value and encodes that again. The
// second encoding catches a decoder that consumes the right number of bytes but stores the wrong
// value.
TEST_P(PEREncodingTest, EncodesAndDecodesBack) {
    const Case& c = GetParam();
    Asn value = c.type != 0 ? Asn(Fixture_module, c.type) : Inline(c.component);
    c.build(value);
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(value, &error);
    // Stops here on an encoding error, since the bytes would then say nothing about the decoder.
    ASSERT_EQ(error, "");
    EXPECT_EQ(Hex(bytes), c.hex);

    // Must be typed exactly as value was: PER carries no type information, so the decoder follows
    // the type it is given.
    Asn decoded = c.type != 0 ? Asn(Fixture_module, c.type) : Inline(c.component);
    // A last byte read only in part is not counted.
    int read = DecodeBytes(decoded, bytes, &error);
    EXPECT_EQ(error, "");
    // The size becomes an int before 1 is taken off. NULL encodes to no bytes at all, and an
    // unsigned 0 - 1 would wrap to a huge number and fail the check.
    EXPECT_GE(read, static_cast<int>(bytes.size()) - 1);
    EXPECT_LE(read, static_cast<int>(bytes.size()));
    EXPECT_EQ(Hex(EncodeBytes(decoded)), c.hex) << "the decoded value encodes to the same bytes";
}

// GoogleTest accepts only letters, digits and underscores in a case name, so the free text goes
// through CaseName. Names must also stay distinct after that, or the suite does not register.
INSTANTIATE_TEST_SUITE_P(Kinds, PEREncodingTest, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param.name); });

// Looks at the values themselves after one trip through a SEQUENCE, where a component that reads a
// bit too many or too few would shift everything behind it.
TEST(PERStreamTest, DecodedValuesHoldWhatWasSent) {
    Asn sent(Fixture_module, Fixture_Kinds);
    sent.Add(kFlag, true);
    sent.Add(kSigned, -100000);
    sent.Add(kUnconstrained, 123456);
    // 40000 lies outside the root of this extensible INTEGER, so it travels through the extension
    // bit in the middle of the other components.
    sent.Add(kExtInt, 40000);
    sent.Add(kColour, 2);
    // The content starts with a zero byte, hence the explicit length of 3.
    sent.Add(kOctets, Bytes("\x00\x01\x02"), 3);
    sent.Add(kOid, "1.3.6.1.4.1.6666.2.25");
    sent.Add(kNumeric, "12 3");
    sent.Add(kDigits, "*200#");
    sent.Add(kBmp, L"\u00E9t\u00E9");
    // Add returns the component it created, so the second Add picks alternative 1 inside it.
    sent.Add(kPick).Add(1, 65535);
    Asn& list = sent.Add(kList);
    list.Append("one");
    // An empty element still counts as an element; it is read back below as index 1.
    list.Append("");
    sent.Add(kOpen, "raw");

    std::vector<uint8_t> bytes = EncodeBytes(sent);
    Asn got(Fixture_module, Fixture_Kinds);
    // Equality with the full size shows that the decoder stopped exactly at the end of the
    // message.
    ASSERT_EQ(DecodeBytes(got, bytes), static_cast<int>(bytes.size()));
    EXPECT_TRUE(got[kFlag].Flag());
    EXPECT_EQ(got[kSigned].Number(), -100000);
    EXPECT_EQ(got[kUnconstrained].Number(), 123456);
    EXPECT_EQ(got[kExtInt].Number(), 40000);
    EXPECT_EQ(got[kColour].Number(), 2);
    ASSERT_EQ(got[kOctets].Length(), 3);
    EXPECT_EQ(got[kOctets].Bytes()[2], 2);
    EXPECT_STREQ(got[kOid].Text(), "1.3.6.1.4.1.6666.2.25");
    EXPECT_STREQ(got[kNumeric].Text(), "12 3");
    EXPECT_STREQ(got[kDigits].Text(), "*200#");
    EXPECT_EQ(std::wstring(got[kBmp].WideText()), L"\u00E9t\u00E9");
    EXPECT_EQ(got[kPick].Choice(), 1);
    EXPECT_EQ(got[kPick][1].Number(), 65535);
    EXPECT_STREQ(got[kList][1u].Text(), "");
    EXPECT_EQ(got[kOpen].Kind(), ASN_OPEN_TYPE);
    EXPECT_EQ(got[kOpen].Length(), 3);
    // Never added to sent, so it has to come back as absent and not as a zero.
    EXPECT_FALSE(got.Contains(kSmall));
}

// Kinds with every component, and with its additions present or absent.
Asn FullKinds(bool addA, bool addB, bool addC) {
    // The three flags decide only which additions are present; the other components are the same
    // each time, so differences between runs come from the additions.
    Asn v(Fixture_module, Fixture_Kinds);
    v.Add(kFlag, false);
    v.Add(kSmall, 7);
    v.Add(kOctet, 0);
    v.Add(kWide, 70000);
    // The far end from -262143, which the encoding table codes as a distance of 1 from the lower
    // bound -262144.
    v.Add(kSigned, 262143);
    v.Add(kUnconstrained, 0);
    v.Add(kSemi, 1000);
    v.Add(kExtInt, 32768);
    v.Add(kColour, 0);
    v.Add(kOctets, "");
    v.Add(kPairOctets, "zz");
    v.Add(kNothing);
    v.Add(kOid, "2.100.3");
    v.Add(kNumeric, "");
    v.Add(kPrintable, "Tyx (1)");
    v.Add(kVisible, "~");
    v.Add(kIa5, "line\r\n");
    v.Add(kGeneral, "\xFF");
    v.Add(kDigits, ",");
    v.Add(kBmp, L"x");
    v.Add(kList).Append("a");
    // An empty collection: present in the message, with a count of zero.
    v.Add(kSet);
    v.Add(kPick).Add(0);
    v.Add(kOpen, "");
    if (addA)
        v.Add(kAddA, 200);
    if (addB)
        v.Add(kAddB).Add(2, "later");
    if (addC)
        v.Add(kAddC, true);
    // A BIT STRING value can only come from a decoder.
    Asn bits = Inline(kBits);
    // The length 3, then the bits 101 at the top of an aligned octet, which gives A0.
    DecodeBytes(bits, FromHex("03 A0"));
    // bits is a local that ends with this function while v is returned, so true is passed here;
    // the calls that pass a value from Asn::Alloc use false.
    v.Add(kBits, bits, true);
    Asn fixed = Inline(kFixedBits);
    // No length octet here, since a fixed size is not sent: both octets are content.
    DecodeBytes(fixed, FromHex("FF F0"));
    v.Add(kFixedBits, fixed, true);
    return v;
}

TEST(PERStreamTest, EveryKindRoundTripsWithAdditionsPresentOrAbsent) {
    // The row with only the last addition matters most: the bit map must then hold zeros for the
    // absent ones before it.
    const bool additions[][3] = {{false, false, false}, {true, false, false}, {false, false, true},
                                 {false, true, false},  {true, true, true}};
    for (const auto& a : additions) {
        // Names the failing combination, as the checks inside the loop are the same for each.
        SCOPED_TRACE(testing::Message() << "additions " << a[0] << a[1] << a[2]);
        Asn sent = FullKinds(a[0], a[1], a[2]);
        std::string error;
        std::vector<uint8_t> bytes = EncodeBytes(sent, &error);
        ASSERT_EQ(error, "");
        Asn got(Fixture_module, Fixture_Kinds);
        ASSERT_EQ(DecodeBytes(got, bytes, &error), static_cast<int>(bytes.size())) << error;
        // Together with the three Contains checks, this catches a component that is invented or
        // lost in decoding.
        EXPECT_EQ(got.Count(), sent.Count());
        EXPECT_EQ(got.Contains(kAddA), a[0]);
        EXPECT_EQ(got.Contains(kAddB), a[1]);
        EXPECT_EQ(got.Contains(kAddC), a[2]);
        EXPECT_EQ(got[kBits].Length(), 3);
        EXPECT_EQ(got[kBits].Bytes()[0], 0xA0);
        EXPECT_EQ(got[kFixedBits].Bytes()[1], 0xF0);
        EXPECT_STREQ(got[kOid].Text(), "2.100.3");
        EXPECT_EQ(Hex(EncodeBytes(got)), Hex(bytes));
    }
}

// KindsV1 stands for a peer whose table ends at the first addition. Each addition is sent with its
// own length, so the decoder can step over the others without knowing their types.
TEST(PERStreamTest, AnOlderPeerSkipsAdditionsItDoesNotKnow) {
    Asn sent = FullKinds(true, true, true);
    std::vector<uint8_t> bytes = EncodeBytes(sent);
    Asn older(Fixture_module, Fixture_KindsV1);
    std::string error;
    // The full size is expected although two additions were not understood: the skipped bytes
    // count as read, or whatever follows in a larger message would be misread.
    EXPECT_EQ(DecodeBytes(older, bytes, &error), static_cast<int>(bytes.size()));
    EXPECT_EQ(error, "");
    EXPECT_EQ(older[kAddA].Number(), 200);
    EXPECT_FALSE(older.Contains(kAddB));
    EXPECT_FALSE(older.Contains(kAddC));
    EXPECT_EQ(older[kPrintable].Text(), std::string("Tyx (1)"));
}

// Alternative 3 is an addition in Pick and unknown to PickV1. The value keeps the index and the
// raw content, so a relay can pass the message on unchanged.
TEST(PERStreamTest, AnUnknownChoiceAlternativeIsLoggedAndSentOnAsItCame) {
    Asn sent(Fixture_module, Fixture_Pick);
    sent.Add(3, true);
    std::vector<uint8_t> bytes = EncodeBytes(sent);
    Asn older(Fixture_module, Fixture_PickV1);
    // Drops earlier output, so that the text found below was written by this decoding.
    TestConsole().Clear();
    std::string error;
    EXPECT_EQ(DecodeBytes(older, bytes, &error), 3);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(TestConsole().Contains("Unknown extension 3 at pos 0"));
    // No alternative the table knows, but its index and bytes are kept.
    EXPECT_EQ(older.Choice(), -1);
    // The unknown content is held as the first child, at position 0, and its tag carries the index
    // that was received. Choice() cannot tell, as it answers -1.
    EXPECT_EQ(older.Get(0u).Tag(), 3);
    EXPECT_EQ(Hex(EncodeBytes(older)), Hex(bytes));
    // Copying has to carry the kept index and bytes along too.
    Asn copy(older);
    EXPECT_EQ(Hex(EncodeBytes(copy)), Hex(bytes));
    TestConsole().Clear();
    copy.Print(0);
    // The one content octet 80 appears as hex, then as a dot because it is not a printable
    // character.
    EXPECT_TRUE(TestConsole().Contains("<Unknown alternative 3> (80 - .)"));
}

struct Failure {
    const char* name;
    std::function<void(Asn&)> build;
    // As in Case, 0 means that component names the type.
    int type;
    int component;
    const char* error;
};

// Returns a temporary, so c_str() on it is valid only within the calling expression.
std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Values the encoder must refuse. Two limits by number: lengths from 16384 on would need the
// fragmented form, so 16384 fails where 16383 is the largest two-octet length; and an addition of
// 1599 bytes plus its two length octets makes 1601, one more than the open-type area of 1600. The
// raw ASN_NULL alternatives are built by hand because the table offers no type for those indexes.
const Failure kEncodeFailures[] = {
    {"missing mandatory component", [](Asn& v) { v.Add(1, 5); }, Fixture_Mandatory, 0, "missing mandatory field!"},
    {"CHOICE without alternative", [](Asn&) {}, Fixture_Pick, 0,
     "EncodeChoice encountered an empty CHOICE or an invalid tag!"},
    {"alternative beyond a closed CHOICE",
     [](Asn& v) { v.Add(2, *Asn::Alloc(ASN_NULL), false); }, Fixture_NonExt, 0, "tag too big!"},
    {"alternative beyond every known one",
     [](Asn& v) { v.Add(4, *Asn::Alloc(ASN_NULL), false); }, Fixture_Pick, 0, "tag too big!"},
    {"negative enumeration", [](Asn& v) { v.Set(-1); }, Fixture_Colour, 0, "value too big!"},
    {"INTEGER above its range", [](Asn& v) { v.Set(8); }, 0, kSmall, "INTEGER value out of range!"},
    {"INTEGER below its range", [](Asn& v) { v.Set(-262145); }, 0, kSigned, "INTEGER value out of range!"},
    {"INTEGER below its lower bound", [](Asn& v) { v.Set(0); }, 0, kSemi, "INTEGER value out of range!"},
    {"fixed OCTET STRING of another size", [](Asn& v) { v.Set("ABC"); }, 0, kPairOctets,
     "OctetString length out of range!"},
    {"NumericString too long", [](Asn& v) { v.Set("12345"); }, 0, kNumeric, "ContrainedString length out of range!"},
    {"VisibleString too short", [](Asn& v) { v.Set(""); }, 0, kVisible, "ContrainedString length out of range!"},
    {"character outside the alphabet", [](Asn& v) { v.Set("12a"); }, 0, kDigits,
     "ConstrainedString invalid character for this string type"},
    {"BMPString too short", [](Asn& v) { v.Set(L""); }, 0, kBmp, "BMPString length out of range!"},
    {"SEQUENCE OF beyond its SIZE",
     [](Asn& v) { for (int i = 0; i < 5; ++i) v.Append("x"); }, Fixture_Strings, 0, "SequenceOf count out of range!"},
    {"SEQUENCE OF below its SIZE", [](Asn&) {}, Fixture_Strings, 0, "SequenceOf count out of range!"},
    {"identifier of one arc", [](Asn& v) { v.Set("1"); }, 0, kOid, "OBJECT IDENTIFIER invalid!"},
    {"identifier with a letter", [](Asn& v) { v.Set("1.2.x"); }, 0, kOid, "OBJECT IDENTIFIER invalid!"},
    {"identifier with a first arc of 3", [](Asn& v) { v.Set("3.1"); }, 0, kOid, "OBJECT IDENTIFIER invalid!"},
    {"identifier arc above 32 bits", [](Asn& v) { v.Set("1.2.4294967296"); }, 0, kOid,
     "OBJECT IDENTIFIER arc too big!"},
    {"length of 16384", [](Asn& v) { v.Set(Repeat('a', 16384).c_str()); }, 0, kOctets, "unsupported length type!"},
    {"addition larger than its open-type area",
     [](Asn& v) { v.Add(0, Repeat('b', 1599).c_str()); }, Fixture_Wrapper, 0, "Write overrun"},
};

class PEREncodeFailureTest : public ::testing::TestWithParam<Failure> {};

// Uses a PERStream directly, not EncodeBytes, because the offset of the failure and the conversion
// by Result are checked as well.
TEST_P(PEREncodeFailureTest, FailsWithItsText) {
    const Failure& f = GetParam();
    Asn value = f.type != 0 ? Asn(Fixture_module, f.type) : Inline(f.component);
    f.build(value);
    // Larger than the longest case, 16384 bytes and a length, so a "Write overrun" here comes from
    // the open-type area and not from this buffer.
    std::vector<uint8_t> buffer(20000);
    PERStream stream(buffer.data(), static_cast<int>(buffer.size()));
    TestConsole().Clear();
    int result = stream.Encode(value);
    // Fatal, because the checks below rely on an error being set.
    ASSERT_NE(stream.Error(), nullptr);
    EXPECT_STREQ(stream.Error(), f.error);
    // The result is the negated offset. An error at offset 0 therefore yields 0, so the result
    // alone does not prove a failure; Result or Error has to be asked.
    EXPECT_EQ(result, -stream.ErrorAt());
    // A failure at offset 0 comes back as 0; its result is negative all the same.
    EXPECT_EQ(stream.Result(result), stream.ErrorAt() == 0 ? -1 : result);
    std::vector<std::string> writes = TestConsole().Writes();
    // Exactly one line per failure, even when it arises deep inside nested values and passes
    // through several levels on its way out.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), std::string("PER Error ") + f.error), 1);
}

INSTANTIATE_TEST_SUITE_P(Errors, PEREncodeFailureTest, ::testing::ValuesIn(kEncodeFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return CaseName(info.param.name); });

// The counterpart to the 1599-byte failure: 1598 + 2 = 1600 just fits.
TEST(PERStreamTest, AnAdditionThatFillsItsAreaExactlyIsSent) {
    Asn value(Fixture_module, Fixture_Wrapper);
    value.Add(0, Repeat('b', 1598).c_str());  // a two-octet length and 1598 bytes
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(value, &error);
    EXPECT_EQ(error, "");
    // Two octets for the extension bit and bit map, two for the open type's length, since 1600
    // does not fit in seven bits, and then the 1600 octets of content.
    EXPECT_EQ(bytes.size(), 2u + 2u + 1600u);
}

TEST(PERStreamTest, AnInvalidCharacterIsLogged) {
    Asn value = Inline(kDigits);
    value.Set("12a");
    TestConsole().Clear();
    EncodeBytes(value);
    // The alphabet is printed in character order, "#*,0123456789". The position in this list is
    // what gets sent, which is why "#" is 0 and "0" is 3.
    EXPECT_TRUE(TestConsole().Contains(
        "PERStream::EncodeConstrainedString - invalid char (a) from string (12a), valid chars (#*,0123456789)"));
}

// "ABCD" needs five octets, one for the length and four of content. The length goes into octet 0,
// and the content no longer fits from offset 1, which is the offset reported.
TEST(PERStreamTest, WritingPastTheBufferFailsAtItsOffset) {
    Asn value = Inline(kOctets);
    value.Set("ABCD");
    unsigned char buffer[3];
    PERStream stream(buffer, sizeof buffer);
    EXPECT_EQ(stream.Encode(value), -1);
    EXPECT_STREQ(stream.Error(), "Write overrun");
    EXPECT_EQ(stream.ErrorAt(), 1);
    // A later call starts afresh.
    value.Set("AB");
    // The length and two bytes fill the three octets exactly, so this also checks that the last
    // octet is usable and that the stream went back to its start.
    EXPECT_EQ(stream.Result(stream.Encode(value)), 3);
    EXPECT_EQ(stream.Error(), nullptr);
}

// Like Failure, but the input is a message in hex instead of a function that builds a value.
struct DecodeFailure {
    const char* name;
    int type;
    int component;
    // A std::string, unlike the other texts, because NestedNodes composes one row's input at run
    // time.
    std::string hex;
    const char* error;
};

// Each level is 80 00, where the top bit announces a nested node; the closing 00 00 is a node
// without one. NestedNodes(40) is therefore 82 octets.
std::string NestedNodes(int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i)
        hex += "80 00 ";
    return hex + "00 00";
}

// Some inputs by number: 90 80 80 80 00 is the arc 4294967296, the first above 32 bits. 60 is
// extension bit 0 and index 3 where the root ends at 2. In 20 B0 the length is 1 and the position
// 11, while space and ten digits fill 0 to 10. BF FF announces 16383 values in a two-octet buffer;
// values that take no bits would never reach its end, so the count itself has to be refused.
const DecodeFailure kDecodeFailures[] = {
    {"empty buffer", Fixture_Additions, 0, "", "Read underrun"},
    {"recursion beyond the bound", Fixture_Node, 0, NestedNodes(100), "nesting too deep!"},
    {"identifier arc above 32 bits", 0, kOid, "06 2A 90 80 80 80 00", "OBJECT IDENTIFIER arc too big!"},
    {"identifier ending inside an arc", 0, kOid, "02 2A 81", "OBJECT IDENTIFIER invalid!"},
    {"text longer than the buffer", 0, kIa5, "64 61 62 63", "Read underrun"},
    {"octets longer than the buffer", 0, kOctets, "05 01 02", "Read underrun"},
    {"alphabet position beyond the alphabet", 0, kDigits, "00 F0",
     "ConstrainedString invalid character for this string type"},
    {"NumericString position beyond the alphabet", 0, kNumeric, "20 B0",
     "ConstrainedString invalid character for this string type"},
    {"length beyond a SIZE constraint", 0, kNumeric, "A0 00 00", "ContrainedString length out of range!"},
    {"enumeration beyond the root", Fixture_Colour, 0, "60", "value too big!"},
    {"alternative beyond the root", Fixture_NonExt, 0, "", "Read underrun"},
    {"addition read past its own length", Fixture_Additions, 0, "80 40 00 05", "Extension overrun"},
    {"addition longer than the buffer", Fixture_Additions, 0, "80 40 05 01", "Read underrun"},
    {"length form of fragments", 0, kOctets, "C1 00", "unsupported length type!"},
    {"more values than the buffer could carry", Fixture_Nulls, 0, "BF FF", "too many values!"},
    {"normally small number of five octets", Fixture_Colour, 0, "C0 05 01 01 01 01 01", "unsupported length!"},
};

// A value typed by a component of a module's type.
Asn Member(const AsnModule& module, int type, int component) {
    // Component numbers count from 0 within a type, while Field takes an index into the whole
    // module, so the type's first field is added. Inline does the same for Kinds with a fixed 1.
    return Asn(module, module.Field(module.Type(type)->firstField + component));
}

struct Received {
    const char* name;
    // A function and not a value, because the test needs two fresh values of the same type.
    std::function<Asn()> make;
    std::string hex;
    const char* error;  // empty: the value is taken and encodes to the same bytes
};

// What a peer may send outside the constraints: refused where X.691 has no
// room for it, taken through the extension bit where it has.
const Received kReceived[] = {
    {"n401 of 9473 where (1..4095)", [] { return Member(H245_module, H245_V76HDLCParameters, H245::V76HDLCParameters::n401); },
     "25 00", "INTEGER value out of range!"},
    {"n401 of 4095", [] { return Member(H245_module, H245_V76HDLCParameters, H245::V76HDLCParameters::n401); }, "0F FE", ""},
    {"audio bit rate of 515 where (1..448)",
     [] { return Member(H245_module, H245_IS11172AudioCapability, H245::IS11172AudioCapability::bitRate); }, "02 02",
     "INTEGER value out of range!"},
    {"H.263 maximum bit rate in four octets where three hold (1..192400)",
     [] { return Member(H245_module, H245_H263VideoCapability, H245::H263VideoCapability::maxBitRate); }, "C0 80 00 00 00",
     "INTEGER value out of range!"},
    {"H.263 maximum bit rate of 192400",
     [] { return Member(H245_module, H245_H263VideoCapability, H245::H263VideoCapability::maxBitRate); }, "80 02 EF 8F", ""},
    {"V.150.1 window size of 36 where (8..32)",
     [] { return Member(V150_module, V150_V150MoIPCapability_sprtParameters,
                           V150::V150MoIPCapability_sprtParameters::maxWindowSizeChannel2); }, "E0",
     "INTEGER value out of range!"},
    {"(1..4294967295) one above its top", [] { return Inline(kWide); }, "C0 FF FF FF FF",
     "INTEGER value out of range!"},
    {"extensible INTEGER above its root without the extension bit", [] { return Inline(kExtInt); }, "00 FF FF",
     "INTEGER value out of range!"},
    {"extensible INTEGER above its root through the extension bit", [] { return Inline(kExtInt); },
     "80 03 01 00 00", ""},
    {"(1..MAX) beyond 32 bits", [] { return Inline(kSemi); }, "04 FF FF FF FF", "INTEGER value out of range!"},
    {"unconstrained INTEGER of five octets", [] { return Inline(kUnconstrained); }, "05 01 00 00 00 00",
     "INTEGER value out of range!"},
    {"enumeration addition beyond 32 bits", [] { return Asn(Fixture_module, Fixture_Colour); },
     "C0 04 FF FF FF FF", "value too big!"},
    {"the largest enumeration addition", [] { return Asn(Fixture_module, Fixture_Colour); }, "C0 04 7F FF FF FC",
     ""},
    {"VisibleString of 16 where (1..10)", [] { return Inline(kVisible); }, "F0", "ContrainedString length out of range!"},
    {"unknown alternative beyond 32 bits", [] { return Asn(Fixture_module, Fixture_PickV1); },
     "C0 04 FF FF FF FF 01 00", "tag too big"},
};

class PERReceivedTest : public ::testing::TestWithParam<Received> {};

// A constrained number is sent as its distance from the lower bound in a field that can often hold
// more than the range. For n401, 25 00 is 9472 + 1 = 9473, above 4095, while 0F FE gives 4095. For
// the window size, E0 starts with 11100, so 28 + 8 = 36, above 32. The decoder has to check the
// range after adding the bound.
TEST_P(PERReceivedTest, IsRefusedOrEncodesAgain) {
    const Received& r = GetParam();
    Asn value = r.make();
    std::string error;
    int result = DecodeBytes(value, FromHex(r.hex), &error);
    EXPECT_EQ(error, r.error);
    if (*r.error != 0) {
        // Not strictly below zero, because a failure at offset 0 returns 0.
        EXPECT_LE(result, 0);
        // A refused value has nothing further to compare.
        return;
    }
    std::string again;
    std::vector<uint8_t> bytes = EncodeBytes(value, &again);
    EXPECT_EQ(again, "");
    Asn back = r.make();
    EXPECT_GT(DecodeBytes(back, bytes), 0);
    EXPECT_EQ(Hex(EncodeBytes(back)), Hex(bytes));
    // The accepted rows are all numbers, so comparing Number is enough to show that the value
    // survived.
    EXPECT_EQ(back.Number(), value.Number());
}

INSTANTIATE_TEST_SUITE_P(Constraints, PERReceivedTest, ::testing::ValuesIn(kReceived),
                         [](const ::testing::TestParamInfo<Received>& info) { return CaseName(info.param.name); });

// An addition is sent as its index after the root, and the root holds 0 to 2, so decoding adds 3.
// 7FFFFFFC + 3 is exactly INT32_MAX; a larger index would leave the int range and could pass for a
// root value or a negative one.
TEST(PERStreamTest, AnEnumerationAdditionStaysAboveEveryRootValue) {
    Asn value(Fixture_module, Fixture_Colour);
    ASSERT_GT(DecodeBytes(value, FromHex("C0 04 7F FF FF FC")), 0);
    EXPECT_EQ(value.Number(), INT32_MAX);
    Asn first(Fixture_module, Fixture_Colour);
    // Extension bit 1 and index 0: the first addition, which is 3.
    ASSERT_GT(DecodeBytes(first, FromHex("80")), 0);
    EXPECT_EQ(first.Number(), 3);
}

TEST(PERStreamTest, ACapabilitySetWithAnUnknownCapabilityEncodesAgain) {
    // A newer peer's capability: an alternative beyond those of the table.
    Asn set(H245_module, H245_TerminalCapabilitySet);
    set.Add(H245::TerminalCapabilitySet::sequenceNumber, 1);
    set.Add(H245::TerminalCapabilitySet::protocolIdentifier, "0.0.8.245.0.8");
    // Append returns the new element, so the entry is filled in place inside the set.
    Asn& entry = set.Add(H245::TerminalCapabilitySet::capabilityTable).Append();
    entry.Add(H245::CapabilityTableEntry::capabilityTableEntryNumber, 1);
    Asn& capability = entry.Add(H245::CapabilityTableEntry::capability);
    const AsnRef* type = capability.TypeRecord();
    // An open type holds plain octets, which is the form an alternative without a known type can
    // be sent in. An ASN_NULL beyond the table is refused in the failure cases above.
    Asn* unknown = Asn::Alloc(ASN_OPEN_TYPE);
    const unsigned char content[] = {0x12, 0x34};
    unknown->Set(content, 2);
    // Root and extension counts are taken from the table, so the index stays unknown even if the
    // table grows.
    capability.Add(type->rootCount + type->extensionCount + 7, *unknown, false);
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(set, &error);
    ASSERT_EQ(error, "");

    Asn received(H245_module, H245_TerminalCapabilitySet);
    // The whole message has to be consumed although one capability in it means nothing to the
    // table.
    ASSERT_EQ(DecodeBytes(received, bytes, &error), static_cast<int>(bytes.size()));
    const Asn& kept =
        received[H245::TerminalCapabilitySet::capabilityTable][0u][H245::CapabilityTableEntry::capability];
    EXPECT_EQ(kept.Choice(), -1);
    EXPECT_EQ(kept.Get(0u).Length(), 2);
    // The point of the test: a set holding an unknown capability can still be sent on, byte for
    // byte.
    EXPECT_EQ(Hex(EncodeBytes(received, &error)), Hex(bytes));
    EXPECT_EQ(error, "");
}

class PERDecodeFailureTest : public ::testing::TestWithParam<DecodeFailure> {};

// The result may be 0 for a failure at the very start, as with the empty buffer, so the error text
// is what tells the cases apart.
TEST_P(PERDecodeFailureTest, FailsWithItsText) {
    const DecodeFailure& f = GetParam();
    Asn value = f.type != 0 ? Asn(Fixture_module, f.type) : Inline(f.component);
    std::string error;
    int result = DecodeBytes(value, FromHex(f.hex), &error);
    EXPECT_EQ(error, f.error);
    EXPECT_LE(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, PERDecodeFailureTest, ::testing::ValuesIn(kDecodeFailures),
                         [](const ::testing::TestParamInfo<DecodeFailure>& info) { return CaseName(info.param.name); });

// 40 levels pass while the failure table expects 100 to be refused, so the bound may move between
// the two without changing either test.
TEST(PERStreamTest, RecursionWithinTheBoundDecodes) {
    Asn value(Fixture_module, Fixture_Node);
    std::vector<uint8_t> bytes = FromHex(NestedNodes(40));
    EXPECT_EQ(DecodeBytes(value, bytes), static_cast<int>(bytes.size()));
    // Walks ten levels down to show that the nesting was stored and not merely skipped.
    EXPECT_TRUE(value[1][1][1][1][1][1][1][1][1][1][0]);
}

// AsnSentinel is one shared object. The input is a well-formed two-byte OCTET STRING, so a decoder
// that stored it would change the null value for all other users.
TEST(PERStreamTest, DecodingIntoTheNullValueChangesNothing) {
    std::string error;
    EXPECT_LE(DecodeBytes(AsnSentinel, FromHex("02 41 42"), &error), 0);
    EXPECT_EQ(AsnSentinel.Length(), 0);
    EXPECT_EQ(AsnSentinel.Bytes(), nullptr);
}

TEST(PERStreamTest, BitAndOctetPrimitives) {
    // Preset to ones, so that bits the writer ought to clear show up if it leaves them alone.
    unsigned char buffer[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PERStream out(buffer, sizeof buffer);
    out.WriteBits(1, 1);
    // Not aligned: after the single 1 bit, DEADBEEF moves one place to the right, giving EF 56 DF
    // 77 and its last bit at the top of 80.
    out.WriteBits(0xDEADBEEF, 32);
    // Whole octets start on a boundary, so the seven bits left in the fifth octet stay zero and 42
    // lands in the sixth.
    out.Write(0x42);
    EXPECT_EQ(out.CompleteEncoding(), 6);
    EXPECT_EQ(Hex(std::vector<uint8_t>(buffer, buffer + 6)), "EF 56 DF 77 80 42");
    // All six octets are used, so even one more bit has to fail.
    out.WriteBits(1, 1);
    EXPECT_STREQ(out.Error(), "Write overrun");

    PERStream in(buffer, sizeof buffer);
    // A field of zero bits is legal and must not move the position, or the next read would miss
    // the first bit.
    EXPECT_EQ(in.ReadBits(0), 0u);
    EXPECT_EQ(in.ReadBits(1), 1u);
    EXPECT_EQ(in.ReadBits(32), 0xDEADBEEFu);
    unsigned char byte = 0;
    // Skips the seven padding bits, as Write did.
    EXPECT_TRUE(in.Read(byte));
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(in.GetOffset(), 6);
    in.SetOffset(4);
    const unsigned char* at = nullptr;
    // Gives a pointer into the stream's own buffer and not a copy, so it is valid only as long as
    // that buffer.
    EXPECT_TRUE(in.Read(at, 2));
    EXPECT_EQ(at, buffer + 4);
    EXPECT_FALSE(in.Read(at, 1));
    EXPECT_STREQ(in.Error(), "Read underrun");
    // A new stream, because in already holds an error. Offset 6 is the end of the buffer and 7 is
    // the first one past it.
    PERStream beyond(buffer, sizeof buffer);
    beyond.SetOffset(7);
    EXPECT_STREQ(beyond.Error(), "Read underrun");
}

// One length octet reaches 127, as its top bit marks the longer form. 128 becomes 80 80: the bits
// 10, then 128 in fourteen bits.
TEST(PERStreamTest, UnboundedLengthOf128TakesTwoOctets) {
    Asn value = Inline(kOctets);
    std::string text = Repeat('q', 128);
    value.Set(text.c_str());
    std::vector<uint8_t> bytes = EncodeBytes(value);
    ASSERT_EQ(bytes.size(), 130u);
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0x80);
    Asn decoded = Inline(kOctets);
    EXPECT_EQ(DecodeBytes(decoded, bytes), 130);
    EXPECT_EQ(decoded.Length(), 128);
}

TEST(PERStreamTest, DialledDigitsOfTheH225Module) {
    // AliasAddress dialedDigits: IA5String (SIZE (1..128)) FROM ("0123456789#*,").
    Asn alias(H225_module, H225_AliasAddress);
    // The characters are numbered in character order, not in the order of the constraint, so "#"
    // is 0 and "0" is 3, the low digit of the last octet. The length is sent as 2 - 1 = 1.
    alias.Add(0, "#0");
    // Extension bit, index 0 of two root alternatives, length 1 in 7 bits,
    // then two 4-bit positions.
    EXPECT_EQ(Hex(EncodeBytes(alias)), "00 80 03");
}

}  // namespace
