#pragma once
// SIP: the SIP side's shared services that need no stack object: the trace
// output with its level, the Date text, the method and header lookups over
// the static name tables, the tag and branch identifiers and the User-Agent
// text. The SIP stack object joins this class later;
// until then these work on their own. Call-control thread.

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "sip/SIPData.h"
#include "sip/SIPTables.h"

class SIP {
public:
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

    // A new From/To tag: the text of a new GUID with its dashes replaced.
    static SIPData Tag();
    // A new Via branch: "z9hG4bK" and a GUID text, its dashes replaced.
    static SIPData Branch();
    // The GUID text's dashes replaced, left to right, by its last, second
    // last (and so on) characters that are no dash: 36 hex digits.
    static SIPData WithoutDashes(const SIPData& text);
    // "Zentravox." and productVersion from its first digit on.
    static SIPData GetUserAgent();
    // The product's version text ("SWMODULE: " and the version), set by the
    // application at start-up.
    static SIPData productVersion;
};
