#pragma once
// SIP: the SIP side's shared services (the trace output with its level, the
// Date text, the method and header lookups over the static name tables, the
// identifiers and the User-Agent text), which need no stack object, and the
// stack object itself: one per program, reachable through SIP::sipd. It
// keeps the transactions (live, and freed ones until they are deleted 40 s
// later), the per-call user agents and the transaction users waiting to be
// deleted; it routes every received message that matches no transaction to
// a user agent, the registrar, the notifier or the subscriber, or answers it
// with an error; it injects the requests of calls into their user agents,
// starts the client transactions of transaction users (holding back a new
// INVITE while the user's previous one is pending), forms messages from
// start lines and headers, and feeds a test-message file, when one is set,
// into its transport. Its housekeeping timer deletes what has waited long
// enough and writes the counters line every 10 s.
//
// The stack object is made, used and deleted on the call-control thread; it
// takes no lock. It owns the transport it makes (a transport given with
// SetTransport is not owned), the registrar, notifier and subscriber it is
// given, its user agents and what waits on its delete list.

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "common/UString.h"
#include "kernel/OSQueue.h"
#include "sip/SIPData.h"
#include "sip/SIPRemoteRegistration.h"
#include "sip/SIPStackServices.h"
#include "sip/SIPTables.h"
#include "sip/SIPTransaction.h"
#include "sip/SIPTransactionUser.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class SIPCall;
class SIPMessage;
class SIPMsgHdr;
class SIPRegistration;
class SIPRequestLine;
class SIPTransactionUser;
class SIPTransport;
class SIPUserAgent;

class SIP : public SIPStackServices {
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
    // challenge, anything else answers 408.
    virtual int AllowRegistration(SIPRegistration*) { return 1; }
    // A registration at the registrar expired.
    virtual bool UnRegistered(SIPRegistration*) { return true; }
    // A registration's registrar stopped answering, or answers again.
    virtual void OnDeactivated(unsigned char* /*trunkGuid*/, char* /*address*/) {}
    virtual void OnActivated(unsigned char* /*trunkGuid*/, char* /*address*/) {}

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
    SIPUserAgent* GetProxyServer(const SIPData& callId, const SIPData& tag1, const SIPData& tag2);
    SIPUserAgent* GetProxyServerByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag);
    bool IsOnList(SIPTransactionUser* user) const;
    // Makes the user agent of a new call (call may be null): a
    // SIPProxyServer, unless replaced (tests give stand-ins); the stack owns
    // what it returns. Without it a request that needs a new agent is dropped.
    std::function<SIPUserAgent*(SIPCall*)> makeUserAgent;
    // The registrar, notifier and subscriber; the stack takes them over.
    void SetRegistrar(SIPTransactionUser* user) { registrar_.reset(user); }
    void SetNotifier(SIPTransactionUser* user) { notifier_.reset(user); }
    void SetSubscriber(SIPTransactionUser* user) { subscriber_.reset(user); }
    SIPTransactionUser* GetRegistrar() const { return registrar_.get(); }
    SIPTransactionUser* GetNotifier() const { return notifier_.get(); }
    SIPTransactionUser* GetSubscriber() const { return subscriber_.get(); }

    // The one stack object, or null.
    static SIP* sipd;

    // The transport messages are sent through (not owned); may be null.
    void SetTransport(SIPTransport* t) { transport = t; }
    SIPTransport* GetTransport() const { return transport; }

    // ---- Transactions ----
    // Called by the transactions themselves.
    void TransactionAllocated(SIPTransaction* t);
    void TransactionFreed(SIPTransaction* t);
    void TransactionDestroyed(SIPTransaction* t);
    void BranchChanged(SIPTransaction* t, const SIPData& oldBranch);
    // A client transaction got its final answer or is ending (its user is
    // still set): an INVITE held back for that user may start now.
    void ClientTransactionAnswered(SIPTransaction* t);
    bool IsAllocated(const SIPTransaction* t) const { return allocated_.count(t) != 0; }
    bool IsFreed(const SIPTransaction* t) const { return freedSet_.count(t) != 0; }
    // Frees t when it is allocated, else traces "NOT ALLOCATED".
    void TransactionTerminated(SIPTransaction* t);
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
    SIPTransaction* OnOutgoingRequest(SIPTransactionUser* user, SIPMessage* request);
    // A SUBSCRIBE in a new client transaction; nothing is ended first. A
    // user agent's SUBSCRIBE carries the agent's own sent-by.
    SIPTransaction* OnOutgoingSubscribe(SIPTransactionUser* user, SIPMessage* subscribe);
    // INVITEs waiting for the user's pending INVITE transaction.
    int QueuedInvites(SIPTransactionUser* user) const;

    // ---- Requests of calls and services, injected ----
    // Each goes into a new server transaction of the responsible user, as
    // if received; the stack takes the message over. The call's user agent
    // is the one whose dialog the message belongs to, else a new one.
    void OnOutgoingInvite(SIPCall* call, SIPMessage* invite);
    void OnOutgoingBye(SIPCall* call, SIPMessage* bye);
    // Ends the agent's running CANCEL client transaction first.
    void OnOutgoingCancel(SIPCall* call, SIPMessage* cancel);
    void OnOutgoingRefer(SIPCall* call, SIPMessage* refer);
    void OnOutgoingNotify(SIPCall* call, SIPMessage* notify);
    // A notifier's NOTIFY, into its own server transaction.
    void OnOutgoingNotify(SIPTransactionUser* notifier, SIPMessage* notify);

    // ---- Transaction users ----
    // Puts an ended user on the delete list (once); deleted 2 s later.
    void UserTerminated(SIPTransactionUser* user);
    // Takes an ended user agent off proxyServers and ends it as above.
    void ProxyServerTerminated(SIPUserAgent* agent);
    // A user is being deleted: no transaction names it any more.
    void UserDeleted(SIPTransactionUser* user);

    // ---- Message factories ----
    // A request that takes over line and every header of the list, in order.
    static SIPMessage* FormRequestMessage(SIPRequestLine* line, OSIndirectList* headers);
    // A response with the status line of code (": " and text appended to its
    // reason when text is not empty) and every header of the list.
    static SIPMessage* FormResponseMessage(SIPResponseCode code, const SIPData& text, OSIndirectList* headers);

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
    unsigned long localAddr = 0;
    unsigned short localPort = 0;
    SIPData localAddrText;
    SIPData localPortText;
    SIPData sentBy;
    SIPTransportType defaultTransport = SIP_UDP;
    SIPData transportText{"UDP"};

    // The trace level: 0 failures, 1 message dumps, 3 object detail.
    static int trace;
    // "SIP  " and the formatted text, at most 4095 characters, printed through
    // the console in pieces of 1000 when trace is at least level. The values
    // of Authorization and Proxy-Authorization lines are masked.
    static void Trace(int level, const char* format, ...) OS_PRINTF(2, 3);
    // The text with the value of every Authorization and Proxy-Authorization
    // line (and its folded continuation lines) replaced by asterisks.
    static SIPData MaskCredentials(const SIPData& text);
    // "Date: Tue, 02 Mar 2010 09:05:03 GMT" for now, in one shared text that
    // the next call overwrites.
    static const char* DateString();
    // The same text for a given UTC time.
    static SIPData DateText(const SYSTEMTIME& utc);
    // The row of SIPMethods equal to name (letter case counts), else SIP_NOMETHOD.
    static SIPMethod ParseMethod(const SIPData& name);
    // The header row of a name: one letter against the compact forms, a
    // longer name against the full names, ignoring case; null when absent.
    static const SIPMsgHdrEntry* FindMsgHdr(const SIPData& name);

    // ---- Identifiers ----
    // Each draws 128 random bits from the system's generator, written as a
    // GUID text whose dashes are replaced (WithoutDashes): 36 hex digits.
    // A From/To tag.
    static SIPData Tag();
    // A Via branch: "z9hG4bK" and a GUID text, dashes replaced over the
    // whole (43 characters).
    static SIPData Branch();
    // A Call-ID: the tag form, "@" and the stack's local address text.
    static SIPData CallIdentifier();
    // A nonce or client nonce: 16 random bytes, each an ASCII letter or digit
    // taken as it is, any other byte as two lowercase hex digits (16 to 32
    // characters). The seed names the use in traces only: the text no
    // longer depends on it.
    static SIPData RandomString(const SIPData& seed);
    // A number below 2^24 from text, the clock and the local address text:
    // the same in one millisecond for the same text. No identifier.
    static uint32_t RandomNumber(const SIPData& text);
    // The GUID text's dashes replaced, left to right, by its last, second
    // last (and so on) characters that are no dash.
    static SIPData WithoutDashes(const SIPData& text);
    // The text of a GUID of 16 random bytes (36 characters with dashes).
    static SIPData RandomGUIDText();
    // Fills n bytes from the system's cryptographic generator.
    static void RandomBytes(unsigned char* out, int n);

    // ---- Digest authentication (RFC 2617 with MD5) ----
    // Splits a Digest challenge or credentials header into its parameters,
    // appended to the header's list (quoted values unquoted and unescaped);
    // whether there were any. A header of another scheme (Basic among them)
    // or a malformed one gives false and no parameters.
    static bool GetAuthParameters(SIPMsgHdr* header);
    // H(A1) as 32 lowercase hex digits and a NUL; "md5-sess" (any case)
    // hashes it again with nonce and cnonce.
    static void DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                              const char* nonce, const char* cnonce, char* out);
    // The request-digest as 32 lowercase hex digits and a NUL; qop empty
    // gives the form without nc, cnonce and qop; "auth-int" digests the 32
    // digits of hEntityHex into H(A2) too.
    static void DigestCalcResponse(const char* ha1Hex, const char* nonce, const char* nc, const char* cnonce,
                                   const char* qop, const char* method, const char* uri, const char* hEntityHex,
                                   char* out);
    // 16 bytes as 32 lowercase hex digits, high nibble first, and a NUL.
    static void CvtHex(const unsigned char* digest16, char* out);

    // The test-message file: empty (the default) for none. Set from a debug
    // option only; the file is read when it is a plain file (no link) of
    // the running user that no one else may write.
    static SIPData testMessageFile;

    // ---- Registrations with registrars: the phone's and trunks' ----
    // The outcome callback of the phone application: the phone's name and
    // the SIPResponseCode row (RC_200 for success).
    using RegisteredCallback = void (*)(UString name, int code);
    // The user name the login gives when no user is logged in, and the
    // password it gives then (a setting).
    static constexpr const char* kNoUserName = "noName";
    static SIPData placeholderPassword;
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
    void OnRegistered(UString name, int code);
    void OnUnregistered(UString name, int code);
    // Lookups in list order: by name (phone) or identity (trunk); by the
    // contact the phone application gave (phone only); by user or digest
    // user; by the subnet of the module address; both of the last two.
    SIPRemoteRegistration* GetRemoteRegistration(SIPRegistrationEntity entity, const unsigned char* trunkGuid,
                                                 const UString& name);
    SIPRemoteRegistration* GetRemoteRegistrationByURI(SIPRegistrationEntity entity, const SIPData& uri);
    SIPRemoteRegistration* GetRemoteRegistrationByUser(SIPRegistrationEntity entity, const SIPData& user);
    SIPRemoteRegistration* GetRemoteRegistrationByModuleAddr(SIPRegistrationEntity entity, const SIPData& addr);
    SIPRemoteRegistration* GetRemoteRegistrationByUserAndModuleAddr(SIPRegistrationEntity entity,
                                                                    const SIPData& user, const SIPData& addr);
    // A released call leaves the call lists of every registration.
    void CallReleased(SIPCall* call);
    // An ended registration: a trunk's is taken off the list and deleted,
    // the phone's stays.
    void RemoteRegistrationTerminated(SIPRemoteRegistration* registration);
    // The credentials value answering a 401 or 407 challenge for the
    // registration (empty when it cannot be answered); responseOut gets the
    // response digest, headerOut the header kind of the challenge's answer.
    static SIPData FormAuthResponse(SIPMessage* challenge, const SIPData& uri, SIPData& responseOut,
                                    SIPRemoteRegistration* registration, SIPResponseCode code, const char* method,
                                    SIPMessageHeader* headerOut);
    OSIndirectList remoteRegistrations{0};
    RegisteredCallback registeredCallback = nullptr;

    // "Zentravox." and productVersion from its first digit on.
    static SIPData GetUserAgent();
    // The product's version text ("SWMODULE: " and the version), set by the
    // application at start-up.
    static SIPData productVersion;
    // The fixed values of the Allow and Supported headers.
    static SIPData GetAllow() { return SIPData("INVITE,OPTIONS,BYE,CANCEL,ACK,SUBSCRIBE,NOTIFY,INFO,REFER"); }
    static SIPData GetSupported() { return SIPData("timer,replaces"); }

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
    static void TakeHeaders(SIPMessage* message, OSIndirectList* headers);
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
    OSTimerTrigger* timer = nullptr;
    uint32_t statsTime = 0;
    uint64_t nextSequence_ = 1;
    std::map<std::string, Bucket> byBranch_;
    std::unordered_set<const SIPTransaction*> allocated_;
    std::unordered_set<const SIPTransaction*> freedSet_;
};
