// The registrar and the notifier take anything a peer sends: the input is
// cut at each "\n!\n" into datagrams (at most eight) that reach a stack from
// 127.0.0.1:5070, where carol is registered (without password) and alice
// has a password to prove, and where a call's user agent holds a dialog a
// park REFER can name. After each datagram the registrar sweeps and the
// notifier runs its cycle. The answers go through a transport without
// socket. Once the stack is gone no message or header may be left.

#include "h323/Registration.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransport/SIPTransport.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"
#include "tests/sip/sipcall/FakeUserAgent.h"

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// A call that takes the park request and lets its argument go.
class ParkableCall : public SIPCallServices {
public:
    void OnBye(H323Reason) override {}
    void OnTrying() override {}
    void OnRinging() override {}
    void TakeInvite(SIPMessage*, SIPRemoteRegistration*, const SIPData&) override {}
    void OnInvite(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnInviteAck(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnHoldStateChange(bool, unsigned long, unsigned short) override {}
    void OnInfo(char*, int) override {}
    void OnSessionProgress(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnInviteOk(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    bool OnProxyAuthenticationRequired(SIPMessage*, SIPResponseCode) override { return false; }
    SIPData ContactLine(SIPTransportType) const override { return SIPData(); }
    SIPData CredentialsLine(const SIPData&, const SIPData&) override { return SIPData(); }
    bool OnByeChallenge(SIPMessage*, SIPResponseCode) override { return false; }
    void OnReinviteGlare() override {}
    void DialPickedUp(const SIPData&, const SIPData&) override {}
    void OnServiceFailed(bool) override {}
    void OnRefer() override {}
    void SetReferral(const SIPData&, const SIPData&, const SIPData&) override {}
    void TakeRefer(SIPMessage*, const SIPData&, const SIPData&) override {}
    SIPMessage* FormInvite(SIPData*) override { return nullptr; }
    SIPCap* MatchCapability() const override { return nullptr; }
    void ProcessInRTPAVPVideo(SIPMsgBody*) override {}
    void ProcessInUDPSPRT(SIPMsgBody*, const char*) override {}
    void Invoke(int, OSBuf* argument, int) override {
        if (argument != nullptr)
            argument->Free();
    }
};

int Policy(Registration* r) {
    if (r->text1 == "carol" || r->hasAlias)
        return 200;
    if (r->text1 != "alice")
        return r->text1.size() % 2 == 0 ? 9 : 1;
    const std::string password = "s3cret";
    r->privateRef.assign(password.begin(), password.end());
    r->privateRef.push_back(0);
    r->privateRefLength = static_cast<int>(password.size());
    return 11;
}

const char kCarol[] =
    "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-carol\r\n"
    "From: <sip:carol@127.0.0.1>;tag=c1\r\nTo: <sip:carol@127.0.0.1>\r\nCall-ID: carol-reg\r\n"
    "CSeq: 1 REGISTER\r\nContact: <sip:carol@127.0.0.1:5070>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";

}  // namespace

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
        stack->registrationPolicy = Policy;
        SIP* sip = stack.get();
        stack->makeUserAgent = [sip](SIPCall*) { return new FakeUserAgent(sip); };
        auto* agent = new FakeUserAgent(sip);
        agent->dialogs.push_back({"parked", "us", "them", "z9hG4bK-parked"});
        agent->dialog = std::make_unique<SIPDialog>(nullptr, SIPData("parked"), SIPData("us"), SIPData("them"));
        agent->dialog->remoteUser = "205";
        agent->dialog->localUser = "201";
        agent->dialog->SetAEnd(new ParkableCall());
        stack->proxyServers.Append(agent);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000001);
        source.sin_port = htons(5070);
        transport->DatagramReceived(reinterpret_cast<const unsigned char*>(kCarol), sizeof kCarol - 1, source, 5060);
        OSTrigger::TLSPoll();
        const std::string input(reinterpret_cast<const char*>(data), size);
        size_t at = 0;
        for (int n = 0; n < 8 && at <= input.size(); ++n) {
            size_t end = input.find("\n!\n", at);
            if (end == std::string::npos)
                end = input.size();
            transport->DatagramReceived(data + at, end - at, source, 5060);
            OSTrigger::TLSPoll();
            stack->Registrar()->Sweep();
            stack->Notifier()->Cycle();
            OSTrigger::TLSPoll();
            at = end + 3;
        }
        stack.reset();
    }
    Require(SIPMessage::Registry().Size() == 0);
    Require(SIPMsgHdr::Registry().Size() == 0);
    return 0;
}
