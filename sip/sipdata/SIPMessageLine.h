#pragma once
// SIPMessageLine: one line of a message being composed: a request line, a
// header line or a status line, with the fields its rendering is made of (a
// URI, a display name, a free text, a URI parameter text, a number and a
// flag). Every field is checked as it is rendered: a CR, LF or NUL in any of
// them, a URI text that could leave its angle brackets, or a comma that
// would begin another Contact or Via element refuses the line, so that no
// value taken from a peer or the directory can add a header or a parameter
// of its own. Display names go out as quoted strings with their quotes and
// backslashes escaped (callers give them unescaped), and the user part of a
// sip or sips URI percent-escaped (embedded URI headers must come escaped,
// as URIs require). Owned by its template; call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class SIPMessageTemplate;

class SIPMessageLine : public OSListObj {
public:
    SIPMessageLine(SIPMessageTemplate* owner, SIPMethod method);
    SIPMessageLine(SIPMessageTemplate* owner, SIPMessageHeader header);
    SIPMessageLine(SIPMessageTemplate* owner, SIPResponseCode response);

    void SetURI(const SIPData& value) { uri = value; }
    void SetURI(const char* value) { uri = value; }
    void SetDisplayName(const SIPData& value) { displayName = value; }
    void SetDisplayName(const char* value) { displayName = value; }
    void SetRandStr(const SIPData& value) { randStr = value; }
    void SetRandStr(const char* value) { randStr = value; }
    void SetURIParamStr(const SIPData& value) { uriParamStr = value; }
    void SetURIParamStr(const char* value) { uriParamStr = value; }
    void SetValue(int n);
    void SetBoolVal(bool b) { boolVal = b; }

    // Renders text: a request line, a header line, or nothing for a status
    // line, an unsupported method or a header kind without a rendering.
    // False, text empty, when a field may not stand in the line. A Contact
    // line's free text first loses any line end of its own; a From or To
    // line asked for a tag keeps the tag it makes in randStr.
    bool Render();

    // The user part of a sip or sips URI percent-escaped: every character
    // other than the unreserved and user-unreserved ones and a "%" that
    // begins an escape. Other texts come back unchanged.
    static SIPData EscapeUserPart(const SIPData& uri);
    // The text as the inside of a quoted string: quotes and backslashes
    // escaped.
    static SIPData EscapeQuoted(const SIPData& text);

    SIPMessageTemplate* owner;
    SIPMethod method = SIP_NOMETHOD;
    SIPResponseCode response = RC_NoCode;
    SIPMessageHeader header = HDR_NoHeader;
    SIPData text;
    SIPData uri;
    SIPData displayName;
    SIPData randStr;
    SIPData uriParamStr;
    SIPData valueStr;
    int32_t value = 0;
    bool boolVal = false;  // From, To: ask for a tag

private:
    bool RenderMethod();
    bool RenderMsgHdr();
    void RenderResponse() {}
    // The fields that go into this line checked; false, traced, when one
    // holds what it may not.
    bool FieldsAllowed();
    // The URI as it is written: its user part escaped.
    SIPData URI() const { return EscapeUserPart(uri); }
    // A quoted display name, when there is one, and then sep.
    SIPData QuotedDisplay(const char* sep) const;
    // The "[D] <U[P]>" form of From, To and the identity headers.
    SIPData NameAddr(bool blankBeforeBracket, bool withParams) const;
    SIPData Identity() const;
};
