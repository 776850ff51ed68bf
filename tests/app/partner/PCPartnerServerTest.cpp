// The partner server against a scripted client on loopback: logins right
// and wrong, the state dump, the switch to binary and framed lines, GET and
// SET, hostile names, keep-alive and the drop of a silent link, TLS with
// openssl s_client, and a silent connection that holds nothing up.

#include "app/call/BlfItem.h"
#include "app/partner/LDAPRelay.h"
#include "app/partner/PCPartner.h"
#include "app/partner/PCPartnerFramer.h"
#include "app/partner/PCPartnerListener.h"
#include "app/partner/PartnerLoginGate.h"

#include "app/call/PALock.h"
#include "app/partner/StationSignalling.h"
#include "common/CommandLine.h"
#include "h323/APDU.h"
#include "h323/H323CallInterface.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPSettings.h"
#include "media/MediaDevice.h"
#include "network/SSLInfo.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/network/TestCertificates.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The longest a test waits for a reply that should come; only a failure
// ever waits this long.
constexpr int kReplyMs = 60000;

// The station side of a partner link as the test scripts it.
class ScriptedClient {
public:
    // The outcome goes into connected and is not asserted here, because some tests expect the port
    // to refuse them, as the late client does once the station's listener is removed.
    explicit ScriptedClient(unsigned short port) { connected = socket.Connect(port); }
    // From another loopback address (host order).
    ScriptedClient(unsigned short port, unsigned long source) { connected = socket.ConnectFrom(source, port); }

    // A failed ASSERT here ends only Send, not the calling test, so the test goes on and the next
    // read shows the missing reply as well.
    void Send(const std::string& bytes) { ASSERT_TRUE(socket.SendAll(bytes)); }
    void SendFrame(const std::string& payload, int type = 0) { Send(Framed(payload, type)); }
    // Builds one whole frame, header and payload, without sending it. Tests can so join several
    // frames into one write, or cut one up and send it byte by byte.
    static std::string Framed(const std::string& payload, int type = 0) {
        unsigned char head[PCPartnerFramer::kHeader];
        PCPartnerFramer::Header(head, type, payload.size());
        return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
    }

    // The next text-mode line without its LF; "" when none comes.
    std::string Line() {
        // Takes a line out of pending first and goes to the socket only when no whole line is
        // there. One read may bring half a line or several, and what is left over serves the next
        // call. An empty line also gives "", so callers can't tell it from silence or the end.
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
    // The payload of the next frame, which must be of the type; "" when none.
    std::string Frame(char type = 0) {
        // The order of the two tests matters: Length reads bytes 2 and 3 of the header, so a whole
        // header must be there before it is called. For "KEEPALIVEOK\n" the length is 12, and the
        // loop reads on until the header and 12 more bytes are in pending.
        while (pending.size() < PCPartnerFramer::kHeader ||
               pending.size() < PCPartnerFramer::kHeader + Length()) {
            if (!More())
                return "";
        }
        // Both checks are EXPECT, so a frame of the wrong type fails the test but is still taken
        // out whole, and the reads after it stay in step with the frame borders.
        EXPECT_EQ(pending[0], '\x03');
        EXPECT_EQ(pending[1], type);
        const size_t n = Length();
        std::string payload = pending.substr(PCPartnerFramer::kHeader, n);
        pending.erase(0, PCPartnerFramer::kHeader + n);
        return payload;
    }
    // The next frame of any type, waiting at most ms for its bytes; false
    // when none is whole by then.
    bool AnyFrame(char& type, std::string& payload, int ms) {
        // The same wait as in Frame, but without a check of the type. Each wait for more bytes
        // lasts at most ms. A frame that is still incomplete stays in pending, so a later call
        // goes on with it and loses nothing.
        while (pending.size() < PCPartnerFramer::kHeader ||
               pending.size() < PCPartnerFramer::kHeader + Length()) {
            if (!More(ms))
                return false;
        }
        type = pending[1];
        payload = pending.substr(PCPartnerFramer::kHeader, Length());
        pending.erase(0, PCPartnerFramer::kHeader + Length());
        return true;
    }
    // Whether a line or the end has come, without waiting.
    bool Waiting() {
        // An end already seen counts as something that has come. The poll below has a timeout of 0
        // and also reports the peer's closing as readable. Nothing is read here, so the following
        // Line or Closed still finds it.
        if (pending.find('\n') != std::string::npos || closedSeen)
            return true;
        pollfd p{socket.fd(), POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // Whether the server ends the connection (what it sends first is kept).
    bool Closed() {
        // More gives false both for the end and for a wait that ran out. The loop alone therefore
        // proves nothing, and closedSeen tells the two apart. A server that keeps the connection
        // open costs the full kReplyMs.
        while (More()) {
        }
        return closedSeen;
    }
    // The lines up to and including the one that begins with last.
    std::vector<std::string> LinesUpTo(const std::string& last) {
        // Stops at the line wanted, at an empty result, or after 100 lines, so a server that sends
        // too much can't hold the test forever. The result holds at least one line, so callers may
        // look at back() to see whether the wanted line really came.
        std::vector<std::string> lines;
        for (int i = 0; i < 100; ++i) {
            lines.push_back(Line());
            if (lines.back().rfind(last, 0) == 0 || lines.back().empty())
                break;
        }
        return lines;
    }

    // Public because some tests need the bare socket: one shrinks its receive buffer, and the
    // flood helper sends on its descriptor.
    PlainSocket socket{SOCK_STREAM};
    bool connected = false;

private:
    // The length is two bytes, high byte first. The casts keep a byte above 127 from turning
    // negative where char is signed: a 960-byte payload has 0x03 and 0xC0 there, and 3 * 256 + 192
    // = 960. Callers make sure that a whole header is in pending.
    size_t Length() const {
        return static_cast<size_t>(static_cast<unsigned char>(pending[2])) << 8 |
               static_cast<unsigned char>(pending[3]);
    }
    // Waits for bytes and appends one read of them to pending. False means that the wait ran out
    // or that the connection ended; a receive error counts as an end. After an end the socket is
    // not touched again.
    bool More(int ms = kReplyMs) {
        if (closedSeen)
            return false;
        char bytes[4096];
        pollfd p{socket.fd(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        const ssize_t n = recv(socket.fd(), bytes, sizeof bytes, 0);
        if (n <= 0) {
            closedSeen = true;
            return false;
        }
        pending.append(bytes, static_cast<size_t>(n));
        return true;
    }
    // Bytes received but not yet handed out. The text and the frame readers share it, so a block
    // that holds the last text line and the first frame can be read by one and then the other.
    std::string pending;
    // Set at the end of the connection and not reset, as a ScriptedClient connects just once, in
    // its constructor.
    bool closedSeen = false;
};

// Splits a line with the program's own CommandLine, so a test can check that a quoted field comes
// back as the text that went in. The fields are copied into strings because the parser ends with
// this function.
std::vector<std::string> Fields(const std::string& line) {
    CommandLine parser(2048, 1000);
    parser.Parse(line.data(), static_cast<int>(line.size()));
    std::vector<std::string> out;
    for (int i = 0; i < parser.argc; ++i)
        out.emplace_back(parser.argv[i]);
    return out;
}

// Eight lower-case hex digits with leading zeros, the form in which the lines carry call ids:
// 0x101 becomes 00000101.
std::string Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// The third quoted field is the login code and must equal the phone_partner_code that SetUp
// stores. The name and the PIN before it are what a logged-out station uses for its own login, and
// TYX60 comes back in the LOGGED IN AS line.
const std::string kLogin = "LOGIN,\"anna\",\"2468\",\"4711\",TYX60 1.0,0,00-11-22-33-44-55\n";

// A station with fixed user data, so that tests can write out the expected lines in full, and a
// listener on a port of its own. The listener is made, counted and deleted on the call-control
// thread, which is why the helpers go through OnCallThread instead of calling it directly.
class PartnerServerTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        {
            // The lock is needed because the server reads these fields from another thread. The
            // values are quoted again in the expected lines, such as 9753 and desk in LOGGED IN AS
            // or 0171 and 0301 in the GET answers, so a change here must be made there too.
            PALock lock("test");
            app.phone_partner_code = "4711";
            app.user_guid = "GUID=u1";
            app.user_name = "Anna";
            app.userPIN = "9753";
            app.server_address = "127.0.0.1";
            app.phone_guid = "GUID=p1";
            app.stationText = "desk";
            app.user_company = "GUID=c1";
            app.mobileTelephoneNumber = "0171";
            app.homeTelephoneNumber = "0301";
            app.doNotDisturb = 1;
            app.followMe = 0;
        }
        // With the station logged in, a right code is answered by LOGGED IN AS and the state dump.
        // A logged-out station answers NOT LOGGED IN instead, and one test sets that state itself.
        app.login_state.store(PhoneAppServices::LgLoggedIn);
        // Logins are slowed only where a test asks for it.
        PartnerLoginGate::firstDelayMs = 0;
        // Tests search the whole console text, so output from setting up must not be there to
        // satisfy or spoil a search.
        TestConsole().Clear();
    }
    void TearDown() override {
        // The listener goes first and on the call-control thread, while the fixture below still
        // provides that thread; the base TearDown comes last. A test that never called Listen has
        // nothing to delete.
        if (listener != nullptr)
            OnCallThread([&] { delete listener; });
        // These limits are static and outlive the test. Without putting them back, the short or
        // long limits of one test would apply to the tests that run after it in the same process.
        PartnerLoginGate::firstDelayMs = 1000;
        PartnerLoginGate::longestDelayMs = 60000;
        PCPartnerListener::limits = ListenerLimits{16, 4, 30000};
        {
            PALock lock("test");
            app.call_list.Flush();
        }
        // A test may have made one of its records the current call. The pointer is cleared with
        // the list, so that the next test doesn't start with a call of this one.
        app.current_call = nullptr;
        global_partnerClientCertificates = false;
        CallThreadFixture::TearDown();
    }
    // Port 0 lets the system choose a free port, so test runs side by side don't collide, and
    // LocalPort then tells which one it was. The pointer is overwritten without deleting an
    // earlier listener, so a test calls this once.
    unsigned short Listen(bool secure = false) {
        OnCallThread([&] { listener = new PCPartnerListener(&app, 0, secure); });
        EXPECT_TRUE(listener->Listening());
        unsigned short port = 0;
        OnCallThread([&] { port = listener->LocalPort(); });
        return port;
    }
    // Links close some time after the socket does, so callers that expect a number usually ask
    // again through WaitFor instead of checking once.
    int Links() {
        int n = 0;
        OnCallThread([&] { n = listener->Links(); });
        return n;
    }
    // NewRecord alone leaves a call out of the call list. The state dump and the client's call
    // words go by that list, so a test picks this helper or NewRecord depending on whether the
    // client should find the call.
    CallRecord* ListedRecord(bool callIndependent = false) {
        CallRecord* r = NewRecord(false, callIndependent);
        OnCallThread([&] {
            PALock lock("test");
            app.call_list.Append(r);
        });
        return r;
    }
    // Null until Listen is called; TearDown deletes it.
    PCPartnerListener* listener = nullptr;
};

// The station's signalling side with none of the program's own parts.
class Station : public StationSignalling {
public:
    // The factories give nothing and the removers do nothing, which leaves the base class's own
    // handling of the partner listener as the part that runs.
    PartnerClientLink* MakePartnerClient() override { return nullptr; }
    void RemovePartnerClient(PartnerClientLink*) override {}
    void MakeBlf() override {}
    void RemoveBlf() override {}
};

TEST_F(PartnerServerTest, TheStationsSignallingSideListensForPartnersUntilItIsRemoved) {
    Station station;
    unsigned short port = 0;
    // Port 0 asks for any free port and the return value is the port really bound, so a 0 coming
    // back means that nothing listens.
    OnCallThread([&] { port = station.MakePartnerListener(0, false); });
    ASSERT_NE(port, 0);
    {
        ScriptedClient client(port);
        ASSERT_TRUE(client.connected);
        client.Send(kLogin);
        EXPECT_EQ(client.LinesUpTo("UPDATECOMPLETE").back(), "UPDATECOMPLETE");
    }
    // The first client's block has ended by now and its socket is closed. After the removal nobody
    // listens on the port, so a new connection must fail at connect and not merely go unanswered.
    OnCallThread([&] { station.RemovePartnerListener(); });
    ScriptedClient late(port);
    EXPECT_FALSE(late.connected);
}

TEST_F(PartnerServerTest, OnlyTheRightLoginCodeLogsALinkIn) {
    struct Case {
        const char* stored;
        std::string line;
        bool accepted;
    };
    // Each refused line is off in one way. 471 and 47111 would pass a comparison that stops at the
    // shorter length, and two lines carry the right code in the wrong field, which catches a
    // search over all fields.
    const std::vector<Case> cases = {
        {"4711", kLogin, true},
        {"4711", "LOGIN,\"anna\",\"2468\",\"4712\"\n", false},
        {"4711", "LOGIN,\"anna\",\"2468\",\"471\"\n", false},
        {"4711", "LOGIN,\"anna\",\"2468\",\"47111\"\n", false},
        {"4711", "LOGIN,\"anna\",\"4711\"\n", false},
        {"4711", "LOGIN,\"anna\",\"2468\",\"\",\"4711\"\n", false},
        {"4711", "KEEPALIVE,1.0\n", false},
        {"", "LOGIN,\"anna\",\"2468\",\"\"\n", false},
        {"", "LOGIN,\"anna\",\"2468\"\n", false},
    };
    const unsigned short port = Listen();
    for (const Case& c : cases) {
        {
            // The lock is held just for this block. The wait after it needs the call-control
            // thread, which takes the same lock, so waiting with the lock held could block both.
            PALock lock("test");
            app.phone_partner_code = c.stored;
        }
        // The link of the case before has gone, with its closing's post.
        ASSERT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs));
        // A closing link posts PostUpdatePartner too. Clearing the events before the earlier link
        // had gone would let its late post count for this case and break the check for 0 below.
        Events().Clear();
        ScriptedClient client(port);
        ASSERT_TRUE(client.connected);
        client.Send(c.line);
        const std::string reply = client.Line();
        if (c.accepted) {
            // Looking for the prefix at position 0 keeps the test off the user data that follows;
            // the state dump test compares the line in full.
            EXPECT_EQ(reply.rfind("LOGGED IN AS,", 0), 0u) << c.line << reply;
            EXPECT_TRUE(Events().WaitFor("PostUpdatePartner")) << c.line;
        } else {
            EXPECT_EQ(reply, "notAuthenticated") << c.line;
            // Still not logged in: the next line is refused as well.
            client.Send("KEEPALIVE,1.0\n");
            EXPECT_EQ(client.Line(), "notAuthenticated") << c.line;
            // By now the server has answered two lines on this link, so a login wrongly let in
            // would already have had its chance to post.
            EXPECT_EQ(Events().Count("PostUpdatePartner"), 0) << c.line;
        }
    }
    // The code and the PINs never reach the log.
    EXPECT_FALSE(TestConsole().Contains("\"4711\",TYX60")) << TestConsole().Text();
    // The console is not cleared between the cases, so these searches cover the log lines of them
    // all, refused ones included.
    EXPECT_FALSE(TestConsole().Contains("2468"));
    EXPECT_FALSE(TestConsole().Contains("9753"));
    // The name stays readable while the PIN and the code are starred, each at its own place. The
    // fields after them show that the masking leaves the rest of the line as it was.
    EXPECT_TRUE(TestConsole().Contains("LOGIN,\"anna\",\"****\",\"****\",TYX60 1.0,0,00-11-22-33-44-55"))
        << TestConsole().Text();
}

TEST_F(PartnerServerTest, TheThirdFailedLoginClosesTheConnection) {
    const unsigned short port = Listen();
    ScriptedClient client(port);
    // Two failures are each answered and leave the link open, so the link allows more than one try
    // before it closes.
    for (int i = 0; i < 2; ++i) {
        client.Send("LOGIN,\"a\",\"b\",\"0000\"\n");
        EXPECT_EQ(client.Line(), "notAuthenticated");
    }
    // Other lines do not count as tries.
    client.Send("KEEPALIVE,1.0\n");
    EXPECT_EQ(client.Line(), "notAuthenticated");
    // The third wrong code and the right one travel in one write. The server may thus already hold
    // the right line when it decides to close, and it must not act on it.
    client.Send("LOGIN,\"a\",\"b\",\"0000\"\n" + kLogin);
    EXPECT_EQ(client.Line(), "notAuthenticated");
    EXPECT_TRUE(client.Closed()) << "the right code after the third failure is not read";
    EXPECT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs)) << "the closed link is deleted";
    // Links() is 0 at this point, so the closing has been dealt with. A login let in on the way
    // would have added a second post.
    EXPECT_EQ(Events().Count("PostUpdatePartner"), 1) << "only for the closing, never for a login";
}

TEST_F(PartnerServerTest, TheStateDumpFollowsLoggedInAsInOrder) {
    CallRecord* first = ListedRecord();
    // A call-independent record is in the call list as well, yet must not show in the dump. It
    // stands between the two calls so that skipping it is seen not to end the walk over the list.
    CallRecord* signalling = ListedRecord(true);
    CallRecord* second = ListedRecord();
    CallRecord* member = NewRecord();
    OnCallThread([&] {
        // The member is not in the call list and is reached through the conference of second, so
        // it gives a CONFUPDATE line and no CALLINFO. Both directions of the tie are set, the
        // master's list and the member's bonded pointer.
        first->cn = "Bob";
        first->telephoneNumber = "200";
        first->state = CallRecord::Connected;
        first->incoming = true;
        second->conference.Append(member);
        member->bonded = second;
        app.current_call = second;
    });
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    const std::vector<std::string> lines = client.LinesUpTo("UPDATECOMPLETE");
    // The field before each id is empty because this client hasn't named the calls yet. In the
    // first CALLINFO the 7 is the state Connected and the 1 two fields later the incoming flag;
    // the second call has neither and shows 0 in both places. The version is product_version from
    // its eleventh character on.
    const std::vector<std::string> expected = {
        "LOGGED IN AS,\"GUID=u1\",\"Anna\",\"9753\",\"127.0.0.1\",\"GUID=p1\",\"desk\"," +
            std::string(product_version + 10) + ",TYX60,GUID=c1",
        "CALLINFO,," + Hex(first->localId) + ",\"Bob\",\"200\",\"Anna\",\"\",0,0,\"\",7,0,1,0",
        "CALLINFO,," + Hex(second->localId) + ",\"\",\"\",\"Anna\",\"\",0,0,\"\",0,0,0,0",
        "CONFUPDATE,," + Hex(member->localId) + ",\"0\",," + Hex(second->localId),
        "CURRENTCALL,," + Hex(second->localId),
        "UPDATECOMPLETE",
    };
    // Comparing the whole vector checks the order and also that no line is missing or extra.
    EXPECT_EQ(lines, expected);
    // Looks for the id anywhere in a line, so the record may not be mentioned in another line's
    // fields either.
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(Hex(signalling->localId)) != std::string::npos; }),
              lines.end());
    // The client gets the real PIN in this line, as the expected text shows, while the log of the
    // same line has stars in its place.
    EXPECT_TRUE(TestConsole().Contains("LOGGED IN AS,\"GUID=u1\",\"Anna\",\"****\",")) << TestConsole().Text();
    EXPECT_FALSE(TestConsole().Contains("9753"));
    OnCallThread([&] {
        // The tie is undone on the call-control thread before the fixture clears up, so neither
        // record is left pointing at the other.
        second->conference.Remove(member);
        member->bonded = nullptr;
    });
}

TEST_F(PartnerServerTest, ALoginWhileTheStationIsLoggedOutStartsItsLogin) {
    // The link's own login and the station's login are two things. The code is right and lets the
    // link in, but no user is logged in, so the server answers NOT LOGGED IN and starts the
    // station's login with the name and PIN of the line.
    app.login_state.store(PhoneAppServices::LgLoggedOut);
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    EXPECT_EQ(client.Line(), "NOT LOGGED IN");
    EXPECT_TRUE(Events().WaitFor("PostPhoneLogin anna 2468 auto"));
    // The posted login is only recorded by the fixture, so nothing carries it out. The test sets
    // the state that a successful login would leave.
    app.login_state.store(PhoneAppServices::LgLoggedIn);
    // Logged in already: the code is not asked again.
    client.Send("LOGIN,\"anna\",\"2468\"\n");
    EXPECT_EQ(client.LinesUpTo("UPDATECOMPLETE").back(), "UPDATECOMPLETE");
    client.Send("KEEPALIVE,1.0\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    // The second LOGIN brings a fresh state dump but no second post, since the link had already
    // logged in with the first.
    EXPECT_EQ(Events().Count("PostUpdatePartner"), 1) << "the link logged in once";
}

TEST_F(PartnerServerTest, BinaryModeFramesEverythingAfterTheSwitch) {
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    // The rest of the block that holds BINARY is still read as text.
    client.Send("BINARY\nKEEPALIVE,1.0\n");
    // The acknowledgement is the last text line and the next reply is the first frame. Both may
    // arrive in one read, and since Line and Frame share pending the switch loses no bytes.
    EXPECT_EQ(client.Line(), "BINARY");
    EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");

    // A frame written one byte at a time.
    const std::string framed = ScriptedClient::Framed("GET,User,mobileTelephoneNumber\n");
    // Each byte goes out in a send of its own, so the server may see the header and the payload in
    // pieces and has to collect them until the frame is whole.
    for (char c : framed)
        client.Send(std::string(1, c));
    EXPECT_EQ(client.Frame(), "GET,User,mobileTelephoneNumber,0171\n");

    // A bad byte, then two frames in one write, one line split between them.
    client.Send("x" + ScriptedClient::Framed("GET,User,homeTele") +
                ScriptedClient::Framed("phoneNumber\nKEEPALIVE,1.0\n"));
    // The stray byte is skipped and the frames after it are still found. Text lines are not bound
    // to frames: the first line starts in one frame and ends in the next, which also holds a
    // second line. The answers come one line to a frame.
    EXPECT_EQ(client.Frame(), "GET,User,homeTelephoneNumber,0301\n");
    EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
    // 78 is the hex value of the stray x, so the log names the byte that was found in place of a
    // header.
    EXPECT_TRUE(TestConsole().Contains("PCPartner::DataIndication - bad frame header 78"));

    // An overlong line is dropped whole; the busy-lamp request is known.
    client.SendFrame("GET,User,mobileTelephoneNumber" + std::string(2100, ' ') + "\n");
    client.SendFrame("BLFSTART\nNOSUCHWORD,1\nKEEPALIVE,1.0\n");
    // One KEEPALIVEOK is the first thing to come back after both frames, so the long line,
    // BLFSTART and the unknown word got no answer.
    EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
    EXPECT_TRUE(TestConsole().Contains("line longer than 2048 bytes dropped"));
    EXPECT_TRUE(TestConsole().Contains("UNRECOGNISED COMMAND 'NOSUCHWORD'"));
    // BLFSTART is silent like the unknown word, so the missing log line is what shows that it was
    // recognised.
    EXPECT_FALSE(TestConsole().Contains("UNRECOGNISED COMMAND 'BLFSTART'"));
}

TEST_F(PartnerServerTest, GetAndSetReportTheUsersSettingsAndChangeNothing) {
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    // Pairs of a request and the first line expected back. A SET is answered with the value the
    // station holds, not the one asked for: doNotDisturb was set up as 1 and a SET to 0 still
    // reports 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET,User,mobileTelephoneNumber", "GET,User,mobileTelephoneNumber,0171"},
        {"GET,User,homeTelephoneNumber", "GET,User,homeTelephoneNumber,0301"},
        {"GET,User,spare1TelephoneNumber", "GET,User,spare1TelephoneNumber,"},
        {"GET,User,doNotDisturb", "GET,User,doNotDisturb,1"},
        {"GET,User,followMe", "GET,User,followMe,0"},
        {"SET,User,doNotDisturb,0", "SET,User,doNotDisturb,1"},
        {"SET,User,mobileTelephoneNumber,999", "SET,User,mobileTelephoneNumber,0171"},
        // No answer: the keep-alive's answer comes first.
        {"GET,Phone,doNotDisturb", "KEEPALIVEOK"},
        {"GET,User,password", "KEEPALIVEOK"},
        {"GET,User", "KEEPALIVEOK"},
    };
    // A KEEPALIVE follows each request in the same write. Lines are answered in order, so a
    // request that gets no answer shows at once as KEEPALIVEOK, without waiting for a timeout.
    for (const auto& [line, reply] : cases) {
        client.Send(line + "\nKEEPALIVE,1.0\n");
        EXPECT_EQ(client.Line(), reply) << line;
        if (reply != "KEEPALIVEOK") {
            // Takes the marker's answer off the stream; left there, it would be read as the answer
            // to the next request.
            EXPECT_EQ(client.Line(), "KEEPALIVEOK");
        }
    }
    // Checks the stored values and not just the replies, since a SET could report the old value
    // and still write the new one.
    PALock lock("test");
    EXPECT_EQ(app.doNotDisturb, 1);
    EXPECT_STREQ(static_cast<const char*>(app.mobileTelephoneNumber), "0171");
}

TEST_F(PartnerServerTest, AHostileNameArrivesAsOneField) {
    // The quote and comma could end the field, the line breaks could end the line and make LOGOUT
    // a line of its own, and the backslash could spoil the escaping of what follows it.
    const std::string name = "Eve\",\"7\nLOGOUT\r\n\\";
    CallRecord* r = ListedRecord();
    OnCallThread([&] { r->cn = name.c_str(); });
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    const std::vector<std::string> lines = client.LinesUpTo("UPDATECOMPLETE");
    // One call gives four lines: the login answer, its CALLINFO, one more and UPDATECOMPLETE. A
    // raw line feed in the name would have made it more. ASSERT, because lines[1] is read next.
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> fields = Fields(lines[1]);
    // CALLINFO has 14 fields, counting the word itself, and the name is the fourth, index 3. A
    // quote let through unescaped would shift or add fields, so the count is checked before the
    // text.
    ASSERT_EQ(fields.size(), 14u) << lines[1];
    EXPECT_EQ(fields[3], name);
    EXPECT_EQ(lines[3], "UPDATECOMPLETE");
}

TEST_F(PartnerServerTest, CallWordsFindCallsOfTheCallListOnly) {
    CallRecord* listed = ListedRecord();
    CallRecord* unlisted = NewRecord();
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    // NEWCALL ties the client's own id 0000abcd to the listed call, and the CURRENTCALL after it
    // finds the call by that id alone. The third line names a record outside the call list by its
    // local id; it isn't found, so the current call is set to none.
    client.Send("NEWCALL,\"" + Hex(listed->localId) + "\",0000abcd\nCURRENTCALL,\"\",0000abcd\n" +
                "CURRENTCALL,\"" + Hex(unlisted->localId) + "\",00000000\nKEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    EXPECT_EQ(Events().Matching("PostSetCurrent"),
              (std::vector<std::string>{"PostSetCurrent " + Name(listed) + " partner",
                                        "PostSetCurrent " + Name(nullptr) + " partner"}));
    // The client's own new calls are made up to the cap.
    Events().Clear();
    // All the lines go out in one write, with client ids from 00000101 up and two more than the
    // cap allows. The last NEWCALL also names a local id that no listed call is meant to have.
    std::string lines;
    for (int i = 1; i <= PCPartner::kMaxCreatedCalls + 2; ++i)
        lines += "NEWCALL,\"\"," + Hex(0x100 + i) + "\n";
    client.Send(lines + "NEWCALL,\"00000999\",00000999\nKEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    // Exactly the cap, so the lines beyond it added nothing while those up to it all worked.
    EXPECT_EQ(Events().Matching("GlobalCallAdd").size(), static_cast<size_t>(PCPartner::kMaxCreatedCalls));
    EXPECT_TRUE(TestConsole().Contains("NEWCALL refused"));
}

TEST_F(PartnerServerTest, KeepAliveIsAnsweredAndASilentLinkIsDroppedAtTheFourthInterval) {
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    // The timer runs on another thread, so its progress is read from the log line that it writes
    // at each interval.
    auto intervals = [](int n) {
        return TestConsole().Contains("KeepAliveTimerExpired - " + std::to_string(n) + " of 4");
    };
    for (int n = 1; n <= 3; ++n) {
        // The clock moves by one interval at a time and the test waits for that interval's log
        // line before moving on; a single big step might not be seen as separate intervals. The
        // keep-alive time is in seconds and Advance takes milliseconds, hence the factor 1000.
        OSClockSeam::Advance(static_cast<unsigned long>(global_keepaliveTime) * 1000);
        ASSERT_TRUE(WaitFor([&] { return intervals(n); }, kReplyMs)) << n;
    }
    // A line resets the count.
    client.Send("KEEPALIVE,1.0\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    // Without this the lines of the first round would satisfy the waits below at once, and the
    // clock would run ahead of the timer.
    TestConsole().Clear();
    // The count starts again at 1 of 4. Had the KEEPALIVE not reset it, the first interval here
    // would have been the fourth and closed the link.
    for (int n = 1; n <= 4; ++n) {
        OSClockSeam::Advance(static_cast<unsigned long>(global_keepaliveTime) * 1000);
        ASSERT_TRUE(WaitFor([&] { return intervals(n); }, kReplyMs)) << n;
    }
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs));
}


TEST_F(PartnerServerTest, CallEventsAreSentAsTheirLinesWithTheClientsId) {
    CallRecord* r = ListedRecord();
    CallRecord* hidden = NewRecord(false, true);
    OnCallThread([&] {
        // The name has a comma, an apostrophe and quotes. In the expected lines the comma and the
        // apostrophe stay as they are inside the quoted field, and each quote becomes \042, its
        // octal code.
        r->cn = "O'Neil, \"Pat\"";
        r->telephoneNumber = "0301234";
        r->ringTune = 2;
        r->oooCode = 1;
        r->oooText = "back at 3";
        r->confId = "GUID=conf";
        r->autoanswer = true;
        r->is_paging = true;
    });
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    // From here on the lines carry 0000beef before the local id. Reading KEEPALIVEOK first makes
    // sure that the server has taken the NEWCALL before the sends below.
    client.Send("NEWCALL,\"" + Hex(r->localId) + "\",0000beef\nKEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    PCPartner* link = nullptr;
    {
        // The server's object for this client is taken from the station's list of new partners.
        // The cast gives null if the first entry is of another class, which the ASSERT below
        // catches.
        PALock lock("test");
        link = dynamic_cast<PCPartner*>(app.partners_new.FirstObject());
    }
    ASSERT_NE(link, nullptr);
    const std::string pair = "0000beef," + Hex(r->localId);
    // Each case runs one send and gives the line it must produce. A tab in a signal is written as
    // \011, while dialled digits lose whatever is no digit, so "12,3\n4" goes out as 1234. The 2
    // that ends inSETUP is the answer mode for automatic answer with paging. In OUT OF OFFICE the
    // first missing text becomes an empty field and the second is left out.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { link->SendInSetup(r); },
         "inSETUP," + pair + ",\"O'Neil, \\042Pat\\042\",\"0301234\",\"Anna\",\"\",2,1,\"back at 3\",GUID=conf,2"},
        {[&] { link->SendInAlerting(r); }, "inALERTING," + pair},
        {[&] { link->SendInProgress(r, 1, 8, 0); }, "inPROGRESS," + pair + ",1,8,0"},
        {[&] { link->SendInRelease(r, 16); }, "inRELEASE," + pair + ",16"},
        {[&] { link->SendInCallSignal(r, "a\tb"); }, "inSIGNAL," + pair + ",\"a\\011b\""},
        {[&] { link->SendOutSetup(r); },
         "outSETUP," + pair + ",\"O'Neil, \\042Pat\\042\",\"0301234\",\"Anna\",\"\",GUID=conf"},
        {[&] { link->SendOutDigits(r, "12,3\n4"); }, "outDIGITS," + pair + ",1234"},
        {[&] { link->SendOutRelease(r, 1011); }, "outRELEASE," + pair + ",1011"},
        {[&] { link->SendCallOk(r); }, "CALLOK," + pair},
        {[&] { link->SendBlank(r); }, "BLANK," + pair},
        {[&] { link->SendHookState(true); }, "HOOKSTATE,0,0,1"},
        {[&] { link->SendCurrentCall(nullptr); }, "CURRENTCALL,0,00000000"},
        {[&] { link->SendMWI(r, "OUT OF OFFICE", "1", nullptr, nullptr); }, "OUT OF OFFICE," + pair + ",\"1\",\"\""},
        {[&] { link->SendMWI(hidden, "UPDATE ALL INFO", "GUID=x", "Bob", "200"); },
         "UPDATE ALL INFO,," + Hex(hidden->localId) + ",\"GUID=x\",\"Bob\",\"200\""},
    };
    for (const auto& [send, line] : cases) {
        // The sends run on the call-control thread. Reading the line after each one keeps cause
        // and result paired and shows a surplus line in the next case.
        OnCallThread(send);
        EXPECT_EQ(client.Line(), line);
    }
    // Call-independent records have no call lines; a quiet link only hears
    // UPDATE ALL INFO of the events.
    OnCallThread([&] {
        // These two must send nothing. The KEEPALIVE that follows proves it, because a line sent
        // here would be read before its answer.
        link->SendInSetup(hidden);
        link->SendOutRelease(hidden, 1011);
    });
    // The KEEPALIVE goes after QUIET and its answer is read before anything else is sent, so the
    // link is already quiet when the three sends below run.
    client.Send("QUIET,1\n");
    client.Send("KEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    OnCallThread([&] {
        link->SendMWI(r, "AUTO RECORD", "5", "1", nullptr);
        link->SendConfUpdate(r);
        link->SendMWI(r, "UPDATE ALL INFO", "GUID=y", "", "");
    });
    // The first line to arrive is that of the last send, so the two before it were held back.
    EXPECT_EQ(client.Line(), "UPDATE ALL INFO," + pair + ",\"GUID=y\",\"\",\"\"");
}

TEST_F(PartnerServerTest, BusyLampItemsGoToALinkThatAskedForThemAndOnlyWhenTheirLineChanges) {
    const unsigned short port = Listen();
    ScriptedClient client(port);
    client.Send(kLogin);
    client.LinesUpTo("UPDATECOMPLETE");
    client.Send("KEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    PCPartner* link = nullptr;
    {
        PALock lock("test");
        link = dynamic_cast<PCPartner*>(app.partners_new.FirstObject());
    }
    ASSERT_NE(link, nullptr);
    // The item belongs to the test, which plays its keeper here: it changes the state and
    // remembers the line last sent.
    BlfItem item;
    item.type = "ps";
    item.objectId = "C1.1";
    item.name = "Park \"1\"";
    item.number = "701";
    item.state = 1;
    // Sends the item the way its keeper would: the line sent before goes in, and a line that comes
    // back is kept for the next time. An empty result leaves lastSent alone. The KEEPALIVE behind
    // it makes a send that was held back visible at once.
    auto send = [&] {
        OnCallThread([&] {
            const std::string previous = static_cast<const char*>(item.lastSent);
            const std::string sent = link->SendBLFItem(item, previous.c_str());
            if (!sent.empty())
                item.lastSent = sent.c_str();
        });
        client.Send("KEEPALIVE,1\n");
    };
    send();
    EXPECT_EQ(client.Line(), "KEEPALIVEOK") << "no busy lamps before BLFSTART";
    client.Send("BLFSTART\nKEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    // The refused send above left lastSent as it was, so this first line after BLFSTART isn't
    // taken for a repeat.
    send();
    EXPECT_EQ(client.Line(), "BLFITEM,\"ps\",\"C1.1\",\"Park \\0421\\042\",\"701\",\"\",1,0");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    send();
    EXPECT_EQ(client.Line(), "KEEPALIVEOK") << "the same line is not sent twice";
    // Only the state changes, from 1 to 0, and with it one field of the line. That is enough to
    // make the line differ from the last one and be sent.
    item.state = 0;
    send();
    EXPECT_EQ(client.Line(), "BLFITEM,\"ps\",\"C1.1\",\"Park \\0421\\042\",\"701\",\"\",0,0");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    client.Send("QUIET,1\nKEEPALIVE,1\n");
    EXPECT_EQ(client.Line(), "KEEPALIVEOK");
    // The state changes before this send as well, so the silence comes from QUIET and not from an
    // unchanged line.
    item.state = 2;
    send();
    EXPECT_EQ(client.Line(), "KEEPALIVEOK") << "a quiet link hears no busy lamps";
}

TEST_F(PartnerServerTest, TheAnswerModeSaysPickedUpOrAutomaticAnswerWithPaging) {
    struct Case {
        bool pickedUp, autoanswer, paging;
        int mode;
    };
    // Picked up decides first and gives 3 whatever the other flags say. Without it automatic
    // answer gives 1, or 2 together with paging, and paging alone counts for nothing and gives 0.
    const std::vector<Case> cases = {
        {false, false, false, 0}, {false, false, true, 0}, {false, true, false, 1},
        {false, true, true, 2},   {true, true, true, 3},   {true, false, false, 3},
    };
    CallRecord* r = NewRecord();
    for (const Case& c : cases) {
        // The flags are written on the call-control thread, and OnCallThread has finished by the
        // time AnswerMode reads them here.
        OnCallThread([&] {
            r->pickedUp = c.pickedUp;
            r->autoanswer = c.autoanswer;
            r->is_paging = c.paging;
        });
        EXPECT_EQ(PCPartner::AnswerMode(r), c.mode) << c.pickedUp << c.autoanswer << c.paging;
    }
}

// A call that logs what the client's call words ask of it.
class WordCall : public H323CallInterface {
public:
    // The interface wants a plain char*, so the const of the literal is cast away; the text must
    // not be written to.
    char* GetCallId() override { return const_cast<char*>("call-1"); }
    void Connect(const wchar_t*, MSCaps*, const wchar_t*) override { Events().Add("Connect"); }
    void Signal(const char* digits, int) override { Events().Add(std::string("Signal ") + digits); }
    // Logs the first APDU of the service and whether it should go now or with the next message. An
    // operation known by an object identifier is logged by that text, one with a number by its
    // code, so a park reads "SendService 106 now interpretation 2".
    void SendService(H450Service& pdu, bool queue) override {
        auto* apdu = static_cast<APDU*>(pdu.apdus.FirstObject());
        const std::string op =
            apdu == nullptr ? "?" : apdu->Oid() != nullptr ? apdu->Oid() : std::to_string(apdu->code);
        Events().Add("SendService " + op + (queue ? " next" : " now") + " interpretation " +
                     std::to_string(pdu.interpretation));
        // Freed last, because the log line still reads the interpretation; op is a string of its
        // own and doesn't depend on the APDU.
        pdu.Free();
    }
};

// A logged-in client and calls of the call list with a logging call bound.
class PartnerCallWordsTest : public PartnerServerTest {
protected:
    void SetUp() override {
        PartnerServerTest::SetUp();
        // The dump is read up to its end before the link is looked up, so the login is complete
        // and the first Line of a test is the answer to something that the test sent.
        client = std::make_unique<ScriptedClient>(Listen());
        client->Send(kLogin);
        client->LinesUpTo("UPDATECOMPLETE");
        // In service, as the window puts it: the records tell it their
        // events as well.
        PALock lock("test");
        link = dynamic_cast<PCPartner*>(app.partners_new.FirstObject());
        ASSERT_NE(link, nullptr);
        // The lock taken above is held until SetUp ends, so no other thread sees the link missing
        // from both lists or present in both.
        app.partners_new.Remove(link);
        app.partners.Append(link);
    }
    // The order matters here. The link to another station goes first, as a test may have aimed it
    // at a local object. Then the calls are unbound, then the client and the partner list go, and
    // the base clears up the rest. The logging calls are deleted last, when no record is bound to
    // them.
    void TearDown() override {
        app.pots_partner = nullptr;
        OnCallThread([&] {
            for (CallRecord* r : bound) {
                r->Unbind();
                // Some words end the record themselves, as PICKUP does, so only a record that is
                // still live is freed here.
                if (CallRecord::IsLive(r))
                    r->Free();
            }
        });
        client.reset();
        {
            PALock lock("test");
            app.partners.Flush();
        }
        PartnerServerTest::TearDown();
        for (WordCall* c : calls)
            delete c;
    }
    // A listed record with a WordCall bound and the state set by hand, so a test can start in
    // Connected or Presented without a real call setup. Both objects are remembered so that
    // TearDown can unbind and delete them.
    CallRecord* Bound(CallRecord::State state) {
        CallRecord* r = ListedRecord();
        auto* c = new WordCall();
        calls.push_back(c);
        bound.push_back(r);
        OnCallThread([&] {
            r->Bind(c);
            r->state = state;
        });
        return r;
    }
    // The line addressed to r by its local id, as a client that has not
    // named the call writes it.
    static std::string To(const std::string& word, CallRecord* r, const std::string& fields = "") {
        // fields must bring its own leading comma. For local id 0x101, To("PARK", r) gives
        // PARK,"00000101",00000000 and a line feed.
        return word + ",\"" + Hex(r->localId) + "\",00000000" + fields + "\n";
    }
    // Sends the lines and waits until the link has acted on all of them;
    // returns what the link sent meanwhile.
    std::vector<std::string> Run(const std::string& lines) {
        // The KEEPALIVE is a marker: the link works through its lines in order, so its answer
        // comes after all that the given lines made the link send on this connection. Lines passed
        // in must end with a line feed, or the marker would become part of the last one.
        client->Send(lines + "KEEPALIVE,1\n");
        std::vector<std::string> sent;
        // Ends at the marker or at an empty line, which also covers a connection that closed or
        // stayed silent; the result then simply lacks what never came.
        for (std::string line; !(line = client->Line()).empty() && line != "KEEPALIVEOK";)
            sent.push_back(line);
        return sent;
    }
    // The events since the last Clear, the record's address written as R.
    static std::vector<std::string> About(CallRecord* r) {
        // A record's address differs from run to run, so its name is replaced by R to let tests
        // compare with fixed texts. The inner loop goes on until no name is left in the line, as
        // an event may mention the record more than once.
        std::vector<std::string> out;
        const std::string name = Name(r);
        for (std::string line : Events().Lines()) {
            for (size_t at; (at = line.find(name)) != std::string::npos;)
                line.replace(at, name.size(), "R");
            out.push_back(line);
        }
        return out;
    }
    std::unique_ptr<ScriptedClient> client;
    // Only a pointer to the server's object; it is not deleted here.
    PCPartner* link = nullptr;
    // The calls made by Bound, owned by the fixture.
    std::vector<WordCall*> calls;
    std::vector<CallRecord*> bound;
};

TEST_F(PartnerCallWordsTest, EachCallWordRunsItsOperationOnTheCall) {
    // The start of the maker's own operation identifiers. With it the malicious call request and
    // the account code are told apart from operations that have a plain number, such as 106 for
    // park.
    const std::string maker = MakerIdentity::EnterpriseArc();
    const std::string now = " now interpretation 2";
    struct Case {
        const char* what;
        CallRecord::State state;
        const char* word;
        std::string fields;  // after the id pair
        std::vector<std::string> events;
        std::vector<std::string> sent;  // ID stands for the call's local id
        const char* trace;
    };
    // One row per word: the call's state, the fields, then the events, the lines sent back and a
    // piece of the log. Empty lists are checked too, so answering a connected call must really do
    // nothing. The dash in 2-02 is dropped on the way, giving 202.
    const std::vector<Case> cases = {
        {"dial", CallRecord::New, "DIAL", ",\"Bob\",\"2-02\",\"\"",
         {"PostCallDialled R 202", "PostSetCurrent R partner"}, {}, nullptr},
        // Every other partner hears the digits; the link they came from
        // does not.
        {"digits", CallRecord::Connected, "DIALDIGITS", ",\"5\"",
         {"PostCallDialled R 5", "SendOutDigits q R 5", "Signal 5", "PostDialDigit 5", "PostSetCurrent R partner"},
         {}, nullptr},
        {"answer", CallRecord::Presented, "CONNECT", "", {"Connect", "SendOutConnect q R", "PostCallState R 7"},
         {"outCONNECT,,ID"}, "SendConnect Atone=0"},
        {"answer a connected call", CallRecord::Connected, "CONNECT", "", {}, {}, nullptr},
        {"answer with tone", CallRecord::Presented, "CONNECT_TONE", "",
         {"Connect", "SendOutConnect q R", "PostCallState R 7"}, {"outCONNECT,,ID"}, "SendConnect Atone=1"},
        {"answer a connected call with tone", CallRecord::Connected, "CONNECT_TONE", "", {}, {}, nullptr},
        {"malicious call", CallRecord::Connected, "MCIDREQUEST", "", {"SendService " + maker + ".2.23" + now}, {},
         nullptr},
        {"park", CallRecord::Connected, "PARK", ",\"Park 1\",\"Bob\",2", {"SendService 106" + now}, {}, nullptr},
        {"park, fields missing", CallRecord::Connected, "PARK", "", {"SendService 106" + now}, {}, nullptr},
        {"voicemail", CallRecord::Connected, "SENDTOVOICEMAIL", "", {"SendService 80" + now}, {}, nullptr},
        {"account code", CallRecord::Connected, "ACCOUNTCODE", ",\"4711\"", {"SendService " + maker + ".2.2" + now},
         {}, nullptr},
        {"conference without a second call", CallRecord::Connected, "CONFERENCE", "", {}, {},
         "Conference - no other call"},
    };
    // A second partner that follows the station; its events carry the name q. It shows which
    // operations are passed on to the other partners, and that the client who asked isn't among
    // those told of its own digits.
    RecordingServerLink other{"q"};
    {
        PALock lock("test");
        app.partners.Append(&other);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = Bound(c.state);
        // Cleared after the record is made and bound, so the comparison holds just what the word
        // itself caused.
        Events().Clear();
        TestConsole().Clear();
        std::vector<std::string> sent = Run(To(c.word, r, c.fields));
        EXPECT_EQ(About(r), c.events);
        std::vector<std::string> expected = c.sent;
        // Each expected line in the table must contain ID: for one without it find returns npos
        // and replace throws.
        for (std::string& line : expected)
            line.replace(line.find("ID"), 2, Hex(r->localId));
        EXPECT_EQ(sent, expected);
        if (c.trace != nullptr)
            EXPECT_TRUE(TestConsole().Contains(c.trace)) << TestConsole().Text();
        EXPECT_FALSE(TestConsole().Contains("UNRECOGNISED"));
        // The next case's call is the only one.
        OnCallThread([&] {
            // Leaving the record listed would give the conference row a second call to join, and
            // its log text about no other call would not appear.
            PALock lock("test");
            app.call_list.Remove(r);
        });
    }
    PALock lock("test");
    // The partner is a local object and must leave the list before it goes out of scope.
    app.partners.Remove(&other);
}

TEST_F(PartnerCallWordsTest, DigitsForACallHeldByAnotherStationAreConfirmed) {
    // This station follows another one's calls itself: the digits go on to
    // that station, and the client hears that they were taken.
    RecordingClientLink upstream;
    app.pots_partner = &upstream;
    CallRecord* r = Bound(CallRecord::Connected);
    Events().Clear();
    // Compared with the digits case above, the local call gets no Signal. The digits go to the
    // upstream link as DialDigits instead, and the client is told by CALLOK, which isn't sent when
    // the station dials itself.
    EXPECT_EQ(Run(To("DIALDIGITS", r, ",\"7\"")), std::vector<std::string>{"CALLOK,," + Hex(r->localId)});
    EXPECT_EQ(About(r), (std::vector<std::string>{"PostCallDialled R 7", "DialDigits R 7", "PostDialDigit 7",
                                                  "PostSetCurrent R partner"}));
    // TearDown clears the pointer as well, but that runs after the local upstream object has gone.
    app.pots_partner = nullptr;
}

TEST_F(PartnerCallWordsTest, PickupAsksForTheCallRingingElsewhereAndEndsTheRecord) {
    // The station's directed pickup asks the PBX for the call; the call
    // picked up arrives as a new one.
    CallRecord* r = Bound(CallRecord::New);
    Run(To("PICKUP", r, ",\"Bob\",\"201\",3"));
    // Run has returned, so the word has been carried out and the record can be checked without
    // waiting.
    EXPECT_TRUE(CallRecord::IsFreed(r));
    EXPECT_TRUE(TestConsole().Contains("SS_Pickup::Pickup - cic=")) << TestConsole().Text();
    // One pickup at a time.
    CallRecord* second = Bound(CallRecord::New);
    Run(To("PICKUP", second, ",\"Bob\",\"201\",3"));
    // The first request is still open, as no PBX answers it here, and that is why the second is
    // turned down. Its record ends all the same.
    EXPECT_TRUE(TestConsole().Contains("SS_Pickup::Pickup - incorrect state 1"));
    EXPECT_TRUE(CallRecord::IsFreed(second));

    // Following another station, that station picks the call up.
    RecordingClientLink upstream;
    app.pots_partner = &upstream;
    CallRecord* third = Bound(CallRecord::New);
    Events().Clear();
    Run(To("PICKUP", third, ",\"Bob\",\"201\",99999999999"));
    // The number 99999999999 doesn't fit an int and arrives as 2147483647, the largest one.
    EXPECT_EQ(Events().Count("Pickup " + Name(third) + " Bob,201,2147483647"), 1);
    EXPECT_TRUE(CallRecord::IsFreed(third));
    app.pots_partner = nullptr;
}

TEST_F(PartnerCallWordsTest, TheWordsCarryTheirTextsAndBoundedNumbers) {
    CallRecord* r = Bound(CallRecord::New);
    // On the wire a quote inside a field is written as \042 and comes out as a quote again, and
    // the comma after it stays within the quoted field. In the number the plus turns into 00 and
    // the space is dropped.
    EXPECT_EQ(Run(To("DIAL", r, ",\"Bob \\042B\\042, jr\",\"+49 30\",\"!Service\"")), std::vector<std::string>{});
    EXPECT_EQ(r->cn, UString("Bob \"B\", jr"));
    EXPECT_EQ(r->telephoneNumber, UString("004930"));
    EXPECT_EQ(r->destination, UString("!Service"));

    // A park is asked once; numbers past an int are clamped, and a field
    // that is no number reads 0.
    OnCallThread([&] { r->state = CallRecord::Connected; });
    Events().Clear();
    // Both PARK lines go in one write, so the second arrives while the first is still unanswered.
    // It sends no service, and cpState stays at 1.
    Run(To("PARK", r, ",\"Park 1\",\"Bob\",99999999999999999999999") + To("PARK", r, ",\"Park 1\",\"Bob\",2"));
    EXPECT_EQ(Events().Matching("SendService").size(), 1u);
    EXPECT_EQ(r->cpState, 1);
    Events().Clear();
    // The first line clamps one number at each end of the int range. The second has a field that
    // is no number and lacks the other altogether; both read as 0.
    Run("WRAPUPDONE,\"\",00000000,99999999999999999999,-99999999999999999999\nWRAPUPDONE,\"\",00000000,x\n");
    EXPECT_EQ(Events().Matching("PostWrapUpDone"),
              (std::vector<std::string>{"PostWrapUpDone 2147483647 -2147483648", "PostWrapUpDone 0 0"}));

    // RECORD starts the leg that dials the recorder with the client's
    // number, and a second RECORD ends it.
    Run(To("RECORD", r, ",\"Rec\",\"5000\""));
    // ASSERT, because the first object of the list is used right after.
    ASSERT_EQ(r->conference.ListLength(), 1);
    auto* leg = static_cast<CallRecord*>(r->conference.FirstObject());
    EXPECT_TRUE(leg->recordingLeg);
    EXPECT_EQ(leg->telephoneNumber, UString("5000"));
    // The client gave only the name and the number; the destination is added by the station and
    // marks the leg as going to the recorder.
    EXPECT_EQ(leg->destination, UString("!LeaveRecording"));
    Run(To("RECORD", r, ",\"Rec\",\"5000\""));
    EXPECT_TRUE(CallRecord::IsFreed(leg));
}

TEST_F(PartnerCallWordsTest, WordsForACallNotFoundOrEndedDoNothing) {
    CallRecord* ended = Bound(CallRecord::Connected);
    CallRecord* unlisted = NewRecord();
    OnCallThread([&] { ended->Free(); });
    Events().Clear();
    TestConsole().Clear();
    std::string lines;
    for (const char* word : {"DIAL", "DIALDIGITS", "CONNECT", "CONNECT_TONE", "MCIDREQUEST", "PARK", "PICKUP",
                             "SENDTOVOICEMAIL", "RECORD", "ACCOUNTCODE", "CONFERENCE", "BLANK", "UNBLANK"}) {
        // Each word is sent three ways: for a call that has ended, for one outside the call list,
        // and with a client id that no NEWCALL introduced. The extra fields let a word get past
        // its own parsing, so that the lookup is what stops it.
        lines += To(word, ended, ",\"1\",\"2\",3");
        lines += To(word, unlisted, ",\"1\",\"2\",3");
        lines += std::string(word) + ",\"\",0000abcd,\"1\",\"2\",3\n";
    }
    // Nothing answers them: the keep-alive's answer is the next line.
    Run(lines);
    // The events were cleared after the record was freed, so an empty list means that none of
    // these lines touched a call.
    EXPECT_EQ(Events().Lines(), std::vector<std::string>{});
    EXPECT_FALSE(TestConsole().Contains("UNRECOGNISED"));
    EXPECT_FALSE(TestConsole().Contains("Sending startBlanking"));
}

TEST_F(PartnerCallWordsTest, BlankOnAConferenceLegBlanksTheMasterAndEveryMember) {
    const std::string extended =
        "SendService " + std::string(MakerIdentity::EnterpriseArc()) + ".2.25 now interpretation 2";
    CallRecord* master = Bound(CallRecord::Connected);
    CallRecord* leg = Bound(CallRecord::Connected);
    CallRecord* other = Bound(CallRecord::Connected);
    // Builds a conference by hand with master at its head and two members, each tied both ways.
    OnCallThread([&] {
        master->conference.Append(leg);
        master->conference.Append(other);
        leg->bonded = master;
        other->bonded = master;
    });
    Events().Clear();
    // Sent without a KEEPALIVE, since the word has an answer of its own to wait for. That answer
    // names the master although the line addressed a member.
    client->Send(To("BLANK", leg));
    EXPECT_EQ(client->Line(), "BLANK,," + Hex(master->localId));
    EXPECT_TRUE(master->blanking);
    EXPECT_TRUE(leg->blanking);
    EXPECT_TRUE(other->blanking);
    // One service for each of the three calls, but the display is updated only once for the whole
    // conference.
    EXPECT_EQ(Events().Count(extended), 3);
    EXPECT_EQ(Events().Count("PostUpdateDisplay " + Name(nullptr)), 1);
    EXPECT_TRUE(TestConsole().Contains("PCPartner::Command - Sending startBlanking to " + Name(master)));

    Events().Clear();
    // This time the other member is addressed; the result is again that of the whole conference.
    // The same operation is sent as for BLANK.
    client->Send(To("UNBLANK", other));
    EXPECT_EQ(client->Line(), "UNBLANK,," + Hex(master->localId));
    EXPECT_FALSE(master->blanking);
    EXPECT_FALSE(leg->blanking);
    EXPECT_FALSE(other->blanking);
    EXPECT_EQ(Events().Count(extended), 3);
    EXPECT_TRUE(TestConsole().Contains("PCPartner::Command - Sending stopBlanking to " + Name(master)));
    OnCallThread([&] {
        // The ties are taken apart before TearDown frees the records one by one.
        master->conference.Flush();
        leg->bonded = nullptr;
        other->bonded = nullptr;
    });
}

TEST_F(PartnerCallWordsTest, ConferenceJoinsTheCallWithTheOtherCall) {
    CallRecord* a = Bound(CallRecord::Connected);
    CallRecord* b = Bound(CallRecord::Connected);
    Run(To("CONFERENCE", a));
    // The call that the word addresses becomes the member and the other call the head of the
    // conference.
    EXPECT_EQ(a->bonded, b);
    EXPECT_EQ(b->conference.ListLength(), 1);
    // And a second CONFERENCE separates them again.
    Run(To("CONFERENCE", b));
    // Here the word addressed the head and not the member, and the two are separated all the same.
    EXPECT_EQ(a->bonded, nullptr);
    EXPECT_EQ(b->conference.ListLength(), 0);
}

// ---- hostile peers ----------------------------------------------------------------

constexpr unsigned long kStranger = 0x7F000007;

// Counts without overlap, as the search goes on behind each match. what must not be empty: the
// search would then find it at the same place again and again and never end.
int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Writes everything it can without ever reading; stops when the station
// ends the connection.
void WriteWithoutReading(ScriptedClient& client, const std::string& bytes) {
    // A send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the SIGPIPE
    // would end the test program.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(client.socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Adds a balance of buffers to the partner tests: the free ones are counted before a listener
// exists, and ExpectEverythingBack compares with that count once the hostile client has gone.
class HostilePeerTest : public PartnerServerTest {
protected:
    void SetUp() override {
        PartnerServerTest::SetUp();
        freeAtStart = FreeBuffers();
    }
    void TearDown() override {
        PartnerServerTest::TearDown();
        // Static like the other limits, so one test's small queue must not reach the next.
        PCPartner::maxQueued = 32768;
    }
    int Pending() { return listener->Pending(); }
    // Moves the kernel's clock by ms and waits until the call-control
    // thread's timers due by then have run: a timer armed now for ms has.
    void AdvanceAndSettle(uint32_t ms) {
        // The flag lives on this stack frame and the timer's callback writes to it, so the
        // function must not return before the timer is deleted. Its address travels in the
        // callback's object argument by a cast and is no OSObj.
        std::atomic<bool> fired{false};
        OSTimerTrigger* mark = nullptr;
        OnCallThread([&] {
            // The timer is armed before the clock moves, so it falls due exactly when ms have
            // passed. Armed afterwards, it would wait for time that a frozen clock doesn't give.
            mark = new OSTimerTrigger(ms, 1);
            mark->SetCallback([](OSObj* self, void*, unsigned long) {
                reinterpret_cast<std::atomic<bool>*>(self)->store(true);
            }, reinterpret_cast<OSObj*>(&fired), nullptr, 0);
            mark->SetTimer(ms);
        });
        OSClockSeam::Advance(ms);
        EXPECT_TRUE(WaitFor([&] { return fired.load(); }, kReplyMs));
        // Deleted on the thread that made it and runs it.
        OnCallThread([&] { delete mark; });
    }
    // The station is left as it was found: no link, the pools full again.
    // The clock runs again: links and sockets go on timers of 1 ms.
    void ExpectEverythingBack() {
        // The checks follow the way things are released: links first, then connections still
        // pending, then the buffers. Each is polled, as the releases happen on other threads.
        OSClockSeam::Reset();
        EXPECT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs)) << Links();
        EXPECT_TRUE(WaitFor([&] { return Pending() == 0; }, kReplyMs)) << Pending();
        EXPECT_TRUE(WaitFor([&] { return FreeBuffers() == freeAtStart; }, kReplyMs))
            << FreeBuffers() << " free, " << freeAtStart << " at the start";
    }
    int freeAtStart = 0;
};

TEST_F(HostilePeerTest, AHundredThousandLinesBeforeLoginCloseTheLinkAndTheNextStationLogsIn) {
    const unsigned short port = Listen();
    {
        ScriptedClient flood(port);
        ASSERT_TRUE(flood.connected);
        std::string lines;
        // 100000 lines of two bytes each, none of them a login. The result of the write isn't
        // checked, as the station is expected to close in the middle of it.
        for (int i = 0; i < 100000; ++i)
            lines += "X\n";
        WriteWithoutReading(flood, lines);
        EXPECT_TRUE(flood.Closed());
    }
    EXPECT_TRUE(TestConsole().Contains("more lines before login than a login needs")) << TestConsole().Text();
    // Each answer leaves one SendBuffer line in the log, so their number bounds what the flood
    // made the station send.
    EXPECT_LE(Occurrences(TestConsole().Text(), "SendBuffer to 127.0.0.1"), PCPartner::kMaxLinesBeforeLogin)
        << "a stranger is answered a few times, not once per line";
    ASSERT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs));
    {
        // Comes from the same address as the flood and still gets in at once, so the closed link
        // leaves nothing behind that holds this login back.
        ScriptedClient station(port);
        station.Send(kLogin);
        EXPECT_EQ(station.LinesUpTo("UPDATECOMPLETE").back(), "UPDATECOMPLETE");
    }
    ExpectEverythingBack();
}

TEST_F(HostilePeerTest, ALoggedInPeerThatDoesNotReadIsClosed) {
    // A small queue limit, so that it is reached soon.
    PCPartner::maxQueued = 8192;
    const unsigned short port = Listen();
    {
        ScriptedClient reader(port);
        // Keeps the client's side from taking in much by itself, so the unread answers pile up at
        // the station, where the limit applies.
        reader.socket.SetReceiveBuffer(2048);
        reader.Send(kLogin);
        reader.LinesUpTo("UPDATECOMPLETE");
        std::string lines;
        // Each request is answered by 36 bytes, the request's 30 characters with ",0171" and a
        // line feed, so answering all 40000 would take 1,440,000 bytes.
        for (int i = 0; i < 40000; ++i)
            lines += "GET,User,mobileTelephoneNumber\n";
        WriteWithoutReading(reader, lines);
        EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("the peer does not read what it is sent"); }, kReplyMs))
            << TestConsole().Text();
        // Closed reads off what had still been sent and then finds the end.
        EXPECT_TRUE(reader.Closed());
    }
    ExpectEverythingBack();
}

TEST_F(HostilePeerTest, AConnectionThatDoesNotLogInWithinThirtySecondsIsClosed) {
    // Frozen before the listener exists, so that time passes only when the test moves the clock
    // and the limit can be checked to the millisecond.
    OSClockSeam::Freeze();
    const unsigned short port = Listen();
    ScriptedClient silent(port), trickle(port), station(port);
    station.Send(kLogin);
    station.LinesUpTo("UPDATECOMPLETE");
    // All three must be links before the clock moves; the limit of one accepted later would start
    // later and end after the thirty seconds.
    ASSERT_TRUE(WaitFor([&] { return Links() == 3; }, kReplyMs));
    // One byte a second is no login either.
    for (int second = 1; second < 30; ++second) {
        // 29 rounds make 29000 ms, the next step brings 29999 and the last one 30000. The bytes
        // never form a line, so they show that traffic alone does not extend the time.
        trickle.Send("K");
        AdvanceAndSettle(1000);
    }
    AdvanceAndSettle(999);
    EXPECT_FALSE(silent.Waiting()) << "closed before its thirty seconds";
    EXPECT_FALSE(trickle.Waiting());
    AdvanceAndSettle(1);
    EXPECT_TRUE(silent.Closed());
    EXPECT_TRUE(trickle.Closed());
    // The station that logged in stays.
    station.Send("KEEPALIVE,1.0\n");
    EXPECT_EQ(station.Line(), "KEEPALIVEOK");
    OSClockSeam::Reset();
    // The clock must run again for the two closed links to go, and the one left is the station's.
    EXPECT_TRUE(WaitFor([&] { return Links() == 1; }, kReplyMs));
}

TEST_F(HostilePeerTest, FiftyWrongCodesTakeMoreThanAMinuteWhileAnotherAddressGetsInAtOnce) {
    PartnerLoginGate::firstDelayMs = 1000;
    PartnerLoginGate::longestDelayMs = 60000;
    // The delays, not the login's time limit, are under test here.
    PCPartnerListener::limits.pendingTimeLimitMs = 0;
    OSClockSeam::Freeze();
    const unsigned short port = Listen();
    const std::string wrong = "LOGIN,\"x\",\"y\",\"8642\"\n";
    uint64_t waited = 0;
    std::unique_ptr<ScriptedClient> guesser;
    for (int attempt = 1; attempt <= 50; ++attempt) {
        // The link closes after kMaxFailedLogins failures, so attempts 1, 4, 7 and so on need a
        // new connection. The delay goes on growing across them, which shows that it belongs to
        // the address and not to the link.
        if ((attempt - 1) % PCPartner::kMaxFailedLogins == 0) {
            if (guesser)
                EXPECT_TRUE(guesser->Closed()) << "the third failure closes the link";
            guesser = std::make_unique<ScriptedClient>(port, kStranger);
            ASSERT_TRUE(guesser->connected);
        }
        guesser->Send(wrong);
        // Doubling from a second, up to a minute, after the first failure.
        const uint32_t delay = attempt == 1 ? 0 : std::min<uint32_t>(1000u << std::min(attempt - 2, 16), 60000);
        // Attempt 2 waits 1000 ms, attempt 3 waits 2000, attempt 7 waits 32000; attempt 8 would
        // need 64000 and is held at 60000. The shift is limited to 16 because attempt 50 would
        // otherwise shift a 32-bit number by 48, which is undefined.
        if (delay > 0) {
            // The server must have read this attempt before the clock moves, or its delay would
            // start only after the step and the answer would come too late.
            ASSERT_TRUE(WaitFor([&] {
                return Occurrences(TestConsole().Text(), "ProcessFrame from 127.0.0.7") == attempt;
            }, kReplyMs));
            // One millisecond short of the delay there must be no answer, and the one added below
            // must bring it. Together they pin the delay exactly.
            AdvanceAndSettle(delay - 1);
            ASSERT_FALSE(guesser->Waiting()) << "attempt " << attempt << " answered before " << delay << " ms";
            OSClockSeam::Advance(1);
            waited += delay;
        }
        ASSERT_EQ(guesser->Line(), "notAuthenticated") << attempt;
    }
    // Attempts 2 to 7 alone add up to 63 seconds, so this holds long before the fiftieth.
    EXPECT_GE(waited, 60000u);
    EXPECT_EQ(Occurrences(TestConsole().Text(), "failed login from 127.0.0.7"), 1) << "one line for the burst";

    // Another address, with the right code, is not held back at all.
    {
        ScriptedClient station(port);
        station.Send(kLogin);
        // The clock stands still here, so an answer can come only if this address has no delay at
        // all.
        EXPECT_EQ(station.Line().rfind("LOGGED IN AS,", 0), 0u);
    }
    // The right code from the guessing address, once its minute has passed.
    ScriptedClient late(port, kStranger);
    late.Send(kLogin);
    // The 51st line read from the guessing address: 50 wrong codes and this right one. As before,
    // the clock waits until the server has it.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(TestConsole().Text(), "ProcessFrame from 127.0.0.7") == 51; },
                        kReplyMs));
    AdvanceAndSettle(59999);
    EXPECT_FALSE(late.Waiting());
    OSClockSeam::Advance(1);
    EXPECT_EQ(late.Line().rfind("LOGGED IN AS,", 0), 0u);
    // The count of the whole burst is logged in one line after the address has logged in, in place
    // of a line for each failure.
    EXPECT_TRUE(TestConsole().Contains("50 failed logins from 127.0.0.7 in its burst")) << TestConsole().Text();
    EXPECT_FALSE(TestConsole().Contains("8642")) << "codes are never logged";
}

// The partner tests over TLS. The certificates are made once for the suite and shared, while the
// TLS setup of the station is repeated for each test.
class SecurePartnerServerTest : public PartnerServerTest {
protected:
    static void SetUpTestSuite() { certs = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        PartnerServerTest::SetUp();
        ASSERT_EQ("", certs->Failure());
        ASSERT_TRUE(SSLInfo::Initialise(certs->Cert("station").c_str(), certs->Key("station").c_str(),
                                        certs->CaFile().c_str()));
    }
    void TearDown() override {
        PartnerServerTest::TearDown();
        // The silent connection tests raise this timeout; here it returns to its usual value for
        // the tests that follow.
        SSLInfo::handshake_timeout.store(10000);
    }
    // The arguments for a client that checks the station's certificate against the test CA and,
    // through -verify_return_error, gives up if that fails. With a name it also presents that
    // certificate; without one it shows none. -quiet keeps session details out of the output.
    std::vector<std::string> SClient(unsigned short port, const std::string& name = "") {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-quiet", "-CAfile", certs->CaFile(), "-verify_return_error"};
        if (!name.empty()) {
            argv.insert(argv.end(), {"-cert", certs->Cert(name), "-key", certs->Key(name)});
        }
        return argv;
    }
    static TestCertificates* certs;
};

TestCertificates* SecurePartnerServerTest::certs = nullptr;

TEST_F(SecurePartnerServerTest, OpensslClientLogsInOverTls) {
    const unsigned short port = Listen(true);
    // The client is a separate program with a TLS stack of its own, so the login is checked
    // against something other than the station's own client code.
    ChildProcess client(SClient(port));
    ASSERT_TRUE(client.Write(kLogin));
    EXPECT_TRUE(client.WaitForLine("UPDATECOMPLETE", kReplyMs)) << client.Output() << TestConsole().Text();
    EXPECT_NE(client.Output().find("LOGGED IN AS,\"GUID=u1\""), std::string::npos);
}

TEST_F(SecurePartnerServerTest, WithClientCertificatesOnlyAVerifiedStationGetsIn) {
    // Set before the listener is made, and put back by the base TearDown.
    global_partnerClientCertificates = true;
    const unsigned short port = Listen(true);
    {
        ChildProcess stranger(SClient(port, "stranger"));
        // The result is not asserted: the station may have refused the handshake before the line
        // is written.
        stranger.Write(kLogin);
        EXPECT_NE(stranger.Wait(kReplyMs), 0);
        EXPECT_EQ(stranger.Output().find("LOGGED IN AS"), std::string::npos) << stranger.Output();
    }
    {
        ChildProcess anonymous(SClient(port));
        anonymous.Write(kLogin);
        anonymous.Wait(kReplyMs);
        // Only the output counts here. The exit status is left open, as what matters is that no
        // login answer came through.
        EXPECT_EQ(anonymous.Output().find("LOGGED IN AS"), std::string::npos) << anonymous.Output();
    }
    ChildProcess peer(SClient(port, "peer"));
    ASSERT_TRUE(peer.Write(kLogin));
    EXPECT_TRUE(peer.WaitForLine("UPDATECOMPLETE", kReplyMs)) << peer.Output() << TestConsole().Text();
}

TEST_F(SecurePartnerServerTest, ASilentConnectionDelaysNeitherACallNorAnotherLogin) {
    // Its handshake would end only when the kernel's clock passes this.
    SSLInfo::handshake_timeout.store(600000);
    const unsigned short port = Listen(true);
    PlainSocket silent(SOCK_STREAM);
    ASSERT_TRUE(silent.Connect(port));
    // The log line shows that the station has begun the handshake that will not go on. The checks
    // below would mean little if they ran before it.
    ASSERT_TRUE(WaitFor([] { return TestConsole().Contains("_ListenQCallback - start SSL"); }, kReplyMs));

    // A call goes through its operations on the call-control thread.
    CallRecord* r = NewRecord();
    // The message must travel to the call-control thread and be carried out there. If the
    // handshake held that thread, Drain would not come back and the record would not be freed.
    ASSERT_TRUE(r->PostCallMessage(CallMsg::Disconnect, nullptr, nullptr, nullptr, nullptr, 0));
    Drain();
    EXPECT_TRUE(CallRecord::IsFreed(r));

    ChildProcess client(SClient(port));
    ASSERT_TRUE(client.Write(kLogin));
    EXPECT_TRUE(client.WaitForLine("UPDATECOMPLETE", kReplyMs)) << client.Output();
    // Shows that the silent handshake was still waiting while the login went through, so the two
    // ran side by side and not one after the other.
    EXPECT_FALSE(TestConsole().Contains("no handshake within"));
    EXPECT_EQ(Links(), 1) << "the silent connection is no link";
}

TEST_F(SecurePartnerServerTest, FiveHundredSilentConnectionsKeepNeitherAStationOutNorThePools) {
    // The silent handshakes stay pending until their sockets close: with
    // the usual 10 s a slow machine saw them end before it looked.
    SSLInfo::handshake_timeout.store(600000);
    // Taken before the listener is made, for the comparison at the end.
    const int freeAtStart = FreeBuffers();
    const unsigned short port = Listen(true);
    {
        std::vector<std::unique_ptr<PlainSocket>> silent;
        for (int i = 0; i < 500; ++i) {
            silent.push_back(std::make_unique<PlainSocket>(SOCK_STREAM));
            ASSERT_TRUE(silent.back()->ConnectFrom(kStranger, port)) << i;
        }
        const int share = PCPartnerListener::limits.maxPendingPerSource;
        // Just the share of one source stays pending out of the 500; waiting for the exact number
        // also gives the listener time to work through the connections.
        EXPECT_TRUE(WaitFor([&] { return listener->Pending() == share; }, kReplyMs)) << listener->Pending();
        {
            ChildProcess client(SClient(port));
            ASSERT_TRUE(client.Write(kLogin));
            EXPECT_TRUE(client.WaitForLine("UPDATECOMPLETE", kReplyMs)) << client.Output();
        }
        // The station's login neither pushed out a pending connection nor made room for another.
        EXPECT_EQ(listener->Pending(), share);
    }
    // The block's end closed all the silent sockets, which ends their handshakes without waiting
    // for the long timeout.
    EXPECT_TRUE(WaitFor([&] { return Links() == 0 && listener->Pending() == 0; }, kReplyMs));
    EXPECT_TRUE(WaitFor([&] { return FreeBuffers() == freeAtStart; }, kReplyMs))
        << FreeBuffers() << " free, " << freeAtStart << " at the start";
}

}  // namespace

namespace {

// The station's microphone as the partner's audio reaches it: keeps every
// buffer its remote audio hands it, unfreed until the test lets them go.
class HoldingMicrophone : public MediaDevice {
public:
    // Takes over the buffer. The lock is there because buffers arrive on another thread than the
    // one on which the test counts and reads them.
    void SendBuffer(OSBuf* buf) override {
        std::lock_guard<std::mutex> lock(m);
        held.push_back(buf);
    }
    size_t Held() {
        std::lock_guard<std::mutex> lock(m);
        return held.size();
    }
    std::string Bytes(size_t i) {
        // Returns a copy, so the text stays valid after Release. i must be below Held(), which
        // isn't checked here.
        std::lock_guard<std::mutex> lock(m);
        return std::string(reinterpret_cast<char*>(held[i]->data), held[i]->length);
    }
    void Release() {
        // Freeing is what tells the sender that a buffer is done with, so this is also how a test
        // lets the next frames pass.
        std::lock_guard<std::mutex> lock(m);
        for (OSBuf* b : held)
            b->Free();
        held.clear();
    }
    ~HoldingMicrophone() override { Release(); }

private:
    std::mutex m;
    std::vector<OSBuf*> held;
};

// The station's speaker: what the call plays goes to its remote audio.
class RemoteSpeaker : public MediaDevice {
public:
    // Hands the bytes to the peer of the speaker's remote audio as one buffer. The test calls it
    // on the call-control thread, after checking that remote audio is bound.
    void Play(const std::string& bytes) {
        OSBuf* buf = OSBuf::Alloc(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        remoteIO.Peer()->DataIndication(buf);
    }
};

}  // namespace

TEST_F(PartnerServerTest, TheCallsAudioCrossesABinaryLinkBothWaysWithinItsFlowControl) {
    HoldingMicrophone microphone;
    RemoteSpeaker speaker;
    // Both devices are local to the test, so the station has to let go of them again before the
    // end.
    OnCallThread([&] {
        app.microphone = &microphone;
        app.speaker = &speaker;
    });
    // The bindings change on the call-control thread; read them there.
    auto remote = [&](MediaDevice& device) {
        bool bound = false;
        OnCallThread([&] { bound = device.HasRemoteAudio(); });
        return bound;
    };
    CallRecord* call = ListedRecord();
    const unsigned short port = Listen();
    {
        ScriptedClient client(port);
        client.Send(kLogin);
        client.LinesUpTo("UPDATECOMPLETE");
        // In text mode the link has no audio to give.
        client.Send("CURRENTCALL,\"" + Hex(call->localId) + "\",0000abcd\nKEEPALIVE,1\n");
        EXPECT_EQ(client.Line(), "KEEPALIVEOK");
        // The same CURRENTCALL is sent again after the switch to binary and then binds the
        // devices, so it is the mode and not the word that makes the difference.
        EXPECT_FALSE(remote(microphone));
        client.Send("BINARY\n");
        EXPECT_EQ(client.Line(), "BINARY");
        client.SendFrame("CURRENTCALL,\"" + Hex(call->localId) + "\",0000abcd\nKEEPALIVE,1\n");
        EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
        EXPECT_TRUE(remote(microphone));
        EXPECT_TRUE(remote(speaker));
        EXPECT_TRUE(TestConsole().Contains("**** Partner current call - SetRemoteAudio input audioReceiver"));

        // The client's audio reaches the microphone stamped; at most six
        // frames are held in flight, the rest are dropped.
        std::string block(960, '\0');
        // The first byte numbers the frames from 0 to 7, so the microphone's buffers tell which of
        // them got through.
        for (int i = 0; i < 8; ++i) {
            block[0] = static_cast<char>(i);
            client.SendFrame(block, 1);
        }
        // A text frame behind the audio. Its answer shows that all eight were dealt with, so the
        // count can be checked without waiting.
        client.SendFrame("KEEPALIVE,1\n");
        EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
        ASSERT_EQ(microphone.Held(), 6u);
        uint32_t stamp = 0;
        // Each buffer starts with a four-byte stamp, then comes the audio: 4 + 960 = 964 bytes.
        // The second buffer's stamp is 240.
        std::memcpy(&stamp, microphone.Bytes(1).data(), 4);
        EXPECT_EQ(stamp, 240u);
        // The sixth buffer holds frame 5, so the first six passed in order and frames 6 and 7 were
        // the ones dropped.
        EXPECT_EQ(microphone.Bytes(5).substr(4, 1), std::string(1, '\x05'));
        EXPECT_EQ(microphone.Bytes(5).size(), 964u);
        // Let go of them: the next frame passes again.
        microphone.Release();
        client.SendFrame(block, 1);
        client.SendFrame("KEEPALIVE,1\n");
        EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
        // One and not three: the two dropped frames were not kept back to follow later.
        EXPECT_EQ(microphone.Held(), 1u);

        // What the call plays reaches the client as it was.
        const std::string played(960, '\x21');
        OnCallThread([&] { speaker.Play(played); });
        // Arrives as a frame of type 1 with just the played bytes; in this direction no stamp is
        // added.
        EXPECT_EQ(client.Frame(1), played);

        // CURRENTCALL without a call takes back what this link set.
        client.SendFrame("CURRENTCALL,\"\",00000000\nKEEPALIVE,1\n");
        EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
        EXPECT_FALSE(remote(microphone));
        EXPECT_FALSE(remote(speaker));
        // Bound once more, so that the link ends with its audio in place and the end itself has
        // something to take back.
        client.SendFrame("CURRENTCALL,\"" + Hex(call->localId) + "\",0000abcd\nKEEPALIVE,1\n");
        EXPECT_EQ(client.Frame(), "KEEPALIVEOK\n");
        EXPECT_TRUE(remote(microphone));
    }
    // The link's end takes its audio paths off the devices.
    EXPECT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs));
    // Both start as true, so the checks below pass only if the lambda really read the devices.
    bool input = true, output = true;
    OnCallThread([&] {
        input = microphone.HasRemoteAudio();
        output = speaker.HasRemoteAudio();
        app.microphone = nullptr;
        app.speaker = nullptr;
    });
    EXPECT_FALSE(input);
    EXPECT_FALSE(output);
    microphone.Release();
}

namespace {

// Three people in LDIF form, where a blank line ends each entry. The look-up test expects exactly
// three, so an entry added here changes that number.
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

// A relay message is one byte of operation, the session id in four bytes with the highest first,
// and then the data. Session 7 is written as 00 00 00 07.
std::string RelayMessage(int op, uint32_t session, const std::string& bytes = "") {
    std::string m(1, static_cast<char>(op));
    for (int shift = 24; shift >= 0; shift -= 8)
        m += static_cast<char>(session >> shift);
    return m + bytes;
}

// Reads back the id that RelayMessage wrote. The message must have at least five bytes; the cast
// keeps bytes above 127 from being extended with their sign.
uint32_t SessionOf(const std::string& message) {
    uint32_t id = 0;
    for (int i = 1; i <= 4; ++i)
        id = id << 8 | static_cast<unsigned char>(message[i]);
    return id;
}

// The station of a partner client that relays its directory traffic: the
// test plays it, so that the server's side of the relay meets a real
// directory client and a real directory server.
class DirectoryRelayTest : public PartnerServerTest {
protected:
    // One directory server for the whole suite; the tests here only read from it.
    static void SetUpTestSuite() { slapd = new SlapdServer(kDirectoryEntries); }
    static void TearDownTestSuite() {
        delete slapd;
        slapd = nullptr;
    }
    void SetUp() override {
        PartnerServerTest::SetUp();
        ASSERT_TRUE(slapd->Running()) << slapd->Failure();
        // These settings name the one directory server that the station relays to. The test with
        // the refused targets varies exactly this address and port.
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(slapd->Port());
    }
    void TearDown() override {
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        PartnerServerTest::TearDown();
    }
    // A logged-in client in binary mode.
    std::unique_ptr<ScriptedClient> BinaryClient(unsigned short port) {
        // The answer to BINARY is read as a text line before the client is handed over, so what it
        // receives next can be read as frames.
        auto client = std::make_unique<ScriptedClient>(port);
        client->Send(kLogin);
        client->LinesUpTo("UPDATECOMPLETE");
        client->Send("BINARY\n");
        EXPECT_EQ(client->Line(), "BINARY");
        return client;
    }
    // The next relay message to the client; "" when none comes.
    static std::string RelayReply(ScriptedClient& client) {
        // Frames of other types are read and passed over, so a text answer in between doesn't
        // disturb the test.
        char type = 0;
        std::string payload;
        while (client.AnyFrame(type, payload, kReplyMs)) {
            if (type == PCPartner::kDirectory)
                return payload;
        }
        return "";
    }
    // The people under ou=people that a directory client finds when its
    // connection is carried in the session over the client's link.
    static std::vector<std::string> LookUpThroughRelay(ScriptedClient& client, uint32_t session) {
        // A real LDAPClient runs in a thread and connects to this local listener as its relay. The
        // function carries its bytes in both directions, from the connection into frames over the
        // partner link and from the link's frames back, until the client is done.
        PlainSocket listener = PlainSocket::Listener();
        std::atomic<bool> done{false};
        std::vector<std::string> dns;
        std::thread directoryClient([&] {
            LDAPClient ldap("127.0.0.1", slapd->Port(), "127.0.0.1", listener.Port());
            if (ldap.SimpleBind(SlapdServer::kRootDN, SlapdServer::kRootPassword) == 0) {
                int result = ldap.Search("ou=people,o=tyxora", 2, "(objectClass=tyxUser)", nullptr, 0, 0, 0, 0);
                for (bool more = result == 0 && ldap.CurrentObject() != nullptr; more;
                     more = ldap.GetNextEntry(result, 0) == 1)
                    dns.emplace_back(ldap.CurrentObject());
            }
            // Set after the last write to dns, so the loop below stops only when the search is
            // complete or has failed.
            done.store(true);
        });
        PlainSocket connection = listener.Accept();
        // The directory client names the real server first.
        const std::string length = connection.ReadExactly(1, kReplyMs);
        const std::string target =
            length.empty() ? "" : connection.ReadExactly(static_cast<unsigned char>(length[0]), kReplyMs);
        client.SendFrame(RelayMessage(LDAPRelay::kOpen, session, target), PCPartner::kDirectory);
        // Serves each direction in turn with waits of 1 ms, so neither can hold up the other. The
        // limit on the rounds ends the loop if the look-up never finishes.
        for (int round = 0; round < 10000 && !done.load(); ++round) {
            pollfd p{connection.fd(), POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                const std::string bytes = connection.Read(4096, 0);
                if (bytes.empty())
                    break;
                client.SendFrame(RelayMessage(LDAPRelay::kData, session, bytes), PCPartner::kDirectory);
            }
            char type = 0;
            std::string payload;
            // A frame of which only a part has come stays in the client's pending bytes and is
            // completed in a later round.
            if (client.AnyFrame(type, payload, 1) && type == PCPartner::kDirectory) {
                EXPECT_EQ(SessionOf(payload), session);
                if (payload[0] == LDAPRelay::kClose)
                    break;
                connection.SendAll(payload.substr(LDAPRelay::kHeader));
            }
        }
        // Joined before dns is used, as the thread writes to it.
        directoryClient.join();
        // Sorted, since a directory server promises no order of its entries; Direct does the same.
        std::sort(dns.begin(), dns.end());
        return dns;
    }
    static std::vector<std::string> Direct() {
        std::vector<std::string> dns = slapd->Dns("ou=people,o=tyxora", "(objectClass=tyxUser)");
        std::sort(dns.begin(), dns.end());
        return dns;
    }

    static SlapdServer* slapd;
};

SlapdServer* DirectoryRelayTest::slapd = nullptr;

TEST_F(DirectoryRelayTest, ALookUpThroughTheRelayFindsWhatLdapsearchFinds) {
    const unsigned short port = Listen();
    auto client = BinaryClient(port);
    const std::vector<std::string> direct = Direct();
    // Makes sure that there is something to find, as two empty results would be equal as well.
    ASSERT_EQ(direct.size(), 3u);
    EXPECT_EQ(LookUpThroughRelay(*client, 7), direct);
}

TEST_F(DirectoryRelayTest, TwoClientsSessionsOfTheSameIdStayApart) {
    const unsigned short port = Listen();
    auto first = BinaryClient(port);
    auto second = BinaryClient(port);
    // Both open session 0; the second one's close ends only its own.
    second->SendFrame(RelayMessage(LDAPRelay::kOpen, 0, "127.0.0.1:" + std::to_string(slapd->Port())),
                      PCPartner::kDirectory);
    // The second client opens and closes session 0 and then waits for its KEEPALIVEOK, so the
    // close has been handled before the first client uses the same id.
    second->SendFrame(RelayMessage(LDAPRelay::kClose, 0), PCPartner::kDirectory);
    second->SendFrame("KEEPALIVE,1\n");
    EXPECT_EQ(second->Frame(), "KEEPALIVEOK\n");
    EXPECT_EQ(LookUpThroughRelay(*first, 0), Direct());
    // The first client's traffic never reached the second.
    char type = 0;
    std::string payload;
    // The next frame the second client gets must be this answer. Directory data of the first
    // client sent here by mistake would have arrived before it.
    second->SendFrame("KEEPALIVE,1\n");
    ASSERT_TRUE(second->AnyFrame(type, payload, kReplyMs));
    EXPECT_EQ(type, PCPartner::kText);
    EXPECT_EQ(payload, "KEEPALIVEOK\n");
}

TEST_F(DirectoryRelayTest, AnOpenForAnythingButThisStationsDirectoryIsClosed) {
    const unsigned short port = Listen();
    auto client = BinaryClient(port);
    const std::string slapdPort = std::to_string(slapd->Port());
    // Each target is wrong in one way: another port, the neighbouring port, another address, the
    // right port with a digit more, no port after the colon, a letter before the port, and no
    // host. Comparing only a prefix would let some of them through.
    const std::vector<std::string> refused = {"127.0.0.1:22", "127.0.0.1:" + std::to_string(slapd->Port() + 1),
                                              "127.0.0.2:" + slapdPort, "127.0.0.1:" + slapdPort + "0",
                                              "127.0.0.1:", "127.0.0.1:x" + slapdPort, ":" + slapdPort};
    uint32_t session = 100;
    for (const std::string& target : refused) {
        SCOPED_TRACE(target);
        // Each try has its own session id, from 101 up, so a late close of an earlier one can't
        // pass for the answer to this one.
        client->SendFrame(RelayMessage(LDAPRelay::kOpen, ++session, target), PCPartner::kDirectory);
        EXPECT_EQ(RelayReply(*client), RelayMessage(LDAPRelay::kClose, session));
    }
    // No port at all: ignored; a close or data for no session: dropped.
    client->SendFrame(RelayMessage(LDAPRelay::kOpen, 1, "127.0.0.1"), PCPartner::kDirectory);
    client->SendFrame(RelayMessage(LDAPRelay::kClose, 2), PCPartner::kDirectory);
    client->SendFrame(RelayMessage(LDAPRelay::kData, 3, "x"), PCPartner::kDirectory);
    // The length is given because the second byte is a zero, which would otherwise end the string.
    // Two bytes are too short for the operation and a session id.
    client->SendFrame(std::string("\x02\x00", 2), PCPartner::kDirectory);
    client->SendFrame("KEEPALIVE,1\n");
    // Frame also checks the type, so a close sent for any of the four messages before would fail
    // here.
    EXPECT_EQ(client->Frame(), "KEEPALIVEOK\n");
    EXPECT_TRUE(TestConsole().Contains("is not this station's directory server, refused"));
}

TEST_F(DirectoryRelayTest, ALinkHasAtMostItsCapOfRelaysAndTheyEndWithIt) {
    const unsigned short port = Listen();
    const std::string target = "127.0.0.1:" + std::to_string(slapd->Port());
    {
        auto client = BinaryClient(port);
        for (uint32_t session = 1; session <= LDAPRelay::kMaxPerLink; ++session)
            client->SendFrame(RelayMessage(LDAPRelay::kOpen, session, target), PCPartner::kDirectory);
        // A second open for a session already open makes no second relay.
        client->SendFrame(RelayMessage(LDAPRelay::kOpen, 1, target), PCPartner::kDirectory);
        client->SendFrame(RelayMessage(LDAPRelay::kOpen, 99, target), PCPartner::kDirectory);
        // This is the first relay message to come back, so the opens up to the cap and the
        // repeated one for session 1 were not answered by a close.
        EXPECT_EQ(RelayReply(*client), RelayMessage(LDAPRelay::kClose, 99));
        int relays = 0;
        OnCallThread([&] {
            PCPartner* link = dynamic_cast<PCPartner*>(listener->FirstLink());
            relays = LDAPRelay::Relays(link);
        });
        // Session 1 was opened twice and counts once, and the one beyond the cap is not among
        // them.
        EXPECT_EQ(relays, LDAPRelay::kMaxPerLink);
    }
    EXPECT_TRUE(WaitFor([&] { return Links() == 0; }, kReplyMs));
    int left = -1;
    // Starts from -1, so the check for 0 can't pass unless the count was really taken. It covers
    // all relays and not just one link's, since that link is gone.
    OnCallThread([&] { left = LDAPRelay::Count(); });
    EXPECT_EQ(left, 0);
}

}  // namespace
