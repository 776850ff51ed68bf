#include "sip/SIPRequestLine.h"

#include "sip/SIP.h"

bool SIPRequestLine::Parse() {
    SIPData rest(text);
    rest.RemoveBlanks();
    int blank = rest.Find_first_of(SIPData(" \t"));
    if (blank == SIPData::npos) {
        malformed = true;
        return false;
    }
    methodText = rest.SubString(0, blank);
    method = SIP::ParseMethod(methodText);
    if (method == SIP_NOMETHOD)
        return false;
    rest = rest.SubString(blank, SIPData::npos).RemoveBlanks();
    int last = rest.Find_last_of(SIPData(" \t"));
    SIPData lastWord = last == SIPData::npos ? SIPData() : rest.SubString(last + 1, SIPData::npos);
    if (!IsEqualNoCase(lastWord, SIPData(SIPVERSION))) {
        SIP::Trace(0, "SIPRequestLine::Parse NO URI!! TXT %s VER %s METHOD %s LOC %s\n", text.c_str(),
                   version.c_str(), methodText.c_str(), rest.c_str());
        return true;
    }
    version = SIPVERSION;
    uriText = rest.SubString(0, last).RemoveBlanks();
    // A Request-URI with blanks inside is no URI.
    if (uriText.Find_first_of(SIPData(" \t")) == SIPData::npos)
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
