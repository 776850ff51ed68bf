/*
 * Turns a URI's text into scheme, user, host, port, parameters and embedded headers, and writes
 * text again from those parts. The static GenericURI::Parse picks the class from the leading
 * scheme and runs its virtual Parse, which fills the fields that Render, Duplicate and the lookups
 * then read. The received text is kept beside the parts, and ParamsFrom computes its offset from
 * that text. Embedded headers are parsed through a scratch SIPMessage, under a depth count that
 * lasts across nested parses on the thread.
 */
#include "sip/sipdata/GenericURI.h"

#include "common/DottedIPv4.h"
#include "sip/sipdata/SIPMHBody.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPStackServices.h"

#include <algorithm>

namespace {

// Embedded headers may carry URIs with embedded headers of their own; only
// the outermost level is taken apart, so that a crafted URI cannot recurse.
thread_local int header_depth = 0;

bool IsDottedIPv4(const SIPData& host) {
    uint32_t address = 0;
    return ReadDottedIPv4(host.c_str(), static_cast<std::size_t>(host.length()), &address);
}


// The "@" that ends the user info, or npos. A user part may hold "?" and
// ";", so the host follows the last "@"; only when an "@" stands before the
// first "?" does the search end there, so that a peer's unescaped "@" in an
// embedded header (a Replaces call-id) stays in the header.
size_t UserInfoEnd(std::string_view uri, size_t from) {
    // In "sip:bob@host?Replaces=a@b" with from 4, query is 12 and the search backwards from there
    // gives 7, so the "@" at 23 is never considered.
    size_t query = uri.find('?', from);
    size_t at = query == std::string_view::npos ? uri.rfind('@') : uri.rfind('@', query);
    if (at != std::string_view::npos && at >= from && (query == std::string_view::npos || at < query))
        return at;
    // In "sip:a?b@host" no "@" stands before the "?" at 5, so the last one, at 7, ends the user
    // info and the "?" belongs to the user. The test against from rejects an "@" inside the
    // scheme.
    at = uri.rfind('@');
    return (at != std::string_view::npos && at >= from) ? at : std::string_view::npos;
}

// text begins with scheme (lower case), ignoring ASCII case.
bool HasScheme(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
        if (c != scheme[i])
            return false;
    }
    return true;
}

}  // namespace

GenericURI* GenericURI::Parse(const SIPData& text) {
    GenericURI* uri = nullptr;
    std::string_view v = text.View();
    // The colon is part of the match, so "sips:" fails the first test at its fourth letter and
    // needs the second.
    if (HasScheme(v, "sip:") || HasScheme(v, "sips:"))
        uri = new SIPURI(text);
    else if (HasScheme(v, "tel:"))
        uri = new TELURI(text);
    else
        uri = new AbsoluteURI(text);
    // On success the caller owns the new object; a failed parse deletes it here, so no half-filled
    // URI gets out.
    if (uri->Parse())
        return uri;
    delete uri;
    return nullptr;
}

int GenericURI::ParamsFrom() const {
    if (uriType != SIP_URI)
        return 0;
    std::string_view uri = text.View();
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos)
        return 0;
    // For "sip:a;b@h;x=1" the "@" is at 7 and the result is 8, which keeps the ";" at 5 out of a
    // parameter search. The offset is worked out anew on each call because removing a parameter
    // changes the text.
    size_t at = UserInfoEnd(uri, colon + 1);
    return static_cast<int>(at == std::string_view::npos ? colon + 1 : at + 1);
}

SIPMsgHdr* GenericURI::GetMsgHdr(SIPMessageHeader kind) const {
    OSListIterator it(const_cast<OSIndirectList*>(&headers));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        if (h->kind == kind)
            return h;
    }
    return nullptr;
}

// The text is not copied here, since each Duplicate hands it to the constructor. Parameters and
// headers go into the copy's own lists, so either URI can be deleted first.
void GenericURI::CopyPartsTo(GenericURI* copy) const {
    copy->uriType = uriType;
    copy->scheme = scheme;
    copy->parameterText = parameterText;
    copy->headerText = headerText;
    copy->headerTextRaw = headerTextRaw;
    copy->host = host;
    copy->port = port;
    copy->address = address;
    copy->user = user;
    copy->password = password;
    copy->addressOfRecord = addressOfRecord;
    copy->parameters.CopyFrom(parameters);
    // A copied Refer-To keeps its embedded Replaces.
    OSListIterator hit(const_cast<OSIndirectList*>(&headers));
    for (OSListObj* o; (o = hit.Next()) != nullptr;)
        static_cast<SIPMsgHdr*>(o)->Duplicate()->AppendTo(copy->headers);
}

void GenericURI::Deliver(const SIPData& out, SIPData* dst) {
    if (dst == nullptr) {
        SIPStackServices::Trace(0, "%s\n", out.c_str());
        return;
    }
    *dst += out;
}

// ---- SIPURI -------------------------------------------------------------------

bool SIPURI::Parse() {
    std::string_view uri = TrimBlanks(text.View());
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos)
        return false;
    scheme.Assign(TrimBlanks(uri.substr(0, colon)));
    if (scheme.empty())
        return false;
    size_t at = UserInfoEnd(uri, colon + 1);
    size_t hostStart = colon + 1;
    std::string_view userInfo;
    if (at != std::string_view::npos) {
        userInfo = TrimBlanks(uri.substr(colon + 1, at - colon - 1));
        hostStart = at + 1;
    }
    if (!userInfo.empty()) {
        // A user info that begins with ":" has no user to cut a password
        // from: all of it is the user.
        size_t split = userInfo[0] == ':' ? std::string_view::npos : userInfo.find(':');
        user.Assign(userInfo.substr(0, split));
        if (split != std::string_view::npos)
            password.Assign(userInfo.substr(split + 1));
    }
    size_t query = uri.find('?', hostStart);
    size_t hostEnd = std::min({uri.find(';', hostStart), query, uri.size()});
    std::string_view hostPort = TrimBlanks(uri.substr(hostStart, hostEnd - hostStart));
    size_t portColon = hostPort.find(':');
    // An IPv6 host has colons of its own, so the port colon is sought after the "]": in
    // "[::1]:5060" it is at 5. Without a "]" the whole piece becomes the host and there is no
    // port.
    if (!hostPort.empty() && hostPort[0] == '[') {
        size_t close = hostPort.find(']');
        portColon = close == std::string_view::npos ? close : hostPort.find(':', close);
    }
    host.Assign(TrimBlanks(hostPort.substr(0, portColon)));
    if (portColon != std::string_view::npos)
        port.Assign(TrimBlanks(hostPort.substr(portColon + 1)));
    // This must come before a dotted host is moved to address, or the address of record would end
    // at the "@". Password and port are left out of it.
    if (!userInfo.empty()) {
        addressOfRecord.SetBufferSize(user.length() + 1 + host.length());
        addressOfRecord += user;
        addressOfRecord += '@';
        addressOfRecord += host;
    }
    if (IsDottedIPv4(host)) {
        address = host;
        host.Erase();
    }
    if (hostEnd < uri.size() && uri[hostEnd] == ';') {
        // A ";" behind the "?" belongs to the headers, so the parameters stop there.
        size_t paramEnd = std::min(uri.find('?', hostEnd), uri.size());
        std::string_view params = uri.substr(hostEnd + 1, paramEnd - hostEnd - 1);
        parameterText.Assign(params);
        SIPMHBody::GenerateSIPParameters(params, ';', &parameters);
    }
    if (query != std::string_view::npos) {
        headerTextRaw.Assign(uri.substr(query + 1));
        headerText = headerTextRaw.ConvertEscaped();
        ParseHeaders();
    }
    return true;
}

void SIPURI::ParseHeaders() {
    if (headerText.empty() || header_depth > 0)
        return;
    // A URI inside one of these headers comes back here with the count at 1 and keeps its
    // headerText but gets no headers. Every way out below this point has to lower the count again,
    // or later URIs on this thread would lose theirs.
    ++header_depth;
    SIPMessage scratch(SIP_REQUEST, SIPMessage::ForParsing());
    SIPData items(headerText);
    for (bool last = false; !last;) {
        bool notFound = true;
        SIPData rest = items.Split("&", &notFound, true);
        last = notFound;
        // A piece that ended at an "&" drops that last character; the final piece is taken whole.
        SIPData item = notFound ? items : items.SubString(0, items.length() - 1);
        items = rest;
        char found = '\0';
        SIPData name = item.MatchChar("=", &found);
        // An item without "=" or without a name is skipped and the others still count.
        // "Subject=hi" becomes the line "Subject: hi".
        if (found != '=' || name.empty())
            continue;
        SIPData line = name + ": " + item;
        scratch.ParseMsgHdr(line);
    }
    scratch.MoveHeadersTo(&headers);
    --header_depth;
}

void SIPURI::Render(SIPData* dst) const {
    SIPData out;
    if (!scheme.empty())
        out += scheme + ":";
    // A parse that found user info always sets the address of record, so user, password, host and
    // address are not read in that case. Changing one of them alone does not change the rendered
    // text.
    if (!addressOfRecord.empty()) {
        out += addressOfRecord;
    } else {
        // An empty user info is written only when an "@" in the headers
        // would otherwise be read back as its end.
        if (user.empty() && password.empty() && headerTextRaw.View().find('@') != std::string_view::npos)
            out += "@";
        out += user;
        if (!user.empty() && !password.empty())
            out += SIPData(":") + password;
        else
            out += password;
        // Parse leaves at most one of host and address filled, so only one of these two steps
        // writes after a parse.
        if (!host.empty())
            out += (user.empty() ? SIPData() : SIPData("@")) + host;
        if (!address.empty())
            out += (user.empty() ? SIPData() : SIPData("@")) + address;
    }
    if (!port.empty())
        out += SIPData(":") + port;
    parameters.Render(out);
    // The raw form is written because decoded text could hold characters that would split
    // differently when read again.
    if (!headerTextRaw.empty())
        out += SIPData("?") + headerTextRaw;
    Deliver(out, dst);
}

// The parts are copied, not parsed again, so changes made since the parse carry over.
GenericURI* SIPURI::Duplicate() const {
    auto* copy = new SIPURI(text);
    CopyPartsTo(copy);
    return copy;
}

// ---- TELURI -------------------------------------------------------------------

bool TELURI::Parse() {
    SIPData rest(text);
    rest.RemoveBlanks();
    char found = '\0';
    SIPData before = rest.MatchChar(":", &found);
    if (found == ':') {
        if (before != "tel")
            return false;
        scheme = before;
    }
    SIPData number = rest.MatchChar(";", &found);
    SIPData params;
    // Before the second search found is either zero or ":", so a ";" here can only come from that
    // search.
    if (found == ';') {
        params = rest;
    } else {
        number = rest;
    }
    number.RemoveBlanks();
    addressOfRecord = number;
    if (number[0] == '+') {
        globalNumber = number;
        // "tel:+123;x=1" gives the user "123", while globalNumber and addressOfRecord keep "+123".
        user = number.SubString(1, SIPData::npos);
    } else {
        localNumber = number;
        user = number;
    }
    parameterText = params;
    SIPMHBody::GenerateSIPParameters(params, ";", &parameters);
    return true;
}

void TELURI::Render(SIPData* dst) const {
    SIPData out;
    if (!scheme.empty())
        out += scheme + ":";
    // The number comes from addressOfRecord alone, which is why the "+" survives although user
    // lacks it.
    out += addressOfRecord;
    parameters.Render(out);
    Deliver(out, dst);
}

GenericURI* TELURI::Duplicate() const {
    auto* copy = new TELURI(text);
    CopyPartsTo(copy);
    // CopyPartsTo knows only the base fields, so a field added to TELURI has to be copied here
    // too.
    copy->globalNumber = globalNumber;
    copy->localNumber = localNumber;
    return copy;
}
