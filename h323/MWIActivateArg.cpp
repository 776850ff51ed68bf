/*
 * Builds the H.450.7 message waiting arguments and wraps received ones, all as ServiceArgs over
 * one table module. A constructor taking plain values fills in the served user and the basic
 * service, and the setters then add further parts; one taking a buffer is for an encoded argument.
 * Each setter drops its component before adding it, so a repeated call replaces the earlier value
 * instead of leaving two.
 */
#include "h323/MWIActivateArg.h"

#include "h323/tables/H4507_module.h"

namespace {

using Activate = H4507::MWIActivateArg;
using Deactivate = H4507::MWIDeactivateArg;
// The shared setters use the activation's or deactivation's component numbers for whichever
// argument they are called on. If the tables ever differed, the build would stop here rather than
// let a value land in the wrong component.
static_assert(Activate::msgCentreId == Deactivate::msgCentreId &&
                  Activate::msgCentreId == H4507::MWIInterrogateArg::msgCentreId &&
                  Deactivate::callbackReq == H4507::MWIInterrogateArg::callbackReq,
              "message waiting arguments differ");

}  // namespace

MWIArg::MWIArg(int type, OSBuf* encoded) : ServiceArg(H4507_module, type, encoded) {}

MWIArg::MWIArg(int type, int basicService, const wchar_t* servedName, const char* servedDigits)
    : ServiceArg(H4507_module, type) {
    // AddAddress takes the digits before the name, the reverse of this constructor's own order.
    AddAddress(*this, Activate::servedUserNr, servedDigits, servedName, AliasOrder::idFirst);
    Add(Activate::basicService, basicService);
}

void MWIArg::SetMessageCentreId(int id) {
    // The centre takes one of several forms, so the whole component goes, whichever form was set
    // before: a number followed by a numeric string leaves only the string.
    Drop(Activate::msgCentreId);
    Add(Activate::msgCentreId).Add(H4507::MsgCentreId::integer, id);
}

void MWIArg::SetMessageCentreId(const wchar_t* name, const char* digits) {
    Drop(Activate::msgCentreId);
    AddAddress(Add(Activate::msgCentreId), H4507::MsgCentreId::partyNumber, digits, name, AliasOrder::idFirst);
}

void MWIArg::SetMessageCentreId(const char* digits) {
    Drop(Activate::msgCentreId);
    Add(Activate::msgCentreId).Add(H4507::MsgCentreId::numericString, TextOf(digits));
}

MWIActivateArg::MWIActivateArg(OSBuf* encoded) : MWIArg(H4507_MWIActivateArg, encoded) {}

MWIActivateArg::MWIActivateArg(int basicService, const wchar_t* servedName, const char* servedDigits)
    : MWIArg(H4507_MWIActivateArg, basicService, servedName, servedDigits) {}

void MWIActivateArg::SetNumMessages(int count) {
    Drop(Activate::nbOfMessages);
    Add(Activate::nbOfMessages, count);
}

void MWIActivateArg::SetOriginatingNr(const wchar_t* name, const char* digits) {
    Drop(Activate::originatingNr);
    AddAddress(*this, Activate::originatingNr, digits, name, AliasOrder::idFirst);
}

void MWIActivateArg::SetTimestamp(const char* timestamp) {
    Drop(Activate::timestamp);
    Add(Activate::timestamp, TextOf(timestamp));
}

MWIDeactivateArg::MWIDeactivateArg(OSBuf* encoded) : MWIDeactivateArg(H4507_MWIDeactivateArg, encoded) {}

// Takes the type so that an interrogation can reuse this class under its own type number.
MWIDeactivateArg::MWIDeactivateArg(int type, OSBuf* encoded) : MWIArg(type, encoded) {}

MWIDeactivateArg::MWIDeactivateArg(int basicService, const wchar_t* servedName, const char* servedDigits)
    : MWIDeactivateArg(H4507_MWIDeactivateArg, basicService, servedName, servedDigits) {}

MWIDeactivateArg::MWIDeactivateArg(int type, int basicService, const wchar_t* servedName, const char* servedDigits)
    : MWIArg(type, basicService, servedName, servedDigits) {}

void MWIDeactivateArg::SetCallbackReq(bool request) {
    Drop(Deactivate::callbackReq);
    // A false request is added too, not left out.
    Add(Deactivate::callbackReq, request);
}

MWIInterrogateArg::MWIInterrogateArg(OSBuf* encoded) : MWIDeactivateArg(H4507_MWIInterrogateArg, encoded) {}

MWIInterrogateArg::MWIInterrogateArg(int basicService, const wchar_t* servedName, const char* servedDigits)
    : MWIDeactivateArg(H4507_MWIInterrogateArg, basicService, servedName, servedDigits) {}

MWIInterrogateRes::MWIInterrogateRes(OSBuf* encoded) : ServiceArg(H4507_module, H4507_MWIInterrogateRes, encoded) {}
