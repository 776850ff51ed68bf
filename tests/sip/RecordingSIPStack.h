#pragma once
// A stand-in for the SIP stack object in tests: records every answer the
// message parser asks for (FormErrorResponse calls and sent texts) and
// installs itself for its lifetime.

#include "sip/SIPMessage.h"
#include "sip/SIPStackServices.h"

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
    // Every answer of either kind.
    size_t Answers() const { return sent.size() + errorCodes.size(); }

    std::vector<SIPResponseCode> errorCodes;
    std::vector<Sent> sent;
};
