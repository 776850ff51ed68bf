// The call page's side of the phone application: a note filed from the
// sheet lands in the directory under the call's entry (read back with
// ldapsearch), a refused or unreachable directory is reported with its
// reason, and a call record is copied for the page with its entry name.

#include "app/call/PALock.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/PhoneAppCallPage.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/LocalPort.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Defines just what the test entries need. GUID is used by both object classes but not defined
// here, so the server must already know it when it reads this text.
const char* const kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.9.3.2 NAME 'originator'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.9.3.3 NAME 'comment'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.9.3.4 NAME 'dateTime'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.9.4.1 NAME 'Call' SUP top STRUCTURAL MUST GUID )
objectclass ( 1.3.6.1.4.1.32473.9.4.2 NAME 'Note' SUP top STRUCTURAL
  MAY ( GUID $ originator $ comment $ dateTime ) )
)";

// Must equal the GUID in kDirectory below, since notes are filed under this entry and searched for
// from it.
const char* const kCallGUID = "5a1c0e00-0b1d-11f1-8000-0a0000000001";

const char* const kDirectory = R"(dn: GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001
objectClass: Call
GUID: 5a1c0e00-0b1d-11f1-8000-0a0000000001

)";

// One directory server serves the whole suite, so an entry filed by one test is still there for
// the next. The LDAP settings are process-wide and are set and put back around each test.
class PhoneAppCallPageNoteTest : public testing::Test {
protected:
    static void SetUpTestSuite() { directory = new SlapdServer(kDirectory, kSchema, true); }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        saved_ = theApp;
        UseDirectory(directory->Port(), SlapdServer::kRootPassword);
    }
    void TearDown() override {
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        theApp = saved_;
    }
    // Takes the port and password as parameters so that a test can switch to a bad one halfway
    // through, while the host and user name stay valid.
    static void UseDirectory(unsigned short port, const char* password) {
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(port);
        LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
        LDAPSettings::SetDefaultPassword(password);
    }

    static SlapdServer* directory;
    PhoneAppServices* saved_ = nullptr;
    CPhoneApp app;
    // Refers to app, so it must be declared after it: members are built in order and destroyed in
    // reverse.
    PhoneAppCallPage phone{app};
};

SlapdServer* PhoneAppCallPageNoteTest::directory = nullptr;

}  // namespace

TEST_F(PhoneAppCallPageNoteTest, ANoteFiledUnderTheCallReadsBackWithLdapsearch) {
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December and the note's time comes out
    // as "15:07 28/12/2026".
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 28;
    local.tm_hour = 15;
    local.tm_min = 7;
    // The comma in the name is escaped because a bare one would end that part of the DN. The
    // attribute itself must read back unescaped, as "Baker, Bob".
    const std::string dn = std::string("originator=Baker\\, Bob,GUID=") + kCallGUID;
    std::string why;
    ASSERT_TRUE(phone.AddNote(dn, CallPage::NoteTime(local), "Wants a callback", why)) << why;

    const std::vector<std::string> dns = directory->Dns(std::string("GUID=") + kCallGUID, "(objectClass=Note)");
    // Exactly one note is expected, so no other test in this suite may successfully file one under
    // the same call. The assertion also guards the dns[0] reads below.
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(directory->Values(dns[0], "originator"), std::vector<std::string>{"Baker, Bob"});
    EXPECT_EQ(directory->Values(dns[0], "comment"), std::vector<std::string>{"Wants a callback"});
    EXPECT_EQ(directory->Values(dns[0], "dateTime"), std::vector<std::string>{"15:07 28/12/2026"});
}

TEST_F(PhoneAppCallPageNoteTest, ARefusedOrUnreachableDirectoryIsReportedWithItsReason) {
    const std::string base = std::string("GUID=") + kCallGUID;
    // Counted beforehand rather than assumed to be zero, because the test above may already have
    // left its note in the shared directory.
    const size_t notes = directory->Dns(base, "(objectClass=Note)").size();
    std::string why;
    // No such call entry to file under.
    EXPECT_FALSE(phone.AddNote("originator=Bob,GUID=00000000-0000-4000-8000-000000000000", "09:00 1/1/2027",
                               "lost", why));
    EXPECT_NE(why.find("refused"), std::string::npos) << why;

    // Emptied before each attempt, so that a non-empty reason can only come from that attempt.
    why.clear();
    UseDirectory(directory->Port(), "wrong-password");
    EXPECT_FALSE(phone.AddNote(std::string("originator=Bob,GUID=") + kCallGUID, "09:00 1/1/2027", "x", why));
    EXPECT_FALSE(why.empty());

    why.clear();
    // The password is right again and only the port is wrong, so this failure is one of
    // connecting, not of logging in.
    UseDirectory(UnusedLocalPort(SOCK_STREAM), SlapdServer::kRootPassword);
    EXPECT_FALSE(phone.AddNote(std::string("originator=Bob,GUID=") + kCallGUID, "09:00 1/1/2027", "x", why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(directory->Dns(base, "(objectClass=Note)").size(), notes) << "nothing filed by the failures";
}

namespace {

class PhoneAppCallPageCopyTest : public CallThreadFixture {};

}  // namespace

TEST_F(PhoneAppCallPageCopyTest, ACallIsCopiedWithItsEntryNameAndIsAbsentOnceFreed) {
    CallRecord* r = NewRecord(true);
    // The record is filled on the call-control thread with the lock held, and the copies below are
    // taken on the test's thread under the same lock.
    OnCallThread([&] {
        PALock lock("test");
        r->state = CallRecord::Presented;
        r->cn = "Alice";
        r->telephoneNumber = "2001";
        r->local_cn = "Sales";
        r->remoteObjectClass = "User";
        // A plus sign joins attributes within a DN, so the copied directoryName must carry it
        // escaped, as "GUID=5a1c\+0e00".
        r->guid = "5a1c+0e00";
        r->contactGUID = "c3c3";
        r->callNotes = "Wants a callback\n";
        r->destination = "!CollectMsg-7";
    });
    CallPageCall call;
    {
        // Held only for this block, so the lock is released before the call thread is asked to
        // free the record.
        PALock lock("test");
        call = PhoneAppCallPage::Copy(r);
    }
    EXPECT_TRUE(call.present);
    EXPECT_EQ(call.state, 9);
    EXPECT_EQ(call.name, "Alice");
    EXPECT_EQ(call.number, "2001");
    EXPECT_EQ(call.forText, "Sales");
    EXPECT_EQ(call.partyType, "User");
    EXPECT_EQ(call.directoryName, "GUID=5a1c\\+0e00");
    EXPECT_EQ(call.contactGuid, "c3c3");
    EXPECT_EQ(call.callNotes, "Wants a callback\n");
    // Both flags follow from the "!CollectMsg-7" destination set above.
    EXPECT_TRUE(call.serviceCall && call.ordinaryService);
    {
        PALock lock("test");
        EXPECT_EQ(PhoneAppCallPage::DialNumberOf(r), "2001") << "the dial page starts from the call's number";
    }

    // From here r points to a freed record. Copy and DialNumberOf must treat it just like a null
    // pointer: not present, and an empty number.
    OnCallThread([&] { r->Free(); });
    PALock lock("test");
    EXPECT_FALSE(PhoneAppCallPage::Copy(r).present);
    EXPECT_EQ(PhoneAppCallPage::DialNumberOf(r), "");
    EXPECT_EQ(PhoneAppCallPage::DialNumberOf(nullptr), "");
    EXPECT_FALSE(PhoneAppCallPage::Copy(nullptr).present);
}
