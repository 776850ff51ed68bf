#pragma once
// SIPStackServices: what the message layer and the transport need of the SIP
// stack object, which is built above them. First the shared services that
// need no stack object: the trace output with its level, the Date text, the
// method and header look-ups over the static name tables, the identifiers,
// the User-Agent text and the fixed header values, the message factories and
// the digest routines; the stack object inherits them, so they are reached as
// SIP::Trace and so on as well. Then the services of the stack object itself:
// answering a bad request through the stack, sending the parser's own answer
// texts through the stack's transport, and taking the received messages (to
// the matching transaction or to the stack itself) and STUN answers. The
// stack installs its implementation when it starts; until then the parser
// answers nothing. Call-control thread; the installer owns the object and
// uninstalls it before deleting it.

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class OSIndirectList;
class SIPMessage;
class SIPMsgHdr;
class SIPRequestLine;
class SIPSTUNReceiver;
class SIPTransportReceiver;

class SIPStackServices {
public:
    virtual ~SIPStackServices();

    // ---- Trace, texts and look-ups ----
    // The trace level: 0 failures, 1 message dumps, 3 object detail.
    static int trace;
    // "SIP  " and the formatted text, at most 4095 characters, printed through
    // the console in pieces of 1000 when trace is at least level. The values
    // of Authorization and Proxy-Authorization lines are masked.
    static void Trace(int level, const char* format, ...) OS_PRINTF(2, 3);
    // The text with the value of every Authorization and Proxy-Authorization
    // line (and its folded continuation lines) replaced by asterisks.
    static SIPData MaskCredentials(const SIPData& text);
    // "Date: Tue, 02 Mar 2010 09:05:03 GMT" for now, in a text of the calling
    // thread that its next call overwrites. Any thread.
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
    // A nonce or client nonce: 16 random bytes, each an ASCII letter or digit
    // taken as it is, any other byte as two lowercase hex digits (16 to 32
    // characters). The seed names the use in traces only: the text no
    // longer depends on it.
    static SIPData RandomString(const SIPData& seed);
    // The GUID text's dashes replaced, left to right, by its last, second
    // last (and so on) characters that are no dash.
    static SIPData WithoutDashes(const SIPData& text);
    // The text of a GUID of 16 random bytes (36 characters with dashes).
    static SIPData RandomGUIDText();
    // Fills n bytes from the system's cryptographic generator.
    static void RandomBytes(unsigned char* out, int n);

    // ---- Fixed header values ----
    // "Zentravox." and productVersion from its first digit on.
    static SIPData GetUserAgent();
    // The product's version text ("SWMODULE: " and the version), set by the
    // application at start-up.
    static SIPData productVersion;
    // The methods the station answers, and the extensions it supports.
    static constexpr const char kAllow[] = "INVITE,ACK,BYE,CANCEL,OPTIONS,INFO,SUBSCRIBE";
    static constexpr const char kSupported[] = "timer";
    static SIPData GetAllow() { return SIPData(kAllow); }
    static SIPData GetSupported() { return SIPData(kSupported); }

    // ---- Message factories ----
    // A request that takes over line and every header of the list, in order.
    static SIPMessage* FormRequestMessage(SIPRequestLine* line, OSIndirectList* headers);
    // A response with the status line of code (": " and text appended to its
    // reason when text is not empty) and every header of the list.
    static SIPMessage* FormResponseMessage(SIPResponseCode code, const SIPData& text, OSIndirectList* headers);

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

    // ---- The stack object's services ----
    // Answers a received request with the error code stored in it; the
    // caller keeps the request.
    virtual void FormErrorResponse(SIPMessage* request) = 0;
    // Sends a ready text to host and port; 0 on success.
    virtual int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                            SIPTransportType transport) = 0;

    // The transaction a received message belongs to, or null.
    virtual SIPTransportReceiver* MatchTransaction(SIPMessage* message) = 0;
    // A received message that no transaction takes; the stack owns it.
    virtual void ReceiveFromTransport(SIPMessage* message) = 0;
    // The registration whose STUN request carried this 16-byte transaction
    // identifier, or null.
    virtual SIPSTUNReceiver* FindSTUNRegistration(const unsigned char* transactionId) = 0;
    // The name of the trunk whose registrar lies in the address's subnet,
    // for traces; empty when none does.
    virtual SIPData TrunkName(const SIPData& address) = 0;

    // The installed services, or null.
    static SIPStackServices* Installed();
    static void Install(SIPStackServices* services);

private:
    static void TakeHeaders(SIPMessage* message, OSIndirectList* headers);
};
