// What other programs send the phone: "tel:" and "h323:" links, the
// "MakeCall", "AddNote" and "EndCall" commands, the dial service, and the
// launcher's option on the command line. The commands run on the
// interface thread of a headless controller over the recording phone
// application; notes are filed in a directory of the test's own.

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/desktop/DialService.h"
#include "app/desktop/LauncherArgs.h"
#include "app/desktop/PartnerDefaults.h"
#include "app/desktop/ScriptText.h"
#include "app/desktop/TYX60Commands.h"
#include "app/desktop/URLHandlerCommand.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/ControllerFixture.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Counts the recorded writes that contain the text, not its occurrences: the comparison adds 0 or
// 1 for each write, so one write holding the text twice still counts once. The count runs over
// everything since the console was last cleared, so a test that expects exactly one trace of a
// fixed text has to clear first.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

// One byte over the limit and otherwise plain digits, so a refusal of this text can only be for
// its length.
const std::string kLong(ScriptText::kMaxBytes + 1, '1');

// Both helpers follow the same path: clear the recorded events, run one command on the interface
// thread, drain, and return what the phone application recorded. The command's own answer comes
// back through the pointer, because a command can be taken and still cause no event.
class ScriptCommandsTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        // Cleared after the base set-up, so that nothing recorded while the fixture starts is
        // counted as the work of a command.
        Events().Clear();
        TestConsole().Clear();
    }
    // The events of one link opened on the interface thread.
    Lines Opened(const std::string& url, bool* taken) {
        Events().Clear();
        // The lambda holds references to this helper's parameters and writes through the caller's
        // pointer, so it has to be finished before the helper returns. The events are read only
        // after the drain.
        OnUiThread([&] { *taken = URLHandlerCommand(url).PerformDefaultImplementation(*controller); });
        Drain();
        return Events().Lines();
    }
    // The argument is optional because a command sent without one takes a path of its own:
    // MakeCall with no argument dials nothing.
    Lines Command(const std::string& name, std::optional<std::string> argument, bool* taken) {
        Events().Clear();
        OnUiThread([&] { *taken = TYX60Commands(name, argument).PerformDefaultImplementation(app); });
        Drain();
        return Events().Lines();
    }
};

}  // namespace

// ---- links ---------------------------------------------------------------------------

TEST_F(ScriptCommandsTest, LinksOfEitherSchemeDialAndATelLinkIsPercentDecodedFirst) {
    struct Case {
        std::string url;
        Lines events;
    };
    // The scheme is matched in lower case only, so "TEL:200" gives no event. For
    // "tel:%2B44%20207%2d1" the escapes become "+", a space and "-", which dials "+44 207-1".
    // "tel:%69dle" decodes to the word "idle", which hangs up instead of dialling; the word is
    // therefore recognised after decoding.
    for (const Case& c : std::vector<Case>{
             {"tel:200", {"PhoneDial ,200,"}},
             {"h323:200", {"PhoneDial ,200,"}},
             {"TEL:200", {}},
             {"H323:200", {}},
             {"sip:200", {}},
             {"tel:%2B44%20207%2d1", {"PhoneDial ,+44 207-1,"}},
             // An h323: link's number is used as it stands.
             {"h323:2%2000", {"PhoneDial ,2%2000,"}},
             {"tel:%69dle", {"PhoneIdle"}},
         }) {
        SCOPED_TRACE(c.url);
        bool taken = false;
        EXPECT_EQ(Opened(c.url, &taken), c.events);
        // True means only that the text of the link was acceptable. An unknown scheme such as
        // "sip:" is taken as well and then ignored.
        EXPECT_TRUE(taken);
        // The link is traced as it came, before decoding. The console is not cleared between the
        // cases, so the count of one needs links that differ and of which none begins with
        // another.
        EXPECT_EQ(Traced("url = " + c.url), 1);
    }
}

TEST_F(ScriptCommandsTest, ALinkWithALineBreakOrZeroByteRawOrEscapedABrokenEscapeOrTooLongIsRefusedAndLogged) {
    // The escaped forms show that the decoded text is checked too: "tel:2%0a00" holds no raw line
    // break, and "tel:2%0000" becomes a 2, a zero byte and two noughts. "%zz", "%4" and a lone "%"
    // are not complete escapes. The "sip:" link shows that the text is checked even when the
    // scheme would be ignored anyway.
    for (const std::string& url : {std::string("tel:2\r\n00"), std::string("tel:200\n"), std::string("h323:2\r00"),
                                   std::string("tel:2%0D%0A00"), std::string("tel:2%0a00"), std::string("tel:2%0000"),
                                   std::string("tel:2%zz"), std::string("tel:20%4"), std::string("tel:20%"),
                                   std::string("sip:2\n00"), "tel:" + kLong}) {
        SCOPED_TRACE(url);
        // The refusal line reads the same for every link, so earlier ones have to go before the
        // count of one can speak for this link.
        TestConsole().Clear();
        // Starts as the opposite of what is expected, so the check below passes only if the
        // command really answered.
        bool taken = true;
        EXPECT_EQ(Opened(url, &taken), Lines{});
        EXPECT_FALSE(taken);
        EXPECT_EQ(Traced("URLHandlerCommand - link refused"), 1);
        EXPECT_EQ(Traced("\n00"), 0) << "the text itself is not logged";
    }
    // The longest link taken.
    bool taken = false;
    // The scheme counts towards the limit: the four bytes of "tel:" and kMaxBytes - 4 digits make
    // exactly kMaxBytes.
    const std::string longest = "tel:" + std::string(ScriptText::kMaxBytes - 4, '2');
    EXPECT_EQ(Opened(longest, &taken), Lines{"PhoneDial ," + longest.substr(4) + ","});
}

// ---- commands ------------------------------------------------------------------------

TEST_F(ScriptCommandsTest, MakeCallDialsItsArgumentUnchangedEndCallGoesIdleAndTheRestDoNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        Lines events;
    };
    // Command names are matched exactly, so "makecall" does nothing. MakeCall passes on spaces,
    // dashes and brackets untouched, the leading space included, and EndCall hangs up whether or
    // not an argument came with it.
    for (const Case& c : std::vector<Case>{
             {"MakeCall", std::string(" 0 12-34 (5)"), {"PhoneDial , 0 12-34 (5),"}},
             {"MakeCall", std::nullopt, {}},
             {"EndCall", std::nullopt, {"PhoneIdle"}},
             {"EndCall", std::string("now"), {"PhoneIdle"}},
             {"AddNote", std::nullopt, {}},
             // No current call to file it under.
             {"AddNote", std::string("call back"), {}},
             {"makecall", std::string("200"), {}},
             {"Dial", std::string("200"), {}},
         }) {
        SCOPED_TRACE(c.name);
        // Names occur more than once in the table, so without this the second MakeCall would find
        // two traces of its name.
        TestConsole().Clear();
        bool taken = false;
        EXPECT_EQ(Command(c.name, c.argument, &taken), c.events);
        // An unknown name, or a command with nothing to work on, still counts as taken; only a bad
        // argument gives false.
        EXPECT_TRUE(taken);
        EXPECT_EQ(Traced(std::string("AppleScript Command: ") + c.name), 1);
    }
    TestConsole().Clear();
    bool taken = false;
    Command("MakeCall", std::string("200"), &taken);
    EXPECT_EQ(Traced("MakeCall: argument=200"), 1);
}

TEST_F(ScriptCommandsTest, ACommandWhoseArgumentHasALineBreakOrIsTooLongIsRefusedAndLogged) {
    // The literal with the zero byte is written in two parts because "\000" in one piece would be
    // read as a single octal escape. Its length of 4 is given because the string would otherwise
    // end at the zero byte.
    for (const std::string& argument : {std::string("2\r\n00"), std::string("200\r"), std::string("2\n00"),
                                        std::string("2\0" "00", 4), kLong}) {
        // EndCall has no use for its argument and is refused all the same, so the check comes
        // before the command's name is looked at.
        for (const char* name : {"MakeCall", "AddNote", "EndCall"}) {
            SCOPED_TRACE(name);
            TestConsole().Clear();
            bool taken = true;
            EXPECT_EQ(Command(name, argument, &taken), Lines{});
            EXPECT_FALSE(taken);
            EXPECT_EQ(Traced("TYX60Commands - command refused: the argument"), 1);
            // A refused command leaves the refusal line alone; the usual trace of its name is not
            // written.
            EXPECT_EQ(Traced("AppleScript Command"), 0);
        }
    }
}

// ---- the dial service ----------------------------------------------------------------

TEST_F(ScriptCommandsTest, TheDialServiceDialsTheTextUnchangedAndRefusesAnEmptyOrBrokenText) {
    struct Case {
        std::string text;
        DialService::Result result;
        Lines events;
        const char* error;
    };
    // Leading and inner spaces reach the dialler unchanged. An empty text has a result of its own,
    // apart from a refused one, and the error stays empty when the text was dialled.
    for (const Case& c : std::vector<Case>{
             {"  20 0", DialService::kDialled, {"PhoneDial ,  20 0,"}, ""},
             {"", DialService::kNoText, {}, "Error: couldn't dial text."},
             {"20\r\n0", DialService::kRefused, {}, "The text holds a carriage return."},
             {kLong, DialService::kRefused, {}, "The text longer than 1024 bytes."},
         }) {
        // Ten characters are enough to tell the cases apart and keep the overlong text out of a
        // failure message. Taking them from an empty string is allowed, since position 0 equals
        // its size.
        SCOPED_TRACE(c.text.substr(0, 10));
        Events().Clear();
        std::string error;
        // Starts as dialled, so the refused cases need a result that was really set. For the
        // dialled case the recorded event is the proof.
        DialService::Result result = DialService::kDialled;
        OnUiThread([&] { result = DialService::Dial(c.text, app, &error); });
        Drain();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Events().Lines(), c.events);
        EXPECT_EQ(error, c.error);
    }
}

// ---- notes ---------------------------------------------------------------------------

namespace {

// Names the call's entry in the directory and goes into the call record as well; the two have to
// agree, because a note is filed beneath the entry the record names.
const char* const kCallGUID = "5a1c0e00-0b1d-11f1-8000-0a0000000002";

// Note has no required attributes of its own here, while Call must have a GUID. The comment is
// compared with regard to case, the originator and the time without. GUID is used but not
// declared, so the server has to know it already.
const char* const kNoteSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.6.1 NAME 'comment'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.6.2 NAME 'originator'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.6.3 NAME 'dateTime'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.7.1 NAME 'Note' SUP top STRUCTURAL
  MAY ( GUID $ comment $ originator $ dateTime ) )
objectclass ( 1.3.6.1.4.1.32473.1.7.2 NAME 'Call' SUP top STRUCTURAL MUST GUID )
)";

// Adds a directory and a current call to the command fixture. The directory is shared by the whole
// suite and notes are not removed after a test, so a further test must not count on finding the
// call's entry without any.
class ScriptNoteTest : public ScriptCommandsTest {
protected:
    static void SetUpTestSuite() {
        // The blank line at the end closes the entry, as LDIF requires. The call's entry has to
        // exist from the start, since a directory takes a note only below a parent it already has.
        directory = new SlapdServer(std::string("dn: GUID=") + kCallGUID + "\nobjectClass: Call\nGUID: " + kCallGUID +
                                        "\n\n",
                                    kNoteSchema, true);
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    void SetUp() override {
        // If the server did not start, set-up ends here and googletest skips the test body, so the
        // failure text is the first thing reported.
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        ScriptCommandsTest::SetUp();
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(directory->Port());
        LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
        LDAPSettings::SetDefaultPassword(SlapdServer::kRootPassword);
        // The comma is there on purpose: it separates the parts of a distinguished name and has to
        // be escaped when this name becomes part of one.
        app.user_name = "Bob, Baker";
        call = NewRecord();
        // The record is changed on the call thread with the lock held, while the current call is
        // set on the interface thread, where the commands run.
        OnCallThread([&] {
            PALock lock("test");
            call->guid = (std::string("GUID=") + kCallGUID).c_str();
        });
        OnUiThread([&] { app.current_call = call; });
    }
    void TearDown() override {
        // The current call is cleared before the record is freed, so that no command on the
        // interface thread can reach a freed record.
        OnUiThread([&] { app.current_call = nullptr; });
        OnCallThread([&] {
            // The record is asked for first, because freeing one that has already gone would free
            // it twice.
            if (CallRecord::IsLive(call))
                call->Free();
        });
        // These settings are static and outlive the fixture, so they are put back for the tests
        // that run after this one in the same process.
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        app.user_name = "";
        ScriptCommandsTest::TearDown();
    }
    // The search starts at the call's own entry, and the filter leaves that entry out, so only the
    // notes beneath it are returned.
    Lines Notes() { return directory->Dns(std::string("GUID=") + kCallGUID, "(objectClass=Note)"); }

    static SlapdServer* directory;
    CallRecord* call = nullptr;
};

SlapdServer* ScriptNoteTest::directory = nullptr;

}  // namespace

TEST_F(ScriptNoteTest, AddNoteFilesTheTextAsANoteOfTheCurrentCallWithTheTimeOnTheTwelveHourClock) {
    bool taken = false;
    Command("AddNote", std::string("Call back: ask for Ann"), &taken);
    EXPECT_TRUE(taken);
    // In the directory name the user's comma carries a backslash: the originator is "Bob\, Baker",
    // followed by the call's GUID part.
    const std::string dn = std::string("originator=Bob\\, Baker,GUID=") + kCallGUID;
    EXPECT_EQ(Traced("AddNote: argument=Call back: ask for Ann to " + dn), 1);
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(directory->Values(dn, "comment"), Lines{"Call back: ask for Ann"});
    EXPECT_EQ(directory->Values(dn, "objectClass"), Lines{"Note"});
    const Lines when = directory->Values(dn, "dateTime");
    ASSERT_EQ(when.size(), 1u);
    // "%H:%M %d/%m/%Y": hour 00 to 23, minute, day, month, four-digit year.
    unsigned hour = 0, minute = 0, day = 0, month = 0, year = 0;
    char end = 0;
    // Five conversions mean that the text ended with the year. Anything after it would fill the
    // last variable and make the result 6.
    ASSERT_EQ(std::sscanf(when[0].c_str(), "%2u:%2u %2u/%2u/%4u%c", &hour, &minute, &day, &month, &year, &end), 5)
        << when[0];
    // The widths in the format are upper limits, so "9:05 1/2/2024" would be read as well. Sixteen
    // characters, five for the time, a space and ten for the date, demand the leading zeros.
    EXPECT_EQ(when[0].size(), 16u) << when[0];
    EXPECT_TRUE(hour <= 23 && minute <= 59 && day >= 1 && day <= 31 && month >= 1 && month <= 12 &&
                year >= 2000)
        << when[0];

    // No argument, a refused one, or a call without an entry of its own:
    // nothing more is filed.
    Command("AddNote", std::nullopt, &taken);
    Command("AddNote", std::string("a\nb"), &taken);
    OnCallThread([&] {
        PALock lock("test");
        call->guid = "not a GUID,o=elsewhere";
    });
    // Only the last command's trace is to be counted, so the earlier ones are dropped here.
    TestConsole().Clear();
    Command("AddNote", std::string("lost"), &taken);
    EXPECT_EQ(Traced("AddNote - the current call has no entry to file the note under"), 1);
    EXPECT_EQ(Notes().size(), 1u);
}

// ---- the launcher's option -------------------------------------------------------------

TEST(LauncherArgsTest, TheLaunchersOptionAndItsLinkAreTakenOutBeforeTheArgumentsAreCounted) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> left;
        std::string url;
    };
    // Given twice, the option is removed both times and the later link wins. The form with "=" is
    // not recognised and stays among the arguments. The option in last place is removed with no
    // link to take.
    for (const Case& c : std::vector<Case>{
             {{"tyxora", "--open-url", "tel:200"}, {"tyxora"}, "tel:200"},
             // Started from a menu: the launcher's %u gives nothing.
             {{"tyxora", "--open-url"}, {"tyxora"}, ""},
             {{"tyxora", "-console", "--open-url", "h323:201", "-trace"}, {"tyxora", "-console", "-trace"}, "h323:201"},
             {{"tyxora", "--open-url", "tel:1", "--open-url", "tel:2"}, {"tyxora"}, "tel:2"},
             {{"tyxora", "-console"}, {"tyxora", "-console"}, ""},
             {{"tyxora", "--open-url=tel:3"}, {"tyxora", "--open-url=tel:3"}, ""},
             // The program's own name is never the option.
             {{"--open-url", "x"}, {"--open-url", "x"}, ""},
         }) {
        std::vector<char*> argv;
        // The pointers lead into the strings of the case, which have to outlive the launcher
        // object; nothing is copied here.
        for (const std::string& arg : c.argv)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // The list ends with a null pointer as main's does. The shortened list has to end the same
        // way, which is checked below.
        argv.push_back(nullptr);
        LauncherArgs launcher(static_cast<int>(c.argv.size()), argv.data());
        std::vector<std::string> left;
        for (int i = 0; i < launcher.Argc(); ++i)
            left.push_back(launcher.Argv()[i]);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(launcher.Argv()[launcher.Argc()], nullptr);
        EXPECT_EQ(launcher.URL(), c.url);
    }
    // A link opened by the launcher still lets the partner defaults apply.
    std::vector<std::string> args{"tyxora", "--open-url", "tel:200"};
    std::vector<char*> argv{args[0].data(), args[1].data(), args[2].data(), nullptr};
    // Three arguments become one once the option and its link are out, and that is the count the
    // defaults are decided by.
    EXPECT_TRUE(PartnerDefaults::Apply(LauncherArgs(3, argv.data()).Argc()));
}
