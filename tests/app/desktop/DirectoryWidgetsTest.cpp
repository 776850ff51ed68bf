// The directory page's notes panel in the window on Qt's offscreen
// platform, against a directory of the test's own (slapd): the contact
// form's Notes button lists the contact's note, a comment changed in its
// cell is written to the note, a note added with the panel's Add and typed
// into its comment's editor is filed below the contact, and Delete takes
// it away again, each read back with ldapsearch.

#include "app/desktop/DirectoryPage.h"
#include "app/desktop/DirectoryWidgets.h"
#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;

std::string Schema() {
    std::string schema;
    int n = 1;
    for (const char* name : {"originator", "comment", "dateTime"})
        schema += "attributetype ( 1.3.6.1.4.1.32473.9.20." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    n = 1;
    for (const char* name : {"Contact", "pbxContainer"})
        schema += "objectclass ( 1.3.6.1.4.1.32473.9.21." + std::to_string(n++) + " NAME '" + name +
                  "' SUP top STRUCTURAL\n  MAY ( GUID $ cn $ telephoneNumber ) )\n";
    schema += "objectclass ( 1.3.6.1.4.1.32473.9.21.3 NAME 'Note' SUP top STRUCTURAL\n"
              "  MAY ( GUID $ originator $ comment $ dateTime ) )\n";
    return schema;
}

const char* const kDirectory = R"(dn: cn=Contacts
objectClass: pbxContainer
cn: Contacts

dn: cn=Carol,cn=Contacts
objectClass: Contact
cn: Carol
telephoneNumber: 301

dn: originator=Bob Baker,cn=Carol,cn=Contacts
objectClass: Note
originator: Bob Baker
comment: Prefers e-mail
dateTime: 09:30 01/02/2026

)";

constexpr const char* kBob = "originator=Bob Baker,cn=Carol,cn=Contacts";
constexpr const char* kAnn = "originator=Ann,cn=Carol,cn=Contacts";

int RowWithComment(QTableWidget* table, const QString& comment) {
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 2) != nullptr && table->item(row, 2)->text() == comment)
            return row;
    return -1;
}

}  // namespace

TEST(DirectoryWidgetsTest, ANotesCommentIsChangedInItsCellAndANoteIsAddedAndDeletedWithTheButtons) {
    TempDir config;
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    SlapdServer directory(kDirectory, Schema(), true);
    ASSERT_TRUE(directory.Running()) << directory.Failure();

    static int argc = 1;
    static char name[] = "DirectoryWidgetsTest";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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
    window->show();
    // The page's sessions: the directory's administrator on the test's
    // server, set once the window is up.
    LDAPSettings::SetDefaultServer("127.0.0.1");
    LDAPSettings::SetPort(directory.Port());
    LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
    LDAPSettings::SetDefaultPassword(SlapdServer::kRootPassword);
    app->user_name = "Ann";

    DirectoryWidgets& page = *window->directory;
    page.Page().DirDetailsForm("Carol", "", "Contact", "", "");
    ASSERT_TRUE(page.dircontactdetails->isVisible()) << TestConsole().Text();
    QTest::mouseClick(page.dircontactnotes, Qt::LeftButton);
    ASSERT_TRUE(page.contactnotes->isVisible());
    QTableWidget* table = page.cnoteTable;
    ASSERT_EQ(table->rowCount(), 1) << TestConsole().Text();
    EXPECT_EQ(table->item(0, 0)->text(), "09:30 01/02/2026");
    EXPECT_EQ(table->item(0, 1)->text(), "Bob Baker");
    EXPECT_FALSE(table->item(0, 1)->flags() & Qt::ItemIsEditable) << "only the comment is the user's";
    ASSERT_TRUE(table->item(0, 2)->flags() & Qt::ItemIsEditable);

    table->item(0, 2)->setText("Prefers the phone");
    EXPECT_EQ(directory.Values(kBob, "comment"), std::vector<std::string>{"Prefers the phone"});

    // Add opens the new note's comment for typing; Return files it.
    QTest::mouseClick(page.cnoteAdd, Qt::LeftButton);
    ASSERT_EQ(table->rowCount(), 2);
    QPointer<QLineEdit> editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "the comment's editor is open";
    QTest::keyClicks(editor, "Sent the quote");
    QTest::keyClick(editor, Qt::Key_Return);
    // The editor hands its text over from the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.isNull() || !editor->isVisible(); }, kMinuteMs));
    EXPECT_EQ(directory.Values(kAnn, "comment"), std::vector<std::string>{"Sent the quote"});
    // The notes are read again at once: each row is the note it shows.
    ASSERT_EQ(table->rowCount(), 2);
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(table->item(row, 2)->text().toStdString(), page.Page().CNoteValue("comment", row)) << row;
    QCoreApplication::processEvents();
    EXPECT_EQ(directory.Values(kAnn, "comment"), std::vector<std::string>{"Sent the quote"})
        << "the table wrote nothing more";

    table->selectRow(RowWithComment(table, "Sent the quote"));
    QTest::mouseClick(page.cnoteDelete, Qt::LeftButton);
    EXPECT_TRUE(directory.Values(kAnn, "comment").empty());
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 2)->text(), "Prefers the phone");
    QTest::mouseClick(page.contactnotes->findChild<QPushButton*>("cnoteDone"), Qt::LeftButton);
    EXPECT_FALSE(page.contactnotes->isVisible());

    window.reset();
    app.reset();
    theApp = nullptr;
    platform::SetAudio(nullptr);
    LDAPSettings::SetDefaultServer("");
    LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
    LDAPSettings::SetDefaultUserName("");
    LDAPSettings::SetDefaultPassword("");
}
