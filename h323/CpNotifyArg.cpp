/*
 * Builds the H.450.5 park and pickup notifications, each with at most one address, or hands a
 * received encoding to ServiceArg.
 */
#include "h323/CpNotifyArg.h"

#include "h323/tables/H4505_module.h"

CpNotifyArg::CpNotifyArg(OSBuf* encoded) : ServiceArg(H4505_module, H4505_CpNotifyArg, encoded) {}

CpNotifyArg::CpNotifyArg(const char* parkingDigits, const wchar_t* parkingName)
    : ServiceArg(H4505_module, H4505_CpNotifyArg) {
    // AddAddress puts in an address even without texts, with an empty alias list, so the test is
    // what leaves the component out. One text is enough.
    if (Given(parkingDigits) || Given(parkingName))
        AddAddress(*this, H4505::CpNotifyArg::parkingNumber, parkingDigits, parkingName, AliasOrder::idFirst);
}

CpickupNotifyArg::CpickupNotifyArg(OSBuf* encoded) : ServiceArg(H4505_module, H4505_CpickupNotifyArg, encoded) {}

CpickupNotifyArg::CpickupNotifyArg(const char* pickingDigits, const wchar_t* pickingName)
    : ServiceArg(H4505_module, H4505_CpickupNotifyArg) {
    if (Given(pickingDigits) || Given(pickingName))
        AddAddress(*this, H4505::CpickupNotifyArg::picking_upNumber, pickingDigits, pickingName, AliasOrder::idFirst);
}
