#pragma once
// A stand-in for the SIP stack object in tests: records every answer the
// message parser asks for (FormErrorResponse calls and sent texts) and
// installs itself for its lifetime. Received messages are kept; no
// transaction or registration matches.

#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"

#include <memory>
#include <string>
#include <vector>

class RecordingSIPStack : public SIPStackServices {
public:
    struct Sent {
        std::string text;
        std::string host;
        std::string port;
        SIPTransportType transport;
    };

    RecordingSIPStack() { Install(this); }
    ~RecordingSIPStack() override { Install(nullptr); }

    void FormErrorResponse(SIPMessage* request) override {
        errorCodes.push_back(request->errorCode);
    }
    int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                    SIPTransportType transport) override {
        sent.push_back({text.str(), host.str(), port.str(), transport});
        return 0;
    }
    SIPTransportReceiver* MatchTransaction(SIPMessage*) override { return nullptr; }
    void ReceiveFromTransport(SIPMessage* message) override { received.emplace_back(message); }
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char*) override { return nullptr; }
    SIPData TrunkName(const SIPData&) override { return SIPData(); }
    // Every answer of either kind.
    size_t Answers() const { return sent.size() + errorCodes.size(); }

    std::vector<SIPResponseCode> errorCodes;
    std::vector<Sent> sent;
    std::vector<std::unique_ptr<SIPMessage>> received;
};
