#pragma once
// The signalling side of the call-control thread in the call core's tests:
// each Make and Remove logs one line, noting whether the H.323 stack is up
// at that moment ("stack up" / "stack down"), so a test reads the order of
// start-up and shut-down from the event log. The gatekeeper client is a
// real RasClient on the loopback interface; the partner client logs what
// the records tell it; the other objects are only their log lines.
//
// It also carries a work channel onto the call-control thread, opened when
// the busy-lamp store is made and closed when it is removed: tests run
// their steps there with Run, as the thread's own triggers would.

#include "app/call/CallSignalling.h"

#include <functional>

class OSObj;
class OSProtectedQueue;
class OSQTrigger;

class RecordingSignalling : public CallSignalling {
public:
    static constexpr unsigned short kCallPort = 1720;
    static constexpr unsigned short kListenerPort = 5011;

    ~RecordingSignalling() override;

    PartnerClientLink* MakePartnerClient() override;
    void RemovePartnerClient(PartnerClientLink* link) override;
    void StartCallServerSearch(const char* name) override;
    void RemoveCallServerSearch() override;
    unsigned short MakeCallListener() override;
    void RemoveCallListener() override;
    RasClient* MakeGatekeeperClient(unsigned short callSignalPort, unsigned long localAddress) override;
    void RemoveGatekeeperClient(RasClient* client) override;
    unsigned short MakePartnerListener(unsigned short port, bool secure) override;
    void RemovePartnerListener() override;
    void MakeBlf() override;
    void RemoveBlf() override;

    // Runs work on the call-control thread and waits for it; false when
    // the thread is not taking work (before start-up, after shut-down).
    static bool Run(std::function<void()> work);

private:
    static void RunWork(OSObj*, void*, unsigned long);
};
