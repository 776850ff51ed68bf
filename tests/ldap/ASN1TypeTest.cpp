/*
 * Checks the BER value classes in both directions: values are built and encoded to hexadecimal
 * text, and octets are decoded through constructors that take a cursor and an end pointer. The
 * cursor is shared between caller and decoder, so its final position is tested along with the
 * value. Malformed input must be reported through IsValid() or a false return, and for some errors
 * also through a console line, which is why those tests clear the console first.
 */
#include "ldap/ASN1Type.h"

#include "tests/ldap/BerBytes.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct IntegerCase {
    int value;
    const char* hex;
};

TEST(ASN1TypeTest, IntegersUseTheFewestTwosComplementOctets) {
    // The pairs sit on either side of each change in size. 128 needs a leading 00 because 80 alone
    // reads back as -128, while -129 no longer fits one octet and becomes FF 7F.
    const IntegerCase cases[] = {
        {0, "02 01 00"},
        {2, "02 01 02"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {-128, "02 01 80"},
        {-129, "02 02 FF 7F"},
        {32767, "02 02 7F FF"},
        {32768, "02 03 00 80 00"},
        {-8388608, "02 03 80 00 00"},
        {-8388609, "02 04 FF 7F FF FF"},
        {INT_MAX, "02 04 7F FF FF FF"},
        {INT_MIN, "02 04 80 00 00 00"},
    };
    for (const IntegerCase& c : cases) {
        ASN1Integer value(c.value);
        EXPECT_EQ(ToHex(Encode(value)), c.hex) << c.value;
        // Every value reads back as itself.
        const Bytes bytes = Encode(value);
        const unsigned char* cursor = bytes.data();
        ASN1Integer decoded(cursor, bytes.data() + bytes.size());
        EXPECT_TRUE(decoded.IsValid());
        EXPECT_EQ(decoded.value, c.value);
        // The decoder must stop exactly behind the value, since the next value of a message is
        // read from the same cursor.
        EXPECT_EQ(cursor, bytes.data() + bytes.size());
    }
}

TEST(ASN1TypeTest, EnumeratedAndBooleanEncodeLikeIntegersUnderTheirTags) {
    ASN1Enumerated scope(2);
    // The truth value is normalised when encoding: 5 goes out as 01, not 05.
    ASN1Boolean yes(5);
    ASN1Boolean no(0);
    EXPECT_EQ(ToHex(Encode(scope)), "0A 01 02");
    EXPECT_EQ(ToHex(Encode(yes)), "01 01 01");
    EXPECT_EQ(ToHex(Encode(no)), "01 01 00");
}

struct DecodeCase {
    const char* hex;
    bool valid;
    int value;
    // On a failed decode this is 1: the tag is passed but the length is not, so the cursor does
    // not point at a following value.
    long consumed;  // bytes the cursor moved
};

TEST(ASN1TypeTest, DecodedIntegersAreSignExtendedAndBounded) {
    // FF FF is sign-extended to -1, while 00 FF keeps its leading zero octet and gives 255. The
    // last row spells a length of 1 in five length octets and is refused although its content
    // octet is present.
    const DecodeCase cases[] = {
        {"02 02 FF FF", true, -1, 4},
        {"02 02 00 FF", true, 255, 4},
        {"0A 01 05", true, 5, 3},
        {"01 01 FF", true, -1, 3},
        {"02 00", false, 0, 1},                // no content octets
        {"02 05 01 02 03 04 05", false, 0, 1}, // more than four
        {"04 01 00", false, 0, 1},             // not an integer: past the tag only
        {"02 04 00 00", false, 0, 1},          // content runs past the end
        {"02", false, 0, 1},                   // length octets missing
        {"02 85 00 00 00 00 01 01", false, 0, 1},
    };
    for (const DecodeCase& c : cases) {
        const Bytes bytes = FromHex(c.hex);
        const unsigned char* cursor = bytes.data();
        ASN1Integer decoded(cursor, bytes.data() + bytes.size());
        EXPECT_EQ(decoded.IsValid(), c.valid) << c.hex;
        // The value is compared for valid rows only; after a failure just IsValid() and the cursor
        // are checked.
        if (c.valid) {
            EXPECT_EQ(decoded.value, c.value) << c.hex;
        }
        EXPECT_EQ(cursor - bytes.data(), c.consumed) << c.hex;
    }
}

TEST(ASN1TypeTest, DecodingAtTheEndReadsNothing) {
    const unsigned char byte = 0x02;
    const unsigned char* cursor = &byte;
    // Start and end are the same address, so the range is empty. The 0x02 stored there would be a
    // valid integer tag, which makes a read past the end harder to miss.
    ASN1Integer none(cursor, &byte);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(cursor, &byte);
}

TEST(ASN1TypeTest, LengthOctetsTakeTheShortestDefiniteForm) {
    // Up to 127 the length is its own single octet. From 128 on, the first octet is 0x80 plus the
    // number of octets that follow: 300 is 0x012C, hence 82 01 2C.
    const struct {
        unsigned long length;
        const char* octets;
    } cases[] = {
        {0, "00"},         {127, "7F"},          {128, "81 80"},          {200, "81 C8"},
        {255, "81 FF"},    {256, "82 01 00"},    {300, "82 01 2C"},       {65535, "82 FF FF"},
        {65536, "83 01 00 00"}, {16777215, "83 FF FF FF"}, {16777216, "84 01 00 00 00"},
    };
    for (const auto& c : cases) {
        ASN1Null value;
        value.SetLength(c.length);
        const Bytes octets(value.lenOctets, value.lenOctets + value.lenLen);
        EXPECT_EQ(ToHex(octets), c.octets) << c.length;
        EXPECT_EQ(ASN1Type::GetLenLen(value.lenOctets), static_cast<int>(value.lenLen));
        ASN1Null back;
        ASSERT_TRUE(back.GetLen(value.lenOctets, value.lenOctets + value.lenLen));
        EXPECT_EQ(back.contentLength, c.length);
    }
    // The temporary std::string ends with this statement, so the encoding below depends on the
    // object holding its own copy of the text.
    ASN1String s200(std::string(200, 'x').c_str(), 0);
    ASN1String s300(std::string(300, 'x').c_str(), 0);
    const Bytes b200 = Encode(s200);
    const Bytes b300 = Encode(s300);
    // One tag octet, two length octets and 200 of content make 203; 300 needs a third length
    // octet, which gives 304.
    EXPECT_EQ(b200.size(), 203u);
    EXPECT_EQ(ToHex(Bytes(b200.begin(), b200.begin() + 3)), "04 81 C8");
    EXPECT_EQ(b300.size(), 304u);
    EXPECT_EQ(ToHex(Bytes(b300.begin(), b300.begin() + 4)), "04 82 01 2C");
}

TEST(ASN1TypeTest, LengthFormsLdapDoesNotUseAreRejected) {
    TestConsole().Clear();
    const char* rejected[] = {
        "80",                     // indefinite
        "85 00 00 00 00 01",      // five length octets
        "84 00 00 01",            // octets past the end
        "",                       // nothing at all
    };
    for (const char* hex : rejected) {
        const Bytes bytes = FromHex(hex);
        ASN1Null value;
        // The 7 is a marker: a failed GetLen must leave the earlier length in place.
        value.SetLength(7);
        EXPECT_FALSE(value.GetLen(bytes.data(), bytes.data() + bytes.size())) << hex;
        EXPECT_EQ(value.contentLength, 7u) << hex;
    }
    // The logged number counts the leading octet too: 0x85 announces five more, which makes 6.
    EXPECT_TRUE(TestConsole().Contains("ASN1Type::GetLen: length too long: 6"));
}

TEST(ASN1TypeTest, ReadHeaderRefusesContentPastTheEnd) {
    const Bytes fits = FromHex("30 03 01 02 03");
    const Bytes longer = FromHex("30 04 01 02 03");
    ASN1Type::Header header;
    const unsigned char* cursor = fits.data();
    ASSERT_TRUE(ASN1Type::ReadHeader(cursor, fits.data() + fits.size(), header));
    EXPECT_EQ(header.tag, 0x30);
    EXPECT_EQ(header.length, 3u);
    EXPECT_EQ(cursor, fits.data() + 2);
    EXPECT_EQ(header.end, fits.data() + fits.size());
    // The header claims four octets where three are left. Unlike the integer constructor,
    // ReadHeader leaves the cursor on the tag when it fails.
    cursor = longer.data();
    EXPECT_FALSE(ASN1Type::ReadHeader(cursor, longer.data() + longer.size(), header));
    EXPECT_EQ(cursor, longer.data());
}

TEST(ASN1TypeTest, EscapedTextTurnsHexPairsIntoBytes) {
    // The backslash takes exactly two hex digits: 2a becomes '*' and the b after it stays text.
    // With a second argument of 0 the backslash is an ordinary character.
    ASN1String escaped("a\\2ab", 1);
    ASN1String plain("a\\2ab", 0);
    EXPECT_TRUE(escaped.IsValid());
    EXPECT_EQ(std::string(escaped.Text(), escaped.Size()), "a*b");
    EXPECT_EQ(std::string(plain.Text(), plain.Size()), "a\\2ab");
    ASN1String upper("\\28x\\29\\5C\\00", 1);
    // The result ends in a zero byte, so the expected string is given its size of 5; built as a C
    // string it would stop after the backslash.
    EXPECT_EQ(std::string(upper.Text(), upper.Size()), std::string("(x)\\\0", 5));
}

TEST(ASN1TypeTest, BadEscapesMakeTheValueInvalid) {
    // In order: no hex digit, nothing after the backslash, one digit only, and a wrong second
    // digit.
    for (const char* text : {"\\zz", "ab\\", "ab\\4", "\\4g"}) {
        TestConsole().Clear();
        ASN1String value(text, 1);
        EXPECT_FALSE(value.IsValid()) << text;
        EXPECT_TRUE(TestConsole().Contains("ASN1String::ASN1String: invalid hex escape sequence \\")) << text;
    }
}

TEST(ASN1TypeTest, DecodedStringsKeepTheirTagAndATerminator) {
    // The FF behind the content is not part of the value. It shows that the terminator seen by
    // Text() does not come from the input.
    const Bytes bytes = FromHex("80 03 61 62 63 FF");
    const unsigned char* cursor = bytes.data();
    ASN1String s(cursor, bytes.data() + bytes.size());
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.tag, 0x80);
    EXPECT_STREQ(s.Text(), "abc");
    EXPECT_EQ(cursor, bytes.data() + 5);

    // Five octets are announced and two are present; the value is left empty instead of holding
    // the two.
    const Bytes cut = FromHex("04 05 61 62");
    cursor = cut.data();
    ASN1String shortened(cursor, cut.data() + cut.size());
    EXPECT_FALSE(shortened.IsValid());
    EXPECT_EQ(shortened.Size(), 0u);
}

TEST(ASN1TypeTest, SequencesRecomputeTheirLengthFromTheirChildren) {
    ASN1Sequence empty;
    EXPECT_EQ(ToHex(Encode(empty)), "30 00");

    ASN1Sequence outer;
    auto* set = new ASN1Set();
    set->Add2Seq(new ASN1String("x", 0));
    outer.Add2Seq(new ASN1Integer(1));
    outer.Add2Seq(set);
    // The string takes 3 octets, so the set has length 3 and takes 5 in all; with the 3 of the
    // integer the outer length is 8.
    EXPECT_EQ(ToHex(Encode(outer)), "30 08 02 01 01 31 03 04 01 78");
    // A child added later is counted by the next Length().
    set->Add2Seq(new ASN1Null());
    // The null adds 05 00, so the change must travel up two levels: the set grows from 3 to 5 and
    // the outer sequence from 8 to 10.
    EXPECT_EQ(ToHex(Encode(outer)), "30 0A 02 01 01 31 05 04 01 78 05 00");

    ASN1Sequence retagged(0x63);
    ASN1Null unbind;
    unbind.tag = 0x42;
    EXPECT_EQ(ToHex(Encode(retagged)), "63 00");
    EXPECT_EQ(ToHex(Encode(unbind)), "42 00");
}

TEST(ASN1TypeDeathTest, AddingANullChildStopsTheProgram) {
    ASN1Sequence sequence;
    // The statement runs in a child process, so the test program itself survives; the text is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(sequence.Add2Seq(nullptr), "ASN1Sequence::Add2Seq: attempt to add null object");
}

}  // namespace
