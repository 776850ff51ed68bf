// The directory client, sessions and tables against a real slapd that the
// suite starts on a free port of 127.0.0.1; ldapsearch reads back what our
// client wrote and answers the same filters for comparison.

#include "ldap/LDAPClient.h"
#include "ldap/LDAPIndexObj.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"

#include "common/UString.h"
#include "tests/ldap/LoopbackPeers.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/RecordingConsole.h"

#include <strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Directory content in LDIF, where a blank line ends an entry. The raw string keeps the backslash
// in the description literal, and the text ends with a blank line so that more entries can be
// appended. Values such as a*star, back\slash and the name in parentheses exist because filters
// must escape those characters.
const char* const kFilterEntries = R"(dn: ou=filters,o=tyxora
objectClass: organizationalUnit
ou: filters

dn: cn=Ann Smith,ou=filters,o=tyxora
objectClass: tyxUser
cn: Ann Smith
sn: Smith
priority: 10
mail: ann@example.org
telephoneNumber: 100
telephoneNumber: 200

dn: cn=Bob Smythe,ou=filters,o=tyxora
objectClass: tyxUser
cn: Bob Smythe
sn: Smythe
priority: 20
mail: bob@example.org

dn: cn=Carl Jones,ou=filters,o=tyxora
objectClass: tyxUser
cn: Carl Jones
sn: Jones
priority: 30
description: a*star

dn: cn=Dora (Admin),ou=filters,o=tyxora
objectClass: tyxUser
cn: Dora (Admin)
sn: Admin
priority: 40
description: back\slash

dn: cn=Eve Smith,ou=filters,o=tyxora
objectClass: tyxUser
cn: Eve Smith
sn: Smith
priority: 50

dn: ou=work,o=tyxora
objectClass: organizationalUnit
ou: work

dn: cn=binder,o=tyxora
objectClass: tyxUser
cn: binder
userPassword: binder-pw

dn: ou=big,o=tyxora
objectClass: organizationalUnit
ou: big

)";

const char* const kPeople = "ou=people,o=tyxora";
const char* const kFilters = "ou=filters,o=tyxora";
const char* const kWork = "ou=work,o=tyxora";

// All tests share one server and its data, so what one writes the others can see. Writes go below
// ou=work or to the people; ou=filters is only read, which keeps the expected results there
// independent of the order of tests.
class LDAPSlapdTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The 70000-character value makes this entry too large for the client to accept. It stands
        // in a branch of its own, so that searches elsewhere do not meet it.
        const std::string big = "dn: cn=huge,ou=big,o=tyxora\nobjectClass: tyxUser\ncn: huge\ndescription: " +
                                std::string(70000, 'h') + "\n\n";
        server = new SlapdServer(std::string(kFilterEntries) + big + PeopleLdif(0, 1000));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // A fatal failure here skips the test body, so a slapd that did not start is reported with
        // its reason instead of as failed searches.
        ASSERT_TRUE(server->Running()) << server->Failure();
        // Sessions find the server through this setting, while clients are given the port
        // directly.
        LDAPSettings::SetPort(server->Port());
        TestConsole().Clear();
    }
    void TearDown() override { LDAPSettings::SetPort(LDAPSettings::kDefaultPort); }

    // A session bound as the administrator.
    static std::unique_ptr<LDAPSession> AdminSession() {
        return std::make_unique<LDAPSession>(nullptr, "127.0.0.1", SlapdServer::kRootDN, SlapdServer::kRootPassword);
    }

    // A client bound as the administrator, directly or through a port.
    static std::unique_ptr<LDAPClient> Admin(unsigned short port = 0) {
        // Port 0 means the server's own; a test that puts a proxy in between passes the proxy's
        // port.
        auto client = std::make_unique<LDAPClient>("127.0.0.1", port != 0 ? port : server->Port(), nullptr, 0);
        EXPECT_EQ(client->SimpleBind(SlapdServer::kRootDN, SlapdServer::kRootPassword), 0);
        return client;
    }

    // The dns a search of our client returns, sorted, with the last result.
    static std::vector<std::string> OurDns(LDAPClient& client, const char* base, const char* filter, int* last) {
        std::vector<std::string> dns;
        int result = client.Search(base, 2, filter, nullptr, 0, 0, 0, 0);
        // Search has already read the first entry, if there is one, so the loop takes the current
        // entry before asking for the next. When GetNextEntry stops returning 1, result holds the
        // code that ended the search.
        for (bool more = result == 0 && client.CurrentObject() != nullptr; more;
             more = client.GetNextEntry(result, 0) == 1)
            dns.emplace_back(client.CurrentObject());
        if (last != nullptr)
            *last = result;
        // A directory promises no order of entries, so both sides of a comparison are sorted.
        std::sort(dns.begin(), dns.end());
        return dns;
    }

    static SlapdServer* server;
};

SlapdServer* LDAPSlapdTest::server = nullptr;

TEST_F(LDAPSlapdTest, VersionTwoBindAcceptsTheRightPasswordOnly) {
    LDAPClient right("127.0.0.1", server->Port(), nullptr, 0);
    EXPECT_EQ(right.SimpleBind("cn=binder,o=tyxora", "binder-pw"), 0);
    EXPECT_EQ(right.BindState(), LDAPClient::kBound);
    LDAPClient wrong("127.0.0.1", server->Port(), nullptr, 0);
    EXPECT_EQ(wrong.SimpleBind("cn=binder,o=tyxora", "not-the-pw"), 49);
    // A refused password leaves the connection open but not bound, and a search on it gives an
    // access error instead of a lost server.
    EXPECT_EQ(wrong.BindState(), LDAPClient::kConnected);
    EXPECT_EQ(wrong.Search(kFilters, 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kInsufficientAccess);
    // No password is ever logged.
    EXPECT_EQ(TestConsole().Text().find("binder-pw"), std::string::npos);
}

TEST_F(LDAPSlapdTest, SessionsBindOrThrowTheAuthenticateText) {
    {
        LDAPSession session(nullptr, "127.0.0.1", "cn=binder,o=tyxora", "binder-pw");
        EXPECT_EQ(session.lastResult, 0);
        EXPECT_EQ(session.Search(kFilters, 2, "(sn=Jones)", nullptr, 0, 0, 0, 0), 0);
        EXPECT_STREQ(session.CurrentObject(), "cn=Carl Jones,ou=filters,o=tyxora");
    }
    // The same wrong password that gives a client a result code makes a session throw.
    EXPECT_THROW(LDAPSession(nullptr, "127.0.0.1", "cn=binder,o=tyxora", "nope"), LDAPSessionError);
}

TEST_F(LDAPSlapdTest, SearchStopsAtTheSizeLimit) {
    auto client = Admin();
    int count = 0;
    // Scope 1 looks only at the direct children of the base, and the 7 is the size limit sent to
    // the server.
    int result = client->Search(kPeople, 1, "(cn=user*)", nullptr, 0, 7, 0, 0);
    ASSERT_EQ(result, 0);
    // The first entry came with the search, so it is counted before the next is requested.
    do {
        ++count;
    } while (client->GetNextEntry(result, 0) == 1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(result, 4);  // sizeLimitExceeded
}

TEST_F(LDAPSlapdTest, FiltersFindWhatLdapsearchFindsWithTheSameText) {
    // The parentheses in the name would be read as the end of the filter, so the value is escaped
    // before it is put between them.
    UString admin;
    admin.SlashHex("Dora (Admin)");
    const std::string escaped = "(cn=" + std::string(static_cast<char*>(admin)) + ")";
    // ldapsearch gets exactly the same text, so the expected names need not be listed. The filters
    // cover the operators, nesting, asterisks in each position, escapes in upper and lower case
    // hex, and one that finds nothing.
    const std::vector<std::string> filters = {
        "(objectClass=*)",
        "(cn=Ann Smith)",
        "(sn=smith)",
        "(cn=*Smith)",
        "(cn=A*)",
        "(cn=*o*)",
        "(cn=B*b*e)",
        "(cn=*m*th)",
        "(priority>=30)",
        "(priority<=20)",
        "(&(sn=Smith)(priority>=20))",
        "(|(sn=Jones)(cn=Bob*))",
        "(!(sn=Smith))",
        "(&(objectClass=tyxUser)(!(|(sn=Smith)(sn=Jones))))",
        "(mail=*)",
        "(telephoneNumber=200)",
        "(description=a\\2Astar)",
        "(description=back\\5cslash)",
        "(cn=*\\29)",
        escaped,
        "(sn=nobody)",
    };
    auto client = Admin();
    for (const std::string& filter : filters) {
        // Neither a success nor an error of the server, so the 0 below must come from the search.
        int last = -1;
        const std::vector<std::string> ours = OurDns(*client, kFilters, filter.c_str(), &last);
        std::vector<std::string> theirs = server->Dns(kFilters, filter);
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(last, 0) << filter;
        EXPECT_EQ(ours, theirs) << filter;
    }
    // Two empty lists would also be equal, so the escaped filter is checked once against the name
    // it must find.
    EXPECT_EQ(OurDns(*client, kFilters, escaped.c_str(), nullptr),
              (std::vector<std::string>{"cn=Dora (Admin),ou=filters,o=tyxora"}));
}

TEST_F(LDAPSlapdTest, UpdatesReadBackWithLdapsearch) {
    auto client = Admin();
    const std::string dn = "cn=Walter,ou=work,o=tyxora";
    // Three attributes are filled in; the fourth element ends the list.
    LDAPMod attributes[4];
    attributes[0].Set("objectClass", "tyxUser");
    attributes[1].Set("cn", "Walter");
    attributes[2].Set("sn", "White");
    attributes[2].AddValue("Heisenberg");
    ASSERT_EQ(client->Add(dn.c_str(), attributes), 0);
    EXPECT_EQ(server->Values(dn, "sn"), (std::vector<std::string>{"White", "Heisenberg"}));

    LDAPMod change[2];
    // Set leaves the operation at replace, so both earlier values give way to the single new one.
    change[0].Set("sn", "Black");
    ASSERT_EQ(client->Modify(dn.c_str(), change), 0);
    EXPECT_EQ(server->Values(dn, "sn"), (std::vector<std::string>{"Black"}));

    ASSERT_EQ(client->ModRDN(dn.c_str(), "cn=Walt"), 0);
    const std::string renamed = "cn=Walt,ou=work,o=tyxora";
    EXPECT_EQ(server->Dns(kWork, "(sn=Black)"), (std::vector<std::string>{renamed}));
    // The old name stays as a value: deleteoldrdn is false.
    std::vector<std::string> names = server->Values(renamed, "cn");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Walt", "Walter"}));

    ASSERT_EQ(client->Delete(renamed.c_str()), 0);
    EXPECT_TRUE(server->Dns(kWork, "(sn=Black)").empty());
    // Deleting again proves that the first call removed the entry, and that the server's code
    // reaches the caller unchanged.
    EXPECT_EQ(client->Delete(renamed.c_str()), 32);  // noSuchObject
}

TEST_F(LDAPSlapdTest, RowsWrittenBackKeepEveryValueOfAnAttribute) {
    // Created with the server's own tools, so the row starts from data that our encoder did not
    // produce.
    ASSERT_EQ(server->Modify("dn: cn=Multi,ou=work,o=tyxora\nchangetype: add\nobjectClass: tyxUser\ncn: Multi\n"
                             "telephoneNumber: 100\ntelephoneNumber: 200\n")
                  .status,
              0);
    auto session = AdminSession();
    ASSERT_EQ(session->Search(kWork, 2, "(cn=Multi)", nullptr, 0, 0, 0, 0), 0);
    LDAPTable table;
    table.Fetch(*session, true, false);
    ASSERT_EQ(table.GetRowCount(), 1);
    LDAPRow* row = table.At(0);
    // Append adds a third field of the same name, whereas Field would change an existing one.
    row->fields.Append(new LDAPField("telephoneNumber", "300"));
    // The entry has no sn yet, so this call creates the field.
    row->Field("sn", "%s", "Many");
    EXPECT_EQ(row->Modify(*session), 0);
    // All three numbers survive because they travel in one replace; separate ones would leave just
    // the last.
    EXPECT_EQ(server->Values("cn=Multi,ou=work,o=tyxora", "telephoneNumber"),
              (std::vector<std::string>{"100", "200", "300"}));

    // ModifyCN renames with an escaped value, which slapd takes literally.
    row->Field("cn", "%s", "Smith, J+K");
    EXPECT_EQ(row->ModifyCN(*session), 0);
    // slapd prints the escaped comma and plus in hex, as \2C and \2B. The name is one component
    // below ou=work, so neither character was taken as a separator.
    EXPECT_EQ(server->Dns(kWork, "(sn=Many)"), (std::vector<std::string>{"cn=Smith\\2C J\\2BK,ou=work,o=tyxora"}));
}

TEST_F(LDAPSlapdTest, AThousandEntryTableFetchesSortsAndWritesBack) {
    auto session = AdminSession();
    ASSERT_EQ(session->Search(kPeople, 1, "(cn=user*)", nullptr, 0, 0, 0, 0), 0);
    LDAPTable table;
    // Duplicates are dropped by dn; since all thousand names differ, the full count must remain.
    table.Fetch(*session, true, true);
    ASSERT_EQ(table.GetRowCount(), 1000);

    // The prefix decides how rows are compared. "+$" sorts as text, ascending and without regard
    // to case; a bare name sorts as numbers, largest first; ":" sorts as dates, latest first.
    table.Sort("+$sn");
    for (int i = 1; i < table.GetRowCount(); ++i)
        ASSERT_LE(strcasecmp(table[i - 1]["sn"], table[i]["sn"]), 0) << i;
    table.Sort("priority");
    for (int i = 1; i < table.GetRowCount(); ++i)
        ASSERT_GE(static_cast<int>(table[i - 1]["priority"]), static_cast<int>(table[i]["priority"])) << i;
    table.Sort(":callTime");
    // Parses the field with the class for sort keys and returns its parts from year down to
    // minute. Vectors compare from the first element, so a later date is the greater vector.
    auto when = [&table](int i) {
        LDAPIndexObj key(nullptr, table[i]["callTime"], LDAPIndexObj::kDateTime, true);
        return std::vector<unsigned>{key.year, key.month, key.day, key.hour, key.minute};
    };
    for (int i = 1; i < table.GetRowCount(); ++i)
        ASSERT_GE(when(i - 1), when(i)) << i;

    for (int i = 0; i < table.GetRowCount(); ++i) {
        LDAPRow* row = table.At(i);
        // The cast is needed because the value goes through a printf-style argument list, where no
        // conversion to char* would take place.
        row->Field("description", "seen %s", static_cast<char*>((*row)["cn"]));
    }
    // Each row is sent as its own modify; 0 means that none of them failed.
    EXPECT_EQ(table.Modify(*session), 0);
    EXPECT_EQ(server->Dns(kPeople, "(description=seen user*)").size(), 1000u);
    EXPECT_EQ(server->Values("cn=user123,ou=people,o=tyxora", "description"),
              (std::vector<std::string>{"seen user123"}));
}

// With single bytes arriving, a message can break off anywhere, even inside a tag or length, so
// the reader has to collect it before decoding.
TEST_F(LDAPSlapdTest, AnswersDrippedOneByteAtATimeReadWhole) {
    DripProxy proxy(server->Port());
    auto dripped = Admin(proxy.Port());
    auto direct = Admin();
    int last = -1;
    const std::vector<std::string> slow = OurDns(*dripped, kFilters, "(objectClass=tyxUser)", &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(slow, OurDns(*direct, kFilters, "(objectClass=tyxUser)", nullptr));
    EXPECT_EQ(slow.size(), 5u);
    ASSERT_EQ(dripped->Search(kFilters, 2, "(cn=Ann Smith)", nullptr, 0, 0, 0, 0), 0);
    char* name = nullptr;
    char* value = nullptr;
    std::vector<std::string> phones;
    for (int more = dripped->FirstAttribute(name, value); more == 1; more = dripped->NextAttribute(name, value)) {
        // Attribute names ignore case, and the server may return its own spelling.
        if (strcasecmp(name, "telephoneNumber") == 0)
            phones.emplace_back(value);
    }
    EXPECT_EQ(phones, (std::vector<std::string>{"100", "200"}));
    // Shows that the answers really came through the proxy and not directly from the server.
    EXPECT_GT(proxy.Dripped(), 500);
}

TEST_F(LDAPSlapdTest, AModifyAboveOneBufferArrivesWhole) {
    ASSERT_EQ(server->Modify("dn: cn=Long,ou=work,o=tyxora\nchangetype: add\nobjectClass: tyxUser\ncn: Long\n").status,
              0);
    auto client = Admin();
    std::string text;
    // Numbered pieces make each part of the text different, so a block that was lost, repeated or
    // swapped on the way would show in the comparison.
    for (int i = 0; text.size() < 5000; ++i)
        text += "line " + std::to_string(i) + "; ";
    LDAPMod mods[2];
    mods[0].Set("description", text.c_str());
    ASSERT_EQ(client->Modify("cn=Long,ou=work,o=tyxora", mods), 0);
    EXPECT_EQ(server->Values("cn=Long,ou=work,o=tyxora", "description"), (std::vector<std::string>{text}));
}

TEST_F(LDAPSlapdTest, AReplyAboveSixtyFourKilobytesIsRefusedAndTheConnectionClosed) {
    auto client = Admin();
    // The size shows in the header, but the reply behind it is not read. The stream then has no
    // known start of a next message, which is why the connection is given up.
    EXPECT_EQ(client->Search("ou=big,o=tyxora", 2, "(cn=huge)", nullptr, 0, 0, 0, 0), LDAPClient::kServerDown);
    // The value alone is 70000 bytes and the rest adds little, so the logged size starts with 7.
    EXPECT_TRUE(TestConsole().Contains("LDAPMessage::GetMsg: message of 7"));
    EXPECT_EQ(client->Connection().descriptor, -1);
    EXPECT_EQ(client->BindState(), LDAPClient::kNotConnected);
    // A client does not reconnect by itself; a session does that in CheckConnection.
    EXPECT_EQ(client->Search(kFilters, 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kServerDown);
    // Without the big value the same entry reads fine.
    auto fresh = Admin();
    // Asking only for cn keeps the large description out of the reply.
    char* only[] = {const_cast<char*>("cn"), nullptr};
    EXPECT_EQ(fresh->Search("ou=big,o=tyxora", 2, "(cn=huge)", only, 0, 0, 0, 0), 0);
}

TEST_F(LDAPSlapdTest, TheRelayPreambleLeadsToTheDirectory) {
    RelayFixture relay;
    LDAPClient client("127.0.0.1", server->Port(), "127.0.0.1", relay.Port());
    // The constructor connects to the relay and names the destination, so the client counts as
    // connected before any bind.
    ASSERT_EQ(client.BindState(), LDAPClient::kConnected);
    ASSERT_EQ(client.SimpleBind(SlapdServer::kRootDN, SlapdServer::kRootPassword), 0);
    int last = -1;
    EXPECT_EQ(OurDns(client, kFilters, "(sn=Smith)", &last),
              (std::vector<std::string>{"cn=Ann Smith,ou=filters,o=tyxora", "cn=Eve Smith,ou=filters,o=tyxora"}));
    EXPECT_EQ(last, 0);
    // One destination, written host:port, shows that bind and search used the same connection
    // through the relay.
    EXPECT_EQ(relay.Destinations(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server->Port())}));
}

}  // namespace
