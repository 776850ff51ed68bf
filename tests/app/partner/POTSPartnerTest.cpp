// The partner client against a scripted server and a small relay on
// loopback (and openssl s_server for TLS): the login after the relay's
// CONNECTED, frames held back until binary mode and sent before BLFSTART,
// the quiet state dump, the answer mode after the conference id, the drop
// at the fourth silent keep-alive and the reconnect, ended records that
// stay ended, bounded lines, checked GUIDs and web pages, the hot-desk
// retry, and the server's certificate.

#include "app/partner/POTSPartner.h"

#include "app/call/Blf.h"

#include "app/call/PALock.h"
#include "common/CommandLine.h"
#include "kernel/OSClock.h"
#include "network/SSLInfo.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/network/TestCertificates.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TimerPass.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The longest a test waits for something that should come; only a failure
// ever waits this long.
constexpr int kReplyMs = 60000;
// The reconnect rule: a dropped link is tried again 10 s later.
constexpr uint32_t kTenSeconds = 10000;

// One connection of the scripted server (or relay), as the client sees it.
class Peer {
public:
    // Takes the socket over by move, so the connection belongs to this object from here on. A
    // failed accept also gives a Peer: Ok() is then false and each read returns its empty result
    // at once.
    explicit Peer(PlainSocket s) : socket(std::move(s)) {}
    bool Ok() const { return socket.fd() >= 0; }
    void Send(const std::string& bytes) { ASSERT_TRUE(socket.SendAll(bytes)); }
    // Puts the header in front of the payload as Frame() reads it back: a byte 3, the type, then
    // the payload's length in two bytes, high byte first.
    static std::string Framed(int type, const std::string& payload) {
        unsigned char head[PCPartnerFramer::kHeader];
        PCPartnerFramer::Header(head, type, payload.size());
        return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
    }
    // The next text-mode line without its LF; "" when none comes.
    std::string Line() {
        // Looks in what has already come before it waits for more. Bytes after the LF stay in
        // pending for the next Line(), Bytes() or Frame(), so a test can go from text lines to
        // frames on the same connection without losing any.
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            if (!More())
                return "";
        }
    }
    // Gives exactly n bytes or "". When too few come, those that did stay in pending. With n = 0
    // it returns "" without reading, so an empty payload looks the same as one that never arrived.
    std::string Bytes(size_t n) {
        while (pending.size() < n) {
            if (!More())
                return "";
        }
        std::string bytes = pending.substr(0, n);
        pending.erase(0, n);
        return bytes;
    }
    // The next frame as its type and payload; type -1 when none comes.
    std::pair<int, std::string> Frame() {
        // With too few bytes for a header, or a first byte other than 3, the pair is -1 and
        // whatever was taken. Those bytes have left pending by then and cannot be read again as
        // text.
        const std::string head = Bytes(PCPartnerFramer::kHeader);
        if (head.size() != PCPartnerFramer::kHeader || head[0] != '\x03')
            return {-1, head};
        // Each byte goes through unsigned char first, since a plain char may be signed and a value
        // above 0x7f would spread its sign over the whole length. The bytes 0x01 0x2c give 256 +
        // 44 = 300.
        const size_t n = static_cast<size_t>(static_cast<unsigned char>(head[2])) << 8 |
                         static_cast<unsigned char>(head[3]);
        return {static_cast<unsigned char>(head[1]), Bytes(n)};
    }
    // Whether the client ends the connection.
    bool Closed() {
        // Reads on until the connection ends or nothing comes for kReplyMs. Only the end of the
        // connection makes this true; a silent but open connection gives false.
        while (More()) {
        }
        return closedSeen;
    }

private:
    bool More() {
        // No read is tried after the end was seen. A socket that was never valid also stops here
        // but leaves closedSeen false, so it does not pass for a connection the client ended.
        if (closedSeen || !Ok())
            return false;
        char bytes[4096];
        pollfd p{socket.fd(), POLLIN, 0};
        // Without this wait recv could block for ever on a silent client. A timeout does not set
        // closedSeen.
        if (poll(&p, 1, kReplyMs) <= 0)
            return false;
        const ssize_t n = recv(socket.fd(), bytes, sizeof bytes, 0);
        // 0 is an orderly end and a negative result an error such as a reset; both count as the
        // end of the connection.
        if (n <= 0) {
            closedSeen = true;
            return false;
        }
        pending.append(bytes, static_cast<size_t>(n));
        return true;
    }
    PlainSocket socket;
    std::string pending;
    bool closedSeen = false;
};

// Splits a line with CommandLine, so that tests compare values and not quoting. Empty fields keep
// their place: in LOGIN the name is at index 1 and the code at index 3, even when those between
// are empty. The fields are copied out because the parser ends with this function.
std::vector<std::string> Fields(const std::string& line) {
    CommandLine parser(2048, 1000);
    parser.Parse(line.data(), static_cast<int>(line.size()));
    std::vector<std::string> out;
    for (int i = 0; i < parser.argc; ++i)
        out.emplace_back(parser.argv[i]);
    return out;
}

// Eight lower-case digits with leading zeros, the form call ids have on the link: 0x40 becomes
// "00000040".
std::string Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// The version after "SWMODULE: ".
const std::string kVersion = product_version + 10;
// The answer that completes a login. The quoted field "cn=1,GUID=p1" has a comma inside, so a
// reader that split at every comma would shift the fields behind it.
const std::string kLoggedInAs =
    "LOGGED IN AS,\"GUID=u1\",\"Anna\",\"9753\",\"127.0.0.1\",\"cn=1,GUID=p1\",\"desk\",1.0,TYX60,GUID=c1\n";
// A well-formed GUID of 36 characters, from which the tests also make a malformed one by adding a
// character.
const std::string kGuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Sets up the station's settings and a listening socket on loopback, and leaves it to each test to
// call Make(), so that a test can change the settings before the link reads them. The link is
// created and deleted on the call thread, and Handled() is how a test knows that the lines it sent
// have been worked through. TearDown ends the link before it empties the call list.
class PartnerClientTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        IndirectPartner = true;
        app.partner_host = "127.0.0.1";
        app.partner_port = server.Port();
        app.partner_code = "4711";
        app.phone_serial = "00-11-22-33-44-55";
        // Drops what the setup has logged, so that checks on the console see only the test's own
        // lines.
        TestConsole().Clear();
    }
    void TearDown() override {
        // The link goes first, so that no line still coming in can touch a record while the list
        // is emptied.
        Unlink();
        {
            PALock lock("test");
            app.call_list.Flush();
        }
        app.current_call = nullptr;
        // This is a global and outlives the fixture. Left on, it would make the next test's client
        // log in without waiting for CONNECTED.
        global_audioPartner = false;
        CallThreadFixture::TearDown();
    }
    void Make() {
        // The link is built and entered in the app in one go on the call thread, so nothing else
        // on that thread runs between the two steps.
        OnCallThread([&] {
            link = new POTSPartner(&app);
            app.pots_partner = link;
        });
    }
    // May be called more than once: a test that has ended its link itself leaves nothing for
    // TearDown to do. The app's pointer is cleared before the delete, so it never names a deleted
    // link.
    void Unlink() {
        if (link == nullptr)
            return;
        OnCallThread([&] {
            app.pots_partner = nullptr;
            delete link;
        });
        link = nullptr;
    }
    std::unique_ptr<Peer> Accept() {
        auto peer = std::make_unique<Peer>(server.Accept());
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // A test goes on with the failed peer, whose reads then come back empty.
        EXPECT_TRUE(peer->Ok());
        return peer;
    }
    // The record of the server's call with that id, or null.
    CallRecord* Record(const std::string& serverId) {
        CallRecord* found = nullptr;
        // Looked up by the server's id alone, with the local id left empty. Tests go back to the
        // call thread, or take the PALock, to read the record's changing fields.
        OnCallThread([&] { found = link->FindCallRecord("", serverId.c_str(), false); });
        return found;
    }
    // The lines up to and including KEEPALIVEOK, which the test asks for
    // after what it sent, so that everything before it has been handled.
    std::vector<std::string> Handled(Peer& peer, const std::string& lines) {
        // The last element is the KEEPALIVEOK itself, so a result of one element means the lines
        // drew no answer. It reads text lines and so works only before binary mode. The bound of
        // 50 stops a client that keeps sending without ever answering.
        peer.Send(lines + "KEEPALIVE\n");
        std::vector<std::string> got;
        for (int i = 0; i < 50; ++i) {
            got.push_back(peer.Line());
            if (got.back() == "KEEPALIVEOK" || got.back().empty())
                break;
        }
        EXPECT_EQ(got.back(), "KEEPALIVEOK");
        return got;
    }
    void AdvanceKeepAlive(int seconds) { OSClockSeam::Advance(static_cast<unsigned long>(seconds) * 1000); }

    // Listening from the fixture's construction on, so its port is known when SetUp() enters it in
    // the app.
    PlainSocket server = PlainSocket::Listener();
    POTSPartner* link = nullptr;
};

TEST_F(PartnerClientTest, ThroughARelayTheLoginWaitsForConnected) {
    app.relayAddress = "127.0.0.1";
    app.relayPort = server.Port();
    app.partner_host = "127.0.0.9";
    app.partner_port = 5001;
    Make();
    auto relay = Accept();
    EXPECT_EQ(relay->Bytes(6), std::string("\x7f\x00\x00\x09\x13\x89", 6));
    // Nothing but the answer to this comes before CONNECTED.
    relay->Send("KEEPALIVE\n");
    EXPECT_EQ(relay->Line(), "KEEPALIVEOK");
    // The TCP connection to the relay stands by now, but the link does not take it for a
    // connection to the server.
    EXPECT_FALSE(link->Connected());
    relay->Send("CONNECTED\n");
    const std::string login = relay->Line();
    EXPECT_EQ(Fields(login),
              (std::vector<std::string>{"LOGIN", "", "", "4711", "TYX60 " + kVersion, "0",
                                        "00-11-22-33-44-55"}))
        << login;
    // Shows that the login was logged at all; without this the next check would also pass on an
    // empty log.
    EXPECT_TRUE(TestConsole().Contains("SendBuffer LOGIN"));
    EXPECT_FALSE(TestConsole().Contains("4711")) << "the login code stays out of the log";
}

TEST_F(PartnerClientTest, HeldFramesGoOutAfterBinaryBeforeBlfStartAndTheStateDumpIsQuiet) {
    global_audioPartner = true;
    app.login_user = "anna";
    app.login_password = "2468";
    Make();
    auto peer = Accept();
    EXPECT_EQ(Fields(peer->Line())[1], "anna") << "with partner audio the login goes at once";
    // True here means that the frame was taken, not that it was sent: the next thing the peer
    // reads is the CURRENTCALL line. The length 3 leaves out the literal's terminating zero.
    ASSERT_TRUE(link->SendFrame(POTSPartner::kDirectory, reinterpret_cast<const unsigned char*>("one"), 3));
    ASSERT_TRUE(link->SendFrame(POTSPartner::kDirectory, reinterpret_cast<const unsigned char*>("two"), 3));
    // A line given after them is not held.
    link->SendCurrentCall(nullptr);
    EXPECT_EQ(peer->Line(), "CURRENTCALL,\"\",00000000");
    peer->Send(kLoggedInAs);
    EXPECT_EQ(peer->Line(), "BINARY");
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
    {
        PALock lock("test");
        // Only the GUID part of "cn=1,GUID=p1" is kept.
        EXPECT_EQ(app.phone_guid, "GUID=p1");
        EXPECT_EQ(app.user_name, "Anna");
    }

    // The reply, and the dump framed in the same write.
    peer->Send("BINARY\n" +
               Peer::Framed(0, "CALLINFO,,00000007,\"Pat\",\"0301\",\"Anna\",\"201\",0,0,\"\",7,0,1,0\nKEEP") +
               Peer::Framed(0, "ALIVE\n"));
    // The held frames come first and in the order given. KEEPALIVE was cut over two frames, "KEEP"
    // and "ALIVE\n", and still gets its one answer, so text is joined across frames of type 0.
    // That this answer directly follows BLFSTART shows that CALLINFO caused no message of its own.
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "one"}, {2, "two"}, {0, "BLFSTART\n"}, {0, "KEEPALIVEOK\n"}};
    for (const auto& frame : expected)
        EXPECT_EQ(peer->Frame(), frame);
    CallRecord* r = Record("00000007");
    ASSERT_NE(r, nullptr);
    OnCallThread([&] {
        EXPECT_EQ(r->state, CallRecord::Connected);
        EXPECT_TRUE(r->incoming);
        EXPECT_EQ(r->cn, "Pat");
    });
    // The dump's call is put on the call list, and just once.
    EXPECT_EQ(Events().Count("GlobalCallAdd " + Name(r)), 1);
}

TEST_F(PartnerClientTest, TheAnswerModeFollowsTheConferenceId) {
    // confId and mode are the last two fields of inSETUP. The rows keep one from being taken for
    // the other: "7" with an empty mode leaves the call presented, while "0" followed by mode "1"
    // connects it.
    struct Case {
        const char* confId;
        const char* mode;
        bool answered;
        CallRecord::State state;
    } cases[] = {
        {"1234", "0", false, CallRecord::Presented},
        {"7", "", false, CallRecord::Presented},
        {"0", "1", true, CallRecord::Connected},
        {"", "2", true, CallRecord::Connected},
    };
    Make();
    auto peer = Accept();
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a call of its own, from "00000040" to "00000043", since the earlier ones
        // are still on the same link.
        const std::string id = Hex(0x40 + n++);
        const std::vector<std::string> lines = Handled(
            *peer, "inSETUP,," + id + ",\"Pat\",\"0301\",\"Anna\",\"201\",0,0,\"\"," + c.confId + "," + c.mode + "\n");
        CallRecord* r = Record(id);
        ASSERT_NE(r, nullptr) << c.confId;
        std::string pair;
        OnCallThread([&] {
            // How the client names a call to the server: the server's id in quotes, then its own
            // id in hex.
            pair = "\"" + id + "\"," + Hex(r->localId);
            EXPECT_EQ(r->state, c.state) << c.confId;
            EXPECT_TRUE(r->incoming);
        });
        EXPECT_EQ(lines.front(), "NEWCALL," + pair);
        // Searched among all the replies and not at a fixed place, so that other lines may come
        // around it.
        const bool connect = std::find(lines.begin(), lines.end(), "CONNECT," + pair) != lines.end();
        EXPECT_EQ(connect, c.answered) << c.confId << " " << c.mode;
    }
}

TEST_F(PartnerClientTest, TheLinkDropsAtTheFourthShortKeepAliveAndReconnects) {
    Make();
    // In seconds, and set before the login is answered, so that the keep-alive timer starts with
    // the short time.
    OnCallThread([&] { link->SetKeepAliveTime(5); });
    auto peer = Accept();
    peer->Send(kLoggedInAs);
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
    // The clock may move only once the timer is running; an advance before that would expire
    // nothing and no probe would come.
    ASSERT_TRUE(WaitFor([&] { return link->KeepAliveRunning(); }, kReplyMs));
    const std::string probe = "KEEPALIVE," + kVersion;
    for (int n = 1; n <= 3; ++n) {
        AdvanceKeepAlive(5);
        ASSERT_EQ(peer->Line(), probe) << n;
    }
    // Any line restarts the count.
    peer->Send("KEEPALIVEOK\n");
    // The reply is handled on another thread. Advancing before the count is back at 0 could make
    // the next expiry the fourth and drop the link.
    ASSERT_TRUE(WaitFor([&] { return link->KeepAliveTries() == 0; }, kReplyMs));
    // Three more probes make six expiries in all, which the link survives only because the count
    // began again.
    for (int n = 1; n <= 3; ++n) {
        AdvanceKeepAlive(5);
        ASSERT_EQ(peer->Line(), probe) << "after the reset " << n;
    }
    // The clock stands from the drop on, so that the reconnect's 10 s count
    // from the instant it is armed.
    OSClockSeam::Freeze();
    // The fourth expiry in a row without a line from the server ends the connection.
    AdvanceKeepAlive(5);
    EXPECT_TRUE(peer->Closed());
    ASSERT_TRUE(Events().WaitFor("PostRasUnregistered"));
    EXPECT_FALSE(link->KeepAliveRunning());
    EXPECT_FALSE(link->Connected());
    {
        // What the login filled in is emptied again with the drop.
        PALock lock("test");
        EXPECT_TRUE(app.user_guid.IsEmpty());
        EXPECT_TRUE(app.server_address.IsEmpty());
    }
    // The reconnect comes 10 s after the drop, not before.
    TestConsole().Clear();
    ASSERT_TRUE(PassTimers([&](const std::function<void()>& f) { OnCallThread(f); }, kTenSeconds - 2));
    // The console was cleared after the drop, so an entry found here could only come from an early
    // expiry.
    EXPECT_FALSE(TestConsole().Contains("RetryTimerExpired")) << "reconnected before its 10 s";
    OSClockSeam::Advance(1);
    auto again = Accept();
    again->Send("KEEPALIVE\n");
    EXPECT_EQ(again->Line(), "KEEPALIVEOK");
    again->Send(kLoggedInAs);
    // Waits for the second event of this name; the first login's is still recorded and would
    // satisfy a plain wait at once.
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered", 2));
    EXPECT_TRUE(WaitFor([&] { return link->KeepAliveRunning() && link->KeepAliveTries() == 0; }, kReplyMs));
}

TEST_F(PartnerClientTest, ALinkTheServerEndsStopsCountingKeepAlives) {
    Make();
    OnCallThread([&] { link->SetKeepAliveTime(5); });
    {
        // The peer lives only in this block. Its socket closes at the end of it, and that is how
        // the server ends the link here.
        auto peer = Accept();
        peer->Send(kLoggedInAs);
        ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
        // One expiry is counted before the server goes, so that there is a count under way which
        // must stop.
        AdvanceKeepAlive(5);
        ASSERT_EQ(peer->Line().rfind("KEEPALIVE,", 0), 0u);
    }
    ASSERT_TRUE(Events().WaitFor("PostRasUnregistered"));
    // Its remaining expiries cannot end the reconnect.
    EXPECT_FALSE(link->KeepAliveRunning());
    OSClockSeam::Advance(POTSPartner::kRetryMs);
    auto again = Accept();
    again->Send("KEEPALIVE\n");
    EXPECT_EQ(again->Line(), "KEEPALIVEOK");
    // The new connection has not been answered with a login yet, so no keep-alive may be running
    // on it.
    EXPECT_FALSE(link->KeepAliveRunning());
}

TEST_F(PartnerClientTest, LinesForAnEndedRecordAreIgnoredAndMakeNoNewOne) {
    Make();
    auto peer = Accept();
    Handled(*peer, "inSETUP,,00000021,\"Pat\",\"0301\",\"Anna\",\"201\",0,0,\"\",,0\n");
    CallRecord* r = Record("00000021");
    ASSERT_NE(r, nullptr);
    int live = 0;
    CallRecord::State state = CallRecord::New;
    std::string handle;
    // State and live count are taken after Free(), on the same visit to the call thread, so the
    // later comparison shows only what the lines below did.
    OnCallThread([&] {
        r->Free();
        live = CallRecord::LiveRecords();
        state = r->state;
        handle = Hex(r->localId);
    });
    // Each line could bring the record back or make another. The third names it by the client's
    // own id together with a server id not seen before, so a look-up by either id is tried.
    Handled(*peer, "CALLINFO,,00000021,\"Pat\",\"0301\",\"Anna\",\"201\",0,0,\"\",6,0,1,0\n"
                   "inALERTING,,00000021\n"
                   "inCONNECT," + handle + ",00000099\n"
                   "AUTO CONFERENCE,,00000021,\"\",\"\"\n"
                   "CONFUPDATE,,00000021,\"0\",0,00000000\n");
    // The one addition is from the inSETUP at the start.
    EXPECT_EQ(Events().Count("GlobalCallAdd " + Name(r)), 1) << "never back on the call list";
    EXPECT_EQ(Events().Count("GlobalCallRemove " + Name(r)), 0);
    OnCallThread([&] {
        EXPECT_EQ(r->state, state);
        EXPECT_EQ(CallRecord::LiveRecords(), live);
        EXPECT_FALSE(r->autoConference);
    });
}

TEST_F(PartnerClientTest, ALineLongerThanItsBlockIsDroppedWhole) {
    Make();
    auto peer = Accept();
    struct Case {
        size_t length;  // with the LF
        bool handled;
    } cases[] = {{1024, true}, {1025, false}, {5000, false}};
    // 1024 bytes with the LF is the longest line accepted and 1025 the shortest refused. 5000
    // fills several blocks, so a tail read as a line of its own would show up here.
    for (const Case& c : cases) {
        TestConsole().Clear();
        // A CONNECTED line padded to the length; the login it asks for tells
        // that it was read.
        std::string line = "CONNECTED," + std::string(c.length - 11, 'x') + "\n";
        // "CONNECTED," is ten characters and the LF one more, hence the 11: a line of 1024 carries
        // 1013 times 'x'.
        ASSERT_EQ(line.size(), c.length);
        const std::vector<std::string> got = Handled(*peer, line);
        // A line that was read gives LOGIN and KEEPALIVEOK, a dropped one only KEEPALIVEOK. That
        // answer also shows that reading goes on with the next line after a drop.
        EXPECT_EQ(got.size(), c.handled ? 2u : 1u) << c.length;
        EXPECT_EQ(got.front().rfind("LOGIN,", 0) == 0, c.handled) << c.length;
        EXPECT_EQ(TestConsole().Contains("line longer than 1024 bytes dropped"), !c.handled) << c.length;
    }
}

TEST_F(PartnerClientTest, GuidsAndWebPagesAreCheckedBeforeUse) {
    Make();
    auto peer = Accept();
    Handled(*peer, "inSETUP,,00000031,\"Pat\",\"0301\",\"Anna\",\"201\",0,0,\"\",,0\n");
    CallRecord* r = Record("00000031");
    ASSERT_NE(r, nullptr);
    struct Case {
        std::string line;
        std::string guid;  // the record's GUID afterwards
        bool note;
    } cases[] = {
        {"UPDATE ALL INFO,,00000031,\"GUID=*)(objectClass=*\",\"Pat\",\"0301\"", "", false},
        {"UPDATE ALL INFO,,00000031,\"GUID=" + kGuid + "x\",\"Pat\",\"0301\"", "", false},
        {"NOTE ADDED TO CALL,,00000031,\"(GUID=*))(cn=*\",\"1\"", "", false},
        {"NOTE ADDED TO CALL,,00000031,\"(GUID=" + kGuid + ")\",\"1\"", "", true},
        {"UPDATE ALL INFO,,00000031,\"GUID=" + kGuid + "\",\"Pat\",\"0301\"", "GUID=" + kGuid, true},
    };
    // The rows build on each other, all on one record. needsNote is still true in the last row
    // because the row before set it, and the GUID stays empty until a well-formed one arrives in
    // UPDATE ALL INFO.
    for (const Case& c : cases) {
        Handled(*peer, c.line + "\n");
        PALock lock("test");
        EXPECT_EQ(std::string(static_cast<const char*>(r->guid)), c.guid) << c.line;
        EXPECT_EQ(r->needsNote, c.note) << c.line;
    }
    // The note's key keeps its parentheses, while the record's GUID is stored without any.
    EXPECT_EQ(std::string(static_cast<const char*>(r->noteKey)), "(GUID=" + kGuid + ")");

    Handled(*peer, "FORCED WEB PAGE,,00000031,\"file:///etc/passwd\",\"\"\n"
                   "FORCED WEB PAGE,,00000031,\"javascript:alert(1)\",\"\"\n"
                   "FORCED WEB PAGE,,00000031,\"HTTPS://pbx.example/call\",\"\"\n");
    // Only the https address is posted. Its scheme is recognised in capitals too, and the address
    // is passed on as written.
    EXPECT_EQ(Events().Matching("PostURL"), std::vector<std::string>{"PostURL HTTPS://pbx.example/call show"});
}

TEST_F(PartnerClientTest, TheHotDeskRetryKeepsTheCodeOutOfTheLog) {
    app.hotdesk_user = "desk7";
    app.hotdesk_code = "8642";
    app.partner_host = "";
    Make();
    // With no partner host there is nowhere to connect, so the link's first step is the look-up
    // when this time has passed.
    OSClockSeam::Advance(POTSPartner::kHotDeskFirstMs);
    ASSERT_TRUE(Events().WaitFor("FindHotDesk desk7"));
    EXPECT_TRUE(TestConsole().Contains("hotDeskUser=desk7"));
    EXPECT_FALSE(TestConsole().Contains("8642"));
    // Found at the next try: the link goes where the look-up said.
    OnCallThread([&] {
        // Stands in for the look-up's answer. It is set on the call thread between two tries, so
        // the next try finds all four values together.
        app.hotDeskFound = true;
        app.hotDeskAddress = "127.0.0.1";
        app.hotDeskPort = server.Port();
        app.hotDeskLoginCode = "5150";
    });
    OSClockSeam::Advance(POTSPartner::kRetryMs);
    ASSERT_TRUE(Events().WaitFor("FindHotDesk desk7", 2));
    auto peer = Accept();
    // What is given before the link has seen its connection goes nowhere.
    ASSERT_TRUE(WaitFor([&] { return link->Connected(); }));
    OnCallThread([&] { link->Login("anna", "2468"); });
    // The code the look-up gave is the one sent, not the hot-desk code.
    EXPECT_EQ(Fields(peer->Line())[3], "5150");
    EXPECT_FALSE(TestConsole().Contains("8642"));
    EXPECT_FALSE(TestConsole().Contains("2468"));
}

TEST_F(PartnerClientTest, ARelayedReleaseShowsItsTextOnlyForAnOutgoingCallNeverConnected) {
    Make();
    auto peer = Accept();
    app.redialArmed = true;
    // Reason 3 appears twice: it shows a text for a call that never connected and none after
    // outCONNECT. Redial is expected for 3, 17 and 21 only, so a text alone does not mean that the
    // call is tried again.
    struct Case {
        const char* events;  // between outSETUP and inRELEASE
        int reason;
        std::string shown;  // "" for no text
        bool redial;
    } cases[] = {
        {"", 3, "31 Destination Unreachable", true},
        {"", 17, "31 Destination Busy", true},
        {"", 88, "30 Incompatible\nDestination", false},
        {"", 1005, "30 No Permission", false},
        {"", 21, "31 Destination is unable\nto take your call", true},
        {"", 16, "", false},
        {"outCONNECT", 3, "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = Hex(0x60 + n++);
        Events().Clear();
        // Reset for each row, or a redial left pending by one row would pass for the result of the
        // next.
        app.redialPending = false;
        app.redialArmed = true;
        std::string lines = "NEWCALL,," + id + "\noutSETUP,," + id + ",\"Pat\",\"0301\",\"Anna\",\"201\",\n";
        if (*c.events != '\0')
            lines += std::string(c.events) + ",," + id + "\n";
        Handled(*peer, lines + "inRELEASE,," + id + "," + std::to_string(c.reason) + "\n");
        CallRecord* r = Record(id);
        ASSERT_NE(r, nullptr) << c.reason;
        const std::vector<std::string> shown = Events().Matching("PostDisplayMessage");
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty()) << c.reason;
        } else {
            EXPECT_EQ(shown, std::vector<std::string>{"PostDisplayMessage " + c.shown}) << c.reason;
        }
        OnCallThread([&] {
            EXPECT_EQ(r->state, CallRecord::Released) << c.reason;
            EXPECT_EQ(r->releaseReason, c.reason);
            // Where a text is shown the record must also be in the busy state, with the dialled
            // number kept for a redial.
            if (!c.shown.empty()) {
                EXPECT_EQ(r->cutState, cutBusy) << c.reason;
                EXPECT_EQ(app.redialNumber, "0301");
            }
            EXPECT_EQ(app.redialPending, c.redial) << c.reason;
        });
    }
}

TEST_F(PartnerClientTest, PendingDigitsGoOnceAndRelayedDigitsJoinTheNumberOnlyWhileDialling) {
    Make();
    auto peer = Accept();
    Handled(*peer, "NEWCALL,,00000071\noutSETUP,,00000071,\"\",\"030\",\"Anna\",\"201\",\n");
    CallRecord* r = Record("00000071");
    ASSERT_NE(r, nullptr);
    std::string pair;
    OnCallThread([&] {
        // Digits waiting to be sent, put straight into the record; the next inSETUPACK is what
        // sends them.
        r->pendingDigits = "12";
        pair = "\"00000071\"," + Hex(r->localId);
    });
    EXPECT_EQ(Handled(*peer, "inSETUPACK,,00000071\n").front(), "DIALDIGITS," + pair + ",\"12\"");
    // Still dialling, so 45 joins 030 to make 03045. The 67 comes after inPROCEEDING and leaves
    // the number as it is.
    Handled(*peer, "outDIGITS,,00000071,45\n");
    Handled(*peer, "inPROCEEDING,,00000071\noutDIGITS,,00000071,67\n");
    // Nothing is left to send at the connect.
    EXPECT_EQ(Handled(*peer, "inCONNECT,,00000071\n"), std::vector<std::string>{"KEEPALIVEOK"});
    OnCallThread([&] {
        EXPECT_EQ(r->telephoneNumber, "03045") << "digits in proceeding are shown, not added";
        EXPECT_EQ(r->state, CallRecord::Connected);
        EXPECT_EQ(r->cutState, cutNone);
    });
    // Both groups are passed on for display, whether or not they joined the number.
    EXPECT_EQ(Events().Matching("PostDialDigit"), (std::vector<std::string>{"PostDialDigit 45", "PostDialDigit 67"}));
}

TEST_F(PartnerClientTest, WithPartnerAudioAnAnswerToneKeepsItsCutStateAtTheConnect) {
    global_audioPartner = true;
    Make();
    auto peer = Accept();
    peer->Line();  // the login
    Handled(*peer, "NEWCALL,,00000081\nNEWCALL,,00000082\n");
    CallRecord* toned = Record("00000081");
    CallRecord* plain = Record("00000082");
    ASSERT_NE(toned, nullptr);
    ASSERT_NE(plain, nullptr);
    OnCallThread([&] { toned->SetCutState(cutTone); });
    // The second call is the control: the same outCONNECT moves it to cutThru. The inPROGRESS that
    // comes after its connect must change neither its cut state nor its call state.
    Handled(*peer, "outCONNECT,,00000081\noutCONNECT,,00000082\ninPROGRESS,,00000082,0,8,0\n");
    OnCallThread([&] {
        EXPECT_EQ(toned->cutState, cutTone);
        EXPECT_EQ(plain->cutState, cutThru);
        EXPECT_EQ(toned->state, CallRecord::Connected);
        EXPECT_EQ(plain->state, CallRecord::Connected);
    });
}

// Adds TLS to the client's fixture: certificates are made once and shared by the suite's tests,
// and the station's certificate, key and CA file are loaded before any link is made.
class SecurePartnerClientTest : public PartnerClientTest {
protected:
    static void SetUpTestSuite() { certs = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        PartnerClientTest::SetUp();
        // Failure() is empty when the certificates could be made; without them the tests would
        // fail for a reason of their own.
        ASSERT_EQ("", certs->Failure());
        ASSERT_TRUE(SSLInfo::Initialise(certs->Cert("station").c_str(), certs->Key("station").c_str(),
                                        certs->CaFile().c_str()));
        global_securePartner = true;
        global_audioPartner = true;
        app.login_user = "anna";
        app.login_password = "2468";
    }
    static TestCertificates* certs;
};

TestCertificates* SecurePartnerClientTest::certs = nullptr;

TEST_F(PartnerClientTest, TheBusyLampSetRefreshesItsItemsAndGivesUpThoseItNoLongerNames) {
    // Declared before the link, so that the store exists when the first busy lamp line arrives.
    Blf blf;
    Make();
    auto peer = Accept();
    Handled(*peer, "BLFBEGIN\n"
                   "BLFITEM,\"ps\",\"C1.1\",\"Park 1\",\"701\",\"sys1\",1,0\n"
                   "BLFITEM,\"bz\",\"201\",\"Ann\",\"201\",\"\",0,1\n"
                   "BLFITEM,\"bz\"\n"
                   "BLFITEM,\"bz\",\"" + std::string(127, 'x') + "\",\"Long\",\"1\",\"\",0,0\n"
                   "BLFEND\n");
    EXPECT_EQ(blf.Count(), 2) << "a line without an id and an id too long make no item";
    // The two lengths are those of "bz" and of the id made of 127 times 'x'.
    EXPECT_TRUE(TestConsole().Contains("PostUpdateBlf FAILS INVALID LEN typelen 2 objidlen 127"));
    {
        // Held for as long as the item pointers are used, and released before the next lines are
        // sent.
        BlfLock lock(blf);
        BlfItem* park = blf.FindItem("ps", "C1.1");
        ASSERT_NE(park, nullptr);
        EXPECT_EQ(park->state, 1);
        EXPECT_EQ(park->number, "701");
        EXPECT_EQ(park->server, "sys1");
        BlfItem* lamp = blf.FindItem("bz", "201");
        ASSERT_NE(lamp, nullptr);
        // The last two fields are state and flag: "0,1" gives this lamp state 0 and its flag set,
        // "1,0" gives the park slot state 1.
        EXPECT_TRUE(lamp->flag);
    }
    EXPECT_EQ(Events().Matching("PostUpdateBlf"),
              (std::vector<std::string>{"PostUpdateBlf ps C1.1 1", "PostUpdateBlf bz 201 0"}));

    // The next set names only the lamp: the park slot is given up, but stays
    // in the store until the interface thread has taken it off its keys.
    Events().Clear();
    Handled(*peer, "BLFBEGIN\nBLFITEM,\"bz\",\"201\",\"Ann\",\"201\",\"\",2,0\nBLFEND\n");
    // The item named is refreshed first; what the set left out can be told only at BLFEND, so its
    // removal comes last.
    EXPECT_EQ(Events().Matching("PostUpdateBlf"),
              (std::vector<std::string>{"PostUpdateBlf bz 201 2", "PostUpdateBlf ps C1.1 0 deleted"}));
    EXPECT_EQ(blf.Count(), 2);
    Handled(*peer, "BLFBEGIN\nBLFITEM,\"bz\",\"201\",\"Ann\",\"201\",\"\",2,0\nBLFEND\n");
    EXPECT_EQ(Events().Count("PostUpdateBlf ps C1.1 0 deleted"), 1) << "an item given up is reported once";
    // The busy lamp store is local to this test and ends before TearDown, so the link has to end
    // here.
    Unlink();
}

TEST_F(SecurePartnerClientTest, TheServerMustChainToTheCaFileAndCarryThePartnerAddress) {
    // One row passes and each other row breaks one condition: a certificate the CA file does not
    // vouch for, then a good one used at an address it does not carry.
    struct Case {
        const char* cert;
        const char* address;
        bool loggedIn;
    } cases[] = {
        {"station", "127.0.0.1", true},
        {"stranger", "127.0.0.1", false},
        {"station", "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        // Port 0 lets the system choose a free port, so runs cannot collide. The server names the
        // port in its ACCEPT line, which the loop below waits for, and ends after one connection.
        ChildProcess server({"openssl", "s_server", "-accept", std::string(c.address) + ":0", "-naccept", "1",
                             "-cert", certs->Cert(c.cert), "-key", certs->Key(c.cert)});
        const std::string accept = std::string("ACCEPT ") + c.address + ":";
        unsigned short port = 0;
        std::string line;
        while (port == 0 && server.ReadLine(line, kReplyMs)) {
            if (line.rfind(accept, 0) == 0)
                port = static_cast<unsigned short>(std::stoi(line.substr(accept.size())));
        }
        ASSERT_NE(port, 0) << server.Output();
        app.partner_host = c.address;
        app.partner_port = port;
        // An event left by an earlier row would otherwise satisfy the wait below.
        Events().Clear();
        TestConsole().Clear();
        Make();
        if (c.loggedIn) {
            // s_server prints what it receives once decrypted, so the login shows up as a line of
            // its output.
            EXPECT_TRUE(server.WaitForLine("LOGIN,\"anna\"", kReplyMs)) << server.Output() << TestConsole().Text();
        } else {
            EXPECT_TRUE(Events().WaitFor("PostRasUnregistered")) << c.cert << " " << c.address;
            server.Collect();
            EXPECT_EQ(server.Output().find("LOGIN"), std::string::npos) << server.Output();
        }
        // Make() overwrites the pointer to the link, so each row must end its own.
        Unlink();
    }
}

}  // namespace
