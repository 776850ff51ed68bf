// Our rendered messages, wrapped into UDP packets by text2pcap, are read back
// by tshark: it must see the same method, status, Call-ID, CSeq, top-Via
// branch and tags as our parser, the same SDP connection addresses, media,
// formats and attributes as our SDP model, and find nothing malformed.

#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "tests/sip/sipdata/SIPSampleMessages.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A nonzero exit status is recorded as a failure with the program's output, but the test goes on
// and gets that output, so later comparisons may fail as a consequence.
std::string Checked(const std::vector<std::string>& argv) {
    ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << "\n" << result.out;
    return result.out;
}

// The hex dump form that text2pcap reads; each packet starts at offset 0.
void WriteHexDump(std::ostream& out, const std::string& packet) {
    char line[32];
    for (size_t i = 0; i < packet.size(); ++i) {
        // A row holds 16 bytes, and each row but the first begins with a line end. The second row
        // of a 20-byte packet starts with 000010, since offsets are in hex. The offset returning
        // to 000000 is what tells text2pcap that a new packet begins.
        if (i % 16 == 0) {
            std::snprintf(line, sizeof line, "%s%06zx ", i == 0 ? "" : "\n", i);
            out << line;
        }
        // Without the cast a byte from 0x80 upwards could be negative as a char and would print as
        // ffffff80 instead of 80.
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(packet[i]));
        out << line;
    }
    // Ends the last row, so that the offset of the next packet starts on a line of its own.
    out << "\n";
}

// Keeps empty parts, because the position of a field carries its meaning. An empty text gives no
// parts at all.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    // getline does not report an empty part after the last separator: "a|b|" would give two parts
    // instead of three. A request without a To tag ends its row in just this way and must still
    // have 8 fields.
    if (!text.empty() && text.back() == sep)
        parts.emplace_back();
    return parts;
}

// Each message rendered into a UDP packet of a capture file; its path.
std::string Capture(const TempDir& dir, const std::vector<SIPMessage*>& messages) {
    {
        // The inner block closes the file, and so flushes it, before text2pcap opens it.
        std::ofstream dump(dir.File("messages.txt"));
        for (SIPMessage* m : messages) {
            SIPData rendered;
            EXPECT_TRUE(m->Render(rendered));
            WriteHexDump(dump, rendered.str());
        }
    }
    const std::string pcap = dir.File("messages.pcap");
    // The -u option puts invented UDP headers with port 5060 on both sides before each message,
    // and by that port tshark recognises SIP.
    Checked({"text2pcap", "-q", "-u", "5060,5060", dir.File("messages.txt"), pcap});
    return pcap;
}

// What tshark finds malformed or warns about in a capture; empty when nothing.
std::string Problems(const std::string& pcap) {
    // The filter passes only frames with a malformed part or an expert note of at least warning
    // level, so a clean capture prints nothing. Otherwise the frame number, counted from 1, leads
    // to the message.
    return Checked({"tshark", "-n", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= \"Warning\"", "-T",
                    "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
}

std::vector<std::string> MessagesUnderTest() {
    std::vector<std::string> messages = SIPSampleMessages();
    // Adds what the samples lack: compact header names, a status code without a table entry, a
    // branch of over 600 characters, a long tag, and a comma inside a quoted display name.
    messages.push_back(
        "SIP/2.0 477 Unknown Failure\r\nv: SIP/2.0/TCP 10.0.0.9:5070;branch=z9hG4bK" + std::string(600, 'x') +
        "\r\nt: <sip:a@h>;tag=" + std::string(300, 't') + "\r\nf: \"A, B\" <sip:b@h>;tag=f\r\ni: long\r\n"
        "CSeq: 3 OPTIONS\r\nl: 0\r\n\r\n");
    return messages;
}

TEST(SIPTsharkTest, TsharkReadsWhatWeRender) {
    std::vector<std::unique_ptr<SIPMessage>> parsed;
    // These pointers are borrowed from parsed, which has to live as long as they are used. Growing
    // that vector moves the unique_ptrs but not the messages, so the pointers stay valid.
    std::vector<SIPMessage*> messages;
    for (const std::string& text : MessagesUnderTest()) {
        parsed.emplace_back(SIPMessage::Parse(SIPData(text)));
        ASSERT_NE(parsed.back(), nullptr) << text;
        messages.push_back(parsed.back().get());
    }
    TempDir dir;
    const std::string pcap = Capture(dir, messages);
    // The order of the -e options fixes the indexes f[0] to f[7] used below. With occurrence=f
    // only the first value of a field is printed, which for the branch means the top Via, the one
    // our parser keeps as well.
    std::string fields = Checked({"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f",
                              "-e", "sip.Method", "-e", "sip.Status-Code", "-e", "sip.Call-ID", "-e", "sip.CSeq.seq",
                              "-e", "sip.CSeq.method", "-e", "sip.Via.branch", "-e", "sip.from.tag", "-e",
                              "sip.to.tag"});
    std::vector<std::string> rows = Split(fields, '\n');
    // The output ends in a line end, which Split turns into one empty row too many.
    if (!rows.empty() && rows.back().empty())
        rows.pop_back();
    ASSERT_EQ(rows.size(), parsed.size()) << fields;
    for (size_t i = 0; i < rows.size(); ++i) {
        SIPMessage& m = *parsed[i];
        std::vector<std::string> f = Split(rows[i], '|');
        ASSERT_EQ(f.size(), 8u) << rows[i];
        SCOPED_TRACE(m.callId.str());
        // Only one of the first two fields is filled: the method for a request, the status code
        // for a response. The method from CSeq, compared further down, is there for both.
        if (m.GetMsgType() == SIP_REQUEST) {
            EXPECT_EQ(f[0], m.methodText.str());
        } else {
            EXPECT_EQ(f[1], m.GetStatusLine()->codeText.str());
        }
        EXPECT_EQ(f[2], m.callId.str());
        // Compared as text, so that a number rendered in another form would be noticed.
        EXPECT_EQ(f[3], m.cseqNumberText.str());
        EXPECT_EQ(f[4], m.methodText.str());
        EXPECT_EQ(f[5], m.branch.str());
        EXPECT_EQ(f[6], m.fromTag.str());
        EXPECT_EQ(f[7], m.toTag.str());
    }
    EXPECT_EQ(Problems(pcap), "");
}

// The SDP of one message as tshark's dissector takes it apart.
struct SDPReading {
    // One m= line with its attributes. The port and the formats stay text, as both sides deliver
    // them, and the order of formats and attributes counts in the comparison.
    struct Media {
        std::string media, port, proto;
        std::vector<std::string> formats;
        std::vector<std::string> attributes;

        bool operator==(const Media& o) const {
            return media == o.media && port == o.port && proto == o.proto && formats == o.formats &&
                   attributes == o.attributes;
        }
    };
    // Holds the addresses of all c= lines in the order of the text, session and media level
    // together; the two readers must both collect them this way.
    std::vector<std::string> connections;
    std::vector<std::string> sessionAttributes;
    std::vector<Media> media;

    bool operator==(const SDPReading& o) const {
        return connections == o.connections && sessionAttributes == o.sessionAttributes && media == o.media;
    }
};

// Lets a failed comparison print both readings. The brackets around each item make empty items and
// stray blanks visible.
std::ostream& operator<<(std::ostream& out, const SDPReading& r) {
    auto list = [&](const std::vector<std::string>& items) {
        for (const std::string& i : items)
            out << "[" << i << "]";
    };
    out << "c=";
    list(r.connections);
    out << " session a=";
    list(r.sessionAttributes);
    for (const SDPReading::Media& m : r.media) {
        out << "\n m=" << m.media << " " << m.port << " " << m.proto << " ";
        list(m.formats);
        out << " a=";
        list(m.attributes);
    }
    return out;
}

// The text of attribute name="..." of a PDML line.
std::string PdmlAttribute(const std::string& line, const std::string& name) {
    // The blank before the name matters: a PDML line also has a showname attribute, and without
    // the blank a search for name would match the end of that word.
    std::string key = " " + name + "=\"";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // The value is returned as it stands in the PDML, with XML escapes undecoded. SDP used in the
    // test should therefore avoid characters that XML has to escape.
    return line.substr(at, line.find('"', at) - at);
}

// Turns pairs of hex digits into bytes: "313031" becomes "101". An odd digit at the end is
// ignored.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Reads the SDP fields of tshark's PDML. A media line's formats are the
// children of its field; the formats that rtpmap and fmtp attributes name
// come under the attribute fields and are not counted.
SDPReading ReadPdml(const std::string& pdml) {
    SDPReading r;
    bool inMediaLine = false;
    for (const std::string& line : Split(pdml, '\n')) {
        std::string name = PdmlAttribute(line, "name");
        if (name.rfind("sdp.", 0) != 0)
            continue;
        std::string show = PdmlAttribute(line, "show");
        // The search starts behind "sdp.", so a name without a further dot is a whole SDP line and
        // changes the state, while a nested one leaves it as it is. After sdp.media_attr the flag
        // is false, and a sdp.media.format below it is skipped. The flag is true only after a
        // sdp.media, whose entry is added right below, so media.back() exists wherever the flag is
        // tested.
        if (name.find('.', 4) == std::string::npos)
            inMediaLine = name == "sdp.media";
        if (name == "sdp.media")
            r.media.emplace_back();
        else if (name == "sdp.connection_info.address")
            r.connections.push_back(show);
        else if (name == "sdp.session_attr")
            r.sessionAttributes.push_back(show);
        else if (name == "sdp.media_attr" && !r.media.empty())
            r.media.back().attributes.push_back(show);
        else if (inMediaLine && name == "sdp.media.media")
            r.media.back().media = show;
        else if (inMediaLine && name == "sdp.media.port")
            r.media.back().port = show;
        else if (inMediaLine && name == "sdp.media.proto")
            r.media.back().proto = show;
        else if (inMediaLine && name == "sdp.media.format")
            r.media.back().formats.push_back(FromHex(PdmlAttribute(line, "value")));
    }
    return r;
}

// The same fields from our model.
SDPReading ReadModel(const SIPMsgBody& body) {
    SDPReading r;
    // The iterator wants a non-const list, hence the cast; the list is only read here.
    OSListIterator sessions(const_cast<OSIndirectList*>(&body.sessions));
    for (OSListObj* s; (s = sessions.Next()) != nullptr;) {
        auto* session = static_cast<SIPMBSessionDesc*>(s);
        // The session's own c= line is asked for first, before the media are walked, so that it
        // comes first in the list as it does in the text.
        if (SIPMBParameter* c = session->GetMBParameter(mbpretime, 'c', SIPMBMediaDesc::TP_NONE))
            r.connections.push_back(c->Field(SIPMBParameter::C_ADDRESS).str());
        OSListIterator pre(&session->preMediaLines);
        for (OSListObj* o; (o = pre.Next()) != nullptr;)
            r.sessionAttributes.push_back(static_cast<SIPMBParameter*>(o)->value.str());
        OSListIterator descs(&session->mediaDescs);
        for (OSListObj* d; (d = descs.Next()) != nullptr;) {
            SDPReading::Media media;
            OSListIterator lines(&static_cast<SIPMBMediaDesc*>(d)->lines);
            for (OSListObj* o; (o = lines.Next()) != nullptr;) {
                auto* line = static_cast<SIPMBParameter*>(o);
                // A media description keeps its m= line in the same list as its c= and a= lines,
                // so the type letter decides where each one goes. Lines of other types are passed
                // over.
                if (line->Type() == 'm') {
                    media.media = line->Field(SIPMBParameter::M_MEDIA).str();
                    media.port = line->Field(SIPMBParameter::M_PORT).str();
                    media.proto = line->Field(SIPMBParameter::M_TRANSPORT).str();
                    for (int i = 0; i < line->FormatCount(); ++i)
                        media.formats.push_back(line->Format(i).str());
                } else if (line->Type() == 'c') {
                    r.connections.push_back(line->Field(SIPMBParameter::C_ADDRESS).str());
                } else if (line->Type() == 'a') {
                    media.attributes.push_back(line->value.str());
                }
            }
            r.media.push_back(media);
        }
    }
    return r;
}

TEST(SIPTsharkTest, TsharkReadsOurSDPAsOurModelDoes) {
    // Has a c= line and attributes at both levels, so that a line filed under the wrong level
    // changes the reading. The rtpmap and fmtp lines name formats again, which must not add to the
    // formats of the m= line.
    const std::string sdp =
        "v=0\r\no=Zentravox 1298450723 1298450724 IN IP4 192.168.10.21\r\ns=RTP Audio\r\n"
        "c=IN IP4 192.168.10.21\r\nt=0 0\r\na=recvonly\r\n"
        "m=audio 6600 RTP/AVP 18 0 9 101\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n"
        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:9 G722/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\na=recvonly\r\na=ptime:20\r\na=silenceSupp:off - - - -\r\n"
        "a=sqn:0\r\na=cdsc:1 audio udpsprt 100\r\na=cpar:a=sprtmap:100 v150mr/8000\r\n"
        "a=cpar:a=fmtp:100 mr=1;mg=0;CDSCselect=1;mrmods=1,3-4;jmdelay=no;versn=1.1\r\n"
        "m=video 6602 RTP/AVP 96 34\r\nc=IN IP4 192.168.10.22\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\na=rtpmap:34 H263/90000\r\n";
    const std::string invite = SIPSampleWithBody(
        "INVITE sip:305@pbx.example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bKsdp\r\n"
        "To: <sip:305@pbx.example.com>\r\nFrom: <sip:201@pbx.example.com>;tag=1\r\nCall-ID: sdp@h\r\n"
        "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n",
        sdp);
    std::unique_ptr<SIPMessage> m(SIPMessage::Parse(SIPData(invite)));
    ASSERT_NE(m, nullptr);
    // A message without a body gives null here, and the reading below dereferences it.
    ASSERT_NE(m->GetBody(), nullptr);
    SDPReading model = ReadModel(*m->GetBody());
    // The text has only two m= lines. The third medium uses udpsprt, a transport that occurs in
    // the text only in the a=cdsc line of the audio, and it stands last, after the video.
    ASSERT_EQ(model.media.size(), 3u);
    EXPECT_EQ(model.media[2].proto, "udpsprt");

    TempDir dir;
    const std::string pcap = Capture(dir, {m.get()});
    SDPReading tshark = ReadPdml(Checked({"tshark", "-n", "-r", pcap, "-T", "pdml"}));
    // tshark reads the rendered message and not the text above, so this covers parsing and
    // rendering together. Both readings are printed in full, as a difference may lie in a single
    // attribute.
    EXPECT_EQ(tshark, model) << "tshark: " << tshark << "\nmodel:  " << model;
    EXPECT_EQ(Problems(pcap), "");
}

}  // namespace
