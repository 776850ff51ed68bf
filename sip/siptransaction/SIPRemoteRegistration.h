#pragma once
// SIPRemoteRegistration: the station's own registration with a SIP
// registrar, for the phone (identified by its name) or for a trunk (by a
// 16-byte identity). It sends REGISTER (or, for a trunk without registrar,
// OPTIONS) requests, answers digest challenges with fresh credentials for
// every request, refreshes the binding at half the granted time, retries
// and backs off when the registrar does not answer, keeps the path to the
// registrar open, and learns the public address through STUN. It also
// holds the settings that the SIP calls of the registration read (ports,
// transport, NAT, call capacity and the calls counted against it).
//
// Made by the stack (SIP::AddPhone, SIP::AddTrunk), which keeps it on its
// remoteRegistrations list; it owns its texts and timers, not the calls on
// its lists. Everything runs on the call-control thread.

#include "common/UString.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransport/SIPSTUNReceiver.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

class OSObj;
class OSTimerTrigger;
class SIPCallServices;

enum SIPRegistrationEntity { SIP_TRUNK = 0, SIP_PHONE = 1 };

class SIPRemoteRegistration : public SIPTransactionUser, public SIPSTUNReceiver {
public:
    enum State { Idle = 0, Registering = 1, Registered = 2, Unregistering = 3, Unregistered = 4 };
    enum NATMode { NATNone = 0, NATFixed = 1, NATSTUN = 2 };

    // The timer periods (ms) and the bounds of the retry rule.
    static constexpr uint32_t kKeepAliveMs = 20000;
    static constexpr uint32_t kTCPKeepAliveMs = 10000;
    static constexpr uint32_t kBackOffMs = 120000;
    static constexpr uint32_t kMaxTries = 3;
    static constexpr uint32_t kFirstRetrySeconds = 20;
    static constexpr uint32_t kExpires = 1200;
    // A refresh never comes sooner than this after a grant.
    static constexpr uint32_t kMinRefreshSeconds = 5;
    static constexpr uint32_t kMaxSTUNBackoff = 32;

    // The settings a registration is made or updated from. Ports of 0 take
    // the stack's SIP port (a NAT port of 0: 3478 with STUN, else 5060).
    struct Settings {
        SIPData phoneName;  // the phone's name, or the trunk's
        SIPData user;
        SIPData moduleAddr;  // may end in "/" and a prefix length
        SIPData registrarAddr;
        SIPData authUser;  // may hold "@" and a domain
        SIPData password;
        unsigned short registrarPort = 0;
        unsigned short localPort = 0;
        SIPTransportType transport = SIP_UDP;
        bool noProgressOption = false;
        bool emptyKeepAlive = false;
        bool ignoreCalledPartyId = true;
        SIPData natAddr;
        unsigned short natPort = 0;
        int natMode = NATNone;
        SIPData trunkTexts[7];  // national, international, country, external, dial prefix, from, identity
        int capacity = 20;
    };

    SIPRemoteRegistration(SIPTransactionServices* sip, SIPRegistrationEntity entity, const unsigned char* trunkGuid,
                          const UString& name, const Settings& settings);
    ~SIPRemoteRegistration() override;

    // Sends the registration's request (REGISTER, or OPTIONS).
    void Register();
    // Removes every binding (Contact "*"), then registers again or ends, as
    // the flags say.
    void UnRegister(bool reRegister, bool remove);
    // Takes over new settings and registers again.
    void Update(const Settings& settings);
    // The station's own contact ("user@host") after the directory was read.
    void NewContact(const UString& contact);

    // SIPSTUNReceiver.
    sockaddr_in STUNServer() const override { return stunServer; }
    void STUNResult(const SIPData& address, unsigned short port) override;
    // Whether a STUN answer with this 16-byte id is awaited.
    bool AwaitsSTUN(const unsigned char* id) const;

    // The transaction-user slots.
    void TransactionTerminated(SIPTransaction* t) override;
    void ReceiveRequest(SIPMessage* message) override;
    void ReceiveResponse(SIPMessage* message) override;
    // A REGISTER or OPTIONS of ours timed out or could not be sent.
    void ExceptionFromTransaction(SIPTransaction* t, ExceptionType type, int value) override;

    // Whether moduleAddr lies in the subnet of addr (dotted) under ipMask.
    bool ModuleAddrMatches(const SIPData& addr) const;
    // The digest user name: authUser and authDomain joined again.
    SIPData DigestUser() const { return authUser + authDomain; }
    // Whether this is the login of no user: the stand-in user name with the
    // placeholder password. Its challenges are not answered.
    bool NoUserLoggedIn() const;

    State state = Idle;
    bool reRegister = false;
    bool remove = false;
    bool noProgressOption = false;
    bool emptyKeepAlive = false;
    bool ignoreCalledPartyId = true;
    bool reportOutcome = true;
    SIPRegistrationEntity entity;
    unsigned short localPort = 0;
    unsigned short registrarPort = 0;
    SIPTransportType transport = SIP_UDP;
    unsigned char trunkGuid[16] = {};
    UString name;
    SIPData trunkName;
    SIPData displayName;
    SIPData user;
    SIPData moduleAddr;
    SIPData registrarAddr;
    SIPData authUser;
    SIPData authDomain;
    SIPData password;
    SIPMethod method = SIP_NOMETHOD;
    SIPData sendAddr;
    uint32_t ipMask = 0xFFFFFFFFu;  // network byte order
    SIPData natAddr;
    unsigned short natPort = 0;
    int natMode = NATNone;
    unsigned char stunTransactionId[16] = {};
    SIPData mappedAddr;
    unsigned short mappedPort = 0;
    SIPData nationalPrefix;
    SIPData internationalPrefix;
    SIPData countryCode;
    SIPData externalPrefix;
    SIPData dialPrefix;
    SIPData fromTemplate;
    SIPData identityTemplate;
    int capacity = 20;
    std::vector<SIPCallServices*> inCalls;
    std::vector<SIPCallServices*> outCalls;
    SIPData requestUri;
    SIPData viaSentBy;
    SIPData contactUri;
    SIPData contactOverride;
    SIPData callId;
    SIPData fromUri;
    SIPData toUri;
    SIPData digestResponse;  // the last response digest; never traced
    SIPData credentials;     // never traced
    SIPMessageHeader credentialsHeader = HDR_NoHeader;
    SIPDigest digest;
    uint32_t cseq = 0;
    uint32_t retrySeconds = kFirstRetrySeconds;
    uint32_t expires = kExpires;
    uint32_t regtries = 0;
    uint32_t opttries = 0;
    bool regok = true;
    bool optok = true;
    uint32_t stunBackoff = 0;
    bool stunPending = false;
    sockaddr_in stunServer{};
    OSTimerTrigger* exTimer = nullptr;
    OSTimerTrigger* kaTimer = nullptr;
    OSTimerTrigger* stunTimer = nullptr;

private:
    static void ExTimerCallback(OSObj* self, void*, unsigned long);
    static void KaTimerCallback(OSObj* self, void*, unsigned long);
    static void StunTimerCallback(OSObj* self, void*, unsigned long);
    void OnExTimer();
    void OnKaTimer();
    void OnStunTimer();

    // Texts derived from the settings (construction and Update).
    void Configure(const Settings& settings);
    void BuildFromTo();
    // Composes and sends REGISTER or OPTIONS; unregister: Contact "*" and
    // Expires 0. False when nothing could be composed.
    bool Send(bool unregister);
    // The credentials for the next request: the ones just formed for the
    // challenge, else fresh ones for the challenge last taken.
    SIPData NextCredentials();
    void StartSTUN();
    void SendKeepAlive();
    // The outcome to the phone application, once.
    void ReportRegistered(SIPResponseCode code);
    void ReportUnregistered(SIPResponseCode code);
    void OnChallenge(SIPMessage* response, SIPResponseCode code);
    void OnRegisterOK(SIPMessage* response);
    void OnUnregisterOK();
    // The expiry the registrar granted to the Contact we sent, or -1.
    long GrantedExpiry(SIPMessage* response) const;
    void Deactivated(const char* what);
    // Tells the stack that the registrar answers again, or no longer.
    void Activation(bool active);
    void TraceCounters(const char* what) const;

    bool freshCredentials_ = false;
};
