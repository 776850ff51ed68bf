#pragma once
// EndpointAddress: a read-only view of an H.450.1 EndpointAddress value that
// picks aliases out of its destinationAddress list (a SEQUENCE OF H.225.0
// AliasAddress). It does not own the value, which must outlive it. Used on
// the call-control thread, by the SIP call on a call pickup request.

class Asn;

class EndpointAddress {
public:
    // An address without a value: every query answers null.
    EndpointAddress() = default;
    explicit EndpointAddress(Asn& value) : value(&value) {}

    // The text of the n-th h323-ID alias (0-based, counting h323-ID aliases
    // only, in list order); null when there is no such alias.
    const wchar_t* H323ID(int n) const;
    // The text of the n-th dialedDigits alias, counted the same way.
    const char* DialedDigits(int n) const;

private:
    // The n-th alias of the given alternative, null when none.
    const Asn* Alias(int alternative, int n) const;

    Asn* value = nullptr;
};
