// Our rendered messages, wrapped into UDP packets by text2pcap, are read back
// by tshark: it must see the same method, status, Call-ID, CSeq, top-Via
// branch and tags as our parser, and find nothing malformed.

#include "sip/SIPMessage.h"
#include "tests/sip/SIPSampleMessages.h"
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

// A nonzero exit marks the test as failed but does not stop it: the output is returned all the
// same, and the caller's own checks run on it.
std::string Checked(const std::vector<std::string>& argv) {
    ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << "\n" << result.out;
    return result.out;
}

// The hex dump form that text2pcap reads; each packet starts at offset 0.
void WriteHexDump(std::ostream& out, const std::string& packet) {
    // Large enough for the longest piece: a newline, the offset and a space.
    char line[32];
    for (size_t i = 0; i < packet.size(); ++i) {
        // A row holds 16 bytes, so byte 16 begins a second row with the offset 000010. Only the
        // first row has no newline before it.
        if (i % 16 == 0) {
            std::snprintf(line, sizeof line, "%s%06zx ", i == 0 ? "" : "\n", i);
            out << line;
        }
        // Without the cast a byte from 0x80 up could be sign-extended and print as ffffff80
        // instead of 80.
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(packet[i]));
        out << line;
    }
    out << "\n";
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    // getline gives no part after a closing separator, so it is added here: "a||" makes three
    // parts, the last two empty. An empty text makes none.
    if (!text.empty() && text.back() == sep)
        parts.emplace_back();
    return parts;
}

std::vector<std::string> MessagesUnderTest() {
    std::vector<std::string> messages = SIPSampleMessages();
    // A response in compact header names, with a 600-character branch, a 300-character tag and a
    // comma inside the quoted display name.
    messages.push_back(
        "SIP/2.0 477 Unknown Failure\r\nv: SIP/2.0/TCP 10.0.0.9:5070;branch=z9hG4bK" + std::string(600, 'x') +
        "\r\nt: <sip:a@h>;tag=" + std::string(300, 't') + "\r\nf: \"A, B\" <sip:b@h>;tag=f\r\ni: long\r\n"
        "CSeq: 3 OPTIONS\r\nl: 0\r\n\r\n");
    return messages;
}

TEST(SIPTsharkTest, TsharkReadsWhatWeRender) {
    TempDir dir;
    std::vector<std::unique_ptr<SIPMessage>> parsed;
    {
        // The inner block closes the stream, so the dump is fully written before text2pcap opens
        // it.
        std::ofstream dump(dir.File("messages.txt"));
        for (const std::string& text : MessagesUnderTest()) {
            std::unique_ptr<SIPMessage> m(SIPMessage::Parse(SIPData(text)));
            ASSERT_NE(m, nullptr) << text;
            SIPData rendered;
            ASSERT_TRUE(m->Render(rendered));
            WriteHexDump(dump, rendered.str());
            // Kept in the order of the dump, so that row i of tshark's output belongs to
            // parsed[i].
            parsed.push_back(std::move(m));
        }
    }
    const std::string pcap = dir.File("messages.pcap");
    Checked({"text2pcap", "-q", "-u", "5060,5060", dir.File("messages.txt"), pcap});
    // occurrence=f prints only the first value of a field, which for several Via headers is the
    // top one.
    std::string fields = Checked({"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f",
                              "-e", "sip.Method", "-e", "sip.Status-Code", "-e", "sip.Call-ID", "-e", "sip.CSeq.seq",
                              "-e", "sip.CSeq.method", "-e", "sip.Via.branch", "-e", "sip.from.tag", "-e",
                              "sip.to.tag"});
    std::vector<std::string> rows = Split(fields, '\n');
    // The output ends in a newline, which Split turns into an empty last row.
    if (!rows.empty() && rows.back().empty())
        rows.pop_back();
    ASSERT_EQ(rows.size(), parsed.size()) << fields;
    for (size_t i = 0; i < rows.size(); ++i) {
        SIPMessage& m = *parsed[i];
        std::vector<std::string> f = Split(rows[i], '|');
        // Seven separators make eight fields, even when the last, the To tag, is empty.
        ASSERT_EQ(f.size(), 8u) << rows[i];
        SCOPED_TRACE(m.callId.str());
        if (m.GetMsgType() == SIP_REQUEST) {
            EXPECT_EQ(f[0], m.methodText.str());
        } else {
            // A response has no method of its own, so methodText is compared below with the method
            // in its CSeq.
            EXPECT_EQ(f[1], m.GetStatusLine()->codeText.str());
        }
        EXPECT_EQ(f[2], m.callId.str());
        EXPECT_EQ(f[3], m.cseqNumberText.str());
        EXPECT_EQ(f[4], m.methodText.str());
        EXPECT_EQ(f[5], m.branch.str());
        EXPECT_EQ(f[6], m.fromTag.str());
        EXPECT_EQ(f[7], m.toTag.str());
    }
    // The filter passes only malformed packets and those with a remark of warning level or above,
    // so empty output means there were none.
    std::string problems = Checked({"tshark", "-n", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= \"Warning\"",
                                "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    EXPECT_EQ(problems, "");
}

}  // namespace
