// Hostile and odd messages, written for this test in the manner of the SIP
// torture tests: each is either read as RFC 3261 reads it or refused with the
// answer it deserves, and none may crash the parser.

#include "sip/sipdata/SIPMessage.h"
#include "tests/sip/sipdata/RecordingSIPStack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// How a case must end. Answered400 and Answered405 expect a finished response among the messages
// the stack sent, StackAnswered400 expects only an error code handed to the stack, and Dropped
// expects neither. Malformed responses belong to Dropped, because SIP never answers a response.
enum class Outcome { Parsed, Answered400, Answered405, StackAnswered400, Dropped };

// The text is a std::string and not a C string, because some cases carry a NUL byte. The check
// runs only for the outcome Parsed and may be null when being accepted is all that matters.
struct Torture {
    const char* name;
    std::string text;
    Outcome outcome;
    std::function<void(SIPMessage&)> check;
};

// CSeq is left out on purpose: each case adds its own, and the case of the missing mandatory
// header adds none.
const std::string kHeaders =
    "Via: SIP/2.0/UDP pc.example;branch=z9hG4bKt1\r\n"
    "To: <sip:bob@pbx.example>\r\n"
    "From: <sip:alice@pbx.example>;tag=ft\r\n"
    "Call-ID: torture@pc.example\r\n";

// Every line in extra must bring its own CRLF, since the blank line that ends the headers follows
// directly. The extra headers come after the good ones, so a second Via given here is not the top
// one and still has to be valid.
std::string Invite(const std::string& extra, const std::string& body = "") {
    return "INVITE sip:bob@pbx.example SIP/2.0\r\n" + kHeaders + "CSeq: 5 INVITE\r\n" + extra + "\r\n" + body;
}

// The cookie has 7 characters, so the branch is 2007 long. The case text and its check both call
// this, which keeps them equal.
std::string LongBranch() { return "z9hG4bK" + std::string(2000, 'q'); }

// The texts are put together anew on each call, and both tests below run over the same list, so a
// new Parsed case is also tested for rendering. Two CSeq cases patch a finished INVITE: the
// position is searched in a second, equal string, and the replaced length must match the searched
// text, 7 for "CSeq: 5" and 8 for "5 INVITE". The number 4294967296 is 2 to the power of 32, one
// more than 32 bits can hold.
std::vector<Torture> Cases() {
    return {
        {"folded header values", "INVITE sip:bob@pbx.example SIP/2.0\r\n" + kHeaders +
                                     "CSeq: 5\r\n   INVITE\r\nSubject: a\r\n\tlong\r\n  subject\r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // The number and the method stand on different lines, so unfolding has to come before
             // CSeq is split.
             EXPECT_EQ(m.cseqNumber, 5);
             // Each line end together with the blanks after it becomes one space, whether the next
             // line starts with a tab or with two spaces.
             EXPECT_EQ(m.GetMsgHdr(HDR_Subject)->GetBody().str(), "a long subject");
         }},
        {"odd blanks in start line and Via",
         "INVITE   sip:bob@pbx.example    SIP/2.0\r\nVia : SIP / 2.0 / UDP  pc.example : 5062 ; branch=z9hG4bKb\r\n"
         "To:<sip:bob@pbx.example>\r\nFrom:   <sip:alice@pbx.example>  ;  tag=ft\r\nCall-ID:\tc\r\nCSeq:5    INVITE  \r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // Blanks are allowed around the slashes, colon and semicolons of a Via, and none of
             // them may end up in the fields compared here. The assertion comes first because a
             // Request-URI that could not be read is null.
             ASSERT_NE(m.GetReqLine()->GetURI(), nullptr);
             EXPECT_EQ(m.sentByHost.str(), "pc.example");
             EXPECT_EQ(m.sentByPort.str(), "5062");
             EXPECT_EQ(m.branch.str(), "z9hG4bKb");
             EXPECT_EQ(m.fromTag.str(), "ft");
             EXPECT_EQ(m.callId.str(), "c");
         }},
        {"escapes in URIs and display names",
         "INVITE sip:b%6fb@pbx.example SIP/2.0\r\nVia: SIP/2.0/UDP pc.example;branch=z9hG4bKe\r\n"
         "To: \"Bob \\\"the\\\" <Builder>, Jr\" <sip:b%6fb@pbx.example>\r\n"
         "From: <sip:%61lice@pbx.example>;tag=ft\r\nCall-ID: e\r\nCSeq: 1 INVITE\r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // The user taken from To and From is unescaped, %6f being "o" and %61 being "a", so
             // that equal addresses compare equal. The URI object checked below keeps the text as
             // it was received.
             EXPECT_EQ(m.toUser.str(), "bob");
             EXPECT_EQ(m.fromUser.str(), "alice");
             // Only the outer quotes go; the backslashes stay. The angle brackets and the comma
             // inside the quotes must not be taken for the address or for the start of a second
             // list entry.
             EXPECT_EQ(m.to->displayName.str(), "Bob \\\"the\\\" <Builder>, Jr");
             EXPECT_EQ(m.GetReqLine()->GetURI()->user.str(), "b%6fb");
         }},
        {"unknown method", "NEWMETHOD sip:bob@pbx.example SIP/2.0\r\n" + kHeaders + "CSeq: 1 NEWMETHOD\r\n\r\n",
         Outcome::Answered405, nullptr},
        {"lower-case method", "invite sip:bob@pbx.example SIP/2.0\r\n" + kHeaders + "CSeq: 1 invite\r\n\r\n",
         Outcome::Answered405, nullptr},
        {"unknown Request-URI scheme", "OPTIONS urn:service:sos SIP/2.0\r\n" + kHeaders + "CSeq: 2 OPTIONS\r\n\r\n",
         Outcome::Parsed, [](SIPMessage& m) { EXPECT_EQ(m.GetReqLine()->GetURI(), nullptr); }},
        {"Request-URI with blanks", "OPTIONS sip:bob @pbx.example SIP/2.0\r\n" + kHeaders + "CSeq: 2 OPTIONS\r\n\r\n",
         Outcome::Parsed, [](SIPMessage& m) { EXPECT_EQ(m.GetReqLine()->GetURI(), nullptr); }},
        {"unknown header URI scheme", Invite("Contact: <mailto:alice@pc.example>\r\n"), Outcome::Parsed,
         [](SIPMessage& m) { EXPECT_EQ(m.GetMsgHdr(HDR_Contact)->uri, nullptr); }},
        {"compact forms",
         "INVITE sip:bob@pbx.example SIP/2.0\r\nv: SIP/2.0/TCP pc.example;branch=z9hG4bKc\r\nt: <sip:bob@pbx.example>\r\n"
         "f: <sip:alice@pbx.example>;tag=ft\r\ni: compact\r\nCSeq: 9 INVITE\r\nm: <sip:alice@pc.example>\r\n"
         "k: timer, replaces\r\nc: application/sdp\r\nl: 4\r\n\r\nv=0\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             EXPECT_EQ(m.callId.str(), "compact");
             EXPECT_EQ(m.sentByTransport, SIP_TCP);
             // The URI text comes without its angle brackets.
             EXPECT_EQ(m.contactURIText.str(), "sip:alice@pc.example");
             // The body "v=0" with a line feed is 4 bytes, exactly what the compact l header
             // announces.
             EXPECT_EQ(m.GetMsgHdr(HDR_Content_Length)->GetBodyAsNumeric(10), 4u);
             OSIndirectList supported;
             m.GetMsgHdrs(&supported, HDR_Supported);
             // One header line with two values counts as two headers, so a list behaves like
             // repeated lines.
             EXPECT_EQ(supported.count, 2u);
         }},
        {"Content-Length larger than the body", Invite("Content-Length: 9999\r\n", "v=0\r\n"),
         Outcome::Answered400, nullptr},
        {"no Content-Length", Invite("", "v=0\r\n"), Outcome::Parsed,
         [](SIPMessage& m) { EXPECT_EQ(m.GetMsgHdr(HDR_Content_Length), nullptr); }},
        {"negative Content-Length", Invite("Content-Length: -5\r\n"), Outcome::Answered400, nullptr},
        {"long headers and branches",
         "INVITE sip:bob@pbx.example SIP/2.0\r\nVia: SIP/2.0/UDP pc.example;branch=" + LongBranch() +
             "\r\nTo: <sip:bob@pbx.example>\r\nFrom: <sip:alice@pbx.example>;tag=" + std::string(700, 't') +
             "\r\nCall-ID: " + std::string(900, 'c') + "\r\nCSeq: 1 INVITE\r\nSubject: " + std::string(3000, 's') +
             "\r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // None of these values may be cut to a fixed buffer size on the way.
             EXPECT_EQ(m.branch.str(), LongBranch());
             EXPECT_EQ(m.fromTag.length(), 700);
             EXPECT_EQ(m.callId.length(), 900);
         }},
        {"many parameters", Invite("Contact: <sip:a@pc.example" + [] {
                                       // Gives p0 to p199, 200 URI parameters in all, placed
                                       // inside the angle brackets of the Contact.
                                       std::string p;
                                       for (int i = 0; i < 200; ++i)
                                           p += ";p" + std::to_string(i) + "=v";
                                       return p;
                                   }() + ">;expires=60\r\n"),
         Outcome::Parsed,
         [](SIPMessage& m) {
             SIPMsgHdr* contact = m.GetMsgHdr(HDR_Contact);
             ASSERT_NE(contact->uri, nullptr);
             // The last parameter being found shows that none was lost. What stands inside the
             // angle brackets belongs to the URI and what follows them to the header, so expires
             // is asked of the header.
             EXPECT_EQ(contact->uri->GetParamValue("p199").str(), "v");
             EXPECT_EQ(contact->GetParamValue("expires").str(), "60");
         }},
        {"NUL byte in a header", Invite(std::string("Subject: a\0b\r\n", 14)), Outcome::Answered400, nullptr},
        {"NUL byte in the body", Invite("Content-Length: 3\r\n", std::string("a\0b", 3)), Outcome::Parsed,
         [](SIPMessage& m) { EXPECT_EQ(m.GetBodyText().length(), 3); }},
        {"request line without blanks", "INVITE\r\n" + kHeaders + "CSeq: 1 INVITE\r\n\r\n", Outcome::Answered400,
         nullptr},
        {"request line without version", "INVITE sip:bob@pbx.example\r\n" + kHeaders + "CSeq: 1 INVITE\r\n\r\n",
         Outcome::Parsed, [](SIPMessage& m) { EXPECT_EQ(m.GetReqLine()->GetURI(), nullptr); }},
        {"CSeq naming another method", "BYE sip:bob@pbx.example SIP/2.0\r\n" + kHeaders + "CSeq: 1 INVITE\r\n\r\n",
         Outcome::Answered400, nullptr},
        {"CSeq number too large", Invite("").replace(Invite("").find("CSeq: 5"), 7, "CSeq: 4294967296"),
         Outcome::Answered400, nullptr},
        {"CSeq without method", Invite("").replace(Invite("").find("5 INVITE"), 8, "5"), Outcome::Answered400,
         nullptr},
        {"Via without sent-by", Invite("Via: SIP/2.0/UDP\r\n"), Outcome::Answered400, nullptr},
        {"mandatory header missing", "INVITE sip:bob@pbx.example SIP/2.0\r\n" + kHeaders + "\r\n",
         Outcome::StackAnswered400, nullptr},
        {"empty Call-ID", "INVITE sip:bob@pbx.example SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                          "To: <sip:b@h>\r\nFrom: <sip:a@h>;tag=1\r\nCall-ID:   \r\nCSeq: 1 INVITE\r\n\r\n",
         Outcome::StackAnswered400, nullptr},
        {"leading line ends and bare LF", "\r\n\r\nINVITE sip:bob@pbx.example SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKlf\n"
                                          "To: <sip:b@h>\nFrom: <sip:a@h>;tag=1\nCall-ID: lf\nCSeq: 1 INVITE\n\n",
         Outcome::Parsed, [](SIPMessage& m) { EXPECT_EQ(m.branch.str(), "z9hG4bKlf"); }},
        {"embedded headers of the Request-URI stay inert",
         "INVITE sip:bob@pbx.example?Route=%3Csip:evil.example%3E&Call-ID=hijack SIP/2.0\r\n" + kHeaders +
             "CSeq: 5 INVITE\r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // The headers after the question mark belong to the URI object alone. If they were
             // merged into the message, whoever wrote the URI could choose its route and replace
             // its Call-ID.
             EXPECT_EQ(m.GetMsgHdr(HDR_Route), nullptr);
             EXPECT_EQ(m.callId.str(), "torture@pc.example");
             EXPECT_NE(m.GetReqLine()->GetURI()->GetMsgHdr(HDR_Route), nullptr);
         }},
        {"Via list and IPv6 sent-by",
         "INVITE sip:bob@pbx.example SIP/2.0\r\nVia: SIP/2.0/UDP [2001:db8::1]:5070;branch=z9hG4bK6, SIP/2.0/TCP b\r\n"
         "To: <sip:b@h>\r\nFrom: <sip:a@h>;tag=1\r\nCall-ID: v6\r\nCSeq: 1 INVITE\r\n\r\n",
         Outcome::Parsed,
         [](SIPMessage& m) {
             // The brackets stay part of the host, and the colons inside them must not be taken
             // for the start of the port. Only the colon after the closing bracket leads to 5070.
             EXPECT_EQ(m.sentByHost.str(), "[2001:db8::1]");
             EXPECT_EQ(m.sentByPort.str(), "5070");
             OSIndirectList vias;
             m.GetMsgHdrs(&vias, HDR_Via);
             // The comma separates two hops, so the second Via counts on its own, while the
             // sent-by fields describe the first.
             EXPECT_EQ(vias.count, 2u);
         }},
        {"unknown status code of a known class",
         "SIP/2.0 477 Unknown Failure\r\n" + kHeaders + "CSeq: 5 INVITE\r\n\r\n", Outcome::Parsed,
         [](SIPMessage& m) {
             // A code without a table entry is treated as the x00 of its class, as RFC 3261 asks,
             // but its own number and phrase stay available.
             EXPECT_EQ(m.GetResponseCode(), RC_400);
             EXPECT_EQ(m.GetStatusLine()->codeText.str(), "477");
             EXPECT_EQ(m.GetStatusLine()->reason.str(), "Unknown Failure");
         }},
        {"status code of four digits", "SIP/2.0 2000 OK\r\n" + kHeaders + "CSeq: 5 INVITE\r\n\r\n", Outcome::Dropped,
         nullptr},
        {"status code out of range", "SIP/2.0 700 Odd\r\n" + kHeaders + "CSeq: 5 INVITE\r\n\r\n", Outcome::Dropped,
         nullptr},
        {"response without CSeq method", "SIP/2.0 200 OK\r\n" + kHeaders + "CSeq: 5\r\n\r\n", Outcome::Dropped,
         nullptr},
        {"response with a bad header", "SIP/2.0 200 OK\r\n" + kHeaders + "CSeq: 5 INVITE\r\nVia: nothing\r\n\r\n",
         Outcome::Dropped, nullptr},
        {"no line feed at all", "INVITE sip:bob@pbx.example SIP/2.0", Outcome::Dropped, nullptr},
        {"only line ends", "\r\n\r\n\r\n", Outcome::Dropped, nullptr},
        {"backslash at the end of a line", Invite("Subject: \\\r\nWarning: 399 h \"x\\\"\r\n"), Outcome::Parsed,
         nullptr},
    };
}

SIPMessage* ParseReceived(const std::string& text) {
    return SIPMessage::Parse(SIPData(text), SIPData("127.0.0.1"), SIPData("5060"), SIP_UDP);
}

TEST(SIPTortureTest, EachMessageIsReadOrRefusedRightly) {
    for (const Torture& t : Cases()) {
        SCOPED_TRACE(t.name);
        // A new stack for each case starts with empty records, so answers to an earlier case are
        // not counted. It must exist before the parse, because the answers the parser gives end up
        // in it although it is not passed along.
        RecordingSIPStack stack;
        std::unique_ptr<SIPMessage> m(ParseReceived(t.text));
        switch (t.outcome) {
        case Outcome::Parsed:
            // A failed ASSERT leaves the whole test, so the cases after it do not run; without it
            // the check would work on a null pointer.
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(stack.Answers(), 0u);
            if (t.check)
                t.check(*m);
            break;
        case Outcome::Answered400:
        case Outcome::Answered405: {
            EXPECT_EQ(m, nullptr);
            // Exactly one answer is expected, and no error code besides, so that no request is
            // refused twice.
            ASSERT_EQ(stack.sent.size(), 1u);
            EXPECT_TRUE(stack.errorCodes.empty());
            const char* start = t.outcome == Outcome::Answered400 ? "SIP/2.0 400 " : "SIP/2.0 405 ";
            // Searching backwards from position 0 can only match at the start. The blank after the
            // number makes sure that the code ends there.
            EXPECT_EQ(stack.sent[0].text.rfind(start, 0), 0u) << stack.sent[0].text;
            break;
        }
        // Here the parser sends nothing itself and leaves the 400 to the stack; this happens when
        // a mandatory header is missing or the Call-ID is empty.
        case Outcome::StackAnswered400:
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(stack.sent.empty());
            ASSERT_EQ(stack.errorCodes.size(), 1u);
            EXPECT_EQ(stack.errorCodes[0], RC_400);
            break;
        case Outcome::Dropped:
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(stack.Answers(), 0u);
            break;
        }
    }
}

// Parses, renders, parses again and compares field by field, then renders once more. A header that
// is read correctly but written wrongly shows up here.
TEST(SIPTortureTest, EveryParsedMessageRendersToAnEqualMessage) {
    for (const Torture& t : Cases()) {
        // Refused cases give no message to render. The ones left need no recording stack, since
        // the first test has shown that they cause no answers.
        if (t.outcome != Outcome::Parsed)
            continue;
        SCOPED_TRACE(t.name);
        std::unique_ptr<SIPMessage> m(ParseReceived(t.text));
        ASSERT_NE(m, nullptr);
        SIPData text;
        ASSERT_TRUE(m->Render(text));
        // This form of Parse takes no source address or transport, so the fields compared have to
        // come from the text alone.
        std::unique_ptr<SIPMessage> again(SIPMessage::Parse(text));
        ASSERT_NE(again, nullptr) << text.str();
        EXPECT_EQ(again->GetMsgType(), m->GetMsgType());
        EXPECT_EQ(again->GetMethod(), m->GetMethod());
        EXPECT_EQ(again->GetResponseCode(), m->GetResponseCode());
        EXPECT_EQ(again->callId, m->callId);
        EXPECT_EQ(again->cseqNumberText, m->cseqNumberText);
        EXPECT_EQ(again->methodText, m->methodText);
        EXPECT_EQ(again->branch, m->branch);
        EXPECT_EQ(again->sentBy, m->sentBy);
        EXPECT_EQ(again->fromTag, m->fromTag);
        EXPECT_EQ(again->toTag, m->toTag);
        EXPECT_EQ(again->fromURIText, m->fromURIText);
        EXPECT_EQ(again->toURIText, m->toURIText);
        // Lists are counted by entry, so however they are written out, the second parse must find
        // as many headers as the first.
        EXPECT_EQ(again->headers.count, m->headers.count);
        EXPECT_EQ(again->GetBodyText(), m->GetBodyText());
        SIPData second;
        ASSERT_TRUE(again->Render(second));
        // The second rendering is compared with the first and not with the received text, because
        // folding, odd blanks and compact names need not survive. What counts is that rendering
        // has settled after one pass.
        EXPECT_EQ(second, text);
    }
}

}  // namespace
