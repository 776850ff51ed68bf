/*
 * Builds each call transfer argument in one of two ways: from an encoded buffer, which goes to
 * ServiceArg with the module and type, or from plain values added field by field. Initiate, set-up
 * and identify's result share one protected constructor, which takes the type and the index of the
 * address field. The other arguments derive from ServiceArg directly and add their own fields.
 */
#include "h323/CTInitiateArg.h"

#include "h323/tables/H4502_module.h"

namespace {

using Initiate = H4502::CTInitiateArg;
// The shared constructor adds the identity at Initiate's index for all three types, so that index
// must be the same in each. The address index is passed in instead.
static_assert(Initiate::callIdentity == H4502::CTSetupArg::callIdentity &&
                  Initiate::callIdentity == H4502::CTIdentifyRes::callIdentity,
              "transfer identities differ");

}  // namespace

CTInitiateArg::CTInitiateArg(OSBuf* encoded) : CTInitiateArg(H4502_CTInitiateArg, encoded) {}

CTInitiateArg::CTInitiateArg(int type, OSBuf* encoded) : ServiceArg(H4502_module, type, encoded) {}

CTInitiateArg::CTInitiateArg(const char* callIdentity, const char* digits, const wchar_t* name)
    : CTInitiateArg(H4502_CTInitiateArg, Initiate::reroutingNumber, callIdentity, digits, name) {}

CTInitiateArg::CTInitiateArg(int type, int addressIndex, const char* callIdentity, const char* digits,
                             const wchar_t* name)
    : ServiceArg(H4502_module, type) {
    // The identity is added even for a null text, which TextOf turns into an empty one.
    Add(Initiate::callIdentity, TextOf(callIdentity));
    AddAddress(*this, addressIndex, digits, name, AliasOrder::digitsFirst);
}

CTSetupArg::CTSetupArg(OSBuf* encoded) : CTInitiateArg(H4502_CTSetupArg, encoded) {}

// Set-up names its address field differently from the other two, hence the index passed here.
CTSetupArg::CTSetupArg(const char* callIdentity, const char* digits, const wchar_t* name)
    : CTInitiateArg(H4502_CTSetupArg, H4502::CTSetupArg::transferringNumber, callIdentity, digits, name) {}

CTIdentifyRes::CTIdentifyRes(OSBuf* encoded) : CTInitiateArg(H4502_CTIdentifyRes, encoded) {}

CTIdentifyRes::CTIdentifyRes(const char* callIdentity, const char* digits, const wchar_t* name)
    : CTInitiateArg(H4502_CTIdentifyRes, H4502::CTIdentifyRes::reroutingNumber, callIdentity, digits, name) {}

CTUpdateArg::CTUpdateArg(OSBuf* encoded) : ServiceArg(H4502_module, H4502_CTUpdateArg, encoded) {}

// The address comes first, then the optional text, which is added only when Given accepts it.
CTUpdateArg::CTUpdateArg(const char* digits, const wchar_t* name, const wchar_t* redirectionInfo)
    : ServiceArg(H4502_module, H4502_CTUpdateArg) {
    AddAddress(*this, H4502::CTUpdateArg::redirectionNumber, digits, name, AliasOrder::digitsFirst);
    if (Given(redirectionInfo))
        Add(H4502::CTUpdateArg::redirectionInfo, redirectionInfo);
}

SubaddressTransferArg::SubaddressTransferArg(OSBuf* encoded)
    : ServiceArg(H4502_module, H4502_SubaddressTransferArg, encoded) {}

SubaddressTransferArg::SubaddressTransferArg(const unsigned char* octets, int length)
    : ServiceArg(H4502_module, H4502_SubaddressTransferArg) {
    // The first Add makes the subaddress and the second puts the NSAP octets inside it. A null
    // pointer or a negative length gives length 0, so null with length 5 still adds the field, but
    // empty.
    Add(H4502::SubaddressTransferArg::redirectionSubaddress)
        .Add(H4502::PartySubaddress::nsapSubaddress, octets, octets != nullptr && length > 0 ? length : 0);
}

CTCompleteArg::CTCompleteArg(OSBuf* encoded) : ServiceArg(H4502_module, H4502_CTCompleteArg, encoded) {}

CTCompleteArg::CTCompleteArg(int endDesignation, const char* digits, const wchar_t* name,
                             const wchar_t* redirectionInfo, int callStatus)
    : ServiceArg(H4502_module, H4502_CTCompleteArg) {
    using Complete = H4502::CTCompleteArg;
    // The end designation and the call status are added whatever their values; of the fields added
    // here directly, only redirectionInfo is conditional.
    Add(Complete::endDesignation, endDesignation);
    AddAddress(*this, Complete::redirectionNumber, digits, name, AliasOrder::digitsFirst);
    if (Given(redirectionInfo))
        Add(Complete::redirectionInfo, redirectionInfo);
    Add(Complete::callStatus, callStatus);
}

CTActiveArg::CTActiveArg(OSBuf* encoded) : ServiceArg(H4502_module, H4502_CTActiveArg, encoded) {}

// Follows the same pattern as the update argument, with the connected address and its text in
// place of the redirection ones.
CTActiveArg::CTActiveArg(const char* digits, const wchar_t* name, const wchar_t* connectedInfo)
    : ServiceArg(H4502_module, H4502_CTActiveArg) {
    AddAddress(*this, H4502::CTActiveArg::connectedAddress, digits, name, AliasOrder::digitsFirst);
    if (Given(connectedInfo))
        Add(H4502::CTActiveArg::connectedInfo, connectedInfo);
}
