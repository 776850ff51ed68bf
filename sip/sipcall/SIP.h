#pragma once
// SIP: the stack object: one per program, reachable through SIP::sipd. It
// keeps the transactions (live, and freed ones until they are deleted 40 s
// later), the per-call user agents and the transaction users waiting to be
// deleted; it routes every received message that matches no transaction to
// a user agent, the registrar, the notifier or the subscriber, or answers it
// with an error; it injects the requests of calls into their user agents,
// starts the client transactions of transaction users (holding back a new
// INVITE while the user's previous one is pending), forms messages from
// start lines and headers, and feeds a test-message file, when one is set,
// into its transport. Its housekeeping timer deletes what has waited long
// enough and writes the counters line every 10 s. The shared services of the
// SIP side (trace, look-ups, identifiers, fixed header values, the digest
// routines), which need no stack object, come from SIPStackServices and
// SIPTransactionServices, which declare what the layers below need of it.
//
// The stack object is made, used and deleted on the call-control thread; it
// takes no lock. It owns the transport it makes (a transport given with
// SetTransport is not owned), the registrar, notifier and subscriber it
// makes (or is given), its user agents and what waits on its delete list.

#include "common/UString.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransaction/SIPTransactionUser.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class SIPCall;
class SIPCallServices;
class SIPDialog;
class SIPMessage;
class SIPMsgHdr;
class Registration;
class SIPNotifier;
class SIPRegistrar;
class SIPSubscriber;
class SIPRequestLine;
class SIPTransactionUser;
class SIPTransport;
class SIPUserAgent;

// A party registered with the station's own registrar, as a call placed to
// it reads the registration: the Via port and transport the party
// registered from and, when it gave one, its first contact (the whole URI,
// its user part and its address).
struct SIPRegisteredParty {
    SIPData viaPort;
    SIPTransportType viaTransport = SIP_UDP;
    bool hasContact = false;
    SIPData contactUri;
    SIPData contactUser;
    SIPData contactAddress;
};

class SIP : public SIPTransactionServices {
public:
    // Grace periods before ended objects are deleted, and the tick (ms).
    static constexpr uint32_t kFreedTransactionMs = 40000;
    static constexpr uint32_t kDeleteListMs = 2000;
    static constexpr uint32_t kTickMs = 1000;
    static constexpr uint32_t kStatisticsMs = 10000;

    // A test message longer than this is dropped with a trace.
    static constexpr int kTestMessageMax = 4096;
    static constexpr uint32_t kTestMessageMs = 5000;

    // The station's stack, made by the call listener (listener; name is not
    // used): makes and starts the transport on localPort of localAddr (host
    // order; port 0 takes a free port, which localPort then becomes) and
    // installs itself as the message layer's stack services.
    SIP(void* listener, const wchar_t* name, unsigned long localAddr, unsigned short localPort);
    // A stack without transport of its own (SetTransport gives it one).
    // Sets sipd and arms the housekeeping timer.
    SIP(unsigned long localAddr, unsigned short localPort);
    SIP(const SIP&) = delete;
    SIP& operator=(const SIP&) = delete;
    // Deletes what still waits on its lists (user agents, the delete list,
    // freed transactions; live transactions are freed and deleted too), the
    // registrar, notifier and subscriber, then the transport it made.
    ~SIP() override;

    // Policy hooks a deriving class may override. The registrar's verdict
    // on a REGISTER: 200 accepts, 9 refuses, 11 asks for a digest
    // challenge with the password the policy writes into the record's
    // counted text (and a second one into its second text), anything else
    // answers 408. The stack's own refuses (1) unless a program installed
    // registrationPolicy, which then decides.
    int AllowRegistration(Registration* registration) override;
    // A registration at the registrar ended.
    bool UnRegistered(Registration*) override { return true; }
    std::function<int(Registration*)> registrationPolicy;

    // ---- Stack services of the message layer and the transport ----
    // Answers a request with its stored error code (see ErrorCodeAnswered)
    // at the address it came from; never an ACK. The caller keeps it.
    void FormErrorResponse(SIPMessage* request) override;
    int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                    SIPTransportType transport) override;
    // A message that matched no transaction: ActionMessage.
    void ReceiveFromTransport(SIPMessage* message) override;
    // The registration awaiting the STUN answer of this transaction id.
    SIPRemoteRegistration* FindSTUNRegistration(const unsigned char* transactionId) override;
    // The name of the trunk whose module address lies in the address's
    // subnet; empty when none does.
    SIPData TrunkName(const SIPData& address) override;
    // Whether FormErrorResponse forms an answer for code.
    static bool ErrorCodeAnswered(SIPResponseCode code);

    // ---- Routing ----
    // Routes a message of no transaction by kind and method; takes it over.
    void ActionMessage(SIPMessage* message);
    // Messages to be routed from the queue's trigger, in queue order, as
    // ActionMessage routes them; the stack owns what is queued. The
    // transport calls the stack directly, so nothing here queues to it.
    OSQueue msgQ{0};
    OSQTrigger* msgQTrigger = nullptr;
    // The live user agent whose dialog the message belongs to, or null. A
    // dialog-forming INVITE or ACK without To tag gets the dialog's tag.
    SIPUserAgent* GetProxyServer(SIPMessage* message);
    SIPUserAgent* GetProxyServer(const SIPData& callId, const SIPData& tag1, const SIPData& tag2) override;
    SIPUserAgent* GetProxyServerByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) override;
    bool IsOnList(SIPTransactionUser* user) const;
    // Makes the user agent of a new call (call may be null): a
    // SIPProxyServer, unless replaced (tests give stand-ins); the stack owns
    // what it returns. Without it a request that needs a new agent is dropped.
    std::function<SIPUserAgent*(SIPCall*)> makeUserAgent;
    // The registrar, notifier and subscriber the stack makes; tests may
    // put others in their place. The stack takes them over.
    void SetRegistrar(SIPTransactionUser* user) { registrar_.reset(user); }
    void SetNotifier(SIPTransactionUser* user) { notifier_.reset(user); }
    void SetSubscriber(SIPTransactionUser* user) { subscriber_.reset(user); }
    SIPTransactionUser* GetRegistrar() const { return registrar_.get(); }
    SIPTransactionUser* GetNotifier() const { return notifier_.get(); }
    SIPTransactionUser* GetSubscriber() const { return subscriber_.get(); }
    // The same as the classes they are; null when they are stand-ins.
    SIPRegistrar* Registrar() const override;
    SIPNotifier* Notifier() const override;
    SIPSubscriber* Subscriber() const;
    // The address lies in the subnet of one of the stack's registrations
    // (the PBX it registers with, or a trunk's).
    bool InPBXSubnet(const SIPData& address) override;
    // A message-waiting update for a mailbox: to the notifier, when there
    // is one.
    void NotifyMessageSummary(unsigned long address, unsigned short port, char* name, char* number, int c0, int c1,
                              int c2, int c3);

    // The one stack object, or null.
    static SIP* sipd;

    // The transport messages are sent through (not owned); may be null.
    void SetTransport(SIPTransport* t) { transport = t; }
    SIPTransport* GetTransport() const override { return transport; }

    // ---- Transactions ----
    // Called by the transactions themselves.
    void TransactionAllocated(SIPTransaction* t) override;
    void TransactionFreed(SIPTransaction* t) override;
    void TransactionDestroyed(SIPTransaction* t) override;
    void BranchChanged(SIPTransaction* t, const SIPData& oldBranch) override;
    // A client transaction got its final answer or is ending (its user is
    // still set): an INVITE held back for that user may start now.
    void ClientTransactionAnswered(SIPTransaction* t) override;
    bool IsAllocated(const SIPTransaction* t) const override { return allocated_.count(t) != 0; }
    bool IsFreed(const SIPTransaction* t) const override { return freedSet_.count(t) != 0; }
    // Frees t when it is allocated, else traces "NOT ALLOCATED".
    void TransactionTerminated(SIPTransaction* t) override;
    // The allocated transaction of a received message: by Via branch (ACK
    // looked up as INVITE), method and, for a request, sent-by; a request
    // without branch by its other keys. The message is not changed.
    SIPTransaction* MatchTransaction(SIPMessage* message) override;
    SIPTransaction* MatchTransactionNoBranch(SIPMessage* message);
    // A user's request in a new client transaction; the user's previous
    // client transaction of the same method is ended first, except that a
    // new INVITE waits while the previous INVITE has no final answer and
    // starts once that transaction has ended (the result is then null).
    // The stack takes the request over.
    SIPTransaction* OnOutgoingRequest(SIPTransactionUser* user, SIPMessage* request) override;
    // A SUBSCRIBE in a new client transaction; nothing is ended first. A
    // user agent's SUBSCRIBE carries the agent's own sent-by.
    SIPTransaction* OnOutgoingSubscribe(SIPTransactionUser* user, SIPMessage* subscribe) override;
    // INVITEs waiting for the user's pending INVITE transaction.
    int QueuedInvites(SIPTransactionUser* user) const;

    // ---- Requests of calls and services, injected ----
    // Each goes into a new server transaction of the responsible user, as
    // if received; the stack takes the message over. The call's user agent
    // is the one whose dialog the message belongs to, else a new one.
    void OnOutgoingInvite(SIPCall* call, SIPMessage* invite);
    void SendInvite(SIPCallServices* call, SIPMessage* invite) override;
    void OnOutgoingBye(SIPCall* call, SIPMessage* bye);
    // Ends the agent's running CANCEL client transaction first.
    void OnOutgoingCancel(SIPCallServices* call, SIPMessage* cancel) override;
    void OnOutgoingRefer(SIPCall* call, SIPMessage* refer);
    // A park REFER into the user agent made for it.
    void OnOutgoingRefer(SIPUserAgent* agent, SIPMessage* refer);
    void OnOutgoingNotify(SIPCall* call, SIPMessage* notify);
    // A notifier's NOTIFY, into its own server transaction.
    void OnOutgoingNotify(SIPTransactionUser* notifier, SIPMessage* notify) override;

    // ---- Transaction users ----
    // Puts an ended user on the delete list (once); deleted 2 s later.
    void UserTerminated(SIPTransactionUser* user);
    // Takes an ended user agent off proxyServers and ends it as above.
    void ProxyServerTerminated(SIPUserAgent* agent) override;
    // A user is being deleted: no transaction names it any more.
    void UserDeleted(SIPTransactionUser* user) override;

    // ---- Housekeeping ----
    // The tick: deletion of freed transactions (40 s) with the statistics
    // (every 10 s) and of the delete list (2 s).
    void Housekeeping();

    // Counters of transaction constructions and destructions.
    // Housekeeping ticks and statistics passes run so far.
    int ticks = 0;
    int statisticsPasses = 0;
    int32_t createdTrans = 0;
    int32_t destroyedTrans = 0;
    OSIndirectList transactions{0};
    OSIndirectList freedTransactions{0};
    OSIndirectList deleteList{0};
    // The live per-call user agents (SIPUserAgent), owned.
    OSIndirectList proxyServers{0};
    void* listener = nullptr;
    SIPTransportType defaultTransport = SIP_UDP;
    SIPData transportText{"UDP"};

    // The test-message file: empty (the default) for none. Set from a debug
    // option only; the file is read when it is a plain file (no link) of
    // the running user that no one else may write.
    static SIPData testMessageFile;

    // ---- Registrations with registrars: the phone's and trunks' ----
    // The outcome callback of the phone application: the phone's name and
    // the SIPResponseCode row (RC_200 for success).
    using RegisteredCallback = void (*)(UString name, int code);
    // Makes (or updates) the phone's registration of name and registers it;
    // the outcome comes back once through callback. flag4 is not used.
    static void AddPhone(UString name, const char* phoneName, const char* user, const char* moduleAddr,
                         const char* registrarAddr, const char* authUser, const char* password,
                         unsigned short registrarPort, unsigned short localPort, bool useTCP, bool noProgressOption,
                         bool emptyKeepAlive, bool flag4, const char* natAddr, unsigned short natPort, int natMode,
                         RegisteredCallback callback);
    // The same for a trunk of a 16-byte identity; texts: the seven number
    // and trunk texts (may be null).
    static void AddTrunk(const unsigned char* trunkGuid, const char* trunkName, const char* user,
                         const char* moduleAddr, const char* registrarAddr, const char* authUser,
                         const char* password, unsigned short registrarPort, unsigned short localPort, bool useTCP,
                         bool noProgressOption, bool emptyKeepAlive, bool ignoreCalledPartyId, const char* natAddr,
                         unsigned short natPort, int natMode, const char* const texts[7], bool outOfService,
                         int capacity);
    // Unregisters the phone's registration of name; the outcome comes back
    // once through callback. The registration stays for the next login.
    static void RemovePhone(UString name, RegisteredCallback callback);
    static void RemoveTrunk(const unsigned char* trunkGuid);
    // A registration's outcome: to the stored callback, which is then cleared.
    void OnRegistered(UString name, int code) override;
    void OnUnregistered(UString name, int code) override;
    // Lookups in list order: by name (phone) or identity (trunk); by the
    // contact the phone application gave (phone only); by user or digest
    // user; by the subnet of the module address; both of the last two.
    SIPRemoteRegistration* GetRemoteRegistration(SIPRegistrationEntity entity, const unsigned char* trunkGuid,
                                                 const UString& name);
    SIPRemoteRegistration* TrunkRegistration(const unsigned char* trunkGuid) override;
    // The registrar's registration of a party at address with user (an
    // empty user: any), for a call placed to it. Set by the registrar that
    // the stack is given; without one no party is registered here.
    std::function<bool(const SIPData& address, const SIPData& user, SIPRegisteredParty* out)> registrarLookup;
    SIPRemoteRegistration* GetRemoteRegistrationByURI(SIPRegistrationEntity entity, const SIPData& uri);
    SIPRemoteRegistration* GetRemoteRegistrationByUser(SIPRegistrationEntity entity, const SIPData& user);
    SIPRemoteRegistration* GetRemoteRegistrationByModuleAddr(SIPRegistrationEntity entity, const SIPData& addr);
    SIPRemoteRegistration* GetRemoteRegistrationByUserAndModuleAddr(SIPRegistrationEntity entity,
                                                                    const SIPData& user, const SIPData& addr);
    SIPRemoteRegistration* CallerRegistration(SIPMessage* invite, const SIPData& user) override;
    SIPCallServices* NewIncomingCall(SIPDialog* d) override;
    // Through listener, the call control's H323ClientListener (none: every
    // call is refused).
    int OfferIncomingCall(SIPCallServices* call) override;
    int IncomingCallCount() override;
    // A released call leaves the call lists of every registration.
    void CallReleased(SIPCall* call);
    // A call released before it had a dialog, which would own it: the
    // stack deletes it on its next tick once its record has let go of it.
    void DeleteUndialledCall(SIPCall* call);
    // A call is being deleted: the stack holds no pointer to it any more.
    void CallDeleted(SIPCall* call);
    // An ended registration: a trunk's is taken off the list and deleted,
    // the phone's stays.
    void RemoteRegistrationTerminated(SIPRemoteRegistration* registration) override;
    OSIndirectList remoteRegistrations{0};
    RegisteredCallback registeredCallback = nullptr;

private:
    struct QueuedInvite;
    struct TestFile;

    static void OnTimer(OSObj* self, void*, unsigned long);
    static void OnInvitesReady(OSObj* self, void*, unsigned long);
    static void MessageQCallback(OSObj* self, void*, unsigned long);
    void RouteResponse(SIPMessage* message);
    void RouteRequest(SIPMessage* message);
    // Some agent's dialog has the Call-ID and From tag of message.
    bool NamesDialogWithoutTag(SIPMessage* message);
    // message into a new server transaction of user (none: dropped).
    void Inject(SIPTransactionUser* user, SIPMessage* message, SIPTransportType transport);
    // Answers with code and deletes the request (an ACK is only deleted).
    void Refuse(SIPMessage* request, SIPResponseCode code, const char* why);
    void Drop(SIPMessage* message, const char* why);
    // A new server transaction of user for message (taken over).
    void NewServerTransaction(SIPTransactionUser* user, SIPMessage* message, SIPTransportType transport);
    // The call's user agent for message, or a new one on proxyServers.
    SIPUserAgent* AgentFor(SIPCall* call, SIPMessage* message);
    SIPUserAgent* NewAgent(SIPCall* call);
    // Ends the user's first client transaction of method name.
    void EndClientTransaction(SIPTransactionUser* user, const SIPData& name);
    SIPTransaction* StartClientTransaction(SIPTransactionUser* user, SIPMessage* request, const SIPData& sentBy,
                                           const SIPData& name);
    // The user's INVITE client transaction without final answer, or null.
    SIPTransaction* PendingInvite(SIPTransactionUser* user);
    void DropQueuedInvites(SIPTransactionUser* user);
    void DeleteAgents();
    void InjectTestMessage();
    void TestDirective(const std::string& line);
    void InjectGathered();
    void Statistics();
    void SweepDeleteList();
    void DeleteRegistrations();
    // Transactions by branch, each bucket in the order of allocation, which
    // is the order of the transactions list.
    using Bucket = std::map<uint64_t, SIPTransaction*>;

    SIPTransport* transport = nullptr;
    std::unique_ptr<SIPTransport> ownTransport_;
    std::unique_ptr<SIPTransactionUser> registrar_;
    std::unique_ptr<SIPTransactionUser> notifier_;
    std::unique_ptr<SIPTransactionUser> subscriber_;
    // INVITEs waiting, in order, and those whose turn has come.
    std::deque<QueuedInvite*> waitingInvites_;
    OSQueue readyInvites_{0};
    OSQTrigger* readyTrigger_ = nullptr;
    std::unique_ptr<TestFile> testFile_;
    std::vector<SIPCall*> undialledCalls_;
    OSTimerTrigger* timer = nullptr;
    uint32_t statsTime = 0;
    uint64_t nextSequence_ = 1;
    std::map<std::string, Bucket> byBranch_;
    std::unordered_set<const SIPTransaction*> allocated_;
    std::unordered_set<const SIPTransaction*> freedSet_;
};
