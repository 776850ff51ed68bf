// The message composer: each line as it renders, the message it forms with
// the body it attaches, what it refuses or escapes in the values it is given,
// and the message-summary body.

#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/sipdata/SIPMessageWaiting.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One row holds the complete input of a line. All the values are set even where the header ignores
// them, so a row can also show that something is left out, like the display name in the
// Referred-By row.
struct LineCase {
    SIPMessageHeader header;
    const char* uri;
    const char* display;
    // For most headers this is the free text of the line. In the To row, where `tag` is true, it
    // is the tag.
    const char* rand;
    const char* params;
    int value;
    bool tag;
    SIPTransportType transport;
    const char* expected;
};

// The request line is rendered first because the CSeq line takes its method from it: value 7
// becomes "CSeq: 7 INVITE". The result is a copy, since the template and its lines end with this
// function. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string Rendered(const LineCase& c) {
    SIPMessageTemplate t(SIP_REQUEST, c.transport);
    SIPMessageLine* request = t.AddLine(SIP_INVITE);
    request->SetURI("sip:200@pbx");
    EXPECT_TRUE(request->Render());
    SIPMessageLine* line = t.AddLine(c.header);
    line->SetURI(c.uri);
    line->SetDisplayName(c.display);
    line->SetRandStr(c.rand);
    line->SetURIParamStr(c.params);
    line->SetValue(c.value);
    line->SetBoolVal(c.tag);
    EXPECT_TRUE(line->Render());
    return line->text.str();
}

// Some results are easy to take for slips. Contact gets the transport of the template and q=1
// unless the URI is "*". From, To and Refer-To without a display name keep two blanks after the
// colon. The text "privacy" turns Remote-Party-ID to privacy=full, and an empty one gives
// privacy=off. Warning is a header the composer does not write: Render succeeds and the text stays
// empty.
TEST(SIPMessageLineTest, EachHeaderRendersItsLine) {
    const LineCase cases[] = {
        {HDR_Accept, "", "", "application/sdp", "", 0, false, SIP_UDP, "Accept: application/sdp\r\n"},
        {HDR_Alert_Info, "", "", "<http://pbx/ring>;info=alert-internal", "", 0, false, SIP_UDP,
         "Alert-Info: <http://pbx/ring>;info=alert-internal\r\n"},
        {HDR_Allow, "", "", "", "", 0, false, SIP_UDP,
         "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,INFO,SUBSCRIBE\r\n"},
        {HDR_Authorization, "", "", "username=\"100\", realm=\"pbx\"", "", 0, false, SIP_UDP,
         "Authorization: Digest username=\"100\", realm=\"pbx\"\r\n"},
        {HDR_Proxy_Authorization, "", "", "username=\"100\"", "", 0, false, SIP_UDP,
         "Proxy-Authorization: Digest username=\"100\"\r\n"},
        {HDR_Call_ID, "", "", "abc@10.0.0.1", "", 0, false, SIP_UDP, "Call-ID: abc@10.0.0.1\r\n"},
        {HDR_Call_Info, "", "", "<sip:pbx>;answer-after=0", "", 0, false, SIP_UDP,
         "Call-Info: <sip:pbx>;answer-after=0\r\n"},
        {HDR_Contact, "*", "", "", "", 0, false, SIP_TCP, "Contact: *\r\n"},
        {HDR_Contact, "sip:100@10.0.0.1:5060", "", "", "", 0, false, SIP_UDP,
         "Contact: <sip:100@10.0.0.1:5060;transport=udp>;q=1\r\n"},
        {HDR_Contact, "sip:100@10.0.0.1", "", ";expires=3600", "", 0, false, SIP_TCP,
         "Contact: <sip:100@10.0.0.1;transport=tcp>;q=1;expires=3600\r\n"},
        // The free text's own line end is dropped before the line gets one.
        {HDR_Contact, "sip:100@10.0.0.1", "", ";expires=60\r\n", "", 0, false, SIP_UDP,
         "Contact: <sip:100@10.0.0.1;transport=udp>;q=1;expires=60\r\n"},
        {HDR_Content_Type, "", "", "application/sdp", "", 0, false, SIP_UDP, "Content-Type: application/sdp\r\n"},
        {HDR_CSeq, "", "", "", "", 7, false, SIP_UDP, "CSeq: 7 INVITE\r\n"},
        {HDR_Diversion, "sip:300@pbx", "Carol", ";reason=unconditional", "", 0, false, SIP_UDP,
         "Diversion: \"Carol\" <sip:300@pbx>;reason=unconditional\r\n"},
        {HDR_Event, "", "", "message-summary;id=7", "", 0, false, SIP_UDP, "Event: message-summary;id=7\r\n"},
        {HDR_Expires, "", "", "", "", 3600, false, SIP_UDP, "Expires: 3600\r\n"},
        {HDR_Max_Forwards, "", "", "", "", -1, false, SIP_UDP, "Max-Forwards: -1\r\n"},
        {HDR_From, "sip:100@pbx", "Alice", "", ";user=phone", 0, false, SIP_UDP,
         "From: \"Alice\" <sip:100@pbx;user=phone>\r\n"},
        {HDR_From, "sip:100@pbx", "", "", "", 0, false, SIP_UDP, "From:  <sip:100@pbx>\r\n"},
        {HDR_To, "sip:200@pbx", "", "f00d", "", 0, true, SIP_UDP, "To:  <sip:200@pbx>;tag=f00d\r\n"},
        {HDR_Refer_To, "sip:300@pbx", "", "", "?Replaces=a%40b%3Bto-tag%3D1", 0, false, SIP_UDP,
         "Refer-To:  <sip:300@pbx?Replaces=a%40b%3Bto-tag%3D1>\r\n"},
        {HDR_Referred_By, "sip:100@pbx", "Alice", "", "", 0, false, SIP_UDP, "Referred-By: <sip:100@pbx>\r\n"},
        {HDR_Remote_Party_ID, "sip:100@pbx", "Alice", "privacy", "", 0, false, SIP_UDP,
         "Remote-Party-ID: \"Alice\" <sip:100@pbx>;party=calling;screen=yes;privacy=full\r\n"},
        {HDR_Remote_Party_ID, "sip:100@pbx", "", "", "", 0, false, SIP_UDP,
         "Remote-Party-ID: <sip:100@pbx>;party=calling;screen=yes;privacy=off\r\n"},
        {HDR_Replaces, "", "", "a@b;to-tag=1;from-tag=2", "", 0, false, SIP_UDP,
         "Replaces: a@b;to-tag=1;from-tag=2\r\n"},
        {HDR_Route, "sip:10.0.0.9;lr", "", "", "", 0, false, SIP_UDP, "Route: <sip:10.0.0.9;lr>\r\n"},
        {HDR_Subscription_State, "", "", "active;expires=60", "", 0, false, SIP_UDP,
         "Subscription-State: active;expires=60\r\n"},
        {HDR_Supported, "", "", "", "", 0, false, SIP_UDP, "Supported: timer\r\n"},
        {HDR_P_Access_Network_Info, "", "", "i-wlan-node-id=ffffff", "", 0, false, SIP_UDP,
         "P-Access-Network-Info: IEEE-802.11a; \"i-wlan-node-id=ffffff\"\r\n"},
        {HDR_P_Called_Party_ID, "", "", "<sip:200@pbx>", "", 0, false, SIP_UDP,
         "P-Called-Party-ID: <sip:200@pbx>\r\n"},
        {HDR_P_Asserted_Identity, "sip:100@pbx", "Alice", "", "", 0, false, SIP_UDP,
         "P-Asserted-Identity: \"Alice\" <sip:100@pbx>\r\n"},
        {HDR_P_Preferred_Identity, "", "", "<tel:100>", "", 0, false, SIP_UDP,
         "P-Preferred-Identity: <tel:100>\r\n"},
        {HDR_Privacy, "", "", "id", "", 0, false, SIP_UDP, "Privacy: id\r\n"},
        {HDR_Warning, "", "", "399 pbx \"x\"", "", 0, false, SIP_UDP, ""},
    };
    for (const LineCase& c : cases) {
        // The rows share one check, so the expected line is added to a failure message to tell
        // which row it was.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Rendered(c), c.expected);
    }
}

// Rendering the request line leaves the method's name in the template, and a CSeq line rendered
// afterwards picks it up. The methods expected as "" get no request line, and their CSeq line
// stays without a method.
TEST(SIPMessageLineTest, RequestLinesNameTheirMethodForTheCSeqLine) {
    const struct {
        SIPMethod method;
        const char* expected;
    } cases[] = {
        {SIP_INVITE, "INVITE sip:200@pbx SIP/2.0\r\n"},     {SIP_ACK, "ACK sip:200@pbx SIP/2.0\r\n"},
        {SIP_OPTIONS, "OPTIONS sip:200@pbx SIP/2.0\r\n"},   {SIP_BYE, "BYE sip:200@pbx SIP/2.0\r\n"},
        {SIP_CANCEL, "CANCEL sip:200@pbx SIP/2.0\r\n"},     {SIP_REGISTER, "REGISTER sip:200@pbx SIP/2.0\r\n"},
        {SIP_REFER, "REFER sip:200@pbx SIP/2.0\r\n"},       {SIP_NOTIFY, "NOTIFY sip:200@pbx SIP/2.0\r\n"},
        {SIP_SUBSCRIBE, "SUBSCRIBE sip:200@pbx SIP/2.0\r\n"}, {SIP_PRACK, ""},
        {SIP_MESSAGE, ""},                                   {SIP_INFO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
        // The CSeq line is added before the request line on purpose: what counts is the order in
        // which the lines are rendered, not their place in the template.
        SIPMessageLine* cseq = t.AddLine(HDR_CSeq);
        cseq->SetValue(2);
        ASSERT_TRUE(cseq->Render());
        // Before the request line the method is not known yet.
        EXPECT_EQ(cseq->text, "CSeq: 2 \r\n");
        SIPMessageLine* request = t.AddLine(c.method);
        request->SetURI("sip:200@pbx");
        ASSERT_TRUE(request->Render());
        EXPECT_EQ(request->text, c.expected);
        ASSERT_TRUE(cseq->Render());
        // For an empty expected line find gives npos and substr then yields "", so the CSeq line
        // must read "CSeq: 2 " with nothing after the blank.
        const std::string name = std::string(c.expected).substr(0, std::string(c.expected).find(' '));
        EXPECT_EQ(cseq->text, "CSeq: 2 " + (name.empty() ? std::string() : name) + "\r\n");
    }
    SIPMessageTemplate t(SIP_RESPONSE, SIP_UDP);
    // A status line is accepted without an error but writes no text. This is why the composer
    // cannot form a response, which a later test relies on.
    SIPMessageLine* status = t.AddLine(RC_200);
    EXPECT_TRUE(status->Render());
    EXPECT_EQ(status->text, "");
}

// The tag has to stay the same because it names the dialog, while the branch names one transaction
// and must differ for each. The first Render writes the new tag into randStr, and later calls find
// it there.
TEST(SIPMessageLineTest, AnAskedForTagIsMadeOnceAndEveryViaGetsANewBranch) {
    SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI("sip:100@pbx");
    from->SetBoolVal(true);
    SIPMessageLine* via = t.AddLine(HDR_Via);
    via->SetURI("10.0.0.1:5060");
    via->SetRandStr(";rport");
    ASSERT_TRUE(from->Render());
    const std::string tag = from->randStr.str();
    // A UUID's 36 characters with the dashes turned into the letter d, so hexadecimal digits are
    // all that can appear.
    EXPECT_EQ(tag.size(), 36u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    EXPECT_EQ(from->text, "From:  <sip:100@pbx>;tag=" + tag + "\r\n");
    ASSERT_TRUE(from->Render());
    EXPECT_EQ(from->randStr, tag);

    const std::string prefix = "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK";
    ASSERT_TRUE(via->Render());
    const std::string first = via->text.str();
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    // The prefix already contains the 7 characters of z9hG4bK, which are part of the 43 of the
    // branch. They are taken off once so as not to be counted twice; the final 2 are CR LF.
    EXPECT_EQ(first.size(), prefix.size() - 7 + 43 + 2);
    ASSERT_TRUE(via->Render());
    EXPECT_NE(via->text, first);

    // The transport is read from the template when the line is rendered, so a change reaches lines
    // that were added earlier.
    t.transport = SIP_TCP;
    ASSERT_TRUE(via->Render());
    EXPECT_EQ(via->text.str().rfind("Via: SIP/2.0/TCP 10.0.0.1:5060;rport;branch=z9hG4bK", 0), 0u);
}

TEST(SIPMessageLineTest, IdentifiersAndTheUserAgent) {
    // The dashes are not removed but replaced by d, so the length stays 36: "0123abcd-4567"
    // becomes "0123abcdf4567" only because an f is used here.
    EXPECT_EQ(SIP::WithoutDashes("0123abcd-4567-89ef-0123-456789abcdef"), "0123abcdf4567e89efd0123c456789abcdef");
    const SIPData branch = SIP::Branch();
    EXPECT_EQ(branch.length(), 43);
    EXPECT_EQ(branch.Find("-"), SIPData::npos);
    EXPECT_NE(SIP::Tag(), SIP::Tag());

    // productVersion is shared by the whole program, so the old value is put back below for the
    // tests that run after this one.
    SIPData kept = SIP::productVersion;
    SIP::productVersion = "SWMODULE: 4.2.1";
    EXPECT_EQ(SIP::GetUserAgent(), "Zentravox.4.2.1");
    SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
    SIPMessageLine* agent = t.AddLine(HDR_User_Agent);
    ASSERT_TRUE(agent->Render());
    EXPECT_EQ(agent->text, "User-Agent: Zentravox.4.2.1\r\n");
    // Without a version number in the text, only the fixed beginning of the agent's name with its
    // dot is left.
    SIP::productVersion = "SWMODULE: none";
    EXPECT_EQ(SIP::GetUserAgent(), "Zentravox.");
    SIP::productVersion = kept;

    SIPMessageLine* date = t.AddLine(HDR_Date);
    ASSERT_TRUE(date->Render());
    EXPECT_EQ(date->text.str().rfind("Date: ", 0), 0u);
    // The time itself changes from run to run, so just the two ends of the line are compared.
    EXPECT_EQ(date->text.str().substr(date->text.length() - 5), "GMT\r\n");
}

// ---- Forming messages ---------------------------------------------------------------------------

// The header lines of an INVITE from 100 to 200, Content-Length last.
void AddHeaderLines(SIPMessageTemplate& t, int contentLength) {
    SIPMessageLine* via = t.AddLine(HDR_Via);
    via->SetURI("10.0.0.1:5060");
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI("sip:100@10.0.0.9");
    from->SetDisplayName("Alice");
    from->SetBoolVal(true);
    t.AddLine(HDR_To)->SetURI("sip:200@10.0.0.9");
    t.AddLine(HDR_Call_ID)->SetRandStr("call-1@10.0.0.1");
    t.AddLine(HDR_CSeq)->SetValue(1);
    t.AddLine(HDR_Max_Forwards)->SetValue(70);
    t.AddLine(HDR_Contact)->SetURI("sip:100@10.0.0.1:5060");
    t.AddLine(HDR_Content_Type)->SetRandStr("message/sipfrag");
    t.AddLine(HDR_Content_Length)->SetValue(contentLength);
}

// The request line goes in first, which puts Via at index 1. A test that removes Via counts on
// that place.
void AddInviteLines(SIPMessageTemplate& t, int contentLength) {
    t.AddLine(SIP_INVITE)->SetURI("sip:200@10.0.0.9");
    AddHeaderLines(t, contentLength);
}

// A header that is absent gives "(none)" and not an empty string, so it cannot be taken for a
// header with an empty value.
std::string HeaderValue(SIPMessage& m, SIPMessageHeader kind) {
    SIPMsgHdr* h = m.GetMsgHdr(kind);
    return h != nullptr ? h->GetBody().str() : std::string("(none)");
}

// The Content-Length of the message is the size of the body that was attached, whatever value the
// line was given. "SIP/2.0 200 OK" and CR LF make 16, so a given 10 or 0 is traced and 16 is sent.
// A body without a line end is dropped and the length becomes 0. With no Content-Length line in
// the template the body is not attached at all.
TEST(SIPMessageTemplateTest, TheFormedMessageCarriesTheBodyItWasGivenAndItsLength) {
    const struct {
        const char* name;
        bool lengthLine;
        int given;
        const char* body;
        const char* attached;  // null: none
        const char* trace;     // null: none expected
    } cases[] = {
        {"body and its length", true, 23, "SIP/2.0 180 Ringing\r\n\r\n", "SIP/2.0 180 Ringing\r\n\r\n", nullptr},
        {"a wrong length given", true, 10, "SIP/2.0 200 OK\r\n", "SIP/2.0 200 OK\r\n", "given for a body of 16"},
        {"no length given", true, 0, "SIP/2.0 200 OK\r\n", "SIP/2.0 200 OK\r\n", "given for a body of 16"},
        {"a length without body", true, 12, "", nullptr, "SIPCall::Setup Content Length Mismatch"},
        {"a body without line end", true, 14, "SIP/2.0 200 OK", nullptr, "SIPCall::Setup Malformed Message Body"},
        {"no Content-Length line", false, 0, "SIP/2.0 200 OK\r\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The console is shared by all cases; without this, a trace of the case before could
        // satisfy or spoil the checks.
        TestConsole().Clear();
        SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
        AddInviteLines(t, c.given);
        if (!c.lengthLine) {
            // The pointer is taken over first and the line is unlinked next. It is deleted at the
            // end of this block, when the list no longer refers to it.
            std::unique_ptr<OSListObj> length(t.lines.LastObject());
            t.lines.Remove(length.get());
        }
        t.FormSIPFragMsgBody(c.body);
        std::unique_ptr<SIPMessage> m(t.FormSIPMessage());
        ASSERT_NE(m, nullptr);
        // These values are read from the parsed message, not from the template: the composer
        // renders its lines and parses the text, so they show that the lines arrived whole.
        EXPECT_EQ(m->GetMethod(), SIP_INVITE);
        EXPECT_EQ(m->cseqNumber, 1);
        EXPECT_EQ(m->methodText, "INVITE");
        EXPECT_EQ(m->callId, "call-1@10.0.0.1");
        EXPECT_EQ(m->fromTag.length(), 36);
        const std::string attached = c.attached != nullptr ? c.attached : "";
        EXPECT_EQ(m->GetBodyText(), attached);
        if (c.lengthLine) {
            EXPECT_EQ(HeaderValue(*m, HDR_Content_Length), std::to_string(attached.size()));
        }
        if (c.attached != nullptr) {
            ASSERT_NE(m->GetBody(), nullptr);
            EXPECT_EQ(m->GetBody()->type, SIPMsgBody::BODY_SIPFRAG);
        }
        SIPData wire;
        ASSERT_TRUE(m->Render(wire));
        // The body must be the very end of what is sent. Where none was attached, this compares
        // two empty strings.
        EXPECT_EQ(wire.str().substr(wire.length() - attached.size()), attached);
        if (c.trace != nullptr) {
            EXPECT_TRUE(TestConsole().Contains(c.trace)) << TestConsole().Text();
        } else {
            EXPECT_FALSE(TestConsole().Contains("Content-Length")) << TestConsole().Text();
        }
    }
}

// A template can be formed more than once, as for a request that is sent again with credentials.
// It then stays in its dialog through the same From tag, but is a new transaction and needs a new
// branch.
TEST(SIPMessageTemplateTest, FormingTwiceKeepsTheTagAndChangesTheBranch) {
    SIPMessageTemplate t(SIP_REQUEST, SIP_TCP);
    AddInviteLines(t, 0);
    std::unique_ptr<SIPMessage> first(t.FormSIPMessage());
    std::unique_ptr<SIPMessage> second(t.FormSIPMessage());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->fromTag, second->fromTag);
    EXPECT_NE(first->branch, second->branch);
    EXPECT_EQ(first->sentByTransport, SIP_TCP);
    EXPECT_EQ(first->branch.str().rfind("z9hG4bK", 0), 0u);
}

TEST(SIPMessageTemplateTest, TextThatDoesNotParseFormsNoMessage) {
    // No Via: a request the parser does not take.
    SIPMessageTemplate noVia(SIP_REQUEST, SIP_UDP);
    AddInviteLines(noVia, 0);
    auto* via = static_cast<SIPMessageLine*>(noVia.lines[1]);
    // Confirms that index 1 is still Via before it is removed; otherwise another line would be
    // lost and the test could pass for the wrong reason.
    ASSERT_EQ(via->header, HDR_Via);
    // The line is unlinked before it is deleted, because the template would otherwise delete it a
    // second time. Once removed, it belongs to the test.
    noVia.lines.Remove(via);
    delete via;
    EXPECT_EQ(noVia.FormSIPMessage(), nullptr);
    // A status line renders nothing, so a response has no start line.
    SIPMessageTemplate response(SIP_RESPONSE, SIP_UDP);
    response.AddLine(RC_200);
    // The header lines are the ones a request is formed with successfully, so the absent start
    // line is what makes this fail.
    AddHeaderLines(response, 0);
    EXPECT_EQ(response.FormSIPMessage(), nullptr);
}

// ---- Values from outside ------------------------------------------------------------------------

// A request whose every kind of field is filled; each case puts an outside
// value into one of them.
struct Composed {
    // Valid as it stands, so that a case which changes one value fails or passes because of that
    // value alone. Each header kind occurs once, which lets the tests count kinds to notice an
    // added one.
    Composed() : t(SIP_REQUEST, SIP_UDP) {
        request = t.AddLine(SIP_NOTIFY);
        request->SetURI("sip:200@10.0.0.9");
        SIPMessageLine* via = t.AddLine(HDR_Via);
        via->SetURI("10.0.0.1:5060");
        via->SetRandStr(";rport");
        from = t.AddLine(HDR_From);
        from->SetURI("sip:100@10.0.0.9");
        from->SetDisplayName("Alice");
        from->SetBoolVal(true);
        to = t.AddLine(HDR_To);
        to->SetURI("sip:200@10.0.0.9");
        callId = t.AddLine(HDR_Call_ID);
        callId->SetRandStr("c1@10.0.0.1");
        t.AddLine(HDR_CSeq)->SetValue(4);
        contact = t.AddLine(HDR_Contact);
        contact->SetURI("sip:100@10.0.0.1");
        event = t.AddLine(HDR_Event);
        event->SetRandStr("refer");
        state = t.AddLine(HDR_Subscription_State);
        state->SetRandStr("active");
        access = t.AddLine(HDR_P_Access_Network_Info);
        access->SetRandStr("node");
        referTo = t.AddLine(HDR_Refer_To);
        referTo->SetURI("sip:300@10.0.0.9");
        route = t.AddLine(HDR_Route);
        route->SetURI("sip:10.0.0.9;lr");
        authorization = t.AddLine(HDR_Authorization);
        authorization->SetRandStr("username=\"100\", realm=\"pbx\"");
        t.AddLine(HDR_Content_Length);
    }
    // The lines added above without the request line: Via, From, To, Call-ID, CSeq, Contact,
    // Event, Subscription-State, P-Access-Network-Info, Refer-To, Route, Authorization and
    // Content-Length. A line added to the constructor must be counted here too.
    static constexpr int kHeaderLines = 13;

    SIPMessageTemplate t;
    // Pointers to lines that the template owns. They hold as long as `t` does and must not be
    // deleted here.
    SIPMessageLine *request, *from, *to, *callId, *contact, *event, *state, *access, *referTo, *route,
        *authorization;
};

// A NUL inside a literal would end it for anything that takes a plain char pointer, so the
// character is appended on its own. WithNul("Ali", "ce") has six characters.
SIPData WithNul(const char* before, const char* after) {
    SIPData text(before);
    text += '\0';
    text += after;
    return text;
}

// A line end or NUL would let a value start a header of its own, and a bracket, quote or blank
// would let it leave the URI. In Contact a comma outside quotes begins a second contact. An
// escaped quote or one within angle brackets does not open a quoted text, and neither does one
// that never closes, so the comma after it still counts. Contact's single closing line end is
// tolerated elsewhere, but Via's is refused.
TEST(SIPMessageTemplateTest, ValuesThatWouldBreakALineAreRefused) {
    const struct {
        const char* name;
        // Changes one value of a fresh Composed. Setting a bad value is not an error yet; the
        // refusal comes when the message is formed.
        std::function<void(Composed&)> put;
    } cases[] = {
        {"CR LF in a display name", [](Composed& c) { c.from->SetDisplayName("Alice\r\nX-Evil: 1"); }},
        {"LF in a display name", [](Composed& c) { c.from->SetDisplayName("Alice\nX-Evil: 1"); }},
        {"CR in a display name", [](Composed& c) { c.from->SetDisplayName("Alice\rX-Evil: 1"); }},
        {"NUL in a display name", [](Composed& c) { c.from->SetDisplayName(WithNul("Ali", "ce")); }},
        {"CR LF in a number", [](Composed& c) { c.to->SetURI("sip:200\r\nX-Evil: 1@10.0.0.9"); }},
        {"LF in a request URI", [](Composed& c) { c.request->SetURI("sip:200@10.0.0.9\nX-Evil: 1"); }},
        {"CR LF in a Call-ID", [](Composed& c) { c.callId->SetRandStr("c1\r\nVia: SIP/2.0/UDP evil"); }},
        {"LF in an event", [](Composed& c) { c.event->SetRandStr("refer\nX-Evil: 1"); }},
        {"NUL in a state", [](Composed& c) { c.state->SetRandStr(WithNul("active", ";x")); }},
        {"a line end inside Contact's text", [](Composed& c) { c.contact->SetRandStr(";a=1\r\nX-Evil: 1\r\n"); }},
        {"a comma in Contact's text", [](Composed& c) { c.contact->SetRandStr(";a=1, <sip:evil@x>"); }},
        {"a comma after an escaped quote", [](Composed& c) { c.contact->SetRandStr(";a=\\\", <sip:evil@x>"); }},
        {"a comma after a quote that never closes", [](Composed& c) { c.contact->SetRandStr(";a=\"1, <sip:evil@x>"); }},
        {"a comma before a backslash that ends the text", [](Composed& c) { c.contact->SetRandStr(";a=\",\\"); }},
        {"a comma after a quote within brackets", [](Composed& c) { c.contact->SetRandStr(";a=<\"1>, <sip:evil@x>;b=\""); }},
        {"a line end at the end of a Via text", [](Composed& c) { c.t.AddLine(HDR_Via)->SetRandStr(";x\r\n"); }},
        {"CR LF in credentials", [](Composed& c) { c.authorization->SetRandStr("username=\"1\"\r\nX-Evil: 1"); }},
        {"LF in a tag", [](Composed& c) { c.to->SetBoolVal(true); c.to->SetRandStr("t\nX-Evil: 1"); }},
        {"a URI that leaves its brackets", [](Composed& c) { c.route->SetURI("sip:10.0.0.9;lr>,<sip:evil"); }},
        {"a host with a blank", [](Composed& c) { c.to->SetURI("sip:200@10.0.0.9 X"); }},
        {"parameters that leave the brackets", [](Composed& c) { c.referTo->SetURIParamStr("?Replaces=a>;x=1"); }},
        {"a quote in parameters", [](Composed& c) { c.from->SetURIParamStr(";x=\"1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Composed composed;
        c.put(composed);
        // Cleared after the value was set, so the trace looked for below must come from forming
        // the message.
        TestConsole().Clear();
        EXPECT_EQ(composed.t.FormSIPMessage(), nullptr);
        EXPECT_TRUE(TestConsole().Contains("refused")) << TestConsole().Text();
        // The refusal is traced without repeating the value, whose line end would otherwise put a
        // made-up line on the console.
        EXPECT_FALSE(TestConsole().Contains("X-Evil"));
    }
}

// The kinds of the parsed message's headers, with their counts.
std::map<int, int> Kinds(SIPMessage& m) {
    // Each kind is a key with the number of its headers, so two messages compare as one value,
    // whatever the order of their headers.
    std::map<int, int> kinds;
    OSListIterator it(&m.headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        ++kinds[static_cast<SIPMsgHdr*>(o)->kind];
    return kinds;
}

TEST(SIPMessageTemplateTest, QuotesBackslashesAndOddNumbersAddNoHeader) {
    const struct {
        const char* name;
        std::function<void(Composed&)> put;
        // Runs twice, on the message as formed and on the one parsed from its own output, so it
        // must hold for both and change nothing.
        std::function<void(SIPMessage&)> check;
    } cases[] = {
        {"a quote in a display name", [](Composed& c) { c.from->SetDisplayName("Al\"ice"); },
         [](SIPMessage& m) { EXPECT_EQ(m.from->displayName, "Al\\\"ice"); }},
        {"a display name that closes its quote", [](Composed& c) { c.from->SetDisplayName("A\" <sip:evil@x>;tag=1 \""); },
         [](SIPMessage& m) {
             EXPECT_EQ(m.fromURIText, "sip:100@10.0.0.9");
             EXPECT_EQ(m.fromTag.length(), 36);
         }},
        {"backslashes in a display name", [](Composed& c) { c.from->SetDisplayName("back\\slash\\"); },
         [](SIPMessage& m) { EXPECT_EQ(m.from->displayName, "back\\\\slash\\\\"); }},
        {"a number with an at sign", [](Composed& c) { c.from->SetURI("sip:100@evil@10.0.0.9"); },
         [](SIPMessage& m) {
             EXPECT_EQ(m.fromUser, "100@evil");
             EXPECT_EQ(m.fromURIText, "sip:100%40evil@10.0.0.9");
         }},
        {"a number with brackets, quotes and blanks", [](Composed& c) { c.to->SetURI("sip:2 \"0\" <0>@10.0.0.9"); },
         [](SIPMessage& m) {
             EXPECT_EQ(m.toUser, "2 \"0\" <0>");
             EXPECT_EQ(m.toURIText, "sip:2%20%220%22%20%3C0%3E@10.0.0.9");
         }},
        {"a number with a tag of its own", [](Composed& c) { c.from->SetURI("sip:100>;tag=evil@10.0.0.9"); },
         [](SIPMessage& m) {
             EXPECT_EQ(m.fromUser, "100>;tag=evil");
             EXPECT_NE(m.fromTag, "evil");
         }},
        {"a number with a line-end escape", [](Composed& c) { c.request->SetURI("sip:%0D%0AX-Evil:1@10.0.0.9"); },
         [](SIPMessage& m) { EXPECT_EQ(m.GetReqLine()->text, "NOTIFY sip:%0D%0AX-Evil%3A1@10.0.0.9 SIP/2.0"); }},
        {"a per cent sign in a number", [](Composed& c) { c.to->SetURI("sip:50%@10.0.0.9"); },
         [](SIPMessage& m) { EXPECT_EQ(m.toUser, "50%"); }},
        {"quotes and backslashes in a quoted free text", [](Composed& c) { c.access->SetRandStr("a\"b\\"); },
         [](SIPMessage& m) {
             EXPECT_EQ(m.GetMsgHdr(HDR_P_Access_Network_Info)->GetBody(), "IEEE-802.11a; \"a\\\"b\\\\\"");
         }},
        {"quotes in credentials", [](Composed& c) { c.authorization->SetRandStr("username=\"a,b\", realm=\"p\""); },
         [](SIPMessage& m) { EXPECT_EQ(m.GetMsgHdr(HDR_Authorization)->GetBody(), "Digest username=\"a,b\", realm=\"p\""); }},
        {"a quoted comma in Contact's text", [](Composed& c) { c.contact->SetRandStr(";d=\"a, \\\"b\""); },
         [](SIPMessage& m) { EXPECT_EQ(m.GetMsgHdr(HDR_Contact)->GetParamValue("d"), "a, \\\"b"); }},
        {"Contact's own line end", [](Composed& c) { c.contact->SetRandStr(";expires=60\r\n"); },
         [](SIPMessage& m) { EXPECT_EQ(m.GetMsgHdr(HDR_Contact)->GetParamValue("expires"), "60"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Composed composed;
        c.put(composed);
        std::unique_ptr<SIPMessage> m(composed.t.FormSIPMessage());
        ASSERT_NE(m, nullptr);
        std::map<int, int> kinds = Kinds(*m);
        EXPECT_EQ(m->headers.count, static_cast<uint32_t>(Composed::kHeaderLines));
        // Thirteen headers of thirteen kinds means one of each. An added header of a new kind or a
        // second one of a known kind would break one of these two checks.
        EXPECT_EQ(kinds.size(), static_cast<size_t>(Composed::kHeaderLines));
        // Guards against a line that the parser kept without recognising its name.
        EXPECT_EQ(kinds.count(HDR_NoHeader), 0u);
        c.check(*m);
        // What goes out parses again into the same headers.
        SIPData wire;
        ASSERT_TRUE(m->Render(wire));
        // A value that looks right in the first message could still be written out in a form that
        // reads differently, so the rendered text is parsed once more.
        std::unique_ptr<SIPMessage> again(SIPMessage::Parse(wire));
        ASSERT_NE(again, nullptr) << wire;
        EXPECT_EQ(Kinds(*again), kinds) << wire;
        c.check(*again);
    }
}

// ---- SDP offers and answers ---------------------------------------------------------------------

// A dialog whose call offers 10.0.0.1:6600, with session id 1000.
struct Offer {
    // The version starts one above the session id, as in a new dialog. It is raised before it is
    // written, so the first offer carries 1002. The call must be attached before call() is used.
    Offer() {
        dialog.sdpSessionId = "1000";
        dialog.sdpVersion = "1001";
        dialog.SetAEnd(new SIPCall());
        call().mediaAddr = "10.0.0.1";
        call().mediaPort = "6600";
        call().sendRecv = true;
    }
    // Valid only once the A end is set, since it dereferences that pointer; the cast is unchecked
    // and relies on the constructor having put a SIPCall there.
    SIPCall& call() { return static_cast<SIPCall&>(*dialog.aEnd); }
    // The order of these calls is the order of preference in the offer, except that the telephone
    // events go last.
    void Cap(int payloadType, int ptime) { caps.Append(new SIPCap(payloadType, 0, ptime)); }
    // Every successful call replaces the body and moves the dialog's version on by one, so a test
    // that forms twice must expect 1003 the second time. A packet time of 0 leaves the choice to
    // the codecs.
    std::string Form(int ptime = 0, SIPData* address = nullptr) {
        EXPECT_TRUE(t.FormSDPMsgBody(&dialog, address, &caps, ptime, false));
        EXPECT_EQ(t.bodyType, SIPMsgBody::BODY_SDP);
        return t.body.str();
    }
    // The body as our SDP model reads it, rendered again: it must not change.
    void ExpectModelKeepsIt() {
        // The ASSERT leaves just this helper when the body does not parse; the test that called it
        // goes on, marked as failed.
        SIPMsgBody model(t.body, SIPMsgBody::BODY_SDP);
        ASSERT_TRUE(model.Parse()) << t.body;
        SIPData rendered;
        model.Render(rendered);
        EXPECT_EQ(rendered, t.body);
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::string text = t.body.str();
        // Cuts at CR LF and steps over both characters. Text behind the last CR LF is not
        // returned, so a final line that was not closed would be absent from the result.
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }
    // Compares whole lines: "a=ptime:3" is not found in a body that has "a=ptime:30", as a plain
    // search in the text would do.
    bool Has(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line)
                return true;
        return false;
    }

    SIPDialog dialog;
    // The caps are created with new and handed to this list, which outlives the forming of the
    // body.
    OSIndirectList caps{1};
    SIPMessageTemplate t{SIP_REQUEST, SIP_UDP};
};

// Payload 101 was added third but is written last, behind the codecs. The packet time is the first
// one that is not 0: payload 18 has none, so the 20 of payload 0 is used and the later 30 is not.
// The maps follow the order of the m= line.
TEST(SIPSDPTest, AnOfferListsTheCodecsInOrderWithTheirMapsAndTheFirstPacketTime) {
    Offer offer;
    offer.Cap(18, 0);
    offer.Cap(0, 20);
    offer.Cap(101, 30);
    offer.Cap(9, 30);
    offer.Cap(8, 30);
    EXPECT_EQ(offer.Form(),
              "v=0\r\n"
              "o=Zentravox 1000 1002 IN IP4 10.0.0.1\r\n"
              "s=RTP Audio\r\n"
              "c=IN IP4 10.0.0.1\r\n"
              "t=0 0\r\n"
              "m=audio 6600 RTP/AVP 18 0 9 8 101\r\n"
              "a=rtpmap:18 G729/8000\r\n"
              "a=fmtp:18 annexb=no\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:9 G722/8000\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n"
              "a=sendrecv\r\n"
              "a=ptime:20\r\n"
              "a=silenceSupp:off - - - -\r\n");
    offer.ExpectModelKeepsIt();
    // The next offer of the dialog carries the next version.
    offer.Form(30);
    EXPECT_TRUE(offer.Has("o=Zentravox 1000 1003 IN IP4 10.0.0.1"));
    EXPECT_TRUE(offer.Has("a=ptime:30"));
    EXPECT_EQ(offer.dialog.sdpVersion, "1003");
    EXPECT_EQ(offer.dialog.sdpSessionId, "1000");
}

// The telephone events are offered even with an empty codec list. With no codec to take a packet
// time from, the value passed in is written as it is, 0 included.
TEST(SIPSDPTest, WithoutCodecsOnlyTheEventsAreOfferedAndThePacketTimeStays) {
    Offer offer;
    offer.Form(40);
    EXPECT_TRUE(offer.Has("m=audio 6600 RTP/AVP 101"));
    EXPECT_TRUE(offer.Has("a=ptime:40"));
    offer.Form(0);
    EXPECT_TRUE(offer.Has("a=ptime:0"));
}

TEST(SIPSDPTest, TheOriginAndConnectionAddresses) {
    const struct {
        const char* name;
        const char* mediaAddr;
        const char* address;  // null: none given
        DbSystem::NATMode nat;
        const char* multicast;
        const char* origin;
        const char* connection;
    } cases[] = {
        {"plain", "10.0.0.1", nullptr, DbSystem::NATNone, "", "10.0.0.1", "10.0.0.1"},
        {"an address given", "10.0.0.1", "10.0.0.5", DbSystem::NATNone, "", "10.0.0.5", "10.0.0.1"},
        {"pausing", "0.0.0.0", "10.0.0.1", DbSystem::NATNone, "", "10.0.0.1", "0.0.0.0"},
        {"behind NAT", "10.0.0.1", "10.0.0.5", DbSystem::NATPublicAddress, "", "192.0.2.7", "192.0.2.7"},
        {"pausing behind NAT", "0.0.0.0", "10.0.0.1", DbSystem::NATStun, "", "192.0.2.7", "0.0.0.0"},
        {"multicast", "10.0.0.1", nullptr, DbSystem::NATNone, "239.1.2.3", "10.0.0.1", "239.1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offer offer;
        offer.Cap(8, 20);
        offer.call().mediaAddr = c.mediaAddr;
        offer.call().natMode = c.nat;
        // Set in all cases, so the rows with NATNone show that the mode decides and not the
        // presence of an address.
        offer.call().natAddr = "192.0.2.7";
        offer.call().multicastAddr = c.multicast;
        // The pointer handed to Form refers to this local. A null pointer, not an empty text, is
        // how a case says that no address is given.
        SIPData address(c.address != nullptr ? c.address : "");
        offer.Form(0, c.address != nullptr ? &address : nullptr);
        EXPECT_TRUE(offer.Has(std::string("o=Zentravox 1000 1002 IN IP4 ") + c.origin)) << offer.t.body;
        EXPECT_TRUE(offer.Has(std::string("c=IN IP4 ") + c.connection)) << offer.t.body;
        // A multicast stream is only received: a session-level recvonly
        // before the media line.
        std::vector<std::string> lines = offer.Lines();
        // The lines v, o, s, c and t take the places 0 to 4, so place 5 is either the recvonly of
        // a multicast offer or the m= line. The comparison also fails when the line appears
        // without a multicast address.
        EXPECT_EQ(lines[5] == "a=recvonly", *c.multicast != '\0') << offer.t.body;
        offer.ExpectModelKeepsIt();
    }
}

// Several flags can be set at once, and then recvOnly comes before inactive, inactive before
// sendRecv and sendRecv before sendOnly. With none of them set no direction is written, which SDP
// reads as sendrecv.
TEST(SIPSDPTest, TheDirectionFollowsTheMirroredFlagsInOrderOfPrecedence) {
    const struct {
        bool sendRecv, sendOnly, recvOnly, inactive;
        const char* line;  // "": none
    } cases[] = {
        {true, true, true, true, "a=recvonly"}, {true, true, false, true, "a=inactive"},
        {true, true, false, false, "a=sendrecv"}, {false, true, false, false, "a=sendonly"},
        {false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Offer offer;
        offer.Cap(0, 20);
        offer.call().sendRecv = c.sendRecv;
        offer.call().sendOnly = c.sendOnly;
        offer.call().recvOnly = c.recvOnly;
        offer.call().inactive = c.inactive;
        offer.Form();
        // Counting all four directions catches a second line that a search for the expected one
        // alone would not notice.
        int directions = 0;
        for (const char* d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
            directions += offer.Has(d) ? 1 : 0;
        EXPECT_EQ(directions, *c.line != '\0' ? 1 : 0);
        if (*c.line != '\0') {
            std::vector<std::string> lines = offer.Lines();
            // Right after the maps, before the packet time.
            EXPECT_EQ(lines[lines.size() - 3], c.line);
        }
    }
}

// Our hold offer (the connection address 0.0.0.0) only sends, or is
// inactive while the far end holds us (its sendonly or inactive, mirrored
// as recvOnly and inactive); only one direction line stands.
TEST(SIPSDPTest, AHoldOfferIsSendonlyOrInactiveWhenTheFarEndHoldsToo) {
    const struct {
        bool sendOnly, recvOnly, inactive;
        const char* line;
    } cases[] = {
        {false, false, false, "a=sendonly"}, {true, false, false, "a=sendonly"},
        {false, true, false, "a=inactive"}, {false, false, true, "a=inactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Offer offer;
        offer.Cap(8, 20);
        // This address is what marks the offer as a hold. The sendRecv flag is still true from the
        // constructor of Offer, so the cases also show that a hold overrides it.
        offer.call().mediaAddr = "0.0.0.0";
        offer.call().sendOnly = c.sendOnly;
        offer.call().recvOnly = c.recvOnly;
        offer.call().inactive = c.inactive;
        offer.Form();
        int directions = 0;
        for (const char* d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
            directions += offer.Has(d) ? 1 : 0;
        EXPECT_EQ(directions, 1) << offer.t.body;
        EXPECT_TRUE(offer.Has(c.line)) << offer.t.body;
        EXPECT_TRUE(offer.Has("c=IN IP4 0.0.0.0")) << offer.t.body;
    }
}

// The video part follows the whole audio part, with the formats in the order they were added. The
// parameters of a codec are joined with semicolons into one fmtp line, and a codec without
// parameters gets a map but no fmtp. The name for H263_1998 is written with a dash.
TEST(SIPSDPTest, VideoFollowsTheAudioAndADeclinedOneIsItsMediaLineAlone) {
    Offer offer;
    offer.Cap(0, 20);
    auto video = std::make_unique<SIPVideoDesc>();
    video->port = 6700;
    auto* h264 = new SIPVideoCap(96, SIPVideoCap::H264, 90000);
    h264->parameters.Append(new SIPParameter("profile-level-id", "42801e"));
    h264->parameters.Append(new SIPParameter("packetization-mode", "1"));
    video->caps.Append(h264);
    video->caps.Append(new SIPVideoCap(31, SIPVideoCap::H261, 90000));
    video->caps.Append(new SIPVideoCap(34, SIPVideoCap::H263, 90000));
    video->caps.Append(new SIPVideoCap(97, SIPVideoCap::H263_1998, 90000));
    // The call takes over the description here, so the later change of the port has to go through
    // the call; `video` is empty from now on.
    offer.call().localVideoDesc = std::move(video);
    const std::string body = offer.Form();
    const std::string expected =
        "a=silenceSupp:off - - - -\r\n"
        "m=video 6700 RTP/AVP 96 31 34 97\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 profile-level-id=42801e;packetization-mode=1\r\n"
        "a=rtpmap:31 H261/90000\r\n"
        "a=rtpmap:34 H263/90000\r\n"
        "a=rtpmap:97 H263-1998/90000\r\n";
    // Stops before the subtraction below, which is unsigned and would wrap around for a body
    // shorter than the expected end.
    ASSERT_GE(body.size(), expected.size());
    EXPECT_EQ(body.substr(body.size() - expected.size()), expected);
    offer.ExpectModelKeepsIt();

    // Port 0 is how SDP declines a stream. The m= line must still be there, because an answer
    // matches an offer by the position of its media lines, but the maps are left out.
    offer.call().localVideoDesc->port = 0;
    const std::string declined = offer.Form();
    // Takes everything from the m=video line to the end of the body, so any attribute after that
    // line would make this fail.
    EXPECT_EQ(declined.substr(declined.find("m=video")), "m=video 0 RTP/AVP 96 31 34 97\r\n");
    EXPECT_TRUE(offer.Has("m=video 0 RTP/AVP 96 31 34 97"));
    EXPECT_FALSE(offer.Has("a=rtpmap:96 H264/90000"));
    offer.ExpectModelKeepsIt();
}

// The relay can be offered in two ways. As a stream of its own it gets a second m= line with port
// 6604. As a capability it is declared inside the audio description through a=cdsc and a=cpar
// lines. In both, its payloads 100 and 102 join the audio formats.
TEST(SIPSDPTest, ModemRelayAsAMediaLineOrAsADeclaration) {
    Offer offer;
    offer.Cap(0, 20);
    auto v150 = std::make_unique<SIPV150Cap>();
    // Takes the place of the usual 101, so the m= line lists 100 and the fmtp line of the events
    // is "0-16" from telephoneEvents below.
    v150->telephoneEventPT = 100;
    v150->v150fwPT = 102;
    v150->noAudioPT = 103;
    v150->sprtPort = 6604;
    v150->v150mrPT = 120;
    v150->mr = 1;
    v150->mg = 2;
    v150->cdscSelect = 1;
    v150->jmDelay = true;
    v150->modulationText = "1-5,7,9-17";
    v150->telephoneEvents = "0-16";
    offer.call().localV150Cap = std::move(v150);
    std::string body = offer.Form();
    const std::string audio =
        "m=audio 6600 RTP/AVP 0 100 102 103\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:100 telephone-event/8000\r\n"
        "a=fmtp:100 0-16\r\n"
        "a=rtpmap:102 v150fw/8000\r\n"
        "a=rtpmap:103 NoAudio/8000\r\n"
        "a=sendrecv\r\n"
        "a=ptime:20\r\n"
        "a=silenceSupp:off - - - -\r\n";
    const std::string direct =
        "m=audio 6604 udpsprt 120\r\n"
        "a=sprtmap:120 v150mr/8000\r\n"
        "a=fmtp:120 mr=1;mg=2;CDSCselect=1;mrmods=1-5,7,9-17;jmdelay=yes;versn=1.1\r\n";
    // Searched as one piece, so the relay's m= line must come directly after the last audio
    // attribute.
    EXPECT_NE(body.find(audio + direct), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - direct.size()), direct);
    offer.ExpectModelKeepsIt();

    offer.call().localV150Cap->asCapability = true;
    // A payload of 0 means the format is not offered: 103 leaves the m= line together with its
    // map, and "0 100 102" remains.
    offer.call().localV150Cap->noAudioPT = 0;
    offer.call().localV150Cap->jmDelay = false;
    body = offer.Form();
    const std::string declared =
        "a=sqn:0\r\n"
        "a=cdsc:1 audio udpsprt 120\r\n"
        "a=cpar:a=sprtmap:120 v150mr/8000\r\n"
        "a=cpar:a=fmtp:120 mr=1;mg=2;CDSCselect=1;mrmods=1-5,7,9-17;jmdelay=no;versn=1.1\r\n";
    EXPECT_EQ(body.substr(body.size() - declared.size()), declared);
    EXPECT_TRUE(offer.Has("m=audio 6600 RTP/AVP 0 100 102"));
    // Our parser reads the declaration back as the media line it declares.
    SIPMsgBody model(offer.t.body, SIPMsgBody::BODY_SDP);
    ASSERT_TRUE(model.Parse());
    SIPMBMediaDesc* sprt = model.GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio");
    ASSERT_NE(sprt, nullptr);
    // The declaration names the media type, transport and payload but no port, so the description
    // read from it has the port of the audio line, 6600, and not the 6604 of sprtPort.
    EXPECT_EQ(sprt->mediaPort, 6600);
}

// A failed call must leave nothing that could be sent by mistake: the body is emptied, even one
// from before, and the dialog keeps its numbers. A null dialog and a dialog without a call are
// both answered with false.
TEST(SIPSDPTest, WithoutADialogCallOrWithALineBreakInItsTextsNoBodyIsWritten) {
    SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
    t.body = "old";
    EXPECT_FALSE(t.FormSDPMsgBody(nullptr, nullptr, nullptr, 20, false));
    EXPECT_EQ(t.body, "");
    SIPDialog empty;
    EXPECT_FALSE(t.FormSDPMsgBody(&empty, nullptr, nullptr, 20, false));

    // One case for each source of text: the media address, the media port, a modem relay text and
    // a video parameter. Any of them could otherwise add lines to the body.
    const std::function<void(Offer&)> cases[] = {
        [](Offer& o) { o.call().mediaAddr = "10.0.0.1\r\na=sendonly"; },
        [](Offer& o) { o.call().mediaPort = "6600\n"; },
        [](Offer& o) {
            o.call().localV150Cap = std::make_unique<SIPV150Cap>();
            o.call().localV150Cap->modulationText = "1\r\nm=video 1 RTP/AVP 0";
        },
        [](Offer& o) {
            o.call().localVideoDesc = std::make_unique<SIPVideoDesc>();
            auto* cap = new SIPVideoCap(96, SIPVideoCap::H264, 90000);
            cap->parameters.Append(new SIPParameter("a", "1\r\nb=2"));
            o.call().localVideoDesc->caps.Append(cap);
        },
    };
    for (const auto& put : cases) {
        Offer offer;
        put(offer);
        EXPECT_FALSE(offer.t.FormSDPMsgBody(&offer.dialog, nullptr, &offer.caps, 20, false));
        EXPECT_EQ(offer.t.body, "");
        // The version is used up only by an offer that is written, so the next good one still
        // carries 1002.
        EXPECT_EQ(offer.dialog.sdpVersion, "1001");
    }
    // A line end at the very end of the address is refused too; it is not trimmed away.
    SIPData address("10.0.0.1\r\n");
    Offer offer;
    EXPECT_FALSE(offer.t.FormSDPMsgBody(&offer.dialog, &address, &offer.caps, 20, false));
}

// The clock's value cannot be foreseen, so the test checks the relation of the two numbers: the
// version is the session id plus one, as 1001 is to 1000 in the Offer above.
TEST(SIPSDPTest, ANewDialogNumbersItsOffersFromTheClock) {
    SIPDialog dialog;
    SIPData next(dialog.sdpSessionId);
    // Counts up the number that the text holds; the increment is done on the text itself, as both
    // ids are kept as strings.
    next++;
    EXPECT_EQ(dialog.sdpVersion, next);
    EXPECT_FALSE(dialog.sdpSessionId.empty());
}

// ---- The message-summary body --------------------------------------------------------------------

TEST(SIPMessageTemplateTest, MessageSummaryBodies) {
    const struct {
        int32_t counts[4];
        const char* expected;
    } cases[] = {
        {{0, 0, 0, 0}, "Messages-Waiting: no\r\n"},
        {{5, 2, 9, 1}, "Messages-Waiting: yes\r\nVoice-Message: 2/2\r\n"},
        {{3, 0, 0, 3}, "Messages-Waiting: no\r\n"},
        {{4, 0, 0, 1}, "Messages-Waiting: no\r\nVoice-Message: 0/3\r\n"},
        // Counts below 0 are written as 0.
        {{1, 3, 0, 0}, "Messages-Waiting: yes\r\nVoice-Message: 3/0\r\n"},
        {{2, -4, 0, 0}, "Messages-Waiting: no\r\nVoice-Message: 0/2\r\n"},
        {{0, -1, 0, 0}, "Messages-Waiting: no\r\n"},
        {{INT32_MIN, INT32_MAX, 0, INT32_MAX}, "Messages-Waiting: yes\r\nVoice-Message: 2147483647/0\r\n"},
        {{INT32_MAX, 0, 0, INT32_MIN}, "Messages-Waiting: no\r\nVoice-Message: 0/4294967295\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SIPMessageWaiting subscription;
        // The rows at the limits need more than 32 bits: 2147483647 less INT32_MIN is 4294967295.
        // A negative number of new messages becomes 0 before the subtraction, so {2, -4, 0, 0}
        // gives 2 old messages and not 6.
        for (int i = 0; i < 4; ++i)
            subscription.counts[i] = c.counts[i];
        SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
        t.FormSMSMsgBody(&subscription);
        EXPECT_EQ(t.bodyType, SIPMsgBody::BODY_MESSAGE_SUMMARY);
        EXPECT_EQ(t.body, c.expected);
    }
    SIPMessageTemplate t(SIP_REQUEST, SIP_UDP);
    // Without a subscription the body is the same as for four zeros, so a valid message-summary is
    // still written.
    t.FormSMSMsgBody(nullptr);
    EXPECT_EQ(t.body, "Messages-Waiting: no\r\n");
}

}  // namespace
