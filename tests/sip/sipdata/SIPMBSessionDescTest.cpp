// The SDP model: how each line type is cut into fields, how a media line is
// read, the line order a session description keeps, the per-payload
// queries, and the address and port queries and setters.

#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMBTimeDesc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Flattens the fields to plain strings so that a whole line compares against one expected vector.
// Empty fields stay in place as "", which matters for cases such as "b=64", where the empty first
// field shows that the one token went to the second.
std::vector<std::string> Fields(const SIPMBParameter& p) {
    std::vector<std::string> out;
    for (const SIPData& f : p.fields)
        out.push_back(f.str());
    return out;
}

// The range is half open and each number brings its own leading blank, so the result can be put
// straight behind a transport: Formats(0, 3) gives " 0 1 2". With from equal to or above to, the
// text is empty.
std::string Formats(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += " " + std::to_string(i);
    return text;
}

// A list of lines, owned by the list, as the body parser hands them over.
struct Lines {
    // FromLine hands back a new object for each text and the list takes it over, so the order of
    // the texts is the order in which the parsers meet the lines.
    explicit Lines(const std::vector<std::string>& texts) {
        for (const std::string& t : texts)
            list.Append(SIPMBParameter::FromLine(SIPData(t)));
    }
    // The parsers take lines out of this list as they read, so its count after Parse tells how
    // many lines were not reached.
    OSIndirectList list{1};
};

// One line of each type letter, so that a case can be written as letters.
std::string LineOfType(char c) {
    // The cases that use this care about the letter; the values are there so that each line is
    // well formed for its type. A letter without a case gets the value x, so 'q' would give "q=x".
    switch (c) {
    case 'v': return "v=0";
    case 'o': return "o=- 1 1 IN IP4 10.0.0.1";
    case 's': return "s=-";
    case 'i': return "i=info";
    case 'c': return "c=IN IP4 10.0.0.1";
    case 'b': return "b=AS:64";
    case 't': return "t=0 0";
    case 'r': return "r=7d 1h 0 25h";
    case 'z': return "z=2882844526 -1h";
    case 'k': return "k=prompt";
    case 'a': return "a=sendrecv";
    case 'm': return "m=audio 6600 RTP/AVP 0";
    default: return std::string(1, c) + "=x";
    }
}

// The list of lines is local and ends with this function, while the session keeps the lines that
// Parse moved out of it. A failed parse shows up only through `result`; a caller that passes
// nothing gets the session as far as it was read.
std::unique_ptr<SIPMBSessionDesc> Session(const std::vector<std::string>& texts, bool* result = nullptr) {
    Lines lines(texts);
    auto session = std::make_unique<SIPMBSessionDesc>();
    bool ok = session->Parse(&lines.list);
    if (result != nullptr)
        *result = ok;
    return session;
}

// The cast is unchecked and n must be below mediaDescs.count, so tests that could have fewer
// descriptions compare the count first. The description still belongs to the session.
SIPMBMediaDesc* Media(SIPMBSessionDesc& s, int n) { return static_cast<SIPMBMediaDesc*>(s.mediaDescs[n]); }

// The letter decides the cut: o, c, b, t, m and a have fields, while s and x leave the field list
// empty. When tokens run short, the last one goes to the last place: "b=64" has no modifier, so 64
// is still the second field. An attribute is cut at its colon first and then at the blank.
TEST(SIPMBParameterTest, LinesAreCutIntoTheFieldsOfTheirType) {
    // 326 characters without a blank: 24 for the profile part, 300 for the run of p and 2 for
    // "=1". It has to come back as a single field.
    const std::string longFmtp = "profile-level-id=42e01f;" + std::string(300, 'p') + "=1";
    struct Case {
        std::string line;
        std::string name;
        std::vector<std::string> fields;
    } cases[] = {
        // Short of tokens: the last one still lands in the address.
        {"o=- 0 0 IN IP4", "o", {"-", "0", "0", "IN", "", "IP4"}},
        {"o=Zentravox 1298 1299 IN IP4 10.0.0.1", "o", {"Zentravox", "1298", "1299", "IN", "IP4", "10.0.0.1"}},
        {"c=IN IP4 224.2.1.1/127", "c", {"IN", "IP4", "224.2.1.1/127"}},
        {"b=AS:64", "b", {"AS", "64"}},
        {"b=64", "b", {"", "64"}},
        {"t=0 0", "t", {"0", "0"}},
        {"m=audio 6600 RTP/AVP 0 8 101", "m", {"audio", "6600", "RTP/AVP", "0", "8", "101"}},
        // Without formats the transport stays the transport.
        {"m=audio 6600 RTP/AVP", "m", {"audio", "6600", "RTP/AVP"}},
        {"a=sendrecv", "a", {"sendrecv"}},
        {"a=rtpmap:18 G729/8000", "a", {"rtpmap", "18", "G729/8000"}},
        {" a = ptime:20 ", "a", {"ptime", "20"}},
        // No field width: a long fmtp is kept whole.
        {"a=fmtp:96 " + longFmtp, "a", {"fmtp", "96", longFmtp}},
        {"s=\"Quoted\"", "s", {}},
        {"x=anything at all", "x", {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SIPMBParameter> p(SIPMBParameter::FromLine(SIPData(c.line)));
        EXPECT_EQ(p->name.str(), c.name) << c.line;
        EXPECT_EQ(Fields(*p), c.fields) << c.line;
    }
    // An s= line has no fields, so the removal of the quotes can be seen only in the rendered
    // line.
    std::unique_ptr<SIPMBParameter> quoted(SIPMBParameter::FromLine(SIPData("s=\"Quoted\"")));
    SIPData rendered;
    quoted->Render(&rendered, true);
    EXPECT_EQ(rendered.str(), "s=Quoted");
    std::unique_ptr<SIPMBParameter> media(SIPMBParameter::FromLine(SIPData("m=audio 1 RTP/AVP 0")));
    // The copy is deleted on its own, next to the original, so it needs fields of its own with the
    // same texts.
    std::unique_ptr<SIPMBParameter> copy(media->Duplicate());
    EXPECT_EQ(Fields(*copy), (std::vector<std::string>{"audio", "1", "RTP/AVP", "0"}));
}

// The numbers are kept in 16 bits and the control port is the media port plus one. Hence 65535
// gives control port 0, and 70000 becomes 70000 - 65536 = 4464, for a port as for a payload. Of 25
// formats the first 20 are expected. A format that is no number, such as t38, reads as 0.
TEST(SIPMBMediaDescTest, TheMediaLineGivesProtocolPortsAndPayloads) {
    struct Case {
        std::string line;
        SIPMBMediaDesc::TransProto proto;
        uint16_t port;
        uint16_t control;
        std::vector<uint16_t> payloads;  // the rest hold 65535
    } cases[] = {
        {"m=audio 6600 RTP/AVP 0 8 101", SIPMBMediaDesc::TP_RTP_AVP, 6600, 6601, {0, 8, 101}},
        {"m=audio 6600 RTP/AVP" + Formats(0, 25), SIPMBMediaDesc::TP_RTP_AVP, 6600, 6601,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"m=image 6600 udptl t38", SIPMBMediaDesc::TP_NONE, 6600, 6601, {0}},
        {"m=audio 6602 udpsprt 100", SIPMBMediaDesc::TP_UDPSPRT, 6602, 6603, {100}},
        {"m=audio 65535 RTP/AVP 0", SIPMBMediaDesc::TP_RTP_AVP, 65535, 0, {0}},
        {"m=audio 70000 RTP/AVP 70000", SIPMBMediaDesc::TP_RTP_AVP, 4464, 4465, {4464}},
        // An m= line without formats offers no payload, not PCMU.
        {"m=audio 6600 RTP/AVP", SIPMBMediaDesc::TP_RTP_AVP, 6600, 6601, {}},
    };
    for (const Case& c : cases) {
        Lines lines({c.line});
        SIPMBMediaDesc desc;
        EXPECT_TRUE(desc.Parse(&lines.list));
        // Parse must have moved the m= line into the description; a line still in the list would
        // mean it was not taken.
        EXPECT_EQ(lines.list.count, 0u);
        EXPECT_EQ(desc.transProto, c.proto) << c.line;
        EXPECT_EQ(desc.mediaPort, c.port) << c.line;
        EXPECT_EQ(desc.controlPort, c.control) << c.line;
        std::vector<uint16_t> expected = c.payloads;
        // The short lists of the table are filled up to the full array, so the unused slots are
        // compared as well. They must hold kNoPayload, because 0 is itself a valid payload number.
        expected.resize(SIPMBMediaDesc::kPayloads, SIPMBMediaDesc::kNoPayload);
        EXPECT_EQ(std::vector<uint16_t>(desc.payloads, desc.payloads + SIPMBMediaDesc::kPayloads), expected)
            << c.line;
    }
}

// GetMBParameterValue looks for an attribute by payload and name and returns what follows the
// payload. GetParameterValue goes one step deeper, into the name=value pairs that a semicolon
// separates in the fmtp line: for payload 18, "annexb" gives "no".
TEST(SIPMBMediaDescTest, AttributeLinesAreFoundByPayload) {
    const std::string longFmtp = "profile-level-id=42e01f;packetization-mode=1;sprop=" + std::string(200, 'Z');
    Lines lines({"m=video 6600 RTP/AVP 0 18 96 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:18 G729/8000",
                 "a=fmtp:18 annexb=no", "a=fmtp:101 0-15", "a=fmtp:96 " + longFmtp, "a=sendrecv",
                 "a=rtpmap:x odd"});
    SIPMBMediaDesc desc;
    desc.Parse(&lines.list);
    EXPECT_EQ(desc.GetMBParameterValue(0, "rtpmap").str(), "PCMU/8000");
    // The start of the attribute's name is enough, so "rtp" finds rtpmap. It does not work the
    // other way round: "rtpmapx" below is longer than the name and finds nothing.
    EXPECT_EQ(desc.GetMBParameterValue(18, "rtp").str(), "G729/8000");
    EXPECT_EQ(desc.GetMBParameterValue(8, "rtpmap").str(), "");
    EXPECT_EQ(desc.GetMBParameter(18, "rtpmapx"), nullptr);
    EXPECT_EQ(desc.GetMBParameterValue(96, "fmtp").str(), longFmtp);
    EXPECT_EQ(desc.GetParameterValue(18, "annexb").str(), "no");
    EXPECT_EQ(desc.GetParameterValue(96, "packetization-mode").str(), "1");
    EXPECT_EQ(desc.GetParameterValue(96, "sprop").length(), 200);
    // Parameter names are compared with their case, so the capital P finds nothing although the
    // lower-case name is there.
    EXPECT_EQ(desc.GetParameterValue(96, "Packetization-mode").str(), "");
    // "0-15" is no name=value pair.
    EXPECT_EQ(desc.GetParameter(101, "0-15"), nullptr);
    // A line without a numeric first value counts as payload 0.
    OSIndirectList zero;
    desc.GetMBParameters(0, &zero);
    // The three are "rtpmap:0 PCMU/8000", "sendrecv" and "rtpmap:x odd", in line order; the m=
    // line itself is not among them. The check stops the test here because the next lines index
    // into the list.
    ASSERT_EQ(zero.count, 3u);
    EXPECT_EQ(static_cast<SIPMBParameter*>(zero[1])->value.str(), "sendrecv");
    EXPECT_EQ(static_cast<SIPMBParameter*>(zero[2])->value.str(), "rtpmap:x odd");
}

// Each string is a session description written as line letters. In "vostzzkaamam", v, o and s come
// before the time, t is the one time description, z, z, k, a and a make 5 lines before the media,
// and two media descriptions follow, the first with its m= and a= lines.
TEST(SIPMBSessionDescTest, LinesMustKeepTheSectionOrder) {
    struct Case {
        const char* types;
        bool result;
        unsigned preTime, times, preMedia, media;
        // The m= line counts too, so a description without further lines has 1.
        unsigned firstMediaLines;
        // The line that ends the reading is taken from the list but stored nowhere, and is not
        // counted here. In "vostmiicm" six lines are stored, the second i= is dropped, and c= and
        // m= are the 2 that remain.
        unsigned left;  // lines not taken
    } cases[] = {
        {"voscitmcaa", true, 5, 1, 0, 1, 4, 0},
        {"vostrrtm", true, 3, 2, 0, 1, 1, 0},
        {"vostzzkaamam", true, 3, 1, 5, 2, 2, 0},
        {"vostmiicm", true, 3, 1, 0, 1, 2, 2},   // a second i= ends the reading
        {"vostmccm", true, 3, 1, 0, 1, 2, 1},    // so does a second c=
        {"vostmbbm", true, 3, 1, 0, 1, 2, 1},
        {"vostmacm", true, 3, 1, 0, 1, 2, 1},    // c= after a=
        {"vostmtm", true, 3, 1, 0, 1, 1, 1},     // t= after the media
        {"vostkkm", true, 3, 1, 1, 0, 0, 1},     // a second k=
        {"vostazm", true, 3, 1, 1, 0, 0, 1},     // z= after a=
        {"vostcm", true, 3, 1, 0, 0, 0, 1},      // media begin with m=
        {"vosm", false, 3, 0, 0, 0, 0, 0},       // no time description
        {"vosatm", false, 3, 0, 0, 0, 0, 2},     // a= before t=
        {"vosrtm", false, 3, 0, 0, 0, 0, 2},     // a time description begins with t=
        {"", true, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (const char* p = c.types; *p != '\0'; ++p)
            texts.push_back(LineOfType(*p));
        Lines lines(texts);
        SIPMBSessionDesc session;
        EXPECT_EQ(session.Parse(&lines.list), c.result) << c.types;
        EXPECT_EQ(session.preTimeLines.count, c.preTime) << c.types;
        EXPECT_EQ(session.timeDescs.count, c.times) << c.types;
        EXPECT_EQ(session.preMediaLines.count, c.preMedia) << c.types;
        EXPECT_EQ(session.mediaDescs.count, c.media) << c.types;
        // Without a media description there is no element 0 to look at.
        if (c.media > 0) {
            EXPECT_EQ(Media(session, 0)->lines.count, c.firstMediaLines) << c.types;
        }
        EXPECT_EQ(lines.list.count, c.left) << c.types;
    }
}

// The input already stands in section order, so the output must be the same lines, each closed
// with CR LF. The queries then name a section and a letter, which tells the a= line before the
// media from the one inside a media description.
TEST(SIPMBSessionDescTest, RendersEverySectionInOrder) {
    std::unique_ptr<SIPMBSessionDesc> s =
        Session({"v=0", "o=- 1 2 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0", "r=7d 1h 0 25h", "t=1 2",
                 "a=recvonly", "m=audio 6600 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "m=video 6602 RTP/AVP 96"});
    SIPData out;
    s->Render(out);
    EXPECT_EQ(out.str(),
              "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nr=7d 1h 0 25h\r\nt=1 2\r\n"
              "a=recvonly\r\nm=audio 6600 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 6602 RTP/AVP 96\r\n");
    EXPECT_EQ(s->GetMBParameter(mbtime, 'r', SIPMBMediaDesc::TP_NONE)->value.str(), "7d 1h 0 25h");
    EXPECT_EQ(s->GetMBParameter(mbpremedia, 'a', SIPMBMediaDesc::TP_NONE)->value.str(), "recvonly");
    EXPECT_EQ(s->GetMBParameter(mbpretime, 'o', SIPMBMediaDesc::TP_NONE)->Field(SIPMBParameter::O_VERSION).str(),
              "2");
    // No description uses this protocol, and the query does not fall back to the a=recvonly line
    // that stands before the media.
    EXPECT_EQ(s->GetMBParameter(mbmedia, 'a', SIPMBMediaDesc::TP_UDPSPRT), nullptr);
    EXPECT_EQ(s->GetMBParameter(mbmedia, 'a', SIPMBMediaDesc::TP_RTP_AVP)->value.str(), "rtpmap:0 PCMU/8000");
    EXPECT_EQ(s->GetMBParameter(mbpremedia, 'k', SIPMBMediaDesc::TP_NONE), nullptr);
}

TEST(SIPMBSessionDescTest, TheConnectionAddressIsReadOnlyWhenItIsAPlainUnicastAddress) {
    struct Case {
        std::string session;  // c= address of the session, "" for none
        std::string media;    // of the media description
        uint32_t address;
        std::string text;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", 0x0a000002u, "10.0.0.2"},
        {"10.0.0.1", "", 0x0a000001u, "10.0.0.1"},
        {"", "", 0, ""},
        {"", "224.2.1.1/127", 0, "224.2.1.1/127"},
        {"pbx.example", "", 0, "pbx.example"},
        {"10.1", "", 0, "10.1"},
        {"0x0a000001", "", 0, "0x0a000001"},
        {"255.255.255.255", "", 0, "255.255.255.255"},
        {"0.0.0.0", "", 0, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts = {"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-"};
        if (!c.session.empty())
            texts.push_back("c=IN IP4 " + c.session);
        texts.insert(texts.end(), {"t=0 0", "m=audio 6600 RTP/AVP 0"});
        if (!c.media.empty())
            texts.push_back("c=IN IP4 " + c.media);
        std::unique_ptr<SIPMBSessionDesc> s = Session(texts);
        SIPData text;
        EXPECT_EQ(s->GetRemAddr(SIPMBMediaDesc::TP_RTP_AVP, &text), c.address) << c.session << "/" << c.media;
        EXPECT_EQ(text.str(), c.text);
        // Parsing has already stored the same address and text in the media description, so the
        // two ways of asking must agree.
        EXPECT_EQ(Media(*s, 0)->remAddr, c.address);
        EXPECT_EQ(Media(*s, 0)->remAddrText.str(), c.text);
    }
    std::unique_ptr<SIPMBSessionDesc> v6 = Session({"v=0", "o=- 1 1 IN IP6 ::1", "s=-", "c=IN IP6 ::1", "t=0 0",
                                                    "m=audio 6600 RTP/AVP 0"});
    // An IPv6 connection has no 32-bit form and gives 0. The text pointer may be null when the
    // caller wants just the number.
    EXPECT_EQ(v6->GetRemAddr(SIPMBMediaDesc::TP_NONE, nullptr), 0u);
}

TEST(SIPMBSessionDescTest, EachMediaDescriptionIsReachedAtItsOwnAddress) {
    std::unique_ptr<SIPMBSessionDesc> s =
        Session({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0", "m=audio 6600 RTP/AVP 0",
                 "c=IN IP4 10.0.0.2", "m=video 6602 RTP/AVP 96", "c=IN IP4 10.0.0.3", "m=audio 6604 RTP/AVP 8"});
    ASSERT_EQ(s->mediaDescs.count, 3u);
    EXPECT_EQ(Media(*s, 0)->remAddr, 0x0a000002u);
    EXPECT_EQ(Media(*s, 1)->remAddr, 0x0a000003u);
    EXPECT_EQ(Media(*s, 2)->remAddr, 0x0a000001u);
    // The session's query reads the first description of the protocol.
    EXPECT_EQ(s->GetRemAddr(SIPMBMediaDesc::TP_RTP_AVP, nullptr), 0x0a000002u);
    // No description uses udpsprt, so the answer comes from the c= line of the session.
    EXPECT_EQ(s->GetRemAddr(SIPMBMediaDesc::TP_UDPSPRT, nullptr), 0x0a000001u);
}

// Two descriptions share RTP/AVP and two are audio, so protocol and media type both have to be
// looked at. The port queries take the first description of the protocol, which is why 6600 is
// expected and not the video's 6604.
TEST(SIPMBSessionDescTest, QueriesAndSettersOfPortsAddressesAndCaps) {
    std::unique_ptr<SIPMBSessionDesc> s =
        Session({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0",
                 "m=audio 6600 RTP/AVP" + Formats(0, 25), "m=audio 6602 udpsprt 100", "c=IN IP4 10.0.0.9",
                 "m=video 6604 RTP/AVP 96"});
    EXPECT_EQ(s->GetMediaPort(SIPMBMediaDesc::TP_RTP_AVP), 6600);
    EXPECT_EQ(s->GetControlPort(SIPMBMediaDesc::TP_RTP_AVP), 6601);
    EXPECT_EQ(s->GetMediaPort(SIPMBMediaDesc::TP_UDPSPRT), 6602);
    // For the ports TP_NONE matches the first description whatever its protocol, while
    // GetMBMediaDesc below finds nothing for TP_NONE and "audio".
    EXPECT_EQ(s->GetMediaPort(SIPMBMediaDesc::TP_NONE), 6600);

    uint16_t caps[SIPMBMediaDesc::kPayloads];
    // The 7 is a marker: a query without a match must leave the caller's array untouched. The
    // array needs room for kPayloads entries, since a match also fills the slots behind the last
    // payload.
    std::fill(caps, caps + SIPMBMediaDesc::kPayloads, uint16_t(7));
    EXPECT_EQ(s->GetCaps(caps, SIPMBMediaDesc::TP_RTP_AVP, "image"), nullptr);
    EXPECT_EQ(caps[0], 7);
    EXPECT_EQ(s->GetCaps(caps, SIPMBMediaDesc::TP_RTP_AVP, "video"), Media(*s, 2));
    EXPECT_EQ(caps[0], 96);
    EXPECT_EQ(caps[1], SIPMBMediaDesc::kNoPayload);
    EXPECT_EQ(s->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio"), Media(*s, 1));
    EXPECT_EQ(s->GetMBMediaDesc(SIPMBMediaDesc::TP_NONE, "audio"), nullptr);

    // The port is rewritten with every format of the line; the description
    // keeps the port it was read with.
    s->SetMediaPort(7000, SIPMBMediaDesc::TP_RTP_AVP);
    // All 25 formats survive although the payload array holds fewer, so the line has to be changed
    // in its own fields and not rebuilt from that array.
    EXPECT_EQ(Media(*s, 0)->MediaLine()->value.str(), "audio 7000 RTP/AVP" + Formats(0, 25));
    EXPECT_EQ(s->GetMediaPort(SIPMBMediaDesc::TP_RTP_AVP), 7000);
    EXPECT_EQ(Media(*s, 0)->mediaPort, 6600);
    s->SetMediaPort(7002, SIPMBMediaDesc::TP_UDPSPRT);
    EXPECT_EQ(Media(*s, 1)->MediaLine()->value.str(), "audio 7002 udpsprt 100");

    // The first media description has no c= line: the session's is rewritten.
    s->SetRemAddr(SIPData("192.168.1.5"));
    EXPECT_EQ(s->GetMBParameter(mbpretime, 'c', SIPMBMediaDesc::TP_NONE)->value.str(), "IN IP4 192.168.1.5");
    EXPECT_EQ(s->GetRemAddr(SIPMBMediaDesc::TP_RTP_AVP, nullptr), 0xc0a80105u);
    EXPECT_EQ(s->GetRemAddr(SIPMBMediaDesc::TP_UDPSPRT, nullptr), 0x0a000009u);

    std::unique_ptr<SIPMBSessionDesc> media =
        Session({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "t=0 0", "m=audio 6600 RTP/AVP 0", "c=IN IP4 10.0.0.2"});
    // Here the session has no c= line, so the one inside the media description is rewritten, and
    // Render must show it in its place after the m= line.
    media->SetRemAddr(SIPData("0.0.0.0"));
    SIPData rendered;
    media->Render(rendered);
    EXPECT_NE(rendered.str().find("m=audio 6600 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);

    std::unique_ptr<SIPMBSessionDesc> none = Session({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "t=0 0"});
    // With neither a c= line nor a media description the setters have nothing to change and must
    // simply return; the queries then answer 0.
    none->SetRemAddr(SIPData("10.0.0.1"));
    none->SetMediaPort(1, SIPMBMediaDesc::TP_NONE);
    EXPECT_EQ(none->GetMediaPort(SIPMBMediaDesc::TP_NONE), 0);
    EXPECT_EQ(none->GetControlPort(SIPMBMediaDesc::TP_NONE), 0);
    EXPECT_EQ(none->GetRemAddr(SIPMBMediaDesc::TP_NONE, nullptr), 0u);
}

}  // namespace
