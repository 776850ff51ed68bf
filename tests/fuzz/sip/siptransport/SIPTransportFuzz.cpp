// The transport's receive paths take anything a peer sends: the first byte
// chooses a UDP datagram (from 127.0.0.1:3478, the registration's STUN
// server, or 127.0.0.1:5070) or a TCP stream cut into segments of the size
// the second byte gives. Whatever the stack is handed must be answerable at
// the address it came from and no other; framed stream messages hold their
// head and stay within the limit; STUN results are dotted addresses.

#include "kernel/KernelCfg.h"
#include "network/SockAddr.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPSTUNReceiver.h"
#include "sip/siptransport/SIPStreamFramer.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class AnyRegistration : public SIPSTUNReceiver {
public:
    sockaddr_in STUNServer() const override {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        a.sin_port = htons(3478);
        return a;
    }
    void STUNResult(const SIPData& address, unsigned short) override {
        unsigned long parsed = 0;
        Require(SockAddr::ParseDotted(address.c_str(), &parsed) || address == "255.255.255.255");
    }
};

class CheckingStack : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage* request) override { Require(request->GetMsgType() == SIP_REQUEST); }
    int SendMessage(const SIPData& text, const SIPData& host, const SIPData&, SIPTransportType) override {
        Require(host == "127.0.0.1");
        Require(text.str().rfind("SIP/2.0 ", 0) == 0);
        return 0;
    }
    SIPTransportReceiver* MatchTransaction(SIPMessage*) override { return nullptr; }
    void ReceiveFromTransport(SIPMessage* message) override {
        Require(message->fromNetwork);
        Require(message->receiveAddress == "127.0.0.1");
        Require(message->sendAddress == "127.0.0.1");
        Require(message->topVia != nullptr);
        if (message->GetMsgType() == SIP_REQUEST && message->sentByHost != "127.0.0.1")
            Require(message->topVia->GetParamValue("received") == "127.0.0.1");
        delete message;
    }
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char*) override { return &registration; }
    SIPData TrunkName(const SIPData&) override { return SIPData(); }

    AnyRegistration registration;
};

CheckingStack* stack = nullptr;
SIPTransport* transport = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    // Message dumps off: only failures are traced.
    SIP::trace = 0;
    stack = new CheckingStack();
    SIPStackServices::Install(stack);
    // No socket is opened: the receive paths are driven straight.
    transport = new SIPTransport(stack, 5060, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000)
        return 0;
    const uint8_t mode = data[0];
    const size_t segment = data[1] == 0 ? size : data[1];
    data += 2;
    size -= 2;
    if ((mode & 1) == 0) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000001);
        source.sin_port = htons((mode & 2) != 0 ? 3478 : 5070);
        transport->DatagramReceived(data, size, source, 5060);
        return 0;
    }
    SIPStreamFramer framer(SIPTransport::kMaxTCPMessage);
    for (size_t at = 0; at < size && !framer.Failed(); at += segment) {
        std::vector<std::string> messages;
        const size_t n = std::min(segment, size - at);
        SIPStreamFramer::Result result = framer.Feed(reinterpret_cast<const char*>(data + at), n, messages);
        for (const std::string& m : messages) {
            Require(m.size() <= SIPTransport::kMaxTCPMessage);
            Require(m.find("\r\n\r\n") != std::string::npos);
            Require(m[0] != '\r' && m[0] != '\n');
            transport->StreamMessage(0x7F000001, 5070, SIPData(m));
        }
        if (result == SIPStreamFramer::kBadLength)
            transport->StreamMessage(0x7F000001, 5070, SIPData(framer.BadHead()));
    }
    return 0;
}
