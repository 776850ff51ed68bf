/*
 * Holds the constant tables that turn the SIP enumerations into wire text and header syntax flags.
 * An enumerator's value is its row number, so a lookup by enumerator is plain indexing, while a
 * lookup by text has to search the column and take the index found. The order of rows therefore
 * has to follow the enumerations exactly. The four header tables are expanded from one row list
 * and share their row numbers.
 */
#include "sip/sipdata/SIPTables.h"

const char SIPVERSION[] = "SIP/2.0";

// SIP_NOMETHOD is 13 and this table ends at row 11, so a method has to be checked against
// SIPMethodCount before it is used as an index.
const char* const SIPMethods[SIPMethodCount] = {
    "INVITE", "ACK", "OPTIONS", "BYE", "CANCEL", "REGISTER",
    "REFER", "NOTIFY", "SUBSCRIBE", "PRACK", "MESSAGE", "INFO",
};

// Row n is the text of the SIPResponseCode with value n: row 5 is "200" for RC_200. A new code
// goes into the enumeration, this table and SIPReasonPhrase at the same place, and RC_NoCode and
// SIPResponseCodeCount, which are written as numbers, go up by one. An entry left out would shift
// the later rows and leave a null pointer at the end.
const char* const SIPStatusCode[SIPResponseCodeCount] = {
    "100", "180", "181", "182", "183", "200", "202", "300", "301", "302", "305", "380",
    "400", "401", "402", "403", "404", "405", "406", "407", "408", "410", "413", "414",
    "415", "416", "420", "421", "422", "423", "480", "481", "482", "483", "484", "485",
    "486", "487", "488", "489", "491", "493", "500", "501", "502", "503", "504", "505",
    "513", "600", "603", "604", "606", "NoCode",
};

// Runs parallel to SIPStatusCode, row by row. A phrase does not identify its code: "Not
// Acceptable" stands at row 18 for 406 and again at row 52 for 606.
const char* const SIPReasonPhrase[SIPResponseCodeCount] = {
    "Trying", "Ringing", "Call Is Being Forwarded", "Queued", "Session Progress",
    "OK", "Accepted",
    "Multiple Choices", "Moved Permanently", "Moved Temporarily", "Use Proxy", "Alternative Service",
    "Bad Request", "Unauthorized", "Payment Required", "Forbidden", "Not Found",
    "Method Not Allowed", "Not Acceptable", "Proxy Authentication Required", "Request Timeout",
    "Gone", "Request Entity Too Large", "Request-URI Too Large", "Unsupported Media Type",
    "Unsupported URI Scheme", "Bad Extension", "Extension Required", "Session Interval Too Small",
    "Interval Too Brief", "Temporarily not available", "Call Leg/Transaction Does Not Exist",
    "Loop Detected", "Too Many Hops", "Address Incomplete", "Ambiguous", "Busy Here",
    "Request Terminated", "Not Acceptable Here", "Bad Event", "Request Pending", "Undecipherable",
    "Internal Server Error", "Not Implemented", "Bad Gateway", "Service Unavailable",
    "Server Time-out", "SIP Version not supported", "Message Too Large",
    "Busy Everywhere", "Decline", "Does not exist anywhere", "Not Acceptable",
    "No Code",
};

// One list of rows, from which the header table and its three column tables
// are made, so that the views can never disagree.
#define SIP_HEADER_ROWS(X) \
    X("Accept-Encoding", "", 0x0C, HDR_Accept_Encoding) \
    X("Accept-Language", "", 0x0C, HDR_Accept_Language) \
    X("Accept", "", 0x0C, HDR_Accept) \
    X("Alert-Info", "", 0x1D, HDR_Alert_Info) \
    X("Allow", "", 0x84, HDR_Allow) \
    X("Allow-Events", "u", 0x84, HDR_Allow_Events) \
    X("Authentication-Info", "", 0x00, HDR_Authentication_Info) \
    X("Authorization", "", 0x00, HDR_Authorization) \
    X("Call-ID", "i", 0x80, HDR_Call_ID) \
    X("Call-Info", "", 0x1D, HDR_Call_Info) \
    X("Contact", "m", 0x3E, HDR_Contact) \
    X("Content-Disposition", "", 0x08, HDR_Content_Disposition) \
    X("Content-Encoding", "e", 0x04, HDR_Content_Encoding) \
    X("Content-Language", "", 0x04, HDR_Content_Language) \
    X("Content-Length", "l", 0x80, HDR_Content_Length) \
    X("Content-Type", "c", 0x08, HDR_Content_Type) \
    X("CSeq", "", 0x00, HDR_CSeq) \
    X("Date", "", 0x00, HDR_Date) \
    X("Diversion", "", 0x5A, HDR_Diversion) \
    X("Error-Info", "", 0x1D, HDR_Error_Info) \
    X("Event", "o", 0x88, HDR_Event) \
    X("Expires", "", 0x80, HDR_Expires) \
    X("From", "f", 0x3A, HDR_From) \
    X("In-Reply-To", "", 0x84, HDR_In_Reply_To) \
    X("Max-Forwards", "", 0x80, HDR_Max_Forwards) \
    X("MIME-Version", "", 0x00, HDR_MIME_Version) \
    X("Min-Expires", "", 0x80, HDR_Min_Expires) \
    X("Min-SE", "", 0x80, HDR_Min_SE) \
    X("Organization", "", 0x80, HDR_Organization) \
    X("Priority", "", 0x80, HDR_Priority) \
    X("Proxy-Authenticate", "", 0x00, HDR_Proxy_Authenticate) \
    X("Proxy-Authorization", "", 0x00, HDR_Proxy_Authorization) \
    X("Proxy-Require", "", 0x84, HDR_Proxy_Require) \
    X("Reason", "", 0x88, HDR_Reason) \
    X("Record-Route", "", 0x5E, HDR_Record_Route) \
    X("Refer-To", "r", 0x3A, HDR_Refer_To) \
    X("Referred-By", "b", 0x3A, HDR_Referred_By) \
    X("Remote-Party-ID", "", 0x3A, HDR_Remote_Party_ID) \
    X("Replaces", "", 0x88, HDR_Replaces) \
    X("Reply-To", "", 0x3A, HDR_Reply_To) \
    X("Require", "", 0x04, HDR_Require) \
    X("Retry-After", "", 0x08, HDR_Retry_After) \
    X("Route", "", 0x5E, HDR_Route) \
    X("Server", "", 0x00, HDR_Server) \
    X("Session-Expires", "x", 0x88, HDR_Session_Expires) \
    X("Subject", "s", 0x80, HDR_Subject) \
    X("Subscription-State", "", 0x88, HDR_Subscription_State) \
    X("Supported", "k", 0x84, HDR_Supported) \
    X("Timestamp", "", 0x00, HDR_Timestamp) \
    X("To", "t", 0x3A, HDR_To) \
    X("Unsupported", "", 0x84, HDR_Unsupported) \
    X("User-Agent", "", 0x00, HDR_User_Agent) \
    X("Via", "v", 0x0C, HDR_Via) \
    X("Warning", "", 0x04, HDR_Warning) \
    X("WWW-Authenticate", "", 0x00, HDR_WWW_Authenticate) \
    X("P-Access-Network-Info", "", 0x88, HDR_P_Access_Network_Info) \
    X("P-Called-Party-ID", "", 0x80, HDR_P_Called_Party_ID) \
    X("P-Asserted-Identity", "", 0x36, HDR_P_Asserted_Identity) \
    X("P-Preferred-Identity", "", 0x36, HDR_P_Preferred_Identity) \
    X("Privacy", "", 0x80, HDR_Privacy) \
    X("NoHeader", "", 0x00, HDR_NoHeader)

// Each of these four macros takes a whole row and keeps the columns its table needs. The comma at
// the end separates the entries; the one left after the last row is allowed in a braced list. A
// further column means changing the parameters of all four as well as every row.
#define SIP_ROW(name, compact, flags, header) {name, compact, flags, header},
#define SIP_NAME(name, compact, flags, header) name,
#define SIP_COMPACT(name, compact, flags, header) compact,
#define SIP_FLAGS(name, compact, flags, header) flags,

// The rows stand in the order of SIPMessageHeader, so the header field of row n is n itself. Too
// many rows fail to compile, but too few would leave zeroed entries with null names at the end.
const SIPMsgHdrEntry SIPMsgHdrTable[SIPMessageHeaderCount] = {SIP_HEADER_ROWS(SIP_ROW)};
const char* const SIPMsgHdrs[SIPMessageHeaderCount] = {SIP_HEADER_ROWS(SIP_NAME)};
// The same row number works in every view: row 52 is "Via" here as "v", with the flags 0x0C.
const char* const SIPCompactMsgHdrs[SIPMessageHeaderCount] = {SIP_HEADER_ROWS(SIP_COMPACT)};
// 0x0C for Via is SIPHDR_LIST plus SIPHDR_PARAMS. SIPHDR_URI and SIPHDR_DISPLAY are masks of two
// bits, and no row sets both bits of either, so test them for a nonzero result and not for
// equality with the mask: From has 0x3A, and 0x3A & 0x03 is 0x02.
const uint16_t SIPMsgHdrFlags[SIPMessageHeaderCount] = {SIP_HEADER_ROWS(SIP_FLAGS)};

const char SIPSEP[] = "()<>@,;:\\\"/[]?={} \t";

// The results are string literals: they stay valid for the whole run and are not to be freed.
const char* SIPTransportText(SIPTransportType type) {
    switch (type) {
    case SIP_UDP:
        return "UDP";
    case SIP_TCP:
        return "TCP";
    case SIP_TLS:
        return "TLS";
    }
    // Reached by a value cast from some other number, such as 7; the result is thus never null.
    return "UNKNOWN";
}
