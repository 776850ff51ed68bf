/*
 * Finds the n-th alias of one kind in an address by walking its alias list, and returns its text.
 */
#include "h323/EndpointAddress.h"

#include "h323/Asn.h"
#include "h323/tables/H4501_module.h"

const Asn* EndpointAddress::Alias(int alternative, int n) const {
    if (value == nullptr || n < 0)
        return nullptr;
    Asn& list = value->Get(H4501::EndpointAddress::destinationAddress);
    // The list is read up to the null element that marks its end. n goes down on matching aliases
    // only: with h323-ID, dialedDigits, h323-ID and n = 1, the h323-ID query returns the third
    // entry.
    for (unsigned i = 0;; ++i) {
        Asn& alias = list.Get(i);
        if (alias.IsNull())
            return nullptr;
        if (alias.Choice() == alternative && n-- == 0)
            return &alias.Get(alternative);
    }
}

const wchar_t* EndpointAddress::H323ID(int n) const {
    const Asn* alias = Alias(H4501::AliasAddress::h323_ID, n);
    return alias != nullptr ? alias->WideText() : nullptr;
}

const char* EndpointAddress::DialedDigits(int n) const {
    const Asn* alias = Alias(H4501::AliasAddress::dialedDigits, n);
    return alias != nullptr ? alias->Text() : nullptr;
}
