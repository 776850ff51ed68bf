#pragma once
// NetworkFacilityExtension: the source and destination entities of an
// H.450.1 supplementary-service PDU, with AliasAddress, the address of one
// entity. Plain values owned by the H450Service that carries them; used on
// the call-control thread.

#include "h323/tables/H4501_module.h"

#include <cstdint>
#include <string>

class Asn;

class AliasAddress {
public:
    enum Kind : int32_t {
        None = -1,
        DialedDigits = H4501::AliasAddress::dialedDigits,
        H323Id = H4501::AliasAddress::h323_ID,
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
        endpoint = H4501::EntityType::endpoint,
        anyEntity = H4501::EntityType::anyEntity,
    };

    EntityType sourceEntity = endpoint;
    AliasAddress sourceAddress;
    EntityType destinationEntity = endpoint;
    AliasAddress destinationAddress;
};
