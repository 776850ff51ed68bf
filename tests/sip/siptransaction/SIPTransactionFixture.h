#pragma once
// A SIP stack object with a real transport on loopback, run on a thread of
// its own, a peer socket (UDP, or a TCP connection the transport opened)
// that plays the far end, and a transaction user that records what its
// transactions hand it. Time moves only through the clock seam.

#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a recording user was handed: "request INVITE", "response 180", with
// the transaction it came from.
struct Delivery {
    std::string what;
    SIPTransaction* from;
};

class RecordingUser : public SIPTransactionUser {
public:
    explicit RecordingUser(SIP* sip, std::atomic<int>* deleted = nullptr) : SIPTransactionUser(sip), deleted_(deleted) {}
    ~RecordingUser() override {
        if (deleted_ != nullptr)
            ++*deleted_;
    }
    void ReceiveRequest(SIPMessage* message) override;
    void ReceiveResponse(SIPMessage* message) override;
    void ExceptionFromTransaction(SIPTransaction*, ExceptionType, int) override { ++exceptions; }
    void TransactionTerminated(SIPTransaction*) override { ++terminated; }

    // Runs on each request (on the stack's thread) before it is deleted.
    std::function<void(SIPTransaction*, SIPMessage*)> onRequest;
    std::vector<Delivery> Deliveries();
    std::atomic<int> delivered{0};
    std::atomic<int> exceptions{0};
    std::atomic<int> terminated{0};

private:
    void Record(const std::string& what);
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    std::atomic<int>* deleted_;
};

// The stack's side of the transport for tests: matching through the stack;
// a request that matches nothing gets a new server transaction of user.
class TestServices : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage*) override {}
    int SendMessage(const SIPData&, const SIPData&, const SIPData&, SIPTransportType) override { return 0; }
    SIPTransportReceiver* MatchTransaction(SIPMessage* message) override { return sip->MatchTransaction(message); }
    void ReceiveFromTransport(SIPMessage* message) override;
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char*) override { return nullptr; }
    SIPData TrunkName(const SIPData&) override { return SIPData(); }

    SIP* sip = nullptr;
    SIPTransactionUser* user = nullptr;
    SIPTransaction* last = nullptr;  // the last server transaction made
    std::atomic<int> unmatched{0};
};

class TransactionFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The far end: a UDP socket, or for TCP a listener whose connection
    // from the transport is accepted on the first read.
    void UsePeer(SIPTransportType type);
    unsigned short PeerPort() const;
    // The next whole message from the transport ("" when none comes).
    std::string PeerRead();
    // Sends text to the transport (over the accepted connection for TCP).
    void PeerSend(const std::string& text);

    // A request from the station to the peer.
    SIPMessage* Outgoing(const std::string& method, const std::string& branch);
    // The text of a request the peer sends to us, and of its responses.
    std::string PeerRequest(const std::string& method, const std::string& branch, const std::string& toTag = "");
    std::string PeerResponse(const std::string& requestText, int code, const std::string& reason,
                             const std::string& toTag);
    // An answer of user for request (the request's own headers).
    static SIPMessage* Answer(SIPMessage* request, SIPResponseCode code, const std::string& toTag);

    // The earliest armed timer of t (but C): its letter and period, and the
    // time left until it expires.
    struct Due {
        char timer = '-';
        uint32_t period = 0;
        uint32_t left = 0;
    };
    Due NextDue(SIPTransaction* t);
    // Moves the clock to the expiry of t's earliest timer, which must be
    // the given timer with the given period.
    void ExpectNext(SIPTransaction* t, char timer, uint32_t period);
    bool Freed(SIPTransaction* t);
    SIPTransaction::SIPTransState StateOf(SIPTransaction* t);

    TriggerThread owner;
    TestServices services;
    std::unique_ptr<SIP> stack;
    std::unique_ptr<SIPTransport> transport;
    RecordingUser* user = nullptr;
    SIPTransportType peerType = SIP_UDP;
    std::unique_ptr<PlainSocket> peer;
    std::unique_ptr<PlainSocket> connection;
    std::string pending;
    unsigned short port = 0;
};
