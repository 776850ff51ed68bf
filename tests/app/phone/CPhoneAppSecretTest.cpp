// Secret options read from the system's credential store: the keyring
// daemon of the session the test runs in (with_keyring.sh), filled through
// secret-tool.

#include "app/phone/CPhoneApp.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Stores secret under name, as a user would with secret-tool.
bool Store(const std::string& name, const std::string& secret) {
    // secret-tool store takes the secret from its standard input, so it stays out of the argument
    // list.
    ChildProcess tool({"secret-tool", "store", "--label=tyxora test", "name", name});
    if (!tool.Started())
        return false;
    tool.Write(secret);
    // Closing the input marks the end of the secret; without it the tool could go on waiting for
    // more.
    tool.CloseInput();
    return tool.Wait(60000) == 0;
}

class SecretTest : public testing::Test {
protected:
    // A fatal assertion in SetUp makes the test body be skipped, so no test goes on without a
    // session bus.
    void SetUp() override { ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run by with_keyring.sh"; }
    // The flag is global and outlives the fixture, so it is put back for the next test.
    void TearDown() override { IndirectPartner = false; }
};

TEST_F(SecretTest, AKeyringEntryIsTheSecretAndTheArgumentShowsOnlyItsName) {
    ASSERT_TRUE(Store("partner-code", "4711"));
    UString secret;
    std::string why;
    ASSERT_TRUE(CPhoneApp::ReadSecret("keyring:partner-code", secret, why)) << why;
    EXPECT_STREQ(secret, "4711");

    CPhoneApp app;
    std::string option = "-hotdeskpartnercode";
    std::string value = "keyring:partner-code";
    // The option and its value are writable string buffers because HandleArgs overwrites the value
    // in place. The closing nullptr is not counted: program, option and value make 3.
    std::vector<char*> argv{const_cast<char*>("tyxora"), option.data(), value.data(), nullptr};
    app.HandleArgs(3, argv.data());
    EXPECT_STREQ(app.partner_code, "4711");
    EXPECT_STREQ(argv[2], "") << "the label is wiped with the rest of the secret option";
}

TEST_F(SecretTest, AMissingEntryIsRefusedAndEndsTheWalk) {
    UString secret;
    std::string why;
    EXPECT_FALSE(CPhoneApp::ReadSecret("keyring:no-such-entry", secret, why));
    EXPECT_NE(why.find("no-such-entry"), std::string::npos) << why;

    CPhoneApp app;
    std::string option = "-password";
    std::string value = "keyring:no-such-entry";
    std::string blf = "-blf";
    // The -blf after the failing option is a probe: blf_tcp still false afterwards shows that the
    // walk stopped before reaching it.
    std::vector<char*> argv{const_cast<char*>("tyxora"), option.data(), value.data(), blf.data(), nullptr};
    testing::internal::CaptureStdout();
    app.HandleArgs(4, argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to read the value of -password: "), std::string::npos) << out;
    EXPECT_FALSE(app.blf_tcp);
    EXPECT_TRUE(app.cmd_password.IsEmpty());
}

}  // namespace
