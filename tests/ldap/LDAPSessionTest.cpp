// Directory sessions, row write-back and table fetches against a scripted
// directory on 127.0.0.1: what is sent is decoded and checked field by field.

#include "ldap/LDAPClient.h"
#include "ldap/LDAPMessage_rx.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"

#include "tests/ldap/LoopbackPeers.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Reply = FakeDirectory::Reply;

// Returns null for bytes that do not decode and makes no assertion, because Answer also uses it on
// whatever the client sent.
std::unique_ptr<LDAPMessage_rx> Decoded(const Bytes& message) {
    int error = 0;
    return std::unique_ptr<LDAPMessage_rx>(LDAPMessage_rx::Decode(message.data(), message.size(), &error, "test"));
}

// Entries and the closing result travel as one block, so the client must split them into messages
// by their lengths.
Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A directory that binds "cn=u" with "pw" (and any other name with "pw2"),
// answers searches with the entries given, each with an sn, and updates
// with updateCode or what codeFor says for the modified dn.
class Directory {
public:
    explicit Directory(std::vector<std::string> entries = {}, int updateCode = 0)
        : entries_(std::move(entries)), code_(updateCode), fake_([this](const Bytes& m) { return Answer(m); }) {
        // Sessions are given a server name but no port, so the setting is what leads them here. It
        // is process-wide: with two directories alive, the later one would get the new
        // connections.
        LDAPSettings::SetPort(fake_.Port());
    }
    // Puts the default port back, so a later test without a directory does not try this one.
    ~Directory() { LDAPSettings::SetPort(LDAPSettings::kDefaultPort); }

    unsigned short Port() const { return fake_.Port(); }
    // The decoded requests of one operation tag, in order.
    template <typename T>
    std::vector<std::unique_ptr<T>> Requests(unsigned char tag) {
        // T must be the class that belongs to the tag, because the cast below is unchecked.
        // Callers that only count requests can use the base class LDAPMessage_rx.
        std::vector<std::unique_ptr<T>> out;
        for (const Bytes& m : fake_.Messages()) {
            auto request = Decoded(m);
            // Messages that do not decode are left out, so an empty result means that no readable
            // request of this kind arrived.
            if (request != nullptr && request->opTag == tag)
                out.emplace_back(static_cast<T*>(request.release()));
        }
        return out;
    }
    // The result of a modify of dn; set before the first request.
    void CodeFor(std::function<int(const std::string& dn)> rule) {
        // Answer reads the rule under the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        codeFor_ = std::move(rule);
    }
    std::atomic<bool> hangUpOnSearch{false};
    // Searches are answered with entries that never end.
    std::atomic<bool> endlessSearch{false};
    // Counts the entries produced by the endless search and also numbers them.
    std::atomic<long> entriesSent{0};

private:
    // Builds the reply to one request. Id and operation tag are peeked first, since the reply must
    // carry the same id, and the full decoding supplies the fields. An empty reply means that
    // nothing is sent back.
    Reply Answer(const Bytes& message) {
        int id = 0;
        unsigned char op = 0;
        if (!PeekMessage(message, id, op))
            return {};
        auto request = Decoded(message);
        switch (op) {
            case 0x60: {
                auto* bind = static_cast<LDAPBindReq_rx*>(request.get());
                if (bind == nullptr)
                    return {};
                // 49 is the protocol's invalidCredentials.
                const bool ok = bind->name == "cn=u" ? bind->credentials == "pw" : bind->credentials == "pw2";
                return ResultMessage(id, 0x61, ok ? 0 : 49);
            }
            case 0x63: {
                // The second argument closes the connection instead of answering, which the client
                // sees as a server that went down.
                if (hangUpOnSearch)
                    return Reply({}, true);
                if (endlessSearch)
                    return Endless(id);
                std::vector<Bytes> replies;
                // An entry written "dn|" comes without attributes.
                for (const std::string& e : entries_) {
                    // The marker is cut off before the name is sent: "cn=X|" goes out as cn=X with
                    // no attributes. Entries must not be empty strings, because back() needs a
                    // character.
                    if (e.back() == '|')
                        replies.push_back(EntryMessage(id, e.substr(0, e.size() - 1).c_str(), nullptr, nullptr));
                    else
                        replies.push_back(EntryMessage(id, e.c_str(), "sn", ("sn of " + e).c_str()));
                }
                // The search result closes the list; without it the client would go on waiting for
                // entries.
                replies.push_back(ResultMessage(id, 0x65, 0));
                return Join(replies);
            }
            // The protocol defines no response to an unbind.
            case 0x42:
                return {};
            default: {
                // A response tag is the request tag plus one, such as 0x66 and 0x67. Delete is the
                // exception: its request is a primitive 0x4A while the response is a constructed
                // 0x6B, so adding one would give 0x4B.
                const unsigned char response = static_cast<unsigned char>(op == 0x4A ? 0x6B : op + 1);
                std::string dn;
                // Only a modify fills in the dn. For the other updates a rule set by CodeFor is
                // asked with an empty name.
                if (op == 0x66 && request != nullptr)
                    dn = static_cast<LDAPModifyReq_rx*>(request.get())->object;
                std::lock_guard<std::mutex> lock(mutex_);
                return ResultMessage(id, response, codeFor_ ? codeFor_(dn) : code_);
            }
        }
    }

    // Supplies one entry per call and returns true each time, so a closing result never comes.
    // fetch_add gives the old value, so the names run cn=0, cn=1 and so on.
    Reply Endless(int id) {
        Reply reply;
        reply.feed = [this, id](Bytes& piece) {
            const std::string dn = "cn=" + std::to_string(entriesSent.fetch_add(1));
            piece = EntryMessage(id, dn.c_str(), "sn", "endless");
            return true;
        };
        return reply;
    }

    std::vector<std::string> entries_;
    int code_;
    std::mutex mutex_;
    std::function<int(const std::string& dn)> codeFor_;
    // Declared last on purpose: its handler uses the members above, so they must exist before it
    // starts and outlive it when the directory is destroyed.
    FakeDirectory fake_;
};

// Keeps the order given and allows repeated names, on which the tests for several values and for
// the order of modifications depend.
LDAPRow Row(std::vector<std::pair<const char*, const char*>> fields) {
    LDAPRow row;
    for (const auto& f : fields)
        row.fields.Append(new LDAPField(f.first, f.second));
    return row;
}

// Lists the names in table order, so a comparison checks the position of the rows as well as their
// presence.
std::vector<std::string> Dns(const LDAPTable& table) {
    std::vector<std::string> dns;
    for (int i = 0; i < table.GetRowCount(); ++i)
        dns.emplace_back(table[i]["dn"]);
    return dns;
}

class LDAPSessionTest : public testing::Test {
protected:
    // Server, user, password and relay are static settings shared by all sessions, so each test
    // starts from the same ones. The user and password are those Directory accepts.
    void SetUp() override {
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetDefaultUserName("cn=u");
        LDAPSettings::SetDefaultPassword("pw");
        LDAPSession::SetProxy(nullptr, 0);
        TestConsole().Clear();
    }
    void TearDown() override {
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        // One test lowers this limit; left in place it would cut short the fetches of later ones.
        LDAPSettings::SetSearchSizeLimit(0);
        LDAPSession::SetProxy(nullptr, 0);
    }
};

TEST_F(LDAPSessionTest, AChildSessionSharesItsParentsConnection) {
    Directory directory({"cn=a,o=t", "cn=b,o=t"});
    // The cast chooses the constructor that takes a parent. With a null parent the session
    // connects and binds by the default settings.
    LDAPSession parent(static_cast<LDAPSession*>(nullptr));
    ASSERT_NE(parent.client, nullptr);
    EXPECT_EQ(parent.lastResult, 0);
    EXPECT_EQ(parent.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    {
        LDAPSession child(&parent);
        // The child borrows the pointer, and ownsClient tells its destructor to leave the
        // connection open. The parent must therefore outlive it.
        EXPECT_EQ(child.client, parent.client);
        EXPECT_FALSE(child.ownsClient);
        EXPECT_EQ(child.lastResult, 0);
        EXPECT_EQ(child.user, "cn=u");
    }
    // Closing the child only ended the parent's running search.
    EXPECT_EQ(parent.client->CurrentObject(), nullptr);
    EXPECT_EQ(parent.client->BindState(), LDAPClient::kBound);
    // A single bind seen by the directory proves that the child neither connected nor
    // authenticated on its own.
    EXPECT_EQ(directory.Requests<LDAPBindReq_rx>(0x60).size(), 1u);
}

TEST_F(LDAPSessionTest, AnotherUserOpensItsOwnConnection) {
    Directory directory;
    LDAPSession parent(static_cast<LDAPSession*>(nullptr));
    // The different user name is what prevents sharing, since a connection is bound as one user.
    // The server is left null and the same directory is still reached.
    LDAPSession other(&parent, nullptr, "cn=v", "pw2");
    EXPECT_NE(other.client, parent.client);
    EXPECT_TRUE(other.ownsClient);
    const auto binds = directory.Requests<LDAPBindReq_rx>(0x60);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[1]->name, "cn=v");
}

// A missing server does not throw. The session exists without a client, and each call on it must
// report that instead of using the null pointer.
TEST_F(LDAPSessionTest, WithoutAnyServerTheSessionHasNoClient) {
    LDAPSettings::SetDefaultServer("");
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    EXPECT_EQ(session.client, nullptr);
    EXPECT_EQ(session.lastResult, -1);
    EXPECT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), -1);
    // An empty string, not null, so callers can compare or print the name without a check.
    EXPECT_STREQ(session.CurrentObject(), "");
    EXPECT_TRUE(TestConsole().Contains("LDAPSession empty ldap_server"));
    LDAPRow row = Row({{"dn", "cn=a"}, {"sn", "x"}});
    // Rows have their own code for this, which lets a caller tell a missing connection from a
    // result sent by the directory.
    EXPECT_EQ(row.Modify(session), LDAPRow::kNoClient);
    EXPECT_EQ(row.Delete(session), LDAPRow::kNoClient);
    EXPECT_EQ(row.ModifyCN(session), LDAPRow::kNoClient);
    EXPECT_EQ(row.Add(session), LDAPRow::kNoClient);
}

TEST_F(LDAPSessionTest, ConnectAndBindFailuresThrowTheirOwnText) {
    unsigned short closedPort = 0;
    {
        // Takes a free port and gives it up at the end of the block, which leaves a number where
        // nobody listens.
        Listener gone;
        closedPort = gone.Port();
    }
    LDAPSettings::SetPort(closedPort);
    try {
        // This constructor takes the parent last, while the one used below takes it first. With so
        // many pointer arguments the compiler will not necessarily notice a mix-up.
        LDAPSession session("127.0.0.1", "cn=u", "pw", nullptr);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const LDAPSessionError& e) {
        // Connecting and authenticating fail with different texts, which is how a user learns
        // whether the address or the password was wrong.
        EXPECT_STREQ(e.what(), "LDAPSession Failed to connect to server=127.0.0.1 user=cn=u\n");
    }
    EXPECT_TRUE(TestConsole().Contains("LDAPSession error LDAPSession Failed to connect to server=127.0.0.1"));
    LDAPSettings::SetPort(LDAPSettings::kDefaultPort);

    Directory directory;
    try {
        LDAPSession session(nullptr, "127.0.0.1", "cn=u", "wrong");
        ADD_FAILURE() << "bound with a wrong password";
    } catch (const LDAPSessionError& e) {
        EXPECT_STREQ(e.Text(), "LDAPSession Failed to authenticate with server=127.0.0.1 user=cn=u\n");
    }
    // The rejected password must not reach the log, although server and user name do.
    EXPECT_EQ(TestConsole().Text().find("wrong"), std::string::npos);

    // The result of a failed re-bind stays in the session.
    LDAPSettings::SetDefaultServer("");
    // A constructor that throws leaves no object to examine. Built while no server is set, the
    // session exists without a client, and the failing bind then happens in CheckConnection, which
    // picks up the default server set in between.
    LDAPSession later(nullptr, "", "cn=u", "wrong");
    LDAPSettings::SetDefaultServer("127.0.0.1");
    EXPECT_THROW(later.CheckConnection(), LDAPSessionError);
    EXPECT_EQ(later.lastResult, 49);
    // The connection that failed to authenticate is not kept, so the session is back to having no
    // client.
    EXPECT_EQ(later.client, nullptr);
}

TEST_F(LDAPSessionTest, CheckConnectionReconnectsByTheSameRelay) {
    Directory directory;
    RelayFixture relay;
    LDAPSession::SetProxy("127.0.0.1", relay.Port());
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    ASSERT_NE(session.client, nullptr);
    EXPECT_EQ(session.client->BindState(), LDAPClient::kBound);
    session.CheckConnection();  // bound: nothing to do
    // Still one destination: a check on a bound connection opens nothing new.
    EXPECT_EQ(relay.Destinations().size(), 1u);

    // The connection drops; the relay setting is gone by now.
    directory.hangUpOnSearch = true;
    EXPECT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kServerDown);
    directory.hangUpOnSearch = false;
    // With the static setting gone, only the relay remembered by the session can explain a second
    // destination.
    LDAPSession::SetProxy(nullptr, 0);
    session.CheckConnection();
    ASSERT_NE(session.client, nullptr);
    EXPECT_EQ(session.client->BindState(), LDAPClient::kBound);
    const std::string destination = "127.0.0.1:" + std::to_string(directory.Port());
    EXPECT_EQ(relay.Destinations(), (std::vector<std::string>{destination, destination}));
}

// The row mixes fields of several kinds. Names (dn, GUID, cn) and underscore fields are not sent,
// and sn is held back because _sn stands beside it; a row without _sn does send it. That leaves
// mail as the only change.
TEST_F(LDAPSessionTest, ModifyNamesTheEntryByGuidAndSkipsWhatIsNotAttributeData) {
    Directory directory;
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPRow row = Row({{"dn", "cn=x,o=t"}, {"GUID", "abc"}, {"cn", "x"}, {"sn", "s"}, {"_sn", "old"},
                       {"mail", "m1"}, {"objectclass", "top"}, {"_note", "n"}});
    EXPECT_EQ(row.Modify(session), 0);
    EXPECT_EQ(row.Add(session), 0);
    const auto modifies = directory.Requests<LDAPModifyReq_rx>(0x66);
    ASSERT_EQ(modifies.size(), 1u);
    // GUID wins over dn when a row has both.
    EXPECT_EQ(modifies[0]->object, "GUID=abc");
    ASSERT_EQ(modifies[0]->modifications.size(), 1u);
    EXPECT_EQ(modifies[0]->modifications[0].name, "mail");
    EXPECT_EQ(modifies[0]->modifications[0].operation, 2);
    const auto adds = directory.Requests<LDAPAddReq_rx>(0x68);
    ASSERT_EQ(adds.size(), 1u);
    // A new entry is created under its dn, even though the row has a GUID.
    EXPECT_EQ(adds[0]->entry, "cn=x,o=t");
    ASSERT_EQ(adds[0]->attributes.size(), 2u);
    EXPECT_EQ(adds[0]->attributes[0].name, "mail");
    // The object class is needed to create an entry, so Add sends it where Modify leaves it out.
    EXPECT_EQ(adds[0]->attributes[1].name, "objectclass");
}

// A replace discards what the attribute held before. Sent as two replaces, the second would wipe
// out a@x and leave only b@x, so the values are gathered into one.
TEST_F(LDAPSessionTest, AllValuesOfOneAttributeTravelInOneReplace) {
    Directory directory;
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPRow row = Row({{"dn", "cn=x,o=t"}, {"mail", "a@x"}, {"sn", "s"}, {"Mail", "b@x"}});
    EXPECT_EQ(row.Modify(session), 0);
    const auto modifies = directory.Requests<LDAPModifyReq_rx>(0x66);
    ASSERT_EQ(modifies.size(), 1u);
    EXPECT_EQ(modifies[0]->object, "cn=x,o=t");
    ASSERT_EQ(modifies[0]->modifications.size(), 2u);
    // Names are matched without regard to case: "Mail" joins "mail", under the spelling and at the
    // position of the first.
    EXPECT_EQ(modifies[0]->modifications[0].name, "mail");
    EXPECT_EQ(modifies[0]->modifications[0].values, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(modifies[0]->modifications[1].name, "sn");

    // A flagged value keeps its attribute out of the write-back.
    row.Field("Mail", "%s", "a@x").flag = true;
    // One flagged value holds back both. A replace with only the remaining value would delete the
    // flagged one from the directory.
    EXPECT_EQ(row.Modify(session), 0);
    const auto again = directory.Requests<LDAPModifyReq_rx>(0x66);
    ASSERT_EQ(again.size(), 2u);
    ASSERT_EQ(again[1]->modifications.size(), 1u);
    EXPECT_EQ(again[1]->modifications[0].name, "sn");
}

// In a distinguished name a comma separates components and a plus joins parts of one. Left
// unescaped, "Smith, J" would be read as two components.
TEST_F(LDAPSessionTest, NamesBuiltFromValuesAreEscaped) {
    Directory directory;
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPRow row = Row({{"GUID", "a,b+c"}, {"cn", "Smith, J"}, {"sn", "s"}});
    EXPECT_EQ(row.Modify(session), 0);
    EXPECT_EQ(row.ModifyCN(session), 0);
    EXPECT_EQ(row.Delete(session), 0);
    // The value a,b+c becomes a\,b\+c; the C++ literal doubles each backslash.
    EXPECT_EQ(directory.Requests<LDAPModifyReq_rx>(0x66).at(0)->object, "GUID=a\\,b\\+c");
    const auto renames = directory.Requests<LDAPModRDNReq_rx>(0x6C);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]->entry, "GUID=a\\,b\\+c");
    EXPECT_EQ(renames[0]->newRdn, "cn=Smith\\, J");
    EXPECT_EQ(directory.Requests<LDAPDelReq_rx>(0x4A).at(0)->entry, "GUID=a\\,b\\+c");
}

TEST_F(LDAPSessionTest, ARowWithoutNameIsNotWrittenAndSaysSo) {
    Directory directory;
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    // Neither dn nor GUID: cn alone does not tell where the entry stands, so it is not used as a
    // name.
    LDAPRow nameless = Row({{"sn", "s"}, {"cn", "x"}});
    EXPECT_EQ(nameless.Modify(session), LDAPRow::kNotWritten);
    EXPECT_EQ(nameless.Delete(session), LDAPRow::kNotWritten);
    EXPECT_EQ(nameless.ModifyCN(session), LDAPRow::kNotWritten);
    EXPECT_EQ(nameless.Add(session), LDAPRow::kNotWritten);
    // The refusal is also stored in the session, so code that looks only at lastResult does not
    // take the row for written.
    EXPECT_EQ(session.lastResult, LDAPRow::kNotWritten);
    // This row has a name but no attribute data. Creating an entry from it is refused, while
    // modifying it succeeds without sending anything.
    LDAPRow empty = Row({{"dn", "cn=y,o=t"}, {"cn", "y"}});
    EXPECT_EQ(empty.Add(session), LDAPRow::kNotWritten);  // nothing to create it with
    EXPECT_EQ(empty.Modify(session), 0);                  // nothing to change
    // Only the count matters here, so the base class is enough as the type.
    EXPECT_TRUE(directory.Requests<LDAPMessage_rx>(0x66).empty());
    EXPECT_TRUE(directory.Requests<LDAPMessage_rx>(0x68).empty());
    EXPECT_TRUE(directory.Requests<LDAPMessage_rx>(0x4A).empty());
    EXPECT_TRUE(directory.Requests<LDAPMessage_rx>(0x6C).empty());
}

TEST_F(LDAPSessionTest, ATableWriteGivesTheFirstFailureAndWritesEveryRow) {
    Directory directory;
    // Two different failures, 32 for the second row and 50 for the third, show that the first is
    // returned and not the last or the largest.
    directory.CodeFor([](const std::string& dn) { return dn == "cn=b,o=t" ? 32 : dn == "cn=c,o=t" ? 50 : 0; });
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPTable table;
    for (const char* dn : {"cn=a,o=t", "cn=b,o=t", "cn=c,o=t", "cn=d,o=t"})
        table += Row({{"dn", dn}, {"sn", "s"}});
    EXPECT_EQ(table.Modify(session), 32);
    EXPECT_EQ(directory.Requests<LDAPModifyReq_rx>(0x66).size(), 4u);
    EXPECT_EQ(session.lastResult, 0);  // the last row's
}

// The first flag of Fetch chooses the end of the table, the second drops entries whose dn is
// already there.
TEST_F(LDAPSessionTest, FetchPutsEntriesInFrontOrBehindAndDropsKnownNames) {
    Directory directory({"cn=A", "cn=B", "cn=C"});
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPTable table;
    table += Row({{"dn", "cn=old"}});
    ASSERT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    table.Fetch(session, false, false);
    // Each entry goes to the very front, so the block comes out reversed: A, then B before it,
    // then C before both.
    EXPECT_EQ(Dns(table), (std::vector<std::string>{"cn=C", "cn=B", "cn=A", "cn=old"}));
    EXPECT_STREQ(table[0]["sn"], "sn of cn=C");

    LDAPTable unique;
    unique += Row({{"dn", "cn=B"}});
    ASSERT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    unique.Fetch(session, true, true);
    // cn=B arrives second but is already in the table, so the old row stays and only A and C are
    // added.
    EXPECT_EQ(Dns(unique), (std::vector<std::string>{"cn=B", "cn=A", "cn=C"}));
}

// The search itself asks for no limit; the setting alone stops the fetch. Without it the table
// would grow until memory ran out.
TEST_F(LDAPSessionTest, AFetchFromASearchWithoutEndHoldsAtMostTheSizeLimit) {
    LDAPSettings::SetSearchSizeLimit(200);
    Directory directory;
    directory.endlessSearch = true;
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPTable table;
    ASSERT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    table.Fetch(session, true, false);
    EXPECT_EQ(table.GetRowCount(), 200);
    EXPECT_GT(directory.entriesSent.load(), 200);
    // Numbering starts at 0, so the 200 rows are cn=0 to cn=199, with none lost or repeated on the
    // way.
    EXPECT_STREQ(table[199]["dn"], "cn=199");
    // The rest of this search cannot be read to its end, so the connection is closed. A session
    // has to reconnect before its next search.
    EXPECT_EQ(session.client->BindState(), LDAPClient::kNotConnected);
}

TEST_F(LDAPSessionTest, AnEntryWithoutAttributesEndsTheFetch) {
    Directory directory({"cn=A", "cn=X|", "cn=C"});
    LDAPSession session(static_cast<LDAPSession*>(nullptr));
    LDAPTable table;
    ASSERT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    table.Fetch(session, true, false);
    // The entry cn=C behind the empty one is not taken, although the directory sent it.
    EXPECT_EQ(Dns(table), (std::vector<std::string>{"cn=A"}));
    // The rest of that search was read and dropped: the next one starts clean.
    EXPECT_EQ(session.client->CurrentObject(), nullptr);
    ASSERT_EQ(session.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    // Had the rest stayed unread, cn=C or the old closing result could have been taken for the
    // start of this answer.
    EXPECT_STREQ(session.CurrentObject(), "cn=A");
}

}  // namespace
