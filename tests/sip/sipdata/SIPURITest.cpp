/*
 * Checks how SIP header text is cut at separators, how parameter lists and field values are read,
 * and how SIP and tel URIs are taken apart and written back. Most tests parse a short literal,
 * compare the resulting pieces as strings, then render the object and compare that text too.
 * Params turns a parameter list into plain strings, so one comparison covers order, number and
 * content. The URI tests get their object from ParseURI, where a null result means the text was
 * refused. Each test builds its own objects, so the tests can run in any order.
 */
#include "sip/sipdata/GenericURI.h"
#include "sip/sipdata/SIPFieldValue.h"
#include "sip/sipdata/SIPMHBody.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPParameter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps list order and shows a missing value as "c=" and an empty piece as "=", so neither can
// vanish unnoticed from a comparison. The cast is unchecked: the list must hold SIPParameter
// objects.
std::vector<std::string> Params(OSIndirectList& list) {
    std::vector<std::string> out;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        out.push_back(p->name.str() + "=" + p->value.str());
    }
    return out;
}

TEST(SIPMHBodyTest, TextBetweenSeparators) {
    SIPMHBody quoted("\"Bob\" <sip:b@h>");
    EXPECT_EQ(quoted.GetBodyBetween('"', '"', true, false).str(), "Bob");
    EXPECT_EQ(quoted.GetBodyBetween('<', '>', true, false).str(), "sip:b@h");
    SIPMHBody bare("sip:b@h");
    EXPECT_EQ(bare.GetBodyBetween('<', '>', true, false).str(), "");
    // A '\0' as opening separator starts the cut at the beginning of the text.
    EXPECT_EQ(bare.GetBodyBetween('\0', '@', true, false).str(), "sip:b");
    // The last argument settles a missing closing separator: true takes the rest, "h", and false
    // gives an empty text.
    EXPECT_EQ(bare.GetBodyBetween('@', ';', true, true).str(), "h");
    EXPECT_EQ(bare.GetBodyBetween('@', ';', true, false).str(), "");

    SIPMHBody via("SIP/2.0/UDP 10.1.1.5:5070;branch=x");
    // Two slashes stand before the blank. With false as third argument the cut starts after the
    // nearer one, giving "UDP" and not "2.0/UDP".
    EXPECT_EQ(via.GetBodyBetween('/', ' ', false, false).str(), "UDP");
    EXPECT_EQ(via.GetBodyBetween(':', ';', false, true).str(), "5070");
    // The number says how many further separators to pass over: 1 passes the "=" and reaches the
    // end, 0 stops at it.
    EXPECT_EQ(via.GetBodyAfter(';', 1).str(), "branch=x");
    EXPECT_EQ(via.GetBodyAfter(';', 0).str(), "branch");
    // A character as second argument names the separator to stop at, so the ":" on the way stays
    // in the result.
    EXPECT_EQ(via.GetBodyAfter(' ', ';').str(), "10.1.1.5:5070");
    // 'x' occurs in the text but is no separator, which gives back the whole text; the absent '?'
    // gives an empty one.
    EXPECT_EQ(via.GetBodyAfter('x', 0).str(), "SIP/2.0/UDP 10.1.1.5:5070;branch=x");
    EXPECT_EQ(via.GetBodyAfter('?', 0).str(), "");
    EXPECT_EQ(via.GetBodyBefore(";", false, false).str(), "SIP/2.0/UDP 10.1.1.5:5070");
    // When the mark is not found, the last argument chooses between the whole text and an empty
    // one.
    EXPECT_EQ(via.GetBodyBefore("#", false, true).str(), "SIP/2.0/UDP 10.1.1.5:5070;branch=x");
    EXPECT_EQ(via.GetBodyBefore("#", false, false).str(), "");

    // Leading blanks are skipped and reading ends at the first character that is no digit.
    EXPECT_EQ(SIPMHBody("  1500 x").GetBodyAsNumeric(10), 1500u);
    EXPECT_EQ(SIPMHBody::GetSIPSeparator('\t'), 18);
    EXPECT_EQ(SIPMHBody::GetSIPSeparator('a'), 19);
}

TEST(SIPMHBodyTest, EscapedCharactersAreNoSeparatorsAndLongValuesAreIndexedWhole) {
    SIPMHBody escaped("a\\;b;c");
    // The backslash takes the next character with it, so of the two semicolons just the second
    // counts.
    EXPECT_EQ(escaped.SeparatorCount(), 1);
    // This cut looks for the plain text ";" and therefore stops at the escaped one, keeping the
    // backslash.
    EXPECT_EQ(escaped.GetBodyBefore(";", false, false).str(), "a\\");

    // A long value keeps every separator, so a late closing bracket is found.
    std::string value = "<sip:x";
    for (int i = 0; i < 150; ++i)
        value += ";p" + std::to_string(i);
    value += ">;tag=1";
    SIPMHBody body(value.c_str());
    // "<" and ":" make 2, the loop adds 150 semicolons, and ">", ";" and "=" bring the total to
    // 155.
    EXPECT_EQ(body.SeparatorCount(), 155);
    // The ";" directly after ">" is the one passed over, so the cut ends at the following "=".
    EXPECT_EQ(body.GetBodyAfter('>', 1).str(), ";tag");
    EXPECT_EQ(body.GetBodyAfter('=', 0).str(), "1");
    EXPECT_EQ(body.GetBodyBetween('<', ':', true, false).str(), "sip");
}

TEST(SIPParameterTest, CuttingAndRendering) {
    OSIndirectList list(1);
    SIPMHBody::GenerateSIPParameters(SIPData("a=1;b=\"x y\";c"), ";", &list);
    EXPECT_EQ(Params(list), (std::vector<std::string>{"a=1", "b=x y", "c="}));
    // Render appends, so one target collects the whole list. The quotes removed while cutting are
    // not put back, and a parameter without a value gets no "=".
    SIPData rendered;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPParameter*>(o)->Render(&rendered, false);
    EXPECT_EQ(rendered.str(), ";a=1;b=x y;c");

    OSIndirectList pieces(1);
    // The empty pieces before "a" and between the two semicolons become entries; the final ";"
    // adds none.
    SIPMHBody::GenerateSIPParameters(SIPData(";a;;b;"), ";", &pieces);
    EXPECT_EQ(Params(pieces), (std::vector<std::string>{"=", "a=", "=", "b="}));

    // A quoted value keeps the separator inside it.
    OSIndirectList digest(1);
    SIPMHBody::GenerateSIPParameters(SIPData("realm=\"a,b\", nonce=\"n\""), ",", &digest);
    EXPECT_EQ(Params(digest), (std::vector<std::string>{"realm=a,b", "nonce=n"}));

    SIPParameter numeric("expires", 3600);
    SIPData appended("x");
    // With true the leading ";" is left out, and the "x" already in the target stays.
    numeric.Render(&appended, true);
    EXPECT_EQ(appended.str(), "xexpires=3600");
    std::unique_ptr<SIPParameter> copy(numeric.Duplicate());
    EXPECT_EQ(copy->name.str(), "expires");
    EXPECT_EQ(copy->value.str(), "3600");
    // An empty name must survive copying together with its value.
    SIPParameter nameless{SIPData(""), SIPData("udp")};
    std::unique_ptr<SIPParameter> nameCopy(nameless.Duplicate());
    EXPECT_EQ(nameCopy->name.str(), "");
    EXPECT_EQ(nameCopy->value.str(), "udp");
}

TEST(SIPFieldValueTest, MainValueAndParameters) {
    SIPFieldValue value(SIPData("application/sdp;charset=x"));
    // Parse comes before the parts are read. It splits at the ";", which ParameterText leaves out
    // and Render puts back; an empty text makes it return false.
    ASSERT_TRUE(value.Parse());
    EXPECT_EQ(value.MainValue().str(), "application/sdp");
    EXPECT_EQ(value.ParameterText().str(), "charset=x");
    EXPECT_EQ(Params(value.Parameters()), (std::vector<std::string>{"charset=x"}));
    SIPData out;
    value.Render(out);
    EXPECT_EQ(out.str(), "application/sdp;charset=x");
    SIPFieldValue empty(SIPData(""));
    EXPECT_FALSE(empty.Parse());
}

// The caller owns the result and must check it for null before use.
std::unique_ptr<GenericURI> ParseURI(const char* text) { return std::unique_ptr<GenericURI>(GenericURI::Parse(SIPData(text))); }

TEST(GenericURITest, SIPURIParts) {
    auto uri = ParseURI("sip:alice:secret@pbx.example.com:5070;transport=tcp?Subject=hello%20there");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->GetURIType(), GenericURI::SIP_URI);
    EXPECT_EQ(uri->scheme.str(), "sip");
    EXPECT_EQ(uri->user.str(), "alice");
    EXPECT_EQ(uri->password.str(), "secret");
    EXPECT_EQ(uri->host.str(), "pbx.example.com");
    EXPECT_EQ(uri->port.str(), "5070");
    // The address of record leaves out both password and port.
    EXPECT_EQ(uri->addressOfRecord.str(), "alice@pbx.example.com");
    EXPECT_EQ(Params(uri->parameters), (std::vector<std::string>{"transport=tcp"}));
    EXPECT_EQ(uri->GetParamValue("transport").str(), "tcp");
    // Parameter names are matched with case: "transport" is found, "Transport" is not.
    EXPECT_EQ(uri->GetParam("Transport"), nullptr);
    SIPMsgHdr* subject = uri->GetMsgHdr(HDR_Subject);
    ASSERT_NE(subject, nullptr);
    // The header body is unescaped for reading, while rendering below still writes "%20".
    EXPECT_EQ(subject->GetBody().str(), "hello there");
    EXPECT_TRUE(uri->HasUserInfo());
    // The password is never written back.
    SIPData rendered;
    uri->Render(&rendered);
    EXPECT_EQ(rendered.str(), "sip:alice@pbx.example.com:5070;transport=tcp?Subject=hello%20there");
}

TEST(GenericURITest, HostsAndSchemes) {
    // Expected parts for one URI text. A full dotted address fills address and leaves host empty;
    // names and bracketed IPv6 addresses fill host instead. The aor needs a user and never
    // includes the port.
    struct Case {
        const char* text;
        const char* host;
        const char* address;
        const char* port;
        const char* user;
        const char* aor;
        const char* rendered;
    } cases[] = {
        {"sip:10.0.0.1", "", "10.0.0.1", "", "", "", "sip:10.0.0.1"},
        {"sip:200@10.0.0.1:5060", "", "10.0.0.1", "5060", "200", "200@10.0.0.1", "sip:200@10.0.0.1:5060"},
        {"SIP:bob@x", "x", "", "", "bob", "bob@x", "SIP:bob@x"},
        {"sip:bob@127.1", "127.1", "", "", "bob", "bob@127.1", "sip:bob@127.1"},  // short and hex forms are names
        {"sip:0x7f.0.0.1", "0x7f.0.0.1", "", "", "", "", "sip:0x7f.0.0.1"},
        {"sips:[2001:db8::1]:5061;lr", "[2001:db8::1]", "", "5061", "", "", "sips:[2001:db8::1]:5061;lr"},
        {"sip:+1-212-555;phone-context=x@gw;user=phone", "gw", "", "", "+1-212-555;phone-context=x",
         "+1-212-555;phone-context=x@gw", "sip:+1-212-555;phone-context=x@gw;user=phone"},
        {"sip:host;maddr=a:b", "host", "", "", "", "", "sip:host;maddr=a:b"},
        {"sip:%61lice@h", "h", "", "", "%61lice", "%61lice@h", "sip:%61lice@h"},
        // Nothing before the first ":" of the user info: no password is cut
        // off, so the user (and the text) stay as written.
        {"sip::201@10.0.0.1:5060", "", "10.0.0.1", "5060", ":201", ":201@10.0.0.1", "sip::201@10.0.0.1:5060"},
        // Empty pieces between separators carry nothing and are not written back.
        {"sip:;;", "", "", "", "", "", "sip:"},
        {"sip:h;lr;;", "h", "", "", "", "", "sip:h;lr"},
        {"sip:h;;lr", "h", "", "", "", "", "sip:h;lr"},
        // An empty user info is left out, unless an "@" in the headers would
        // then be read as its end.
        {"sip:@h", "h", "", "", "", "", "sip:h"},
        {"sip:@h?x=@", "h", "", "", "", "", "sip:@h?x=@"},
        {"sip:@?:@", "", "", "", "", "", "sip:@?:@"},
    };
    for (const Case& c : cases) {
        auto uri = ParseURI(c.text);
        ASSERT_NE(uri, nullptr) << c.text;
        EXPECT_EQ(uri->host.str(), c.host) << c.text;
        EXPECT_EQ(uri->address.str(), c.address) << c.text;
        EXPECT_EQ(uri->port.str(), c.port) << c.text;
        EXPECT_EQ(uri->user.str(), c.user) << c.text;
        EXPECT_EQ(uri->password.str(), "") << c.text;
        EXPECT_EQ(uri->addressOfRecord.str(), c.aor) << c.text;
        SIPData rendered;
        uri->Render(&rendered);
        EXPECT_EQ(rendered.str(), c.rendered) << c.text;
        // The rendering reads back to itself.
        auto again = ParseURI(c.rendered);
        ASSERT_NE(again, nullptr) << c.rendered;
        // The second rendering is held against the first and not against the input, since the two
        // may differ: "sip:@h" becomes "sip:h", which must then stay so.
        SIPData second;
        again->Render(&second);
        EXPECT_EQ(second.str(), c.rendered) << c.text;
    }
    // Upper case is accepted in "SIP:bob@x" above but refused in "TEL:123".
    for (const char* refused : {"TEL:123", "im:alice", "urn:x", ":x", "", "mailto:a@b"})
        EXPECT_EQ(ParseURI(refused), nullptr) << refused;
}

TEST(GenericURITest, TelURI) {
    auto uri = ParseURI("tel:+4930123;phone-context=x");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->GetURIType(), GenericURI::TEL_URI);
    auto* tel = static_cast<TELURI*>(uri.get());
    // For a global number user drops the "+", while globalNumber and the address of record keep
    // it.
    EXPECT_EQ(tel->user.str(), "4930123");
    EXPECT_EQ(tel->globalNumber.str(), "+4930123");
    EXPECT_EQ(tel->addressOfRecord.str(), "+4930123");
    EXPECT_EQ(Params(tel->parameters), (std::vector<std::string>{"phone-context=x"}));
    SIPData rendered;
    tel->Render(&rendered);
    EXPECT_EQ(rendered.str(), "tel:+4930123;phone-context=x");
    auto local = ParseURI("tel:200");
    ASSERT_NE(local, nullptr);
    // Without a leading "+" the digits go to localNumber.
    EXPECT_EQ(static_cast<TELURI*>(local.get())->localNumber.str(), "200");
}

TEST(GenericURITest, ParametersComeOutWholeAndCopiesKeepEverything) {
    // "maddrx" stands before "maddr" so that a search by prefix would remove the wrong parameter.
    auto uri = ParseURI("sip:a@h;maddrx=1;maddr=10.0.0.9;lr?Replaces=abc%40h%3Bto-tag%3D1");
    ASSERT_NE(uri, nullptr);
    // Copied before the removal, so the checks at the end show that the copy does not change with
    // the original.
    std::unique_ptr<GenericURI> copy(uri->Duplicate());
    uri->RemoveParam(SIPData("maddr"));
    // Removal has to update the stored text as well as the parameter list.
    EXPECT_EQ(uri->text.str(), "sip:a@h;maddrx=1;lr?Replaces=abc%40h%3Bto-tag%3D1");
    EXPECT_EQ(Params(uri->parameters), (std::vector<std::string>{"maddrx=1", "lr="}));
    // A user part may hold the same text as a parameter: it stays.
    auto user = ParseURI("sip:a;maddr=1@h;maddr=2;lr");
    ASSERT_NE(user, nullptr);
    user->RemoveParam(SIPData("maddr"));
    EXPECT_EQ(user->text.str(), "sip:a;maddr=1@h;lr");
    EXPECT_EQ(user->user.str(), "a;maddr=1");

    EXPECT_EQ(copy->GetParamValue("maddr").str(), "10.0.0.9");
    SIPMsgHdr* replaces = copy->GetMsgHdr(HDR_Replaces);
    ASSERT_NE(replaces, nullptr);
    // %40, %3B and %3D become "@", ";" and "=" before the body is read, which is why to-tag can be
    // found as a parameter.
    EXPECT_EQ(replaces->GetBody().str(), "abc@h;to-tag=1");
    EXPECT_EQ(replaces->GetParamValue("to-tag").str(), "1");
}

TEST(GenericURITest, NestedEmbeddedHeadersStayText) {
    // One round of unescaping turns %253C into %3C, so the inner URI still carries an escaped
    // Route. It stays in headerText without becoming a header object, which ends the nesting after
    // one level.
    auto uri = ParseURI("sip:a@h?Route=%3Csip:b@h%3FRoute=%253Csip:c%253E%3E");
    ASSERT_NE(uri, nullptr);
    SIPMsgHdr* route = uri->GetMsgHdr(HDR_Route);
    ASSERT_NE(route, nullptr);
    ASSERT_NE(route->uri, nullptr);
    EXPECT_EQ(route->uri->GetMsgHdr(HDR_Route), nullptr);
    EXPECT_FALSE(route->uri->headerText.empty());
}

}  // namespace
