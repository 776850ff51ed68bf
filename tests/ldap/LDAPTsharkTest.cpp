// Our encoder and decoder could share a mistake; tshark's LDAP dissector,
// which no one here wrote, reads every request and response we encode.

#include "ldap/LDAPMessage_tx.h"
#include "ldap/LDAPMod.h"

#include "tests/ldap/BerBytes.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Wraps one operation in an LDAP message with the given id. Length() comes first because Encode()
// fills a buffer that must already have its full size.
Bytes Message(int id, ASN1Type* operation) {
    LDAPMessage_tx message(id);
    message.Add2Seq(operation);
    Bytes out(message.Length());
    message.Encode(out.data(), out.size());
    return out;
}

// Writes the messages as TCP segments to port 389 and returns tshark's
// reading of them with the given options.
class Capture {
public:
    explicit Capture(const std::vector<Bytes>& frames) {
        std::ofstream hex(dir.File("frames.txt"));
        for (const Bytes& frame : frames) {
            for (size_t offset = 0; offset < frame.size(); offset += 16) {
                char line[32];
                std::snprintf(line, sizeof line, "%06zx", offset);
                hex << line;
                for (size_t i = offset; i < frame.size() && i < offset + 16; ++i) {
                    std::snprintf(line, sizeof line, " %02x", frame[i]);
                    hex << line;
                }
                hex << "\n";
            }
        }
        // Flushes the dump to disk before text2pcap, a separate process, opens it.
        hex.close();
        // The -T option puts a TCP header in front of each frame. Destination port 389 is what
        // makes tshark pick its LDAP dissector.
        const ProgramResult made = RunProgram({"text2pcap", "-q", "-4", "127.0.0.1,127.0.0.2", "-T", "40000,389",
                                               dir.File("frames.txt"), dir.File("frames.pcap")});
        // An ASSERT can't be used in a constructor. When this step fails, the status check after
        // the first Read() ends the test.
        EXPECT_EQ(made.status, 0) << "text2pcap is needed (package tshark)";
    }

    ProgramResult Read(std::vector<std::string> options) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", dir.File("frames.pcap")};
        argv.insert(argv.end(), options.begin(), options.end());
        return RunProgram(argv);
    }

private:
    // Holds both the dump and the capture, so it has to live as long as Read() may be called.
    TempDir dir;
};

// Spelled exactly as tshark prints them, since the test searches its output for these strings.
// They cover presence, equality, each substring position, both comparisons, and nested and, or and
// not.
const char* const kFilters[] = {
    "(objectClass=*)",
    "(cn=Ann)",
    "(cn=a*)",
    "(cn=*nn)",
    "(cn=A*n*n)",
    "(cn=*n*)",
    "(age>=30)",
    "(age<=40)",
    "(&(objectClass=person)(|(sn=Smith)(!(cn=Bob))))",
};

TEST(LDAPTsharkTest, EveryEncodedMessageDecodesWithoutMalformedFrames) {
    std::vector<Bytes> frames;
    int id = 1;
    frames.push_back(Message(id++, new LDAPBindReq_tx("cn=admin,o=t", "secret", 0)));
    // The list of attributes ends at the null pointer; no count is passed along.
    char* attributes[] = {const_cast<char*>("cn"), const_cast<char*>("telephoneNumber"), nullptr};
    for (const char* filter : kFilters)
        frames.push_back(Message(id++, new LDAPSearchReq_tx("o=t", 2, 0, 50, 10, 0, filter, attributes)));

    // One element more than is filled: the call gets no count, so the untouched last entry marks
    // the end. The add request below does the same.
    LDAPMod mods[3];
    mods[0].Set("telephoneNumber", "100");
    mods[0].AddValue("200");
    mods[1].Set("description", std::string(2000, 'd').c_str());  // a message above one piece
    frames.push_back(Message(id++, new LDAPModifyReq_tx("cn=Ann,o=t", mods)));
    LDAPMod add[3];
    add[0].Set("objectClass", "person");
    add[1].Set("sn", "Smith");
    frames.push_back(Message(id++, new LDAPAddReq_tx("cn=Ann,o=t", add)));
    frames.push_back(Message(id++, new LDAPModRDNReq_tx("cn=Ann,o=t", "cn=Anne")));
    frames.push_back(Message(id++, new LDAPDelReq_tx("cn=Anne,o=t")));
    // The low five bits of the tag are the operation number tshark reports: 0x61 gives 1, a bind
    // response, and 0x65 further down gives 5, the end of a search.
    frames.push_back(Message(id++, new LDAPResult_tx(0x61, 49, "", "invalid credentials")));
    ASN1Sequence* entryAttributes = Attributes({{"telephoneNumber", {"100", "200"}}});
    frames.push_back(Message(id++, new LDAPSearchResp_tx("cn=Ann,o=t", entryAttributes)));
    frames.push_back(Message(id++, new LDAPResult_tx(0x65, 0, "", "")));
    frames.push_back(Message(id++, new LDAPUnbindReq_tx()));

    Capture capture(frames);
    const ProgramResult bad = capture.Read({"-Y", "_ws.malformed or _ws.expert.severity >= 0x00600000", "-T",
                                            "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
    // Must be fatal: if tshark did not run, its output would be empty too and the next check would
    // pass for nothing.
    ASSERT_EQ(bad.status, 0) << "tshark is needed";
    EXPECT_EQ(bad.out, "");

    // One LDAP message per frame, each read as the operation we sent.
    const ProgramResult ops =
        capture.Read({"-T", "fields", "-e", "ldap.messageID", "-e", "ldap.protocolOp"});
    std::string expected;
    // Follows the order of the push_back calls above: bind, nine searches, then the rest. A new
    // filter in kFilters needs another 3 here.
    const int opOf[] = {0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6, 8, 12, 10, 1, 4, 5, 2};
    // Ids were given out from 1, so the first line reads 1, a tab and 0.
    for (int i = 0; i < static_cast<int>(sizeof opOf / sizeof opOf[0]); ++i)
        expected += std::to_string(i + 1) + "\t" + std::to_string(opOf[i]) + "\n";
    EXPECT_EQ(ops.out, expected);

    // tshark writes each filter back in the text form it was parsed from.
    const ProgramResult verbose = capture.Read({"-V", "-Y", "ldap.protocolOp == 3"});
    // The newline at the end makes the filter match up to the end of its line, so extra text
    // behind it would fail.
    for (const char* filter : kFilters)
        EXPECT_NE(verbose.out.find(std::string("Filter: ") + filter + "\n"), std::string::npos) << filter;
}

}  // namespace
