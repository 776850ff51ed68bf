// The stack's routing takes anything a peer sends: the input is cut at each
// "\n!\n" into datagrams (at most eight) that reach a stack from
// 127.0.0.1:5070, in order, with a user agent that holds one dialog and
// answers INVITE and OPTIONS. Its answers go through a transport that has
// no socket, so every send fails back into its transaction. Once the stack
// is gone no message or header may be left.

#include "kernel/KernelCfg.h"
#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"
#include "tests/sip/sipcall/FakeUserAgent.h"

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    // The triggers made here run here, when polled.
    OSTrigger::TLSInitialise();
    SIP::trace = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000)
        return 0;
    {
        // The stack goes first: its transactions take their messages out
        // of the transport's queue.
        auto stack = std::make_unique<SIP>(0x7F000001, 5060);
        auto transport = std::make_unique<SIPTransport>(stack.get(), 5060, 0);
        stack->SetTransport(transport.get());
        SIP* sip = stack.get();
        stack->makeUserAgent = [sip](SIPCall*) {
            auto* agent = new FakeUserAgent(sip);
            agent->answers = {{"INVITE", RC_486}, {"OPTIONS", RC_200}};
            return agent;
        };
        auto* known = new FakeUserAgent(sip);
        known->dialogs.push_back({"dlg", "us", "far", "z9hG4bK-dlg"});
        stack->proxyServers.Append(known);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000001);
        source.sin_port = htons(5070);
        const std::string input(reinterpret_cast<const char*>(data), size);
        size_t at = 0;
        for (int n = 0; n < 8 && at <= input.size(); ++n) {
            size_t end = input.find("\n!\n", at);
            if (end == std::string::npos)
                end = input.size();
            transport->DatagramReceived(data + at, end - at, source, 5060);
            OSTrigger::TLSPoll();
            at = end + 3;
        }
        stack.reset();
    }
    Require(SIPMessage::Registry().Size() == 0);
    Require(SIPMsgHdr::Registry().Size() == 0);
    return 0;
}
