#pragma once
// NetworkFacilityExtension: the source and destination entities of an
// H.450.1 supplementary-service PDU, with AliasAddress, the address of one
// entity. Plain values owned by the H450Service that carries them; used on
// the call-control thread.

#include <cstdint>
#include <string>

class Asn;

class AliasAddress {
public:
    enum Kind : int32_t {
        None = -1,
        DialedDigits = 0,
        H323Id = 1,
    };

    // Each takes a copy of the text (null leaves the address empty) and sets the kind.
    AliasAddress& operator=(const char* digits);
    AliasAddress& operator=(const wchar_t* id);

    // A new H.450.1 AliasAddress value (dialedDigits or h323-ID) that the
    // caller owns; null for an empty address.
    Asn* NewValue() const;
    // The value of NewValue, or the null value for an empty address.
    operator Asn&() const;

    Kind kind = None;
    std::string digits;
    std::wstring id;
};

class NetworkFacilityExtension {
public:
    enum EntityType : int32_t {
        endpoint = 0,
        anyEntity = 1,
    };

    EntityType sourceEntity = endpoint;
    AliasAddress sourceAddress;
    EntityType destinationEntity = endpoint;
    AliasAddress destinationAddress;
};
