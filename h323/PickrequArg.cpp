/*
 * Fills the ASN.1 trees of four H.450.5 call pickup types, mostly from plain texts. Each class has
 * one constructor that hands an encoded buffer to ServiceArg, while the others start from an empty
 * ServiceArg and add fields through Add, AddGuid and AddAddress. All the work happens during
 * construction, and no state is kept here beyond what the base holds.
 */
#include "h323/PickrequArg.h"

#include "h323/tables/H4505_module.h"

namespace {

using Request = H4505::PickrequArg;
// The pickup identities built here share this inner field: Add creates the identity under its own
// field, then AddGuid fills the GUID inside it.
constexpr int kGuid = H4505::CallIdentifier::guid;

}  // namespace

PickrequArg::PickrequArg(OSBuf* encoded) : ServiceArg(H4505_module, H4505_PickrequArg, encoded) {}

PickrequArg::PickrequArg(const char* pickingDigits, const wchar_t* pickingName, const char* retrieveDigits,
                         const wchar_t* retrieveName, const char* partyDigits, const wchar_t* partyName,
                         const char* callPickupId, int parkPosition)
    : ServiceArg(H4505_module, H4505_PickrequArg) {
    AddAddress(*this, Request::picking_upNumber, pickingDigits, pickingName, AliasOrder::idFirst);
    // The test has to come before Add, because Add alone would already put the optional identity
    // into the request.
    if (callPickupId != nullptr)
        AddGuid(Add(Request::callPickupId), kGuid, callPickupId);
    // One text is enough: a party known by name alone is still sent.
    if (Given(partyDigits) || Given(partyName))
        AddAddress(*this, Request::partyToRetrieve, partyDigits, partyName, AliasOrder::idFirst);
    AddAddress(*this, Request::retrieveAddress, retrieveDigits, retrieveName, AliasOrder::idFirst);
    // Position 0 is a real value and is sent; -1 is not.
    if (parkPosition >= 0)
        Add(Request::parkPosition, parkPosition);
}

PickrequArg::PickrequArg(const char* pickingDigits, const wchar_t* pickingName, const char* retrieveDigits,
                         const wchar_t* retrieveName, int parkPosition)
    : ServiceArg(H4505_module, H4505_PickrequArg) {
    AddAddress(*this, Request::picking_upNumber, pickingDigits, pickingName, AliasOrder::idFirst);
    AddAddress(*this, Request::retrieveAddress, retrieveDigits, retrieveName, AliasOrder::idFirst);
    if (parkPosition >= 0)
        Add(Request::parkPosition, parkPosition);
}

PickrequRes::PickrequRes(OSBuf* encoded) : ServiceArg(H4505_module, H4505_PickrequRes, encoded) {}

PickrequRes::PickrequRes(const char* callPickupId) : ServiceArg(H4505_module, H4505_PickrequRes) {
    AddGuid(Add(H4505::PickrequRes::callPickupId), kGuid, callPickupId);
}

PickupArg::PickupArg(OSBuf* encoded) : ServiceArg(H4505_module, H4505_PickupArg, encoded) {}

PickupArg::PickupArg(const char* callPickupId, const char* pickingDigits, const wchar_t* pickingName)
    : ServiceArg(H4505_module, H4505_PickupArg) {
    AddGuid(Add(H4505::PickupArg::callPickupId), kGuid, callPickupId);
    AddAddress(*this, H4505::PickupArg::picking_upNumber, pickingDigits, pickingName, AliasOrder::idFirst);
}

PickExeArg::PickExeArg(OSBuf* encoded) : ServiceArg(H4505_module, H4505_PickExeArg, encoded) {}

PickExeArg::PickExeArg(const char* callPickupId, const char* pickingDigits, const wchar_t* pickingName,
                       const char* partyDigits, const wchar_t* partyName)
    : ServiceArg(H4505_module, H4505_PickExeArg) {
    using Exe = H4505::PickExeArg;
    AddGuid(Add(Exe::callPickupId), kGuid, callPickupId);
    AddAddress(*this, Exe::picking_upNumber, pickingDigits, pickingName, AliasOrder::idFirst);
    // Added without the Given test that PickrequArg uses, so the party field is there whatever the
    // two texts hold.
    AddAddress(*this, Exe::partyToRetrieve, partyDigits, partyName, AliasOrder::idFirst);
}
