// The controller's services that talk to servers, each against a small
// server of the test's own on 127.0.0.1: the public-address query (a UDP
// responder that can also answer from a port it was not asked on),
// auto-configuration (a TCP server sending option lines) and web requests
// (two web servers, one of which knows no page).

#include "app/call/Controller.h"
#include "app/call/DiscoverMyIP.h"
#include "app/call/PhoneAppServices.h"
#include "common/CurlSession.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/ControllerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Counts console writes that contain text, not occurrences: a write holding it twice still adds
// one.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

// A server script of the tests, started with its arguments; it prints its
// ports on its first line.
class Server {
public:
    // The first word of the line goes to word_ and the integers after it to ports_, so "PORTS 5001
    // 5002" gives "PORTS" and {5001, 5002}. If no line comes, both stay empty and Up reports
    // false.
    Server(const char* script, const std::vector<std::string>& args) : process_(Command(script, args)) {
        std::string line;
        if (process_.ReadLine(line, 60000)) {
            std::istringstream in(line);
            in >> word_;
            for (int port; in >> port;)
                ports_.push_back(port);
        }
    }
    // Tests assert this before they call Port, because ports_.at throws when the script reported
    // no such port.
    bool Up() const { return (word_ == "PORT" || word_ == "PORTS") && !ports_.empty(); }
    unsigned short Port(size_t i = 0) const { return static_cast<unsigned short>(ports_.at(i)); }
    // The rest of the line that begins with word, waiting for it.
    std::string Said(const std::string& word) {
        // Lines that do not match are read and dropped, so successive calls must ask for words in
        // the order the script prints them. With word "GOT", the line "GOT 5748" returns "5748"
        // and a bare "GOT" returns an empty string. When the output ends without a match, the
        // returned text carries the script's output into the failure message.
        std::string line;
        while (process_.ReadLine(line, 60000)) {
            if (line.rfind(word + " ", 0) == 0)
                return line.substr(word.size() + 1);
            if (line == word)
                return "";
        }
        return "(nothing: " + process_.Output() + ")";
    }
    std::string Output() const { return process_.Output(); }

private:
    static std::vector<std::string> Command(const char* script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    ChildProcess process_;
    std::string word_;
    std::vector<int> ports_;
};

// A loopback TCP port on which nothing listens.
unsigned short ClosedPort() {
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back. The socket never listens and is closed before the port is returned, so a connection
    // attempt finds no listener.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

class ControllerNetTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        // The test environment forces the loopback address on the socket
        // layer; the station asks for its public address only without one.
        forced = AsyncSocket::local_ipaddr.load();
        AsyncSocket::SetPrimaryAddress(0);
    }
    // These settings are static or global and would otherwise carry over into the next test. The
    // modules pointer is cleared here because it may point at a table owned by a derived fixture,
    // which is destroyed before app is.
    void TearDown() override {
        whoami_port = 4003;
        Controller::configServer = "autoconfig";
        Controller::configPort = 4999;
        AsyncSocket::SetPrimaryAddress(forced);
        app.lumeno_modules = nullptr;
        ControllerFixture::TearDown();
    }
    // Reads the address on the interface thread, where DiscoverMyIP also runs, and copies it into
    // a string before that work ends.
    std::string PublicAddress() {
        std::string text;
        OnUiThread([&] { text = static_cast<char*>(app.publicAddress); });
        return text;
    }
    // The address SetUp found on the socket layer, kept so that TearDown can put it back.
    unsigned long forced = 0;
    // No console line holds any of texts.
    static void ExpectNotLogged(const Lines& texts) {
        for (const std::string& text : texts)
            EXPECT_EQ(Traced(text), 0) << text << " is in the log";
    }
};

// ---- public address ------------------------------------------------------------------

TEST_F(ControllerNetTest, WhoamiTakesADottedAddressOnlyFromTheServerItAsked) {
    struct Case {
        Lines steps;
        const char* address;   // "" : none taken
        const char* traced;    // null: no drop traced
    };
    const std::vector<Case> cases = {
        {{"other:203.0.113.66", "server:198.51.100.7"}, "198.51.100.7", nullptr},
        {{"server:not an address; rm -rf /", "server:198.51.100.8"}, "198.51.100.8", "not a dotted IPv4 address"},
        {{"server:198.51.100.9\\r\\n"}, "198.51.100.9", nullptr},
        {{"server:10.1"}, "", "not a dotted IPv4 address"},
        // A source the station never asked, alone: nothing, after the wait.
        {{"other:203.0.113.66"}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.front());
        TestConsole().Clear();
        Server responder(TYXORA_WHOAMI_RESPONDER, c.steps);
        ASSERT_TRUE(responder.Up()) << responder.Output();
        whoami_port = responder.Port();
        // The address is emptied for each case because a known one keeps the station from asking
        // at all, as the next test shows.
        OnUiThread([&] {
            app.whoami_server = "127.0.0.1";
            app.publicAddress = "";
            DiscoverMyIP();
        });
        EXPECT_EQ(responder.Said("GOT"), "57484f414d49") << "the 6 bytes WHOAMI";
        EXPECT_EQ(PublicAddress(), c.address);
        EXPECT_EQ(Traced("*** Discovered my REAL IP ADDRESS is"), *c.address != 0 ? 1 : 0);
        if (c.traced != nullptr) {
            EXPECT_GE(Traced(c.traced), 1);
        }
        ExpectNotLogged({"203.0.113.66"});
    }
}

TEST_F(ControllerNetTest, WhoamiAsksOnlyWithAServerNoForcedLocalAddressAndNoAddressYet) {
    struct Case {
        const char* server;
        const char* known;
        unsigned long forced;
    };
    for (const Case& c : {Case{"127.0.0.1", "192.0.2.1", 0}, Case{"127.0.0.1", "", 0x7F000001}, Case{"", "", 0}}) {
        SCOPED_TRACE(testing::Message() << c.server << "," << c.known << "," << c.forced);
        // It would answer at once, so an asking station would take its answer.
        Server responder(TYXORA_WHOAMI_RESPONDER, {"server:198.51.100.7"});
        ASSERT_TRUE(responder.Up()) << responder.Output();
        whoami_port = responder.Port();
        AsyncSocket::SetPrimaryAddress(c.forced);
        OnUiThread([&] {
            app.whoami_server = c.server;
            app.publicAddress = c.known;
            DiscoverMyIP();
        });
        AsyncSocket::SetPrimaryAddress(0);
        EXPECT_EQ(PublicAddress(), c.known);
    }
    // StartLogin asks too.
    Server responder(TYXORA_WHOAMI_RESPONDER, {"server:198.51.100.7"});
    ASSERT_TRUE(responder.Up()) << responder.Output();
    whoami_port = responder.Port();
    // With all three conditions met an address does arrive, which shows that the cases above
    // stayed silent because of their settings. StopLogin belongs to the same piece of work, so no
    // Poll runs while the login is open.
    OnUiThread([&] {
        app.whoami_server = "127.0.0.1";
        app.publicAddress = "";
        controller->StartLogin(true);
        controller->StopLogin();
    });
    EXPECT_EQ(PublicAddress(), "198.51.100.7");
}

// ---- auto-configuration --------------------------------------------------------------

TEST_F(ControllerNetTest, AutoConfigurationAppliesOnlyAllowedOptionsAndMasksTheRest) {
    // The CONFIG line mixes options that may be applied (-gk, -usesip, -pots) with refused ones,
    // and adds the loose word "stray", which belongs to no option.
    Server server(TYXORA_CONFIG_SERVER,
                  {"hold",
                   "CONFIG=-gk 10.0.0.1:1720 -logname /tmp/tyx-owned.log -password s3cret -usesip "
                   "-pots 10.0.0.9:5001,code77 -hotdeskcode 4711 stray -nocore",
                   "END OF FILE"});
    ASSERT_TRUE(server.Up()) << server.Output();
    Controller::configServer = "127.0.0.1";
    Controller::configPort = server.Port();
    OnUiThread([&] { controller->AutoConfig(); });

    std::string serial;
    OnUiThread([&] { serial = static_cast<char*>(app.phone_serial); });
    EXPECT_EQ(server.Said("REQUEST"), "REQUEST_CONFIG," + serial);
    // A refused option is dropped together with its argument, while the allowed ones around it are
    // kept in their order. The -pots value reaches HandleArgs whole, code77 included.
    EXPECT_EQ(Events().Matching("HandleArgs"),
              Lines{"HandleArgs CONFIG -gk 10.0.0.1:1720 -usesip -pots 10.0.0.9:5001,code77"});
    for (const char* option : {"-logname", "-password", "-hotdeskcode", "-nocore"})
        EXPECT_EQ(Traced(std::string("AUTO CONFIGURATION REFUSED OPTION ") + option), 1) << option;
    EXPECT_EQ(Traced("AUTO CONFIGURATION: CONFIG -gk 10.0.0.1:1720 -logname **** -password **** -usesip "
                     "-pots 10.0.0.9:5001,**** -hotdeskcode **** **** -nocore"),
              1);
    ExpectNotLogged({"s3cret", "/tmp/tyx-owned.log", "code77", "4711", "stray"});
    EXPECT_EQ(Traced("AUTO CONFIGURATION STARTED"), 1);
    EXPECT_EQ(Traced("AUTO CONFIGURATION: END OF FILE"), 1);
}

TEST_F(ControllerNetTest, AutoConfigurationDropsBadAndOverlongLinesAndEndsWhenTheServerCloses) {
    // One line for each kind of trouble, with good ones in between: HELLO is no CONFIG line, 9000
    // characters exceed the 8000-byte limit, and the last -gk lacks its argument. The lower-case
    // "config" is a valid line.
    Server server(TYXORA_CONFIG_SERVER, {"close", "HELLO", "config=-nat 192.0.2.1:5000", std::string(9000, 'x'),
                                         "CONFIG=-whoami 192.0.2.2 -gk", "CONFIG=-blf"});
    ASSERT_TRUE(server.Up()) << server.Output();
    Controller::configServer = "127.0.0.1";
    Controller::configPort = server.Port();
    OnUiThread([&] { controller->AutoConfig(); });
    // A bad line costs no more than itself. The -whoami option before the incomplete -gk is still
    // applied, and -blf on the following line is read as usual.
    EXPECT_EQ(Events().Matching("HandleArgs"),
              (Lines{"HandleArgs config -nat 192.0.2.1:5000", "HandleArgs CONFIG -whoami 192.0.2.2",
                     "HandleArgs CONFIG -blf"}));
    EXPECT_EQ(Traced("AUTO CONFIGURATION BAD RESPONSE"), 1);
    EXPECT_EQ(Traced("AUTO CONFIGURATION: line longer than 8000 bytes dropped"), 1);
    EXPECT_EQ(Traced("AUTO CONFIGURATION: -gk without its argument ends the line"), 1);
    // Eight x's in a row would show up if even a short piece of the overlong line were logged.
    ExpectNotLogged({"xxxxxxxx"});
}

TEST_F(ControllerNetTest, AutoConfigurationWithoutAServerSaysSoAndChangesNothing) {
    Controller::configServer = "127.0.0.1";
    Controller::configPort = ClosedPort();
    OnUiThread([&] { controller->AutoConfig(); });
    EXPECT_EQ(Traced("AUTO CONFIGURATION SERVER NOT FOUND"), 1);
    EXPECT_EQ(Events().Matching("HandleArgs"), Lines{});
}

// ---- web requests --------------------------------------------------------------------

class ControllerWebTest : public ControllerNetTest {
protected:
    void SetUp() override {
        ControllerNetTest::SetUp();
        // The server is a member and so has already been started. It must be up before its ports
        // are read: the first belongs to the server that has the page, the second to the one that
        // answers 404.
        ASSERT_TRUE(web.Up()) << web.Output();
        good = "127.0.0.1:" + std::to_string(web.Port(0));
        missing = "127.0.0.1:" + std::to_string(web.Port(1));
    }
    // Each call replaces the whole list, and the order of hosts is the order in which the
    // controller tries them. The application gets a pointer to the fixture's own table, which
    // TearDown takes away again.
    void Modules(const Lines& hosts) {
        modules.Flush();
        for (const std::string& host : hosts) {
            LDAPRow row;
            row.Field("ipAddress", "%s", host.c_str());
            modules += row;
        }
        app.lumeno_modules = &modules;
    }
    // The request's result; the answer is in out.
    int Request(const char* host) {
        // The host is set in the same piece of work as the request, so each call starts from
        // exactly the remembered host it was given. The user value contains a space, an ampersand,
        // an equals sign and a slash, characters that would alter the query if sent as they are.
        int result = 0;
        OnUiThread([&] {
            app.lumeno_host = host;
            result = controller->LumenoCurl(session, out, "info.php?user=%s&n=%d", "a b&c=/x", 7);
        });
        return result;
    }
    std::string Host() {
        std::string text;
        OnUiThread([&] { text = static_cast<char*>(app.lumeno_host); });
        return text;
    }
    std::string Answer() const { return std::string(out.data, out.length); }

    Server web{TYXORA_WEB_SERVER, {}};
    std::string good;
    std::string missing;
    LDAPTable modules;
    CurlSession session;
    CurlBuffer out{4096};
    // The escaped form of "a b&c=/x": the space becomes %20, & becomes %26, = becomes %3D and /
    // becomes %2F. The & before n comes from the format string and stays as it is. The /LumenoCC/
    // prefix and the timeout are not in the caller's format; LumenoCurl adds them.
    const std::string path = "/LumenoCC/info.php?user=a%20b%26c%3D%2Fx&n=7&timeout=59";
};

TEST_F(ControllerWebTest, TheFirstModuleThatKnowsThePageBecomesTheHostAndItsValuesAreEscaped) {
    // The server without the page comes first, so the request has to get past one 404, which is
    // logged once, before the second module answers and is remembered.
    Modules({missing, good});
    EXPECT_EQ(Request(""), 0);
    EXPECT_EQ(Answer(), "PATH " + path + "\n");
    EXPECT_EQ(Host(), good);
    EXPECT_EQ(Traced("LumenoCurl 404 Not Found Error for url='http://" + missing + path + "'"), 1);

    // The host that answered is asked first from now on.
    TestConsole().Clear();
    // The list now holds just the server that answers 404. Success without a logged 404 therefore
    // proves that the remembered host was asked before the list.
    Modules({missing});
    EXPECT_EQ(Request(good.c_str()), 0);
    EXPECT_EQ(Traced("404 Not Found"), 0);
    EXPECT_EQ(Host(), good);
}

TEST_F(ControllerWebTest, AHostThatNoLongerKnowsThePageIsForgottenAndTheModulesAreAskedAgain) {
    Modules({good});
    // The remembered host is the one answering 404 and is not in the module list, so both the
    // answer and the new host must come from the list.
    EXPECT_EQ(Request(missing.c_str()), 0);
    EXPECT_EQ(Host(), good);
    EXPECT_EQ(Answer(), "PATH " + path + "\n");
}

TEST_F(ControllerWebTest, FailuresAreTellingWhenOnlyNotFoundCameBackAndPlainOtherwise) {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    struct Case {
        Lines modules;
        int result;
        const char* traced;
    };
    // With no answer from any host, the result is -2 if a 404 came back and -1 if none did. A
    // closed port followed by a 404 still gives -2. Entries with a path, with user information or
    // with no text are refused as host names and end in -1, as does an empty list.
    for (const Case& c : {Case{{missing}, -2, "LumenoCurl 404 Not Found Error"},
                          Case{{closed, missing}, -2, "LumenoCurl Error for url='http://127.0.0.1:"},
                          Case{{closed}, -1, "LumenoCurl Error for url='http://127.0.0.1:"},
                          Case{{"127.0.0.1/evil?x=", "user:pw@127.0.0.1", ""}, -1, "refused: not a host name"},
                          Case{{}, -1, nullptr}}) {
        SCOPED_TRACE(c.result);
        TestConsole().Clear();
        Modules(c.modules);
        EXPECT_EQ(Request(""), c.result);
        // A failed request must not leave any of the tried hosts remembered.
        EXPECT_EQ(Host(), "");
        if (c.traced != nullptr) {
            EXPECT_GE(Traced(c.traced), 1);
        }
    }
}

}  // namespace
