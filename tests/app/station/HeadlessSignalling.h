#pragma once
// The signalling side of the headless test station: the station's own
// (call listener, gatekeeper client, partner-link listener, or the partner
// client as another station's partner), and what a program adds to it. As
// a partner it logs in over the link the way the window's login timer
// does, until the other station has answered, and again after the link is
// lost: it has no window to do it. In place of the busy-lamp store, which
// it does not keep, it opens a work channel onto the call-control thread:
// the station's control commands run there, as the window's would reach
// the thread through its messages.
//
// It can also take calls on a second, fixed port (1720 for a caller that
// knows no other), for the same call listener; and, in place of the
// station's call listener, use one whose records answer remote hold and
// retrieve as the PBX does (HoldServingListener). With SIP it may serve
// phones as their registrar (StationRegistrar).
//
// Made by the station's main, owned by its call-control thread; every
// operation but Run runs on that thread.

#include "app/partner/StationSignalling.h"

#include <functional>
#include <memory>

class H323Listener;
class OSObj;
class OSTimerTrigger;
class StationRegistrar;

class HeadlessSignalling : public StationSignalling {
public:
    // extraCallPort 0: the call listener's own port only.
    HeadlessSignalling(unsigned short extraCallPort, bool servesRemoteHold);
    ~HeadlessSignalling() override;

    unsigned short MakeCallListener() override;
    void RemoveCallListener() override;
    PartnerClientLink* MakePartnerClient() override;
    void RemovePartnerClient(PartnerClientLink* link) override;
    void MakeBlf() override;
    void RemoveBlf() override;
    // Without a partner-link listener when off (port 0 reported).
    unsigned short MakePartnerListener(unsigned short port, bool secure) override;
    void SetPartnerListener(bool on) { partnerListener_ = on; }

    // The station serves SIP phones as their registrar with this policy
    // (not owned); set before the call-control thread starts.
    void ServeRegistrar(StationRegistrar* registrar) { registrar_ = registrar; }

    // Any thread but the call-control thread: runs work there and waits for
    // it; false when the thread takes no work (before start-up, after
    // shut-down).
    static bool Run(std::function<void()> work);

private:
    static void RunWork(OSObj*, void*, unsigned long);
    static void OnLoginTimer(OSObj* self, void*, unsigned long);

    // How often a partner that is not logged in tries again.
    static constexpr unsigned long kLoginRetryMs = 500;

    unsigned short extraCallPort_;
    bool servesRemoteHold_;
    std::unique_ptr<CallListener> holdServing_;  // when servesRemoteHold_
    std::unique_ptr<H323Listener> extraListener_;
    OSTimerTrigger* loginTimer_ = nullptr;  // as a partner
    StationRegistrar* registrar_ = nullptr;
    bool partnerListener_ = true;
};
