// The client against a scripted directory on 127.0.0.1,
// for the replies and failures that slapd would never produce.

#include "ldap/LDAPClient.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPMessage_rx.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPSettings.h"

#include "tests/ldap/LoopbackPeers.h"
#include "tests/support/RecordingConsole.h"

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

// The decoder's error code is dropped, so a caller has only the pointer to go by and checks it for
// null before use.
std::unique_ptr<LDAPMessage_rx> Decoded(const Bytes& message) {
    int error = 0;
    return std::unique_ptr<LDAPMessage_rx>(LDAPMessage_rx::Decode(message.data(), message.size(), &error, "test"));
}

// Puts several messages into one reply, so the client has to find the message borders by itself.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

using Reply = FakeDirectory::Reply;

// What the scripted directory knows of a request.
struct Request {
    // Must be echoed in the reply, because the client matches a response to its request by this
    // number.
    int messageId = 0;
    unsigned char opTag = 0;
};

// Answers binds with bindCode and every other request with the given reply.
FakeDirectory::Handler Answering(int bindCode, std::function<Reply(Request&)> other) {
    // Both arguments are captured by value, so the handler outlives this call. Whatever the given
    // reply function captures by reference must itself outlive the directory.
    return [bindCode, other](const Bytes& message) -> Reply {
        Request request;
        if (!PeekMessage(message, request.messageId, request.opTag))
            return {};
        if (request.opTag == 0x60)
            return ResultMessage(request.messageId, 0x61, bindCode);
        // An unbind has no response in LDAP, so it gets an empty reply and never reaches the given
        // function.
        if (request.opTag == 0x42)
            return {};
        return other(request);
    };
}

// A bound client of a fake directory.
struct Bound {
    // A null relay name and port 0 mean a direct connection. The checks are EXPECT because ASSERT
    // returns from the function, which a constructor does not allow. The bind takes message id 1,
    // so the first request of a test has id 2.
    explicit Bound(FakeDirectory& directory) : client("127.0.0.1", directory.Port(), nullptr, 0) {
        EXPECT_EQ(client.BindState(), LDAPClient::kConnected);
        EXPECT_EQ(client.SimpleBind("cn=u", "pw"), 0);
    }
    LDAPClient client;
};

TEST(LDAPClientTest, SearchWhoseOnlyReplyIsDoneHasNoEntry) {
    FakeDirectory directory(Answering(0, [](Request& r) { return ResultMessage(r.messageId, 0x65, 0); }));
    Bound b(directory);
    // Finding nothing is still result 0; only the null CurrentObject tells it from a hit.
    EXPECT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(b.client.CurrentObject(), nullptr);
    char* name = nullptr;
    char* value = nullptr;
    EXPECT_EQ(b.client.FirstAttribute(name, value), 0);
}

TEST(LDAPClientTest, NullAttributesAskForEveryUserAttribute) {
    FakeDirectory directory(Answering(0, [](Request& r) { return ResultMessage(r.messageId, 0x65, 0); }));
    Bound b(directory);
    b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0);
    const Bytes search = directory.Messages().back();
    // The attribute list closes the request: SEQUENCE { "*" }.
    EXPECT_EQ(Bytes(search.end() - 5, search.end()), (Bytes{0x30, 0x03, 0x04, 0x01, '*'}));
}

TEST(LDAPClientTest, SearchNeedsABoundConnectedClient) {
    FakeDirectory directory(Answering(0, [](Request& r) { return ResultMessage(r.messageId, 0x65, 0); }));
    LDAPClient client("127.0.0.1", directory.Port(), nullptr, 0);
    EXPECT_EQ(client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kInsufficientAccess);
    // The filter lacks its closing parenthesis, yet the answer is still insufficient access: the
    // bind state is checked before the filter is parsed.
    EXPECT_EQ(client.Search("o=t", 2, "(cn=*", nullptr, 0, 0, 0, 0), LDAPClient::kInsufficientAccess);
    EXPECT_TRUE(directory.Messages().empty());
    // With the socket closed the same call reports the server as down, so a lost connection takes
    // precedence over the missing bind.
    client.Connection().Close();
    EXPECT_EQ(client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kServerDown);
    EXPECT_EQ(client.BindState(), LDAPClient::kNotConnected);
}

TEST(LDAPClientTest, AFilterThatDoesNotParseIsNotSent) {
    FakeDirectory directory(Answering(0, [](Request& r) { return ResultMessage(r.messageId, 0x65, 0); }));
    Bound b(directory);
    // The filter is parsed before anything is written, so an error in it costs no round trip.
    EXPECT_EQ(b.client.Search("o=t", 2, "(& (cn=a))", nullptr, 0, 0, 0, 0), LDAPClient::kFilterError);
    EXPECT_EQ(directory.Messages().size(), 1u);  // the bind only
}

TEST(LDAPClientTest, StaleSearchResultsAreSkippedUpToFourBehind) {
    // Each search is answered first by the result of an earlier request.
    std::atomic<int> behind{1};
    // The handler reads behind by reference, so the counter is declared before the directory and
    // destroyed after it.
    FakeDirectory directory(Answering(0, [&behind](Request& r) -> Reply {
        // The stale result carries code 32 and the real one 0, so the value returned by Search
        // shows which of them was taken. For request 2 and a distance of 1 the stale id is 1.
        return Join({ResultMessage(r.messageId - behind.load(), 0x65, 32), EntryMessage(r.messageId, "cn=a", "cn", "a"),
                     ResultMessage(r.messageId, 0x65, 0)});
    }));
    Bound b(directory);
    TestConsole().Clear();
    EXPECT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    ASSERT_NE(b.client.CurrentObject(), nullptr);
    EXPECT_STREQ(b.client.CurrentObject(), "cn=a");
    EXPECT_TRUE(TestConsole().Contains("LDAPClient::GetNextEntry SEARCH_RESULT expected id 2 got 1"));
    EXPECT_TRUE(TestConsole().Contains("LDAPClient::GetNextEntry attempting synchronisation recovery"));
    int result = -1;
    // A return of 0 means there is no further entry; the server's final code arrives through
    // result, which starts at -1 to show that it was set.
    EXPECT_EQ(b.client.GetNextEntry(result, 0), 0);
    EXPECT_EQ(result, 0);

    // Five behind is not taken for a stale result: the search ends with it.
    behind = 5;
    EXPECT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 32);
    EXPECT_EQ(b.client.CurrentObject(), nullptr);
}

TEST(LDAPClientTest, AnUnexpectedResponseIsAProtocolError) {
    // Every request is answered with 0x69, the response to an add. Modify expects 0x67 and fails,
    // while the Add that follows gets its proper response.
    FakeDirectory directory(Answering(0, [](Request& r) { return ResultMessage(r.messageId, 0x69, 0); }));
    Bound b(directory);
    // The array is passed without a count; the second element stays unset and ends the list.
    LDAPMod mods[2];
    mods[0].Set("sn", "x");
    EXPECT_EQ(b.client.Modify("cn=a,o=t", mods), LDAPClient::kProtocolError);
    // The connection stays usable.
    EXPECT_EQ(b.client.Add("cn=a,o=t", mods), 0);
}

TEST(LDAPClientTest, ServerResultsOfUpdatesAreReturnedAndLogged) {
    FakeDirectory directory(Answering(0, [](Request& r) {
        // A response tag is normally the request tag plus one: 0x66 gives 0x67 and 0x68 gives
        // 0x69. Delete is the exception, as its request is the primitive 0x4A and its response
        // 0x6B.
        const unsigned char response = static_cast<unsigned char>(r.opTag == 0x4A ? 0x6B : r.opTag + 1);
        return ResultMessage(r.messageId, response, 68);
    }));
    Bound b(directory);
    LDAPMod mods[2];
    mods[0].Set("sn", "x");
    TestConsole().Clear();
    EXPECT_EQ(b.client.Modify("cn=a,o=t", mods), 68);
    EXPECT_EQ(b.client.Add("cn=a,o=t", mods), 68);
    EXPECT_EQ(b.client.Delete("cn=a,o=t"), 68);
    EXPECT_EQ(b.client.ModRDN("cn=a,o=t", "cn=b"), 68);
    for (const char* line : {"LDAP Modify: result=68", "LDAP Add: result=68", "LDAP Delete: result=68",
                             "LDAP ModRDN: result=68"})
        EXPECT_TRUE(TestConsole().Contains(line)) << line;
}

TEST(LDAPClientTest, AWrongPasswordIsTheServersResult) {
    FakeDirectory directory(Answering(49, [](Request&) { return Bytes{}; }));
    LDAPClient client("127.0.0.1", directory.Port(), nullptr, 0);
    EXPECT_EQ(client.SimpleBind("cn=u", "wrong"), 49);
    // A refused bind leaves the connection open but not bound, so another attempt can use it.
    EXPECT_EQ(client.BindState(), LDAPClient::kConnected);
}

TEST(LDAPClientTest, ANullPasswordBindsWithTheConfiguredDefault) {
    FakeDirectory directory(Answering(0, [](Request&) { return Bytes{}; }));
    LDAPClient client("127.0.0.1", directory.Port(), nullptr, 0);
    EXPECT_EQ(client.SimpleBind("cn=u", nullptr), 0);
    // Message 0 is the bind as it went over the wire, decoded again to see which password was
    // really sent.
    auto bind = Decoded(directory.Messages().at(0));
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(static_cast<LDAPBindReq_rx*>(bind.get())->credentials, LDAPSettings::kDefaultBindPassword);
}

struct BrokenReply {
    const char* what;
    std::function<Reply(Request&)> reply;
    // A part of the console text, enough to show which check refused the reply.
    const char* log;
};

TEST(LDAPClientTest, UnreadableOrMalformedRepliesCloseTheConnection) {
    const BrokenReply cases[] = {
        {"not a sequence", [](Request&) { return Reply(Bytes{0x31, 0x03, 0x02, 0x01, 0x02, 0, 0, 0}); },
         "LDAPMessage::GetMsg: unexpected tag 0x31 from 127.0.0.1"},
        {"closed mid-message",
         [](Request& r) {
             Bytes cut = EntryMessage(r.messageId, "cn=a", "cn", "a");
             // Half of the message is sent and the connection then closed, so the length in the
             // header can never be satisfied.
             cut.resize(cut.size() / 2);
             return Reply(cut, true);
         },
         "after a read failure"},
        {"above 64 KiB",
         [](Request& r) {
             // The 70000 characters plus the headers stay below 71000, so the log check needs just
             // the leading digits 70.
             return Reply(EntryMessage(r.messageId, "cn=a", "description", std::string(70000, 'd').c_str()));
         },
         "LDAPMessage::GetMsg: message of 70"},
        {"malformed inside",
         [](Request& r) {
             Bytes entry = EntryMessage(r.messageId, "cn=a", "cn", "a");
             // The entry ends in 04 01 61, so the second octet from the end is the length of the
             // value "a". The outer length stays correct, so the message is read whole and fails
             // only when it is decoded.
             entry[entry.size() - 2] = 0x7F;  // the value's length runs past the end
             return Reply(entry);
         },
         "after a malformed reply"},
    };
    for (const BrokenReply& c : cases) {
        // Each case needs a fresh directory and client, because the reply under test ends the
        // connection.
        FakeDirectory directory(Answering(0, c.reply));
        Bound b(directory);
        TestConsole().Clear();
        EXPECT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), LDAPClient::kServerDown) << c.what;
        EXPECT_TRUE(TestConsole().Contains(c.log)) << c.what << "\n" << TestConsole().Text();
        EXPECT_EQ(b.client.Connection().descriptor, -1) << c.what;
        EXPECT_EQ(b.client.BindState(), LDAPClient::kNotConnected) << c.what;
        LDAPMod mods[2];
        mods[0].Set("sn", "x");
        // A later request fails at once with the same code; the client does not reconnect by
        // itself.
        EXPECT_EQ(b.client.Modify("cn=a,o=t", mods), LDAPClient::kServerDown) << c.what;
    }
}

// A reply that a server gives one byte every 2 s on the kernel clock; the
// clock moves before each byte, so a byte read shows its time.
Reply Dripped(Bytes message) {
    // The position is held through a shared pointer, so copies of the feed function continue at
    // the same byte instead of each starting over.
    auto next = std::make_shared<size_t>(0);
    Reply reply;
    reply.feed = [message, next](Bytes& piece) {
        // False tells the directory that the feed has nothing more to send.
        if (*next >= message.size())
            return false;
        OSClockSeam::Advance(2000);
        piece.assign(1, message[(*next)++]);
        return true;
    };
    return reply;
}

class LDAPDeadlineTest : public testing::Test {
protected:
    // The clock and both limits are global to the process. They are reset here, not at the end of
    // a test, because a failed ASSERT leaves the test body early.
    void TearDown() override {
        OSClockSeam::Reset();
        LDAPSettings::SetRequestDeadline(0);
        LDAPSettings::SetSearchSizeLimit(0);
    }
};

TEST_F(LDAPDeadlineTest, AReplyDrippedByteByByteTimesOutAtTheDeadline) {
    // Each byte alone comes well within the 10 s of one wait; the whole
    // reply would take 28 s of the 10 s the request has.
    for (unsigned char op : {0x63, 0x66}) {
        // 0x63 is a search and 0x66 a modify, so the deadline is checked on the path that reads
        // entries and on the one that waits for a single result.
        SCOPED_TRACE(op);
        FakeDirectory directory(Answering(0, [](Request& r) {
            return Dripped(ResultMessage(r.messageId, r.opTag == 0x63 ? 0x65 : 0x67, 0));
        }));
        Bound b(directory);
        TestConsole().Clear();
        // Taken after the bind, which is answered at once and does not move the clock.
        const uint32_t start = os_clock();
        LDAPMod mods[2];
        mods[0].Set("sn", "x");
        const int result = op == 0x63 ? b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0)
                                      : b.client.Modify("cn=a,o=t", mods);
        EXPECT_EQ(result, LDAPClient::kServerDown);
        // Distinguishes the time-out from other failures that also return kServerDown.
        EXPECT_TRUE(b.client.Connection().TimedOut());
        EXPECT_GE(os_clock() - start, static_cast<uint32_t>(LDAPSettings::kDefaultRequestDeadline));
        EXPECT_TRUE(TestConsole().Contains("LDAPClient: closing the connection to 127.0.0.1 after a time-out"));
        EXPECT_EQ(b.client.Connection().descriptor, -1);
        EXPECT_EQ(b.client.BindState(), LDAPClient::kNotConnected);
    }
}

TEST_F(LDAPDeadlineTest, TheDeadlineIsASetting) {
    // Built only for its size. The real reply carries id 2 instead of 1, but both ids take one
    // octet, so the lengths agree. The deadline is the time the whole entry needs at 2000 ms a
    // byte, plus 10 s to spare.
    const Bytes entry = EntryMessage(1, "cn=a", "cn", "a");
    // Longer than the default, long enough for the entry at 2 s a byte.
    LDAPSettings::SetRequestDeadline(static_cast<int>(entry.size()) * 2000 + 10000);
    FakeDirectory directory(
        Answering(0, [](Request& r) { return Dripped(EntryMessage(r.messageId, "cn=a", "cn", "a")); }));
    Bound b(directory);
    // The directory sends the entry and no final result, so this also shows that Search returns as
    // soon as the first entry is there.
    ASSERT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, 0, 0, 0), 0);
    EXPECT_STREQ(b.client.CurrentObject(), "cn=a");
    EXPECT_FALSE(b.client.Connection().TimedOut());
}

// Entries without end, each with its own name.
Reply Endless(int id, std::atomic<long>& sent) {
    Reply reply;
    // The counter is used by reference on every piece, so it must outlive the directory that runs
    // this feed.
    reply.feed = [id, &sent](Bytes& piece) {
        const std::string dn = "cn=" + std::to_string(sent.fetch_add(1));
        piece = EntryMessage(id, dn.c_str(), "cn", dn.c_str());
        // The feed never reports an end, so stopping is left entirely to the client.
        return true;
    };
    return reply;
}

TEST_F(LDAPDeadlineTest, ASearchThatNeverEndsStopsAtTheSizeLimit) {
    struct Case {
        int setting;
        int asked;
        int limit;
    };
    // The smaller limit wins, and an asked value of 0 sets none of its own: 50 and 0 give 50, 50
    // and 7 give 7, 50 and 80 give 50.
    for (const Case& c : {Case{50, 0, 50}, Case{50, 7, 7}, Case{50, 80, 50}}) {
        SCOPED_TRACE(testing::Message() << c.setting << " " << c.asked);
        LDAPSettings::SetSearchSizeLimit(c.setting);
        std::atomic<long> sent{0};
        FakeDirectory directory(Answering(0, [&sent](Request& r) { return Endless(r.messageId, sent); }));
        Bound b(directory);
        TestConsole().Clear();
        ASSERT_EQ(b.client.Search("o=t", 2, "(cn=*)", nullptr, 0, c.asked, 0, 0), 0);
        // Search itself already delivered the first entry, so counting starts at 1.
        int entries = 1;
        int result = 0;
        while (b.client.GetNextEntry(result, 0) == 1)
            ++entries;
        EXPECT_EQ(entries, c.limit);
        // The directory never sends a final result, so this code comes from the client's own
        // count.
        EXPECT_EQ(result, LDAPClient::kSizeLimitExceeded);
        EXPECT_GT(sent.load(), c.limit);
        EXPECT_TRUE(TestConsole().Contains("more than the size limit of"));
        EXPECT_EQ(b.client.Connection().descriptor, -1);
        EXPECT_EQ(b.client.BindState(), LDAPClient::kNotConnected);
        int asked = -1;
        // Message 0 is the bind and message 1 the search. The limit written into the request must
        // be the effective one, not the value the caller asked for.
        ASSERT_TRUE(SearchSizeLimit(directory.Messages().at(1), asked));
        EXPECT_EQ(asked, c.limit);
    }
}

TEST(LDAPClientTest, ARelayIsToldTheDestinationFirst) {
    FakeDirectory relay(Answering(0, [](Request&) { return Bytes{}; }));
    // The connection goes to the relay; the name "dir" is only passed on as text and is not
    // resolved here.
    LDAPClient client("dir", 4000, "127.0.0.1", relay.Port());
    ASSERT_EQ(client.BindState(), LDAPClient::kConnected);
    EXPECT_EQ(client.SimpleBind("cn=u", "pw"), 0);
    const Bytes received = relay.Received();
    ASSERT_GE(received.size(), 10u);
    // The destination is preceded by one byte with its length: 3 + 1 + 4 is 8, so 9 bytes in all.
    // The literal is split because "\x08d" would take the d as another hex digit.
    EXPECT_EQ(std::string(received.begin(), received.begin() + 9), std::string("\x08") + "dir:4000");
    EXPECT_EQ(received[9], 0x30);  // the bind follows on the same connection
}

TEST(LDAPClientTest, ARelayDestinationTooLongForItsLengthByteRefusesToConnect) {
    FakeDirectory relay(Answering(0, [](Request&) { return Bytes{}; }));
    const std::string host(251, 'h');  // with ":4000", 256 bytes
    LDAPClient client(host.c_str(), 4000, "127.0.0.1", relay.Port());
    EXPECT_EQ(client.BindState(), LDAPClient::kNotConnected);
    // The bind fails as server down and the relay has received nothing, not even the length byte.
    EXPECT_EQ(client.SimpleBind("cn=u", "pw"), LDAPClient::kServerDown);
    EXPECT_TRUE(relay.Received().empty());

    // 250 + 5 is 255, the largest value one length byte can hold.
    const std::string fits(250, 'h');  // with ":4000", 255 bytes
    LDAPClient ok(fits.c_str(), 4000, "127.0.0.1", relay.Port());
    EXPECT_EQ(ok.BindState(), LDAPClient::kConnected);
}

TEST(LDAPClientTest, MessageIdentifiersWrapToZero) {
    FakeDirectory directory(Answering(0, [](Request&) { return Bytes{}; }));
    LDAPClient client("127.0.0.1", directory.Port(), nullptr, 0);
    EXPECT_EQ(client.NextTxId(), 1);
    // Sets the counter just below its upper end: the next id is 2147483647, the largest LDAP
    // allows, and the one after it is 0 instead of a negative number.
    client.messageId = 2147483646;
    EXPECT_EQ(client.NextTxId(), 2147483647);
    EXPECT_EQ(client.NextTxId(), 0);
}

TEST(LDAPClientTest, UnbindOfAClientThatNeverBoundSendsNothing) {
    FakeDirectory directory(Answering(0, [](Request&) { return Bytes{}; }));
    {
        LDAPClient client("127.0.0.1", directory.Port(), nullptr, 0);
        EXPECT_EQ(client.Unbind(), 0);
        // Unbinding changes the client's state even though nothing is sent, and the socket stays
        // connected.
        EXPECT_EQ(client.BindState(), LDAPClient::kUnbound);
        EXPECT_EQ(client.Connection().state, Socket::kConnected);
    }
    {
        // There is no Unbind call in this block; the unbind message is sent when the client is
        // destroyed at its end. No response follows it, so the test has to wait until the
        // directory has seen it.
        LDAPClient bound("127.0.0.1", directory.Port(), nullptr, 0);
        bound.SimpleBind("cn=u", "pw");
    }
    // One bind and one unbind: the first client sent nothing at all.
    ASSERT_TRUE(WaitFor([&] { return directory.Messages().size() >= 2; }));
    const std::vector<Bytes> messages = directory.Messages();
    ASSERT_EQ(messages.size(), 2u);
    // Offset 5 holds the operation tag: two octets of sequence header and three for the message id
    // come first. This holds while the length and the id each fit in one octet.
    EXPECT_EQ(messages[0][5], 0x60);
    EXPECT_EQ(messages[1][5], 0x42);
}

}  // namespace
