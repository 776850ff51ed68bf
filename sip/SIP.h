#pragma once
// SIP: the SIP side's shared services (the trace output with its level, the
// Date text, the method and header lookups over the static name tables, the
// identifiers and the User-Agent text), which need no stack object, and the stack object itself: one per program,
// reachable through SIP::sipd, that keeps the transactions (live, and freed
// ones until they are deleted 40 s later), the transaction users waiting to
// be deleted, finds the transaction of a received message by its branch,
// frees ended transactions and forms messages from start lines and headers.
// Its housekeeping timer deletes what has waited long enough and writes the
// counters line every 10 s.
//
// The stack object is made, used and deleted on the call-control thread; it
// takes no lock. The transport it sends through is given to it and not owned.

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "sip/SIPData.h"
#include "sip/SIPTables.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

class OSObj;
class OSTimerTrigger;
class SIPMessage;
class SIPMsgHdr;
class SIPRequestLine;
class SIPTransaction;
class SIPTransactionUser;
class SIPTransport;

class SIP {
public:
    // Grace periods before ended objects are deleted, and the tick (ms).
    static constexpr uint32_t kFreedTransactionMs = 40000;
    static constexpr uint32_t kDeleteListMs = 2000;
    static constexpr uint32_t kTickMs = 1000;
    static constexpr uint32_t kStatisticsMs = 10000;

    // The stack object for the station's address (host order) and SIP port.
    // Sets sipd and arms the housekeeping timer.
    SIP(unsigned long localAddr, unsigned short localPort);
    SIP(const SIP&) = delete;
    SIP& operator=(const SIP&) = delete;
    // Deletes what still waits on its lists: freed transactions and the
    // delete list; live transactions are freed and deleted too.
    virtual ~SIP();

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
    bool IsAllocated(const SIPTransaction* t) const { return allocated_.count(t) != 0; }
    bool IsFreed(const SIPTransaction* t) const { return freedSet_.count(t) != 0; }
    // Frees t when it is allocated, else traces "NOT ALLOCATED".
    void TransactionTerminated(SIPTransaction* t);
    // The allocated transaction of a received message: by Via branch (ACK
    // looked up as INVITE), method and, for a request, sent-by; a request
    // without branch by its other keys. The message is not changed.
    SIPTransaction* MatchTransaction(SIPMessage* message);
    SIPTransaction* MatchTransactionNoBranch(SIPMessage* message);
    // A user's request in a new client transaction; the user's previous
    // client transaction of the same method is ended first. The stack takes
    // the request over.
    SIPTransaction* OnOutgoingRequest(SIPTransactionUser* user, SIPMessage* request);

    // ---- Transaction users ----
    // Puts an ended user on the delete list (once); deleted 2 s later.
    void UserTerminated(SIPTransactionUser* user);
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

    // "Zentravox." and productVersion from its first digit on.
    static SIPData GetUserAgent();
    // The product's version text ("SWMODULE: " and the version), set by the
    // application at start-up.
    static SIPData productVersion;
    // The fixed values of the Allow and Supported headers.
    static SIPData GetAllow() { return SIPData("INVITE,OPTIONS,BYE,CANCEL,ACK,SUBSCRIBE,NOTIFY,INFO,REFER"); }
    static SIPData GetSupported() { return SIPData("timer,replaces"); }

private:
    static void OnTimer(OSObj* self, void*, unsigned long);
    void Statistics();
    static void TakeHeaders(SIPMessage* message, OSIndirectList* headers);
    void SweepDeleteList();
    // Transactions by branch, each bucket in the order of allocation, which
    // is the order of the transactions list.
    using Bucket = std::map<uint64_t, SIPTransaction*>;

    SIPTransport* transport = nullptr;
    OSTimerTrigger* timer = nullptr;
    uint32_t statsTime = 0;
    uint64_t nextSequence_ = 1;
    std::map<std::string, Bucket> byBranch_;
    std::unordered_set<const SIPTransaction*> allocated_;
    std::unordered_set<const SIPTransaction*> freedSet_;
};
