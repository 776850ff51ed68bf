// The messages page of the window under a virtual X server, in a network
// namespace of the test's own, against the PBX's directory in slapd: the
// page fetches the user's mailbox; choosing a message from "Smith & Sons"
// and sending an SMS from the choose panel loads the PBX's SMS form, which
// a Python web server on 127.0.0.1 receives with every parameter as it was
// meant (decoded by Python's own parser); clearing a message dials the
// voicemail service's "!DeleteMsg-" with the message's id and takes its row
// off the page.

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/desktop/MessagesPageWidgets.h"
#include "app/desktop/mController.h"
#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace PbxData;

constexpr int kMinuteMs = 60000;

std::string Schema() {
    std::string schema;
    int n = 1;
    for (const char* name : {"messageId", "messageState", "url", "answered", "messageType", "datetimeUTC"})
        schema += "attributetype ( 1.3.6.1.4.1.32473.1.14." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    schema += "objectclass ( 1.3.6.1.4.1.32473.1.15.1 NAME 'Message' SUP top STRUCTURAL\n"
              "  MAY ( GUID $ name $ telephoneNumber $ messageId $ messageState $ url $ answered $ messageType $ "
              "datetimeUTC ) )\n";
    return schema;
}

std::string Message(const std::string& guid, const std::string& name, const std::string& number,
                    const std::string& id, const std::string& when) {
    return "dn: GUID=" + guid + ",GUID=" + kUser + "\nobjectClass: Message\nGUID: " + guid + "\nname: " + name +
           "\ntelephoneNumber: " + number + "\nmessageId: " + id + "\ndatetimeUTC: " + when + "\n\n";
}

std::string Ldif() {
    return Message("9b9b9b9b-9999-4999-8999-000000000001", "Smith & Sons", "0123 456", "501", "20261228100000") +
           Message("9b9b9b9b-9999-4999-8999-000000000002", "Jones", "0777", "502", "20261227100000");
}

// The row of the table whose name is that.
int RowNamed(QTableWidget* table, const QString& name) {
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1) != nullptr && table->item(row, 1)->text() == name)
            return row;
    return -1;
}

}  // namespace

TEST(MessagesWindowTest, AnSmsKeepsItsParametersAndClearingAMessageDeletesItAtTheService) {
    if (!RunInNewNetNamespace())
        return;
    // As in the program: a write to a connection that has gone (the X
    // server's, once the test ends it) must not end the process.
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    // The X server picks a free display and writes its number once it
    // accepts clients.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ChildProcess xvfb({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24", "-nolisten",
                       "tcp"});
    close(ready[1]);
    std::string display;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        display += c;
    close(ready[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);

    ChildProcess web({"python3", TYXORA_FORM_SERVER});
    ASSERT_TRUE(web.WaitForLine("READY", kMinuteMs)) << web.Output();
    PbxDirectory directory(Ldif(), Schema());
    ASSERT_TRUE(directory.Running()) << directory.Failure();
    LDAPSettings::SetPort(directory.Port());

    static int argc = 1;
    static char name[] = "MessagesWindowTest";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The application lives as long as the process, as the program's does:
    // its platform plugin stays loaded while the leak checker looks.
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
    FakeAudioBackend audio;
    platform::SetAudio(&audio);
    auto app = std::make_unique<CPhoneApp>();
    app->use_console = &TestConsole();
    app->socket_layer_owned = false;
    app->make_signalling = [] { return std::make_unique<RecordingSignalling>(); };
    theApp = app.get();
    auto window = std::make_unique<mac60Controller>(*app, argc, argv);
    window->AwakeFromNib();
    window->resize(1100, 700);
    window->show();

    // The user as a login leaves it.
    app->bind_dns = PbxDirectory::BindNames();
    app->SetDirectoryDefaults("127.0.0.1", kUser, kUserPassword);
    app->ldap_server = "127.0.0.1";
    app->ldap_user = kUser;
    app->ldap_password = kUserPassword;
    app->home_server = "127.0.0.1";
    app->user_guid = kUser;
    app->user_name = "Alice Example";
    app->smsEnabled = 1;

    MessagesPageWidgets& page = *window->messagesPage;
    app->PageNext(CPhoneApp::PgMessages);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.msgsTable->rowCount() == 2; }, kMinuteMs)) << TestConsole().Text();

    // An SMS to the caller of "Smith & Sons", from the number the panel
    // offers.
    const int smith = RowNamed(page.msgsTable, "Smith & Sons");
    ASSERT_GE(smith, 0);
    page.msgsTable->selectRow(smith);
    QTest::mouseClick(page.messagesPage->findChild<QPushButton*>("MsgsOnChoose"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.dirchoose->isVisible(); }, kMinuteMs));
    ASSERT_TRUE(page.dirChooseTypedSMSButton->isVisible());
    QTest::mouseClick(page.dirChooseTypedSMSButton, Qt::LeftButton);
    EXPECT_FALSE(page.dirchoose->isVisible());
    // The page loads while the window's event loop runs.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            web.Collect();
            const std::string& out = web.Output();
            const size_t at = out.find("GET /sms/sms.php\n");
            return at != std::string::npos && out.find("  a=", at) != std::string::npos &&
                   out.find('\n', out.find("  a=", at)) != std::string::npos;
        },
        kMinuteMs))
        << web.Output();
    std::vector<std::string> parameters;
    {
        const std::string& out = web.Output();
        size_t at = out.find("GET /sms/sms.php\n") + std::string("GET /sms/sms.php\n").size();
        while (at < out.size() && out.compare(at, 2, "  ") == 0) {
            const size_t end = out.find('\n', at);
            parameters.push_back(out.substr(at, end - at));
            at = end + 1;
        }
    }
    EXPECT_EQ(parameters, (std::vector<std::string>{"  u=Alice Example", "  t=0123 456", std::string("  ug=") + kUser,
                                                     "  name=Smith & Sons", "  a=send"}));
    EXPECT_TRUE(page.msgPanel->isVisible());

    // Clearing the other message.
    const int jones = RowNamed(page.msgsTable, "Jones");
    ASSERT_GE(jones, 0);
    page.msgsTable->selectRow(jones);
    QTest::mouseClick(page.messagesPage->findChild<QPushButton*>("MsgsOnClear"), Qt::LeftButton);
    EXPECT_EQ(page.msgsTable->rowCount(), 1);
    EXPECT_EQ(RowNamed(page.msgsTable, "Jones"), -1);
    // The call record takes the dial on the call-control thread.
    std::string destination;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            RecordingSignalling::Run([&] {
                PALock lock("test");
                destination = app->current_call != nullptr ? static_cast<const char*>(app->current_call->destination)
                                                           : "";
            });
            return destination == "!DeleteMsg-502";
        },
        kMinuteMs))
        << destination;

    window.reset();
    app.reset();
    theApp = nullptr;
    platform::SetAudio(nullptr);
    LDAPSettings::SetPort(389);
}
