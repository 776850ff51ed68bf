// The phone application's command line: the option table, the secrets its
// options carry, and where the log goes (in forked children, against a
// temporary root directory and a regular file standing in for the log
// device), with the console's line format and the log files' modes.

#include "app/call/PCConsole.h"
#include "app/phone/CPhoneApp.h"
#include "h323/H245Session.h"
#include "h323/H323Session.h"
#include "h323/H450Service.h"
#include "h323/Ras.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "platform/RootPath.h"
#include "rtp/MediaInterface.h"
#include "sip/sipcall/SIP.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A command line whose strings the program may overwrite, as its own are.
class Args {
public:
    // The storage is filled completely before any pointer is taken, because a growing vector moves
    // its strings and a short string's characters move with it. The closing null pointer ends the
    // list as in main's argv.
    Args(std::initializer_list<std::string> list) {
        storage_.push_back("tyxora");
        storage_.insert(storage_.end(), list.begin(), list.end());
        for (std::string& s : storage_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    // Counts the program name but not the closing null pointer, so the value of the first option
    // is argument 2.
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }
    // What argument i reads as now (up to its first zero byte).
    std::string At(int i) const { return std::string(pointers_[static_cast<size_t>(i)]); }

private:
    // Owns the characters that pointers_ refers to; changing this vector after construction would
    // leave those pointers dangling.
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary) << text; }
    // A mode given at creation would be narrowed by the umask. Setting it afterwards makes it
    // exact, so a file meant to be readable by others really is.
    chmod(path.c_str(), mode);
}

// lstat looks at the name itself, so a link counts as existing even when its target is missing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission bits with set-id and sticky. A missing
// file gives 0, which no expected mode here equals.
unsigned Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Dotted(const SockAddr& a) {
    char text[32];
    const unsigned long x = a.Address();
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%u", x >> 24, (x >> 16) & 0xFF, (x >> 8) & 0xFF, x & 0xFF,
                  a.Port());
    return text;
}

// The fixed moment the log names are made from, and the dated name it gives.
constexpr time_t kNow = 1700000000;
// Uses local time, so the expected name depends on the zone the tests run in; a forked child
// inherits the same zone and arrives at the same name.
std::string DatedName() {
    tm local{};
    time_t now = kNow;
    localtime_r(&now, &local);
    char name[32];
    std::snprintf(name, sizeof name, "TYX_%02d%02d.log", local.tm_hour, local.tm_min);
    return name;
}

// Gives each test a fresh application and a temporary root directory. HandleArgs also writes
// process-wide settings that outlive the application object, so TearDown puts them back. Tests
// that redirect standard output or lower limits do so through InChild, whose forked process takes
// those changes with it when it exits.
class PhoneArgsTest : public testing::Test {
protected:
    void SetUp() override {
        platform::SetRootDirectory(root.Path());
        // A fixed clock makes the name of the dated log predictable; DatedName computes the
        // expected one from the same moment.
        app.wall_clock = [] { return kNow; };
    }
    // An option that sets another static or global needs its reset here too, or its value carries
    // over into later tests of the same process.
    void TearDown() override {
        platform::SetRootDirectory("/");
        IndirectPartner = false;
        global_audioPartner = false;
        global_securePartner = false;
        logging = false;
        AsyncSocket::trace = 0;
        MediaInterface::debug = 0;
        Ras::msgTrace = 0;
        H323Session::msgTrace = 0;
        H245Session::msgTrace = 0;
        H450Service::msgTrace = 0;
        SIP::testMessageFile = "";
        SIPProxyServer::referOnlyFromPBX = false;
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
    }

    // Without a name this is the folder itself, which MakeLogs creates; tests that leave MakeLogs
    // out run with no log folder.
    std::string Logs(const std::string& name = "") { return root.File("logs") + (name.empty() ? "" : "/" + name); }
    void MakeLogs() { mkdir(Logs().c_str(), 0755); }

    // Runs body in a forked child whose standard output is a pipe; the
    // parent gets what the child wrote there and the text body returned.
    struct Child {
        int status = -1;
        std::string out;
        std::string report;
    };
    // Two pipes keep the body's verdict apart from its console output, so a test can check that
    // standard output stayed empty and still learn the state reached. Changes the body makes to
    // app or to globals stay in the child; the text it returns, its output and the files it writes
    // are what the parent sees.
    Child InChild(const std::function<std::string()>& body) {
        int out[2];
        int report[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(report), 0);
        // Text still buffered here would be copied into the child by fork and printed a second
        // time from there.
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            // Standard output is now the child's one write end of this pipe, so redirecting it to
            // a log lets the parent see the end of the output.
            close(out[1]);
            close(report[0]);
            const std::string text = body();
            // _exit does not flush stdio buffers, so console text has to be pushed out first. It
            // also skips the exit handlers inherited from the test program.
            std::fflush(stdout);
            if (write(report[1], text.data(), text.size()) < 0)
                _exit(2);
            _exit(0);
        }
        // The parent has to give up its own write ends, or Drain would wait for an end of file
        // that cannot come.
        close(out[1]);
        close(report[1]);
        Child child;
        // Both pipes are emptied before waitpid, so a child with much output is not stuck on a
        // full pipe while the parent waits for its exit. The report is read second and therefore
        // has to be short enough to fit in the pipe's buffer.
        child.out = Drain(out[0]);
        child.report = Drain(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit code and reads as -1, apart from the 2 of a
        // failed report write.
        child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return child;
    }

    // In the child: the arguments, then one console line.
    std::function<std::string()> LogThenPrint(Args* args, const char* line) {
        // Holds the pointers and not copies, so the Args and the line have to live until InChild
        // has run the function.
        return [this, args, line] {
            app.HandleArgs(args->argc(), args->argv());
            // Made after HandleArgs, so that the line goes wherever the options have sent the log
            // by then.
            PCConsole console(nullptr);
            console.Print("%s", line);
            return std::string("logging=") + (logging ? "1" : "0") + " blf=" + (app.blf_tcp ? "1" : "0");
        };
    }

    TempDir root;
    // Declared after root, so it is destroyed first, while the temporary directory still exists.
    CPhoneApp app;

private:
    static std::string Drain(int fd) {
        std::string all;
        char block[4096];
        ssize_t n;
        // Reads to the end of file, which comes when the last write end closes; a read error ends
        // the loop as well and keeps what was read so far.
        while ((n = read(fd, block, sizeof block)) > 0)
            all.append(block, static_cast<size_t>(n));
        close(fd);
        return all;
    }
};

// ---- the option table ------------------------------------------------------------------

TEST_F(PhoneArgsTest, CallServersKeepTheirOrderAndTheLastHostAndPort) {
    // The four values cover no port, a port, an empty port and a port without digits. Just the
    // second gives its own, 1720; the others fall back to 1719. Two of the option names are other
    // spellings of -gk, one of them in upper case.
    Args args{"-gk", "10.0.0.1", "-gatekeeper", "10.0.0.2:1720", "-CALLSERVER", "10.0.0.3:", "-gk", "10.0.0.4:x9"};
    app.HandleArgs(args.argc(), args.argv());
    std::vector<std::string> servers;
    for (const SockAddr& s : app.servers)
        servers.push_back(Dotted(s));
    EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.1:1719", "10.0.0.2:1720", "10.0.0.3:1719", "10.0.0.4:1719"}));
    EXPECT_STREQ(app.gk_host, "10.0.0.4") << "the host ends at the colon";
    // The last server's fallback replaces the 1720 that the second one gave.
    EXPECT_EQ(app.gk_port, 1719);
}

TEST_F(PhoneArgsTest, ExactOptionsInOtherCaseAreSkippedAndTheirArgumentReadAsAnOption) {
    // A skipped option does not consume its value. After -GKTIME the walk goes on at -blf, which
    // takes effect; after -SipPort it goes on at 5070, which is no option and changes nothing.
    Args args{"-GKTIME", "-blf", "-USESIP", "-SipPort", "5070", "-SIPREFERPBXONLY", "-Securepartner", "10.1.1.1"};
    app.HandleArgs(args.argc(), args.argv());
    EXPECT_EQ(app.gktime, 0u);
    EXPECT_FALSE(SIPProxyServer::referOnlyFromPBX.load());
    EXPECT_TRUE(app.blf_tcp) << "the argument after a skipped -gktime is an option of its own";
    EXPECT_FALSE(app.use_sip);
    EXPECT_EQ(app.sip_port, 5060);
    EXPECT_TRUE(global_securePartner) << "-securepartner is matched in any case";

    CPhoneApp exact;
    // The time is read as decimal despite its leading zero: 0230 gives 230, where octal would give
    // 152. The second -sipport has no digits and leaves the 5070 set by the first.
    Args same{"-gktime", "0230", "-usesip", "-sipport", "5070", "-sipport", "x"};
    exact.HandleArgs(same.argc(), same.argv());
    EXPECT_EQ(exact.gktime, 230u);
    EXPECT_TRUE(exact.use_sip);
    EXPECT_FALSE(SIPProxyServer::referOnlyFromPBX.load()) << "off unless given";
    EXPECT_EQ(exact.sip_port, 5070) << "a port without digits leaves it";

    // The stack's REFER limit, which its agents read for each REFER.
    CPhoneApp limited;
    Args pbxOnly{"-usesip", "-sipreferpbxonly"};
    limited.HandleArgs(pbxOnly.argc(), pbxOnly.argv());
    EXPECT_TRUE(SIPProxyServer::referOnlyFromPBX.load());
}

TEST_F(PhoneArgsTest, PartnerOptionsSplitHostPortAndCode) {
    struct Case {
        const char* option;
        const char* value;
        const char* host;
        unsigned short port;
        const char* code;
        const char* left;   // what the argument shows afterwards
    };
    // The first three rows place a space around the comma. A space before it stays visible in the
    // argument, and one after it belongs to the code, as in " 1234". The rows without a usable
    // port or code keep the values put there beforehand.
    const Case cases[] = {
        {"-phone", "192.168.1.5:5001,1234", "192.168.1.5", 5001, "1234", "192.168.1.5:5001"},
        {"-pots", "192.168.1.5:5001 ,1234", "192.168.1.5", 5001, "1234", "192.168.1.5:5001 "},
        {"-TYX", "192.168.1.5:5001, 1234", "192.168.1.5", 5001, " 1234", "192.168.1.5:5001"},
        {"-partner", "192.168.1.5", "192.168.1.5", 7, "old", "192.168.1.5"},
        {"-partner", "192.168.1.5:abc", "192.168.1.5", 7, "old", "192.168.1.5:abc"},
        // A code without a port is still a code, never part of the host.
        {"-phone", "192.168.1.5,4321", "192.168.1.5", 7, "4321", "192.168.1.5"},
    };
    for (const Case& c : cases) {
        CPhoneApp one;
        // These values could not come from the rows below, so finding 7 or "old" afterwards shows
        // that the option left the field alone.
        one.partner_port = 7;
        one.partner_code = "old";
        // The flag is global and would still be true from the row before, which would make the
        // check at the end of the loop pass by itself.
        IndirectPartner = false;
        Args args{c.option, c.value};
        one.HandleArgs(args.argc(), args.argv());
        EXPECT_STREQ(one.partner_host, c.host) << c.value;
        EXPECT_EQ(one.partner_port, c.port) << c.value;
        EXPECT_STREQ(one.partner_code, c.code) << c.value;
        // At stops at the first zero byte, so the expected text ends where the wiping begins, at
        // the comma.
        EXPECT_EQ(args.At(2), c.left) << "the code is wiped from the argument: " << c.value;
        EXPECT_TRUE(IndirectPartner) << c.value;
    }
}

TEST_F(PhoneArgsTest, AudioPartnerFieldsAsFarAsTheyGo) {
    app.cmd_user = "u0";
    app.cmd_password = "p0";
    // With two of the five fields given, the user and password set above stay. The port becomes
    // 5000 although none was named, unlike -phone, which leaves the port as it was.
    Args args{"-audiopartner", "10.1.1.1,1234"};
    app.HandleArgs(args.argc(), args.argv());
    EXPECT_STREQ(app.partner_host, "10.1.1.1");
    EXPECT_EQ(app.partner_port, 5000);
    EXPECT_STREQ(app.partner_code, "1234");
    EXPECT_STREQ(app.cmd_user, "u0");
    EXPECT_STREQ(app.cmd_password, "p0");
    EXPECT_TRUE(global_audioPartner && app.audio_partner && IndirectPartner);
    EXPECT_FALSE(global_securePartner);
    EXPECT_EQ(args.At(2), "10.1.1.1");

    CPhoneApp secure;
    // Both options fill the same fields, so the later one's values stand. Its five fields are the
    // host with an empty port, c2, 202, pw2 and 3; the port 6000 of the first option gives way to
    // 5000.
    Args all{"-securepartner", "10.1.1.2:6000,c1,201,pw,0", "-audiopartner", "10.1.1.3:,c2,202,pw2,3"};
    secure.HandleArgs(all.argc(), all.argv());
    EXPECT_STREQ(secure.partner_host, "10.1.1.3");
    EXPECT_EQ(secure.partner_port, 5000) << "an empty port is the default";
    EXPECT_STREQ(secure.partner_code, "c2");
    EXPECT_STREQ(secure.cmd_user, "202");
    EXPECT_STREQ(secure.cmd_password, "pw2");
    EXPECT_TRUE(global_securePartner) << "a non-zero fifth field turns TLS on";
    EXPECT_EQ(all.At(2), "10.1.1.2:6000");
}

TEST_F(PhoneArgsTest, SettingsAndSwitches) {
    // The options run together in one walk, so one that took too few or too many values would
    // upset those after it. -vlan is followed by two values, and the unknown name at the end does
    // no harm.
    Args args{"-nat", "1.2.3.4:5062", "-whoami", "who.example", "-proxy", "relay.example", "-hotdeskuser", "301",
              "-user", "201", "-vlan", "1", "2", "-private", "-rtp", "-noweb", "-noflash", "-nosound", "-sip",
              "-trace", "-blf", "-debug-socket", "-debug-media", "-debug-ras", "-debug-h323", "-debug-h245",
              "-debug-h450", "-debug-sip-messages", "/var/tmp/messages.txt", "-no-such-option"};
    app.HandleArgs(args.argc(), args.argv());
    EXPECT_STREQ(app.nat_address, "1.2.3.4");
    EXPECT_EQ(app.nat_port, 5062);
    EXPECT_STREQ(app.whoami_server, "who.example");
    EXPECT_STREQ(app.proxy_server, "relay.example");
    // -proxy sets the call server host along with the proxy.
    EXPECT_STREQ(app.gk_host, "relay.example");
    EXPECT_STREQ(app.hotdesk_user, "301");
    EXPECT_STREQ(app.cmd_user, "201");
    EXPECT_TRUE(IndirectPartner);
    EXPECT_TRUE(app.trace_file);
    EXPECT_TRUE(app.blf_tcp);
    EXPECT_EQ(AsyncSocket::trace.load(), 1);
    EXPECT_EQ(MediaInterface::debug.load(), 1);
    EXPECT_EQ(Ras::msgTrace.load(), 1);
    EXPECT_EQ(H323Session::msgTrace.load(), 1);
    EXPECT_EQ(H245Session::msgTrace.load(), 2);
    EXPECT_EQ(H450Service::msgTrace.load(), 1);
    EXPECT_EQ(SIP::testMessageFile, "/var/tmp/messages.txt");
    // The trace and debug switches raise their own levels without turning the log on.
    EXPECT_FALSE(logging);

    // The trace level is static and still 1 from -debug-h323 above, so reading 2 shows that this
    // option raised it.
    CPhoneApp h225;
    Args second{"-debug-h225"};
    h225.HandleArgs(second.argc(), second.argv());
    EXPECT_EQ(H323Session::msgTrace.load(), 2);
}

TEST_F(PhoneArgsTest, AMissingArgumentEndsTheWalkAndKeepsWhatWasRead) {
    // Each option stands last with its value missing. The options before it show that what was
    // read earlier is kept.
    for (const char* option : {"-user", "-password", "-logname", "-audiopartner", "-securepartner", "-vlan"}) {
        CPhoneApp one;
        Args args{"-blf", "-whoami", "w", option};
        one.HandleArgs(args.argc(), args.argv());
        EXPECT_TRUE(one.blf_tcp) << option;
        EXPECT_STREQ(one.whoami_server, "w") << option;
        EXPECT_FALSE(logging) << option;
    }
}

// ---- secrets ---------------------------------------------------------------------------

TEST_F(PhoneArgsTest, SecretsComeFromTheArgumentAFileOrTheirOwnPrefixAndLeaveTheCommandLine) {
    // The three values show the three forms: "file:" gives the first line of the file without its
    // line feed, "text:" is removed and the rest taken literally even when it begins with "file:",
    // and a plain value is used as it stands.
    const std::string file = root.File("password");
    Write(file, "s3cret\nnot this line\n", 0600);
    Args args{"-password", "file:" + file, "-hotdeskcode", "text:file:literal", "-hotdeskpartnercode", "9876"};
    app.HandleArgs(args.argc(), args.argv());
    EXPECT_STREQ(app.cmd_password, "s3cret");
    EXPECT_STREQ(app.hotdesk_code, "file:literal");
    EXPECT_STREQ(app.partner_code, "9876");
    // Argument 0 is the program name, so the values of the three options sit at 2, 4 and 6.
    for (int i : {2, 4, 6})
        EXPECT_EQ(args.At(i), "") << "argument " << i << " still shows its secret";
}

TEST_F(PhoneArgsTest, ASecretFileOthersCouldReadIsRefusedAndEndsTheWalk) {
    const std::string open = root.File("open");
    const std::string link = root.File("link");
    Write(open, "s3cret\n", 0644);
    ASSERT_EQ(symlink(open.c_str(), link.c_str()), 0);
    // The target has an acceptable mode, so the refusal of vialink can come just from its being a
    // link.
    const std::string safe = root.File("safe");
    Write(safe, "s3cret\n", 0600);
    const std::string viaLink = root.File("vialink");
    ASSERT_EQ(symlink(safe.c_str(), viaLink.c_str()), 0);
    struct Case {
        std::string path;
        std::string why;
    };
    for (const Case& c : {Case{open, "may be read or written by others"}, Case{viaLink, "cannot open"},
                          Case{root.File("missing"), "cannot open"}}) {
        CPhoneApp one;
        // -blf follows the failing secret to show whether the walk went on.
        Args args{"-password", "file:" + c.path, "-blf"};
        testing::internal::CaptureStdout();
        one.HandleArgs(args.argc(), args.argv());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to read the value of -password: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        // The refused file's content must not reach the output along with the message.
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
        EXPECT_TRUE(one.cmd_password.IsEmpty());
        EXPECT_FALSE(one.blf_tcp) << "the walk ends at the failed secret";
    }
}

// The directory's port, the guest account's password (a secret like the
// others) and the file that maps plain bind names to entry names.
TEST_F(PhoneArgsTest, DirectorySettingsSetThePortTheGuestPasswordAndTheBindNames) {
    const std::string guest = root.File("guest");
    Write(guest, "guest-pw\n", 0600);
    const std::string binds = root.File("binds");
    Write(binds, "# plain name, then the entry\n\nGUEST cn=GUEST\r\n  201\tGUID=b2,cn=Users  \nlonely\n", 0644);
    Args args{"-ldapport", "3890", "-guestpassword", "file:" + guest, "-ldapbinds", binds, "-blf"};
    testing::internal::CaptureStdout();
    app.HandleArgs(args.argc(), args.argv());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(LDAPSettings::Port(), 3890);
    EXPECT_EQ(app.guest_password, "guest-pw");
    EXPECT_EQ(args.At(4), "") << "the guest password's argument is cleared";
    EXPECT_EQ(app.bind_dns, (std::map<std::string, std::string>{{"GUEST", "cn=GUEST"}, {"201", "GUID=b2,cn=Users"}}));
    EXPECT_EQ(app.BindName("201"), "GUID=b2,cn=Users");
    EXPECT_EQ(app.BindName("202"), "202") << "a name the file does not map is sent as it is";
    EXPECT_NE(out.find(binds + " line 5: no \"name entry\" pair; skipped"), std::string::npos) << out;
    EXPECT_TRUE(app.blf_tcp);

    struct Case {
        std::vector<std::string> args;
        const char* said;
        bool walkGoesOn;
    };
    // A bad port is reported and the walk goes on, while a file that cannot be read ends it. The
    // 3890 comes from the first half of this test, since the port is shared by all applications;
    // 70000 is above the 65535 a port can hold.
    for (const Case& c : {Case{{"-ldapport", "0"}, "Invalid directory port 0; 3890 kept", true},
                          Case{{"-ldapport", "70000"}, "Invalid directory port 70000; 3890 kept", true},
                          Case{{"-ldapbinds", root.File("missing")}, "Failed to read the bind names of -ldapbinds: cannot open", false},
                          Case{{"-guestpassword", "file:" + root.File("missing")}, "Failed to read the value of -guestpassword: cannot open", false}}) {
        CPhoneApp one;
        Args bad{c.args[0], c.args[1], "-blf"};
        testing::internal::CaptureStdout();
        one.HandleArgs(bad.argc(), bad.argv());
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(one.blf_tcp, c.walkGoesOn) << c.args[0];
        EXPECT_EQ(LDAPSettings::Port(), 3890) << c.args[0];
        EXPECT_EQ(one.guest_password, "guest") << c.args[0];
        EXPECT_TRUE(one.bind_dns.empty()) << c.args[0];
    }
}

TEST_F(PhoneArgsTest, MaskedSecretsAndTheTraceLineWithoutACall) {
    EXPECT_EQ(CPhoneApp::Masked("abcd"), "****");
    EXPECT_EQ(CPhoneApp::Masked(""), "");
    EXPECT_EQ(CPhoneApp::Masked(nullptr), "");

    RecordingConsole console;
    ScopedConsole scoped(&console);
    app.Trace("PhoneLogin user=%s", "201");
    // How a null pointer prints with %p is up to the C library, so the expected text is built with
    // the same call.
    char null[32];
    std::snprintf(null, sizeof null, "%p", static_cast<void*>(nullptr));
    std::string expected = "CPhoneApp::PhoneLogin user=201";
    // The text before the bar is padded to 90 columns: "CPhoneApp::PhoneLogin user=201" has 30
    // characters, so 60 spaces follow.
    expected.resize(90, ' ');
    expected += std::string(" | CC=") + null + ",partner=,confId=,callId=";
    EXPECT_EQ(console.Writes(), std::vector<std::string>{expected});
}

// ---- where the log goes ------------------------------------------------------------------

TEST_F(PhoneArgsTest, LogCopyKeepsThePreviousLogUnderItsTimeAndStartsAFreshOne) {
    MakeLogs();
    Write(Logs("TYX.log"), "previous run\n", 0644);
    Args args{"-logcp"};
    Child child = InChild([&] {
        app.HandleArgs(args.argc(), args.argv());
        PCConsole console(nullptr);
        console.Print("after the switch");
        console.Print("%s", std::string(3000, 'x').c_str());
        return std::string(logging ? "logging" : "silent");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.report, "logging");
    EXPECT_EQ(child.out, "") << "the console writes the log, not the old standard output";
    // The dated name has to hold the old text unchanged, which shows that it was saved before the
    // fresh log began.
    EXPECT_EQ(Read(Logs(DatedName())), "previous run\n");
    const std::string log = Read(Logs("TYX.log"));
    std::istringstream lines(log);
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} after the switch)"))) << first;
    // getline removes the newline, so the size counts the text alone.
    EXPECT_EQ(second.size(), 1021u) << "a long line is cut to 1021 characters before its newline";
    EXPECT_EQ(log.back(), '\n');
    // The log before the switch had mode 0644, so 0640 shows that the old mode was not carried
    // over.
    EXPECT_EQ(Mode(Logs("TYX.log")), 0640u);
}

TEST_F(PhoneArgsTest, LogFailuresPrintTheirTextAndEndTheWalk) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string out;
    };
    const std::string link = root.File("elsewhere.log");
    // The order matters, because all cases share one root directory: the first needs the log
    // folder to be missing, and the second creates it for good. Each has -blf last, whose absence
    // from the report shows that the walk ended.
    const Case cases[] = {
        {"no log folder", [] {}, {"-logcp", "-blf"}, "Failed to open log file \"TYX.log\"\n"},
        {"no log device",
         [this] { MakeLogs(); },
         {"-log", "-blf"},
         "Failed to open file /dev/emlog0\nFailed to open log file \"/dev/emlog0\"\n"},
        {"log name in a missing folder",
         [] {},
         {"-logname", root.File("none/my.log"), "-blf"},
         "Failed to open log file " + root.File("none/my.log") + "\n"},
        {"log name that is a link",
         [&] {
             Write(link, "", 0600);
             symlink(link.c_str(), root.File("my.log").c_str());
         },
         {"-logname", root.File("my.log"), "-blf"},
         "Failed to open log file " + root.File("my.log") + "\n"},
    };
    for (const Case& c : cases) {
        // Runs in the parent, so the folders and links it makes remain for the cases after it.
        c.prepare();
        Child child = InChild([&] {
            // Args accepts just a braced list, so the vector's strings are laid out by hand here.
            // They are copied first because HandleArgs may overwrite its arguments, and argc adds
            // one for the program name.
            std::vector<char*> argv{const_cast<char*>("tyxora")};
            std::vector<std::string> copies(c.args);
            for (std::string& s : copies)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            app.HandleArgs(static_cast<int>(copies.size()) + 1, argv.data());
            return std::string("logging=") + (logging ? "1" : "0") + " blf=" + (app.blf_tcp ? "1" : "0");
        });
        EXPECT_EQ(child.out, c.out) << c.name;
        EXPECT_EQ(child.report, "logging=0 blf=0") << c.name;
    }
    EXPECT_EQ(Read(link), "") << "nothing went through the link";
}

TEST_F(PhoneArgsTest, LogDeviceIsCopiedToADatedFileAndThenWritten) {
    MakeLogs();
    mkdir(root.File("dev").c_str(), 0755);
    // The option names /dev/emlog0, which is looked up below the temporary root, so the test
    // touches no real device.
    Write(root.File("dev/emlog0"), "what the device held\n", 0644);
    Args args{"-log"};
    Child child = InChild(LogThenPrint(&args, "to the device"));
    EXPECT_EQ(child.report, "logging=1 blf=0");
    EXPECT_EQ(Read(Logs(DatedName())), "what the device held\n");
    EXPECT_EQ(Mode(Logs(DatedName())), 0640u);
    // regex_match has to cover the whole file, so this also proves that the former content is gone
    // from the device.
    EXPECT_TRUE(std::regex_match(Read(root.File("dev/emlog0")),
                                 std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} to the device\n)")));
}

TEST_F(PhoneArgsTest, LogNameAppendsAndConsoleWritesStandardOutput) {
    const std::string file = root.File("mine.log");
    Write(file, "kept\n", 0600);
    Args named{"-logname", file};
    Child child = InChild(LogThenPrint(&named, "appended"));
    EXPECT_EQ(child.report, "logging=1 blf=0");
    // The pattern includes "kept", so the named file was appended to and, unlike TYX.log, not
    // started afresh.
    EXPECT_TRUE(std::regex_match(Read(file), std::regex(R"(kept\n\d{2}:\d{2}:\d{2}\.\d{3} appended\n)")));

    Args console{"-console"};
    child = InChild(LogThenPrint(&console, "on standard output"));
    EXPECT_TRUE(std::regex_match(child.out, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} on standard output\n)")))
        << child.out;
}

TEST_F(PhoneArgsTest, TheMarkerFileTurnsTheLogOnUnlessTheWalkEndedEarly) {
    // An empty list still leaves the program name, so argc is 1.
    Args none{};
    Child child = InChild(LogThenPrint(&none, "nowhere"));
    EXPECT_EQ(child.out, "") << "no arguments and no marker: nothing on standard output";
    EXPECT_EQ(child.report, "logging=0 blf=0");

    MakeLogs();
    // The marker is empty: its presence is what counts, not its content.
    Write(Logs("TYXLOGGINGON.txt"), "", 0644);
    Args missing{"-user"};
    child = InChild(LogThenPrint(&missing, "nowhere"));
    EXPECT_EQ(child.report, "logging=0 blf=0");
    EXPECT_FALSE(Exists(Logs("TYX.log"))) << "a walk that ended early does not look at the marker";

    // The marker is still there, and this time the walk reaches its end, so the log is switched on
    // with the old one saved under its dated name, as with -logcp.
    Write(Logs("TYX.log"), "before\n", 0644);
    child = InChild(LogThenPrint(&none, "marked"));
    EXPECT_EQ(child.report, "logging=1 blf=0");
    EXPECT_EQ(Read(Logs(DatedName())), "before\n");
    EXPECT_TRUE(std::regex_match(Read(Logs("TYX.log")), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} marked\n)")));
}

TEST_F(PhoneArgsTest, NoCoreSetsBothCoreLimitsToZero) {
    Args args{"-nocore"};
    // A lowered hard limit cannot be raised again without privilege, so this must not happen in
    // the test process itself.
    Child child = InChild([&] {
        app.HandleArgs(args.argc(), args.argv());
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        return std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max);
    });
    EXPECT_EQ(child.report, "0/0");
}

TEST_F(PhoneArgsTest, TheTraceFileIsMadeForTheGroupOnlyAndNeverThroughALink) {
    const std::string file = root.File("PhoneApp.log");
    Write(file, "old", 0666);
    chmod(file.c_str(), 0666);
    {
        // The inner block destroys the console before the file is read, so its output is complete
        // by then. The pattern below covers the whole file, which shows that "old" was replaced
        // and not added to.
        PCConsole console(file.c_str());
        console.Print("traced");
    }
    EXPECT_EQ(Mode(file), 0640u) << "an own file of another mode is brought to 0640";
    EXPECT_TRUE(std::regex_match(Read(file), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} traced\n)")));

    const std::string target = root.File("target.log");
    // The target's mode would let its owner write, so the unchanged text is due to the link being
    // refused and not to permissions.
    Write(target, "untouched", 0600);
    const std::string link = root.File("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    {
        PCConsole console(link.c_str());
        console.Print("must not arrive");
    }
    EXPECT_EQ(Read(target), "untouched");
}

}  // namespace
