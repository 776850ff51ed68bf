/*
 * Exercises Asn, the tree of typed values behind the stack's messages, against the H.225.0, Q.931
 * and fixture type tables. Trees are grown from a root with Add and Append, read back by tag or
 * position, printed to the recording console, and sent through the encoder and decoder. Two rules
 * run through the tests: a refused operation answers with the shared AsnSentinel or false and
 * changes nothing, and a value has one owner, either the caller or the tree it hangs in. Freeing a
 * root therefore ends every reference into its tree, so what must outlive it is removed or copied
 * first.
 */
#include "h323/Asn.h"

#include "h323/tables/H225_module.h"
#include "h323/tables/Q931_module.h"
#include "kernel/OSBuf.h"
#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The null value exactly as built at start-up.
void ExpectPristineSentinel() {
    // The sentinel is one object shared by every failed lookup, so a write that slipped through
    // would surface later in unrelated code. Reading all its accessors finds such a write even
    // when the call itself reported a refusal.
    EXPECT_EQ(AsnSentinel.Kind(), ASN_OPEN_TYPE);
    EXPECT_EQ(AsnSentinel.Module(), nullptr);
    EXPECT_EQ(AsnSentinel.Count(), 0);
    EXPECT_EQ(AsnSentinel.Length(), 0);
    EXPECT_EQ(AsnSentinel.Bytes(), nullptr);
    EXPECT_FALSE(AsnSentinel.InList());
    EXPECT_EQ(AsnSentinel.Tag(), -1);
    EXPECT_EQ(AsnSentinel.Choice(), -1);
}

TEST(AsnTest, NullValueIsNeverChanged) {
    Asn& null = AsnSentinel;
    // Each overload is tried separately, because each has to refuse the null value for itself.
    EXPECT_TRUE(null.Add(0).IsNull());
    EXPECT_TRUE(null.Add(1, 5).IsNull());
    EXPECT_TRUE(null.Append("abc").IsNull());
    EXPECT_FALSE(null.Set("abc"));
    EXPECT_FALSE(null.Set(reinterpret_cast<const unsigned char*>("ab"), 2));
    EXPECT_FALSE(null.Set(7));
    EXPECT_TRUE(null.Remove(0).IsNull());
    // The literal's type selects the overload: a signed number is a component tag, an unsigned one
    // a position among the children.
    EXPECT_TRUE(null.Remove(0u).IsNull());
    Asn* value = Asn::Alloc(ASN_INTEGER);
    // With false the tree would take over the value itself, with true a copy of it. Both are
    // refused here, so ownership never moves and the value must be freed below.
    EXPECT_TRUE(null.Add(3, *value, false).IsNull());
    EXPECT_TRUE(null.Add(*value, true).IsNull());
    EXPECT_FALSE(value->InList()) << "a refused value stays the caller's";
    value->Free();
    // Deep paths through absent components all end in the null value.
    Asn& deep = null[7][2][0u];
    EXPECT_TRUE(deep.IsNull());
    EXPECT_FALSE(static_cast<bool>(deep));
    EXPECT_TRUE(deep.Add(1).IsNull());
    // Code may free whatever a lookup returned, so Free on the sentinel has to leave it usable.
    // The check that follows would catch a released or reset one.
    null.Free();
    ExpectPristineSentinel();
}

TEST(AsnTest, AddFollowsTheComponentRecords) {
    Asn message(H225_module, H225_H323_UserInformation);
    EXPECT_EQ(message.Kind(), ASN_SEQUENCE);
    Asn& pdu = message.Add(0);
    EXPECT_EQ(pdu.Kind(), ASN_SEQUENCE);
    EXPECT_STREQ(pdu.TypeName(), "H323-UU-PDU");
    EXPECT_EQ(pdu.Tag(), 0);
    Asn& body = pdu.Add(0);
    EXPECT_EQ(body.Kind(), ASN_CHOICE);
    Asn& setup = body.Add(0);
    EXPECT_STREQ(setup.TypeName(), "Setup-UUIE");
    // Here false is the BOOLEAN's content, not the copy flag of the overloads that take an Asn.
    Asn& active = setup.Add(8, false);  // activeMC, a BOOLEAN written inline
    EXPECT_EQ(active.Kind(), ASN_BOOLEAN);
    // An inline component has no record of its own in the type table, so its name has to come from
    // the component's entry in the parent.
    EXPECT_EQ(active.TypeRecord(), nullptr);
    EXPECT_STREQ(active.TypeName(), "activeMC");

    // H323-UserInformation has one root and one addition.
    const AsnRef* type = message.TypeRecord();
    // That makes 1 + 1 = 2, so the valid indexes are 0 and 1, and 2 is the first one past the end.
    int components = type->rootCount + type->extensionCount;
    EXPECT_TRUE(message.Add(components).IsNull());
    EXPECT_TRUE(message.Add(-1).IsNull());
    // Only the component added at index 0 counts; the two refused adds left no empty child behind.
    EXPECT_EQ(message.Count(), 1);
    // Basic values have no components.
    EXPECT_TRUE(active.Add(0).IsNull());
    // A type number outside the table gives an untyped open type.
    Asn untyped(H225_module, 60000);
    EXPECT_EQ(untyped.Kind(), ASN_OPEN_TYPE);
    EXPECT_EQ(untyped.TypeRecord(), nullptr);
}

TEST(AsnTest, SetStoresOnlyWhatTheKindHolds) {
    Asn integer(ASN_INTEGER);
    EXPECT_FALSE(integer.Set("abc"));
    EXPECT_EQ(integer.Number(), 0);
    EXPECT_TRUE(integer.Set(-5));
    EXPECT_EQ(integer.Number(), -5);
    // The cast selects the unsigned short overload. 65535 must come back as it is, not as -1 from
    // a signed 16-bit reading.
    EXPECT_TRUE(integer.Set(static_cast<unsigned short>(65535)));
    EXPECT_EQ(integer.Number(), 65535);
    // A bool would convert silently to 1 in C++, so the refusal keeps INTEGER and BOOLEAN apart;
    // the flag below refuses the number 1 for the same reason.
    EXPECT_FALSE(integer.Set(true));

    Asn octets(ASN_OCTET_STRING);
    EXPECT_TRUE(octets.Set("abc"));
    EXPECT_EQ(octets.Length(), 3);
    // Four bytes are compared, the three letters and the NUL, while Length counts only the three.
    EXPECT_EQ(std::memcmp(octets.Bytes(), "abc", 4), 0) << "a NUL is kept after the bytes";
    // Text answers for character kinds only; octets may contain zero bytes and are read with Bytes
    // and Length.
    EXPECT_EQ(octets.Text(), nullptr);
    const unsigned char raw[] = {0, 1, 2};
    EXPECT_TRUE(octets.Set(raw, 3));
    EXPECT_EQ(octets.Length(), 3);
    EXPECT_EQ(octets.Bytes()[2], 2);
    // A negative length and a null pointer with a positive length are both refused.
    EXPECT_FALSE(octets.Set(raw, -1));
    EXPECT_FALSE(octets.Set(nullptr, 2));
    EXPECT_FALSE(octets.Set(L"wide"));

    Asn bmp(ASN_BMP_STRING);
    EXPECT_TRUE(bmp.Set("\xE9t\xE9"));
    // Where char is signed, E9 is negative, and widening it directly to a 32-bit wchar_t would
    // give FFFFFFE9 instead of E9.
    EXPECT_EQ(bmp.WideText()[0], 0xE9) << "each byte widens as an unsigned value";
    EXPECT_TRUE(bmp.Set(L"Desk"));
    EXPECT_EQ(std::wstring(bmp.WideText()), L"Desk");
    EXPECT_FALSE(bmp.Set(raw, 3));

    Asn oid(ASN_OBJECT_IDENTIFIER);
    EXPECT_TRUE(oid.Set("0.0.8.2250.0.6"));
    EXPECT_STREQ(oid.Text(), "0.0.8.2250.0.6");
    EXPECT_FALSE(oid.Set(1));

    Asn flag(ASN_BOOLEAN);
    EXPECT_TRUE(flag.Set(true));
    EXPECT_TRUE(flag.Flag());
    EXPECT_FALSE(flag.Set(1));
    // A message buffer gives its current payload.
    const unsigned char payload[] = {0x7E, 0x00, 0x05};
    OSBuf* buffer = OSBuf::Alloc(payload, 3);
    EXPECT_TRUE(octets.Set(buffer));
    // The length equals that of the earlier raw bytes, so only the last byte, 5 instead of 2,
    // proves that the content was replaced.
    EXPECT_EQ(octets.Length(), 3);
    EXPECT_EQ(octets.Bytes()[2], 5);
    Asn list(Fixture_module, Fixture_Strings);
    // Append creates the element before it stores the content, so refused content still leaves an
    // element, an empty one.
    EXPECT_FALSE(list.Append(buffer).IsNull());
    EXPECT_EQ(list[0u].Length(), 0) << "an IA5String takes no buffer";
    Asn open(Fixture_module, Fixture_Kinds);
    EXPECT_EQ(open.Add(kOpen, buffer).Length(), 3);
    buffer->Free();
    EXPECT_FALSE(octets.Set(static_cast<OSBuf*>(nullptr)));
    // A NULL value has no content at all, so even zero bytes from a null pointer are refused.
    Asn null(ASN_NULL);
    EXPECT_FALSE(null.Set("x"));
    EXPECT_FALSE(null.Set(nullptr, 0));
}

TEST(AsnTest, ElementsAndRepeatedComponents) {
    Asn list(Fixture_module, Fixture_Strings);
    list.Append("a");
    list.Append("b");
    list.Append("c");
    ASSERT_EQ(list.Count(), 3);
    for (unsigned n = 0; n < 3; ++n) {
        // Elements all carry tag 0 and differ only by position, so they are looked up with an
        // unsigned index.
        EXPECT_EQ(list[n].Tag(), 0);
        EXPECT_EQ(list[n].Text()[0], static_cast<char>('a' + n));
    }
    EXPECT_TRUE(list[3u].IsNull());

    // A Q.931 message repeats an element identifier as a repeated tag.
    Asn message(Q931_module, Q931_Q931_Message);
    message.Add(0x04, "bearer");
    message.Add(0x1C, "first facility");
    message.Add(0x1C, "second facility");
    // The second argument counts matches of the tag from zero, so 1 is the second facility
    // although it is the third child.
    EXPECT_STREQ(reinterpret_cast<const char*>(message.Get(0x1C, 1).Bytes()), "second facility");
    EXPECT_TRUE(message.Get(0x1C, 2).IsNull());
    EXPECT_TRUE(message.Contains(0x04));
    EXPECT_FALSE(message.Contains(0x08));
    // Choice gives the tag of the first child, whatever was added after it.
    EXPECT_EQ(message.Choice(), 0x04);

    // Removing by tag takes the first match and hands it to the caller, who must free it. The
    // remaining children close up: the bearer is at position 0 and the second facility at 1, where
    // the next removal finds it.
    Asn& removed = message.Remove(0x1C);
    EXPECT_STREQ(reinterpret_cast<const char*>(removed.Bytes()), "first facility");
    EXPECT_FALSE(removed.InList());
    removed.Free();
    Asn& last = message.Remove(1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(last.Bytes()), "second facility");
    last.Free();
    EXPECT_EQ(message.Count(), 1);
}

TEST(AsnTest, AttachingPassesOwnershipOrCopies) {
    Asn parent(Fixture_module, Fixture_Kinds);
    Asn* pick = Asn::Alloc(Fixture_module, Fixture_Pick);
    pick->Add(2, "text");
    // Passing false hands over the object itself and gives it the component's tag, so from here on
    // the parent frees it.
    Asn& attached = parent.Add(kPick, *pick, false);
    EXPECT_EQ(&attached, pick);
    EXPECT_EQ(pick->Tag(), kPick);
    // A value that already hangs in a tree is not attached a second time.
    EXPECT_TRUE(parent.Add(kAddB, *pick, false).IsNull());
    // A copy is allowed where attaching is refused, since the new child shares nothing with the
    // value already in the tree.
    Asn& copy = parent.Add(kAddB, *pick, true);
    EXPECT_NE(&copy, pick);
    EXPECT_STREQ(copy[2].Text(), "text");
    EXPECT_TRUE(parent.Add(kAddB, parent, false).IsNull()) << "a value is never its own child";
    EXPECT_TRUE(parent.Add(kFlag, AsnSentinel, true).IsNull());
    // Add(value) keeps the value's own tag.
    Asn* tagged = Asn::Alloc(parent[kPick]);
    // The value was copied from the kPick child and carries that tag. The parent ends with three
    // children, the two tagged kPick and the kAddB copy, none of them from a refused add.
    EXPECT_EQ(parent.Add(*tagged, false).Tag(), kPick);
    EXPECT_EQ(parent.Count(), 3);
}

TEST(AsnTest, CopyIsDeepAndIndependent) {
    Asn* original = Asn::Alloc(Fixture_module, Fixture_Kinds);
    // A BIT STRING value comes from the decoder: the extension bit, the
    // presence bits with only fixedBits (component 10), then its 12 bits A5 B.
    Asn decoded(Fixture_module, Fixture_Kinds);
    // Counting from zero, the 12 bits begin at bit 27, inside the fourth byte: the low five bits
    // of 14 and the top seven of B6 read 1010 0101 1011.
    std::vector<uint8_t> input = FromHex("00 10 00 14 B6");
    ASSERT_GT(DecodeBytes(decoded, input), 0);
    ASSERT_EQ(decoded[kFixedBits].Length(), 12);
    original->Add(kFixedBits, decoded[kFixedBits], true);
    original->Add(kOctets, "payload");
    original->Add(kList).Append("one");
    original->Add(kBmp, L"Desk");

    // The original is freed before anything is compared, so a copy that still pointed into it
    // would not pass unnoticed. The bit string's length counts bits: 12 bits fill two bytes, A5
    // and B0, the last four bits being zero.
    Asn copy(*original);
    original->Free();
    ASSERT_EQ(copy.Count(), 4);
    EXPECT_EQ(copy[kFixedBits].Length(), 12);
    EXPECT_EQ(copy[kFixedBits].Bytes()[0], 0xA5);
    EXPECT_EQ(copy[kFixedBits].Bytes()[1], 0xB0);
    EXPECT_STREQ(reinterpret_cast<const char*>(copy[kOctets].Bytes()), "payload");
    EXPECT_STREQ(copy[kList][0u].Text(), "one");
    EXPECT_EQ(std::wstring(copy[kBmp].WideText()), L"Desk");
    Asn* clone = copy.Clone();
    EXPECT_EQ(clone->Module(), &Fixture_module);
    EXPECT_EQ(clone->Count(), 4);
    clone->Free();
}

class AsnPrintTest : public ::testing::Test {
protected:
    // The console is shared by the whole test program, so lines left by an earlier test would
    // spoil the exact comparison.
    void SetUp() override { TestConsole().Clear(); }
    std::vector<std::string> Lines() { return TestConsole().Writes(); }
};

TEST_F(AsnPrintTest, SequenceNamesMissingMandatoryComponentsOnly) {
    Asn value(Fixture_module, Fixture_Mandatory);
    value.Print(0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Mandatory", "  <Missing> need"}));

    TestConsole().Clear();
    value.Add(0, 7);
    value.Add(1, 300);
    // The argument is the indentation in spaces; each level adds two, so the components start at
    // column 4.
    value.Print(2);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"  Mandatory", "    need (7)", "    opt (300)"}));
}

TEST_F(AsnPrintTest, ChoicesListsAndValueTexts) {
    Asn value(Fixture_module, Fixture_Kinds);
    value.Add(kFlag, true);
    value.Add(kOctets, "AB\x01");
    value.Add(kIa5, "abc");
    Asn& list = value.Add(kList);
    list.Append("x");
    // The choice is added without an alternative, which prints as missing below its name.
    value.Add(kPick);
    value.Add(kAddB).Add(1, 42);
    value.Print(0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Kinds",
                           "  flag (true)",
                           "  octets (41 42 01 - AB.)",
                           "  ia5 (\"abc\")",
                           "  list",
                           "    [0]  (\"x\")",
                           "  pick",
                           "    <Missing>",
                           "  addB",
                           "    number (42)",
                       }));
}

TEST(AsnTest, GetStringCutsToTheBuffer) {
    Asn octets(ASN_OCTET_STRING);
    std::string long_text(100, 'z');
    octets.Set(long_text.c_str());
    char small[12];
    octets.GetString(small, sizeof small);
    // A buffer of 12 takes 11 characters and the NUL.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    char full[1024];
    octets.GetString(full, sizeof full);
    // Only the first 32 bytes are shown, in hex and as characters.
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "7a ";
    // The full text has 133 characters: 2 to open, 32 times 3 of hex, 2 for the dash and space, 32
    // letters and the closing bracket.
    EXPECT_EQ(std::string(full), " (" + hex + "- " + std::string(32, 'z') + ")");
    Asn empty(ASN_OCTET_STRING);
    // The buffer still holds the previous text, so an empty value has to write an empty string,
    // not leave it untouched.
    empty.GetString(full, sizeof full);
    EXPECT_STREQ(full, "");
}

// Contents short enough for the node and longer ones in pooled blocks (or,
// past the largest block, the heap) behave alike: a removed child keeps its
// content after its root is freed, a copy outlives the original, and the
// codec reads back what it wrote.
TEST(AsnTest, ContentsOfEverySizeOutliveTheirRoot) {
    // Neighbouring counts such as 15 and 16, 23 to 25 and 2047 to 2049 expose an error of one at a
    // storage limit; 0 covers empty content.
    for (int count : {0, 1, 15, 16, 23, 24, 25, 128, 255, 2047, 2048, 2049, 6000}) {
        SCOPED_TRACE(count);
        std::string text(static_cast<std::size_t>(count), 'x');
        for (int i = 0; i < count; ++i)
            text[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
        // The wide text stops at 128 characters while the others grow to 6000. With count 0 it is
        // empty and no kBmp component is added, hence the checks on wide below.
        std::wstring wide(text.begin(), text.begin() + std::min(count, 128));
        Asn* root = Asn::Alloc(Fixture_module, Fixture_Kinds);
        root->Add(kOctets, reinterpret_cast<const unsigned char*>(text.data()), count);
        root->Add(kIa5, text.c_str());
        if (!wide.empty())
            root->Add(kBmp, wide.c_str());
        Asn decoded(Fixture_module, Fixture_Kinds);
        ASSERT_GT(DecodeBytes(decoded, EncodeBytes(*root, nullptr, 32768)), 0);
        // The octets leave the tree before it is cloned, so the clone has none. That is why the
        // loop below compares only the strings, and kOctets is read from the decoded value alone.
        Asn& octets = root->Remove(kOctets);
        Asn* copy = root->Clone();
        root->Free();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(octets.Bytes()), static_cast<std::size_t>(octets.Length())), text);
        // This holds for count 0 too, so an empty OCTET STRING must still give a readable byte.
        EXPECT_EQ(octets.Bytes()[count], 0) << "OCTET STRING keeps a NUL after its bytes";
        octets.Free();
        for (const Asn* value : {static_cast<const Asn*>(copy), static_cast<const Asn*>(&decoded)}) {
            EXPECT_EQ(std::string((*value)[kIa5].Text()), text);
            EXPECT_EQ((*value)[kIa5].Length(), count);
            if (!wide.empty()) {
                EXPECT_EQ(std::wstring((*value)[kBmp].WideText()), wide);
            }
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded[kOctets].Bytes())), text);
        copy->Free();
    }
}

// A value of a class built on Asn, counting its destructions.
class CountedNode : public Asn {
public:
    // The node keeps a reference to the caller's counter, so the counter has to outlive the node.
    explicit CountedNode(int& destroyed) : Asn(Fixture_module, Fixture_Node), destroyed(destroyed) {}
    ~CountedNode() override { ++destroyed; }

private:
    int& destroyed;
};

// Freeing a root releases everything below it: plain values with their
// contents, and a value of a derived class through its own destructor,
// which releases its own children.
TEST(AsnTest, FreeingARootReleasesDerivedValuesThroughTheirDestructor) {
    int destroyed = 0;
    const std::string text(300, 't');
    Asn* root = Asn::Alloc(Fixture_module, Fixture_Kinds);
    root->Add(kIa5, text.c_str());
    root->Add(kList).Append(text.c_str());
    Asn* plain = Asn::Alloc(Fixture_module, Fixture_Node);
    At(*plain, "value").Set(1);
    auto* counted = new CountedNode(destroyed);
    At(*counted, "value").Set(2);
    Asn& below = At(*counted, "next");
    At(below, "value").Set(3);
    // The chain is root, plain, counted, below, each link passing ownership down to root. A
    // refused link would leave its value with the test, so the test stops there.
    ASSERT_FALSE(plain->Add(IndexOf(*plain, "next"), *counted, false).IsNull());
    ASSERT_FALSE(root->Add(kOpen, *plain, false).IsNull());
    root->Free();
    // Exactly one destruction: 0 would mean the derived destructor was bypassed, 2 that the node
    // was released twice.
    EXPECT_EQ(destroyed, 1);
}

// Setting a value again releases the earlier content, whichever storage held
// it, and keeps the new one whole.
TEST(AsnTest, SetReplacesContentAcrossStorageSizes) {
    Asn value(Fixture_module, Fixture_Kinds);
    Asn& text = value.Add(kIa5, "short");
    const std::string longer(300, 'L');
    // The sizes go from 5 to 300, 4, 40 and 0, so content grows, shrinks, grows again and ends
    // empty. Text must not be null for the empty one, because std::string cannot be built from a
    // null pointer.
    for (const std::string& next : {longer, std::string("tiny"), std::string(40, 'm'), std::string()}) {
        ASSERT_TRUE(text.Set(next.c_str()));
        EXPECT_EQ(std::string(text.Text()), next);
        EXPECT_EQ(text.Length(), static_cast<int>(next.size()));
    }
}

}  // namespace
