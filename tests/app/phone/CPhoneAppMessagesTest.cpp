// The message and call lists against the PBX's directory in slapd: the
// fetch of the user's and a department's mailbox with the rows' icons, the
// counts and the merge into the two lists; a marking fetch that turns only
// call records "Old" (read back with ldapsearch); a mailbox whose server
// refuses the account, after which the next fetch still runs; the local
// outgoing-call rows, at most 20; the nuisance contact's route; the
// voicemail view's header, detail text and notes from the caller's entry.

#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace PbxData;

constexpr const char* kNoGuid = "00000000-0000-0000-0000-000000000000";

// The attributes and classes of message records, contacts and notes.
std::string Schema() {
    static const char* const attributes[] = {"messageId", "messageState", "url", "answered", "messageType", "datetime", "datetime2", "datetimeUTC", "directRouteTo", "GlobalAmbiguousNumber", "comment", "originator", "theirAccount", "ourAccount"};
    std::string schema;
    int n = 1;
    for (const char* name : attributes)
        schema += "attributetype ( 1.3.6.1.4.1.32473.1.12." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    schema +=
        "objectclass ( 1.3.6.1.4.1.32473.1.13.1 NAME 'Message' SUP top STRUCTURAL\n"
        "  MAY ( GUID $ name $ telephoneNumber $ messageId $ messageState $ url $ answered $ messageType $ "
        "datetime $ datetime2 $ datetimeUTC ) )\n"
        "objectclass ( 1.3.6.1.4.1.32473.1.13.2 NAME 'Contact' SUP top STRUCTURAL\n"
        "  MAY ( GUID $ cn $ o $ ou $ description $ telephoneNumber $ mail $ street $ l $ st $ postalCode $ c $ "
        "facsimileTelephoneNumber $ ourAccount $ theirAccount $ GlobalAmbiguousNumber $ directRouteTo $ url ) )\n"
        "objectclass ( 1.3.6.1.4.1.32473.1.13.3 NAME 'Note' SUP top STRUCTURAL\n"
        "  MAY ( cn $ comment $ originator $ datetime ) )\n";
    return schema;
}

// One record of a mailbox: its GUID's last digits, then its attributes.
struct Record {
    const char* id;
    const char* owner;
    std::vector<std::string> lines;
};

std::string RecordGuid(const char* id) { return std::string("9a9a9a9a-9999-4999-8999-") + id; }

// A record stands below its mailbox, where the fetch finds it, and at the
// top of the tree, where the PBX answers for "GUID=" names.
std::string RecordLdif(const Record& r) {
    std::string body = "objectClass: Message\nGUID: " + RecordGuid(r.id) + "\n";
    for (const std::string& line : r.lines)
        body += line + "\n";
    const std::string rdn = "dn: GUID=" + RecordGuid(r.id);
    return rdn + ",GUID=" + r.owner + "\n" + body + "\n" + rdn + "\n" + body + "\n";
}

const std::vector<Record>& Records() {
    static const std::vector<Record> records = {
        {"000000000001", kUser,
         {"name: Bob", "telephoneNumber: 202", "messageId: 101", "datetimeUTC: 20260105090000", "answered: 1"}},
        {"000000000002", kUser,
         {"name: Carol", "telephoneNumber: 203", "messageId: 102", "messageState: Old", "messageType: sms",
          "datetimeUTC: 20260104090000"}},
        {"000000000003", kUser,
         {"name: Dave", "telephoneNumber: 204", "answered: 0", "datetimeUTC: 20260106090000"}},
        {"000000000004", kUser,
         {"name: Erin", "telephoneNumber: 205", "answered: 1", "datetimeUTC: 20260103090000"}},
        {"000000000005", kUser,
         {"name: Frank", "telephoneNumber: 206", "answered: 0", "messageType: voiceOut",
          "datetimeUTC: 20260102090000"}},
        {"000000000006", kUser,
         {"name: Grace", "telephoneNumber: 207", "answered: 0", "messageState: Old", "datetimeUTC: 20260101090000"}},
        {"000000000007", kDepartment,
         {"name: Heidi", "telephoneNumber: 208", "messageId: 201", "messageType: sms",
          "datetimeUTC: 20260107090000"}},
        {"000000000008", kDepartment,
         {"name: Ivan", "telephoneNumber: 209", "answered: 0", "datetimeUTC: 20251231090000"}},
    };
    return records;
}

std::string MessagesLdif() {
    std::string ldif = std::string("dn: cn=Contacts,GUID=") + kCompany +
                       "\nobjectClass: pbxContainer\ncn: Contacts\n\n"
                       "dn: cn=ZZZNUISANCE,cn=Contacts,GUID=" +
                       kCompany + "\nobjectClass: Contact\ncn: ZZZNUISANCE\ndirectRouteTo: 7999\n\n";
    for (const Record& r : Records())
        ldif += RecordLdif(r);
    // A caller known as a contact, its attributes in another order than the
    // detail lines', with two notes; and a voice message from it.
    const std::string contact = std::string("cn=Zoe Caller,cn=Contacts,GUID=") + kCompany;
    ldif += "dn: " + contact +
            "\nobjectClass: Contact\ncn: Zoe Caller\nourAccount: A7\nmail: zoe@acme.example\nc: GB\n"
            "street: 1 High St\ntelephoneNumber: 0123456\no: Acme\nGlobalAmbiguousNumber: 0123456\n\n";
    ldif += "dn: cn=n1," + contact + "\nobjectClass: Note\ncn: n1\ncomment: first\noriginator: Alice\n"
            "dateTime: 20260101\n\n";
    ldif += "dn: cn=n2," + contact + "\nobjectClass: Note\ncn: n2\ncomment: second\noriginator: Bob\n"
            "dateTime: 20260102\n\n";
    ldif += "dn: GUID=" + RecordGuid("00000000000a") + "\nobjectClass: Message\nGUID: " +
            RecordGuid("00000000000a") + "\nname: Zoe\ntelephoneNumber: 0123456\nmessageId: 301\n"
            "datetimeUTC: 20260101120000\n\n";
    return ldif;
}

class PhoneMessagesTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        directory = std::make_unique<PbxDirectory>(MessagesLdif(), Schema());
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        LDAPSettings::SetPort(directory->Port());
        app->bind_dns = PbxDirectory::BindNames();
        app->wall_clock = [this] { return now.load(); };
        OnUiThread([this] {
            app->BindInterfaceThread(controller);
            app->ldap_server = "127.0.0.1";
            app->ldap_user = kUser;
            app->ldap_password = kUserPassword;
            app->home_server = "127.0.0.1";
            app->user_guid = kUser;
            app->user_name = "Alice Example";
            app->company_suffix = (std::string(",GUID=") + kCompany).c_str();
            PALock lock("test");
            app->mailboxes[0].guid = kDepartment;
            app->mailboxes[0].name = "Sales";
            // The same server by another name: a mailbox read from a server
            // other than the default one keeps the fetch timer running.
            app->department_server[0] = "localhost";
            app->mailboxes[1].guid = kNoGuid;
            app->mailboxes[1].name = "Nobody";
            for (std::atomic<int>& count : app->mailboxes[1].messages)
                count = 50;
        });
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : TestConsole().Writes())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        PhoneAppFixture::TearDown();
        LDAPSettings::SetPort(389);
    }

    // Runs one fetch through the interface thread's message and waits until
    // its merge has run.
    void Fetch(bool markOld) {
        const int merges = Events().Count("RedialRedisplay");
        app->PostUpdateAllMessages(markOld);
        WaitMerged(merges);
    }
    void WaitMerged(int merges) {
        ASSERT_TRUE(WaitForEvent("RedialRedisplay", merges + 1));
        OnUiThread([this] { EXPECT_FALSE(app->msgs_fetching); });
    }

    // A table's rows as "field,field" of the named fields.
    static std::vector<std::string> Rows(const LDAPTable& table, std::vector<const char*> fields) {
        std::vector<std::string> out;
        for (int i = 0; i < table.GetRowCount(); ++i) {
            std::string row;
            for (const char* field : fields)
                row += (row.empty() ? "" : ",") + std::string(static_cast<const char*>(table[i][field].value));
            out.push_back(row);
        }
        return out;
    }

    std::vector<int> Counts(std::atomic<int>* counts) { return {counts[0].load(), counts[1].load(), counts[2].load()}; }

    std::vector<std::string> State(const char* id) {
        return directory->Server().Values("GUID=" + RecordGuid(id), "messageState");
    }

    std::unique_ptr<PbxDirectory> directory;
    std::atomic<time_t> now{1767225600};
};

using Lines = std::vector<std::string>;

// A fetch without marking reads both mailboxes, gives each row its icon,
// server and mailbox, counts per mailbox (the zero-GUID mailbox neither read
// nor summed) and merges: the messages list in fetched order, the call list
// newest first; the directory is left as it was. Logout empties the lists.
TEST_F(PhoneMessagesTest, AFetchReadsTheMailboxesCountsThemAndMergesTheLists) {
    Fetch(false);
    OnUiThread([this] {
        EXPECT_EQ(Rows(app->msgs_calllist, {"name", "image", "server", "mailbox"}),
                  (Lines{"Heidi,sms_new,localhost,Sales", "Dave,missedcall,127.0.0.1,Alice Example",
                         "Bob,messagenew,127.0.0.1,Alice Example", "Carol,sms_old,127.0.0.1,Alice Example",
                         "Erin,answeredcall,127.0.0.1,Alice Example", "Frank,outmissedcall,127.0.0.1,Alice Example",
                         "Grace,missedcall,127.0.0.1,Alice Example", "Ivan,missedcall,localhost,Sales"}));
        EXPECT_EQ(Rows(app->msgs_messages, {"messageId"}), (Lines{"201", "101", "102"}));
        // new messages, all rows, new missed calls
        EXPECT_EQ(Counts(app->messages), (std::vector<int>{1, 6, 2}));
        EXPECT_EQ(Counts(app->mailboxes[0].messages), (std::vector<int>{1, 2, 1}));
        app->CalcTotalMessages();
        EXPECT_EQ(Counts(app->messageTotals), (std::vector<int>{2, 8, 3}));
        EXPECT_TRUE(app->msgs_polltimer.load());
    });
    for (const char* id : {"000000000003", "000000000004", "000000000005"})
        EXPECT_TRUE(State(id).empty()) << id;

    // The missed-only call list keeps the messages and the unanswered
    // incoming calls, in fetched order.
    OnUiThread([this] { app->msgs_missedonly = true; });
    Fetch(false);
    OnUiThread([this] {
        EXPECT_EQ(Rows(app->msgs_calllist, {"name"}), (Lines{"Heidi", "Dave", "Bob", "Carol", "Grace", "Ivan"}));
        // The user's data dropped at logout take both lists along.
        app->DbCleanup();
        EXPECT_EQ(app->msgs_messages.GetRowCount(), 0);
        EXPECT_EQ(app->msgs_calllist.GetRowCount(), 0);
    });
}

// Opening the messages page reads the nuisance route and runs a marking
// fetch: every call record that was not "Old" becomes "Old" in the
// directory, messages keep their state, and no new missed call is left.
TEST_F(PhoneMessagesTest, AMarkingFetchTurnsOnlyCallRecordsOld) {
    const int merges = Events().Count("RedialRedisplay");
    OnUiThread([this] { app->MsgsInit(); });
    WaitMerged(merges);
    for (const char* id : {"000000000003", "000000000004", "000000000005", "000000000006", "000000000008"})
        EXPECT_EQ(State(id), Lines{"Old"}) << id;
    EXPECT_TRUE(State("000000000001").empty());
    EXPECT_TRUE(State("000000000007").empty());
    EXPECT_EQ(State("000000000002"), Lines{"Old"});
    OnUiThread([this] {
        EXPECT_STREQ(app->nuisanceRoute, "7999");
        EXPECT_EQ(Counts(app->messages), (std::vector<int>{1, 6, 0}));
        EXPECT_EQ(Counts(app->mailboxes[0].messages), (std::vector<int>{1, 2, 0}));
        EXPECT_EQ(Rows(app->msgs_calllist, {"name", "messageState"}),
                  (Lines{"Heidi,", "Dave,Old", "Bob,", "Carol,Old", "Erin,Old", "Frank,Old", "Grace,Old", "Ivan,Old"}));
    });
}

// A request while a fetch runs is dropped; a mailbox whose server refuses
// the account is logged and the others are read; the completion comes all
// the same, so the next fetch runs.
TEST_F(PhoneMessagesTest, ARefusedMailboxIsLoggedAndTheNextFetchStillRuns) {
    OnUiThread([this] {
        app->ldap_password = "wrong";
        const int merges = Events().Count("RedialRedisplay");
        app->OnUpdateAllMessages(true);
        app->OnUpdateAllMessages(false);
        EXPECT_TRUE(app->msgs_fetching);
        EXPECT_EQ(Events().Count("RedialRedisplay"), merges);
    });
    ASSERT_TRUE(WaitForEvent("RedialRedisplay", 1));
    EXPECT_EQ(LogCount("CPhoneApp::DbFetchAllMessages - error connecting to home ldap server - "), 1);
    EXPECT_EQ(LogCount("CPhoneApp::DbFetchAllMessages - error connecting to ldap server localhost - "), 1);
    EXPECT_EQ(LogCount("CPhoneApp::MsgsThread - started"), 1);
    EXPECT_TRUE(State("000000000003").empty());
    OnUiThread([this] {
        EXPECT_EQ(app->msgs_calllist.GetRowCount(), 0);
        app->ldap_password = kUserPassword;
    });
    Fetch(false);
    OnUiThread([this] { EXPECT_EQ(app->msgs_calllist.GetRowCount(), 8); });
}

// Without the PBX's call history each outgoing call is kept as a local row,
// newest first, at most 20; a merge adds them to the call list in time
// order; with the PBX's history nothing changes and nothing is redrawn.
TEST_F(PhoneMessagesTest, TheLocalCallListKeepsTheTwentyNewestOutgoingCalls) {
    OnUiThread([this] {
        for (int i = 1; i <= 21; ++i) {
            now += 60;
            UString number(std::to_string(300 + i).c_str()), name("Zed"), none, cls("Contact"), guid;
            app->OnSetLNR(number, name, none, none, none, none, none, cls, guid, i % 2 == 0);
        }
        ASSERT_EQ(app->msgs_lnr.GetRowCount(), 20);
        EXPECT_STREQ(app->msgs_lnr[0]["telephoneNumber"].value, "321");
        EXPECT_STREQ(app->msgs_lnr[19]["telephoneNumber"].value, "302");
        EXPECT_STREQ(app->msgs_lnr[0]["image"].value, "outmissedcall");
        EXPECT_STREQ(app->msgs_lnr[1]["image"].value, "outansweredcall");
        EXPECT_STREQ(app->msgs_lnr[0]["mailbox"].value, "Alice Example");
        EXPECT_STREQ(app->msgs_lnr[0]["datetimeUTC"].value, "20260101002100");
        EXPECT_STREQ(app->lastNumber, "321");
        EXPECT_EQ(app->msgs_calllist.GetRowCount(), 21);
    });
    Fetch(false);
    OnUiThread([this] {
        ASSERT_EQ(app->msgs_calllist.GetRowCount(), 28);
        EXPECT_STREQ(app->msgs_calllist[0]["telephoneNumber"].value, "208");
        EXPECT_STREQ(app->msgs_calllist[6]["telephoneNumber"].value, "207");
        EXPECT_STREQ(app->msgs_calllist[7]["telephoneNumber"].value, "321");
        EXPECT_STREQ(app->msgs_calllist[27]["telephoneNumber"].value, "209");
        app->systemLNR = true;
    });
    const int redraws = Events().Count("RedialRedisplay");
    OnUiThread([this] {
        UString number("399"), none;
        app->OnSetLNR(number, none, none, none, none, none, none, none, none, true);
        EXPECT_EQ(app->msgs_lnr.GetRowCount(), 20);
        EXPECT_STREQ(app->lastNumber, "321");
    });
    EXPECT_EQ(Events().Count("RedialRedisplay"), redraws);
}

// The voicemail view of a message named by its GUID: the header from the
// texts as they were, the message's entry, then the caller's contact entry
// as detail lines in their order and its notes, the note read last first.
// A GUID that is not one is never looked up.
TEST_F(PhoneMessagesTest, TheVoicemailViewShowsTheCallersEntryAndNotes) {
    // 2026-01-01 12:00 UTC in the machine's local time.
    const time_t noon = 1767268800;
    struct tm local {};
    localtime_r(&noon, &local);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%02d:%02d %d/%d/%4d", local.tm_hour, local.tm_min, local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900);
    OnUiThread([this] {
        app->VmInit();
        app->vm_guid = RecordGuid("00000000000a").c_str();
        Events().Clear();
        app->VmUpdate();
        EXPECT_STREQ(app->vm_name, "Zoe");
        EXPECT_STREQ(app->vm_datetime, "20260101120000");
    });
    EXPECT_EQ(Events().Lines(),
              (Lines{"VmInfo false \n\n00:00 0/0/   0",
                     "VmDetail false Contact: Zoe Caller\nCompany: Acme\nTel: 0123456\nEmail: zoe@acme.example\n"
                     "Address: 1 High St\nAddress: GB\nOurRef: A7\nsecond - Bob - 20260102\n"
                     "first - Alice - 20260101\n",
                     "VmSetURL true about:blank", "VmSetButtons"}));

    // The header of the next update shows the message's time.
    OnUiThread([this] {
        app->vm_url = "http://pbx.example/msg?id=301";
        Events().Clear();
        app->VmUpdate();
    });
    EXPECT_EQ(Events().Lines(), (Lines{"VmInfo false Zoe\n0123456\n" + std::string(shown), "VmDetail true ",
                                       "VmSetURL false http://pbx.example/msg?id=301", "VmSetButtons"}));

    OnUiThread([this] {
        app->VmInit();
        app->vm_guid = "9a9a9a9a-9999-4999-8999-00000000000a)(objectclass=*";
        app->VmUpdate();
        EXPECT_TRUE(app->vm_name.IsEmpty());
    });
    EXPECT_EQ(LogCount("CPhoneApp::VmUpdate - the message GUID is not a GUID, not looked up"), 1);
}

// An SMS row ("SMS" in any case) opens the voicemail page on its web page
// with the action; the page's buttons then act on that page; a page that
// is not a web page is never opened.
TEST_F(PhoneMessagesTest, AnSmsRowOpensItsWebPageAndOnlyAWebPage) {
    OnUiThread([this] {
        LDAPRow sms;
        sms.Field("messageType", "%s", "SMS");
        sms.Field("messageId", "%s", "7");
        sms.Field("url", "%s", "http://pbx.example/sms?id=7");
        Events().Clear();
        app->VmAction(&sms, "show");
        EXPECT_EQ(app->vmMode, CPhoneApp::VmWebPage);
        EXPECT_EQ(app->page_displayed, CPhoneApp::PgVoicemail);
        app->VmAction(nullptr, "next");
        LDAPRow hostile;
        hostile.Field("messageType", "%s", "sms");
        hostile.Field("url", "%s", "javascript:alert(1)");
        app->VmAction(&hostile, "show");
        app->VmAction(nullptr, "del");
    });
    Lines loads;
    for (const std::string& line : Events().Lines())
        if (line.rfind("VmSetURL", 0) == 0)
            loads.push_back(line);
    EXPECT_EQ(loads, (Lines{"VmSetURL false http://pbx.example/sms?id=7&a=show",
                            "VmSetURL false http://pbx.example/sms?id=7&a=next"}));
    EXPECT_EQ(LogCount("CPhoneApp::VmAction - the message page is not a web page, not opened"), 2);
}

}  // namespace
