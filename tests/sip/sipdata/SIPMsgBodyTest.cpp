// Message bodies: SDP bodies with one or several sessions and capability
// declarations, the body kinds, and how a message attaches, renders and
// copies its body.

#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The lines stand in the order and spelling the model renders, so tests can compare a rendering
// with this text byte for byte. It ends with a line end inside the audio section, and other tests
// rely on that when they append attributes or a second session.
const std::string kOffer =
    "v=0\r\n"
    "o=Zentravox 1298450723 1298450724 IN IP4 192.168.10.21\r\n"
    "s=RTP Audio\r\n"
    "c=IN IP4 192.168.10.21\r\n"
    "t=0 0\r\n"
    "m=audio 6600 RTP/AVP 18 0 101\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n"
    "a=ptime:20\r\n";

// Hands the body back whether or not Parse succeeds, so that failure tests can still look at its
// text and its session list. Callers that pass no flag don't learn the result here and depend on
// their later checks.
std::unique_ptr<SIPMsgBody> SDP(const std::string& text, bool* parsed = nullptr) {
    auto body = std::make_unique<SIPMsgBody>(SIPData(text), SIPMsgBody::BODY_SDP);
    bool ok = body->Parse();
    if (parsed != nullptr)
        *parsed = ok;
    return body;
}

std::string Rendered(const SIPMsgBody& body) {
    SIPData out;
    body.Render(out);
    return out.str();
}

// The lines of a media description, as they render.
std::vector<std::string> LinesOf(const SIPMBMediaDesc* desc) {
    std::vector<std::string> lines;
    if (desc == nullptr)
        return lines;
    // The iterator is given a non-const list, hence the cast; the loop only renders the elements
    // and changes none of them.
    OSListIterator it(const_cast<OSIndirectList*>(&desc->lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        SIPData line;
        static_cast<SIPMBParameter*>(o)->Render(&line, true);
        lines.push_back(line.str());
    }
    return lines;
}

// The cast is unchecked, so n must name a session that was parsed; the tests assert a successful
// parse before they come here.
SIPMBSessionDesc* SessionOf(const SIPMsgBody& body, int n) {
    return static_cast<SIPMBSessionDesc*>(body.sessions[n]);
}

TEST(SIPMsgBodyTest, AnOfferParsesIntoOneSessionAndRendersFromIt) {
    bool parsed = false;
    std::unique_ptr<SIPMsgBody> body = SDP(kOffer, &parsed);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(body->sessions.count, 1u);
    SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->mediaPort, 6600);
    EXPECT_EQ(audio->remAddr, 0xc0a80a15u);
    EXPECT_EQ(audio->GetParameterValue(18, "annexb").str(), "no");
    // Zeroed first, so a slot that GetCaps leaves alone can't pass for a payload number by chance.
    uint16_t caps[SIPMBMediaDesc::kPayloads] = {};
    EXPECT_EQ(body->GetCaps(caps, SIPMBMediaDesc::TP_RTP_AVP, "audio"), audio);
    // Payloads keep the order of the m= line, 18 0 101, so index 2 holds 101.
    EXPECT_EQ(caps[2], 101);
    EXPECT_EQ(Rendered(*body), kOffer);
    // What is sent is the model: blanks around values are gone.
    std::unique_ptr<SIPMsgBody> loose = SDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                            "m=audio 6600 RTP/AVP 0\r\na= sendrecv  \r\n");
    EXPECT_EQ(Rendered(*loose), "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 6600 RTP/AVP 0\r\n"
                                "a=sendrecv\r\n");
    EXPECT_EQ(body->GetXMLDoc(), nullptr);
}

TEST(SIPMsgBodyTest, BodiesThatAreNoSessionDescriptionFail) {
    // Starts at o= so that each case can put its own beginning in front of an otherwise complete
    // description.
    const std::string rest = "o=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 6600 RTP/AVP 0\r\n";
    // The cases without a remark are, in order: an empty text, a blank line before v=, a blank
    // after the version, o= ahead of v=, c= placed after t=, and an empty line inside the
    // description. So the order of lines counts as well as their presence.
    const std::string cases[] = {
        "",
        "\r\nv=0\r\n" + rest,
        "v=0 \r\n" + rest,
        "o=- 1 1 IN IP4 10.0.0.1\r\nv=0\r\n" + rest,
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nm=audio 6600 RTP/AVP 0\r\n",  // no t=
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n",                    // no m=
        "v=0\r\ns=-\r\nt=0 0\r\nm=audio 6600 RTP/AVP 0\r\n",                     // no o=
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nc=IN IP4 10.0.0.1\r\nm=audio 6600 RTP/AVP 0\r\n",
        "v=0\r\n" + rest + "v=0\r\ns=-\r\n",  // the second session is short of lines
        "v=0\r\n\r\n" + rest,
    };
    for (const std::string& text : cases) {
        // Starts as true, the opposite of what is expected, so the check can only pass if the
        // parse result was really written.
        bool parsed = true;
        std::unique_ptr<SIPMsgBody> body = SDP(text, &parsed);
        EXPECT_FALSE(parsed) << text;
        // Failure is all or nothing: in the case with two sessions the first one is complete, yet
        // it isn't kept either.
        EXPECT_EQ(body->sessions.count, 0u) << text;
        EXPECT_EQ(Rendered(*body), "") << text;
        // The text survives a failed parse although the rendering is empty. A caller that wants to
        // pass such a body on has to take it from here.
        EXPECT_EQ(body->text.str(), text);
    }
}

TEST(SIPMsgBodyTest, ASecondVersionLineBeginsASecondSession) {
    bool parsed = false;
    std::unique_ptr<SIPMsgBody> body =
        SDP(kOffer + "v=0\r\no=- 2 2 IN IP4 10.0.0.2\r\ns=-\r\nt=0 0\r\nm=video 6700 RTP/AVP 96\r\n", &parsed);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(body->sessions.count, 2u);
    EXPECT_EQ(SessionOf(*body, 0)->mediaDescs.count, 1u);
    // The lookup goes past the first session, which has only audio, and finds the video line in
    // the second.
    SIPMBMediaDesc* video = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "video");
    ASSERT_NE(video, nullptr);
    // The second session has no c= line. Its address stays 0 and isn't borrowed from the first
    // session.
    EXPECT_EQ(video->remAddr, 0u);
    // The setters act on the first session.
    body->SetMediaPort(7000, SIPMBMediaDesc::TP_RTP_AVP);
    body->SetRemAddr(SIPData("10.9.9.9"));
    EXPECT_EQ(SessionOf(*body, 0)->GetMediaPort(SIPMBMediaDesc::TP_RTP_AVP), 7000);
    EXPECT_EQ(SessionOf(*body, 1)->GetMediaPort(SIPMBMediaDesc::TP_RTP_AVP), 6700);
    EXPECT_EQ(SessionOf(*body, 0)->GetRemAddr(SIPMBMediaDesc::TP_RTP_AVP, nullptr), 0x0a090909u);
    // A last line without a line end is still a line.
    std::unique_ptr<SIPMsgBody> cut = SDP(kOffer.substr(0, kOffer.size() - 2), &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(Rendered(*cut), kOffer);
}

TEST(SIPMsgBodyTest, CapabilityDeclarationsBecomeMediaDescriptions) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
    const std::string audio = "m=audio 6600 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    // a=sqn: opens the declarations, a=cdsc: becomes an m= line and a=cpar: carries one further
    // line for it. The declared m= line has no port of its own and takes 6600 from the audio line,
    // whether the declarations stand before or after it.
    const std::string declarations =
        "a=sqn:0\r\na=cdsc:1 audio udpsprt 100\r\na=cpar:a=sprtmap:100 v150mr/8000\r\n";
    struct Case {
        const char* name;
        std::string text;
        // An empty list means that no extra description may appear, which also sets the expected
        // number of descriptions below.
        std::vector<std::string> declared;  // lines of the udpsprt description, none for none
    } cases[] = {
        {"session level", head + declarations + audio, {"m=audio 6600 udpsprt 100", "a=sprtmap:100 v150mr/8000"}},
        {"media level", head + audio + declarations, {"m=audio 6600 udpsprt 100", "a=sprtmap:100 v150mr/8000"}},
        {"blank after the colon and numbers of two digits",
         head + audio + "a=sqn: 0\r\na=cdsc: 12 audio udpsprt 100 101\r\na=cpar: a=fmtp:100 mr=1;mg=0\r\n",
         {"m=audio 6600 udpsprt 100 101", "a=fmtp:100 mr=1;mg=0"}},
        {"without a=sqn: first",
         head + "a=cdsc:1 audio udpsprt 100\r\na=cpar:a=sprtmap:100 v150mr/8000\r\na=sqn:0\r\n" + audio,
         {}},
        {"a declaration carried in a declaration",
         head + audio + "a=sqn:0\r\na=cpar:a=cdsc:2 audio udpsprt 9\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool parsed = false;
        std::unique_ptr<SIPMsgBody> body = SDP(c.text, &parsed);
        ASSERT_TRUE(parsed);
        SIPMBSessionDesc* s = SessionOf(*body, 0);
        // One description is the plain audio line; the second exists only where a declaration was
        // accepted.
        ASSERT_EQ(s->mediaDescs.count, c.declared.empty() ? 1u : 2u);
        // The RTP description must come out the same in every case, so no declared line may end up
        // in it.
        EXPECT_EQ(LinesOf(body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")),
                  (std::vector<std::string>{"m=audio 6600 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"}));
        // Both descriptions are audio, so the transport is what tells them apart. Where nothing
        // was declared, the lookup must yield nothing and LinesOf turns that into an empty list.
        EXPECT_EQ(LinesOf(body->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio")), c.declared);
        std::string rendered = Rendered(*body);
        // The declaration lines are used up or dropped by the parse and are never sent. This also
        // holds for the refused ones, such as a=cdsc: ahead of a=sqn:.
        EXPECT_EQ(rendered.find("sqn"), std::string::npos) << rendered;
        EXPECT_EQ(rendered.find("cdsc"), std::string::npos) << rendered;
        EXPECT_EQ(rendered.find("cpar"), std::string::npos) << rendered;
        // The copy renders the same and still finds the declared description.
        std::unique_ptr<SIPMsgBody> copy(body->Duplicate());
        EXPECT_EQ(Rendered(*copy), rendered);
        EXPECT_EQ(LinesOf(copy->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio")), c.declared);
    }
}

TEST(SIPMsgBodyTest, SessionDeclarationsGoToEveryMediaLineOfTheirMedia) {
    // One audio declaration stands at session level above two media lines, so the parse has to
    // decide which of the two it applies to.
    std::unique_ptr<SIPMsgBody> body =
        SDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\na=sqn:0\r\na=cdsc:1 audio udpsprt 100\r\n"
            "a=cpar:b=AS:64\r\nm=audio 6600 RTP/AVP 0\r\nm=video 6602 RTP/AVP 96\r\n");
    SIPMBSessionDesc* s = SessionOf(*body, 0);
    // The two m= lines of the text keep positions 0 and 1, and the declared description is added
    // behind them at 2.
    ASSERT_EQ(s->mediaDescs.count, 3u);
    // The declared audio line only follows the audio line; b= follows both,
    // so the second b= ends the reading of the declared description.
    EXPECT_EQ(LinesOf(static_cast<SIPMBMediaDesc*>(s->mediaDescs[2])),
              (std::vector<std::string>{"m=audio 6600 udpsprt 100", "b=AS:64"}));
    EXPECT_EQ(LinesOf(static_cast<SIPMBMediaDesc*>(s->mediaDescs[1])),
              (std::vector<std::string>{"m=video 6602 RTP/AVP 96"}));
    // The wording and the sizes of these console lines are part of the test, so a change to the
    // messages in ParseSDP has to be made here too.
    EXPECT_TRUE(TestConsole().Contains("SIPMsgBody::ParseSDP - Flush mbmlist size 2"));
    EXPECT_TRUE(TestConsole().Contains("SIPMsgBody::ParseSDP - Flush addmlist size 2"));
}

// ProcessCDesc edits the line in place. For cdsc the number goes, the name turns into m and the
// word PORT is put after the media, so "1 audio udpsprt 100" gives "audio PORT udpsprt 100". For
// cpar the letter before the equals sign becomes the name and the rest the value. PORT is only a
// placeholder; in a parsed body the real port stands in its place.
TEST(SIPMsgBodyTest, DeclarationLinesAreRewritten) {
    struct Case {
        std::string value;
        bool rewritten;
        std::string name;
        std::string after;
    } cases[] = {
        {"cdsc:1 audio udpsprt 100", true, "m", "audio PORT udpsprt 100"},
        {"cdsc: 1 audio udpsprt 100", true, "m", "audio PORT udpsprt 100"},
        {"cdsc: 123 image udptl t38", true, "m", "image PORT udptl t38"},
        {"cdsc:123 audio", true, "m", "audio PORT"},
        {"cdsc:", false, "a", "cdsc:"},
        {"cdsc: 1", false, "a", "cdsc: 1"},
        {"cdsc: x audio udpsprt 100", false, "a", "cdsc: x audio udpsprt 100"},
        {"cdsc: 1  ", false, "a", "cdsc: 1  "},
        {"cpar: a=sprtmap:100 v150mr/8000", true, "a", "sprtmap:100 v150mr/8000"},
        {"cpar:a=sprtmap:100 v150mr/8000", true, "a", "sprtmap:100 v150mr/8000"},
        {"cpar:b=AS:64", true, "b", "AS:64"},
        {"cpar: nothing", false, "a", "cpar: nothing"},
        {"cpar:", false, "a", "cpar:"},
        {"cpar:=x", false, "a", "cpar:=x"},
        {"cpar:a=sqn:0", false, "a", "cpar:a=sqn:0"},
        {"rtpmap:0 PCMU/8000", false, "a", "rtpmap:0 PCMU/8000"},
    };
    for (const Case& c : cases) {
        SIPParameter line("a", c.value.c_str());
        // A false result also promises an untouched line: the refused rows expect name and value
        // exactly as they went in. The row cpar:a=sqn:0 shows that a declaration can't be wrapped
        // in another one.
        EXPECT_EQ(SIPMsgBody::ProcessCDesc(&line), c.rewritten) << c.value;
        EXPECT_EQ(line.name.str(), c.name) << c.value;
        EXPECT_EQ(line.value.str(), c.after) << c.value;
    }
}

// The match ignores letter case and whatever follows a semicolon. An unknown or empty type falls
// to BODY_OTHER and is no error.
TEST(SIPMsgBodyTest, KindsFollowTheContentType) {
    struct Case {
        const char* contentType;
        SIPMsgBody::SIPMsgBodyType type;
    } cases[] = {
        {"application/sdp", SIPMsgBody::BODY_SDP},
        {"Application/SDP; charset=utf-8", SIPMsgBody::BODY_SDP},
        {"application/dialog-info+xml", SIPMsgBody::BODY_DIALOG_INFO},
        {"application/simple-message-summary", SIPMsgBody::BODY_MESSAGE_SUMMARY},
        {"application/dtmf-relay", SIPMsgBody::BODY_DTMF_RELAY},
        {"message/sipfrag;version=2.0", SIPMsgBody::BODY_SIPFRAG},
        {"application/pidf+xml", SIPMsgBody::BODY_OTHER},
        {"", SIPMsgBody::BODY_OTHER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SIPMsgBody::TypeOf(SIPData(c.contentType)), c.type) << c.contentType;
    SIPMsgBody frag(SIPData("SIP/2.0 200 OK\r\n"), SIPMsgBody::BODY_SIPFRAG);
    // A sipfrag body starts with its parse flag off, and calling Parse still succeeds. Its text is
    // rendered unchanged.
    EXPECT_FALSE(frag.parse);
    EXPECT_TRUE(frag.Parse());
    EXPECT_EQ(Rendered(frag), "SIP/2.0 200 OK\r\n");
    SIPMsgBody xml(SIPData("<?xml version=\"1.0\"?>\r\n<dialog-info/>\r\n"), SIPMsgBody::BODY_DIALOG_INFO);
    // The document can be had before Parse is called on the body, and the later call must succeed
    // as well.
    ASSERT_NE(xml.GetXMLDoc(), nullptr);
    EXPECT_TRUE(xml.Parse());
    EXPECT_EQ(xml.GetXMLDoc()->roots.count, 1u);
}

TEST(SIPMsgBodyTest, LongBodiesRenderAndCopyWhole) {
    std::string sdp = kOffer;
    // Each line is 53 or 54 bytes long, so sixty of them add 530 + 2700 = 3230 bytes to the offer
    // and bring it past the size asserted below.
    for (int i = 0; i < 60; ++i)
        sdp += "a=x-line-" + std::to_string(i) + ":" + std::string(40, 'v') + "\r\n";
    ASSERT_GT(sdp.size(), 3000u);
    std::unique_ptr<SIPMsgBody> body = SDP(sdp);
    EXPECT_EQ(Rendered(*body), sdp);
    std::unique_ptr<SIPMsgBody> copy(body->Duplicate());
    EXPECT_EQ(copy->text.str(), sdp);
    EXPECT_EQ(Rendered(*copy), sdp);
    // This body is never parsed before it is copied, so Duplicate has to carry over the text and
    // the kind without a model to work from.
    SIPMsgBody summary(SIPData(std::string(5000, 'm')), SIPMsgBody::BODY_MESSAGE_SUMMARY);
    std::unique_ptr<SIPMsgBody> summaryCopy(summary.Duplicate());
    EXPECT_EQ(summaryCopy->text.length(), 5000);
    EXPECT_EQ(summaryCopy->type, SIPMsgBody::BODY_MESSAGE_SUMMARY);
}

// -- Bodies of messages --------------------------------------------------

using Message = std::unique_ptr<SIPMessage>;

// An empty content type leaves the header out altogether. The length is normally counted from the
// body; passing one overrides it, so that a test can announce fewer bytes than it sends.
std::string Invite(const std::string& contentType, const std::string& body, const std::string& length = "") {
    std::string text =
        "INVITE sip:305@pbx SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1\r\nTo: <sip:305@pbx>\r\n"
        "From: <sip:201@pbx>;tag=1\r\nCall-ID: body@h\r\nCSeq: 1 INVITE\r\n";
    if (!contentType.empty())
        text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + (length.empty() ? std::to_string(body.size()) : length) + "\r\n\r\n" + body;
    return text;
}

std::string Render(SIPMessage& m) {
    SIPData out;
    // EXPECT is used because the ASSERT macros return without a value and can't stand in a
    // function that returns a string.
    EXPECT_TRUE(m.Render(out));
    return out.str();
}

// The body begins after the first empty line, four characters past the match. The text must
// contain that empty line: npos + 4 would wrap round to 3 and return part of the headers.
std::string BodyOfText(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

TEST(SIPMessageBodyTest, AnSDPBodyIsParsedWithTheMessageAndSentAsItsModel) {
    std::string loose = kOffer + "a=  inactive  \r\n";
    Message m(SIPMessage::Parse(SIPData(Invite("application/sdp", loose))));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->GetBody(), nullptr);
    EXPECT_EQ(m->GetBody()->type, SIPMsgBody::BODY_SDP);
    // GetBodyText still gives the text as it arrived, blanks included, while the rendering below
    // comes from the model.
    EXPECT_EQ(m->GetBodyText().str(), loose);
    EXPECT_EQ(m->GetBody()->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")->mediaPort, 6600);
    std::string text = Render(*m);
    std::string sent = kOffer + "a=inactive\r\n";
    EXPECT_EQ(BodyOfText(text), sent);
    EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos) << text;
    // A rewritten port goes out, and the length follows it.
    m->GetBody()->SetMediaPort(12000, SIPMBMediaDesc::TP_RTP_AVP);
    text = Render(*m);
    EXPECT_NE(text.find("m=audio 12000 RTP/AVP 18 0 101\r\n"), std::string::npos);
    // Going from 6600 to 12000 adds one digit, hence one more byte. The length must be counted
    // from the rendered body and not kept from the received header.
    EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(sent.size() + 1) + "\r\n"), std::string::npos);
    Message copy(m->Duplicate());
    ASSERT_NE(copy->GetBody(), nullptr);
    EXPECT_EQ(Render(*copy), text);
    // With the original gone, the copy must still answer from its own body, including the port
    // that was changed before copying.
    m.reset();
    EXPECT_EQ(copy->GetBody()->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")->mediaPort, 12000);
}

TEST(SIPMessageBodyTest, BodiesWithoutAModelGoOutAsTheyCame) {
    // The first body holds a NUL, so both strings are built with an explicit length of 12; without
    // it they would end after "<a>". The model column says whether GetBody returns an object:
    // failed SDP and dialog-info without an XML declaration have none, while a message summary has
    // one and is still sent unchanged.
    struct Case {
        const char* name;
        std::string text;
        bool model;
        std::string body;  // as kept and as sent
    } cases[] = {
        {"unknown kind", Invite("application/pidf+xml", std::string("<a>\0\x01\xff b</a>", 12)), false,
         std::string("<a>\0\x01\xff b</a>", 12)},
        {"no Content-Type", Invite("", "hello\r\n"), false, "hello\r\n"},
        {"SDP that does not parse", Invite("application/sdp", "v=1\r\ns=-\r\n"), false, "v=1\r\ns=-\r\n"},
        {"dialog-info without declaration", Invite("application/dialog-info+xml", "<dialog-info/>\r\n"), false,
         "<dialog-info/>\r\n"},
        {"bytes after the Content-Length", Invite("", "abcdefgh", "3"), false, "abc"},
        {"message summary", Invite("application/simple-message-summary", "Messages-Waiting: no\r\n"), true,
         "Messages-Waiting: no\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m(SIPMessage::Parse(SIPData(c.text)));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetBody() != nullptr, c.model);
        // With a Content-Length of 3, "abcdefgh" is kept as "abc", and the length sent is counted
        // from what was kept.
        EXPECT_EQ(m->GetBodyText().str(), c.body);
        std::string text = Render(*m);
        EXPECT_EQ(BodyOfText(text), c.body);
        EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
        // Reading the rendered message again must give the same body, so passing it on a second
        // time doesn't alter it.
        Message again(SIPMessage::Parse(SIPData(text)));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->GetBodyText().str(), c.body);
        Message copy(m->Duplicate());
        EXPECT_EQ(Render(*copy), text);
    }
}

TEST(SIPMessageBodyTest, ALongBodyIsRenderedWhole) {
    std::string sdp = kOffer;
    // Each filler line is 73 bytes long, so the loop stops somewhere between 4000 and 4072 bytes.
    while (sdp.size() < 4000)
        sdp += "a=x-filler:" + std::string(60, 'f') + "\r\n";
    Message m(SIPMessage::Parse(SIPData(Invite("application/sdp", sdp))));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->GetBody(), nullptr);
    std::string text = Render(*m);
    EXPECT_EQ(BodyOfText(text), sdp);
    Message copy(m->Duplicate());
    EXPECT_EQ(Render(*copy), text);
}

TEST(SIPMessageBodyTest, SetBodyAndSetBodyTextReplaceTheBody) {
    Message m(SIPMessage::Parse(SIPData(Invite("application/sdp", kOffer))));
    ASSERT_NE(m->GetBody(), nullptr);
    m->SetBodyText(SIPData("plain\r\n"));
    // Setting plain text drops the SDP model. If it stayed, the old session would be rendered in
    // place of the new text.
    EXPECT_EQ(m->GetBody(), nullptr);
    EXPECT_EQ(BodyOfText(Render(*m)), "plain\r\n");
    auto* body = new SIPMsgBody(SIPData(kOffer), SIPMsgBody::BODY_SDP);
    ASSERT_TRUE(body->Parse());
    // The message keeps this very pointer, as the next check shows, and the test doesn't delete it
    // afterwards.
    m->SetBody(body);
    EXPECT_EQ(m->GetBody(), body);
    EXPECT_EQ(m->GetBodyText().str(), kOffer);
    // A null body clears the message, and the header is still sent with a length of 0.
    m->SetBody(nullptr);
    EXPECT_EQ(BodyOfText(Render(*m)), "");
    EXPECT_NE(Render(*m).find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

}  // namespace
