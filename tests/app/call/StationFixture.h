#pragma once
// A station as the call-control thread makes it, for the tests of its
// signalling side: the real call listener and gatekeeper client (the
// partner side and the busy-lamp store are the recording ones, with their
// work channel), and the project's gatekeeper side on 127.0.0.1 on a thread
// of its own, which keeps each admission request unanswered until the test
// answers it.

#include "app/partner/StationSignalling.h"
#include "h323/RasServer.h"
#include "network/SockAddr.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/support/TriggerThread.h"

#include <atomic>
#include <memory>

class StationUnderTest : public StationSignalling {
public:
    PartnerClientLink* MakePartnerClient() override { return recording.MakePartnerClient(); }
    void RemovePartnerClient(PartnerClientLink* link) override { recording.RemovePartnerClient(link); }
    unsigned short MakePartnerListener(unsigned short port, bool secure) override {
        return recording.MakePartnerListener(port, secure);
    }
    void RemovePartnerListener() override { recording.RemovePartnerListener(); }
    void MakeBlf() override { recording.MakeBlf(); }
    void RemoveBlf() override { recording.RemoveBlf(); }

    RecordingSignalling recording;
};

class AdmittingGatekeeper : public RasServer {
public:
    AdmittingGatekeeper();
    bool OnARQ(RasMessage& m, SockAddr& from) override;
    // Answers the last request: ACF naming destination, or ARJ.
    void Answer(bool admit, const SockAddr& destination);

    std::atomic<int> arqs{0};
    int seq = 0;
    SockAddr asker;
    bool answerCall = false;
};

class StationFixture : public CallThreadFixture {
protected:
    std::unique_ptr<CallSignalling> MakeSignalling() override;
    void SetUp() override;
    void TearDown() override;

    // Registers the station's gatekeeper client and waits for the RCF.
    void Register();
    // The call listener's port.
    unsigned short Port();
    // The record made last: live, or freed already.
    CallRecord* Newest();
    // Waits for the next admission request and answers it.
    void Admit(int asked, bool admit, const SockAddr& destination);

    StationUnderTest* station = nullptr;
    TriggerThread gkThread;
    AdmittingGatekeeper* gk = nullptr;
};
