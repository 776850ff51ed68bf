/*
 * Splits URI text into scheme, user, host, port, parameters and embedded headers, and writes the
 * parts out again. The static Parse picks a class by scheme and lets that class fill its fields;
 * for SIP and TEL, Render and Duplicate then work from the fields without parsing again. Headers
 * after the "?" go through the parser for SIP messages, one level deep.
 */
#include "sip/GenericURI.h"

#include "common/DottedIPv4.h"
#include "sip/SIP.h"
#include "sip/SIPMHBody.h"
#include "sip/SIPMessage.h"
#include "sip/SIPMsgHdr.h"

namespace {

// Embedded headers may carry URIs with embedded headers of their own; only
// the outermost level is taken apart, so that a crafted URI cannot recurse.
thread_local int header_depth = 0;

bool IsDottedIPv4(const SIPData& host) {
    uint32_t address = 0;
    return ReadDottedIPv4(host.str(), &address);
}

// Gives the length instead of npos when nothing is found, so the result can serve directly as the
// end of a SubString.
int FirstOf(const SIPData& text, const char* set, int from) {
    int at = text.Find_first_of(SIPData(set), from);
    return at == SIPData::npos ? text.length() : at;
}

// The "@" that ends the user info, or npos. A user part may hold "?" and
// ";", so the host follows the last "@"; only when an "@" stands before the
// first "?" does the search end there, so that a peer's unescaped "@" in an
// embedded header (a Replaces call-id) stays in the header.
int UserInfoEnd(const SIPData& uri, int from) {
    int query = uri.Find("?", 0, from);
    int end = query == SIPData::npos ? uri.length() : query;
    int at = uri.Find_last_of(SIPData("@"), end - 1);
    if (at != SIPData::npos && at >= from)
        return at;
    // In "sip:a?b@host" no "@" stands before the "?", so the last one in the whole text is taken
    // and "a?b" is the user.
    at = uri.Find_last_of(SIPData("@"));
    return (at != SIPData::npos && at >= from) ? at : SIPData::npos;
}

}  // namespace

// The caller owns the result. A scheme other than sip, sips and tel becomes an AbsoluteURI, and
// null means the chosen class refused the text.
GenericURI* GenericURI::Parse(const SIPData& text) {
    GenericURI* uri = nullptr;
    if (text.CompareNoCase("sip:", 4) == 0 || text.CompareNoCase("sips:", 5) == 0)
        uri = new SIPURI(text);
    else if (text.CompareNoCase("tel:", 4) == 0)
        uri = new TELURI(text);
    else
        uri = new AbsoluteURI(text);
    if (uri->Parse())
        return uri;
    delete uri;
    return nullptr;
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

// Carries over what parsing derived. A field added to GenericURI has to be added here too, while a
// subclass copies its own in Duplicate, as TELURI does with its numbers.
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
        copy->headers.Append(static_cast<SIPMsgHdr*>(o)->Duplicate());
}

// Appends to dst, so a URI can be rendered into a line already begun; with a null dst the text
// goes to the trace instead.
void GenericURI::Deliver(const SIPData& out, SIPData* dst) {
    if (dst == nullptr) {
        SIP::Trace(0, "%s\n", out.c_str());
        return;
    }
    *dst += out;
}

// ---- SIPURI -------------------------------------------------------------------

bool SIPURI::Parse() {
    SIPData uri(text);
    uri.RemoveBlanks();
    int colon = uri.Find(":");
    if (colon == SIPData::npos)
        return false;
    scheme = uri.SubString(0, colon).RemoveBlanks();
    if (scheme.empty())
        return false;
    int at = UserInfoEnd(uri, colon + 1);
    int hostStart = colon + 1;
    SIPData userInfo;
    if (at != SIPData::npos) {
        userInfo = uri.SubString(colon + 1, at).RemoveBlanks();
        hostStart = at + 1;
    }
    // Searched from the host on, so that a "?" inside the user part does not start the headers.
    int query = uri.Find("?", 0, hostStart);
    if (!userInfo.empty()) {
        char found = '\0';
        SIPData rest(userInfo);
        SIPData before = rest.MatchChar(":", &found);
        user = found == ':' ? before : userInfo;
        password = found == ':' ? rest : SIPData();
    }
    int hostEnd = FirstOf(uri, ";?", hostStart);
    SIPData hostPort = uri.SubString(hostStart, hostEnd).RemoveBlanks();
    int portColon = hostPort.Find(":");
    // A bracketed IPv6 literal has colons of its own, so the port's colon is looked for after the
    // "]": "[::1]:5060" gives host "[::1]" and port "5060".
    if (hostPort[0] == '[') {
        int close = hostPort.Find("]");
        portColon = close == SIPData::npos ? SIPData::npos : hostPort.Find(":", 0, close);
    }
    host = hostPort.SubString(0, portColon).RemoveBlanks();
    if (portColon != SIPData::npos)
        port = hostPort.SubString(portColon + 1, SIPData::npos).RemoveBlanks();
    // Has to come before host is emptied below, so that the address of record keeps a numeric
    // host. Without user info it stays empty.
    if (!userInfo.empty())
        addressOfRecord = user + "@" + host;
    if (IsDottedIPv4(host)) {
        address = host;
        host.Erase();
    }
    if (hostEnd < uri.length() && uri[hostEnd] == ';') {
        int paramEnd = FirstOf(uri, "?", hostEnd);
        parameterText = uri.SubString(hostEnd + 1, paramEnd);
        SIPMHBody::GenerateSIPParameters(parameterText, ";", &parameters);
    }
    if (query != SIPData::npos) {
        // The raw text is kept for Render, which writes the escapes as they came; the unescaped
        // copy is what ParseHeaders reads.
        headerTextRaw = uri.SubString(query + 1, SIPData::npos);
        headerText = headerTextRaw.ConvertEscaped();
        ParseHeaders();
    }
    return true;
}

void SIPURI::ParseHeaders() {
    if (headerText.empty() || header_depth > 0)
        return;
    ++header_depth;
    // A temporary message does the header parsing, and its headers are moved out before it goes
    // out of scope.
    SIPMessage scratch(SIP_REQUEST, SIPMessage::ForParsing());
    SIPData items(headerText);
    for (bool last = false; !last;) {
        bool notFound = true;
        SIPData rest = items.Split("&", &notFound, true);
        last = notFound;
        // A piece before the last still ends in its "&", which is cut off:
        // "Subject=hi&Priority=urgent" yields the lines "Subject: hi" and "Priority: urgent".
        SIPData item = notFound ? items : items.SubString(0, items.length() - 1);
        items = rest;
        char found = '\0';
        SIPData name = item.MatchChar("=", &found);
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
    // When set, this stands in for user, password and host, so changing only those fields does not
    // alter the output, and the password is left out.
    if (!addressOfRecord.empty()) {
        out += addressOfRecord;
    } else {
        out += user;
        if (!user.empty() && !password.empty())
            out += SIPData(":") + password;
        else
            out += password;
        if (!host.empty())
            out += (user.empty() ? SIPData() : SIPData("@")) + host;
        if (!address.empty())
            out += (user.empty() ? SIPData() : SIPData("@")) + address;
    }
    if (!port.empty())
        out += SIPData(":") + port;
    parameters.Render(out);
    if (!headerTextRaw.empty())
        out += SIPData("?") + headerTextRaw;
    Deliver(out, dst);
}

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
    // Text without a colon is taken as a bare number; scheme stays empty and Render writes none.
    if (found == ':') {
        if (before != "tel")
            return false;
        scheme = before;
    }
    SIPData number = rest.MatchChar(";", &found);
    SIPData params;
    if (found == ';') {
        params = rest;
    } else {
        number = rest;
    }
    number.RemoveBlanks();
    addressOfRecord = number;
    // A leading "+" marks a global number: "+4420" keeps its plus in globalNumber and
    // addressOfRecord, while user is "4420".
    if (number[0] == '+') {
        globalNumber = number;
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
    out += addressOfRecord;
    parameters.Render(out);
    Deliver(out, dst);
}

GenericURI* TELURI::Duplicate() const {
    auto* copy = new TELURI(text);
    CopyPartsTo(copy);
    copy->globalNumber = globalNumber;
    copy->localNumber = localNumber;
    return copy;
}
