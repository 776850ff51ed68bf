// The partner, hot-desk, proxy and mobility defaults as the phone
// application's start-up fields: when they apply, the call servers of a
// station of its own, the partner of a desk phone, the "!" rule of the
// proxy setting, and mobility.

#include "app/desktop/PartnerDefaults.h"
#include "app/phone/CPhoneApp.h"
#include "tests/app/desktop/MapDefaults.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The secrets as the credential store would give them.
std::map<std::string, std::string> secrets = {{"Partner LoginCode", "4711"}, {"HotDeskCode", "9876"}};
// Stands in for the credential store. A key that is not in the map gets an empty string, because
// operator[] inserts one, so asking for an unknown secret does not fail.
std::string Secret(const char* key) { return secrets[key]; }

// Resolves "pbx" and "alt" only; every other name fails.
bool Resolve(const std::string& name, PartnerDefaults::Lookup* found) {
    if (name == "pbx" || name == "alt") {
        found->dotted = name == "pbx" ? "192.0.2.10" : "192.0.2.11";
        found->officialName = name + ".example";
        // The type and length have no effect on the address. They are what HostSetting prints as
        // "type=2 len=4", which the host test below compares word for word.
        found->type = 2;
        found->length = 4;
        return true;
    }
    return false;
}

// Turns the app's call servers into "address:port" strings in list order, so one comparison checks
// the addresses, the ports and which server comes first.
std::vector<std::string> Servers(const CPhoneApp& app) {
    std::vector<std::string> out;
    for (SockAddr server : app.servers) {
        char text[32];
        out.push_back(std::string(server.AddressStr(text)) + ":" + std::to_string(server.Port()));
    }
    return out;
}

class PartnerDefaultsTest : public testing::Test {
protected:
    // The three flags are globals and outlive the fixture's app, which is new for each test.
    // Without this reset, a test that leaves IndirectPartner true would decide the outcome of the
    // next one.
    void SetUp() override {
        IndirectPartner = false;
        global_audioPartner = false;
        global_securePartner = false;
    }
    // Resets the flags again afterwards, so that tests outside this fixture do not inherit them
    // either.
    void TearDown() override { SetUp(); }
    void Apply() { PartnerDefaults::ApplyTo(app, prefs, Secret, Resolve); }

    CPhoneApp app;
    MapDefaults prefs;
};

}  // namespace

// The count includes the program's own name: 2 means one real argument and still takes the
// defaults, while 3 is the first count that does not.
TEST(PartnerDefaultsArgsTest, OnlyAProgramStartedWithFewerThanThreeArgumentsTakesThem) {
    EXPECT_TRUE(PartnerDefaults::Apply(1)) << "the program's name alone";
    EXPECT_TRUE(PartnerDefaults::Apply(2));
    EXPECT_FALSE(PartnerDefaults::Apply(3));
    EXPECT_FALSE(PartnerDefaults::Apply(12));
}

// With no "Partner Port" set, both names are resolved and listed with port 1719, partner first and
// alternate second. The first of them is also the gatekeeper host.
TEST_F(PartnerDefaultsTest, WithoutPortTheStationRegistersWithTheResolvedCallServers) {
    prefs.Set("Partner IPAddress", "pbx");
    prefs.Set("Alt IPAddress", "alt");
    prefs.Set("HotDeskUser", "200");
    Apply();
    EXPECT_EQ(std::string(app.partner_host), "192.0.2.10");
    EXPECT_EQ(std::string(app.alt_host), "192.0.2.11");
    EXPECT_EQ(app.partner_port, 0);
    EXPECT_EQ(std::string(app.gk_host), "192.0.2.10");
    EXPECT_EQ(app.gk_port, 1719);
    EXPECT_EQ(Servers(app), (std::vector<std::string>{"192.0.2.10:1719", "192.0.2.11:1719"}));
    EXPECT_FALSE(IndirectPartner);
    EXPECT_EQ(std::string(app.partner_code), "4711");
    EXPECT_EQ(std::string(app.hotdesk_user), "200");
    EXPECT_EQ(std::string(app.hotdesk_code), "9876");
    // The hot-desk user and code appear in a second pair of fields as well. The mobility test
    // below relies on the two pairs being independent.
    EXPECT_EQ(std::string(app.cmd_user), "200");
    EXPECT_EQ(std::string(app.cmd_password), "9876");
}

// A valid port switches the mode: IndirectPartner becomes true and the server list stays empty,
// even though "alt" would resolve to 192.0.2.11.
TEST_F(PartnerDefaultsTest, WithAPortTheStationIsThePartnerOfTheDeskPhone) {
    prefs.Set("Partner IPAddress", "10.1.2.3");
    prefs.Set("Alt IPAddress", "alt");
    prefs.Set("Partner Port", "5001");
    Apply();
    EXPECT_EQ(std::string(app.partner_host), "10.1.2.3") << "an address is not looked up";
    EXPECT_EQ(app.partner_port, 5001);
    EXPECT_TRUE(IndirectPartner);
    EXPECT_TRUE(app.servers.empty()) << "the alternate call server is not used";
    EXPECT_EQ(std::string(app.gk_host), "10.1.2.3");
}

TEST_F(PartnerDefaultsTest, APortThatIsNoNumberIsNone) {
    for (const char* port : {"", "0", "abc", "70000", "-5"}) {
        // Each value gets a new app and a cleared global, so a result left by the previous value
        // cannot satisfy the checks.
        CPhoneApp fresh;
        IndirectPartner = false;
        prefs.Set("Partner IPAddress", "10.1.2.3");
        prefs.Set("Partner Port", port);
        PartnerDefaults::ApplyTo(fresh, prefs, Secret, Resolve);
        EXPECT_EQ(fresh.partner_port, 0) << port;
        EXPECT_FALSE(IndirectPartner) << port;
        EXPECT_EQ(Servers(fresh), (std::vector<std::string>{"10.1.2.3:1719"})) << port;
    }
}

TEST_F(PartnerDefaultsTest, AProxyBeginningWithExclamationNamesThePublicAddressServer) {
    prefs.Set("Partner IPAddress", "pbx");
    prefs.Set("ProxyServer", "!198.51.100.7");
    Apply();
    EXPECT_EQ(std::string(app.whoami_server), "198.51.100.7");
    EXPECT_TRUE(app.proxy_server.IsEmpty());
    EXPECT_FALSE(IndirectPartner) << "the rules without a proxy apply";
    EXPECT_EQ(Servers(app), (std::vector<std::string>{"192.0.2.10:1719"}));
}

// Without the "!" the value is a real proxy. It takes the place of the partner's address as
// gatekeeper host, and makes the station an indirect partner although no port is set.
TEST_F(PartnerDefaultsTest, AProxyMakesTheStationAPartnerThroughIt) {
    prefs.Set("Partner IPAddress", "pbx");
    prefs.Set("ProxyServer", "proxy.example");
    Apply();
    EXPECT_EQ(std::string(app.proxy_server), "proxy.example");
    EXPECT_EQ(std::string(app.gk_host), "proxy.example");
    EXPECT_TRUE(IndirectPartner);
    EXPECT_TRUE(app.servers.empty());
    EXPECT_TRUE(app.whoami_server.IsEmpty());
}

// Mobility empties hotdesk_user and hotdesk_code, so the login 200/9876 survives only in cmd_user
// and cmd_password.
TEST_F(PartnerDefaultsTest, MobilityCarriesAudioOverASecureLinkAndKeepsTheLogin) {
    prefs.Set("Partner IPAddress", "pbx");
    prefs.Set("Partner Port", "5001");
    prefs.Set("HotDeskUser", "200");
    prefs.Set("mobility", "1");
    Apply();
    EXPECT_TRUE(global_audioPartner);
    EXPECT_TRUE(global_securePartner);
    EXPECT_TRUE(app.audio_partner);
    EXPECT_TRUE(app.hotdesk_user.IsEmpty());
    EXPECT_TRUE(app.hotdesk_code.IsEmpty());
    EXPECT_EQ(std::string(app.cmd_user), "200");
    EXPECT_EQ(std::string(app.cmd_password), "9876");
}

// A failed lookup is not fatal: the host keeps the name as it was typed, the failure is printed,
// and the remaining settings are still applied.
TEST_F(PartnerDefaultsTest, FlagsAndANameThatCannotBeResolved) {
    prefs.Set("Partner IPAddress", "unknown-host");
    prefs.Set("Partner Port", "5001");
    prefs.Set("Partner RemoteBlf", "1");
    prefs.Set("DedicatedMode", "1");
    // The failure message goes to standard output during Apply, so capturing has to begin before
    // it.
    testing::internal::CaptureStdout();
    Apply();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(app.partner_host), "unknown-host");
    EXPECT_NE(printed.find("Partner IP Address FAILED lookup name=unknown-host\n"), std::string::npos) << printed;
    EXPECT_TRUE(app.blf_tcp);
    EXPECT_TRUE(app.dedicated_mode);
    EXPECT_FALSE(app.audio_partner);
}

// The printed name is the resolver's officialName, "pbx.example", not the "pbx" that was asked
// for, whereas the returned value is the dotted address alone.
TEST(PartnerDefaultsHostTest, AResolvedNameIsPrintedWithItsAddress) {
    testing::internal::CaptureStdout();
    const UString host = PartnerDefaults::HostSetting("pbx", Resolve);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(host), "192.0.2.10");
    EXPECT_EQ(printed, "Partner IP Address lookup name=pbx.example type=2 len=4\n ip=192.0.2.10\n");
    EXPECT_EQ(std::string(PartnerDefaults::HostSetting("", Resolve)), "");
}

TEST(PartnerDefaultsHostTest, TheSystemResolverFindsLocalhost) {
    PartnerDefaults::Lookup found;
    ASSERT_TRUE(PartnerDefaults::ResolveHost("localhost", &found));
    EXPECT_EQ(found.dotted, "127.0.0.1");
    EXPECT_EQ(found.length, 4);
}
