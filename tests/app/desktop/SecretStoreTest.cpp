// The three secrets in the Secret Service: what is stored is what
// secret-tool finds under the same name, an empty secret removes the entry,
// other keys are refused, and without a Secret Service nothing is stored.
// Runs in a session bus of its own with an unlocked keyring daemon
// (with_keyring.sh of the phone application's tests).

#include "app/desktop/SecretStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What `secret-tool lookup name <key>` prints, and its exit status.
std::string Lookup(const std::string& key, int* status) {
    const std::string command = "secret-tool lookup name '" + key + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    *status = pclose(pipe);
    return out;
}

}  // namespace

TEST(SecretStoreTest, StoredSecretsAreWhatTheSecretServiceHolds) {
    struct Case {
        const char* key;
        const char* secret;
    } cases[] = {
        {SecretStore::kHotDeskCode, "2468"},
        {SecretStore::kPartnerLoginCode, "partner code with spaces"},
        {SecretStore::kManagerPassword, "m\xc3\xa4nager;$(x)"},
    };
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(SecretStore::Store(c.key, c.secret, &why)) << why;
        int status = -1;
        EXPECT_EQ(Lookup(c.key, &status), c.secret) << c.key;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(SecretStore::Read(c.key), c.secret);
    }
    std::string why;
    ASSERT_TRUE(SecretStore::Store(SecretStore::kHotDeskCode, "1357", &why)) << why;
    int status = -1;
    EXPECT_EQ(Lookup(SecretStore::kHotDeskCode, &status), "1357") << "a new code replaces the old";
}

TEST(SecretStoreTest, AnEmptySecretRemovesTheEntry) {
    std::string why;
    ASSERT_TRUE(SecretStore::Store(SecretStore::kPartnerLoginCode, "99", &why)) << why;
    ASSERT_TRUE(SecretStore::Store(SecretStore::kPartnerLoginCode, "", &why)) << why;
    int status = 0;
    EXPECT_EQ(Lookup(SecretStore::kPartnerLoginCode, &status), "");
    EXPECT_NE(status, 0);
    EXPECT_EQ(SecretStore::Read(SecretStore::kPartnerLoginCode, &why), "");
    EXPECT_FALSE(why.empty());
}

TEST(SecretStoreTest, OnlyTheThreeSecretsAreKept) {
    std::string why;
    EXPECT_FALSE(SecretStore::Store("HotDeskUser", "200", &why));
    EXPECT_NE(why.find("not a secret"), std::string::npos);
    EXPECT_FALSE(SecretStore::IsSecret("ProxyServer"));
    EXPECT_TRUE(SecretStore::IsSecret("managerPassword"));
}

// Run by its own test entry, in a process whose session bus address leads
// nowhere (the Secret Service's connection is made once per process).
TEST(SecretStoreNoServiceTest, NothingIsStoredAndTheReasonIsGiven) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_STREQ(bus, "unix:path=/nonexistent/bus") << "run through the SecretStoreNoServiceTest entry";
    std::string why;
    EXPECT_FALSE(SecretStore::Store(SecretStore::kHotDeskCode, "1111", &why));
    EXPECT_NE(why.find("credential store"), std::string::npos) << why;
    EXPECT_EQ(SecretStore::Read(SecretStore::kHotDeskCode, &why), "");
    EXPECT_FALSE(why.empty());
}
