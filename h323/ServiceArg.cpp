/*
 * Converts a service argument between its Asn value and the PER bytes of a buffer, leaving the
 * coding itself to H450Service. Both directions log a failure with its position and dump the value
 * only when Secret allows it. The remaining helpers build components that the derived argument
 * classes share.
 */
#include "h323/ServiceArg.h"

#include "h323/H450Service.h"
#include "h323/tables/ZV_module.h"
#include "common/GUID.h"
#include "h323/tables/H4501_module.h"
#include "kernel/OSConsole.h"

ServiceArg::ServiceArg(const AsnModule& module, int type, OSBuf* encoded) : Asn(module, type) {
    // The result is dropped here; a caller that must know of a failure constructs without a buffer
    // and calls Decode itself.
    if (encoded != nullptr)
        Decode(encoded);
}

bool ServiceArg::Secret() const { return Module() == &ZV_module && TypeRecord() == ZV_module.Type(ZV_LoginArg); }

int ServiceArg::Decode(OSBuf* encoded) {
    if (encoded == nullptr)
        return 0;
    const char* error = nullptr;
    int at = 0;
    int result = H450Service::DecodeArg(*this, encoded, &error, &at);
    if (result >= 0 || Console == nullptr)
        return result;
    Console->Print("ServiceArg::Decode - Decode error %s at %d", error != nullptr ? error : "", at);
    // The error and its offset are logged for a secret value too; only the dump of its contents is
    // held back.
    if (!Secret())
        Print(0);
    return result;
}

ServiceArg::operator OSBuf*() const {
    const char* error = nullptr;
    int at = 0;
    OSBuf* buf = H450Service::EncodeArg(*this, &error, &at);
    if (buf != nullptr || Console == nullptr)
        return buf;
    Console->Print("ServiceArg::operator OSBuf * - Encode error %s at %d", error != nullptr ? error : "", at);
    if (!Secret())
        const_cast<ServiceArg*>(this)->Print(0);
    return nullptr;
}

Asn& ServiceArg::AddAddress(Asn& parent, int index, const char* digits, const wchar_t* name, AliasOrder order) {
    Asn& address = parent.Add(index);
    Asn& list = address.Add(H4501::EndpointAddress::destinationAddress);
    auto addDigits = [&] {
        // Digits "201" with a null name give a list of one alias in either order; with neither
        // given the list stays empty.
        if (Given(digits))
            list.Append().Add(H4501::AliasAddress::dialedDigits, digits);
    };
    auto addName = [&] {
        if (Given(name))
            list.Append().Add(H4501::AliasAddress::h323_ID, name);
    };
    if (order == AliasOrder::digitsFirst) {
        addDigits();
        addName();
    } else {
        addName();
        addDigits();
    }
    return address;
}

Asn& ServiceArg::AddGuid(Asn& parent, int index, const char* text) {
    unsigned char guid[16];
    GUIDFromString(guid, text);
    return parent.Add(index, guid, static_cast<int>(sizeof guid));
}

void ServiceArg::Drop(int index) { Remove(index).Free(); }
