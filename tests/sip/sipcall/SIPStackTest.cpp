/*
 * Drives the SIP stack's bookkeeping directly: messages are built as text, parsed, and either held
 * in a transaction or looked up against those held. Other tests end transactions, dialogs and
 * users, then move the clock seam forward and wait for the stack's own periodic passes to clear
 * them away. Stack state is touched inside owner.Run, which finishes its lambda before returning,
 * so results can be carried out through captured locals. Ending and deleting are separate steps:
 * an ended object first sits on a list, and its memory goes only after a grace period and a later
 * pass.
 */
#include "tests/sip/siptransaction/SIPTransactionFixture.h"

#include "h323/H323Client.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"

#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

namespace {

SIPMessage* Parsed(const std::string& text) { return SIPMessage::Parse(SIPData(text.c_str())); }

// Builds a request whose From, To and Call-ID are the same each time, so that two requests differ
// only in method, branch, sent-by and CSeq method. An empty branch leaves the parameter out
// altogether instead of writing "branch=", and an empty cseqMethod repeats the method. The To
// header has no tag, as in a request outside a dialog.
std::string Request(const std::string& method, const std::string& branch, const std::string& sentBy,
                    const std::string& cseqMethod = "") {
    return method + " sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + sentBy +
           (branch.empty() ? "" : ";branch=" + branch) +
           "\r\nFrom: <sip:far@127.0.0.1>;tag=f\r\nTo: <sip:me@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 " +
           (cseqMethod.empty() ? method : cseqMethod) + "\r\nContent-Length: 0\r\n\r\n";
}

// The answer has the same From and Call-ID as Request() but adds a To tag. The reason phrase is a
// plain X, since the matching tests look only at the code, the CSeq method and the Via.
std::string Response(int code, const std::string& method, const std::string& branch, const std::string& sentBy) {
    return "SIP/2.0 " + std::to_string(code) + " X\r\nVia: SIP/2.0/UDP " + sentBy + ";branch=" + branch +
           "\r\nFrom: <sip:far@127.0.0.1>;tag=f\r\nTo: <sip:me@127.0.0.1>;tag=t\r\nCall-ID: c1\r\nCSeq: 1 " + method +
           "\r\nContent-Length: 0\r\n\r\n";
}

class StackTest : public TransactionFixture {
protected:
    // A server transaction holding the request (not handed to anybody).
    SIPTransaction* Holding(const std::string& text) {
        SIPTransaction* t = nullptr;
        owner.Run([&] { t = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, nullptr, Parsed(text)); });
        // Alloc does not hand the first message in; the keys come from it.
        return t;
    }
    // Looks a message up without handing it to the transaction, so a test can match the same text
    // repeatedly without moving any state machine. The parsed message is used only for its keys
    // and deleted at once.
    SIPTransaction* Match(const std::string& text) {
        SIPTransaction* t = nullptr;
        owner.Run([&] {
            SIPMessage* m = Parsed(text);
            // A failed assertion leaves only the lambda, so Match still returns null. The recorded
            // failure is what tells unparsable text from a proper "no match" in the cases that
            // expect null.
            ASSERT_NE(m, nullptr) << text;
            t = stack->MatchTransaction(m);
            delete m;
        });
        return t;
    }
};

TEST_F(StackTest, MessagesFindTheirTransactionByBranchMethodAndSentBy) {
    std::vector<SIPMessage*> firsts;
    // INVITE and CANCEL share a branch on purpose: the method has to keep them apart. An ACK with
    // that branch must find the INVITE, having no transaction of its own, while a BYE with it
    // finds nothing.
    SIPTransaction* invite = Holding(Request("INVITE", "z9hG4bK-1", "10.0.0.1:5060"));
    SIPTransaction* cancel = Holding(Request("CANCEL", "z9hG4bK-1", "10.0.0.1:5060"));
    SIPTransaction* other = Holding(Request("INVITE", "z9hG4bK-2", "10.0.0.1:5060"));
    struct Case {
        std::string message;
        SIPTransaction* expected;
    } cases[] = {
        {Request("INVITE", "z9hG4bK-1", "10.0.0.1:5060"), invite},
        {Request("ACK", "z9hG4bK-1", "10.0.0.1:5060"), invite},
        {Request("CANCEL", "z9hG4bK-1", "10.0.0.1:5060"), cancel},
        {Request("INVITE", "z9hG4bK-1", "10.0.0.2:5060"), nullptr},
        {Request("BYE", "z9hG4bK-1", "10.0.0.1:5060"), nullptr},
        {Request("INVITE", "z9hG4bK-3", "10.0.0.1:5060"), nullptr},
        {Request("INVITE", "z9hG4bK-2", "10.0.0.1:5060"), other},
        // Responses match on branch and method alone.
        {Response(486, "INVITE", "z9hG4bK-1", "192.168.0.1:5060"), invite},
        {Response(200, "CANCEL", "z9hG4bK-1", "10.0.0.1:5060"), cancel},
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\nFrom: <sip:a@b>;tag=f\r\nTo: <sip:c@d>\r\n"
         "Call-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Match(c.message), c.expected) << c.message;
}

TEST_F(StackTest, TheIndexKeepsAllocationOrderAndFollowsFreeingAndBranchChanges) {
    // Both transactions have identical keys, so only the order of allocation decides which one is
    // found. Ending the first must uncover the second, and a new branch must move the second to
    // its new key: the old text then finds nothing.
    std::string text = Request("OPTIONS", "z9hG4bK-same", "10.0.0.1:5060");
    SIPTransaction* first = Holding(text);
    SIPTransaction* second = Holding(text);
    EXPECT_EQ(Match(text), first);
    owner.Run([&] { stack->TransactionTerminated(first); });
    EXPECT_EQ(Match(text), second);
    owner.Run([&] { second->SetBranch(SIPData("z9hG4bK-moved")); });
    EXPECT_EQ(Match(text), nullptr);
    EXPECT_EQ(Match(Request("OPTIONS", "z9hG4bK-moved", "10.0.0.1:5060")), second);
}

TEST_F(StackTest, ARequestWithoutBranchMatchesByItsOtherKeys) {
    std::string invite = Request("INVITE", "", "10.0.0.1:5060");
    SIPTransaction* t = Holding(invite);
    // The tag our side put in its answer. The repeated INVITE still has no To tag and must match
    // all the same, while the ACK below carries the tag, as it is sent after the answer.
    owner.Run([&] { t->tuToTag = "answered"; });
    EXPECT_EQ(Match(invite), t);
    std::string ack = Request("ACK", "", "10.0.0.1:5060");
    // The 20 characters replaced are the bracketed To address with its line end. The request line
    // has the same address without brackets, so the search lands on the To header.
    ack.replace(ack.find("<sip:me@127.0.0.1>\r\n"), 20, "<sip:me@127.0.0.1>;tag=answered\r\n");
    EXPECT_EQ(Match(ack), t);
    std::string otherCall = invite;
    otherCall.replace(otherCall.find("Call-ID: c1"), 11, "Call-ID: c2");
    EXPECT_EQ(Match(otherCall), nullptr);
    EXPECT_EQ(Match(Request("INVITE", "", "10.0.0.9:5060")), nullptr);
}

TEST_F(StackTest, AFreedTransactionIsDeletedOnTheFirstStatisticsPassFortySecondsLater) {
    SIPTransaction* t = Holding(Request("OPTIONS", "z9hG4bK-del", "10.0.0.1:5060"));
    int destroyed = 0;
    owner.Run([&] {
        SIPTransaction::Free(t);
        SIPTransaction::Free(t);  // a second Free changes nothing
        EXPECT_EQ(stack->freedTransactions.count, 1u);
        EXPECT_EQ(stack->transactions.count, 0u);
        destroyed = stack->destroyedTrans;
    });
    // Counts passes on the stack's thread. Waiting for the count to rise shows that a pass really
    // ran; without that, "nothing was destroyed" could just mean that nobody had looked yet.
    auto passes = [&] {
        int n = 0;
        owner.Run([&] { n = stack->statisticsPasses; });
        return n;
    };
    int before = passes();
    // Stops one second short of the 40 s grace period, so the pass that this move sets off must
    // leave the transaction alone.
    OSClockSeam::Advance(SIP::kFreedTransactionMs - 1000);
    ASSERT_TRUE(WaitFor([&] { return passes() == before + 1; }));
    owner.Run([&] { EXPECT_EQ(stack->destroyedTrans, destroyed) << "39 s after Free"; });
    // The transaction's age is now 40 s plus one statistics interval, so the next pass is both due
    // and past the grace period.
    OSClockSeam::Advance(SIP::kStatisticsMs + 1000);
    ASSERT_TRUE(WaitFor([&] { return passes() == before + 2; }));
    owner.Run([&] {
        EXPECT_EQ(stack->destroyedTrans, destroyed + 1);
        EXPECT_EQ(stack->freedTransactions.count, 0u);
    });
}

TEST_F(StackTest, AStatisticsPassEndsTheDialogOfACallThatLostItsRecordAfterItsByeAndItsEnd) {
    struct Case {
        const char* what;
        bool hasRecord;
        bool byeed;
        bool terminated;
        bool ends;
    } cases[] = {
        {"bye'd and ended, no record", false, true, true, true},
        {"only bye'd", false, true, false, false},
        {"only ended", false, false, true, false},
        {"bye'd and ended, still bound", true, true, true, false},
    };
    // Declared outside the loop because the last case binds its call to it, and the record has to
    // outlive that call's use.
    H323Client record;
    auto passes = [&] {
        int n = 0;
        owner.Run([&] { n = stack->statisticsPasses; });
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SIPProxyServer* agent = nullptr;
        // The agent is listed and its flags are set within one Run, so no statistics pass can come
        // between and see a half-prepared dialog.
        owner.Run([&] {
            auto* call = new SIPCall();
            agent = new SIPProxyServer(stack.get(), call);
            stack->proxyServers.Append(agent);
            if (c.hasRecord)
                record.Bind(call);
            agent->FirstDialog()->byeed = c.byeed;
            agent->FirstDialog()->terminated = c.terminated;
        });
        int before = passes();
        OSClockSeam::Advance(SIP::kStatisticsMs);
        ASSERT_TRUE(WaitFor([&] { return passes() == before + 1; }));
        owner.Run([&] {
            EXPECT_EQ(agent->FirstDialog() == nullptr, c.ends);
            EXPECT_EQ(stack->IsOnList(agent), !c.ends);
            // What stays is ended here, before the record goes.
            if (!c.ends) {
                agent->DialogTerminated(agent->FirstDialog());
                stack->ProxyServerTerminated(agent);
            }
        });
    }
}

TEST_F(StackTest, AnEndedUserIsDeletedTwoSecondsLaterAfterItsTransactionsEnd) {
    // Atomic because the user is deleted on the stack's thread while the test's thread polls the
    // count.
    std::atomic<int> deleted{0};
    RecordingUser* ended = nullptr;
    SIPTransaction* st = nullptr;
    SIPTransaction* ct1 = nullptr;
    SIPTransaction* ct2 = nullptr;
    SIPTransaction* loose = nullptr;
    owner.Run([&] {
        ended = new RecordingUser(stack.get(), &deleted);
        st = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, ended, nullptr);
        // Naming the user in Alloc does not make the transaction one that the user remembers; this
        // call does. The loose transaction below skips it, which is why it survives UserTerminated
        // and is freed only when the user itself is deleted.
        ended->SetCurrST(st);
        ct1 = stack->OnOutgoingRequest(ended, Outgoing("OPTIONS", "z9hG4bK-u1"));
        ct2 = stack->OnOutgoingRequest(ended, Outgoing("SUBSCRIBE", "z9hG4bK-u2"));
        // A transaction that names the user without being one it remembers.
        loose = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, ended, nullptr);
        stack->UserTerminated(ended);
        stack->UserTerminated(ended);  // once only
        EXPECT_TRUE(stack->IsFreed(st));
        EXPECT_TRUE(stack->IsFreed(ct1));
        EXPECT_TRUE(stack->IsFreed(ct2));
        EXPECT_TRUE(stack->IsAllocated(loose));
        EXPECT_EQ(stack->deleteList.count, 1u);
        EXPECT_EQ(ended->terminated, 0) << "freed transactions report to nobody";
    });
    auto ticks = [&] {
        int n = 0;
        owner.Run([&] { n = stack->ticks; });
        return n;
    };
    int before = ticks();
    OSClockSeam::Advance(SIP::kDeleteListMs - 1000);
    // A tick must have passed before the check below means anything, as the delete list is swept
    // by the stack's periodic work.
    ASSERT_TRUE(WaitFor([&] { return ticks() > before; }));
    EXPECT_EQ(deleted, 0) << "1 s after it ended";
    OSClockSeam::Advance(1000);
    ASSERT_TRUE(WaitFor([&] { return deleted == 1; }));
    // The user is gone by now and must not be read. The loose transaction may be, since a freed
    // one keeps its memory for its own, much longer grace period; its tu has to be null so that it
    // does not point at the deleted user.
    owner.Run([&] {
        EXPECT_TRUE(stack->IsFreed(loose));
        EXPECT_EQ(loose->tu, nullptr);
        EXPECT_EQ(stack->deleteList.count, 0u);
    });
}

TEST_F(StackTest, AUserNeverUsesATransactionThatEnded) {
    RecordingConsole console;
    ScopedConsole scope(&console);
    owner.Run([&] {
        SIPTransaction* st = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, user, nullptr);
        user->SetCurrST(st);
        EXPECT_EQ(user->GetCurrST(), st);
        // The user is not told here and still holds the pointer. GetCurrST finds out on the next
        // read: it sees that the transaction is on the freed list, traces it, clears the field and
        // returns null.
        stack->TransactionTerminated(st);
        EXPECT_EQ(user->GetCurrST(), nullptr);
        EXPECT_TRUE(console.Contains("THET CURRST")) << console.Text();
        EXPECT_TRUE(console.Contains("IS IN FREETRANS LIST")) << console.Text();
        // The field was cleared: no second trace.
        console.Clear();
        EXPECT_EQ(user->GetCurrST(), nullptr);
        EXPECT_FALSE(console.Contains("GetTransaction"));
        stack->TransactionTerminated(st);
        EXPECT_TRUE(console.Contains("NOT ALLOCATED")) << console.Text();
    });
}

TEST_F(StackTest, ACancelFromTheNetworkIsRememberedApartFromOtherRequests) {
    owner.Run([&] {
        SIPTransaction* a = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, nullptr, nullptr);
        SIPTransaction* b = SIPTransaction::Alloc(SIPTransaction::Server, stack.get(), SIP_UDP, nullptr, nullptr);
        SIPMessage* network = Parsed(Request("CANCEL", "z9hG4bK-c", "10.0.0.1:5060"));
        // The flag alone decides where the transaction is remembered. With it, a goes to the
        // cancel field; the same CANCEL without it makes b the current server transaction and
        // leaves a in place.
        network->fromNetwork = true;
        user->ActionMessage(a, network);
        EXPECT_EQ(user->GetCancelST(), a);
        EXPECT_EQ(user->GetCurrST(), nullptr);
        user->ActionMessage(b, Parsed(Request("CANCEL", "z9hG4bK-c", "10.0.0.1:5060")));
        EXPECT_EQ(user->GetCurrST(), b);
        EXPECT_EQ(user->GetCancelST(), a);
        SIPTransaction* ct = SIPTransaction::Alloc(SIPTransaction::Client, stack.get(), SIP_UDP, nullptr, nullptr);
        user->SetCurrCT(ct);
        // A response that comes with no transaction must not overwrite the current client
        // transaction with null, yet it still has to reach the user.
        user->ActionMessage(nullptr, Parsed(Response(200, "INVITE", "z9hG4bK-r", "10.0.0.1:5060")));
        EXPECT_EQ(user->GetCurrCT(), ct);
        EXPECT_EQ(user->Deliveries().back().what, "response 200");
    });
}

TEST_F(StackTest, AResponseIsFormedWithItsStatusLineAndTheGivenHeaders) {
    owner.Run([&] {
        OSIndirectList headers;
        headers.Append(new SIPMsgHdr(SIPData("Call-ID"), SIPData("x1"), HDR_Call_ID));
        SIPMessage* plain = SIP::FormResponseMessage(RC_404, SIPData(), &headers);
        // The headers were moved into the message, not copied, so the list comes back empty and
        // the second response below is formed without them.
        EXPECT_EQ(headers.count, 0u);
        EXPECT_EQ(plain->GetStatusLine()->text, "SIP/2.0 404 Not Found");
        EXPECT_EQ(plain->callIdHdr, plain->GetMsgHdr(HDR_Call_ID));
        SIPMessage* texted = SIP::FormResponseMessage(RC_404, SIPData("no such user"), &headers);
        EXPECT_EQ(texted->GetStatusLine()->text, "SIP/2.0 404 Not Found: no such user");
        EXPECT_EQ(texted->GetStatusLine()->reason, "Not Found: no such user");
        delete plain;
        delete texted;
    });
}

TEST_F(StackTest, NoMessageOrTransactionOutlivesItsGracePeriod) {
    int messages = 0;
    // The baseline is taken before the request is made, so the message held by the transaction
    // counts as one that must disappear again.
    owner.Run([&] { messages = SIPMessage::Registry().Size(); });
    owner.Run([&] {
        SIPTransaction* t = stack->OnOutgoingRequest(user, Outgoing("OPTIONS", "z9hG4bK-gone"));
        stack->TransactionTerminated(t);
    });
    OSClockSeam::Advance(SIP::kFreedTransactionMs + SIP::kStatisticsMs);
    ASSERT_TRUE(WaitFor([&] {
        int live = 0, freed = 0, alive = 0;
        // The three counts are read in one Run, so they describe the same moment and no pass can
        // change one between the others.
        owner.Run([&] {
            live = SIPMessage::Registry().Size();
            freed = static_cast<int>(stack->freedTransactions.count);
            alive = static_cast<int>(stack->transactions.count);
        });
        return live == messages && freed == 0 && alive == 0;
    }));
}

}  // namespace
