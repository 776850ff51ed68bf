/*
 * Encodes requests and results into BER bytes, decodes them with LDAPMessage_rx::Decode and
 * compares the fields, or the raw bytes written as hex. Message puts one operation into an
 * envelope with an id, and Decoded turns such bytes back into the class the test expects, so most
 * tests chain the two. The malformed cases skip the encoder and feed hand-written hex to the
 * decoder, where the error code, the null result and the logged line are what counts. The recorded
 * console is shared by the whole program, so a test clears it before it looks for a line.
 */
#include "ldap/LDAPMessage_rx.h"
#include "ldap/LDAPMessage_tx.h"
#include "ldap/LDAPMod.h"

#include "tests/ldap/BerBytes.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A message around one operation, encoded.
Bytes Message(int id, ASN1Type* operation) {
    // Callers pass a newly allocated operation and do not use the pointer again after this call.
    LDAPMessage_tx message(id);
    message.Add2Seq(operation);
    Bytes out(message.Length());
    // Length must predict the encoding exactly: the buffer has that size, and Encode must report
    // having filled all of it.
    EXPECT_EQ(message.Encode(out.data(), out.size()), out.size());
    return out;
}

// Gives the decoded message as a T, or null when decoding failed or the message is of another
// class. Tests therefore check the pointer before they read fields.
template <typename T>
std::unique_ptr<T> Decoded(const Bytes& bytes, int expectedId) {
    // Starts at a value no test expects, so the check for 0 proves that Decode wrote the result.
    int error = 99;
    std::unique_ptr<LDAPMessage_rx> message(LDAPMessage_rx::Decode(bytes.data(), bytes.size(), &error, "peer"));
    EXPECT_EQ(error, 0);
    if (message == nullptr)
        return nullptr;
    EXPECT_EQ(message->messageId, expectedId);
    auto* typed = dynamic_cast<T*>(message.get());
    EXPECT_NE(typed, nullptr);
    // Ownership moves only after the cast succeeded. On a wrong type the first pointer keeps the
    // message and frees it; without the release both pointers would delete the same object.
    if (typed != nullptr)
        message.release();
    return std::unique_ptr<T>(typed);
}

TEST(LDAPMessageTest, BindRequestIsVersionTwoWithSimpleCredentials) {
    const Bytes bytes = Message(1, new LDAPBindReq_tx("cn=a", "pw", 0));
    // The envelope holds 0x12 = 18 bytes: 3 for the message id and 15 for the operation. The
    // operation's own 0x0D = 13 bytes are version (3), name (6) and password (4).
    EXPECT_EQ(ToHex(bytes), "30 12 02 01 01 60 0D 02 01 02 04 04 63 6E 3D 61 80 02 70 77");
    auto bind = Decoded<LDAPBindReq_rx>(bytes, 1);
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(bind->version, 2);
    EXPECT_EQ(bind->name, "cn=a");
    EXPECT_EQ(bind->credentials, "pw");
    EXPECT_EQ(bind->kind, 0);
    EXPECT_TRUE(bind->complete);

    // The third constructor argument selects the credentials kind and must come back as the same
    // number, here together with an empty name.
    auto sasl = Decoded<LDAPBindReq_rx>(Message(2, new LDAPBindReq_tx("", "x", 2)), 2);
    ASSERT_NE(sasl, nullptr);
    EXPECT_EQ(sasl->kind, 2);
}

TEST(LDAPMessageTest, UnbindDeleteAndRenameRoundTrip) {
    const Bytes unbind = Message(7, new LDAPUnbindReq_tx());
    // Unbind has no content, so the envelope's 5 bytes are the id (3) and a bare tag with length
    // 0.
    EXPECT_EQ(ToHex(unbind), "30 05 02 01 07 42 00");
    EXPECT_NE(Decoded<LDAPUnbindReq_rx>(unbind, 7), nullptr);

    const Bytes del = Message(8, new LDAPDelReq_tx("cn=x,o=t"));
    // Two header bytes and three for the id put the operation at offset 5. Its length 8 is that of
    // the dn itself: a delete carries the name directly, with no inner string around it.
    EXPECT_EQ(ToHex(Bytes(del.begin() + 5, del.begin() + 7)), "4A 08");
    auto deleted = Decoded<LDAPDelReq_rx>(del, 8);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->entry, "cn=x,o=t");

    auto renamed = Decoded<LDAPModRDNReq_rx>(Message(9, new LDAPModRDNReq_tx("cn=x,o=t", "cn=y")), 9);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->entry, "cn=x,o=t");
    EXPECT_EQ(renamed->newRdn, "cn=y");
    // The constructor takes no such flag, so the 0 comes from the encoder: the old name is kept as
    // a value.
    EXPECT_EQ(renamed->deleteOldRdn, 0);
}

TEST(LDAPMessageTest, ModifyCarriesEveryValueAndTheOperationWithoutItsBinaryFlag) {
    // The request gets no count. The fourth element stays as constructed and ends the list, which
    // is why three modifications are decoded.
    LDAPMod mods[4];
    mods[0].Set("mail", "a@x");
    mods[0].AddValue("b@x");
    mods[0].AddValue("c@x");
    mods[1].Set("description", nullptr);
    mods[1].operation = LDAPMod::Delete;
    // A delete without values is valid and removes the whole attribute; it must arrive with an
    // empty list.
    mods[1].values = nullptr;
    // The bytes begin with 0x00, so anything that measured them as a C string would send an empty
    // value.
    static const unsigned char raw[] = {0x00, 0xFF, 0x10};
    LDAPBinaryValue photo{sizeof raw, raw};
    // With the Binary flag the list holds pointers to length-and-data pairs, cast to fit the char*
    // type, and still ends with null. Both objects must live until the message is encoded.
    char* binaryList[] = {reinterpret_cast<char*>(&photo), nullptr};
    mods[2].Set("jpegPhoto", "");
    mods[2].operation = LDAPMod::Add | LDAPMod::Binary;
    mods[2].values = binaryList;

    auto modify = Decoded<LDAPModifyReq_rx>(Message(3, new LDAPModifyReq_tx("cn=x,o=t", mods)), 3);
    ASSERT_NE(modify, nullptr);
    EXPECT_EQ(modify->object, "cn=x,o=t");
    ASSERT_EQ(modify->modifications.size(), 3u);
    EXPECT_EQ(modify->modifications[0].operation, 2);
    EXPECT_EQ(modify->modifications[0].name, "mail");
    EXPECT_EQ(modify->modifications[0].values, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    EXPECT_EQ(modify->modifications[1].operation, 1);
    EXPECT_TRUE(modify->modifications[1].values.empty());
    // Add | Binary arrives as plain 0: the flag only tells the encoder how to read the values and
    // is not part of the protocol.
    EXPECT_EQ(modify->modifications[2].operation, 0);
    EXPECT_EQ(modify->modifications[2].values, (std::vector<std::string>{std::string("\x00\xFF\x10", 3)}));
}

TEST(LDAPMessageTest, AddSendsAttributesWithoutOperations) {
    LDAPMod attributes[3];
    attributes[0].Set("objectclass", "person");
    attributes[0].AddValue("top");
    attributes[1].Set("sn", "Smith");
    auto add = Decoded<LDAPAddReq_rx>(Message(4, new LDAPAddReq_tx("cn=x,o=t", attributes)), 4);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->entry, "cn=x,o=t");
    ASSERT_EQ(add->attributes.size(), 2u);
    EXPECT_EQ(add->attributes[0].name, "objectclass");
    EXPECT_EQ(add->attributes[0].values, (std::vector<std::string>{"person", "top"}));
    EXPECT_EQ(add->attributes[1].values, (std::vector<std::string>{"Smith"}));
}

TEST(LDAPMessageTest, SearchRequestFieldsStandInProtocolOrder) {
    char* attributes[] = {const_cast<char*>("cn"), const_cast<char*>("mail"), nullptr};
    LDAPSearchReq_tx search("o=t", 2, 0, 10, 0, 0, "(cn=a)", attributes);
    EXPECT_TRUE(search.IsValid());
    // Encoded without the envelope, so the bytes start at the operation tag.
    const Bytes bytes = Encode(search);
    // 0x29 = 41 bytes: base (5), scope 2, alias handling 0, size limit 10, time limit 0 and
    // types-only 0 (3 each), the filter (9) and the attribute list (12).
    EXPECT_EQ(ToHex(bytes),
              "63 29 04 03 6F 3D 74 0A 01 02 0A 01 00 02 01 0A 02 01 00 01 01 00 "
              "A3 07 04 02 63 6E 04 01 61 30 0A 04 02 63 6E 04 04 6D 61 69 6C");

    // A null attribute list still has to be sent, as an empty sequence, which asks for all user
    // attributes.
    LDAPSearchReq_tx all("o=t", 0, 0, 0, 0, 0, "(objectClass=*)", nullptr);
    const Bytes none = Encode(all);
    EXPECT_EQ(ToHex(Bytes(none.end() - 2, none.end())), "30 00");

    LDAPSearchReq_tx broken("o=t", 0, 0, 0, 0, 0, "(cn=a", nullptr);
    EXPECT_FALSE(broken.IsValid());
}

TEST(LDAPMessageTest, SearchEntriesGiveOnePairPerValueInOrder) {
    ASN1Sequence* attributes = Attributes({{"telephoneNumber", {"100", "200"}}, {"cn", {"Ann"}}});
    auto entry = Decoded<LDAPSearchRes_rx>(Message(5, new LDAPSearchResp_tx("cn=Ann,o=t", attributes)), 5);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->objectName, "cn=Ann,o=t");
    char* name = nullptr;
    char* value = nullptr;
    std::vector<std::string> seen;
    // Name repeats for each value of an attribute, so two telephone numbers give two pairs. The
    // calls return 1 while there is a pair and 0 at the end.
    for (int more = entry->FirstAttribute(name, value); more == 1; more = entry->NextAttribute(name, value))
        seen.push_back(std::string(name) + "=" + value);
    EXPECT_EQ(seen, (std::vector<std::string>{"telephoneNumber=100", "telephoneNumber=200", "cn=Ann"}));
    EXPECT_EQ(entry->NextAttribute(name, value), 0);
}

TEST(LDAPMessageTest, ResultsCarryCodeMatchedNameAndText) {
    // One class decodes all these result tags, so opTag is what tells which kind of request was
    // answered.
    for (unsigned char tag : {0x61, 0x65, 0x67, 0x69, 0x6B, 0x6D, 0x6F}) {
        auto result = Decoded<LDAPResult_rx>(Message(6, new LDAPResult_tx(tag, 32, "o=t", "no such object")), 6);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->opTag, tag);
        EXPECT_EQ(result->resultCode, 32);
        EXPECT_EQ(result->matchedDN, "o=t");
        EXPECT_EQ(result->errorMessage, "no such object");
    }
    // A version-3 referral after the three fields is passed over.
    auto referral = Decoded<LDAPResult_rx>(
        FromHex("30 16 02 01 02 65 11 0A 01 0A 04 00 04 00 A3 08 04 06 6C 64 61 70 3A 2F"), 2);
    ASSERT_NE(referral, nullptr);
    EXPECT_EQ(referral->resultCode, 10);
}

// An error of 0 here still goes with a null message: the bytes were well formed, but the operation
// is not one the decoder handles.
struct BadMessage {
    const char* hex;
    int error;
    const char* log;  // a line the decoder logs, or null
};

TEST(LDAPMessageTest, MalformedMessagesAreFormatErrorsAndUnknownOperationsAreDropped) {
    // The bind case shows how the bytes are built: its operation has 5 bytes, version (3) and an
    // empty name (2), and ends where the credentials should begin.
    const BadMessage cases[] = {
        {"31 03 02 01 01", -5, "LDAPMessage::GetMsg: unexpected tag 0x31 from peer"},
        {"30 08 02 01 01", -5, nullptr},                          // shorter than announced
        {"30 03 04 01 01", -5, nullptr},                          // no message id
        {"30 03 02 01 01", -5, nullptr},                          // no operation
        {"30 07 02 01 01 61 05 0A 01 00 04", -5, nullptr},        // result runs past its end
        {"30 0C 02 01 01 61 07 0A 01 00 04 00 04 05", -5, nullptr},
        {"30 86 00 00 00 00 00 01", -5, nullptr},                 // five length octets
        {"30 0A 02 01 01 60 05 02 01 02 04 00", -5, "LDAPBindReq_rx: bad packet format"},
        {"30 08 02 01 01 64 03 04 01 78", -5, nullptr},           // entry without attributes list
        {"30 0E 02 01 01 64 09 04 01 78 30 04 30 02 04 01", -5, nullptr},
        {"30 06 02 01 01 50 01 05", 0, "LDAPMessage_rx::GetMsg: add support for 0x50 !"},
        {"30 05 02 01 01 78 00", 0, "LDAPMessage_rx::GetMsg: unexpected op tag 0x78"},
    };
    for (const BadMessage& c : cases) {
        // Cleared for each case, so a line logged by an earlier one cannot satisfy this one.
        TestConsole().Clear();
        const Bytes bytes = FromHex(c.hex);
        int error = 99;
        std::unique_ptr<LDAPMessage_rx> message(
            LDAPMessage_rx::Decode(bytes.data(), bytes.size(), &error, "peer"));
        EXPECT_EQ(message, nullptr) << c.hex;
        EXPECT_EQ(error, c.error) << c.hex;
        if (c.log != nullptr) {
            EXPECT_TRUE(TestConsole().Contains(c.log)) << c.hex << "\n" << TestConsole().Text();
        }
    }
}

// The operation announces 15 bytes: 3 for the name, 11 for the attribute list and one stray 00
// behind it.
TEST(LDAPMessageTest, LengthMismatchesInsideAnEntryAreWarnings) {
    // The attribute list ends one byte before the operation: logged, kept.
    const Bytes bytes = FromHex("30 14 02 01 01 64 0F 04 01 78 30 09 30 07 04 01 61 31 02 04 00 00");
    TestConsole().Clear();
    int error = 99;
    std::unique_ptr<LDAPMessage_rx> message(LDAPMessage_rx::Decode(bytes.data(), bytes.size(), &error, "peer"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(error, 0);
    auto* entry = dynamic_cast<LDAPSearchRes_rx*>(message.get());
    ASSERT_NE(entry, nullptr);
    // The attribute's one value is an empty string (04 00), and it still counts as a pair.
    ASSERT_EQ(entry->pairs.size(), 1u);
    EXPECT_EQ(entry->pairs[0].name, "a");
    EXPECT_TRUE(TestConsole().Contains("LDAPSearchRes_rx: msg format error 1"));
}

// The encoder accepts the 70000-byte value; the limit is applied when the message is read.
TEST(LDAPMessageTest, MessagesAboveSixtyFourKilobytesAreRefused) {
    ASN1Sequence* attributes = Attributes({{"description", {std::string(70000, 'v')}}});
    const Bytes bytes = Message(1, new LDAPSearchResp_tx("cn=x", attributes));
    int error = 0;
    EXPECT_EQ(LDAPMessage_rx::Decode(bytes.data(), bytes.size(), &error, "peer"), nullptr);
    EXPECT_EQ(error, -5);
}

}  // namespace
