/*
 * Builds the H.450.3 rerouting request and diverting-leg information as trees of components, or
 * hands a received encoding to ServiceArg to decode. A rerouting request is made in two stages:
 * its constructor lays out the components with empty addresses, then the Add functions append
 * aliases to them. The diverting-leg information gets its aliases in the constructor.
 */
#include "h323/CallReroutingArg.h"

#include "h323/tables/H4503_module.h"

namespace {

using Rerouting = H4503::CallReroutingArg;

}  // namespace

CallReroutingArg::CallReroutingArg(OSBuf* encoded) : ServiceArg(H4503_module, H4503_CallReroutingArg, encoded) {}

CallReroutingArg::CallReroutingArg(int reason, int diversionCounter)
    : ServiceArg(H4503_module, H4503_CallReroutingArg) {
    // All three addresses are put in here without texts, so that AddAlias later finds an alias
    // list to append to in each of them.
    Add(Rerouting::reroutingReason, reason);
    AddAddress(*this, Rerouting::calledAddress, nullptr, nullptr, AliasOrder::digitsFirst);
    Add(Rerouting::diversionCounter, diversionCounter);
    // A null pointer with length 0 makes the element present but without octets.
    Add(Rerouting::h225InfoElement, static_cast<const unsigned char*>(nullptr), 0);
    AddAddress(*this, Rerouting::lastReroutingNr, nullptr, nullptr, AliasOrder::digitsFirst);
    Add(Rerouting::subscriptionOption, H4503::SubscriptionOption::noNotification);
    AddAddress(*this, Rerouting::callingNumber, nullptr, nullptr, AliasOrder::digitsFirst);
}

// Goes from the address component to its destinationAddress list, appends a new entry and chooses
// the alternative in it, with the text as content. Nothing is replaced or compared, so two calls
// for one address leave two aliases in call order, even with equal texts.
void CallReroutingArg::AddAlias(int address, int alternative, const char* text) {
    Get(address).Get(H4503::EndpointAddress::destinationAddress).Append().Add(alternative, TextOf(text));
}

void CallReroutingArg::AddCalledAddress(int alternative, const char* text) {
    AddAlias(Rerouting::calledAddress, alternative, text);
}

void CallReroutingArg::AddLastReroutingNr(int alternative, const char* text) {
    AddAlias(Rerouting::lastReroutingNr, alternative, text);
}

void CallReroutingArg::AddCallingAddress(int alternative, const char* text) {
    AddAlias(Rerouting::callingNumber, alternative, text);
}

DivertingLegInformation2Arg::DivertingLegInformation2Arg(OSBuf* encoded)
    : ServiceArg(H4503_module, H4503_DivertingLegInformation2Arg, encoded) {}

DivertingLegInformation2Arg::DivertingLegInformation2Arg(int diversionCounter, int reason, const char* digits,
                                                         const wchar_t* name)
    : ServiceArg(H4503_module, H4503_DivertingLegInformation2Arg) {
    using Leg = H4503::DivertingLegInformation2Arg;
    Add(Leg::diversionCounter, diversionCounter);
    Add(Leg::diversionReason, reason);
    AddAddress(*this, Leg::originalCalledNr, digits, name, AliasOrder::digitsFirst);
}
