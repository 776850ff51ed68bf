#pragma once
// SIPRegistrar: the registrar for other SIP agents. It takes the REGISTER
// requests the stack routes to it, keeps per address of record the agent's
// bindings (SIPRegistration, SIPContact), and leaves the verdict to the
// stack's registration policy (AllowRegistration): 200 accepts, 9 refuses
// (silently: the transaction is ended), 11 challenges with the password the
// policy names (401 with a Digest challenge), anything else answers 408.
// The policy of the stack itself refuses, so that nothing registers unless
// the program installs a policy. It is the RegistrationServer of the
// records the policy accepts, and it checks the digest credentials of its
// own REGISTERs and, for the notifier and the call agents, of other
// requests of a registered agent (AuthenticateReg, FormChallenge).
//
// A REGISTER changes nothing until the policy accepts it: it is taken into
// a copy of the registration, which is adopted only then. Answers go where
// the request came from. What strangers can fill is bounded: at most
// kMaxRegistrations addresses of record, of which at most kMaxPending (and
// kMaxPendingPerSource from one address) have no binding yet; a registration
// that gains none is dropped after kPendingMs. A REGISTER beyond these is
// dropped with a trace. Bindings age in the 10 s sweep (SIPContact).
//
// Made by the stack object and owned by it; owns its registrations and the
// records it keeps. Call-control thread.

#include "h323/RegistrationServer.h"
#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransaction/SIPDigestVerifier.h"
#include "sip/siptransaction/SIPTransactionUser.h"

#include <cstdint>

class OSObj;
class OSTimerTrigger;
class Registration;
class SIPMessage;
class SIPMsgHdr;
class SIPRegistration;
class SIPTransaction;
class SIPTransactionServices;

class SIPRegistrar : public SIPTransactionUser, public RegistrationServer {
public:
    static constexpr uint32_t kSweepMs = 10000;
    static constexpr int kSweepSeconds = 10;
    static constexpr uint32_t kMaxRegistrations = 512;
    static constexpr uint32_t kMaxPending = 128;
    static constexpr uint32_t kMaxPendingPerSource = 16;
    static constexpr uint32_t kPendingMs = 300000;

    // The policy's verdicts.
    static constexpr int kAccept = 200;
    static constexpr int kRefuse = 9;
    static constexpr int kChallenge = 11;

    // The realm of the challenges (a setting).
    static SIPData realm;

    explicit SIPRegistrar(SIPTransactionServices* sip);
    ~SIPRegistrar() override;

    // SIPTransactionUser
    void TransactionTerminated(SIPTransaction* t) override;
    // A REGISTER; the registrar owns and deletes it.
    void ReceiveRequest(SIPMessage* request) override;
    // An answer to one of its OPTIONS: its transaction ends.
    void ReceiveResponse(SIPMessage* response) override;

    // RegistrationServer. A record whose keep-alive ran out is forgotten
    // (its registration reported ended); the record deletes itself.
    void KeepAliveTimeout(Registration* record) override;
    uint32_t GetLocalAddress() override;
    uint16_t GetLocalPort() override;

    // The registration of the address of record, or else the first whose
    // first binding is that text; null when none.
    SIPRegistration* GetRegistration(const SIPData& aor);
    // The registration of exactly that address of record, or null.
    SIPRegistration* FindRegistration(const SIPData& aor);
    // The first registration whose agent is at addr (where its REGISTER came
    // from) and whose first binding's user is user (any user when empty).
    SIPRegistration* GetRegistrationByAddr(const SIPData& addr, const SIPData& user);
    // Digest check of an Authorization or Proxy-Authorization header of
    // request (its method, Request-URI and source) against the
    // registration's passwords; the user named must be the registration's.
    // Sets the registration's staleNonce.
    bool AuthenticateReg(SIPRegistration* registration, SIPMsgHdr* credentials, const char* method,
                         const SIPMessage* request);
    // An answer of code (401 with WWW-Authenticate, or 407 with
    // Proxy-Authenticate) challenging request, addressed where it came from.
    SIPMessage* FormChallenge(SIPMessage* request, SIPResponseCode code, bool stale);
    // Traces the registrations (or only one) with their bindings.
    void DisplayRegistrations(SIPRegistration* only);
    // An OPTIONS to every contact of a REGISTER of the registration.
    void SendOptionsRequest(SIPRegistration* registration, SIPMessage* request);
    // The sweep: bindings aged, registrations without them dropped.
    void Sweep();

    // Registrations waiting for their first binding, from source (all: empty).
    uint32_t Pending(const SIPData& source) const;

    OSIndirectList registrations{1};  // of SIPRegistration
    SIPDigestVerifier verifier;
    OSTimerTrigger* sweepTimer = nullptr;
    // Sweeps run so far, and REGISTERs dropped for want of room.
    uint32_t sweeps = 0;
    uint32_t dropped = 0;

private:
    static void _TimerCallback(OSObj* self, void*, unsigned long);
    // The policy step: a record of the candidate put to the policy.
    int Register(SIPRegistration* registration, SIPRegistration* candidate, SIPMessage* request);
    // Room for a registration of a new address of record from source.
    bool HasRoom(const SIPData& source) const;
    SIPMessage* FormResponse(SIPMessage* request, SIPResponseCode code, SIPRegistration* registration, bool stale);
    // Ends the current server transaction without an answer.
    void EndTransaction(const char* why, SIPRegistration* registration, SIPMessage* request);
    // Takes the registration off the list and deletes it, its record first
    // reported ended.
    void Remove(SIPRegistration* registration);
};
