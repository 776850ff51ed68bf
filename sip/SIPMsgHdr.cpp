/*
 * Holds one SIP header as a name, a value text and the parts taken out of that value. Construction
 * enters the header in a shared registry and looks up, by kind, which parts it has. Parse then
 * works once and in a fixed order, since taking out the URI shortens the value from which the
 * parameters are read. Render puts display name and URI back in front of the remaining value.
 * Changes to parameters must reach that text, because Render does not look at the parameter list.
 */
#include "sip/SIPMsgHdr.h"

#include "sip/SIP.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int SkipBlanks(const SIPData& text, int i) {
    while (i < text.length() && IsBlank(text[i]))
        ++i;
    return i;
}

// A token of the sent-protocol: up to a blank or one of stops.
int TokenEnd(const SIPData& text, int i, const char* stops) {
    while (i < text.length() && !IsBlank(text[i]) && !isIn(text[i], stops))
        ++i;
    return i;
}

// The closing double quote of a quoted string that opens at open, or npos.
int ClosingQuote(const SIPData& text, int open) {
    for (int i = open + 1; i < text.length(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return SIPData::npos;
}

SIPTransportType TransportOf(const SIPData& text) {
    if (IsEqualNoCase(text, SIPData("TCP")))
        return SIP_TCP;
    if (IsEqualNoCase(text, SIPData("TLS")))
        return SIP_TLS;
    // Any other token counts as UDP; transportText still holds what was received.
    return SIP_UDP;
}

}  // namespace

// Built on first use, so a header constructed during static initialisation finds it ready.
SIPRegistry& SIPMsgHdr::Registry() {
    // Never destroyed, so that headers of static objects may outlive it.
    static SIPRegistry* registry = new SIPRegistry();
    return *registry;
}

void SIPMsgHdr::Register() {
    // The kind must be set before this runs. One outside the table gets no flags, so no URI or
    // parameters are taken out of its value.
    flags = (kind >= 0 && kind < SIPMessageHeaderCount) ? SIPMsgHdrFlags[kind] : 0;
    Registry().Add(registryLink_, this);
}

SIPMsgHdr::SIPMsgHdr(SIPMessageHeader kind) : value(SIPData()), kind(kind) { Register(); }

SIPMsgHdr::SIPMsgHdr(const char* name, int value, SIPMessageHeader kind)
    : SIPMsgHdr(SIPData(name), SIPData(value), kind) {}

SIPMsgHdr::SIPMsgHdr(const char* name, const char* value, SIPMessageHeader kind)
    : SIPMsgHdr(SIPData(name), SIPData(value), kind) {}

SIPMsgHdr::SIPMsgHdr(const char* name, const SIPData& value, SIPMessageHeader kind)
    : SIPMsgHdr(SIPData(name), value, kind) {}

// The other constructors that take a name delegate to this one, so a header is registered once.
SIPMsgHdr::SIPMsgHdr(const SIPData& name, const SIPData& value, SIPMessageHeader kind)
    : name(name), value(value), kind(kind) {
    Register();
}

SIPMsgHdr::~SIPMsgHdr() { Registry().Remove(registryLink_); }

bool SIPMsgHdr::Parse(bool) {
    // A second pass would look for the URI in a value that no longer holds it, so the first result
    // is kept. A value set later is not parsed again.
    if (parsed_)
        return parseResult_;
    parsed_ = true;
    // Only a malformed Via makes Parse fail; a URI that cannot be read still returns true.
    if (kind == HDR_Via && !ParseVia()) {
        parseResult_ = false;
        return false;
    }
    if ((flags & SIPHDR_URI) != 0)
        ParseNameAddr();
    if (!value.Text().empty() && (flags & SIPHDR_PARAMS) != 0)
        ParseParameters();
    if (kind == HDR_Via) {
        // The parameter overrides the address that ParseVia took from sent-by, so this has to
        // follow ParseParameters. sentByHost keeps the original host.
        SIPData maddr = GetParamValue("maddr");
        if (!maddr.empty())
            address = maddr;
    }
    return true;
}

// sent-protocol = name SLASH version SLASH transport, SLASH allowing blanks
// around it; then sent-by = host [ ":" port ], blanks allowed around ":".
bool SIPMsgHdr::ParseVia() {
    // "SIP / 2.0 / UDP host : 5070;branch=x" gives transport text "UDP", sentBy "host:5070" and
    // port "5070". The value itself is left whole.
    const SIPData& v = value.Text();
    int i = SkipBlanks(v, 0);
    int end = TokenEnd(v, i, "/;,");
    if (end == i)
        return false;
    // The first round passes over the version and the second stops on the transport; an empty
    // token fails in either.
    for (int slash = 0; slash < 2; ++slash) {
        i = SkipBlanks(v, end);
        if (i >= v.length() || v[i] != '/')
            return false;
        i = SkipBlanks(v, i + 1);
        end = TokenEnd(v, i, "/;,");
        if (end == i)
            return false;
    }
    transportText = v.SubString(i, end);
    i = SkipBlanks(v, end);
    // An IPv6 address holds colons of its own, so it runs to its closing bracket, and the brackets
    // stay part of the host.
    if (i < v.length() && v[i] == '[') {
        int close = v.Find("]", 0, i);
        if (close == SIPData::npos)
            return false;
        end = close + 1;
    } else {
        end = TokenEnd(v, i, ":;,");
    }
    sentByHost = v.SubString(i, end);
    if (sentByHost.empty())
        return false;
    sentBy = sentByHost;
    i = SkipBlanks(v, end);
    SIPData sentPort;
    if (i < v.length() && v[i] == ':') {
        i = SkipBlanks(v, i + 1);
        end = i;
        while (end < v.length() && v[end] >= '0' && v[end] <= '9')
            ++end;
        sentPort = v.SubString(i, end);
        // The length is tested before the conversion, so the number stays small; "99999" passes
        // that test and fails the range.
        if (sentPort.empty() || sentPort.length() > 5 || sentPort.ConvertLong() > 65535)
            return false;
        sentBy += SIPData(":") + sentPort;
    }
    transport = TransportOf(transportText);
    address = sentByHost;
    // Only port gets the default; sentBy stays without one.
    port = sentPort.empty() ? SIPData("5060") : sentPort;
    return true;
}

// Splits the value into display name, URI and rest: "Desk" in quotes followed by <sip:d@h>;tag=1
// leaves ";tag=1" as the value. All cutting is done on a copy, so an early return keeps the value
// whole.
void SIPMsgHdr::ParseNameAddr() {
    SIPData v(value.Text());
    v.RemoveBlanks();
    bracketed = true;
    int from = 0;
    if ((flags & SIPHDR_DISPLAY) != 0) {
        if (v[0] == '"') {
            int close = ClosingQuote(v, 0);
            // A display name that never ends leaves nothing to take apart:
            // the value stays whole, to be rendered as it came.
            if (close == SIPData::npos)
                return;
            displayName = v.SubString(1, close);
            from = close + 1;
        } else {
            int lt = v.Find("<");
            if (lt != SIPData::npos)
                displayName = v.SubString(0, lt).RemoveBlanks();
            displayQuoted = false;
        }
    }
    // The search starts behind a quoted display name, where a "<" would be plain text.
    int lt = v.Find("<", 0, from);
    int gt = lt == SIPData::npos ? SIPData::npos : v.Find(">", 0, lt);
    if (gt != SIPData::npos)
        uriText = v.SubString(lt + 1, gt).RemoveBlanks();
    if (uriText.empty()) {
        // A bare URI has no display name in front of it.
        bracketed = false;
        displayName.Erase();
        // Without brackets the first semicolon ends the URI, and what follows belongs to the
        // header: sip:d@h;tag=1 leaves ";tag=1".
        int semi = v.Find(";");
        uriText = v.SubString(0, semi).RemoveBlanks();
    }
    if (!uriText.empty())
        uri.reset(GenericURI::Parse(uriText));
    if (!uri) {
        // The value is still whole here. With uriText empty, Render adds neither URI nor display
        // name, so nothing goes out twice.
        uriText.Erase();
        return;
    }
    if (bracketed) {
        value.SetText(v.SubString(gt + 1, SIPData::npos).RemoveBlanks());
        return;
    }
    int semi = v.Find(";");
    value.SetText(semi == SIPData::npos ? SIPData() : v.SubString(semi, SIPData::npos));
}

void SIPMsgHdr::ParseParameters() {
    const SIPData& v = value.Text();
    int start = 0;
    // Semicolons inside the brackets belong to the URI, not to the header.
    if (!uri) {
        // A URI that did not parse leaves the whole value; its parameters
        // follow the closing bracket when there is one.
        int gt = v.Find(">");
        if (gt != SIPData::npos)
            start = gt + 1;
    }
    int semi = v.Find(";", 0, start);
    if (semi == SIPData::npos)
        return;
    SIPData text = v.SubString(semi + 1, SIPData::npos);
    // The list is a second view of the parameters; their text also stays in the value.
    SIPMHBody::GenerateSIPParameters(text, ";", &parameters);
}

void SIPMsgHdr::Render(SIPData* dst, bool whole) {
    fullText = name;
    fullText += ": ";
    // Marks where the value begins, so that a joined header can go out without its name.
    int valueStart = fullText.length();
    if (renderFromParts) {
        // A display name goes out in the form it came in: a token form may
        // hold characters that a quoted string would have to escape.
        if (!displayName.empty() && !uriText.empty()) {
            if (displayQuoted)
                fullText += '"';
            fullText += displayName;
            fullText += displayQuoted ? "\" " : " ";
        }
        if (!uriText.empty()) {
            if (bracketed)
                fullText += '<';
            fullText += uriText;
            if (bracketed)
                fullText += '>';
        }
    }
    fullText += value.Text();
    // A continuation shares the line of the header before it and adds only a comma and its value.
    // Passing whole forces the name out as well.
    bool joined = continuation && renderFromParts && !whole;
    if (dst == nullptr) {
        SIP::Trace(0, "%s \r\n", joined ? (SIPData(",") + fullText.SubString(valueStart, SIPData::npos)).c_str()
                                          : fullText.c_str());
        return;
    }
    if (joined) {
        *dst += ',';
        dst->Append(fullText.c_str() + valueStart, fullText.length() - valueStart);
        return;
    }
    *dst += fullText;
}

// Copies by rendering and parsing again, so the copy gets a URI and parameters of its own. The
// caller owns it.
SIPMsgHdr* SIPMsgHdr::Duplicate() {
    SIPData rendered;
    Render(&rendered, true);
    auto* copy = new SIPMsgHdr(kind);
    copy->fullText = rendered;
    copy->renderFromParts = renderFromParts;
    // The first colon ends the name; later ones, as in "sip:", belong to the value.
    int colon = rendered.Find(":");
    copy->name = rendered.SubString(0, colon);
    copy->value.SetText(colon == SIPData::npos ? SIPData() : rendered.SubString(colon + 1, SIPData::npos).RemoveBlanks());
    copy->continuation = continuation;
    // Parse reads the flags, so they must be in place before it runs.
    copy->flags = flags;
    copy->Parse();
    return copy;
}

// Replaces the values that ParseVia may have set; the value text, and so the rendered header, does
// not change.
void SIPMsgHdr::SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    this->address = address;
    this->port = port;
    this->transport = transport;
}

void SIPMsgHdr::AddParam(const SIPData& name, const SIPData& value) {
    // The text is what Render sends and the list is what lookups read, so both are extended. An
    // empty value adds the bare name, such as ";lr".
    SIPData text = this->value.Text() + ";" + name;
    if (!value.empty())
        text += SIPData("=") + value;
    this->value.SetText(text);
    parameters.Append(new SIPParameter(name, value));
}

void SIPMsgHdr::RemoveParam(SIPParameter* p) {
    SIPData text(value.Text());
    // Deletes p as well as cutting it from the text, so the caller must not use it afterwards.
    parameters.Remove(p, text);
    value.SetText(text);
}

// A null match removes the parameters of that name whatever their value.
void SIPMsgHdr::RemoveParams(const SIPData& name, const SIPData* match) {
    SIPData text(value.Text());
    parameters.RemoveAll(name, match, text);
    value.SetText(text);
}

// Changes only the text: the entry stays in the list and p stays alive.
void SIPMsgHdr::StripParamFromBody(const SIPParameter* p) {
    if (p == nullptr)
        return;
    SIPData text(value.Text());
    p->StripFrom(text);
    value.SetText(text);
}
