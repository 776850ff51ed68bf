#include "sip/sipdata/SIPMsgHdr.h"

#include "sip/sipdata/SIPStackServices.h"

#include <algorithm>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(std::string_view text, size_t i) {
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return i;
}

// A token of the sent-protocol: up to a blank or one of stops. It reads no
// further than the token, however long the rest of the value is.
size_t TokenEnd(std::string_view text, size_t i, std::string_view stops) {
    for (; i < text.size() && !IsBlank(text[i]); ++i) {
        for (char stop : stops) {
            if (text[i] == stop)
                return i;
        }
    }
    return i;
}

// The closing double quote of a quoted string that opens at open, or npos.
size_t ClosingQuote(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

// The ">" that closes the angle bracket at open, or npos, as the list reader
// finds it: a backslash escapes the character after it.
size_t ClosingBracket(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        else if (text[i] == '>')
            return i;
    }
    return std::string_view::npos;
}

bool IsNoCase(std::string_view text, std::string_view word) {
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
        if (c != word[i])
            return false;
    }
    return true;
}

// word is upper case.
SIPTransportType TransportOf(std::string_view text) {
    if (IsNoCase(text, "TCP"))
        return SIP_TCP;
    if (IsNoCase(text, "TLS"))
        return SIP_TLS;
    return SIP_UDP;
}

}  // namespace

SIPRegistry& SIPMsgHdr::Registry() {
    // Never destroyed, so that headers of static objects may outlive it.
    static SIPRegistry* registry = new SIPRegistry();
    return *registry;
}

void SIPMsgHdr::Register() {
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

SIPMsgHdr::SIPMsgHdr(const SIPData& name, const SIPData& value, SIPMessageHeader kind)
    : name(name), value(value), kind(kind) {
    Register();
}

SIPMsgHdr::SIPMsgHdr(const SIPData& name, SIPData&& value, SIPMessageHeader kind)
    : name(name), value(std::move(value)), kind(kind) {
    Register();
}

SIPMsgHdr::~SIPMsgHdr() { Registry().Remove(registryLink_); }

bool SIPMsgHdr::Parse(bool) {
    if (parsed_)
        return parseResult_;
    parsed_ = true;
    if (kind == HDR_Via && !ParseVia()) {
        parseResult_ = false;
        return false;
    }
    if ((flags & SIPHDR_URI) != 0)
        ParseNameAddr(TrimBlanks(value.Text().View()), true);
    if (!value.Text().empty() && (flags & SIPHDR_PARAMS) != 0)
        ParseParameters();
    if (kind == HDR_Via) {
        SIPData maddr = GetParamValue("maddr");
        if (!maddr.empty())
            address = maddr;
    }
    return true;
}

bool SIPMsgHdr::ParseValue(std::string_view text) {
    if (parsed_ || kind == HDR_Via || (flags & SIPHDR_URI) == 0 || !value.Text().empty()) {
        value.SetText(SIPData(text));
        return Parse();
    }
    parsed_ = true;
    ParseNameAddr(TrimBlanks(text), false);
    if (!value.Text().empty() && (flags & SIPHDR_PARAMS) != 0)
        ParseParameters();
    return true;
}

// sent-protocol = name SLASH version SLASH transport, SLASH allowing blanks
// around it; then sent-by = host [ ":" port ], blanks allowed around ":".
bool SIPMsgHdr::ParseVia() {
    std::string_view v = value.Text().View();
    size_t i = SkipBlanks(v, 0);
    size_t end = TokenEnd(v, i, "/;,");
    if (end == i)
        return false;
    for (int slash = 0; slash < 2; ++slash) {
        i = SkipBlanks(v, end);
        if (i >= v.size() || v[i] != '/')
            return false;
        i = SkipBlanks(v, i + 1);
        end = TokenEnd(v, i, "/;,");
        if (end == i)
            return false;
    }
    std::string_view transportWord = v.substr(i, end - i);
    transportText.Assign(transportWord);
    i = SkipBlanks(v, end);
    if (i < v.size() && v[i] == '[') {
        size_t close = v.find(']', i);
        if (close == std::string_view::npos)
            return false;
        end = close + 1;
    } else {
        end = TokenEnd(v, i, ":;,");
    }
    std::string_view host = end > i ? v.substr(i, end - i) : std::string_view();
    sentByHost.Assign(host);
    if (host.empty())
        return false;
    sentBy = sentByHost;
    i = SkipBlanks(v, end);
    std::string_view sentPort;
    if (i < v.size() && v[i] == ':') {
        i = SkipBlanks(v, i + 1);
        end = i;
        while (end < v.size() && v[end] >= '0' && v[end] <= '9')
            ++end;
        sentPort = v.substr(i, end - i);
        if (sentPort.empty() || sentPort.size() > 5 || SIPData(sentPort).ConvertLong() > 65535)
            return false;
    }
    if (!sentPort.empty()) {
        sentBy += ':';
        sentBy.Append(sentPort.data(), static_cast<int>(sentPort.size()));
    }
    transport = TransportOf(transportWord);
    address = sentByHost;
    if (sentPort.empty())
        port = "5060";
    else
        port.Assign(sentPort);
    return true;
}

void SIPMsgHdr::ParseNameAddr(std::string_view v, bool held) {
    constexpr size_t npos = std::string_view::npos;
    auto keepWhole = [&] {
        if (!held)
            value.SetText(SIPData(v));
    };
    bracketed = true;
    size_t from = 0;
    if ((flags & SIPHDR_DISPLAY) != 0) {
        if (!v.empty() && v[0] == '"') {
            size_t close = ClosingQuote(v, 0);
            // A display name that never ends leaves nothing to take apart:
            // the value stays whole, to be rendered as it came.
            if (close == npos) {
                keepWhole();
                return;
            }
            displayName.Assign(v.substr(1, close - 1));
            from = close + 1;
        } else {
            size_t lt = FindOutsideQuotes(v, '<');
            if (lt != npos)
                displayName.Assign(TrimBlanks(v.substr(0, lt)));
            displayQuoted = false;
        }
    }
    // The brackets are found as the list reader finds them: one within a
    // quoted string opens no URI, and an escaped one closes none.
    size_t lt = FindOutsideQuotes(v, '<', from);
    size_t gt = lt == npos ? npos : ClosingBracket(v, lt);
    if (gt != npos)
        uriText.Assign(TrimEscapedBlanks(TrimBlanks(v.substr(lt + 1, gt - lt - 1)), v));
    if (uriText.empty()) {
        // A bare URI has no display name in front of it.
        bracketed = false;
        displayName.Erase();
        uriText.Assign(TrimBlanks(v.substr(0, v.find(';'))));
    }
    if (!uriText.empty())
        uri.reset(GenericURI::Parse(uriText));
    if (!uri) {
        uriText.Erase();
        keepWhole();
        return;
    }
    // v views the value text, which gets its new text from a copy. What
    // follows the URI is its parameters; anything before the first ';' (a
    // stray ',' of an unbalanced quote, say) belongs to no part and is not
    // kept, as for a bare URI. That ';' is found as the list reader finds a
    // comma, so that what is left out holds no quote that one kept would close.
    size_t semi = bracketed ? FindOutsideQuotes(v, ';', gt + 1) : v.find(';');
    value.SetText(semi == npos ? SIPData() : SIPData(v.substr(semi)));
}

void SIPMsgHdr::ParseParameters() {
    std::string_view v = value.Text().View();
    size_t start = 0;
    if (!uri) {
        // A URI that did not parse leaves the whole value; its parameters
        // follow the closing bracket when there is one.
        size_t gt = v.find('>');
        if (gt != std::string_view::npos)
            start = gt + 1;
    }
    size_t semi = v.find(';', start);
    if (semi == std::string_view::npos)
        return;
    SIPMHBody::GenerateSIPParameters(v.substr(semi + 1), ';', &parameters);
}

void SIPMsgHdr::AppendValue(SIPData& out) const {
    if (renderFromParts) {
        // A display name goes out in the form it came in: a token form may
        // hold characters that a quoted string would have to escape.
        if (!displayName.empty() && !uriText.empty()) {
            if (displayQuoted)
                out += '"';
            out += displayName;
            out += displayQuoted ? "\" " : " ";
        }
        if (!uriText.empty()) {
            if (bracketed)
                out += '<';
            out += uriText;
            if (bracketed)
                out += '>';
        }
    }
    out += value.Text();
}

void SIPMsgHdr::Render(SIPData* dst, bool whole) {
    bool joined = continuation && renderFromParts && !whole;
    if (dst == nullptr) {
        SIPData line;
        Render(&line, whole);
        SIPStackServices::Trace(0, "%s \r\n", line.c_str());
        return;
    }
    if (joined) {
        *dst += ',';
    } else {
        *dst += name;
        *dst += ": ";
    }
    AppendValue(*dst);
}

SIPMsgHdr* SIPMsgHdr::Duplicate() {
    SIPData rendered;
    Render(&rendered, true);
    auto* copy = new SIPMsgHdr(kind);
    copy->fullText = rendered;
    copy->renderFromParts = renderFromParts;
    int colon = rendered.Find(":");
    copy->name = rendered.SubString(0, colon);
    copy->value.SetText(colon == SIPData::npos ? SIPData() : rendered.SubString(colon + 1, SIPData::npos).RemoveBlanks());
    copy->continuation = continuation;
    copy->flags = flags;
    copy->Parse();
    return copy;
}

void SIPMsgHdr::SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    this->address = address;
    this->port = port;
    this->transport = transport;
}

void SIPMsgHdr::AddParam(const SIPData& name, const SIPData& value) {
    SIPData text = this->value.Text() + ";" + name;
    if (!value.empty())
        text += SIPData("=") + value;
    this->value.SetText(text);
    (new SIPParameter(name, value))->AppendTo(parameters);
}

void SIPMsgHdr::RemoveParam(SIPParameter* p) {
    SIPData text(value.Text());
    parameters.Remove(p, text);
    value.SetText(text);
}

void SIPMsgHdr::RemoveParams(const SIPData& name, const SIPData* match) {
    SIPData text(value.Text());
    parameters.RemoveAll(name, match, text);
    value.SetText(text);
}

void SIPMsgHdr::StripParamFromBody(const SIPParameter* p) {
    if (p == nullptr)
        return;
    SIPData text(value.Text());
    p->StripFrom(text);
    value.SetText(text);
}
