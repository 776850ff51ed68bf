#pragma once
// The SIP name tables: methods, response codes, headers with their compact
// forms and syntax flags, and the separator characters of header values.
// The enumerations are the rows of their tables. Constant data, shared by
// every thread; usable before the SIP stack object exists.

#include <cstdint>

enum SIPMethod : int {
    SIP_INVITE = 0,
    SIP_ACK = 1,
    SIP_OPTIONS = 2,
    SIP_BYE = 3,
    SIP_CANCEL = 4,
    SIP_REGISTER = 5,
    SIP_REFER = 6,
    SIP_NOTIFY = 7,
    SIP_SUBSCRIBE = 8,
    SIP_PRACK = 9,
    SIP_MESSAGE = 10,
    SIP_INFO = 11,
    SIP_NOMETHOD = 13,  // a method outside the table, or no request line
};
const int SIPMethodCount = 12;

enum SIPResponseCode : int {
    RC_100 = 0, RC_180, RC_181, RC_182, RC_183,
    RC_200, RC_202,
    RC_300, RC_301, RC_302, RC_305, RC_380,
    RC_400, RC_401, RC_402, RC_403, RC_404, RC_405, RC_406, RC_407, RC_408, RC_410, RC_413,
    RC_414, RC_415, RC_416, RC_420, RC_421, RC_422, RC_423, RC_480, RC_481, RC_482, RC_483,
    RC_484, RC_485, RC_486, RC_487, RC_488, RC_489, RC_491, RC_493,
    RC_500, RC_501, RC_502, RC_503, RC_504, RC_505, RC_513,
    RC_600, RC_603, RC_604, RC_606,
    RC_NoCode = 53,  // no code, or none yet
};
const int SIPResponseCodeCount = 54;

enum SIPMessageHeader : int {
    HDR_Accept_Encoding = 0, HDR_Accept_Language, HDR_Accept, HDR_Alert_Info, HDR_Allow,
    HDR_Allow_Events, HDR_Authentication_Info, HDR_Authorization, HDR_Call_ID, HDR_Call_Info,
    HDR_Contact, HDR_Content_Disposition, HDR_Content_Encoding, HDR_Content_Language,
    HDR_Content_Length, HDR_Content_Type, HDR_CSeq, HDR_Date, HDR_Diversion, HDR_Error_Info,
    HDR_Event, HDR_Expires, HDR_From, HDR_In_Reply_To, HDR_Max_Forwards, HDR_MIME_Version,
    HDR_Min_Expires, HDR_Min_SE, HDR_Organization, HDR_Priority, HDR_Proxy_Authenticate,
    HDR_Proxy_Authorization, HDR_Proxy_Require, HDR_Reason, HDR_Record_Route, HDR_Refer_To,
    HDR_Referred_By, HDR_Remote_Party_ID, HDR_Replaces, HDR_Reply_To, HDR_Require,
    HDR_Retry_After, HDR_Route, HDR_Server, HDR_Session_Expires, HDR_Subject,
    HDR_Subscription_State, HDR_Supported, HDR_Timestamp, HDR_To, HDR_Unsupported,
    HDR_User_Agent, HDR_Via, HDR_Warning, HDR_WWW_Authenticate, HDR_P_Access_Network_Info,
    HDR_P_Called_Party_ID, HDR_P_Asserted_Identity, HDR_P_Preferred_Identity, HDR_Privacy,
    HDR_NoHeader = 60,
};
const int SIPMessageHeaderCount = 61;

enum SIPTransportType : int { SIP_UDP = 0, SIP_TCP = 1, SIP_TLS = 2 };
enum SIPMsgType : int { SIP_REQUEST = 0, SIP_RESPONSE = 1 };

// Bits of SIPMsgHdrFlags.
const uint16_t SIPHDR_URI = 0x03;        // the value carries a URI
const uint16_t SIPHDR_LIST = 0x04;       // a comma-separated list, one header per element
const uint16_t SIPHDR_PARAMS = 0x08;     // parameters follow the main part
const uint16_t SIPHDR_DISPLAY = 0x60;    // a display name may stand before the URI

extern const char SIPVERSION[];
extern const char* const SIPMethods[SIPMethodCount];
extern const char* const SIPStatusCode[SIPResponseCodeCount];
extern const char* const SIPReasonPhrase[SIPResponseCodeCount];
extern const char* const SIPMsgHdrs[SIPMessageHeaderCount];
extern const char* const SIPCompactMsgHdrs[SIPMessageHeaderCount];
extern const uint16_t SIPMsgHdrFlags[SIPMessageHeaderCount];
// ( ) < > @ , ; : backslash " / [ ] ? = { } space and tab.
extern const char SIPSEP[];
const int SIPSEPCount = 19;

// One row of the header table as the lookups hand it out.
struct SIPMsgHdrEntry {
    const char* name;
    const char* compact;  // "" where the header has none
    uint16_t flags;
    SIPMessageHeader header;
};
extern const SIPMsgHdrEntry SIPMsgHdrTable[SIPMessageHeaderCount];

// "UDP", "TCP", "TLS", or "UNKNOWN" for any other value.
const char* SIPTransportText(SIPTransportType type);
