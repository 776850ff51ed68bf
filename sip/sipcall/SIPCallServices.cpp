// The record's H.450 services as a SIP call takes them: the call plays the
// far end of each operation it knows, carrying it out in SIP, and matches
// the results and errors of the invokes it raised itself (SIPCall::Invoke)
// to their entries in services. A result or error for no invoke of ours is
// answered with a reject queued to the record.

#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/CallReroutingArg.h"
#include "h323/CpRequestArg.h"
#include "h323/EndpointAddress.h"
#include "h323/MWIActivateArg.h"
#include "h323/PickrequArg.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/H323Client.h"
#include "h323/H450Service.h"
#include "h323/SService.h"
#include "kernel/OSConsole.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"

#include <string>

namespace {

// The invoke's argument decoded into arg; false (traced) when the invoke
// has none or it does not decode.
bool DecodeArgument(APDU* apdu, ServiceArg& arg) {
    // The null test comes first because Decode is given the argument itself; a negative result
    // means failure. The callers turn false into a reject through RejectInvoke.
    if (apdu->argument == nullptr || arg.Decode(apdu->argument) < 0) {
        SIPStackServices::Trace(0, "SIPCall::OnInvoke %s (%d): argument missing or undecodable\n",
                                apdu->GetOpcodeString().c_str(), apdu->code);
        return false;
    }
    return true;
}

// The maker's AutoAnswer operation: its arc, then 2 and the operation.
std::string AutoAnswerOid() {
    // Must yield the same dotted text that an APDU holds in oid, since OnInvoke compares the two
    // as strings.
    return std::string(APDU::kPeerVendorArc) + ".2." + std::to_string(static_cast<int>(APDU::zvAutoAnswer));
}

}  // namespace

// Hands each APDU to its handler in list order and frees the service at the end. A handler that
// needs something later has to copy it, as OnInvoke does with the invoke ids of park and pickup.
void SIPCall::SendService(H450Service& service, bool) {
    OSListIterator it(&service.apdus);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* apdu = static_cast<APDU*>(o);
        switch (apdu->type) {
        case APDU::invoke:
            // Set before the call so that the APDU carries its service's interpretation into
            // OnInvoke.
            apdu->interpretation = service.interpretation;
            OnInvoke(apdu);
            break;
        case APDU::returnResult:
        case APDU::returnError: {
            const bool result = apdu->type == APDU::returnResult;
            // True means that an entry of ours was found and used up. Otherwise the reject repeats
            // the unknown invoke id, so that the record can tell which answer was refused.
            if ((result ? OnReturnResult(apdu) : OnReturnError(apdu)) || client == nullptr)
                break;
            H450Service* reject = H450Service::Alloc(H450Service::InterpretationApdu(2));
            reject->Add(APDU::Reject(apdu->invokeId, result ? APDU::resultUnrecognizedInvocation
                                                            : APDU::errorUnrecognizedInvocation));
            client->QueueMessage(ClientMessage::H450SERVICE, *reject);
            break;
        }
        case APDU::reject:
            // A reject ends our invoke just as an error does. One that matches nothing is ignored,
            // since answering a reject with a reject could go back and forth without end.
            OnReturnError(apdu);
            break;
        default:
            break;
        }
    }
    service.Free();
}

bool SIPCall::OnInvoke(APDU* apdu) {
    // Operations named by an object identifier stop here and do not reach the switch on code.
    // AutoAnswer only sets intercom; like the others it returns false.
    if (apdu->Oid() != nullptr) {
        if (apdu->oid == AutoAnswerOid())
            intercom = true;
        return false;
    }
    switch (apdu->code) {
    case APDU::CallTransferIdentify:
        // The identification needs no SIP message; the record is told at once that it is done.
        if (client != nullptr)
            client->QueueMessage(ClientMessage::TRANSFERIDDONE);
        return true;
    case APDU::CallTransferInitiate: {
        // The record may name its consultation call by the call's identity
        // text (an h323-ID of the rerouting address); without an argument
        // the last other call is the one.
        SIPCall* named = nullptr;
        if (apdu->argument != nullptr) {
            CTInitiateArg arg(nullptr);
            if (!DecodeArgument(apdu, arg))
                return RejectInvoke(apdu);
            Asn& address = arg.Get(H4502::CTInitiateArg::reroutingNumber);
            // Without a rerouting number id stays null and the transfer goes on as if there were
            // no argument.
            const wchar_t* id = address.IsNull() ? nullptr : EndpointAddress(address).H323ID(0);
            if (id != nullptr) {
                SIPData text;
                // Narrows the wide text for the lookup: a character of 128 or more becomes a
                // question mark, and the text stops at kIdTextSize.
                for (; *id != 0 && text.length() < kIdTextSize; ++id)
                    text += static_cast<char>(*id < 128 ? *id : '?');
                named = CallOfIdentity(text);
                // A call that was named but no longer exists ends the operation here. Going on
                // with null would make Refer take the last other call, one the record did not ask
                // for.
                if (named == nullptr) {
                    SIPStackServices::Trace(0, "SIPCall::OnInvoke transfer to call %s, which is gone\n",
                                            text.c_str());
                    return true;
                }
            }
        }
        Refer(named);
        return true;
    }
    case APDU::CpRequest: {
        CpRequestArg arg(nullptr);
        if (!DecodeArgument(apdu, arg))
            return RejectInvoke(apdu);
        // Stored before Park starts, so that the id is in place whenever the outcome has to be
        // reported against it.
        parkInvokeId = apdu->invokeId;
        Park(arg);
        return true;
    }
    case APDU::Pickrequ: {
        PickrequArg arg(nullptr);
        if (!DecodeArgument(apdu, arg))
            return RejectInvoke(apdu);
        // Kept for the same reason as the park id, and likewise set only once the argument has
        // decoded, so a rejected invoke does not overwrite an earlier one.
        pickupInvokeId = apdu->invokeId;
        Pickup(arg);
        return true;
    }
    case APDU::DivertingLegInformation2: {
        DivertingLegInformation2Arg arg(nullptr);
        if (!DecodeArgument(apdu, arg))
            return RejectInvoke(apdu);
        OnSS_DivertingLegInformation2(arg);
        return true;
    }
    case APDU::MwiActivate: {
        MWIActivateArg arg(nullptr);
        if (!DecodeArgument(apdu, arg))
            return RejectInvoke(apdu);
        OnSS_MWIActivate(arg);
        return true;
    }
    case APDU::MwiDeactivate: {
        MWIDeactivateArg arg(nullptr);
        if (!DecodeArgument(apdu, arg))
            return RejectInvoke(apdu);
        OnSS_MWIDeactivate(arg);
        return true;
    }
    case APDU::RemoteHold:
        Hold();
        return true;
    case APDU::RemoteRetrieve:
        Retrieve();
        return true;
    // Accepted without any action in SIP.
    case APDU::PickExe:
        return true;
    default:
        SIPStackServices::Trace(1, "SIPCall::OnInvoke %s (%d) not carried in SIP: dropped\n",
                                apdu->GetOpcodeString().c_str(), apdu->code);
        return false;
    }
}

// Reduces the original called address to one number and one name and stores them with the reason
// for diversion. The first usable alias of each kind wins, and later ones are passed over.
void SIPCall::OnSS_DivertingLegInformation2(DivertingLegInformation2Arg& arg) {
    const Asn& reasonValue = arg.Get(H4503::DivertingLegInformation2Arg::diversionReason);
    const int reason = reasonValue.IsNull() ? 0 : reasonValue.Number();
    UString number, name;
    bool haveNumber = false, haveName = false;
    Asn& original = arg.Get(H4503::DivertingLegInformation2Arg::originalCalledNr);
    // With no original address, list refers to that same null value, so the loop does not run and
    // number and name stay empty.
    Asn& list = original.IsNull() ? original : original.Get(H4503::EndpointAddress::destinationAddress);
    for (unsigned i = 0; !list.IsNull() && !list.Get(i).IsNull(); ++i) {
        Asn& alias = list.Get(i);
        if (alias.Choice() == H4503::AliasAddress::dialedDigits && !haveNumber) {
            if (const char* digits = alias.Get(H4503::AliasAddress::dialedDigits).Text()) {
                number = UString(digits);
                haveNumber = true;
            }
        } else if (alias.Choice() == H4503::AliasAddress::partyNumber && !haveNumber) {
            Asn& party = alias.Get(H4503::AliasAddress::partyNumber);
            // Other kinds of party number are skipped without setting haveNumber, so a later alias
            // can still supply one.
            if (party.Choice() != H4503::PartyNumber::e164Number)
                continue;
            Asn& e164 = party.Get(H4503::PartyNumber::e164Number);
            const char* digits = e164.Get(H4503::PublicPartyNumber::publicNumberDigits).Text();
            if (digits == nullptr)
                continue;
            // Only an international number gets the plus sign: digits 4912345 become +4912345,
            // while other types stay as they are.
            const bool international =
                e164.Get(H4503::PublicPartyNumber::publicTypeOfNumber).Choice() == H4503::PublicTypeOfNumber::internationalNumber;
            number = UString(international ? "+" : "");
            number += digits;
            haveNumber = true;
        } else if (alias.Choice() == H4503::AliasAddress::h323_ID && !haveName) {
            if (const wchar_t* id = alias.Get(H4503::AliasAddress::h323_ID).WideText()) {
                name = UString(id);
                haveName = true;
            }
        }
    }
    SIPStackServices::Trace(1, "OnSS_DivertingLegInformation2 - %d %s %ls", reason, static_cast<char*>(number),
                            static_cast<wchar_t*>(name));
    // The four fields are overwritten together, so an invoke without number or name also clears
    // what an earlier one left.
    diversionReason = reason;
    diversionReasonText = UString(reason == 1 ? "unconditional" : reason == 2 ? "user-busy"
                                               : reason == 3 ? "no-answer" : "unknown");
    divertingNumber = number;
    divertingName = name;
}

// Tells the record that the argument was unusable, under the invoke's own id. It returns true so
// that OnInvoke can pass the result straight on: the invoke has been dealt with.
bool SIPCall::RejectInvoke(APDU* apdu) {
    if (client != nullptr) {
        H450Service* reject = H450Service::Alloc(H450Service::InterpretationApdu(2));
        reject->Add(APDU::Reject(apdu->invokeId, APDU::mistypedArgument));
        client->QueueMessage(ClientMessage::H450SERVICE, *reject);
    }
    return true;
}

// Finds the entry but leaves it in the list; the caller removes and deletes it. Null means that we
// have no such invoke open.
SService* SIPCall::FindService(int invokeId) {
    OSListIterator it(&services);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SService*>(o)->invokeId == invokeId)
            return static_cast<SService*>(o);
    return nullptr;
}

bool SIPCall::OnReturnResult(APDU* apdu) {
    SService* entry = FindService(apdu->invokeId);
    if (entry == nullptr)
        return false;
    // Taken out before anything acts on the result, so one invoke is completed only once: a second
    // result with the same id finds no entry and is rejected by SendService.
    services.Remove(entry);
    // Copied because the entry is deleted before the switch. An operation with an object
    // identifier becomes -1 and so cannot be mistaken for a numbered one.
    const int code = entry->Oid() == nullptr ? entry->code : -1;
    delete entry;
    switch (code) {
    case APDU::CallTransferIdentify: {
        CTIdentifyRes res(nullptr);
        if (apdu->argument == nullptr || res.Decode(apdu->argument) < 0) {
            SIPStackServices::Trace(0, "SIPCall::OnReturnResult transfer identity that does not decode: dropped\n");
            break;
        }
        // First half of a transfer: the identity in this result is what the transferring call
        // sends on in its own callTransferInitiate.
        OnSS_CallTransferIdentifyRes(res);
        break;
    }
    case APDU::CallTransferInitiate:
        // May end the call and its dialog, so nothing of this object is used after it.
        EndTransfer(RC_200);
        break;
    case APDU::CpRequest:
        OnSS_CpRequestDone(true);
        break;
    case APDU::Pickrequ:
        Console->Print("SIPCall::OnSS_PickrequRes");
        break;
    default:
        break;
    }
    return true;
}

// Serves errors and rejects alike and does not look at what the record gave as the reason.
bool SIPCall::OnReturnError(APDU* apdu) {
    SService* entry = FindService(apdu->invokeId);
    if (entry == nullptr)
        return false;
    services.Remove(entry);
    const int code = entry->Oid() == nullptr ? entry->code : -1;
    delete entry;
    switch (code) {
    case APDU::CallTransferInitiate:
        // Whatever went wrong, the far end hears 486 in the last NOTIFY of its REFER.
        EndTransfer(RC_486);
        break;
    case APDU::CpRequest:
        // False makes the notifier report 486 for the park, where a result reports 200.
        OnSS_CpRequestDone(false);
        break;
    case APDU::Pickrequ:
        Console->Print("SIPCall::OnSS_PickrequErr");
        break;
    default:
        break;
    }
    return true;
}
