#pragma once
// A stand-in SIP stack for transport tests: it installs itself as the
// stack's services, counts what the transport hands it, and answers every
// request but ACK as a minimal user agent would (200 OK, with a To tag; an
// INVITE's 200 carries a Contact), through the transport's send queue.
// Requests whose Call-ID begins with "hold-" are kept, not answered. Lives
// on the transport's thread; the counters are read from any thread.

#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPSTUNReceiver.h"
#include "sip/siptransport/SIPTransport.h"
#include "sip/siptransport/SIPTransportReceiver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StubUserAgent : public SIPStackServices {
public:
    StubUserAgent() { Install(this); }
    ~StubUserAgent() override { Install(nullptr); }

    void FormErrorResponse(SIPMessage* request) override;
    int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port, SIPTransportType transport) override;
    SIPTransportReceiver* MatchTransaction(SIPMessage* message) override;
    void ReceiveFromTransport(SIPMessage* message) override;
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char* id) override;
    SIPData TrunkName(const SIPData&) override { return SIPData(); }

    // What a received message looked like when it came.
    struct Seen {
        std::string method;
        std::string callId;
        std::string sendAddress;
        std::string sendPort;
        std::string receiveAddress;
        std::string topVia;
        std::string body;
    };
    std::vector<Seen> SeenMessages();
    std::vector<SIPResponseCode> ErrorCodes();

    SIPTransport* transport = nullptr;
    // Matched by MatchTransaction when set: every response goes to it.
    SIPTransportReceiver* responses = nullptr;
    SIPSTUNReceiver* registration = nullptr;
    std::atomic<int> received{0};
    std::atomic<int> errors{0};
    std::atomic<int> stunLookups{0};
    std::vector<std::unique_ptr<SIPMessage>> kept;

private:
    void Answer(SIPMessage* request);

    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<SIPResponseCode> codes_;
    unsigned tags_ = 0;
};

// A transaction that records what the transport tells it.
class RecordingTransaction : public SIPTransportReceiver {
public:
    void ErrorFromTransport(int result) override;
    void ReceiveFromTransport(SIPMessage* message) override;
    std::vector<int> Errors();

    std::atomic<int> errorCount{0};
    std::atomic<int> messages{0};

private:
    std::mutex mutex_;
    std::vector<int> errors_;
};

// A registration waiting for the answer of the STUN server at server.
class RecordingRegistration : public SIPSTUNReceiver {
public:
    sockaddr_in STUNServer() const override { return server; }
    void STUNResult(const SIPData& address, unsigned short port) override;
    std::vector<std::string> Results();

    sockaddr_in server{};
    unsigned char id[16] = {};
    std::atomic<int> results{0};

private:
    std::mutex mutex_;
    std::vector<std::string> results_;
};
