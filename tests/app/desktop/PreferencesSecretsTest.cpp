// Codes typed into the preferences: they come back from secret-tool under
// their names and appear neither in the settings file nor in the log; with
// no Secret Service the panel says so, stays open and stores them nowhere.
// Runs on Qt's offscreen platform in a session bus of its own with an
// unlocked keyring daemon (with_keyring.sh of the phone application's tests).

#include "app/desktop/PreferencesPanel.h"
#include "app/desktop/SettingsDefaults.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

QApplication& Qt() {
    static int argc = 1;
    static char name[] = "PreferencesSecretsTest";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

std::string Lookup(const std::string& key) {
    FILE* pipe = popen(("secret-tool lookup name '" + key + "' 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The user's configuration folder of the whole test program: Qt reads
// where it is once per process.
TempDir& Config() {
    static TempDir* config = [] {
        auto* dir = new TempDir();
        setenv("XDG_CONFIG_HOME", dir->Path().c_str(), 1);
        return dir;
    }();
    return *config;
}

class PreferencesSecretsTest : public testing::Test {
protected:
    void SetUp() override {
        Config();
        Qt();
        QSettings(QSettings::IniFormat, QSettings::UserScope, "tyxora", "tyxora").clear();
        TestConsole().Clear();
    }
    void Type(PreferencesPanel& panel, const char* key, const char* text) {
        QLineEdit* field = panel.Field(key);
        field->clear();
        QTest::keyClicks(field, text);
    }
};

}  // namespace

TEST_F(PreferencesSecretsTest, TypedCodesGoToTheSecretServiceOnly) {
    SettingsDefaults prefs;
    PreferencesPanel panel(prefs, nullptr);
    panel.open();
    Type(panel, "HotDeskUser", "200");
    Type(panel, "HotDeskCode", "86420");
    Type(panel, "Partner LoginCode", "partner-7531");
    Type(panel, "managerUser", "admin");
    Type(panel, "managerPassword", "s3cret manager");
    Type(panel, "Partner IPAddress", "127.0.0.1");
    ASSERT_TRUE(panel.Save()) << panel.status->text().toStdString();
    prefs.Sync();

    EXPECT_EQ(Lookup("HotDeskCode"), "86420");
    EXPECT_EQ(Lookup("Partner LoginCode"), "partner-7531");
    EXPECT_EQ(Lookup("managerPassword"), "s3cret manager");
    const std::string settings = FileText(prefs.Settings().fileName().toStdString());
    EXPECT_NE(settings.find("HotDeskUser=200"), std::string::npos) << settings;
    for (const char* secret : {"86420", "partner-7531", "s3cret"}) {
        EXPECT_EQ(settings.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(TestConsole().Contains(secret)) << secret;
    }

    // Opened again, the panel shows what the store holds.
    PreferencesPanel again(prefs, nullptr);
    again.open();
    EXPECT_EQ(again.Field("HotDeskCode")->text(), "86420");
    EXPECT_EQ(again.Field("HotDeskCode")->echoMode(), QLineEdit::Password);
    again.reject();
}

// Run by its own test entry, in a process whose session bus address leads
// nowhere (the Secret Service's connection is made once per process).
TEST_F(PreferencesSecretsTest, NoService_TheCodeIsStoredNowhereAndThePanelSaysSo) {
    ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/bus")
        << "run through the PreferencesNoServiceTest entry";
    SettingsDefaults prefs;
    PreferencesPanel panel(prefs, nullptr);
    panel.open();
    Type(panel, "HotDeskCode", "97531");
    EXPECT_FALSE(panel.Save());
    EXPECT_TRUE(panel.status->text().contains("Secret Service")) << panel.status->text().toStdString();
    EXPECT_TRUE(panel.isVisible()) << "the panel stays open";
    prefs.Sync();
    EXPECT_EQ(FileText(prefs.Settings().fileName().toStdString()).find("97531"), std::string::npos);
    EXPECT_FALSE(TestConsole().Contains("97531"));
    panel.reject();
}
