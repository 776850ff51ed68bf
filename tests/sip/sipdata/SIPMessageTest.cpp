/*
 * Exercises SIPMessage end to end: SIP text is parsed into a message, its fields and header list
 * are checked, and it is rendered back to text. Many tests then parse the rendering again and
 * expect the same fields or the same text, so parser and renderer are held to one reading of the
 * syntax. Two small parse helpers separate texts with no network source from those that came from
 * a peer, because only the latter may be answered when they fail. A recording stack declared
 * before such a parse collects the answers, and the last tests cover copying, the registry of live
 * messages and transport connection texts.
 */
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransport/SIPTransportConnection.h"
#include "tests/sip/sipdata/RecordingSIPStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Message = std::unique_ptr<SIPMessage>;

// The base request for several tests. The render round trip finds the exact text "Content-Length:
// 0" in here and replaces it, so that header must keep this spelling.
const char kInvite[] =
    "INVITE sip:200@pbx SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa1\r\n"
    "To: <sip:200@pbx>\r\n"
    "From: \"Anna\" <sip:300@pbx>;tag=f1\r\n"
    "Call-ID: c1@h\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:300@10.0.0.9;maddr=10.0.0.7>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Takes ownership of the parsed message. A text that can't be parsed gives null, so callers check
// that before they use the result.
Message Parse(const std::string& text) { return Message(SIPMessage::Parse(SIPData(text))); }

// Passes a source address, port and transport along with the text. That gives a failed parse
// somewhere to send its answer, which the 405 and 400 tests rely on.
Message Received(const std::string& text) {
    return Message(SIPMessage::Parse(SIPData(text), SIPData("10.0.0.9"), SIPData("5060"), SIP_UDP));
}

// A failed render is recorded but doesn't stop the test, since gtest's fatal ASSERT macros can't
// be used in a function that returns a value.
std::string Render(SIPMessage& message) {
    SIPData out;
    EXPECT_TRUE(message.Render(out));
    return out.str();
}

// Headers of a fixed request around one header line under test.
std::string Request(const std::string& method, const std::string& extra, const std::string& cseqMethod = "") {
    // The extra text follows CSeq and must bring its own line end; the last "\r\n" is the blank
    // line that closes the headers, so a body can simply be appended. An extra Via or From is
    // therefore the second of its kind. Giving a different cseqMethod makes a request whose CSeq
    // contradicts its request line.
    return method + " sip:x@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:x@h>\r\n"
                    "From: <sip:y@h>;tag=1\r\nCall-ID: id\r\nCSeq: 1 " +
           (cseqMethod.empty() ? method : cseqMethod) + "\r\n" + extra + "\r\n";
}

TEST(SIPMessageTest, ParsesARequest) {
    Message m = Parse(kInvite);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMsgType(), SIP_REQUEST);
    EXPECT_EQ(m->GetMethod(), SIP_INVITE);
    EXPECT_EQ(m->GetResponseCode(), RC_NoCode);
    ASSERT_NE(m->GetReqLine(), nullptr);
    ASSERT_NE(m->GetReqLine()->GetURI(), nullptr);
    EXPECT_EQ(m->GetReqLine()->GetURI()->user.str(), "200");
    EXPECT_EQ(m->cseqNumber, 1);
    EXPECT_EQ(m->cseqNumberText.str(), "1");
    EXPECT_EQ(m->callId.str(), "c1@h");
    EXPECT_EQ(m->branch.str(), "z9hG4bKa1");
    // sentBy keeps the port as written in the Via, while sentByHost is the host alone.
    EXPECT_EQ(m->sentBy.str(), "10.0.0.9:5060");
    EXPECT_EQ(m->sentByHost.str(), "10.0.0.9");
    EXPECT_EQ(m->fromTag.str(), "f1");
    EXPECT_EQ(m->toTag.str(), "");
    EXPECT_EQ(m->fromUser.str(), "300");
    EXPECT_EQ(m->toURIText.str(), "sip:200@pbx");
    // maddr is taken out of the Contact.
    EXPECT_EQ(m->contactURIText.str(), "sip:300@10.0.0.9");
    EXPECT_EQ(m->contactUser.str(), "300");
    // The cached pointer and the lookup must give the same header object, not two equal ones.
    EXPECT_EQ(m->GetMsgHdr(HDR_Call_ID), m->callIdHdr);
    EXPECT_EQ(m->GetMsgHdr(HDR_Route), nullptr);
    EXPECT_EQ(m->GetMsgMethod().str(), "INVITE");
}

TEST(SIPMessageTest, EveryMaddrIsTakenOutOfTheContact) {
    // "%61" is an escaped "a", so the second parameter is also a maddr once decoded. The lr
    // between the two must survive.
    Message m = Parse(Request("INVITE", "Contact: <sip:300@10.0.0.9;maddr=10.0.0.7;lr;m%61ddr=10.0.0.8>\r\n"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->contactURIText.str(), "sip:300@10.0.0.9;lr");
    // Read again, the rendering keeps its contact.
    Message again = Parse(Render(*m));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->contactURIText.str(), m->contactURIText.str());
    // One in the user part is the user's, not a parameter.
    Message user = Parse(Request("INVITE", "Contact: <sip:a;maddr=1@h;maddr=2>\r\n"));
    // What stands before the "@" belongs to the user, so of the two maddr texts only the one after
    // the host is removed.
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->contactURIText.str(), "sip:a;maddr=1@h");
    EXPECT_EQ(user->contactUser.str(), "a;maddr=1");
}

// What is left of the contact once its maddr is out reads back to itself.
TEST(SIPMessageTest, AContactWithoutItsMaddrReadsBackToItself) {
    // Blanks and a backslash left in front of a removed maddr go with it; otherwise "sip:a\" would
    // end right against the closing bracket. A ";maddr" inside a quoted value is no parameter and
    // stays. With two contacts in one list, contactURIText is that of the last.
    struct Case {
        const char* contact;
        const char* left;
    } cases[] = {
        {"<sip:h ;maddr>", "sip:h"},
        {"<sip:h;maddr 6;maddr>", "sip:h;maddr 6"},
        {"<sip:h; maddr=1;lr>", "sip:h;lr"},
        {"<sip:h;x=\";maddr\";maddr=1>", "sip:h;x=\";maddr\""},
        {"<sip:b>, <sip:a\\ ;maddr>", "sip:a"},
        {"<sip:a\\;maddr>", "sip:a"},
    };
    for (const Case& c : cases) {
        Message m = Parse(Request("INVITE", std::string("Contact: ") + c.contact + "\r\n"));
        ASSERT_NE(m, nullptr) << c.contact;
        EXPECT_EQ(m->contactURIText.str(), c.left) << c.contact;
        const std::string text = Render(*m);
        Message again = Parse(text);
        ASSERT_NE(again, nullptr) << text;
        EXPECT_EQ(again->contactURIText.str(), c.left) << text;
        // An equal count shows that no header was split or lost on the second reading.
        EXPECT_EQ(again->headers.count, m->headers.count) << text;
        EXPECT_EQ(Render(*again), text) << c.contact;
    }
}

TEST(SIPMessageTest, ParsesAResponse) {
    Message m = Parse(
        "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK9;received=1.2.3.4\r\nTo: <sip:a@h>;tag=t\r\n"
        "From: <sip:b@h>;tag=f\r\nCall-ID: x\r\nCSeq: 7 INVITE\r\n\r\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMsgType(), SIP_RESPONSE);
    EXPECT_EQ(m->GetResponseCode(), RC_180);
    // A response has no request line to take a method from, so GetMethod gives none, while
    // methodText still holds the CSeq's "INVITE".
    EXPECT_EQ(m->GetMethod(), SIP_NOMETHOD);
    EXPECT_EQ(m->methodText.str(), "INVITE");
    EXPECT_EQ(m->cseqNumberText.str(), "7");
    EXPECT_EQ(m->toTag.str(), "t");
    EXPECT_EQ(m->sentBy.str(), "h");
}

TEST(SIPMessageTest, CommaListsBecomeOneHeaderPerElement) {
    // The Route comma parts two URIs, but the comma in "A, B" is inside a quoted string and must
    // leave a single Contact.
    Message m = Parse(Request("INVITE", "Route: <sip:a>, <sip:b>\r\nContact: \"A, B\" <sip:x>\r\n"));
    ASSERT_NE(m, nullptr);
    OSIndirectList routes;
    m->GetMsgHdrs(&routes, HDR_Route);
    ASSERT_EQ(routes.count, 2u);
    auto* second = static_cast<SIPMsgHdr*>(routes.LastObject());
    EXPECT_TRUE(second->continuation);
    EXPECT_EQ(second->uriText.str(), "sip:b");
    OSIndirectList contacts;
    m->GetMsgHdrs(&contacts, HDR_Contact);
    EXPECT_EQ(contacts.count, 1u);
    std::string text = Render(*m);
    // The continuation flag makes the second Route join the first header's line, with a bare comma
    // and no space.
    EXPECT_NE(text.find("\r\nRoute: <sip:a>,<sip:b>\r\n"), std::string::npos) << text;
}

// A quote that never closes keeps the list's comma inside one element; the
// comma is no part of the element, so it is not rendered, where it would
// split the header when read again.
TEST(SIPMessageTest, AStrayCommaAfterABracketedURIIsNotRendered) {
    Message m = Parse(Request("INVITE", "Route: \"\"\"<sip:a>,\r\nRecord-Route: <sip:b>junk;lr\r\n"));
    ASSERT_NE(m, nullptr);
    const std::string text = Render(*m);
    // The first two quotes form an empty string and the third never closes. In the Record-Route,
    // the text between the bracket and the first semicolon is dropped but the parameter is kept.
    EXPECT_NE(text.find("\r\nRoute: <sip:a>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nRecord-Route: <sip:b>;lr\r\n"), std::string::npos) << text;
    Message again = Parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Render(*again), text);
}

// Quoted strings are found one way, where the list is cut into elements and
// where an element's parameters are told from what stands before them: a
// quote that never closes is no quoted string, so the commas after it still
// part the elements, and what is left out before the parameters takes no
// quote that one kept would close. The rendering reads back to the same.
TEST(SIPMessageTest, QuotesAroundCommasAreReadOneWay) {
    // For example, in <sip:a>";lr,"<sip:b>;x, <sip:c> the quotes enclose ;lr, so that comma
    // doesn't split and two elements remain. In "A" <sip:a>, "B <sip:b>, <sip:c> the quote before
    // B never closes, so both commas split and give three. A comma with nothing after it adds no
    // element.
    struct Case {
        const char* route;
        size_t elements;
    } cases[] = {
        {"<sip:a>\";,<sip:b>", 2},
        {"<sip:a>\";,", 1},
        {"\"A\" <sip:a>, \"B <sip:b>, <sip:c>", 3},
        {"\"A, B\" <sip:a>, <sip:b>;x=\"1,2\"", 2},
        {"<sip:a>\";,\"", 1},
        {"<sip:a>\";lr,\"<sip:b>;x, <sip:c>", 2},
        {"<sip:a>\"x\";lr, <sip:b>\"", 2},
        {"r\"<sip:a>\",\"", 2},
        {"r\"<sip:a>\"<sip:b>, <sip:c>", 2},
        {"<sip:a>;x=\\ , <sip:b>", 2},
        {"<sip:a\\\t>, <sip:b>", 2},
        {"<sip:a\\>>, <sip:b>", 2},
    };
    for (const Case& c : cases) {
        Message m = Parse(Request("INVITE", std::string("Route: ") + c.route + "\r\n"));
        ASSERT_NE(m, nullptr) << c.route;
        OSIndirectList routes;
        m->GetMsgHdrs(&routes, HDR_Route);
        EXPECT_EQ(routes.count, c.elements) << c.route;
        const std::string text = Render(*m);
        Message again = Parse(text);
        ASSERT_NE(again, nullptr) << text;
        OSIndirectList routesAgain;
        again->GetMsgHdrs(&routesAgain, HDR_Route);
        EXPECT_EQ(routesAgain.count, c.elements) << text;
        EXPECT_EQ(Render(*again), text) << c.route;
    }
}

TEST(SIPMessageTest, HeaderLinesThatAddNothing) {
    Message m = Parse(Request("OPTIONS", "X-Unknown: 1\r\nSubject:\r\nno colon here\r\nv: SIP/2.0/UDP g\r\n"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMsgHdr(HDR_Subject), nullptr);
    OSIndirectList vias;
    m->GetMsgHdrs(&vias, HDR_Via);
    // "v" is the short form of Via, so it counts as a second one.
    EXPECT_EQ(vias.count, 2u);
    // Five fixed headers plus the short Via make six; the unknown name, the empty Subject and the
    // line without a colon add none.
    EXPECT_EQ(m->headers.count, 6u);
}

TEST(SIPMessageTest, NamesAreTrimmedAndFoldedLinesJoined) {
    // Covers blanks before the colon, a name in other letter case, and lines folded with a space
    // or a tab. The CSeq's method sits on a folded line, so the parse succeeds only if the lines
    // are joined before it is compared with the request's method.
    Message m = Parse("INVITE sip:x@h SIP/2.0\r\nVia  : SIP/2.0/UDP h;branch=z9hG4bK1\r\nTO :\t<sip:x@h>\r\n"
                      "From: <sip:y@h>\r\n ;tag=folded\r\nCall-ID: id\r\nCSeq: 1\r\n\tINVITE\r\n\r\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toURIText.str(), "sip:x@h");
    EXPECT_EQ(m->fromTag.str(), "folded");
    EXPECT_EQ(m->cseqNumber, 1);
}

TEST(SIPMessageTest, ParseFailuresOfOwnTextsAreNeverAnswered) {
    RecordingSIPStack stack;
    EXPECT_EQ(Parse("INVITE sip:x SIP/2.0"), nullptr);
    EXPECT_EQ(Parse(""), nullptr);
    EXPECT_EQ(Parse("FOO sip:x SIP/2.0\r\n\r\n"), nullptr);
    EXPECT_EQ(Parse("INVITE sip:x SIP/2.0\r\nTo: <sip:x@h>\r\n\r\n"), nullptr);
    // The CSeq names BYE in an INVITE, the same mismatch that is answered with a 400 when the text
    // comes from a peer.
    EXPECT_EQ(Parse(Request("INVITE", "", "BYE")), nullptr);
    EXPECT_EQ(Parse("SIP/2.0 200 OK\r\nTo: <sip:a@h>\r\n\r\n"), nullptr);
    EXPECT_EQ(stack.Answers(), 0u);
}

TEST(SIPMessageTest, UnknownMethodIsAnswered405WithAllow) {
    RecordingSIPStack stack;
    EXPECT_EQ(Received("FOO sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nContent-Length: 12\r\n"
                       "call-id: q\r\nl: 12\r\nCONTENT-LENGTH : 3\r\n\r\nbody"),
              nullptr);
    ASSERT_EQ(stack.sent.size(), 1u);
    // The answer is sent as finished text and doesn't go through the stack's error codes.
    EXPECT_TRUE(stack.errorCodes.empty());
    EXPECT_EQ(stack.sent[0].host, "10.0.0.9");
    EXPECT_EQ(stack.sent[0].port, "5060");
    // The request's Via and call-id lines are copied as spelled. Its three length headers,
    // whatever their spelling, are left out along with the body, and a single zero length is
    // written instead.
    EXPECT_EQ(stack.sent[0].text,
              "SIP/2.0 405 Method Not Allowed\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\ncall-id: q\r\n"
              "Allow: INVITE, ACK, OPTIONS, BYE, CANCEL, REGISTER, REFER, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(SIPMessageTest, BadRequestsAreAnsweredOnce) {
    // The Subject case passes its length, 14, because a string built from the bare literal would
    // stop at the zero byte after "a". The last case has a readable request line but no To, From
    // or CSeq, and is reported through the stack's error codes.
    struct Case {
        std::string text;
        bool sentText;  // the parser's own 400, else the stack's
    } cases[] = {
        {Request("INVITE", "", "BYE"), true},
        {"INVITE\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", true},
        {Request("INVITE", "Via: SIP/2.0/UDP ;branch=x\r\n"), true},
        {Request("INVITE", "From: <im:y>;tag=2\r\n"), true},
        {Request("INVITE", std::string("Subject: a\0b\r\n", 14)), true},
        {"INVITE sip:x@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: x\r\nl: 0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        // A fresh recorder per case keeps the count of one from including earlier answers.
        RecordingSIPStack stack;
        EXPECT_EQ(Received(c.text), nullptr) << c.text;
        // Must be fatal, as the code below reads element 0 of one of the recorded lists.
        ASSERT_EQ(stack.Answers(), 1u) << c.text;
        if (c.sentText) {
            const std::string& answer = stack.sent[0].text;
            EXPECT_EQ(answer.rfind("SIP/2.0 400 Bad Request\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(stack.errorCodes[0], RC_400);
        }
    }
}

TEST(SIPMessageTest, RenderThenParseGivesTheSameMessage) {
    std::string invite = kInvite;
    // 17 is the length of "Content-Length: 0", and the new value 5 is the size of the body
    // "v=0\r\n" appended next.
    invite.replace(invite.find("Content-Length: 0"), 17, "Content-Length: 5");
    Message m = Parse(invite + "v=0\r\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetBodyText().str(), "v=0\r\n");
    std::string text = Render(*m);
    Message again = Parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Render(*again), text);
    EXPECT_EQ(again->callId.str(), m->callId.str());
    EXPECT_EQ(again->fromTag.str(), "f1");
    EXPECT_EQ(again->branch.str(), "z9hG4bKa1");
    EXPECT_EQ(again->GetBodyText().str(), "v=0\r\n");
}

TEST(SIPMessageTest, RenderRefusesATextOverTheLimitInsteadOfCuttingIt) {
    // The branch alone is 3007 characters, so no rendering that contains it can fit the limit of
    // 2999 used below.
    std::string branch = "z9hG4bK" + std::string(3000, '7');
    Message m = Parse(Request("BYE", "Via: SIP/2.0/UDP long;branch=" + branch + "\r\n"));
    ASSERT_NE(m, nullptr);
    SIPData out("keep");
    EXPECT_FALSE(m->Render(out, 2999));
    // On refusal the output keeps its former text instead of holding a partial message.
    EXPECT_EQ(out.str(), "keep");
    SIPData whole;
    EXPECT_TRUE(m->Render(whole));
    EXPECT_NE(whole.str().find(branch + "\r\n"), std::string::npos);
}

TEST(SIPMessageTest, DuplicateCopiesEverythingAndStandsAlone) {
    Message m = Parse(Request("INVITE", "Route: <sip:a;lr>, <sip:b;lr>\r\n") + "body");
    ASSERT_NE(m, nullptr);
    Message copy(m->Duplicate());
    std::string text = Render(*m);
    // The original is destroyed before the copy is rendered, so a copy that still pointed into it
    // would fail here.
    m.reset();
    EXPECT_EQ(Render(*copy), text);
    // The copy's shortcut pointers must lead to headers in its own list, not to those of the
    // original.
    EXPECT_EQ(copy->GetMsgHdr(HDR_Via), copy->topVia);
    EXPECT_EQ(copy->GetMsgHdr(HDR_CSeq), copy->cseq);
    EXPECT_EQ(copy->errorCode, RC_NoCode);
    EXPECT_EQ(copy->GetBodyText().str(), "body");
}

TEST(SIPMessageTest, ContinuationsJoinOnlyTheirOwnKind) {
    Message m = Parse(Request("INVITE", "Route: <sip:a>, <sip:b>\r\n"));
    ASSERT_NE(m, nullptr);
    OSIndirectList routes;
    m->GetMsgHdrs(&routes, HDR_Route);
    auto* second = static_cast<SIPMsgHdr*>(routes.LastObject());
    // The second Route still has its continuation flag, but after the move it no longer follows a
    // Route. It must then be written with its own header name, not joined by a comma to a header
    // of another kind.
    m->headers.Remove(second);
    m->headers.Insert(second);
    std::string text = Render(*m);
    EXPECT_NE(text.find("\r\nRoute: <sip:b>\r\n"), std::string::npos) << text;
}

TEST(SIPMessageTest, LiveMessagesAreRegistered) {
    SIPRegistry& registry = SIPMessage::Registry();
    // Counts are compared with these starting values, so the test doesn't depend on what ran
    // before it.
    int before = registry.Size();
    int32_t destroyed = registry.Destroyed();
    {
        Message m = Parse(kInvite);
        EXPECT_EQ(registry.Size(), before + 1);
        // The list is circular: the node before the head is the last one, where the newest message
        // is entered.
        EXPECT_EQ(registry.Head()->prev->obj, static_cast<OSListObj*>(m.get()));
    }
    EXPECT_EQ(registry.Size(), before);
    EXPECT_EQ(registry.Destroyed(), destroyed + 1);
}

TEST(SIPMessageTest, TransportConnectionTexts) {
    // The numeric address is in host byte order: 0x0a000001 has the bytes 10, 0, 0 and 1.
    SIPTransportConnection tcp(nullptr, 0x0a000001ul, 5070, SIP_TCP);
    EXPECT_EQ(tcp.address.str(), "10.0.0.1");
    EXPECT_EQ(tcp.port.str(), "5070");
    EXPECT_EQ(tcp.transportText.str(), "TCP");
    // A transport value outside the named ones gets a fallback text, and the dotted address still
    // resolves.
    SIPTransportConnection odd(nullptr, SIPData("10.0.0.2"), SIPData("5060"), static_cast<SIPTransportType>(7));
    EXPECT_EQ(odd.transportText.str(), "UNKNOWN");
    EXPECT_TRUE(odd.Resolved());
    // The socket address holds the port in network byte order, hence the conversion before
    // comparing.
    EXPECT_EQ(ntohs(odd.socketAddress.sin_port), 5060);
    // A host name is not a numeric address, so the connection stays unresolved after construction.
    SIPTransportConnection name(nullptr, SIPData("pbx.example"), SIPData("5060"), SIP_UDP);
    EXPECT_FALSE(name.Resolved());
}

}  // namespace
