/*
 * Cuts a request line at its first and last blank into method, Request-URI and version, and writes
 * it back. Parse reads text and fills the other fields; Render uses those only when a URI was
 * parsed and otherwise repeats text unchanged. Duplicate copies the parsed state instead of
 * parsing again.
 */
#include "sip/sipdata/SIPRequestLine.h"

#include "sip/sipdata/SIPStackServices.h"

bool SIPRequestLine::Parse() {
    constexpr size_t npos = std::string_view::npos;
    std::string_view rest = TrimBlanks(text.View());
    size_t blank = FindFirstOf(rest, " \t");
    if (blank == npos) {
        malformed = true;
        return false;
    }
    // Filled before the look-up, so the word is there even when the method is unknown.
    methodText.Assign(rest.substr(0, blank));
    method = SIPStackServices::ParseMethod(methodText);
    if (method == SIP_NOMETHOD)
        return false;
    rest = TrimBlanks(rest.substr(blank));
    size_t last = FindLastOf(rest, " \t");
    // For "INVITE sip:a@b" no blank is left in rest, so lastWord is empty and the version test
    // fails. Past that test, last is therefore a valid position.
    SIPData lastWord(last == npos ? std::string_view() : rest.substr(last + 1));
    if (!IsEqualNoCase(lastWord, SIPData(SIPVERSION))) {
        SIPStackServices::Trace(0, "SIPRequestLine::Parse NO URI!! TXT %s VER %s METHOD %s LOC %s\n", text.c_str(),
                                version.c_str(), methodText.c_str(), SIPData(rest).c_str());
        return true;
    }
    version = SIPVERSION;
    uriText.Assign(TrimBlanks(rest.substr(0, last)));
    // A Request-URI with blanks inside is no URI.
    if (FindFirstOf(uriText.View(), " \t") == npos)
        uri.reset(GenericURI::Parse(uriText));
    return true;
}

void SIPRequestLine::Render(SIPData& dst) const {
    if (!uri) {
        dst += text;
        return;
    }
    dst += methodText;
    dst += ' ';
    uri->Render(&dst);
    dst += ' ';
    dst += version;
}

SIPRequestLine* SIPRequestLine::Duplicate() const {
    auto* copy = new SIPRequestLine(text);
    copy->methodText = methodText;
    copy->uriText = uriText;
    copy->version = version;
    copy->method = method;
    copy->malformed = malformed;
    if (uri)
        copy->uri.reset(uri->Duplicate());
    return copy;
}
