// The directory relay of a station that is the partner of another: the
// preamble read across blocks; each directory connection to the relay
// listener carried over the link as the open, data and close messages of a
// session of its own (against a scripted server); and a directory look-up
// through this station's own relay and the serving station's relay to
// slapd, which finds what ldapsearch finds.

#include "app/partner/LDAPRelay.h"

#include "app/call/PALock.h"
#include "app/partner/LDAPRelayServer.h"
#include "app/partner/PCPartner.h"
#include "app/partner/PCPartnerListener.h"
#include "app/partner/POTSPartner.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/partner/ScriptedPartnerServer.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kReplyMs = ScriptedPartnerServer::kReplyMs;

std::string RelayMessage(int op, uint32_t session, const std::string& bytes = "") {
    std::string m(1, static_cast<char>(op));
    for (int shift = 24; shift >= 0; shift -= 8)
        m += static_cast<char>(session >> shift);
    return m + bytes;
}

uint32_t SessionOf(const std::string& message) {
    uint32_t id = 0;
    for (size_t i = 1; i <= 4 && i < message.size(); ++i)
        id = id << 8 | static_cast<unsigned char>(message[i]);
    return id;
}

std::string Preamble(const std::string& target) { return std::string(1, static_cast<char>(target.size())) + target; }

// Whether the far end closed the connection (what came before is dropped).
bool ClosedByPeer(PlainSocket& socket) {
    for (int i = 0; i < 100; ++i) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (poll(&p, 1, kReplyMs) <= 0)
            return false;
        char bytes[512];
        const ssize_t n = recv(socket.fd(), bytes, sizeof bytes, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

TEST(LDAPRelayPreamble, TakesItsLengthAndTextAcrossBlocksAndLeavesTheRest) {
    struct Case {
        std::vector<std::string> blocks;
        bool whole;
        std::string text;
        std::string rest;  // what the blocks hold beyond the preamble
    };
    const std::vector<Case> cases = {
        {{Preamble("127.0.0.1:4000") + "bind"}, true, "127.0.0.1:4000", "bind"},
        {{"\x0e", "127.0.0.1:4000"}, true, "127.0.0.1:4000", ""},
        {{"\x0e" "127.0", ".0.1:4000bi", "nd"}, true, "127.0.0.1:4000", "bind"},
        {{std::string(1, '\0') + "x"}, true, "", "x"},
        {{"\x05" "ab", "", "c"}, false, "abc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LDAPRelayPreamble preamble;
        std::string rest;
        int completed = 0;
        for (const std::string& block : c.blocks) {
            const bool before = preamble.Complete();
            const size_t taken = preamble.Feed(reinterpret_cast<const unsigned char*>(block.data()), block.size());
            ASSERT_LE(taken, block.size());
            rest += block.substr(taken);
            completed += !before && preamble.Complete() ? 1 : 0;
        }
        EXPECT_EQ(preamble.Complete(), c.whole);
        EXPECT_EQ(completed, c.whole ? 1 : 0);
        EXPECT_EQ(preamble.Text(), c.text);
        EXPECT_EQ(rest, c.rest);
    }
}

class StationRelayTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        IndirectPartner = true;
        global_audioPartner = true;
        app.partner_host = "127.0.0.1";
        app.partner_code = "4711";
        app.login_user = "anna";
        app.login_password = "2468";
        TestConsole().Clear();
    }
    void TearDown() override {
        Unlink();
        global_audioPartner = false;
        LDAPSession::SetProxy(nullptr, 0);
        CallThreadFixture::TearDown();
    }
    void Make(unsigned short serverPort) {
        app.partner_port = serverPort;
        OnCallThread([&] {
            link = new POTSPartner(&app);
            app.pots_partner = link;
            relayPort = link->RelayPort();
        });
        ASSERT_NE(relayPort, 0);
    }
    void Unlink() {
        if (link == nullptr)
            return;
        OnCallThread([&] {
            app.pots_partner = nullptr;
            delete link;
        });
        link = nullptr;
    }
    int Relays() {
        int n = -1;
        OnCallThread([&] { n = LDAPRelay::Count(); });
        return n;
    }
    // A directory connection to the relay listener.
    PlainSocket DirectoryConnection() {
        PlainSocket c(SOCK_STREAM);
        EXPECT_TRUE(c.Connect(relayPort));
        return c;
    }

    POTSPartner* link = nullptr;
    unsigned short relayPort = 0;
};

TEST_F(StationRelayTest, EachDirectoryConnectionIsASessionOfItsOwnOverTheLink) {
    ScriptedPartnerServer server;
    Make(server.Port());
    ASSERT_TRUE(server.AcceptBinary());
    EXPECT_TRUE(TestConsole().Contains("LDAPRelayServer::LDAPRelayServer started on port " +
                                       std::to_string(relayPort)));

    // The preamble in two writes, the directory client's first bytes right
    // behind its end: one open, then the bytes as data.
    PlainSocket first = DirectoryConnection();
    const std::string target = "127.0.0.1:4000";
    ASSERT_TRUE(first.SendAll(std::string(1, static_cast<char>(target.size())) + "127.0"));
    ASSERT_TRUE(first.SendAll(".0.1:4000" + std::string("\x30\x0c", 2)));
    const std::string open = server.FrameOf(POTSPartner::kDirectory);
    const uint32_t session = SessionOf(open);
    EXPECT_EQ(open, RelayMessage(LDAPRelay::kOpen, session, target));
    EXPECT_EQ(server.FrameOf(POTSPartner::kDirectory),
              RelayMessage(LDAPRelay::kData, session, std::string("\x30\x0c", 2)));

    // The server's data reaches the connection; an open from the server, and
    // data or a close for no session of this station, change nothing.
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kData, session, "answer"));
    EXPECT_EQ(first.ReadExactly(6, kReplyMs), "answer");
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kOpen, session + 50, target));
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kData, session + 50, "stray"));
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kClose, session + 50));
    server.SendFrame(POTSPartner::kDirectory, std::string("\x02\x00", 2));
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kData, session, "more"));
    EXPECT_EQ(first.ReadExactly(4, kReplyMs), "more");
    // A message longer than a pooled buffer reaches the connection whole.
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kData, session, big));
    EXPECT_EQ(first.ReadExactly(big.size(), kReplyMs), big);

    // A second connection is another session; its data stays its own.
    auto second = std::make_unique<PlainSocket>(DirectoryConnection());
    ASSERT_TRUE(second->SendAll(Preamble(target) + "two"));
    const std::string secondOpen = server.FrameOf(POTSPartner::kDirectory);
    const uint32_t other = SessionOf(secondOpen);
    EXPECT_NE(other, session);
    EXPECT_EQ(secondOpen, RelayMessage(LDAPRelay::kOpen, other, target));
    EXPECT_EQ(server.FrameOf(POTSPartner::kDirectory), RelayMessage(LDAPRelay::kData, other, "two"));
    EXPECT_EQ(Relays(), 2);

    // The server's close ends the first connection; the second's own end
    // is told to the server.
    server.SendFrame(POTSPartner::kDirectory, RelayMessage(LDAPRelay::kClose, session));
    EXPECT_TRUE(ClosedByPeer(first));
    second.reset();
    EXPECT_EQ(server.FrameOf(POTSPartner::kDirectory), RelayMessage(LDAPRelay::kClose, other));
    EXPECT_TRUE(WaitFor([&] { return Relays() == 0; }, kReplyMs));
}

TEST_F(StationRelayTest, TheRelaysEndWithTheLinkAndSessionsNoLongerGoThroughIt) {
    ScriptedPartnerServer server;
    Make(server.Port());
    ASSERT_TRUE(server.AcceptBinary());
    PlainSocket connection = DirectoryConnection();
    ASSERT_TRUE(connection.SendAll(Preamble("127.0.0.1:4000")));
    ASSERT_FALSE(server.FrameOf(POTSPartner::kDirectory).empty());
    Unlink();
    EXPECT_EQ(Relays(), 0);
    EXPECT_TRUE(ClosedByPeer(connection));
    // Nothing listens there any more.
    PlainSocket late(SOCK_STREAM);
    EXPECT_FALSE(late.Connect(relayPort));
}

TEST_F(StationRelayTest, WithoutPartnerAudioThereIsNoRelayListener) {
    global_audioPartner = false;
    ScriptedPartnerServer server;
    app.partner_port = server.Port();
    unsigned short port = 1;
    OnCallThread([&] {
        link = new POTSPartner(&app);
        port = link->RelayPort();
    });
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(TestConsole().Contains("LDAPRelayServer"));
}

const char* const kDirectoryEntries = R"(dn: cn=Ada Lovelace,ou=people,o=tyxora
objectClass: tyxUser
cn: Ada Lovelace
sn: Lovelace

dn: cn=Alan Turing,ou=people,o=tyxora
objectClass: tyxUser
cn: Alan Turing
sn: Turing

dn: cn=Grace Hopper,ou=people,o=tyxora
objectClass: tyxUser
cn: Grace Hopper
sn: Hopper

)";

// Both stations in one process: this station's partner client with its
// relay listener, and the serving station's partner listener, which alone
// reaches slapd.
class TwoStationRelayTest : public StationRelayTest {
protected:
    static void SetUpTestSuite() { slapd = new SlapdServer(kDirectoryEntries); }
    static void TearDownTestSuite() {
        delete slapd;
        slapd = nullptr;
    }
    void SetUp() override {
        StationRelayTest::SetUp();
        ASSERT_TRUE(slapd->Running()) << slapd->Failure();
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(slapd->Port());
        LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
        LDAPSettings::SetDefaultPassword(SlapdServer::kRootPassword);
        {
            PALock lock("test");
            app.phone_partner_code = "4711";
            app.user_guid = "GUID=u1";
            app.user_name = "Anna";
            app.server_address = "127.0.0.1";
            app.phone_guid = "GUID=p1";
        }
        app.login_state.store(PhoneAppServices::LgLoggedIn);
        OnCallThread([&] { listener = new PCPartnerListener(&app, 0, false); });
        OnCallThread([&] { serverPort = listener->LocalPort(); });
    }
    void TearDown() override {
        Unlink();
        if (listener != nullptr)
            OnCallThread([&] { delete listener; });
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        StationRelayTest::TearDown();
    }
    bool Binary() {
        bool binary = false;
        OnCallThread([&] { binary = link->Binary(); });
        return binary;
    }
    // The people a directory session of this station finds.
    static std::vector<std::string> LookUp() {
        std::vector<std::string> dns;
        try {
            LDAPSession session(nullptr);
            int result = session.Search("ou=people,o=tyxora", 2, "(objectClass=tyxUser)", nullptr, 0, 0, 0, 0);
            for (bool more = result == 0 && *session.CurrentObject() != '\0'; more;
                 more = session.GetNextEntry(result) == 1)
                dns.emplace_back(session.CurrentObject());
        } catch (const LDAPSessionError& e) {
            ADD_FAILURE() << e.Text();
        }
        std::sort(dns.begin(), dns.end());
        return dns;
    }

    static SlapdServer* slapd;
    PCPartnerListener* listener = nullptr;
    unsigned short serverPort = 0;
};

SlapdServer* TwoStationRelayTest::slapd = nullptr;

TEST_F(TwoStationRelayTest, ALookUpThroughThisStationsRelayFindsWhatLdapsearchFinds) {
    Make(serverPort);
    ASSERT_TRUE(WaitFor([&] { return Binary(); }, kReplyMs));
    std::vector<std::string> direct = slapd->Dns("ou=people,o=tyxora", "(objectClass=tyxUser)");
    std::sort(direct.begin(), direct.end());
    ASSERT_EQ(direct.size(), 3u);
    EXPECT_EQ(LookUp(), direct);
    // Through both relays: this station's, and the serving station's,
    // which alone spoke to slapd.
    EXPECT_TRUE(TestConsole().Contains("for a directory connection from port"));
    EXPECT_TRUE(TestConsole().Contains("connecting to 127.0.0.1:" + std::to_string(slapd->Port())));
    EXPECT_TRUE(WaitFor([&] { return Relays() == 0; }, kReplyMs));
}

}  // namespace
