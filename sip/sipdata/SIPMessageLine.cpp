/*
 * Renders one line of an outgoing SIP message from the fields its callers set. Render empties the
 * text, has FieldsAllowed vet the fields and then takes one branch: a request line, nothing for a
 * status line, or a header line built in the switch of RenderMsgHdr. User parts and display names
 * pass through the escaping functions, so a quote in them is encoded rather than refused. Lines
 * also work through their owner: the request line stores the method name that a later CSeq line
 * writes, and Content-Length asks it for the body length, so the order of rendering matters.
 */
#include "sip/sipdata/SIPMessageLine.h"

#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPStackServices.h"

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved (alphanum and mark) and user-unreserved characters: what a user
// part may hold unescaped.
bool StaysInUserPart(char c) { return IsAlnum(c) || isIn(c, "-_.!~*'()&=+$,;?/"); }

// CR, LF and NUL end or split a line wherever they stand.
bool HoldsLineBreak(const SIPData& text) {
    for (char c : text.View()) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// What no URI holds and what would let it leave its angle brackets or its
// quoted neighbour.
bool FitsAsURIText(const SIPData& text) {
    for (char c : text.View()) {
        if (c == '<' || c == '>' || c == '"' || c == ' ' || c == '\t')
            return false;
    }
    return true;
}

// A comma outside a quoted string, which in Contact and Via would begin a
// further header element. Quoted strings are found as the header parser
// finds them in a list: a quote within angle brackets opens none, nor does
// one that never closes; a backslash escapes the character after it, in
// quotes or not, but for a last one, which has none.
bool HoldsListComma(const SIPData& text) {
    const int n = text.length();
    bool quoted = false;
    bool angle = false;
    int quoteAt = 0;
    for (int i = 0; i <= n; ++i) {
        // The loop runs one step past the end to notice a quote that never closed. It then goes
        // back to just after that quote and reads the rest as unquoted. With the text "a,b and its
        // only quote at 0, the first pass skips the comma and the second finds it. Each such
        // restart begins further right than the last, so the loop ends.
        if (i == n) {
            if (!quoted)
                break;
            quoted = false;
            i = quoteAt;
            continue;
        }
        char c = text[i];
        if (c == '\\' && i + 1 < n) {
            ++i;
        } else if (c == '"' && !angle) {
            quoted = !quoted;
            quoteAt = i;
        } else if (c == '<' && !quoted) {
            angle = true;
        } else if (c == '>' && !quoted) {
            angle = false;
        } else if (c == ',' && !quoted) {
            // Only quotes shield a comma; one between angle brackets still counts.
            return true;
        }
    }
    return false;
}

SIPData WithoutLineEnd(const SIPData& text) {
    int end = text.length();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return text.SubString(0, end);
}

int SchemeLength(const SIPData& uri) {
    if (uri.CompareNoCase("sip:", 4) == 0)
        return 4;
    if (uri.CompareNoCase("sips:", 5) == 0)
        return 5;
    return 0;
}


}  // namespace

// Each constructor sets one of method, header and response and leaves the other two at their
// "none" values, which is how Render tells the kinds of line apart.
SIPMessageLine::SIPMessageLine(SIPMessageTemplate* owner, SIPMethod method) : owner(owner), method(method) {}

SIPMessageLine::SIPMessageLine(SIPMessageTemplate* owner, SIPMessageHeader header) : owner(owner), header(header) {}

SIPMessageLine::SIPMessageLine(SIPMessageTemplate* owner, SIPResponseCode response)
    : owner(owner), response(response) {}

void SIPMessageLine::SetValue(int n) {
    // The number is kept twice: as decimal text for CSeq, Expires and Max-Forwards, and as an
    // integer that the template compares with the body length on a Content-Length line.
    value = n;
    valueStr = SIPData(n);
}

SIPData SIPMessageLine::EscapeUserPart(const SIPData& uri) {
    int start = SchemeLength(uri);
    // The last "@" ends the user part, so an earlier one is data and gets escaped: "sip:a@b@host"
    // becomes "sip:a%40b@host". An unescaped "@" in a URI parameter or header would therefore draw
    // the host into the user part.
    int at = start == 0 ? SIPData::npos : uri.Find_last_of(SIPData("@"));
    if (at == SIPData::npos || at < start)
        return uri;
    static const char hex[] = "0123456789ABCDEF";
    SIPData out = uri.SubString(0, start);
    for (int i = start; i < at; ++i) {
        char c = uri[i];
        // A "%" stays only when both hex digits come before the "@". In "sip:5%2@h" just one does,
        // so the "%" itself is escaped and the result is "sip:5%252@h". Text that is already
        // escaped passes unchanged, so escaping twice does no harm.
        bool escape = c == '%' && i + 2 < at && IsHex(uri[i + 1]) && IsHex(uri[i + 2]);
        if (StaysInUserPart(c) || escape) {
            out += c;
            continue;
        }
        // Where char is signed, a byte above 127 would be negative and its shifted value would
        // index outside the hex table.
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out + uri.SubString(at, SIPData::npos);
}

SIPData SIPMessageLine::EscapeQuoted(const SIPData& text) {
    SIPData out;
    for (char c : text.View()) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool SIPMessageLine::Render() {
    // Cleared before anything can fail, so a refused line never keeps the text of an earlier
    // rendering.
    text.Erase();
    // This has to come before FieldsAllowed, which would refuse the line for the CR or LF at its
    // end. Line breaks further inside the text are still refused.
    if (header == HDR_Contact)
        randStr = WithoutLineEnd(randStr);
    if (!FieldsAllowed())
        return false;
    if (method != SIP_NOMETHOD)
        return RenderMethod();
    if (response != RC_NoCode) {
        RenderResponse();
        return true;
    }
    return RenderMsgHdr();
}

bool SIPMessageLine::FieldsAllowed() {
    bool allowed = true;
    for (const SIPData* field : {&uri, &displayName, &randStr, &uriParamStr})
        allowed = allowed && !HoldsLineBreak(*field);
    // The URI is checked in its escaped form: a blank in the user part of a sip URI has become %20
    // and passes, while one in the host part refuses the line.
    allowed = allowed && FitsAsURIText(URI()) && FitsAsURIText(uriParamStr);
    // Their free text adds parameters to the one element.
    if (header == HDR_Contact || header == HDR_Via)
        allowed = allowed && !HoldsListComma(randStr);
    if (!allowed) {
        // Both tables are indexed only after a range check, because a line has a real value in at
        // most one of the two fields; a status line is traced as "line".
        const char* name = method >= 0 && method < SIPMethodCount        ? SIPMethods[method]
                           : header >= 0 && header < SIPMessageHeaderCount ? SIPMsgHdrs[header]
                                                                           : "line";
        SIPStackServices::Trace(
            0, "SIPMessageLine::Render %s refused: a field holds a character that may not stand there\n", name);
    }
    return allowed;
}

bool SIPMessageLine::RenderMethod() {
    if (method < SIP_INVITE || method > SIP_SUBSCRIBE)
        return true;
    // The name is left in the owner for the CSeq line, so the request line must be rendered before
    // it.
    owner->method = SIPMethods[method];
    text = owner->method + " " + URI() + " SIP/2.0\r\n";
    return true;
}

SIPData SIPMessageLine::QuotedDisplay(const char* sep) const {
    if (displayName.empty())
        return SIPData();
    return SIPData("\"") + EscapeQuoted(displayName) + "\"" + sep;
}

SIPData SIPMessageLine::NameAddr(bool blankBeforeBracket, bool withParams) const {
    SIPData out = QuotedDisplay("");
    // The blank is written even without a display name, so From and To then have two blanks after
    // the colon. With the name Bob, the URI sip:100@h and the parameter text ;x=1 the result is
    // "Bob" <sip:100@h;x=1>.
    out += blankBeforeBracket ? " <" : "<";
    out += URI();
    if (withParams)
        out += uriParamStr;
    out += ">";
    return out;
}

SIPData SIPMessageLine::Identity() const {
    if (uri.empty())
        return SIPData();
    return QuotedDisplay(" ") + "<" + URI() + ">";
}

bool SIPMessageLine::RenderMsgHdr() {
    const bool udp = owner->transport == SIP_UDP;
    SIPData line;
    switch (header) {
    case HDR_Accept:
    case HDR_Alert_Info:
    case HDR_Call_ID:
    case HDR_Call_Info:
    case HDR_Content_Type:
    case HDR_Event:
    case HDR_Replaces:
    case HDR_Subscription_State:
    case HDR_P_Called_Party_ID:
    case HDR_Privacy:
        line = SIPData(SIPMsgHdrs[header]) + ": " + randStr;
        break;
    case HDR_Allow:
        line = SIPData("Allow: ") + SIPStackServices::kAllow;
        break;
    case HDR_Authorization:
    case HDR_Proxy_Authorization:
        line = SIPData(SIPMsgHdrs[header]) + ": Digest " + randStr;
        break;
    case HDR_Contact:
        // The wildcard stands alone: no brackets, transport, q value or free text may follow it.
        if (uri == "*") {
            line = "Contact: *";
            break;
        }
        // The free text is joined directly to q=1, so it must bring its own leading semicolon.
        line = SIPData("Contact: <") + URI() + (udp ? ";transport=udp>;q=1" : ";transport=tcp>;q=1") + randStr;
        break;
    // The length comes from the owner, not from this line's value. The blank line is written here
    // too, so a header line added after this one would land in the body.
    case HDR_Content_Length:
        // It closes the header block.
        text = SIPData("Content-Length: ") + SIPData(owner->AttachedBodyLength()) + "\r\n\r\n";
        return true;
    case HDR_CSeq:
        line = SIPData("CSeq: ") + valueStr + " " + owner->method;
        break;
    case HDR_Date:
        line = SIPStackServices::DateString();
        break;
    case HDR_Diversion:
        line = SIPData("Diversion: ") + NameAddr(true, false) + randStr;
        break;
    case HDR_Expires:
    case HDR_Max_Forwards:
        line = SIPData(SIPMsgHdrs[header]) + ": " + valueStr;
        break;
    case HDR_From:
    case HDR_To:
        line = SIPData(SIPMsgHdrs[header]) + ": " + NameAddr(true, true);
        if (boolVal) {
            // A tag supplied by the caller is used as it is. A generated one stays in randStr, so
            // rendering the line again gives the same tag.
            if (randStr.empty())
                randStr = SIPStackServices::Tag();
            line += ";tag=";
            line += randStr;
        }
        break;
    case HDR_Refer_To:
        line = SIPData("Refer-To:  <") + URI() + uriParamStr + ">";
        break;
    case HDR_Referred_By:
        line = SIPData("Referred-By: <") + URI() + ">";
        break;
    case HDR_Remote_Party_ID:
        // Here randStr is a switch and is not written out: exactly "privacy" selects full privacy,
        // anything else turns it off.
        line = SIPData("Remote-Party-ID: ") + Identity() +
               (randStr == "privacy" ? ";party=calling;screen=yes;privacy=full"
                                     : ";party=calling;screen=yes;privacy=off");
        break;
    case HDR_Route:
        line = SIPData("Route: <") + URI() + ">";
        break;
    case HDR_Supported:
        line = SIPData("Supported: ") + SIPStackServices::kSupported;
        break;
    case HDR_User_Agent:
        line = SIPData("User-Agent: ") + SIPStackServices::GetUserAgent();
        break;
    case HDR_Via:
        line = SIPData(udp ? "Via: SIP/2.0/UDP " : "Via: SIP/2.0/TCP ") + uri + randStr +
               ";branch=" + SIPStackServices::Branch();
        break;
    case HDR_P_Access_Network_Info:
        line = SIPData("P-Access-Network-Info: IEEE-802.11a; \"") + EscapeQuoted(randStr) + "\"";
        break;
    case HDR_P_Asserted_Identity:
    case HDR_P_Preferred_Identity:
        line = SIPData(SIPMsgHdrs[header]) + ": " + (uri.empty() ? randStr : Identity());
        break;
    // A kind without a rendering succeeds with empty text, so it adds nothing to the message and
    // does not stop it.
    default:
        return true;
    }
    text = line + "\r\n";
    return true;
}
