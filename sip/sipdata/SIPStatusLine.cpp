/*
 * Builds, reads and writes the first line of a SIP response. The parts come either from a code, by
 * way of the tables, or from raw text that Parse splits up. Render writes the parts and not the
 * raw text, so a raw line needs Parse first.
 */
#include "sip/sipdata/SIPStatusLine.h"

namespace {

SIPResponseCode RowOf(const SIPData& codeText) {
    for (int i = 0; i < RC_NoCode; ++i) {
        if (codeText == SIPStatusCode[i])
            return static_cast<SIPResponseCode>(i);
    }
    return RC_NoCode;
}

}  // namespace

SIPStatusLine::SIPStatusLine(SIPResponseCode code) : version(SIPVERSION), code(code) {
    // A code outside the tables takes row 53 and gives "SIP/2.0 NoCode No Code".
    int row = (code >= 0 && code < SIPResponseCodeCount) ? code : RC_NoCode;
    this->code = static_cast<SIPResponseCode>(row);
    codeText = SIPStatusCode[row];
    reason = SIPReasonPhrase[row];
    text = version + " " + codeText + " " + reason;
}

bool SIPStatusLine::Parse() {
    // Reset first, so that a failed parse leaves RC_NoCode; version may be replaced by then.
    code = RC_NoCode;
    SIPData rest(text);
    int blank = rest.Find_first_of(SIPData(" \t"));
    if (blank == SIPData::npos)
        return false;
    version = rest.SubString(0, blank);
    if (!IsEqualNoCase(version, SIPData(SIPVERSION)))
        return false;
    while (blank < rest.length() && (rest[blank] == ' ' || rest[blank] == '\t'))
        ++blank;
    int end = blank;
    while (end < rest.length() && rest[end] >= '0' && rest[end] <= '9')
        ++end;
    // Exactly three digits, then a blank or the end: "20", "2000" and "200x" fail.
    if (end - blank != 3 || (end < rest.length() && rest[end] != ' ' && rest[end] != '\t'))
        return false;
    codeText = rest.SubString(blank, end);
    int number = static_cast<int>(codeText.ConvertLong());
    if (number < 100 || number > 699)
        return false;
    reason = rest.SubString(end + 1, SIPData::npos);
    code = RowOf(codeText);
    // For 499, 499 / 100 * 100 is 400: code becomes RC_400 while codeText stays "499".
    if (code == RC_NoCode) {
        // An unknown code is understood as its class's x00.
        code = RowOf(SIPData(number / 100 * 100));
    }
    return true;
}

void SIPStatusLine::Render(SIPData& dst) const {
    dst += version;
    dst += ' ';
    dst += codeText;
    dst += ' ';
    dst += reason;
}

SIPStatusLine* SIPStatusLine::Duplicate() const {
    // Copies the parts without parsing, so an unparsed line stays unparsed.
    auto* copy = new SIPStatusLine(text);
    copy->version = version;
    copy->codeText = codeText;
    copy->reason = reason;
    copy->code = code;
    return copy;
}
