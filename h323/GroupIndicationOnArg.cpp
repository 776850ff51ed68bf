/*
 * Builds the H.450.5 indications that a call has appeared for a pickup group or has gone, or hands
 * a received encoding to ServiceArg. Both carry a pickup identifier and the group member's
 * address; the one for an appearing call adds the call type, two more addresses and an optional
 * position.
 */
#include "h323/GroupIndicationOnArg.h"

#include "h323/tables/H4505_module.h"

GroupIndicationOnArg::GroupIndicationOnArg(OSBuf* encoded)
    : ServiceArg(H4505_module, H4505_GroupIndicationOnArg, encoded) {}

GroupIndicationOnArg::GroupIndicationOnArg(const char* callPickupId, const char* memberDigits,
                                           const wchar_t* memberName, int callType, const char* partyDigits,
                                           const wchar_t* partyName, const char* retrieveDigits,
                                           const wchar_t* retrieveName, int parkPosition)
    : ServiceArg(H4505_module, H4505_GroupIndicationOnArg) {
    using On = H4505::GroupIndicationOnArg;
    // The identifier is a structure of its own: Add creates it empty and returns it, and AddGuid
    // then puts the GUID inside it.
    AddGuid(Add(On::callPickupId), H4505::CallIdentifier::guid, callPickupId);
    AddAddress(*this, On::groupMemberUserNr, memberDigits, memberName, AliasOrder::idFirst);
    Add(On::retrieveCallType, callType);
    AddAddress(*this, On::partyToRetrieve, partyDigits, partyName, AliasOrder::idFirst);
    AddAddress(*this, On::retrieveAddress, retrieveDigits, retrieveName, AliasOrder::idFirst);
    // Position 0 is sent; only a negative one is left out.
    if (parkPosition >= 0)
        Add(On::parkPosition, parkPosition);
}

GroupIndicationOffArg::GroupIndicationOffArg(OSBuf* encoded)
    : ServiceArg(H4505_module, H4505_GroupIndicationOffArg, encoded) {}

GroupIndicationOffArg::GroupIndicationOffArg(const char* callPickupId, const char* memberDigits,
                                             const wchar_t* memberName)
    : ServiceArg(H4505_module, H4505_GroupIndicationOffArg) {
    using Off = H4505::GroupIndicationOffArg;
    // Nested in the same way as in the on indication.
    AddGuid(Add(Off::callPickupId), H4505::CallIdentifier::guid, callPickupId);
    AddAddress(*this, Off::groupMemberUserNr, memberDigits, memberName, AliasOrder::idFirst);
}
