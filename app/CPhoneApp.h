#pragma once
// CPhoneApp: the phone application as the call core sees it: the fields the
// core reads and writes (the current call, the partner lists, the
// registration objects, the user's texts and times) and the operations it
// calls. The posting operations queue work for the interface thread and
// return at once, from any thread; the OnCallThread operations run on the
// call-control thread when it takes a GlobalCallMsg. The one application
// object is reached through theApp.
//
// The phone application implements the operations; the core never owns
// the application.

#include "common/UString.h"
#include "kernel/OSLink.h"

class CallRecord;
class PartnerClientLink;
class RasClient;

class CPhoneApp {
public:
    virtual ~CPhoneApp();

    // ---- call-control thread entries (GlobalCallMsg 3, 2 and 1)
    virtual void OnCallThreadLogin() = 0;
    virtual void OnCallThreadLogout() = 0;
    virtual void OnCallThreadSendDiscover() = 0;

    // ---- posting operations
    virtual void PostDisplayMessage(int code, UString& text) = 0;
    virtual void PostCallState(CallRecord* record) = 0;
    virtual void PostCallAudioState(CallRecord* record) = 0;
    virtual void PostWrapUpTimeout() = 0;
    virtual void PostPhoneIdle() = 0;
    // A call-history row: number, name, seven directory texts of the other
    // party, and whether the call connected.
    virtual void PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                            UString& spare1, UString& spare2, UString& objectClass, UString& guid,
                            bool connected) = 0;

    // ---- calls (the call list belongs to the phone application)
    CallRecord* currentCall = nullptr;
    // Prepared by the spare-record timer for the next outgoing call.
    CallRecord* newCall = nullptr;
    // Idle requests that leave the calls alone; the call-control thread
    // counts one at start-up.
    int idleSkipCount = 0;
    // Seconds; 0 for none.
    int wrapUpTime = 0;
    int loginIdleTime = 0;

    // ---- partners: walked under PALock "cr_partner_list"
    // Of PartnerServerLink*.
    OSIndirectList partners;
    // The link to the station this one is the partner of; null otherwise.
    PartnerClientLink* partnerClient = nullptr;
    UString partnerAddress;

    // ---- registration
    RasClient* gatekeeper = nullptr;
    UString callServerAddress;
    UString hardwareId;
    UString natAddress;
    bool useSIP = false;

    // ---- user
    UString userName;
    UString userNumber;
};

// The application; null until the phone application makes it.
extern CPhoneApp* theApp;

// Settings the phone application makes from its options before the
// call-control thread starts.
// The station is the partner of another station.
extern bool IndirectPartner;
// Partner links use TLS.
extern bool global_securePartner;
// Keep-alive interval of partner links, seconds.
extern int global_keepaliveTime;
// "SWMODULE: " and the application's version.
extern const char* product_version;
