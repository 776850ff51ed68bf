#pragma once
// SS_Pickup: the station's directed pickup of a call ringing elsewhere. It
// asks the PBX for the call (pickrequ) on a call-independent signalling
// record, keeps the pickup identity the PBX returns, and accepts the PBX's
// pickExe for that identity, after which the picked-up call arrives as an
// incoming call that is answered at once. A guard timer returns a request
// that gets no answer to idle. Only a pickExe that answers the station's
// own request is accepted: any other is acknowledged, and never makes the
// next call answer by itself.
//
// One object (CallRecord::ss_pickup), made and deleted with the call
// records on the call-control thread, where it runs; it owns its timer.

#include <cstdint>

class CallRecord;
class OSObj;
class OSTimerTrigger;
class PickExeArg;
class PickrequRes;
class SService;

class SS_Pickup {
public:
    enum State : int { kIdle = 0, kRequested = 1, kIdReceived = 2 };
    static constexpr unsigned long kGuardMs = 10000;
    static constexpr int kIdSize = 16;

    SS_Pickup();
    virtual ~SS_Pickup();
    SS_Pickup(const SS_Pickup&) = delete;
    SS_Pickup& operator=(const SS_Pickup&) = delete;

    // Asks for the call of number (name) at the position; refused (traced)
    // while a pickup is under way.
    void Pickup(const wchar_t* name, const char* number, int position);

    virtual bool OnSS_PickrequRes(SService* service, PickrequRes& result);
    virtual bool OnSS_PickrequErr(SService* service);
    // Answers the invoke. True when it accepted the pickExe as the one its
    // request awaits (or the one that came before the request's result);
    // false when it refused it or when no pickup was under way.
    virtual bool OnSS_PickExe(SService* service, PickExeArg& argument, CallRecord* record);
    void TimerCallback();

    int state = kIdle;
    unsigned char callPickupId[kIdSize] = {};

private:
    static void _TimerCallback(OSObj* self, void*, unsigned long);
    OSTimerTrigger* timer;
};
