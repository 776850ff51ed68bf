// The login state machine against the project's own gatekeeper side on the
// loopback interface and the PBX's directory in slapd: an automatic login
// that reads the phone's and the user's entries, the fail-over from server
// to server when the registration is refused, and the daily return to the
// first server through the clock seam. No captured log line holds the
// password.

#include "app/call/RasEndpoint.h"
#include "h323/Ras.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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
    explicit TestGatekeeper(const wchar_t* id) : RasServer(id, kLoopback, 0, 1720) {}
    int AllowDiscover(const wchar_t*, const char*, unsigned long) override {
        ++discoveries;
        return 1;
    }
    int AllowRegistration(Registration* registration, int& reason) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const wchar_t* alias = registration->GetAlias();
            aliases.emplace_back(alias != nullptr ? alias : L"");
        }
        ++registrations;
        if (refuse.load()) {
            reason = 0;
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
    std::mutex mutex;
    std::vector<std::wstring> aliases;
};

class PhoneLoginTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        ASSERT_TRUE(directory.Running()) << directory.Failure();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        LDAPSettings::SetPort(directory.Port());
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

    // Gatekeepers on the loopback interface, each its own configured server.
    void AddServers(int count) {
        gkThread.Run([&] {
            for (int i = 0; i < count; ++i) {
                gatekeepers.push_back(std::make_unique<TestGatekeeper>(L"!Main/Dealer"));
                app->servers.emplace_back(kLoopback, gatekeepers.back()->LocalPort());
            }
        });
    }

    void Login(const char* user, const char* password) {
        app->cmd_user = user;
        app->cmd_password = password;
        InitApp();
        // The call-control thread has made its side once it takes work.
        ASSERT_TRUE(WaitFor([] { return RecordingSignalling::Run([] {}); }, 60000));
        // The serial the directory knows the phone by.
        OnUiThread([this] {
            app->phone_serial = PbxData::kSerial;
            UString none;
            app->PhoneLogin(none, none, true);
        });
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

    PbxDirectory directory;
    TriggerThread gkThread;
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

}  // namespace
