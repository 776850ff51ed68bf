#pragma once
// The phone application of the headless test station: where the window
// would show a call, it writes one event line to the console ("EVENT state
// <record> <state>", "EVENT cut <record> <cut state>", ...), and it does
// the audio routing the window's application does: a record cut through
// is told CompleteCutThru, a record that wants an answer tone is told at
// once that the tone is over (the station plays none), and a released
// record leaves the call list and is freed. It logs in by registering the
// station with its gatekeeper or, as another station's partner, over the
// partner link. Like the window's application it keeps the stations that
// follow this one told: the calls that join and leave the list and the
// current call, which holds the call it replaces when asked to (the way a
// partner holds and retrieves the other station's calls).
//
// Every operation runs on the call-control thread (the station has no
// interface thread: its control commands run there too), except the
// posting operations, which only write and post.

#include "app/call/PhoneAppServices.h"
#include "kernel/OSConsole.h"
#include "network/SockAddr.h"

#include <condition_variable>
#include <mutex>
#include <string>

class StationPhoneApp : public PhoneAppServices {
public:
    // The gatekeeper the station registers with, and the alias it registers.
    SockAddr gatekeeperAddress;
    std::wstring alias;
    // In SIP mode (useSIP): the registrar the phone registers with, as the
    // login does (the alias is the user), and the user's password.
    std::string sipRegistrar;
    unsigned short sipRegistrarPort = 5060;
    std::string sipPassword;
    // A call that rings is answered at once, as the user would on its
    // first ring (for measurements of whole calls).
    bool autoAnswer = false;

    // Any thread: waits until the call-control thread has reported the
    // phone idle, which it does once at the end of its start-up.
    void WaitForStart();

    void OnCallThreadLogin() override;
    void OnCallThreadLogout() override;
    void OnCallThreadSendDiscover() override;
    void PostDisplayMessage(int code, UString& text) override;
    void PostCallState(CallRecord* record) override;
    void PostCallAudioState(CallRecord* record) override;
    void PostWrapUpTimeout() override;
    void PostPhoneIdle() override;
    void PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                    UString& spare1, UString& spare2, UString& objectClass, UString& guid, bool connected) override;
    void PostUpdatePartner() override;
    void PostPhoneLogin(UString& user, UString& pin, bool allowAuto) override;
    void PostSetCurrent(CallRecord* record, bool fromPartner, bool select) override;
    void PostUpdateDisplay(CallRecord* record) override;
    void PostTransfer(CallRecord* first, CallRecord* second) override;
    // Joins two calls as the window's transfer does: a ringing call with a
    // connected one, or two connected ones; both leave the list, and the
    // record of the one that is not connected (else the second) is told to
    // transfer. False, and nothing done, for any other pair.
    bool Transfer(CallRecord* a, CallRecord* b);
    void PostWrapUpDone(int code, int seconds) override;
    void GlobalCallAdd(CallRecord* record) override;
    void PostCallDialled(CallRecord* record, UString& digits) override;
    void PostCallSignal(CallRecord* record) override;
    void PostDialDigit(UString& digits, bool flag) override;
    void GlobalCallRemove(CallRecord* record) override;
    int GlobalGetNumCalls() override;
    CallRecord* GlobalOtherCall(CallRecord* record) override;
    void PostRasRegistered() override;
    void PostRasUnregistered(UString* reason) override;
    void PostRasDiscovered() override;
    // The PBX's services: each an event line; a page is not shown and its
    // template is taken as it stands.
    void PostUpdateMessages() override;
    void PostURL(UString& url, bool show) override;
    void ParseURL(UString& out, UString& tmpl, bool fromMessage) override;
    void PostUpdatePhone() override;
    void PostUpdateUser() override;
    void PostRequireAccountCoding(bool required) override;
    // The station keeps no speed dials and shows no pages: both false.
    bool MapLocalName(UString& name, UString& number) override;
    bool DisplayURL(int direction, int mode, UString& url) override;
    // The station has no interface thread and no controller, which alone
    // call these: each only writes its event line.
    void PhoneLogin(UString& user, UString& password, bool allowAuto) override;
    void PostUpdateAllMessages(bool init) override;
    void ProcessMsgs() override;
    void PhoneDial(UString& name, UString& number, UString& destination) override;
    void SetAudioChannel() override;
    void PhoneIdle() override;
    void PagePrevious() override;
    void CalcTotalMessages() override;
    void SetLEDState(int onMs, int offMs) override;
    void SetMuteButton() override;
    void HandleArgs(int argc, char** argv) override;

private:
    std::mutex startLock_;
    std::condition_variable startSeen_;
    bool started_ = false;
};

// One event line: "EVENT " and the text, through the console.
void StationEvent(const char* format, ...) OS_PRINTF(1, 2);
