#pragma once
// SIPTransactionServices: what the transactions, the transaction users (the
// per-call user agents and the registrations) and the dialogs need of the SIP
// stack object, which is built above them: the stack's local address as they
// write it into their requests, the identifiers that carry it, the digest
// answer of a registration, the book-keeping of the transactions, the
// requests the users send and the reports of ended users and registrations.
// The stack object implements it and inherits the rest of its services from
// SIPStackServices; everything here is reached as SIP::... as well.
//
// Call-control thread. Whoever makes the stack object deletes it; the
// users and transactions only point at it.

#include "common/UString.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class Registration;
class SIPCallServices;
class SIPDialog;
class SIPMessage;
class SIPNotifier;
class SIPRegistrar;
class SIPRemoteRegistration;
class SIPTransaction;
class SIPTransactionUser;
class SIPTransport;
class SIPUserAgent;

class SIPTransactionServices : public SIPStackServices {
public:
    SIPTransactionServices();
    SIPTransactionServices(const SIPTransactionServices&) = delete;
    SIPTransactionServices& operator=(const SIPTransactionServices&) = delete;
    ~SIPTransactionServices() override;

    // ---- The local address ----
    unsigned long localAddr = 0;
    unsigned short localPort = 0;
    SIPData localAddrText;
    SIPData localPortText;
    SIPData sentBy;

    // ---- Identifiers of the stack object made last (while it lives) ----
    // A Call-ID: the tag form, "@" and the stack's local address text.
    static SIPData CallIdentifier();
    // A number below 2^24 from text, the clock and the local address text:
    // the same in one millisecond for the same text. No identifier.
    static uint32_t RandomNumber(const SIPData& text);

    // ---- Registrations ----
    // The user name the login gives when no user is logged in, and the
    // password it gives then (a setting).
    static constexpr const char* kNoUserName = "noName";
    static SIPData placeholderPassword;
    // The credentials value answering a 401 or 407 challenge for the
    // registration (empty when it cannot be answered); responseOut gets the
    // response digest, headerOut the header kind of the challenge's answer.
    static SIPData FormAuthResponse(SIPMessage* challenge, const SIPData& uri, SIPData& responseOut,
                                    SIPRemoteRegistration* registration, SIPResponseCode code, const char* method,
                                    SIPMessageHeader* headerOut);
    // A registration's outcome: to the stored callback, which is then cleared.
    virtual void OnRegistered(UString name, int code) = 0;
    virtual void OnUnregistered(UString name, int code) = 0;
    // An ended registration: a trunk's is taken off the list and deleted,
    // the phone's stays.
    virtual void RemoteRegistrationTerminated(SIPRemoteRegistration* registration) = 0;
    // Policy hooks a deriving stack may override: a registration's
    // registrar stopped answering, or answers again.
    virtual void OnDeactivated(unsigned char* /*trunkGuid*/, char* /*address*/) {}
    virtual void OnActivated(unsigned char* /*trunkGuid*/, char* /*address*/) {}

    // ---- The registrar and the events ----
    // The registrar and the notifier, null when the stack has none.
    virtual SIPRegistrar* Registrar() const = 0;
    virtual SIPNotifier* Notifier() const = 0;
    // The registration policy: the verdict on a registration at the
    // registrar (200 accepts, 9 refuses, 11 challenges with the password
    // the policy writes into the record, anything else answers 408), and
    // the report that one ended.
    virtual int AllowRegistration(Registration* registration) = 0;
    virtual bool UnRegistered(Registration* registration) = 0;
    // Whether address lies in the subnet of the PBX: the module address of
    // one of the stack's registrations.
    virtual bool InPBXSubnet(const SIPData& address) = 0;

    // ---- Incoming calls ----
    // The trunk or phone registration of ours an INVITE for user comes
    // through: a trunk of that user (user or digest user) whose module
    // subnet holds the sender, a trunk of that user, a trunk whose module
    // subnet holds the sender, the phone registration whose contact is the
    // Request-URI; each only when the sender lies in the registration's
    // module subnet or is its registrar. Null when none.
    virtual SIPRemoteRegistration* CallerRegistration(SIPMessage* invite, const SIPData& user) = 0;
    // A new call of the far end in d, which the caller makes its A end;
    // null when none can be made.
    virtual SIPCallServices* NewIncomingCall(SIPDialog* d) = 0;
    // Offers call to the call control: 0 refuses it.
    virtual int OfferIncomingCall(SIPCallServices* call) = 0;
    // The calls of the far end that are live.
    virtual int IncomingCallCount() = 0;

    // ---- Transactions ----
    // The transport messages are sent through (not owned); may be null.
    virtual SIPTransport* GetTransport() const = 0;
    // Called by the transactions themselves.
    virtual void TransactionAllocated(SIPTransaction* t) = 0;
    virtual void TransactionFreed(SIPTransaction* t) = 0;
    virtual void TransactionDestroyed(SIPTransaction* t) = 0;
    virtual void BranchChanged(SIPTransaction* t, const SIPData& oldBranch) = 0;
    // A client transaction got its final answer or is ending (its user is
    // still set): an INVITE held back for that user may start now.
    virtual void ClientTransactionAnswered(SIPTransaction* t) = 0;
    virtual bool IsAllocated(const SIPTransaction* t) const = 0;
    virtual bool IsFreed(const SIPTransaction* t) const = 0;
    // Frees t when it is allocated, else traces "NOT ALLOCATED".
    virtual void TransactionTerminated(SIPTransaction* t) = 0;

    // ---- Transaction users ----
    // A user's request in a new client transaction; the user's previous
    // client transaction of the same method is ended first, except that a
    // new INVITE waits while the previous INVITE has no final answer and
    // starts once that transaction has ended (the result is then null).
    // The stack takes the request over.
    virtual SIPTransaction* OnOutgoingRequest(SIPTransactionUser* user, SIPMessage* request) = 0;
    // A SUBSCRIBE in a new client transaction; nothing is ended first.
    virtual SIPTransaction* OnOutgoingSubscribe(SIPTransactionUser* user, SIPMessage* subscribe) = 0;
    // A notifier's NOTIFY, into a new server transaction of its own.
    virtual void OnOutgoingNotify(SIPTransactionUser* notifier, SIPMessage* notify) = 0;
    // A call's INVITE (a re-INVITE, or one answering a challenge), injected
    // into a new server transaction of the call's agent as the call's own
    // INVITEs are. The stack takes the message over.
    virtual void SendInvite(SIPCallServices* call, SIPMessage* invite) = 0;
    // The trunk registration of a 16-byte identity, or null.
    virtual SIPRemoteRegistration* TrunkRegistration(const unsigned char* trunkGuid) = 0;
    // A call's CANCEL, injected into a new server transaction of the agent
    // whose dialog it belongs to; that agent's running CANCEL client
    // transaction is ended first. The stack takes the message over.
    virtual void OnOutgoingCancel(SIPCallServices* call, SIPMessage* cancel) = 0;
    // The live user agent whose dialog is callId with the two tags, in
    // either order, or null.
    virtual SIPUserAgent* GetProxyServer(const SIPData& callId, const SIPData& tag1, const SIPData& tag2) = 0;
    // The live user agent of callId whose dialog's initial request carried
    // branch and tag, or null.
    virtual SIPUserAgent* GetProxyServerByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) = 0;
    // Takes an ended user agent off the live list and deletes it later.
    virtual void ProxyServerTerminated(SIPUserAgent* agent) = 0;
    // A user is being deleted: no transaction names it any more.
    virtual void UserDeleted(SIPTransactionUser* user) = 0;

private:
    static SIPTransactionServices* newest_;
};
