// The video and modem-relay media lines our SIP call sends, composed from
// what the call control gives it and read back by tshark, which no one
// here wrote: the media lines, their formats and attributes as we meant
// them, and nothing malformed.

#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/siptransaction/SIPDialog.h"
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

// A failing program is reported together with its output, but the output is still returned and the
// test goes on.
std::string Checked(const std::vector<std::string>& argv) {
    ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << "\n" << result.out;
    return result.out;
}

// The message in one UDP packet of a capture file; its path.
std::string Capture(const TempDir& dir, const std::string& message) {
    {
        // The stream must be closed before text2pcap reads the file, hence the block around it.
        std::ofstream dump(dir.File("message.txt"));
        char line[32];
        for (size_t i = 0; i < message.size(); ++i) {
            if (i % 16 == 0) {
                // An offset opens each row of 16 bytes, in hex: byte 32 starts the row 000020. The
                // offset 0 marks the start of the packet.
                std::snprintf(line, sizeof line, "%s%06zx ", i == 0 ? "" : "\n", i);
                dump << line;
            }
            // The cast keeps bytes from 0x80 up at two digits, where a signed char would be
            // widened to eight.
            std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(message[i]));
            dump << line;
        }
        dump << "\n";
    }
    const std::string pcap = dir.File("message.pcap");
    Checked({"text2pcap", "-q", "-u", "5060,5060", dir.File("message.txt"), pcap});
    return pcap;
}

// Empty lines are dropped, so output that is nothing but a newline gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Each field of the one packet, its occurrences split at the separator.
std::vector<std::string> Field(const std::string& pcap, const char* field) {
    // occurrence=a prints every value of the field on the packet's one line, joined by the
    // aggregator, on which the loop below splits them again.
    const std::string out = Checked({"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "occurrence=a", "-E",
                                     "aggregator=|", "-e", field});
    std::vector<std::string> values;
    // With no output the stream is empty, the loop never runs and the result has no values.
    std::stringstream in(Lines(out).empty() ? std::string() : Lines(out)[0]);
    for (std::string value; std::getline(in, value, '|');)
        values.push_back(value);
    return values;
}

// Compares whole values, so an attribute with anything added or left out does not count as found.
bool Holds(const std::vector<std::string>& values, const std::string& value) {
    for (const std::string& v : values)
        if (v == value)
            return true;
    return false;
}

// An INVITE whose SDP our call composes: the far end's video offer read,
// handed to the call control and answered with, and modem relay in the
// profile asked for.
std::string ComposedInvite(bool modemRelayAsCapability) {
    // The dialog supplies the session id and version for the SDP, and the call set as its A end
    // supplies the media. Both are filled in before FormSDPMsgBody reads them.
    SIPDialog dialog;
    dialog.sdpSessionId = "1000";
    dialog.sdpVersion = "1001";
    auto* call = new SIPCall();
    dialog.SetAEnd(call);
    // The audio port set here comes back in the expected line "audio 6600"; video gets its own
    // port, 6602, further down.
    call->mediaAddr = "192.168.10.21";
    call->mediaPort = "6600";
    call->sendRecv = true;

    // Four video formats in the order 96, 34, 31, 97, three of them with fmtp parameters. The
    // expected video line repeats this order and the parameters unchanged.
    const std::string offer =
        "v=0\r\no=- 1 1 IN IP4 192.168.10.9\r\ns=-\r\nc=IN IP4 192.168.10.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
        "m=video 5000 RTP/AVP 96 34 31 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:34 H263/90000\r\n"
        "a=fmtp:34 SQCIF=1;QCIF=2;CIF=3\r\na=rtpmap:31 H261/90000\r\na=fmtp:31 QCIF=1;CIF=2\r\n"
        "a=rtpmap:97 H263-1998/90000\r\na=fmtp:97 QCIF=2;F=1;I=1\r\n";
    SIPMsgBody body{SIPData(offer), SIPMsgBody::BODY_SDP};
    // The order matters: the body is parsed before the call reads its video line, AddVideoCaps
    // then fills the group from the call's remoteVideoDesc, and the outgoing video line is made
    // from that group.
    EXPECT_TRUE(body.Parse());
    call->ProcessInRTPAVPVideo(&body);
    MSCaps caps;
    MSCapsGroup* video = caps.AddGroup();
    call->AddVideoCaps(&caps, video, call->remoteVideoDesc.get());
    call->GenerateOutRTPAVPVideo(video, 6602);
    // The flag chooses how modem relay is offered: false gives it a media line of its own, true
    // declares it in capability attributes without a further media line.
    call->GenerateOutUDPSPRT(modemRelayAsCapability);

    OSIndirectList audio{1};
    // Payload type 8 is G.711 A-law, the first format in the audio line of both rows.
    audio.Append(new SIPCap(8, MSCap::kG711Alaw64k, 20));
    SIPMessageTemplate t{SIP_REQUEST, SIP_UDP};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(t.FormSDPMsgBody(&dialog, nullptr, &audio, 0, false));
    return SIPSampleWithBody(
        "INVITE sip:305@pbx.example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bKvideo\r\n"
        "To: <sip:305@pbx.example.com>\r\nFrom: <sip:201@pbx.example.com>;tag=1\r\nCall-ID: video@h\r\n"
        "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n",
        t.body.str());
}

}  // namespace

TEST(SIPCallSDPTsharkTest, TsharkReadsOurVideoAndModemRelayLines) {
    struct Row {
        bool asCapability;
        std::vector<std::string> media;
        std::vector<std::string> attributes;  // some of them, as tshark shows them
    };
    // In the first row relay is a third media line, udpsprt with format 106. In the second there
    // are only two lines, and relay appears as format 100 inside cdsc and cpar. There 97 stands in
    // both the audio and the video line without a clash, since a payload type number counts only
    // within its own media line.
    const Row rows[] = {
        {false,
         {"audio 6600 RTP/AVP 8 101 104 105", "video 6602 RTP/AVP 96 34 31 97", "audio 61459 udpsprt 106"},
         {"rtpmap:104 v150fw/8000", "rtpmap:105 NoAudio/8000", "fmtp:101 0-16,32,33,34,35",
          "rtpmap:96 H264/90000", "rtpmap:34 H263/90000", "fmtp:34 SQCIF=1;QCIF=2;CIF=3", "rtpmap:31 H261/90000",
          "fmtp:31 QCIF=1;CIF=2", "rtpmap:97 H263-1998/90000", "fmtp:97 QCIF=2;F=1;I=1", "sprtmap:106 v150mr/8000",
          "fmtp:106 mr=1;mg=0;CDSCselect=1;mrmods=1-4,6,8,10-14,16-17;jmdelay=no;versn=1.1"}},
        {true,
         {"audio 6600 RTP/AVP 8 97 98", "video 6602 RTP/AVP 96 34 31 97"},
         {"rtpmap:98 v150fw/8000", "sqn:0", "cdsc:1 audio udpsprt 100", "cpar:a=sprtmap:100 v150mr/8000",
          "cpar:a=fmtp:100 mr=1;mg=1;CDSCselect=3;mrmods=1-4,10-12,14,17;jmdelay=no;versn=1.1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asCapability ? "declared as a capability" : "its own media line");
        const std::string invite = ComposedInvite(row.asCapability);
        std::unique_ptr<SIPMessage> parsed(SIPMessage::Parse(SIPData(invite)));
        // Our own parser has to accept the message before tshark is asked; if it does not, the
        // test ends here and shows the text.
        ASSERT_NE(parsed, nullptr) << invite;
        // Each row gets a directory of its own, as Capture uses the same file names every time.
        TempDir dir;
        const std::string pcap = Capture(dir, invite);
        // The media lines must match in full, in number and order, while the attributes below need
        // only be present among those tshark lists.
        EXPECT_EQ(Field(pcap, "sdp.media"), row.media) << invite;
        const std::vector<std::string> attributes = Field(pcap, "sdp.media_attr");
        for (const std::string& attribute : row.attributes)
            EXPECT_TRUE(Holds(attributes, attribute)) << attribute << "\n" << invite;
        // The last media line tells the two profiles apart: relay's own line comes after video,
        // whereas as a capability it leaves the video line last.
        EXPECT_EQ(Field(pcap, "sdp.media.proto").back(), row.asCapability ? "RTP/AVP" : "udpsprt");
        // Empty output means that no packet was malformed or drew a remark of warning level or
        // above.
        EXPECT_EQ(Checked({"tshark", "-n", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= \"Warning\"",
                           "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"}),
                  "");
    }
}
