// Messages as a peer's stack tries a parser: unusual but valid ones must be
// read exactly right, and ambiguous ones (two readings of one message are how
// requests are smuggled past a proxy) refused with the answer a UAS forms.
// Each case names the fields it must give or the answer it must get; every
// message that parses must read the same again from its own rendering.

#include "sip/sipdata/SIPMessage.h"
#include "tests/sip/sipdata/RecordingSIPStack.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

// Content-Length has to stay the last entry, because Options puts additional lines in just before
// the end of this list. The names are matched exactly, so a compact form such as "i" or "l" counts
// as a different header and joins the base line instead of replacing it.
const Lines kBase = {
    "Via: SIP/2.0/UDP pc.example.com:5062;branch=z9hG4bKc1",
    "To: <sip:bob@example.com>",
    "From: \"Alice\" <sip:alice@example.com>;tag=f1",
    "Call-ID: conf1@pc.example.com",
    "CSeq: 7 OPTIONS",
    "Content-Length: 0",
};

// A line without a colon comes back whole, since find gives npos. So "this is no header line"
// matches no base line and is added as it stands.
std::string NameOf(const std::string& line) { return line.substr(0, line.find(':')); }

// The OPTIONS with the five mandatory headers and Content-Length 0; each
// line of changes replaces the base line of its name (the first one only)
// or, naming none of them, goes in before Content-Length. An empty value
// ("To:") takes the line out.
std::string Options(const Lines& changes = {}, const std::string& body = "",
                    const std::string& start = "OPTIONS sip:bob@example.com SIP/2.0") {
    Lines lines = kBase;
    // Marks base lines that a change has already used up, so a second change of the same name
    // cannot overwrite the first. With "CSeq: 7 OPTIONS" and "CSeq: 8 OPTIONS" the first takes the
    // base line's place, the second runs past the end of the search and is added, and the message
    // carries two CSeq lines.
    std::vector<bool> changed(lines.size(), false);
    Lines extra;
    for (const std::string& change : changes) {
        size_t i = 0;
        while (i < kBase.size() && (changed[i] || NameOf(kBase[i]) != NameOf(change)))
            ++i;
        if (i < kBase.size()) {
            // A change that is only a name and its colon is one character longer than its name:
            // "Content-Length:" has 15 characters, its name 14. The entry is blanked, not erased,
            // so that the indexes keep matching kBase and changed.
            lines[i] = change.size() == NameOf(change).size() + 1 ? "" : change;
            changed[i] = true;
        } else {
            extra.push_back(change);
        }
    }
    // The last entry is the Content-Length slot even when it was blanked, so the added lines land
    // before it in the order they were given.
    lines.insert(lines.end() - 1, extra.begin(), extra.end());
    std::string text = start + "\r\n";
    for (const std::string& line : lines) {
        // A blanked entry must be skipped: written out, it would be an empty line and end the
        // header block early.
        if (!line.empty())
            text += line + "\r\n";
    }
    // The body is appended without being measured. Content-Length stays 0 unless a change says
    // otherwise, which lets a case state a length that differs from its body.
    return text + "\r\n" + body;
}

// The lines of a response of ours to the OPTIONS: status line and headers.
std::string Response(const Lines& changes = {}, const std::string& body = "") {
    return Options(changes, body, "SIP/2.0 200 OK");
}

// Joins the users of all headers of one kind with "|", in list order and with escapes decoded. The
// text may hold NUL bytes: users %00 and %00%00 give the four bytes NUL, "|", NUL, NUL.
std::string Users(SIPMessage& m, SIPMessageHeader kind) {
    OSIndirectList list;
    m.GetMsgHdrs(&list, kind);
    std::string users;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        users += (users.empty() ? "" : "|") + (h->uri ? h->uri->user.ConvertEscaped().str() : "(no uri)");
    }
    return users;
}

// Keeps a parameter without a value apart from one that is absent: ";lr" reads as an empty string,
// a missing lr as "(none)".
std::string OrNone(const SIPParameter* p) { return p == nullptr ? "(none)" : p->value.str(); }

// One named field of a parsed message.
std::string Field(SIPMessage& m, const std::string& key) {
    // Stays null for a response, which has no request line, and for a request line whose URI could
    // not be read. Each "ruri" key then reads "(no uri)", which is what the cases for a missing
    // version and for "urn:x" expect.
    GenericURI* ruri = m.GetReqLine() ? m.GetReqLine()->GetURI() : nullptr;
    if (key.rfind("ruri", 0) == 0) {
        if (ruri == nullptr)
            return "(no uri)";
        if (key == "ruri.user")
            return ruri->user.str();
        // Host and address are joined, so a case expecting "example.com" also requires that the
        // address is empty.
        if (key == "ruri.host")
            return ruri->host.str() + ruri->address.str();
        // Has to come before the general lookup below, which would take "param.lr" as the
        // parameter's name. The prefix is 11 characters long, so "ruri.param.lr" asks for "lr" and
        // tells absent from empty; the lookup below cuts 5, so "ruri.transport" asks for
        // "transport".
        if (key.rfind("ruri.param.", 0) == 0)
            return OrNone(ruri->GetParam(key.substr(11).c_str()));
        return ruri->GetParamValue(key.substr(5).c_str()).str();
    }
    if (key == "to.user")
        return m.toUser.str();
    if (key == "to.tag")
        return m.toTag.str();
    if (key == "from.user")
        return m.fromUser.str();
    if (key == "contact.users")
        return Users(m, HDR_Contact);
    if (key == "contact.0.param.x") {
        SIPMsgHdr* c = m.GetMsgHdr(HDR_Contact);
        return c && c->uri ? OrNone(c->uri->GetParam("x")) : "(no uri)";
    }
    if (key == "route.users")
        return Users(m, HDR_Route);
    if (key == "call-id")
        return m.callId.str();
    if (key == "cseq")
        return m.cseqNumberText.str() + " " + m.methodText.str();
    if (key == "content-length") {
        SIPMsgHdr* h = m.GetMsgHdr(HDR_Content_Length);
        return h ? h->GetBody().str() : "(none)";
    }
    if (key == "body")
        return m.GetBodyText().str();
    if (key == "body.length")
        return std::to_string(m.GetBodyText().length());
    if (key == "via.count") {
        OSIndirectList vias;
        m.GetMsgHdrs(&vias, HDR_Via);
        return std::to_string(vias.count);
    }
    // topVia is used without a null check, so only a case whose message has a Via may name this
    // key.
    if (key == "via.transport")
        return m.topVia->transportText.str();
    if (key == "sent-by")
        return m.sentBy.str();
    if (key == "subject") {
        SIPMsgHdr* h = m.GetMsgHdr(HDR_Subject);
        return h ? h->GetBody().str() : "(none)";
    }
    if (key == "supported.count") {
        OSIndirectList list;
        m.GetMsgHdrs(&list, HDR_Supported);
        return std::to_string(list.count);
    }
    // A misspelt key fails the test here, where an empty string alone could pass for a field that
    // is expected to be empty.
    ADD_FAILURE() << "no field " << key;
    return "";
}

// What a case must come to: parsed with its fields, answered by the parser
// with a status (the five headers copied), or dropped without an answer.
enum class Outcome { Parsed, Answered, Dropped };

// Made through Parsed, Answered and Dropped below, which leave the members their outcome does not
// use empty or 0. The text is a std::string because some messages contain NUL bytes.
struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
    Fields fields;  // Parsed: field values
    int status;     // Answered: 400 or 405
};

Case Parsed(const char* name, std::string text, Fields fields) {
    return {name, std::move(text), Outcome::Parsed, std::move(fields), 0};
}
Case Answered(const char* name, std::string text, int status = 400) {
    return {name, std::move(text), Outcome::Answered, {}, status};
}
Case Dropped(const char* name, std::string text) { return {name, std::move(text), Outcome::Dropped, {}, 0}; }

// The length is given because a std::string made from a plain literal stops at its first NUL. It
// counts each NUL as one byte and leaves out the terminator: "null-\0-null" is 5 + 1 + 5 = 11.
std::string Nul(const char* text, size_t n) { return std::string(text, n); }

// Builds the table anew on each call; both table tests walk all of it. Two of the Content-Length
// values are chosen for how they would wrap: 4294967296 is 2^32 and would become 0 in 32 bits,
// exactly the length of the empty body, and 18446744073709551611 is 2^64 - 5 and would become -5
// in 64 bits. A case with a body has to bring its own Content-Length or take the base one out, as
// the base line says 0.
std::vector<Case> Cases() {
    return {
        // Escapes decode to bytes; the length is kept.
        Parsed("escaped NUL in a user", Options({"To: <sip:null-%00-null@example.com>"}),
               {{"to.user", Nul("null-\0-null", 11)}}),
        Parsed("users of escaped NULs differ",
               Options({"Contact: <sip:%00@h.example.com>", "Contact: <sip:%00%00@h.example.com>"}),
               {{"contact.users", Nul("\0|\0\0", 4)}}),
        Parsed("escaped quote", Options({"To: <sip:a%22b@example.com>"}), {{"to.user", "a\"b"}}),
        Parsed("escaped user", Options({"From: <sip:%61lice@example.com>;tag=f1"}), {{"from.user", "alice"}}),
        // A user part may hold "?" (and ";"); the host follows the "@".
        Parsed("question mark in a user", Options({}, "", "OPTIONS sip:a?b@example.com SIP/2.0"),
               {{"ruri.user", "a?b"}, {"ruri.host", "example.com"}}),
        Parsed("semicolon in a user", Options({}, "", "OPTIONS sip:a;b@example.com;lr SIP/2.0"),
               {{"ruri.user", "a;b"}, {"ruri.host", "example.com"}, {"ruri.param.lr", ""}}),
        Parsed("escaped parameter name", Options({}, "", "OPTIONS sip:u@example.com;%6C%72 SIP/2.0"),
               {{"ruri.param.lr", ""}, {"ruri.host", "example.com"}}),
        Parsed("escaped parameter value", Options({}, "", "OPTIONS sip:u@example.com;transport=%74cp SIP/2.0"),
               {{"ruri.transport", "tcp"}}),
        // Commas inside quotes or brackets do not split a list element.
        Parsed("comma inside brackets", Options({"Contact: <sip:a@h.example.com;x=1,2>, <sip:b@h.example.com>"}),
               {{"contact.users", "a|b"}, {"contact.0.param.x", "1,2"}}),
        Parsed("escaped quote in a display name", Options({"Contact: \"a\\\",b\" <sip:x@h.example.com>"}),
               {{"contact.users", "x"}}),
        // Valid messages that must read as they always did.
        Parsed("folded headers", Options({"Subject: a\r\n\tlong\r\n  subject", "CSeq: 7\r\n OPTIONS"}),
               {{"subject", "a long subject"}, {"cseq", "7 OPTIONS"}}),
        Parsed("long values",
               Options({"Call-ID: " + std::string(900, 'c'), "Subject: " + std::string(3000, 's')}),
               {{"call-id", std::string(900, 'c')}}),
        Parsed("several values in one header",
               Options({"Route: <sip:r1@p.example.com;lr>, <sip:r2@p.example.com;lr>", "Supported: timer, 100rel",
                        "Via: SIP/2.0/UDP pc.example.com:5062;branch=z9hG4bKc1, SIP/2.0/TCP p.example.com"}),
               {{"route.users", "r1|r2"}, {"supported.count", "2"}, {"via.count", "2"},
                {"sent-by", "pc.example.com:5062"}}),
        Parsed("binary body framed by Content-Length",
               Options({"Content-Type: application/octet-stream", "Content-Length: 9"},
                       Nul("a\0\r\n\r\nb\0c", 9)),
               {{"body", Nul("a\0\r\n\r\nb\0c", 9)}, {"content-length", "9"}}),
        Parsed("datagram longer than Content-Length", Options({"Content-Length: 3"}, "abcdef"),
               {{"body", "abc"}}),
        Parsed("no Content-Length takes the datagram", Options({"Content-Length:"}, "abcdef"),
               {{"body", "abcdef"}, {"content-length", "(none)"}}),
        Parsed("ten-digit Content-Length with leading zeros", Options({"Content-Length: 0000000002"}, "ab"),
               {{"body.length", "2"}}),
        Parsed("a response", Response({"To: <sip:bob@example.com>;tag=t9"}),
               {{"to.tag", "t9"}, {"cseq", "7 OPTIONS"}, {"call-id", "conf1@pc.example.com"}}),
        // Kept as they are.
        Parsed("unknown Via transport keeps its text",
               Options({"Via: SIP/2.0/SCTP pc.example.com;branch=z9hG4bKc1"}), {{"via.transport", "SCTP"}}),
        Parsed("request line without version", Options({}, "", "OPTIONS sip:bob@example.com"),
               {{"ruri.user", "(no uri)"}}),
        Parsed("Request-URI that does not parse", Options({}, "", "OPTIONS urn:x SIP/2.0"),
               {{"ruri.user", "(no uri)"}}),
        Answered("unknown method", Options({"CSeq: 7 FOO"}, "", "FOO sip:bob@example.com SIP/2.0"), 405),
        Answered("From of another scheme", Options({"From: <im:alice@example.com>;tag=f1"})),
        Answered("NUL in a quoted-pair", Options({Nul("Subject: \"a\\\0\"", 14)})),
        // Two readings of one message.
        Answered("two Call-IDs", Options({"i: second@pc.example.com"})),
        Answered("two CSeqs", Options({"CSeq: 7 OPTIONS", "CSeq: 8 OPTIONS"})),
        Answered("two Froms", Options({"f: <sip:mallory@example.com>;tag=m"})),
        Answered("two Tos", Options({"t: <sip:mallory@example.com>"})),
        Answered("two Max-Forwards", Options({"Max-Forwards: 70", "Max-Forwards: 69"})),
        Answered("two Content-Types", Options({"Content-Type: text/plain", "c: text/html"})),
        Answered("two equal Content-Lengths", Options({"l: 0"})),
        Answered("two different Content-Lengths", Options({"Content-Length: 4", "l: 0"}, "abcd")),
        // Content-Length that is no length of this body.
        Answered("Content-Length larger than the body", Options({"Content-Length: 10"}, "abcd")),
        Answered("negative Content-Length", Options({"Content-Length: -5"})),
        Answered("non-numeric Content-Length", Options({"Content-Length: zero"})),
        Answered("Content-Length past 32 bits", Options({"Content-Length: 4294967296"})),
        Answered("Content-Length of twenty digits", Options({"Content-Length: 18446744073709551611"})),
        Answered("To with an unterminated quote", Options({"To: \"Mr. J. User <sip:u@example.com>"})),
        Answered("From with an unterminated quote", Options({"From: \"Mr. J. User <sip:u@example.com>;tag=f1"})),
        Answered("answer copies every Via and no other line",
                 Options({"Via: SIP/2.0/UDP pc.example.com:5062;branch=z9hG4bKc1, SIP/2.0/UDP p1.example.com",
                          "Via: SIP/2.0/TCP p2.example.com;branch=z9hG4bKp2", "this is no header line",
                          Nul("Subject: a\0b", 12)})),
        Answered("answer keeps the To tag there is",
                 Options({"To: <sip:bob@example.com>;tag=t1", "Content-Length: -1"})),
        Dropped("response with two Call-IDs", Response({"To: <sip:bob@example.com>;tag=t9", "i: x@y"})),
        Dropped("response with a Content-Length larger than the body",
                Response({"To: <sip:bob@example.com>;tag=t9", "Content-Length: 5"}, "ab")),
        Dropped("response with a negative Content-Length",
                Response({"To: <sip:bob@example.com>;tag=t9", "Content-Length: -5"})),
    };
}

// Text after the last line end is dropped, and an empty line is kept. An answer ending in two line
// ends therefore gives "" as its last entry, which CheckAnswer relies on.
Lines SplitLines(const std::string& text) {
    Lines lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The request's header lines, unfolded, as the parser reads them.
Lines HeaderLines(const std::string& request) {
    Lines out;
    // The cut is made two characters past the start of the blank line's marker, so the last header
    // keeps the line end SplitLines needs, while the blank line and the body stay out. The loop
    // starts at 1 to pass the start line.
    Lines lines = SplitLines(request.substr(0, request.find("\r\n\r\n") + 2));
    for (size_t i = 1; i < lines.size(); ++i) {
        // A line starting with a space or tab continues the one before it, and its leading blanks
        // shrink to one space: "Subject: a" and a tabbed "long" become "Subject: a long". With no
        // line before it there is nothing to append to, so it is kept as a line of its own.
        if (!out.empty() && (lines[i][0] == ' ' || lines[i][0] == '\t'))
            out.back() += " " + lines[i].substr(lines[i].find_first_not_of(" \t"));
        else
            out.push_back(lines[i]);
    }
    return out;
}

// Header names compare without regard to case, in their full or compact form.
bool Names(const std::string& line, const char* full, const char* compact) {
    std::string name = NameOf(line);
    return strcasecmp(name.c_str(), full) == 0 || strcasecmp(name.c_str(), compact) == 0;
}

// The parser's own answer copies every Via in order and the first From, To,
// Call-ID and CSeq, the To with a tag; nothing else of the request.
void CheckAnswer(const Case& c, const std::string& answer) {
    Lines got = SplitLines(answer);
    ASSERT_GE(got.size(), 3u) << answer;
    EXPECT_EQ(got[0].rfind("SIP/2.0 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    // The closing text is 23 characters: 2 for the line end before it, 17 for "Content-Length: 0"
    // and 4 for the two line ends after it.
    EXPECT_EQ(answer.substr(answer.size() - 23), "\r\nContent-Length: 0\r\n\r\n") << answer;
    Lines expected;
    Lines headers = HeaderLines(c.text);
    for (const std::string& line : headers) {
        // The Via lines are expected first and as whole lines, so one that lists two values is
        // copied as one line. A Via holding a NUL is not expected in the answer.
        if (Names(line, "Via", "v") && line.find('\0') == std::string::npos)
            expected.push_back(line);
    }
    // The order of this table is the order the answer must have, From before To, although the base
    // request has them the other way round. CSeq has no compact form. The break below takes the
    // first line of each name, so with two From lines the base one is expected and mallory's is
    // not.
    const char* const singles[][2] = {{"From", "f"}, {"To", "t"}, {"Call-ID", "i"}, {"CSeq", ""}};
    for (const auto& single : singles) {
        for (const std::string& line : headers) {
            if (Names(line, single[0], single[1])) {
                expected.push_back(line);
                break;
            }
        }
    }
    Lines copied(got.begin() + 1, got.end());
    // Stops here when lines are missing, as the loop and the tail below index copied up to
    // expected.size().
    ASSERT_GE(copied.size(), expected.size()) << answer;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (Names(expected[i], "To", "t") && expected[i].find("tag=") == std::string::npos) {
            // A To that came without a tag must be continued by ";tag=" and at least one more
            // character, hence the 5 in the next check. One that already had a tag, such as t1,
            // has to match exactly.
            EXPECT_EQ(copied[i].rfind(expected[i] + ";tag=", 0), 0u) << answer;
            EXPECT_GT(copied[i].size(), expected[i].size() + 5) << answer;
        } else {
            EXPECT_EQ(copied[i], expected[i]) << answer;
        }
    }
    // Whatever follows the copied headers must be exactly the lines listed here, so a Subject or
    // any other line carried over from the request fails the comparison.
    Lines tail(copied.begin() + static_cast<long>(expected.size()), copied.end());
    Lines wantTail = {"Content-Length: 0", ""};
    if (c.status == 405)
        wantTail.insert(wantTail.begin(),
                        "Allow: INVITE, ACK, OPTIONS, BYE, CANCEL, REGISTER, REFER, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, "
                        "INFO");
    EXPECT_EQ(tail, wantTail) << answer;
}

SIPMessage* Received(const std::string& text) {
    return SIPMessage::Parse(SIPData(text), SIPData("192.0.2.7"), SIPData("5062"), SIP_UDP);
}

void CheckFields(const Case& c, SIPMessage& m) {
    for (const auto& field : c.fields)
        EXPECT_EQ(Field(m, field.first), field.second) << field.first;
}

TEST(SIPConformanceTest, EachMessageReadsRightOrGetsItsAnswer) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Has to exist before the text is parsed, so that it is installed when the parser wants to
        // answer. A new one for each case starts its records empty.
        RecordingSIPStack stack;
        std::unique_ptr<SIPMessage> m(Received(c.text));
        switch (c.outcome) {
        case Outcome::Parsed:
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(stack.Answers(), 0u);
            CheckFields(c, *m);
            break;
        case Outcome::Answered:
            EXPECT_EQ(m, nullptr);
            // Must be fatal, since sent[0] is read below. The refusal has to go out as a finished
            // text through SendMessage, with no FormErrorResponse call.
            ASSERT_EQ(stack.sent.size(), 1u);
            EXPECT_TRUE(stack.errorCodes.empty());
            EXPECT_EQ(stack.sent[0].host, "192.0.2.7");
            EXPECT_EQ(stack.sent[0].port, "5062");
            CheckAnswer(c, stack.sent[0].text);
            break;
        case Outcome::Dropped:
            EXPECT_EQ(m, nullptr);
            // A refused response gets no answer of either kind; only refused requests do.
            EXPECT_EQ(stack.Answers(), 0u);
            break;
        }
        // A text of our own making reads the same way, unanswered.
        RecordingSIPStack quiet;
        // Parsed without a source address, after quiet has installed itself over stack. The
        // verdict must be the same as for the received text, but a refused request now produces no
        // answer.
        std::unique_ptr<SIPMessage> own(SIPMessage::Parse(SIPData(c.text)));
        EXPECT_EQ(own != nullptr, c.outcome == Outcome::Parsed);
        EXPECT_EQ(quiet.Answers(), 0u);
    }
}

TEST(SIPConformanceTest, ARenderedMessageReadsTheSameAgain) {
    for (const Case& c : Cases()) {
        if (c.outcome != Outcome::Parsed)
            continue;
        SCOPED_TRACE(c.name);
        std::unique_ptr<SIPMessage> m(Received(c.text));
        ASSERT_NE(m, nullptr);
        SIPData text;
        ASSERT_TRUE(m->Render(text));
        // Reads the rendering back and checks it against the values the case names, so a field
        // lost or altered in rendering shows up even if the first parse was right.
        std::unique_ptr<SIPMessage> again(SIPMessage::Parse(text));
        ASSERT_NE(again, nullptr) << text.str();
        CheckFields(c, *again);
        // Catches a header that was lost, added, split or merged and that the case names no field
        // for.
        EXPECT_EQ(again->headers.count, m->headers.count);
        SIPData second;
        ASSERT_TRUE(again->Render(second));
        // The second rendering is compared with the first and not with the case's text, because a
        // folded header, for one, need not be written the way it arrived. From the first rendering
        // on, the text has to stay the same.
        EXPECT_EQ(second, text);
    }
}

// The answer's To tag is new for every answer, so that two refused requests
// never look like one dialog.
TEST(SIPConformanceTest, AnswerTagsDiffer) {
    RecordingSIPStack stack;
    // The base To has no tag, so the parser must add one. The same text is sent twice, which
    // leaves the answer's own tag to make the difference; a To with a tag would be copied
    // unchanged.
    std::string bad = Options({"Content-Length: -5"});
    // The unique_ptr frees the message should the parser accept it after all.
    EXPECT_EQ(std::unique_ptr<SIPMessage>(Received(bad)), nullptr);
    EXPECT_EQ(std::unique_ptr<SIPMessage>(Received(bad)), nullptr);
    ASSERT_EQ(stack.sent.size(), 2u);
    EXPECT_NE(stack.sent[0].text, stack.sent[1].text);
}

}  // namespace
