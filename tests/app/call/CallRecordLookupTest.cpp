// The call record's directory look-ups against slapd holding a small
// directory shaped like the PBX's: users, a contact with notes, and a call
// record with its notes and history below "GUID=...". The test thread
// plays the interface thread; the records live on a running call-control
// thread.

#include "app/call/CallRecordLookup.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "h323/H323Message.h"
#include "h323/H323Reason.h"
#include "h323/BearerCapability.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/ldap/LoopbackPeers.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Schema loaded into slapd so that it accepts the entries of kDirectory; an attribute added there
// needs a definition here and a place in its class's MAY list. Names the classes use without a
// definition here, such as GUID and sourceNumber, have to be known to the server already. Of the
// attributes defined here only GlobalName has a SUBSTR rule, so a star left unescaped in a name
// filter would really match entries, and the escaping test would notice it.
const char* const kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.3.1 NAME 'GlobalAmbiguousNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.2 NAME 'GlobalName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.3 NAME 'GlobalTelephoneNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.4 NAME 'company'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.5 NAME 'spare1TelephoneNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.6 NAME 'spare2TelephoneNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.7 NAME 'URL'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.8 NAME 'autoURL'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.9 NAME 'dirAutoURL'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.10 NAME 'wrapUpTime'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.11 NAME 'distributionMode'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.12 NAME 'comment'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.13 NAME 'originator'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.14 NAME 'dateTime'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.15 NAME 'answeredBy'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.16 NAME 'callerId'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.17 NAME 'sourceName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.18 NAME 'targetName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.19 NAME 'targetNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.20 NAME 'outOfOffice'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.21 NAME 'mobileTelephoneNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3.22 NAME 'homeTelephoneNumber'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.4.1 NAME 'User' SUP top STRUCTURAL MUST cn
  MAY ( GUID $ telephoneNumber $ mobileTelephoneNumber $ homeTelephoneNumber $ facsimileTelephoneNumber $
        spare1TelephoneNumber $ spare2TelephoneNumber $ GlobalAmbiguousNumber $ GlobalName $
        GlobalTelephoneNumber $ company $ description $ URL $ autoURL $ dirAutoURL $ wrapUpTime $
        distributionMode $ mail $ outOfOffice ) )
objectclass ( 1.3.6.1.4.1.32473.1.4.2 NAME 'Contact' SUP top STRUCTURAL MUST cn
  MAY ( GUID $ telephoneNumber $ mobileTelephoneNumber $ GlobalAmbiguousNumber $ GlobalName $ company $
        description $ mail ) )
objectclass ( 1.3.6.1.4.1.32473.1.4.3 NAME 'Note' SUP top STRUCTURAL MUST GUID
  MAY ( comment $ originator $ dateTime ) )
objectclass ( 1.3.6.1.4.1.32473.1.4.4 NAME 'CallHistory' SUP top STRUCTURAL MUST GUID
  MAY ( answeredBy $ dateTime $ callerId ) )
objectclass ( 1.3.6.1.4.1.32473.1.4.5 NAME 'Call' SUP top STRUCTURAL MUST GUID
  MAY ( sourceName $ sourceNumber $ targetName $ targetNumber ) )
)";

// These three repeat GUIDs written out in kDirectory, for the call record, its note and Carol's
// contact. A change in one place has to be made in the other, or the look-ups by GUID find
// nothing.
const char* const kCallGUID = "5a1c0e00-0b1d-11f1-8000-0a0000000001";
const char* const kCallNoteGUID = "e5e5e5e5-0b1d-11f1-8000-0a0000000001";
const char* const kContactGUID = "c3c3c3c3-0b1d-11f1-8000-0a0000000001";

// Alice is a user of the PBX who calls; Bob is the station's user, whose
// out-of-office text is set; Carol is a contact with two notes; the call
// record has a note and two history entries.
const char* const kDirectory = R"(dn: ou=users,o=tyxora
objectClass: organizationalUnit
ou: users

dn: cn=Alice Archer,ou=users,o=tyxora
objectClass: User
cn: Alice Archer
GUID: a1a1a1a1-0b1d-11f1-8000-0a0000000001
telephoneNumber: 2001
mobileTelephoneNumber: 07700900001
homeTelephoneNumber: 01632960001
spare1TelephoneNumber: 2101
GlobalAmbiguousNumber: 2001
GlobalAmbiguousNumber: +441
GlobalName: Alice Archer
GlobalTelephoneNumber: 2001
company: Tyxora Sales
description: Sales manager
URL: http://pbx.example/crm?user=alice
autoURL: 2
dirAutoURL: 1

dn: cn=Bob Baker,ou=users,o=tyxora
objectClass: User
cn: Bob Baker
GUID: b2b2b2b2-0b1d-11f1-8000-0a0000000001
telephoneNumber: 2002
GlobalAmbiguousNumber: 2002
GlobalName: Bob Baker
GlobalTelephoneNumber: 2002
company: Tyxora Support
URL: http://pbx.example/queue
autoURL: 1
dirAutoURL: 2
wrapUpTime: 45
distributionMode: 3
outOfOffice: back at 2pm

dn: ou=contacts,o=tyxora
objectClass: organizationalUnit
ou: contacts

dn: cn=Carol (Acme),ou=contacts,o=tyxora
objectClass: Contact
cn: Carol (Acme)
GUID: c3c3c3c3-0b1d-11f1-8000-0a0000000001
telephoneNumber: 01632960123
GlobalAmbiguousNumber: 01632960123
GlobalName: Carol (Acme)
company: Acme

dn: GUID=d4d4d4d4-0b1d-11f1-8000-0a0000000001,cn=Carol (Acme),ou=contacts,o=tyxora
objectClass: Note
GUID: d4d4d4d4-0b1d-11f1-8000-0a0000000001
comment: Prefers e-mail
originator: Bob Baker
dateTime: 10:15 3/12/2026

dn: GUID=d4d4d4d4-0b1d-11f1-8000-0a0000000002,cn=Carol (Acme),ou=contacts,o=tyxora
objectClass: Note
GUID: d4d4d4d4-0b1d-11f1-8000-0a0000000002
comment: Invoice query
originator: Alice Archer
dateTime: 11:20 4/12/2026

dn: GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001
objectClass: Call
GUID: 5a1c0e00-0b1d-11f1-8000-0a0000000001
sourceName: Alice
sourceNumber: 2001
targetName: Sales Queue
targetNumber: 2002

dn: GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001,GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001
objectClass: Note
GUID: e5e5e5e5-0b1d-11f1-8000-0a0000000001
comment: Wants a callback
originator: Reception
dateTime: 09:05 5/12/2026

dn: GUID=f6f6f6f6-0b1d-11f1-8000-0a0000000001,GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001
objectClass: CallHistory
GUID: f6f6f6f6-0b1d-11f1-8000-0a0000000001
answeredBy: Reception
dateTime: 09:00 5/12/2026
callerId: 2001

dn: GUID=f6f6f6f6-0b1d-11f1-8000-0a0000000002,GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001
objectClass: CallHistory
GUID: f6f6f6f6-0b1d-11f1-8000-0a0000000002
answeredBy: !Voicemail
dateTime: 09:02 5/12/2026
callerId: 2001

)";

// Gives gtest a type that it compares by content and prints when an expectation fails.
std::string S(const UString& text) { return static_cast<const char*>(text); }

// The settings are static and so outlive a test. SetUp points them at slapd, some tests call this
// again to turn the next look-up to another port, and TearDown puts them back.
void UseDirectory(unsigned short port) {
    LDAPSettings::SetDefaultServer("127.0.0.1");
    LDAPSettings::SetPort(port);
    LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
    LDAPSettings::SetDefaultPassword(SlapdServer::kRootPassword);
}

// Counts the console writes that contain the text, one per write even if the text occurs in it
// twice. SetUp clears the console, so the count covers the running test alone.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

// One slapd serves the whole suite, so a test must leave its entries as they are. Look-ups are
// called straight from the test thread, while records are made, changed and freed through
// OnCallThread.
class CallRecordLookupTest : public CallThreadFixture {
protected:
    static void SetUpTestSuite() { directory = new SlapdServer(kDirectory, kSchema, true); }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }

    void SetUp() override {
        // A fatal failure here skips the rest of SetUp and the test body, but gtest still calls
        // TearDown.
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        // A new record takes its local party from these: one that no look-up has written still has
        // "Bob" as local_cn. The number 2002 is Bob Baker's in the directory, which is how Lookup
        // finds the local side.
        app.user_name = "Bob";
        app.extension = "2002";
        CallThreadFixture::SetUp();
        // Comes after the fixture's own SetUp, so that whatever was traced while it started does
        // not count in Traced.
        TestConsole().Clear();
        UseDirectory(directory->Port());
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no call-control thread to run
        // the lambda.
        if (task != nullptr) {
            OnCallThread([&] {
                for (CallRecord* r : made) {
                    // A test may have freed a record itself, and that one must not be freed a
                    // second time.
                    if (CallRecord::IsLive(r))
                        r->Free();
                }
            });
        }
        // Has to follow the freeing above, which still needs the call-control thread.
        CallThreadFixture::TearDown();
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        app.user_name = "";
        app.extension = "";
        app.speedDials.clear();
    }

    // A record made on the call-control thread, its texts set there under
    // PALock as the signalling handlers leave them.
    CallRecord* Record(bool incoming, const std::function<void(CallRecord&)>& fill) {
        // Makes the record, then runs fill on the call-control thread. Callers use the record as
        // soon as this returns and pass lambdas that refer to their locals, so both rely on
        // OnCallThread coming back only after fill has run.
        CallRecord* r = NewRecord(incoming);
        // Noted before fill runs, so that TearDown finds the record whatever happens later in the
        // test.
        made.push_back(r);
        OnCallThread([&] {
            PALock lock("test");
            fill(*r);
        });
        return r;
    }

    // The value of one attribute of the entries below base of a class, in
    // the order the server gives them.
    std::vector<std::string> InServerOrder(const std::string& base, const std::string& objectClass,
                                           const std::string& attribute) {
        // An LDAP server promises no order for the entries of a search. The tests therefore ask
        // slapd for its order first and derive the expected text from it, instead of relying on
        // the order in kDirectory.
        std::vector<std::string> values;
        for (const std::string& dn : directory->Dns(base, "(objectClass=" + objectClass + ")")) {
            auto v = directory->Values(dn, attribute);
            // An entry without the attribute still adds an empty string, so index i of the result
            // stays entry i of the search. Of several values the first is taken.
            values.push_back(v.empty() ? "" : v[0]);
        }
        return values;
    }

    static SlapdServer* directory;
    std::vector<CallRecord*> made;
};

SlapdServer* CallRecordLookupTest::directory = nullptr;

TEST_F(CallRecordLookupTest, ByNumberFindsBothPartiesAndComposesTheirDetails) {
    // The short name "Alice" is there to be replaced: the number 2001 finds the entry, and its
    // name Alice Archer takes over.
    CallRecord* r = Record(true, [](CallRecord& c) {
        c.cn = "Alice";
        c.telephoneNumber = "2001";
    });
    r->Lookup();

    // Taken after Lookup has returned, because the record is shared with the call-control thread
    // and its texts are read under this lock.
    PALock lock("test");
    EXPECT_EQ(S(r->cn), "Alice Archer");
    EXPECT_EQ(S(r->telephoneNumber), "2001") << "a search by number keeps the number";
    EXPECT_EQ(S(r->remoteGUID), "a1a1a1a1-0b1d-11f1-8000-0a0000000001");
    EXPECT_EQ(S(r->remoteObjectClass), "User");
    EXPECT_EQ(S(r->remoteCompany), "Tyxora Sales");
    EXPECT_EQ(S(r->remoteTelephone), "2001");
    EXPECT_EQ(S(r->remoteMobile), "07700900001");
    EXPECT_EQ(S(r->remoteHome), "01632960001");
    EXPECT_EQ(S(r->remoteSpare1), "2101");
    EXPECT_EQ(S(r->remoteURL), "http://pbx.example/crm?user=alice");
    EXPECT_EQ(r->remoteAutoURL, 2);
    EXPECT_EQ(r->remoteDirAutoURL, 1);
    // Lookup only raises this flag. The ServeRequests test further down sees it lowered again
    // after the URL of the current call has been displayed.
    EXPECT_TRUE(r->showURL.load());
    EXPECT_TRUE(r->contactGUID.IsEmpty()) << "a user is not a contact";
    // The first line is the call's own name and number, and the lines after it come from the
    // directory entry. The company is not among them; it is kept in remoteCompany alone.
    EXPECT_EQ(S(r->callerDetails), "Alice Archer 2001\n"
                                   "Alice Archer\nSales manager\nTel: 2001\nMobile: 07700900001\n"
                                   "Home: 01632960001\nTel2: 2101\nWeb: http://pbx.example/crm?user=alice\n");

    EXPECT_EQ(S(r->local_cn), "Bob Baker");
    EXPECT_EQ(S(r->local_telephoneNumber), "2002");
    EXPECT_EQ(S(r->localCompany), "Tyxora Support");
    EXPECT_EQ(S(r->localObjectClass), "User");
    EXPECT_EQ(S(r->localURL), "http://pbx.example/queue");
    EXPECT_EQ(r->localAutoURL, 1);
    EXPECT_EQ(r->localDirAutoURL, 2);
    EXPECT_EQ(r->wrapUpTime, 45);
    EXPECT_EQ(r->distributionMode, 3);
    // The called side has no leading line of name and number. Bob has no description, mobile, home
    // or spare number, and an absent attribute leaves out its whole line rather than an empty
    // label.
    EXPECT_EQ(S(r->calledDetails), "Bob Baker\nTel: 2002\nWeb: http://pbx.example/queue\n");
}

TEST_F(CallRecordLookupTest, ASpeedDialNamesTheParty) {
    // Maps the number 2001 to a label, which wins over the name Alice Archer from the directory.
    app.speedDials = {{"2001", "Alice (desk)"}};
    CallRecord* r = Record(true, [](CallRecord& c) { c.telephoneNumber = "2001"; });
    r->Lookup();

    {
        // The block ends the lock before the next Record call. There the call-control thread takes
        // PALock while this thread waits for it, so holding the lock any longer would leave both
        // waiting for each other.
        PALock lock("test");
        EXPECT_EQ(S(r->cn), "Alice (desk)");
        // rfind with position 0 compares the start of the text only. The label stands in both the
        // call's line and the directory's line, while the description still comes from Alice's
        // entry.
        EXPECT_EQ(S(r->callerDetails).rfind("Alice (desk) 2001\nAlice (desk)\nSales manager\n", 0), 0u)
            << S(r->callerDetails);
    }

    // The names the call's own record gives are mapped as well.
    CallRecord* all = Record(true, [](CallRecord& c) { c.guid = "GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001"; });
    // Only the GUID is set, so the name to be mapped has to come from the call's entry. The trace
    // below proves it: "Alice" is that entry's sourceName, not the cn of the user.
    all->LookupAll();
    EXPECT_EQ(Traced("CallRecord::LookupApp - cn was Alice now Alice (desk)"), 1);
    PALock lock("test");
    EXPECT_EQ(S(all->cn), "Alice (desk)");
}

TEST_F(CallRecordLookupTest, TheDirectoryTextsFormTheHistoryRowOfAnOutgoingCall) {
    CallRecord* r = Record(false, [](CallRecord& c) { c.telephoneNumber = "2001"; });
    r->Lookup();
    // The call is released without ever having been connected, so its row ends in "not connected".
    OnCallThread([&] { r->SetState(CallRecord::Released, true, false); });
    // The row is joined with commas from the texts that Lookup stored. The empty field after 2101
    // is kept, so that the class and the GUID behind it stay in their positions.
    EXPECT_EQ(Events().Matching("PostSetLNR"),
              std::vector<std::string>{"PostSetLNR 2001,Alice Archer,2001,07700900001,01632960001,2101,,User,"
                                       "a1a1a1a1-0b1d-11f1-8000-0a0000000001,not connected"});
}

TEST_F(CallRecordLookupTest, ByNameFindsAContactWithItsNotesLastReadFirst) {
    // A number with a star is no number to search by.
    CallRecord* r = Record(true, [](CallRecord& c) {
        // The parentheses are special characters in an LDAP filter, so this name is found only if
        // they are escaped on the way.
        c.cn = "Carol (Acme)";
        c.telephoneNumber = "01632*";
    });
    r->Lookup();

    // Here the name is part of a DN and not of a filter, so its parentheses are written plainly.
    std::vector<std::string> comments =
        InServerOrder("cn=Carol (Acme),ou=contacts,o=tyxora", "Note", "comment");
    ASSERT_EQ(comments.size(), 2u);
    const std::string prefers = "Prefers e-mail - Bob Baker - 10:15 3/12/2026\n";
    const std::string invoice = "Invoice query - Alice Archer - 11:20 4/12/2026\n";
    // Each note read is put in front of those before it, so the text runs against the server's
    // order. If the server gives "Prefers e-mail" and then "Invoice query", the invoice line comes
    // first.
    const std::string expected = comments[0] == "Prefers e-mail" ? invoice + prefers : prefers + invoice;

    PALock lock("test");
    EXPECT_EQ(S(r->telephoneNumber), "01632960123") << "a search by name fills the number";
    EXPECT_EQ(S(r->remoteObjectClass), "Contact");
    EXPECT_EQ(S(r->contactGUID), kContactGUID);
    EXPECT_EQ(S(r->contactNotes), expected);
}

TEST_F(CallRecordLookupTest, FilterValuesAreEscapedSoThatNoWildcardMatches) {
    struct Case {
        const char* name;
        const char* number;
    };
    // Unescaped, "Car*" would find Carol and "*" would find every entry that has the attribute,
    // while a trailing backslash would spoil the filter behind it. The last case puts the star
    // into the number instead of the name.
    const Case cases[] = {{"Car*", ""}, {"*", ""}, {"Carol (Acme)\\", ""}, {"x", "*"}};
    for (const Case& c : cases) {
        CallRecord* r = Record(true, [&](CallRecord& record) {
            record.cn = c.name;
            record.telephoneNumber = c.number;
            // A marker value: had an entry matched, its company would have replaced it.
            record.remoteCompany = "kept";
        });
        r->Lookup();
        PALock lock("test");
        EXPECT_EQ(S(r->cn), c.name);
        EXPECT_EQ(S(r->remoteCompany), "kept") << c.name << ": nothing found leaves the texts";
        // The call's own line is composed even when nothing is found, and the space is written
        // although the number is empty. For "Car*" the whole text is "Car* " and a line end.
        EXPECT_EQ(S(r->callerDetails), std::string(c.name) + " " + c.number + "\n");
    }
}

TEST_F(CallRecordLookupTest, LookupAllReadsTheCallRecordItsNotesHistoryAndTheOutOfOfficeNotice) {
    std::vector<std::string> history = InServerOrder(std::string("GUID=") + kCallGUID, "CallHistory", "answeredBy");
    ASSERT_EQ(history.size(), 2u);
    // An unknown caller: the call's own record names both parties.
    CallRecord* r = Record(true, [](CallRecord& c) {
        // Written in capitals while the directory has small letters, so the GUID has to be found
        // whatever its case.
        c.guid = "GUID=5A1C0E00-0B1D-11F1-8000-0A0000000001";
        // Clears what the record took from the application's user. The local side then has to come
        // from targetNumber 2002 in the call's entry, and the user entry for that number replaces
        // the targetName "Sales Queue" by Bob Baker.
        c.local_cn = "";
        c.local_telephoneNumber = "";
        // The code supplies the words "At Lunch" and the text follows it, which gives the notice
        // "At Lunch back at 2pm" expected below.
        c.oooCode = 2;
        c.oooText = "back at 2pm";
    });
    r->LookupAll();
    // The second run checks that notes and history are rebuilt rather than added to, and that the
    // notice is not displayed again.
    r->LookupAll();

    const std::string reception = "Reception - 09:00 5/12/2026\n";
    const std::string voicemail = "!Voicemail - 09:02 5/12/2026\n";
    PALock lock("test");
    EXPECT_EQ(S(r->cn), "Alice Archer");
    EXPECT_EQ(S(r->telephoneNumber), "2001");
    EXPECT_EQ(S(r->local_cn), "Bob Baker");
    EXPECT_EQ(S(r->local_telephoneNumber), "2002");
    // The out-of-office notice stands in front of the notes read from the directory, and there is
    // one line of each after two runs.
    EXPECT_EQ(S(r->callNotes), "At Lunch back at 2pm\nWants a callback - Reception - 09:05 5/12/2026\n");
    // History lines are put in front as they are read, like the notes, so the entry read last
    // comes first.
    EXPECT_EQ(S(r->callHistory), history[0] == "Reception" ? voicemail + reception : reception + voicemail);
    // The entry read last decides. "!Voicemail" yields "Voicemail" without its mark, whereas
    // "Reception", which has no mark, leaves the field empty.
    EXPECT_EQ(S(r->answeredBy), history[1] == "!Voicemail" ? "Voicemail" : "");
    EXPECT_EQ(Events().Count("PostDisplayMessage 50 At Lunch back at 2pm\n"), 1) << "the notice is shown once";
}

TEST_F(CallRecordLookupTest, ANoteGoesInFrontOfTheCallOrTheContactNotes) {
    for (bool isCallNote : {true, false}) {
        // Both texts start out the same, so the checks below show which one the flag chose and
        // that the other stayed untouched.
        CallRecord* r = Record(true, [](CallRecord& c) {
            c.callNotes = "older\n";
            c.contactNotes = "older\n";
        });
        UString key = std::string("(GUID=" + std::string(kCallNoteGUID) + ")").c_str();
        r->LookupNote(key, isCallNote);
        PALock lock("test");
        const std::string line = "Wants a callback - Reception - 09:05 5/12/2026\nolder\n";
        EXPECT_EQ(S(isCallNote ? r->callNotes : r->contactNotes), line);
        EXPECT_EQ(S(isCallNote ? r->contactNotes : r->callNotes), "older\n");
    }
    // Both passes use the same key, but only the first has isCallNote set, hence a single match.
    EXPECT_EQ(Traced("CallRecord::LookupNote guid=(GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001),isCallNote=1"), 1);
}

TEST_F(CallRecordLookupTest, RequestsPostOnceAndAreServedInTheirOrder) {
    CallRecord* r = Record(true, [](CallRecord& c) {
        c.telephoneNumber = "2001";
        c.guid = std::string("GUID=" + std::string(kCallGUID)).c_str();
    });
    const std::string update = "PostUpdateDisplay " + Name(r);
    UString key = std::string("(GUID=" + std::string(kCallNoteGUID) + ")").c_str();
    // All five requests are made in one run on the call-control thread, before the test thread
    // serves any of them, so they have to merge in the record's flags.
    OnCallThread([&] {
        r->NeedsLookup();
        r->NeedsLookup();
        r->NeedsLookupNote(key, true);
        r->NeedsLookupNote(key, true);  // a second note: read all notes instead
        r->NeedsLookupNote(key, true);
    });
    // One post for the look-up, one for the first note and one when the second note turns into a
    // request for all notes. The repeated look-up and the third note change no flag and post
    // nothing.
    EXPECT_EQ(Events().Count(update), 3);
    {
        PALock lock("test");
        EXPECT_TRUE(r->needsLookup && r->needsNote && r->needsNotesAndHistory);
        EXPECT_FALSE(r->needsLookupAll);
        // The URL is expected to be displayed for the current call, so the record is made that one
        // before its requests are served.
        app.current_call = r;
    }
    int newNotes = 0;
    // Called with the lock released. The callback counts how often new notes are reported: once,
    // although a single note and all notes were both asked for.
    CallRecordLookup::ServeRequests(r, [&] { ++newNotes; });
    {
        PALock lock("test");
        EXPECT_FALSE(r->needsLookup || r->needsNote || r->needsNotesAndHistory);
        EXPECT_EQ(S(r->cn), "Alice Archer");
        EXPECT_EQ(S(r->callNotes), "Wants a callback - Reception - 09:05 5/12/2026\n") << "read once, by all notes";
        EXPECT_FALSE(r->showURL.load());
        app.current_call = nullptr;
    }
    EXPECT_EQ(newNotes, 1);
    // The address is Alice's, the remote party's, and not the one of the local user Bob.
    EXPECT_EQ(Events().Matching("DisplayURL"),
              std::vector<std::string>{"DisplayURL 1 2 http://pbx.example/crm?user=alice"});

    // Look-up-all takes every request with it.
    OnCallThread([&] {
        r->NeedsLookupAll();
        // A contact note is asked for here, so a separate reading of it would show in
        // contactNotes.
        r->NeedsLookupNote(key, false);
    });
    CallRecordLookup::ServeRequests(r, [&] { ++newNotes; });
    // A look-up-all reports new notes as well, and once only, even with a note request pending
    // beside it.
    EXPECT_EQ(newNotes, 2);
    PALock lock("test");
    EXPECT_FALSE(r->needsLookupAll || r->needsNote);
    EXPECT_TRUE(r->contactNotes.IsEmpty()) << "the note request went with the look-up-all";
}

TEST_F(CallRecordLookupTest, AServiceDestinationNeverAsksForTheCallRecord) {
    CallRecord* r = Record(false, [](CallRecord& c) { c.destination = "!LeaveVoicemail"; });
    // With this destination the request is dropped at the source: no update is posted and no flag
    // is left for a later ServeRequests.
    OnCallThread([&] { r->NeedsLookupAll(); });
    EXPECT_EQ(Events().Count("PostUpdateDisplay " + Name(r)), 0);
    PALock lock("test");
    EXPECT_FALSE(r->needsLookupAll);
}

TEST_F(CallRecordLookupTest, OnlyATrueGUIDReachesAFilterOrABase) {
    struct Case {
        const char* text;
        bool callGUID;  // CallGUIDText, else NoteKeyFilter
        // Null means that the text must be refused. Otherwise this is the output, which is
        // composed anew from the GUID that was read and not copied from the input.
        const char* rebuilt;
    };
    // The first case shows the rebuilding, as capitals come out in small letters. The refused ones
    // include filter characters in place of a GUID, further text after a complete one, a last
    // group of ten digits instead of twelve, an empty value and a missing "GUID=".
    const Case cases[] = {
        {"GUID=5A1C0E00-0B1D-11F1-8000-0A0000000001", true, "GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001"},
        {"GUID=)(|(cn=*", true, nullptr},
        {"GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001)(cn=*", true, nullptr},
        {"GUID=5a1c0e00-0b1d-11f1-8000-0a00000000", true, nullptr},
        {"GUID=", true, nullptr},
        {"5a1c0e00-0b1d-11f1-8000-0a0000000001", true, nullptr},
        {"(GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001)", false, "(GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001)"},
        {"(GUID=)(|(cn=*)", false, nullptr},
        {"(GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001)(cn=*)", false, nullptr},
        {"(|(GUID=e5e5e5e5-0b1d-11f1-8000-0a0000000001)(cn=*))", false, nullptr},
        {"(GUID=*)", false, nullptr},
    };
    for (const Case& c : cases) {
        UString out;
        bool ok = c.callGUID ? CallRecordLookup::CallGUIDText(c.text, out)
                             : CallRecordLookup::NoteKeyFilter(c.text, out);
        EXPECT_EQ(ok, c.rebuilt != nullptr) << c.text;
        // Tests rebuilt as well, because a text accepted against expectation has no string to
        // compare with.
        if (ok && c.rebuilt != nullptr) {
            EXPECT_EQ(S(out), c.rebuilt);
        }
    }
}

TEST_F(CallRecordLookupTest, AHostileGUIDIsRefusedBeforeAnyRequestIsSent) {
    // Plays an LDAP server that accepts the bind, request 0x60 answered by 0x61 with result 0, and
    // ends anything else at once with an empty search result 0x65. A search sent by mistake would
    // thus be recorded instead of hanging the test.
    FakeDirectory fake([](const Bytes& message) {
        int id = 0;
        unsigned char op = 0;
        if (PeekMessage(message, id, op) && op == 0x60)
            return FakeDirectory::Reply(ResultMessage(id, 0x61, 0));
        return FakeDirectory::Reply(ResultMessage(id, 0x65, 0));
    });
    UseDirectory(fake.Port());
    CallRecord* r = Record(true, [](CallRecord& c) {
        c.guid = "GUID=)(|(cn=*";
        // Without a local name and number, and with none set for the caller, there is no party to
        // search for. A search seen below could then only come from the GUID text.
        c.local_cn = "";
        c.local_telephoneNumber = "";
    });
    UString key = "(GUID=)(|(cn=*)";
    // These two check their text before they open a session, so the fake must not have received a
    // single byte.
    r->LookupNote(key, true);
    r->LookupNotesAndHistory();
    EXPECT_TRUE(fake.Received().empty()) << "not even a connection";

    // LookupAll opens its session first and looks at the GUID afterwards, so a bind is expected
    // here but no search request, 0x63.
    r->LookupAll();
    for (const Bytes& message : fake.Messages()) {
        int id = 0;
        unsigned char op = 0;
        ASSERT_TRUE(PeekMessage(message, id, op));
        EXPECT_NE(op, 0x63) << "no search was sent";
    }
    // Keeps the loop above from passing merely because there was nothing to look at.
    EXPECT_FALSE(fake.Messages().empty()) << "the session itself was opened";
    EXPECT_EQ(Traced("LookupAll - ignored a call GUID text that is not a GUID"), 1);
}

TEST_F(CallRecordLookupTest, ARecordThatEndsDuringTheSearchIsNotWritten) {
    CallRecord* r = Record(true, [](CallRecord& c) {
        c.cn = "Alice";
        c.telephoneNumber = "2001";
    });
    bool ended = false;
    // Runs while Lookup waits on the test thread for its answer, which puts the end of the record
    // exactly in the middle of the search.
    FakeDirectory fake([&](const Bytes& message) {
        int id = 0;
        unsigned char op = 0;
        // The bind must succeed or Lookup would never get as far as searching. Other messages that
        // are not a search get an empty answer.
        if (!PeekMessage(message, id, op) || op != 0x63)
            return FakeDirectory::Reply(op == 0x60 ? ResultMessage(id, 0x61, 0) : Bytes());
        // Frees the record at the first search only, in case another one follows.
        if (!ended) {
            ended = true;
            OnCallThread([&] { r->Free(); });
        }
        // The answer is a perfectly good entry, sent after the record has ended. Only the check of
        // the record after the search can keep "Alice Archer" out of it.
        Bytes reply = EntryMessage(id, "cn=Alice Archer,o=tyxora", "cn", "Alice Archer");
        Bytes done = ResultMessage(id, 0x65, 0);
        reply.insert(reply.end(), done.begin(), done.end());
        return FakeDirectory::Reply(reply);
    });
    UseDirectory(fake.Port());
    r->Lookup();

    EXPECT_TRUE(ended);
    // A freed record is deleted only when kDeleteDelayMs has passed, and the clock is not advanced
    // here, so its texts can still be read below.
    ASSERT_TRUE(CallRecord::IsFreed(r));
    PALock lock("test");
    EXPECT_EQ(S(r->cn), "Alice");
    EXPECT_TRUE(r->callerDetails.IsEmpty());
    EXPECT_TRUE(r->local_cn == "Bob");
}

TEST_F(CallRecordLookupTest, AnUnreachableDirectoryIsTracedAndTheRecordKeepsItsTexts) {
    UseDirectory(1);  // nothing listens there
    CallRecord* r = Record(true, [](CallRecord& c) {
        c.cn = "Alice";
        c.telephoneNumber = "2001";
        // A well-formed GUID and note key, so that the methods go on to connect instead of
        // refusing the text beforehand.
        c.guid = std::string("GUID=" + std::string(kCallGUID)).c_str();
        c.callerDetails = "kept";
        c.callNotes = "kept";
    });
    UString key = std::string("(GUID=" + std::string(kCallNoteGUID) + ")").c_str();
    r->Lookup();
    r->LookupAll();
    r->LookupNotesAndHistory();
    r->LookupNote(key, true);
    // Each method names itself in its trace. The " - " behind the name keeps the entry for Lookup
    // from also matching those of LookupAll and the others, so each count is exactly one.
    for (const char* trace :
         {"CallRecord::Lookup - LDAP Failed to connect", "CallRecord::LookupAll - LDAP Failed to connect",
          "CallRecord::LookupNotesAndHistory - LDAP Failed to connect", "CallRecord::LookupNote - LDAP Failed to connect"})
        EXPECT_EQ(Traced(trace), 1) << trace;
    PALock lock("test");
    EXPECT_EQ(S(r->cn), "Alice");
    // Unlike a search that finds nothing, a failed connection does not even compose the call's own
    // line.
    EXPECT_EQ(S(r->callerDetails), "kept");
    EXPECT_EQ(S(r->callNotes), "kept");
}

// The interface thread's display updates: every update posted is served
// on a thread of its own, while the call-control thread runs the
// signalling events of many calls, ends them and deletes them.
class DisplayThread {
public:
    // Called on the thread that posts the update. The queue holds plain pointers and owns nothing,
    // so a record may be deleted before its turn; ServeRequests has to cope with that.
    void Post(CallRecord* record) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(record);
        wake_.notify_one();
    }
    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    // Waits until every update posted has been served, then stops.
    void Finish() {
        {
            // The flag is set under the mutex, so that it cannot slip in between the worker's test
            // of the condition and its going to sleep, where the wake-up would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
            wake_.notify_one();
        }
        // Joins with the mutex released, since the worker needs it to empty the queue.
        thread_.join();
    }
    // A plain int written by the worker, so it may be read only after Finish, whose join makes the
    // last value visible.
    int Served() const { return served_; }
    // Updates whose serving has begun.
    int Started() const { return started_.load(); }

private:
    void Run() {
        for (;;) {
            CallRecord* record = nullptr;
            {
                // The lock covers only the taking of a record. Held while serving, it would stop
                // the call-control thread in Post for the length of a search, and the race under
                // test would not happen.
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || finishing_; });
                // Tested after the wait rather than finishing_, so that updates still queued when
                // Finish is called are served before the thread ends.
                if (queue_.empty())
                    return;
                record = queue_.front();
                queue_.pop_front();
            }
            // Counted before the serving, unlike served_, so that the test can act while the
            // look-up is under way.
            ++started_;
            CallRecordLookup::ServeRequests(record, nullptr);
            ++served_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CallRecord*> queue_;
    bool finishing_ = false;
    int served_ = 0;
    std::atomic<int> started_{0};
    std::thread thread_;
};

// The number "+441" is Alice's second GlobalAmbiguousNumber, so the look-up after the setup finds
// her by it. The caller owns the message returned.
H323Message* SetupFromAlice() {
    auto* setup = new H323Message(H323Message::Setup);
    setup->BuildSetup(true, 1, BearerCapability::SpeechAlaw(), 0x7F000009, 1720, 0x7F000002, 1720, nullptr,
                      H323Message::create, nullptr, L"Alice", "+441", 0, L"Bob", "2002", nullptr);
    return setup;
}

TEST_F(CallRecordLookupTest, DisplayUpdatesRaceCallEventsAndRecordDeletion) {
    constexpr int kCalls = 25;  // four display updates each
    DisplayThread display;
    std::atomic<int> posted{0};
    app.onUpdateDisplay = [&](CallRecord* record) {
        if (record == nullptr)
            return;
        // Counted before the record is queued, so that Started can never run ahead of this number.
        ++posted;
        display.Post(record);
    };
    // The next events of a call wait until its latest look-up has begun,
    // so that they meet it while it searches. The bound only ends a test
    // whose display thread is stuck.
    auto lookupBegun = [&] {
        // ASSERT_TRUE leaves only this lambda. If the wait fails, the test is marked as failed but
        // its loop goes on.
        ASSERT_TRUE(WaitFor([&] { return display.Started() >= posted.load(); }, 60000));
    };
    display.Start();
    std::unique_ptr<H323Message> setup(SetupFromAlice());
    std::unique_ptr<H323Message> connect(new H323Message(H323Message::Connect));
    std::unique_ptr<H323Message> release(new H323Message(H323Message::ReleaseComp));
    release->BuildReleaseComp(true, 1, nullptr);
    release->AddReason(H323Reason(16), nullptr);
    UString key = std::string("(GUID=" + std::string(kCallNoteGUID) + ")").c_str();
    std::vector<CallRecord*> kept;
    for (int i = 0; i < kCalls; ++i) {
        CallRecord* r = nullptr;
        OnCallThread([&] {
            // Made directly on the call-control thread and not through Record, so it is not in
            // made. The loop frees the call itself unless it is kept.
            r = new CallRecord(true, false, nullptr, false);
            {
                PALock lock("test");
                r->guid = std::string("GUID=" + std::string(kCallGUID)).c_str();
            }
            r->OnSetup(*setup, nullptr);  // the caller's texts, then a look-up
            // Two updates come from this run, the look-up after the setup and this note; the
            // connect run below adds two more.
            r->NeedsLookupNote(key, true);
            PALock lock("test");
            app.GlobalCallRemove(r);  // so that the next call is not a third
        });
        lookupBegun();
        OnCallThread([&] {
            r->OnConnect(*connect, nullptr);  // the call's own record
            r->NeedsLookupNotesAndHistory();
        });
        // Keeps the calls 4, 9, 14, 19 and 24 up, which leaves five records for the checks at the
        // end.
        if (i % 5 == 4) {
            kept.push_back(r);
            continue;
        }
        lookupBegun();
        OnCallThread([&] {
            r->OnRelease(*release);
            r->Free();
        });
        // Only after an even call does the clock jump. Call 1, for example, is freed but waits for
        // the jump after call 2, so freed and deleted records both meet the display thread.
        if (i % 2 == 0)
            OSClockSeam::Advance(CallRecord::kDeleteDelayMs);  // deleted while its updates may still wait
    }
    // Serves all that is still queued, so the count below is complete: at least 4 * 25 = 100
    // updates.
    display.Finish();
    // The callback refers to display and posted, which are locals, and the display thread has
    // ended. The requests below and the freeing in TearDown must not reach it any more.
    app.onUpdateDisplay = nullptr;
    EXPECT_GE(display.Served(), 4 * kCalls);

    // A look-up that met a jump of the clock gave up; asked again, the
    // calls still up take what the directory says of their parties.
    OnCallThread([&] {
        for (CallRecord* r : kept)
            r->NeedsLookupAll();
    });
    for (CallRecord* r : kept) {
        // Served on the test thread now, one record after the other, with no other thread looking
        // anything up.
        CallRecordLookup::ServeRequests(r, nullptr);
        PALock lock("test");
        EXPECT_EQ(S(r->cn), "Alice Archer");
        EXPECT_EQ(S(r->local_cn), "Bob Baker");
        // The note was asked for singly and with all notes before this, yet it stands there once,
        // because reading all notes replaces the text.
        EXPECT_EQ(S(r->callNotes), "Wants a callback - Reception - 09:05 5/12/2026\n");
    }
    // Hands the calls still up to TearDown, which frees them on the call-control thread.
    made = kept;
}

}  // namespace
