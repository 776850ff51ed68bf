// The login state machine against the project's own gatekeeper side on the
// loopback interface and the PBX's directory in slapd: an automatic login
// that reads the phone's and the user's entries, discovery by configured
// server and by the discovery group, the fail-over from server to server
// and from gatekeeper to gatekeeper, a registration without a user, a lost
// registration, the daily return to the first server and the directory's
// retry through the clock seam; then the SIP login with kamailio as the
// registrar. No captured log line holds a password or code.

#include "app/call/CallListener.h"
#include "app/call/RasEndpoint.h"
#include "app/phone/PAMsg.h"
#include "h323/tables/H225_module.h"
#include "h323/Ras.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/HeadlessController.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimerPass.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kLoopback = 0x7F000001;

// The recording signalling side with the gatekeeper client the program
// makes, which reports to the phone application.
class LoginSignalling : public RecordingSignalling {
public:
    RasClient* MakeGatekeeperClient(unsigned short callSignalPort, unsigned long) override {
        return new RasEndpoint(callSignalPort, kLoopback);
    }
    void RemoveGatekeeperClient(RasClient* client) override { delete client; }
};

// A gatekeeper that counts discoveries, keeps the aliases it was asked to
// register, and refuses registrations while told to.
class TestGatekeeper : public RasServer {
public:
    explicit TestGatekeeper(const wchar_t* id, unsigned short port = 0) : RasServer(id, kLoopback, port, 1720) {}
    int AllowDiscover(const wchar_t*, const char*, unsigned long) override { return answer.load(); }
    bool OnGRQ(RasMessage& message, SockAddr& from) override {
        // Counted once answered or its delayed answer is armed.
        const bool taken = RasServer::OnGRQ(message, from);
        ++discoveries;
        return taken;
    }
    int AllowRegistration(Registration* registration, int& reason) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const wchar_t* alias = registration->GetAlias();
            aliases.emplace_back(alias != nullptr ? alias : L"");
        }
        if (onRegistration)
            onRegistration();
        ++registrations;
        if (refuse.load()) {
            reason = refusal.load();
            return 0;
        }
        return 1;
    }
    std::vector<std::wstring> Aliases() {
        std::lock_guard<std::mutex> lock(mutex);
        return aliases;
    }

    std::atomic<int> discoveries{0};
    std::atomic<int> registrations{0};
    std::atomic<bool> refuse{false};
    // 1 answers a discovery at once, 2 after 300 ms, 0 rejects it.
    std::atomic<int> answer{1};
    std::atomic<int> refusal{0};
    // Runs on the gatekeeper's thread before a registration is answered.
    std::function<void()> onRegistration;
    std::mutex mutex;
    std::vector<std::wstring> aliases;
};

// The headless controller, noting the phone application's report that the
// phone's settings were read again.
class LoginController : public HeadlessController {
public:
    void OnUpdatePhone() override { Events().Add("OnUpdatePhone"); }
};

class PhoneLoginTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        if (!InNamespace())
            StartDirectory();
        app->make_signalling = [] { return std::make_unique<LoginSignalling>(); };
        app->bind_dns = PbxDirectory::BindNames();
        app->guest_password = PbxData::kGuestPassword;
        app->wall_clock = [this] { return now.load(); };
    }
    void TearDown() override {
        // What the station logged tells where a failed login stopped.
        if (HasFailure())
            for (const std::string& line : TestConsole().Writes())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        PhoneAppFixture::TearDown();
        gkThread.Run([this] { gatekeepers.clear(); });
        LDAPSettings::SetPort(389);
    }

    // Tests that run in a namespace of their own start the directory there,
    // once RunInNewNetNamespace has brought up its loopback interface.
    virtual bool InNamespace() const { return false; }
    void StartDirectory() {
        directory = std::make_unique<PbxDirectory>();
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        LDAPSettings::SetPort(directory->Port());
    }

    // Gatekeepers on the loopback interface, each its own configured server.
    void AddServers(int count) {
        gkThread.Run([&] {
            for (int i = 0; i < count; ++i) {
                gatekeepers.push_back(std::make_unique<TestGatekeeper>(L"!Main/Dealer"));
                app->servers.emplace_back(kLoopback, gatekeepers.back()->LocalPort());
            }
        });
    }

    void Login(const char* user, const char* password, const char* serial = PbxData::kSerial) {
        app->cmd_user = user;
        app->cmd_password = password;
        InitApp();
        // The call-control thread has made its side once it takes work.
        ASSERT_TRUE(WaitFor([] { return RecordingSignalling::Run([] {}); }, 60000));
        // The serial the directory knows the phone by, and the hardware id
        // made from it (a namespace of a test has no MAC address to make
        // them from).
        OnUiThread([this, serial] {
            app->phone_serial = serial;
            app->hardware_id = (std::string("ZentraPhone ") + serial).c_str();
            UString none;
            app->PhoneLogin(none, none, true);
        });
    }

    // Waits for the end of a discovery by the discovery group, which two
    // gatekeepers answer (the later one after 300 ms).
    void FinishGroupDiscovery(size_t answers) {
        ASSERT_TRUE(WaitFor(
            [&] {
                size_t asked = 0;
                for (auto& gk : gatekeepers)
                    asked += gk->discoveries.load() > 0 ? 1 : 0;
                return asked == gatekeepers.size();
            },
            60000));
        OSClockSeam::Advance(300);
        size_t found = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                RecordingSignalling::Run([&] { found = app->ras_client->Found().size(); });
                return found == answers;
            },
            60000));
        OSClockSeam::Advance(1700);
    }

    // Runs work on the interface thread, for PassTimers.
    std::function<void(const std::function<void()>&)> UiRunner() {
        return [this](const std::function<void()>& work) { OnUiThread(work); };
    }

    // Ends the discovery toward server index once its gatekeeper has
    // answered.
    void FinishDiscovery(size_t index, int round = 1) {
        ASSERT_TRUE(WaitFor([&] { return gatekeepers[index]->discoveries.load() >= round; }, 60000));
        size_t found = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                RecordingSignalling::Run([&] { found = app->ras_client->Found().size(); });
                return found > 0;
            },
            60000));
        OSClockSeam::Advance(2000);
    }

    CPhoneApp::LoginState State() {
        CPhoneApp::LoginState state = CPhoneApp::LgLoggedOut;
        OnUiThread([&] { state = app->login_state.load(); });
        return state;
    }

    bool WaitForState(CPhoneApp::LoginState state) {
        return WaitFor([&] { return app->login_state.load() == state; }, 60000);
    }

    bool LogHolds(const std::string& text) {
        for (const std::string& line : TestConsole().Writes())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    HeadlessController* MakeController() override { return new LoginController(); }

    std::unique_ptr<PbxDirectory> directory;
    TriggerThread gkThread;
    std::atomic<int> userUpdates{0};
    std::atomic<bool> userUpdatePending{false};
    std::vector<std::unique_ptr<TestGatekeeper>> gatekeepers;
    std::atomic<time_t> now{1767225600};  // a Thursday, 00:00 UTC
};

TEST_F(PhoneLoginTest, AnAutomaticLoginWithAUserRegistersAndReadsThePhoneAndTheUser) {
    // Every RAS message and registration is traced on both sides.
    Ras::msgTrace.store(1);
    Ras::infoTrace.store(true);
    AddServers(1);
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    ASSERT_TRUE(WaitForLog("Welcome to"));
    OnUiThread([this] {
        EXPECT_STREQ(app->server_address, "127.0.0.1");
        EXPECT_STREQ(app->login_user, "201");
        // The phone's entry by its serial, its line, and its user's entry.
        EXPECT_STREQ(app->phone_guid, PbxData::kPhone);
        EXPECT_STREQ(app->phone_description, "Reception desk");
        EXPECT_EQ(app->phone_type, 3);
        EXPECT_STREQ(app->remote_pstn, "0800123456");
        EXPECT_EQ(app->screenSaverMode, 2);
        EXPECT_EQ(app->screenSaverIdle, 300);
        EXPECT_STREQ(app->user_guid, PbxData::kUser);
        EXPECT_STREQ(app->user_name, "Alice Example");
        EXPECT_STREQ(app->extension, "201");
        EXPECT_STREQ(app->mobileTelephoneNumber, "0777201");
        EXPECT_STREQ(app->homeTelephoneNumber, "0201");
        EXPECT_EQ(app->loginIdleTime, 900);
        EXPECT_EQ(app->parkSlotOffset, 3);
        EXPECT_EQ(app->parkSlotBase, 100);
        EXPECT_STREQ(app->user_company, PbxData::kCompany);
        EXPECT_STREQ(app->mailboxes[0].name, "Sales");
        // A session on the defaults, as the call records' look-ups and
        // the notes open, binds as the user.
        try {
            LDAPSession session(nullptr);
            EXPECT_EQ(session.lastResult, 0);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a session on the defaults: " << e.what();
        }
    });
    const std::vector<std::wstring> aliases = gatekeepers[0]->Aliases();
    ASSERT_EQ(aliases.size(), 1u);
    std::wstring hardware;
    OnUiThread([&] { hardware = static_cast<wchar_t*>(UString(app->hardware_id)); });
    EXPECT_EQ(aliases[0], L"201@" + hardware + L"/" + L"pw201");
    EXPECT_TRUE(LogHolds("Main\nSupplied by Dealer\nUser: Alice Example Extension: 201"));
    EXPECT_TRUE(LogHolds("201@ZentraPhone ")) << "the registration request was traced";
    EXPECT_FALSE(LogHolds(PbxData::kUserPassword));
    EXPECT_FALSE(LogHolds(PbxData::kGuestPassword));
    Ras::msgTrace.store(0);
    Ras::infoTrace.store(false);
}

TEST_F(PhoneLoginTest, ARefusedRegistrationMovesToTheNextServerUntilNoneIsLeft) {
    AddServers(3);
    for (auto& gk : gatekeepers)
        gk->refuse.store(true);
    Login("201", PbxData::kUserPassword);
    for (size_t i = 0; i < 3; ++i) {
        FinishDiscovery(i);
        ASSERT_TRUE(WaitFor([&] { return gatekeepers[i]->registrations.load() == 1; }, 60000));
    }
    ASSERT_TRUE(WaitForLog("Unregistered from 127.0.0.1 - trying next server *****", 3));
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    OnUiThread([this] { EXPECT_EQ(app->server_index, 0); });
    EXPECT_EQ(LogCount("CPhoneApp::OnCallThreadSendDiscover - trying gatekeeper 127.0.0.1:"), 3);
    EXPECT_FALSE(LogHolds(PbxData::kUserPassword));
}

TEST_F(PhoneLoginTest, TheDailyReturnLogsInAgainFromTheFirstServerOnlyWhenOnALaterOne) {
    AddServers(2);
    gatekeepers[0]->refuse.store(true);
    app->gktime = 230;
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitFor([&] { return gatekeepers[0]->registrations.load() == 1; }, 60000));
    FinishDiscovery(1);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    time_t tmove = 0;
    OnUiThread([&] {
        EXPECT_EQ(app->server_index, 1);
        tmove = app->tmove;
    });
    // The next 02:30 local time after now.
    tm local{};
    const time_t start = now.load();
    localtime_r(&start, &local);
    local.tm_hour = 2;
    local.tm_min = 30;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t expected = mktime(&local);
    if (expected <= start)
        expected += 86400;
    EXPECT_EQ(tmove, expected);

    // A check before the moment changes nothing.
    gatekeepers[0]->refuse.store(false);
    OSClockSeam::Advance(300000);
    ASSERT_TRUE(WaitForLog("LoginCheckTimer - tmove"));
    EXPECT_EQ(State(), CPhoneApp::LgLoggedIn);

    now.store(expected);
    OSClockSeam::Advance(300000);
    ASSERT_TRUE(WaitForLog("LoginCheckTimer - tmove", 2));
    // The logout, then discovery and registration with the first server.
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitFor([&] { return gatekeepers[0]->registrations.load() == 2; }, 60000));
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    OnUiThread([this] { EXPECT_EQ(app->server_index, 0); });
}

TEST_F(PhoneLoginTest, ALoginWithoutAUserLogsOutAndUnregisters) {
    AddServers(1);
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    OnUiThread([this] {
        UString none;
        app->PhoneLogin(none, none, false);
    });
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgLoggedOut(0) old=LgSendLogout(1)"));
    int state = -1;
    RecordingSignalling::Run([&] { state = app->ras_client->GetState(); });
    EXPECT_EQ(state, RasClient::Unregistered);
    OnUiThread([this] {
        EXPECT_TRUE(app->user_guid.IsEmpty());
        EXPECT_TRUE(app->user_name.IsEmpty());
        EXPECT_EQ(app->server_index, 0);
    });
}

// A change of user logs the first out and the new one in, from the first
// server.
TEST_F(PhoneLoginTest, AnotherUserAtTheKeypadLogsOutTheFirstAndLogsIn) {
    AddServers(1);
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    OnUiThread([this] {
        UString user("301");
        UString code(PbxData::kHotDeskCode);
        app->PhoneLogin(user, code, false);
    });
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgLoggedOut(0) old=LgSendLogoutLogin(2)"));
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitFor([&] { return gatekeepers[0]->registrations.load() >= 2; }, 60000));
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgLoggedIn(6)", 2));
    const std::vector<std::wstring> aliases = gatekeepers[0]->Aliases();
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_EQ(aliases[1].substr(0, 4), L"301@");
    OnUiThread([this] {
        EXPECT_STREQ(app->login_user, "301");
        EXPECT_STREQ(app->user_name, "Hot Desk");
        EXPECT_STREQ(app->user_guid, PbxData::kHotDeskUser);
    });
    EXPECT_FALSE(LogHolds(PbxData::kHotDeskCode));
}

// The same in a network namespace of the test's own.
class PhoneLoginNamespaceTest : public PhoneLoginTest {
protected:
    bool InNamespace() const override { return true; }
    // False in the test program as started, which ran the test in the
    // namespace; true there, with the directory started.
    bool EnterNamespace() {
        if (!RunInNewNetNamespace())
            return false;
        StartDirectory();
        return !HasFatalFailure();
    }
};

// No configured server: the discovery goes to the discovery group. Of the
// gatekeepers that answer, one that names itself without "!" is no call
// server; a refusal by the first call server moves on to the next one that
// answered.
TEST_F(PhoneLoginNamespaceTest, ADiscoveryByTheGroupTriesTheCallServersThatAnsweredInTurn) {
    if (!EnterNamespace())
        return;
    gkThread.Run([&] {
        gatekeepers.push_back(std::make_unique<TestGatekeeper>(L"PBX2", 1722));
        gatekeepers.push_back(std::make_unique<TestGatekeeper>(L"!Main/Dealer", 1719));
        gatekeepers.push_back(std::make_unique<TestGatekeeper>(L"!Backup/Dealer", 1721));
    });
    gatekeepers[1]->refuse.store(true);
    gatekeepers[2]->answer.store(2);
    Login("201", PbxData::kUserPassword);
    FinishGroupDiscovery(3);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 0) << "no call server";
    EXPECT_EQ(gatekeepers[1]->registrations.load(), 1);
    EXPECT_EQ(gatekeepers[2]->registrations.load(), 1);
    EXPECT_EQ(LogCount("trying next server"), 0);
    EXPECT_EQ(LogCount("SetLoginState new=LgDiscovered(4) old=LgSendLogin(5)"), 1);
    ASSERT_TRUE(WaitForLog("Welcome to\nBackup\nSupplied by Dealer"));
    OnUiThread([this] {
        EXPECT_STREQ(app->server_address, "127.0.0.1");
        EXPECT_EQ(app->gk_address.Port(), 1721);
        EXPECT_STREQ(app->user_name, "Alice Example");
    });
}

// No configured server and no gatekeeper that answers: logged out, and the
// login timer tries again.
TEST_F(PhoneLoginNamespaceTest, WithNoServerAndNoAnswerTheLoginRestsLoggedOutUntilTheLoginTimer) {
    if (!EnterNamespace())
        return;
    Login("201", PbxData::kUserPassword);
    ASSERT_TRUE(WaitFor(
        [&] {
            int searching = 0;
            RecordingSignalling::Run([&] { searching = app->ras_client->discoveryState; });
            return searching == RasClient::kSearching;
        },
        60000));
    OSClockSeam::Advance(2000);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    EXPECT_EQ(LogCount("No response from"), 0) << "no configured server";
    // The controller's login timer (10 s), armed once the state's entry has
    // run, logs in again.
    OnUiThread([] {});
    OSClockSeam::Advance(10000);
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgSendDiscover(3) old=LgLoggedOut(0)", 2));
}

// A phone whose entry names no user registers without one; its entry is
// read again from the same gatekeeper. Still no user: the registration
// stands and nothing is sent again. Once the PBX names the phone's user,
// the next login registers that user in place of the registration that
// stands.
TEST_F(PhoneLoginTest, APhoneRegisteredWithoutAUserLogsInItsUserOnceItsEntryNamesOne) {
    constexpr const char* kNewSerial = "02-1b-2c-aa-bb-dd";
    AddServers(1);
    Login("", "", kNewSerial);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForLog("without a user; no user to log in"));
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    EXPECT_EQ(LogCount("SetLoginState new=LgDiscovered(4) old=LgSendLogin(5)"), 1);
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 1);
    int state = -1;
    RecordingSignalling::Run([&] { state = app->ras_client->GetState(); });
    EXPECT_EQ(state, RasClient::Registered) << "the registration without a user stands";

    // The PBX takes the phone under its new serial.
    ProgramResult moved = directory->Server().Modify(std::string("dn: cn=1,GUID=") + PbxData::kPhone +
                                                    ",cn=Phones\nchangetype: modify\nreplace: PhoneSerialNumber\n"
                                                    "PhoneSerialNumber: " + kNewSerial + "\n");
    ASSERT_EQ(moved.status, 0) << moved.out;
    OnUiThread([this] {
        UString none;
        app->PhoneLogin(none, none, true);
    });
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    const std::vector<std::wstring> aliases = gatekeepers[0]->Aliases();
    ASSERT_EQ(aliases.size(), 2u);
    const std::wstring hardware = L"ZentraPhone 02-1b-2c-aa-bb-dd";
    EXPECT_EQ(aliases[0], L"@" + hardware + L"/");
    const std::wstring user = static_cast<wchar_t*>(UString(PbxData::kUser));
    const std::wstring phone = static_cast<wchar_t*>(UString(PbxData::kPhone));
    EXPECT_EQ(aliases[1], user + L"@" + hardware + L"/" + phone);
    EXPECT_TRUE(LogHolds("OnCallThreadLogin - replacing the registration that stands"));
    EXPECT_FALSE(LogHolds("OnCallThread Ras Failed"));
    OnUiThread([this] {
        EXPECT_STREQ(app->login_user, PbxData::kUser);
        EXPECT_STREQ(app->user_name, "Alice Example");
    });
}

// A configured server whose gatekeeper does not take the discovery is
// passed over for the next; when none is left, the login rests logged out
// from the first server on.
TEST_F(PhoneLoginTest, AServerThatDoesNotAnswerTheDiscoveryIsPassedOverForTheNext) {
    AddServers(2);
    gatekeepers[0]->answer.store(0);
    Login("201", PbxData::kUserPassword);
    ASSERT_TRUE(WaitFor([&] { return gatekeepers[0]->discoveries.load() == 1; }, 60000));
    OSClockSeam::Advance(2000);
    ASSERT_TRUE(WaitForLog("No response from 127.0.0.1 *****"));
    FinishDiscovery(1);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    OnUiThread([this] { EXPECT_EQ(app->server_index, 1); });
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 0);

    // A change of user starts again from the first server; neither answers.
    gatekeepers[1]->answer.store(0);
    OnUiThread([this] {
        UString user("301");
        UString code(PbxData::kHotDeskCode);
        app->PhoneLogin(user, code, false);
    });
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitFor([&] { return gatekeepers[i]->discoveries.load() == 2; }, 60000));
        OSClockSeam::Advance(2000);
        ASSERT_TRUE(WaitForLog("No response from 127.0.0.1 *****", static_cast<int>(i) + 2));
    }
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    OnUiThread([this] { EXPECT_EQ(app->server_index, 0); });
    EXPECT_FALSE(LogHolds(PbxData::kHotDeskCode));
}

// The gatekeeper forgets the registration while the user is logged in: its
// refusal of the next keep-alive logs the user out, and the login timer
// logs in again from the first server.
TEST_F(PhoneLoginTest, ARegistrationLostWhileLoggedInLogsOutAndTheLoginTimerLogsInAgain) {
    AddServers(1);
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    // The directory reads of the login are done (the clock is moved on
    // only then: their waits run on it too).
    ASSERT_TRUE(WaitForLog("Welcome to"));
    gkThread.Run([] { Registration::Flush(); });
    // The keep-alive goes 20 s before the 600 s the gatekeeper grants end.
    OSClockSeam::Advance(580000);
    ASSERT_TRUE(WaitForLog("Unregistered from 127.0.0.1 - trying first server *****"));
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    // Half a second after losing a login, the login timer (armed by the
    // state's entry, which this waits for) tries again.
    OnUiThread([this] { EXPECT_TRUE(app->login_user.IsEmpty()); });
    ASSERT_TRUE(PassTimers(UiRunner(), 498));
    EXPECT_EQ(State(), CPhoneApp::LgLoggedOut);
    OSClockSeam::Advance(1);
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 2);
    OnUiThread([this] { EXPECT_STREQ(app->user_name, "Alice Example"); });
}

// The gatekeeper's security denial is shown to the user, once.
TEST_F(PhoneLoginTest, AGatekeepersSecurityDenialIsShown) {
    AddServers(1);
    gatekeepers[0]->refuse.store(true);
    gatekeepers[0]->refusal.store(H225::RegistrationRejectReason::securityDenial);
    Login("201", "not-the-password");
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    ASSERT_TRUE(WaitForEvent("StartAlert 20000 Security Access Denial"));
    EXPECT_EQ(Events().Count("StartAlert 20000 Security Access Denial"), 1);
    EXPECT_FALSE(LogHolds("not-the-password"));
}

// The registration stands but the user's entry cannot be read: the entry
// is read again from the same server after 2 s, then 4 s, without a new
// registration and without moving to another server.
TEST_F(PhoneLoginTest, ADirectoryFailureOnEnteringTheLoggedInStateIsReadAgainWithABackOff) {
    constexpr const char* kOtherPassword = "pw201-new";
    AddServers(2);
    Login("201", kOtherPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForLog("SetLoginState::ERROR="));
    ASSERT_TRUE(WaitForLog("reading the directory of 127.0.0.1 again in 2000 ms"));
    // The retry is armed by the handler that logged it.
    OnUiThread([] {});
    ASSERT_TRUE(PassTimers(UiRunner(), 1998));
    EXPECT_EQ(LogCount("SetLoginState::ERROR="), 1) << "not before 2 s";
    OSClockSeam::Advance(1);
    ASSERT_TRUE(WaitForLog("SetLoginState::ERROR=", 2));
    ASSERT_TRUE(WaitForLog("reading the directory of 127.0.0.1 again in 4000 ms"));
    OnUiThread([] {});
    // The directory takes the new password; the next reading succeeds.
    ProgramResult changed = directory->Server().Modify(std::string("dn: GUID=") + PbxData::kUser +
                                                      ",cn=Users\nchangetype: modify\nadd: userPassword\n"
                                                      "userPassword: " + kOtherPassword + "\n");
    ASSERT_EQ(changed.status, 0) << changed.out;
    ASSERT_TRUE(PassTimers(UiRunner(), 3998));
    EXPECT_EQ(LogCount("SetLoginState::ERROR="), 2) << "not before 4 s";
    OSClockSeam::Advance(1);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    ASSERT_TRUE(WaitForLog("Welcome to"));
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 1);
    EXPECT_EQ(gatekeepers[1]->registrations.load(), 0);
    EXPECT_EQ(gatekeepers[1]->discoveries.load(), 0);
    OnUiThread([this] { EXPECT_STREQ(app->user_name, "Alice Example"); });
    EXPECT_FALSE(LogHolds(kOtherPassword));
}

// The PBX or a desktop partner reports a change: the phone's entry
// (kind 24) and, while logged in, the user's (kind 25) are read again.
TEST_F(PhoneLoginTest, ReportedChangesReadThePhoneAndTheUserAgain) {
    // Counted before the handler runs; the check after it waits for the
    // next message's turn.
    app->msg_observer = [this](const PAMsg& msg) {
        if (msg.kind == PAMsg::PhoneIdle && userUpdatePending.exchange(false))
            ++userUpdates;
        if (msg.kind == PAMsg::UpdateUser)
            userUpdatePending.store(true);
    };
    AddServers(1);
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    ASSERT_TRUE(WaitForLog("Welcome to"));
    const std::string user = std::string("dn: GUID=") + PbxData::kUser;
    const std::string phone = std::string("dn: GUID=") + PbxData::kPhone;
    for (const std::string& dn : {user + ",cn=Users", user, phone, phone + ",cn=Phones"}) {
        const bool isUser = dn.rfind(user, 0) == 0;
        ProgramResult changed = directory->Server().Modify(
            dn + "\nchangetype: modify\nreplace: " + (isUser ? "cn\ncn: Alice Changed\n" : "description\n"
                                                                                    "description: Back office\n"));
        ASSERT_EQ(changed.status, 0) << dn << changed.out;
    }
    app->PostUpdateUser();
    ASSERT_TRUE(WaitFor(
        [&] {
            bool read = false;
            OnUiThread([&] { read = app->user_name == "Alice Changed"; });
            return read;
        },
        60000));
    const int updates = Events().Count("OnUpdatePhone");
    app->PostUpdatePhone();
    ASSERT_TRUE(WaitFor(
        [&] {
            bool read = false;
            OnUiThread([&] { read = app->phone_description == "Back office"; });
            return read;
        },
        60000));
    ASSERT_TRUE(WaitForEvent("OnUpdatePhone", updates + 1));

    // Logged out, a reported change of the user reads nothing.
    OnUiThread([this] {
        UString none;
        app->PhoneLogin(none, none, false);
    });
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    OnUiThread([this] { EXPECT_TRUE(app->user_name.IsEmpty()); });
    const int before = userUpdates.load();
    app->PostUpdateUser();
    app->PostPhoneIdle();
    ASSERT_TRUE(WaitFor([&] { return userUpdates.load() == before + 1; }, 60000));
    OnUiThread([this] { EXPECT_TRUE(app->user_name.IsEmpty()); });
}

// A partner station logs in over its link to the other station, whose
// answers come back as the registration's reports.
TEST_F(PhoneLoginTest, APartnerStationLogsInAndOutOverItsLink) {
    IndirectPartner = true;
    app->partner_host = "127.0.0.1";
    Login("201", PbxData::kUserPassword);
    ASSERT_TRUE(Events().WaitFor("Login 201," + std::string(PbxData::kUserPassword)));
    EXPECT_EQ(State(), CPhoneApp::LgSendLogin);
    app->PostRasRegistered();
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    UString reason("gone");
    app->PostRasUnregistered(&reason);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    // A user given at the keypad goes over the link as it stands.
    OnUiThread([this] {
        UString user("301");
        UString code(PbxData::kHotDeskCode);
        app->PhoneLogin(user, code, false);
    });
    ASSERT_TRUE(Events().WaitFor("Login 301," + std::string(PbxData::kHotDeskCode)));
    // A change of user: once the other station reports the logout, the new
    // user logs in over the link at once.
    app->PostRasRegistered();
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn));
    OnUiThread([this] {
        UString user("201");
        UString password(PbxData::kUserPassword);
        app->PhoneLogin(user, password, false);
    });
    EXPECT_EQ(State(), CPhoneApp::LgSendLogoutLogin);
    app->PostRasUnregistered(nullptr);
    ASSERT_TRUE(WaitForEvent("Login 201," + std::string(PbxData::kUserPassword), 2));
    EXPECT_EQ(State(), CPhoneApp::LgLoggedOut) << "until the other station reports the login";
    EXPECT_EQ(LogCount("OnCallThreadSendDiscover"), 0) << "no discovery in partner mode";
    EXPECT_FALSE(LogHolds(PbxData::kUserPassword));
    EXPECT_FALSE(LogHolds(PbxData::kHotDeskCode));
}

// The two smaller reads: a module's public address (asked for only behind
// a proxy, and kept once found) and the station a hot-desking user sits at,
// found on the call-control thread and handed to the interface thread.
TEST_F(PhoneLoginTest, APublicAddressAndAHotDeskUsersStationComeFromTheDirectory) {
    InitApp();
    ASSERT_TRUE(WaitFor([] { return RecordingSignalling::Run([] {}); }, 60000));
    LDAPSettings::SetDefaultServer("127.0.0.1");
    EXPECT_STREQ(app->PublicIPAddress("10.20.30.40"), "10.20.30.40") << "no proxy: the private address";
    OnUiThread([this] { app->proxy_server = "192.0.2.1"; });
    EXPECT_STREQ(app->PublicIPAddress("10.20.30.40"), "198.51.100.7");
    EXPECT_STREQ(app->PublicIPAddress("10.9.9.9"), "10.9.9.9") << "an unknown module";
    // Found once, the address is kept: it stays with the directory gone.
    LDAPSettings::SetDefaultServer("127.0.0.2");
    EXPECT_STREQ(app->PublicIPAddress("10.20.30.40"), "198.51.100.7");
    OnUiThread([this] { app->proxy_server = ""; });

    bool found = false;
    UString user("301");
    UString code(PbxData::kHotDeskCode);
    ASSERT_TRUE(RecordingSignalling::Run([&] {
        app->gk_host = "127.0.0.1";
        found = app->FindHotDesk(user, code);
    }));
    ASSERT_TRUE(found);
    ASSERT_TRUE(WaitFor(
        [&] {
            bool taken = false;
            OnUiThread([&] { taken = app->hotdesk_guid == PbxData::kHotDeskUser; });
            return taken;
        },
        60000));
    RecordingSignalling::Run([&] {
        EXPECT_STREQ(app->partner_host, "127.0.0.5");
        EXPECT_EQ(app->partner_port, 5005);
        EXPECT_STREQ(app->partner_code, "9911");
    });
    OnUiThread([this] { EXPECT_STREQ(app->user_guid, PbxData::kHotDeskUser); });
    EXPECT_FALSE(LogHolds(PbxData::kHotDeskCode));
    EXPECT_FALSE(LogHolds("9911"));

    // A user the directory does not know, and a filter's special characters
    // in the number, find nothing.
    for (const char* number : {"999", "*", "30*", "301)(GUID=*"}) {
        UString who(number);
        RecordingSignalling::Run([&] { found = app->FindHotDesk(who, code); });
        EXPECT_FALSE(found) << number;
    }
}

// ---- SIP -------------------------------------------------------------------------------

// kamailio as the PBX's registrar on 127.0.0.1:5060 of a namespace of the
// test's own: digest accounts (201, 301) over db_text, a wrong password refused
// with 403; a phone without a user ("noName") is taken unchallenged, as the
// PBX takes a phone no one has logged in at; 202's registrations time out
// (408). Bindings are read back with
// kamcmd ul.dump.
class Registrar {
public:
    Registrar() {
        RunProgram({"mkdir", "-p", dir.File("db")});
        std::ofstream(dir.File("db/version")) << "id(int,auto) table_name(string) table_version(int) \n"
                                                 "0:version:1\n0:subscriber:7\n";
        std::ofstream(dir.File("db/subscriber"))
            << "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n"
               "1:201:127.0.0.1:" << PbxData::kUserPassword << ":-:-\n"
               "2:301:127.0.0.1:" << PbxData::kHotDeskCode << ":-:-\n";
        std::ofstream(dir.File("kamailio.cfg"))
            << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:5060\n"
               "loadmodule \"pv.so\"\nloadmodule \"xlog.so\"\nloadmodule \"sl.so\"\nloadmodule \"tm.so\"\n"
               "loadmodule \"ctl.so\"\nloadmodule \"kex.so\"\nloadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\n"
               "loadmodule \"registrar.so\"\nloadmodule \"db_text.so\"\nloadmodule \"auth.so\"\n"
               "loadmodule \"auth_db.so\"\n"
               "modparam(\"ctl\", \"binrpc\", \"unix:" << dir.File("ctl") << "\")\n"
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               "modparam(\"auth_db\", \"db_url\", \"text://" << dir.File("db") << "\")\n"
               "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
               "modparam(\"auth_db\", \"password_column\", \"password\")\n"
               "modparam(\"auth_db\", \"load_credentials\", \"\")\n"
               "event_route[core:worker-one-init] {\n    xlog(\"L_INFO\", \"kamailio ready\\n\");\n}\n"
               "request_route {\n"
               "    if (!is_method(\"REGISTER\")) { sl_send_reply(\"405\", \"Method Not Allowed\"); exit; }\n"
               "    if ($tU == \"202\") { xlog(\"L_INFO\", \"timed out $tU\\n\"); sl_send_reply(\"408\", \"Request Timeout\"); exit; }\n"
               "    if ($tU == \"noName\") { save(\"location\"); xlog(\"L_INFO\", \"took a phone\\n\"); exit; }\n"
               "    www_authorize(\"$td\", \"subscriber\");\n"
               "    $var(rc) = $rc;\n"
               "    if ($var(rc) == -2) { xlog(\"L_INFO\", \"refused $tU\\n\"); sl_send_reply(\"403\", \"Forbidden\"); exit; }\n"
               "    if ($var(rc) < 0) { www_challenge(\"$td\", \"0\"); exit; }\n"
               "    if (!save(\"location\")) { sl_reply_error(); exit; }\n"
               "    xlog(\"L_INFO\", \"registered $tU\\n\");\n"
               "}\n";
        kamailio = std::make_unique<ChildProcess>(std::vector<std::string>{
            "kamailio", "-f", dir.File("kamailio.cfg"), "-DD", "-E", "-m", "16", "-M", "4", "-Y", dir.Path(), "-w",
            dir.Path()});
        ready = kamailio->WaitForLine("kamailio ready", 60000);
    }

    std::string Log() {
        kamailio->Collect();
        return kamailio->Output();
    }

    // The contacts ul.dump lists.
    std::string Bindings() {
        // kamailio stops when its log pipe is full: it is read first.
        kamailio->Collect();
        ProgramResult r = RunProgram({"kamcmd", "-s", "unix:" + dir.File("ctl"), "ul.dump"});
        return r.status == 0 ? r.out : "";
    }

    TempDir dir;
    std::unique_ptr<ChildProcess> kamailio;
    bool ready = false;
};

// The station's own call listener, which starts the SIP stack.
class SIPLoginSignalling : public LoginSignalling {
public:
    unsigned short MakeCallListener() override {
        listener = std::make_unique<CallListener>();
        theApp->call_listener = listener.get();
        return listener->GetPort();
    }
    void RemoveCallListener() override {
        if (theApp != nullptr && theApp->call_listener == listener.get())
            theApp->call_listener = nullptr;
        listener.reset();
    }
    std::unique_ptr<CallListener> listener;
};

// The station's SIP port, beside the registrar's 5060.
constexpr unsigned short kSipPort = 5070;

class SIPPhoneLoginTest : public PhoneLoginNamespaceTest {
protected:
    // In the test's namespace: the registrar, and the PBX's gatekeeper on
    // the same address for the discovery that finds the call server.
    void StartPbx() {
        registrar = std::make_unique<Registrar>();
        ASSERT_TRUE(registrar->ready) << registrar->Log();
        app->make_signalling = [] { return std::make_unique<SIPLoginSignalling>(); };
        app->use_sip = true;
        app->sip_port = kSipPort;
        AddServers(1);
    }
    void TearDown() override {
        PhoneLoginNamespaceTest::TearDown();
        registrar.reset();
    }

    std::unique_ptr<Registrar> registrar;
};

TEST_F(SIPPhoneLoginTest, AUserRegistersUnderTheExtensionsContactAnotherUserReplacesItAndLogoutUnregisters) {
    if (!EnterNamespace())
        return;
    StartPbx();
    ASSERT_FALSE(HasFatalFailure());
    Login("201", PbxData::kUserPassword);
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedIn)) << registrar->Log();
    ASSERT_TRUE(WaitForLog("Welcome to\nMain\nSupplied by Dealer\nUser: Alice Example Extension: 201"));
    EXPECT_EQ(gatekeepers[0]->registrations.load(), 0) << "no RAS registration with SIP";
    // Once the user's entry is read, the binding is the extension's at the
    // station's address as the PBX sees it.
    const std::string contact = "sip:201@127.0.0.1:" + std::to_string(kSipPort);
    ASSERT_TRUE(WaitFor([&] { return registrar->Bindings().find("Address: " + contact) != std::string::npos; },
                        60000))
        << registrar->Bindings() << registrar->Log();
    EXPECT_EQ(State(), CPhoneApp::LgLoggedIn) << "the new contact's registration is no new login";
    EXPECT_EQ(LogCount("SetLoginState new=LgLoggedIn(6)"), 1);

    // Another user at the keypad: the phone unregisters and registers as
    // that user.
    OnUiThread([this] {
        UString user("301");
        UString code(PbxData::kHotDeskCode);
        app->PhoneLogin(user, code, false);
    });
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgLoggedOut(0) old=LgSendLogoutLogin(2)"));
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitForLog("SetLoginState new=LgLoggedIn(6)", 2)) << registrar->Log();
    const std::string hotDesk = "sip:301@127.0.0.1:" + std::to_string(kSipPort);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string bindings = registrar->Bindings();
            // The first user's went with the logout; none is given to the
            // second.
            return bindings.find("Address: " + hotDesk) != std::string::npos &&
                   bindings.find("Address: " + contact) == std::string::npos;
        },
        60000))
        << registrar->Bindings();
    OnUiThread([this] { EXPECT_STREQ(app->user_name, "Hot Desk"); });

    OnUiThread([this] {
        UString none;
        app->PhoneLogin(none, none, false);
    });
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    ASSERT_TRUE(WaitFor([&] { return registrar->Bindings().find("Address: sip:") == std::string::npos; }, 60000))
        << registrar->Bindings();
    EXPECT_FALSE(LogHolds(PbxData::kUserPassword));
    EXPECT_FALSE(LogHolds(PbxData::kHotDeskCode));
}

// A wrong password: the registrar refuses with 403, the user sees the
// security denial, and the login moves past the only server. A registrar
// that answers 408 has not refused anyone: the login moves on without the
// notice.
TEST_F(SIPPhoneLoginTest, ARefusedRegistrationShowsTheSecurityDenialATimeOutDoesNot) {
    if (!EnterNamespace())
        return;
    StartPbx();
    ASSERT_FALSE(HasFatalFailure());
    Login("201", "not-the-password");
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForEvent("StartAlert 20000 Security Access Denial")) << registrar->Log();
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    EXPECT_TRUE(LogHolds("Unregistered from 127.0.0.1 - trying next server *****"));
    EXPECT_EQ(registrar->Bindings().find("Address: sip:"), std::string::npos) << registrar->Bindings();

    // 202's registrations time out at the registrar.
    OnUiThread([this] {
        UString user("202");
        UString password("pw202");
        app->PhoneLogin(user, password, false);
    });
    FinishDiscovery(0, 2);
    ASSERT_TRUE(WaitForLog("Unregistered from 127.0.0.1 - trying next server *****", 2)) << registrar->Log();
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    EXPECT_NE(registrar->Log().find("timed out 202"), std::string::npos);
    EXPECT_EQ(Events().Count("StartAlert 20000 Security Access Denial"), 1);
    EXPECT_FALSE(LogHolds("not-the-password"));
    EXPECT_FALSE(LogHolds("pw202"));
}

// No user: the phone registers as "noName" with the placeholder password;
// its entry, read again, names no user, and the binding stands.
TEST_F(SIPPhoneLoginTest, WithoutAUserThePhoneRegistersAsNoNameAndStaysSo) {
    if (!EnterNamespace())
        return;
    StartPbx();
    ASSERT_FALSE(HasFatalFailure());
    Login("", "", "02-1b-2c-aa-bb-dd");
    FinishDiscovery(0);
    ASSERT_TRUE(WaitForLog("without a user; no user to log in")) << registrar->Log();
    ASSERT_TRUE(WaitForState(CPhoneApp::LgLoggedOut));
    EXPECT_EQ(LogCount("OnCallThreadLogin SIP user=noName password=***********"), 1);
    // usrloc keeps its names in lower case.
    EXPECT_NE(registrar->Bindings().find("AoR: noname"), std::string::npos) << registrar->Bindings();
    EXPECT_FALSE(LogHolds("tuFernGlobe"));
}

}  // namespace
