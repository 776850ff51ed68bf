#pragma once
// LDAPFilter_tx: a search filter parsed from its text form, "(&(cn=a*)(!(sn=b)))",
// into its BER form. Values and substring pieces are escaped text (a
// backslash and two hexadecimal digits stand for one byte, as
// UString::SlashHex writes them); attribute names are taken literally.
// Nothing may stand between the sub-filters of "&", "|" and "!", not even a
// blank. A filter that does not parse reports itself invalid and is never
// sent. Built on the thread of the client that sends it; owns its parts.

#include "ldap/ASN1Type.h"

#include <memory>

class LDAPFilter_tx : public ASN1Type {
public:
    // The filter choices by their tags.
    static constexpr unsigned char kAnd = 0xA0;
    static constexpr unsigned char kOr = 0xA1;
    static constexpr unsigned char kNot = 0xA2;
    static constexpr unsigned char kEquality = 0xA3;
    static constexpr unsigned char kSubstrings = 0xA4;
    static constexpr unsigned char kGreaterOrEqual = 0xA5;
    static constexpr unsigned char kLessOrEqual = 0xA6;
    static constexpr unsigned char kPresent = 0x87;

    explicit LDAPFilter_tx(const char* text);
    unsigned long Length() override;
    void BerEncode(unsigned char*& cursor) override;

private:
    // Parses the filter that begins at text and ends before limit; next is
    // set just past its closing parenthesis. whole is the caller's entire
    // text, for the failure log.
    LDAPFilter_tx(const char* text, const char* limit, const char*& next, const char* whole);
    bool Parse(const char* text, const char* limit, const char*& next, const char* whole);
    bool ParseSimple(const char* open, const char* equals, const char* close);
    bool ParseSubstrings(ASN1Sequence* filter, const char* value);
    bool Fail(const char* format, const char* whole);

    // The parsed filter: a tagged sequence, or a tagged string for present.
    std::unique_ptr<ASN1Type> body;
};
