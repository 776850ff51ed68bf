/*
 * Turns a narrow or wide text into one of two H.450.1 address forms and builds the ASN.1 value for
 * it on demand; assigning one form clears the other, so that kind and the filled string agree.
 */
#include "h323/NetworkFacilityExtension.h"

#include "h323/Asn.h"
#include "h323/tables/H4501_module.h"

AliasAddress& AliasAddress::operator=(const char* text) {
    kind = text != nullptr ? DialedDigits : None;
    digits = text != nullptr ? text : "";
    id.clear();
    return *this;
}

AliasAddress& AliasAddress::operator=(const wchar_t* text) {
    kind = text != nullptr ? H323Id : None;
    id = text != nullptr ? text : L"";
    digits.clear();
    return *this;
}

Asn* AliasAddress::NewValue() const {
    // Testing kind rather than the strings lets an address assigned from an empty but non-null
    // text still produce a value.
    if (kind == None)
        return nullptr;
    Asn* value = Asn::Alloc(H4501_module, H4501_AliasAddress);
    if (kind == DialedDigits)
        value->Add(DialedDigits, digits.c_str());
    else
        value->Add(H323Id, id.c_str());
    return value;
}

AliasAddress::operator Asn&() const {
    Asn* value = NewValue();
    return value != nullptr ? *value : AsnSentinel;
}
