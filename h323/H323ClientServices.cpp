// The supplementary-service side of H323Client: invokes sent through the
// bound call with the contexts that await their answers, received invokes
// handled one at a time through the OnSS_ handlers, and the base handlers.
//
// A received invoke stays in invokes from QueueInvoke until it is finished
// (answered through its context, rejected, or handled without answer). A
// finished invoke is not deleted where it finishes, which may be inside its
// own handler or inside an answer of its context: it waits in finished until
// invokeTrigger runs on the client's task, which deletes it and starts the
// next one. So no handler ever runs inside another one's answer, and a
// handler may use its context after answering through it.

#include "h323/H323Client.h"

#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/CallIdentityArg.h"
#include "h323/CallReroutingArg.h"
#include "h323/ConfigurationChangesArg.h"
#include "h323/CpNotifyArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/GroupIndicationOnArg.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/HoldMusicArg.h"
#include "h323/LoginArg.h"
#include "h323/MWIActivateArg.h"
#include "h323/MakerIdentity.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/PickrequArg.h"
#include "h323/Q931Cause.h"
#include "h323/SService.h"
#include "h323/TransferStatusArg.h"
#include "h323/WrapUpDoneArg.h"
#include "h323/tables/H4507_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

// One counter for the whole process rather than one per client, so two calls alive together draw
// different ids until it wraps.
int H323Client::nextInvokeId = 0;

namespace {

// A relaxed load is enough: the level only decides whether trace text is produced and orders no
// other data.
bool Traced() { return H450Service::msgTrace.load(std::memory_order_relaxed) > 0; }

// Decodes the argument or result class from the component's buffer and
// calls the handler with it; standard arguments are printed when traced.
template <class Arg>
bool WithArg(H323Client& client, bool (H323Client::*handler)(SService*, Arg&), SService* service, OSBuf* buffer,
             bool print) {
    // The decoded argument lives on this stack frame. A handler that keeps its context to answer
    // later must copy what it needs from arg before it returns.
    Arg arg(buffer);
    // OnInvoke passes print as true for operations with a numeric code and false for those named
    // by an object identifier; results are decoded with false.
    if (print && Traced())
        arg.Print(4);
    // The pointer is to a virtual member, so the call lands in the derived class's override. For
    // overloaded names such as OnSS_MWIActivate the compiler picks the one overload that has the
    // (SService*, Arg&) shape.
    return (client.*handler)(service, arg);
}

// The first alias of the alternative in an endpoint address's list, or the
// null value.
const Asn& FirstAlias(const Asn& address, int alternative) {
    // Returns a reference into the decoded argument, not a copy, so the result must not outlive
    // that argument.
    const Asn& list = address.Get(H4507::EndpointAddress::destinationAddress);
    // No count is used: the walk ends at the first index that gives a null value, which also
    // covers an absent or empty list.
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) {
        const Asn& alias = list.Get(i);
        // The same number serves as the choice to match and as the index of its content. With the
        // list {dialedDigits, h323_ID} and h323_ID asked for, i = 0 does not match and i = 1
        // returns the name.
        if (alias.Choice() == alternative)
            return alias.Get(alternative);
    }
    // Callers chain Text() or WideText() straight onto the result, so a miss has to yield a real
    // object and not a null pointer.
    return AsnSentinel;
}

// What the base message-waiting handlers read of an argument.
struct MWIParties {
    // Built from the activation and from the deactivation argument alike, yet indexed with
    // MWIActivateArg's field numbers. The two types must therefore keep servedUserNr, basicService
    // and msgCentreId at the same positions.
    explicit MWIParties(const Asn& arg) {
        const Asn& served = arg.Get(H4507::MWIActivateArg::servedUserNr);
        servedName = FirstAlias(served, H4507::AliasAddress::h323_ID).WideText();
        servedDigits = FirstAlias(served, H4507::AliasAddress::dialedDigits).Text();
        basicService = arg.Get(H4507::MWIActivateArg::basicService).Number();
        // The message centre is read in its partyNumber form only; its aliases are then searched
        // just like those of the served user.
        const Asn& centre =
            arg.Get(H4507::MWIActivateArg::msgCentreId).Get(H4507::MsgCentreId::partyNumber);
        centreName = FirstAlias(centre, H4507::AliasAddress::h323_ID).WideText();
        centreDigits = FirstAlias(centre, H4507::AliasAddress::dialedDigits).Text();
    }
    // Raw pointers that are neither copied nor freed here. The argument they were read from is
    // gone once the handler returns, so a handler that wants a text later has to copy it.
    const wchar_t* servedName;
    const char* servedDigits;
    int basicService;
    const wchar_t* centreName;
    const char* centreDigits;
};

}  // namespace

// ---- sending invokes -----------------------------------------------------------------------

int H323Client::TakeInvokeId() {
    // Reading and advancing happen under one lock; otherwise two clients on different threads
    // could draw the same id.
    CriticalSectionLock lock(cs);
    int id = nextInvokeId;
    // Keeps the id in 16 bits: 65534 is followed by 65535, and 65535 by 0.
    nextInvokeId = id >= 65535 ? 0 : id + 1;
    return id;
}

int H323Client::Invoke(How how, int code, OSBuf* argument, H450Service::InterpretationApdu interpretation) {
    // Checked before an id is drawn, so a failed attempt uses none up. The argument was handed
    // over with the call and has to be released on this path too.
    if (call == nullptr) {
        if (Traced())
            Trace("Invoke(%d, %s (%d), ...) - no call", how, APDU::GetOpcodeString(code).c_str(), code);
        if (argument != nullptr)
            argument->Free();
        return -1;
    }
    int id = TakeInvokeId();
    if (Traced())
        Trace("Invoke(%d, %s (%d), ...) - invokeId %d", how, APDU::GetOpcodeString(code).c_str(), code, id);
    // The context must be in services before the PDU leaves, because the invoke id in the answer
    // is matched against that list. A notification gets no context, as nothing would ever take it
    // out again.
    if (ResponseExpected(code))
        services.Append(new SService(id, code));
    // The interpretation travels with the PDU and tells the far end what to do with an invoke it
    // does not recognize; Unhandled acts on the same values for received PDUs.
    H450Service* pdu = H450Service::Alloc(interpretation);
    pdu->Add(APDU::Invoke(id, code, argument));
    // The second argument is true only for withNextMessage, which leaves the PDU waiting for the
    // call's next signalling message. The PDU goes over to the call and is not freed here.
    call->SendService(*pdu, how == withNextMessage);
    return id;
}

// Same course as the numeric form, with the operation named by an object identifier in the context
// and in the component.
int H323Client::Invoke(How how, const char* oid, OSBuf* argument, H450Service::InterpretationApdu interpretation) {
    char name[96];
    // A missing identifier ends like a missing call: the argument is released, no id is used and
    // -1 comes back. The test comes first because the traces below print oid.
    if (oid == nullptr) {
        if (argument != nullptr)
            argument->Free();
        return -1;
    }
    if (call == nullptr) {
        if (Traced())
            Trace("Invoke(%d, %s (%s), ...) - no call", how, APDU::GetOpcodeString(oid, name, sizeof name),
                  oid);
        if (argument != nullptr)
            argument->Free();
        return -1;
    }
    int id = TakeInvokeId();
    if (Traced())
        Trace("Invoke(%d, %s (%s), ...) - invokeId %d", how, APDU::GetOpcodeString(oid, name, sizeof name), oid, id);
    // A context made from an identifier carries no numeric code to dispatch on, so OnReturnResult
    // and EndWithError end it without calling an operation handler.
    if (ResponseExpected(oid))
        services.Append(new SService(id, oid));
    H450Service* pdu = H450Service::Alloc(interpretation);
    pdu->Add(APDU::Invoke(id, oid, argument));
    call->SendService(*pdu, how == withNextMessage);
    return id;
}

// Asked on both sides: for a sent invoke it decides whether a context is kept, for a received one
// whether the invoke stays in hand after its handler returned true.
bool H323Client::ResponseExpected(int code) {
    switch (code) {
    case APDU::CallTransferAbandon:
    case APDU::CallTransferActive:
    case APDU::CallTransferComplete:
    case APDU::CallTransferUpdate:
    case APDU::SubaddressTransfer:
    case APDU::DivertingLegInformation1:
    case APDU::DivertingLegInformation2:
    case APDU::DivertingLegInformation3:
    case APDU::CfnrDivertedLegFailed:
    case APDU::DivertingLegInformation4:
    case APDU::HoldNotific:
    case APDU::RetrieveNotific:
    case APDU::CpNotify:
    case APDU::CpickupNotify: return false;
    // An unlisted code counts as expecting an answer. A new notification has to be added above, or
    // its context would wait in services and a received one would block the queue until the guard
    // expires.
    default: return true;
    }
}

bool H323Client::ResponseExpected(const char* oid) {
    // Transfer status is the one identifier-named notification. An identifier with another
    // operation number, known or not, expects an answer.
    return MakerIdentity::OperationNumber(oid) != APDU::zvTransferStatus;
}

// A linear search returning the first match. The context stays in the list; a caller that ends it
// has to remove it first.
SService* H323Client::FindService(int invokeId) {
    OSListIterator it(&services);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* service = static_cast<SService*>(obj);
        if (service->invokeId == invokeId)
            return service;
    }
    return nullptr;
}

// Drops a pending invoke without calling its result or error handler. An answer that arrives later
// finds no context, and OnService rejects it.
void H323Client::ClearService(int invokeId) {
    SService* service = FindService(invokeId);
    if (service == nullptr)
        return;
    // Taken out before the delete, since the list would otherwise keep a dangling pointer that the
    // next FindService follows.
    services.Remove(service);
    delete service;
}

// ---- received PDUs ---------------------------------------------------------------------------

bool H323Client::ProcessServices(H323Message& m) {
    if (Traced())
        Trace("ProcessServices");
    // Takes the head afresh on each pass instead of iterating, so the loop holds no position that
    // a handler could invalidate by changing the list.
    for (OSListObj* obj; (obj = m.services.FirstObject()) != nullptr;) {
        // Removal comes before the handling: it is what lets the loop end, and it keeps the
        // message from holding a PDU that is freed below.
        m.services.Remove(obj);
        auto* service = static_cast<H450Service*>(obj);
        Trace("ProcessServices - service %p", static_cast<void*>(service));
        OnService(*service);
        // OnService has moved the invokes out of the PDU by now, so they outlive it. Results,
        // errors and rejects stay inside and must have been used up by this point.
        service->Free();
    }
    return true;
}

bool H323Client::SendReject(int invokeId, int problem) {
    // An unbound client has nowhere to send. The callers in this file ignore the result and carry
    // on with their bookkeeping either way.
    if (call == nullptr)
        return false;
    // The interpretation concerns invokes, and this PDU carries only a reject.
    H450Service* pdu = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
    pdu->Add(APDU::Reject(invokeId, static_cast<APDU::Problem>(problem)));
    call->SendService(*pdu, false);
    return true;
}

// Part of SServiceClient: the context of a received invoke knows this client through the pointer
// set in OnInvoke, and its answers go out here. A null PDU is refused like a missing call.
bool H323Client::SendAnswer(H450Service* pdu) {
    if (call == nullptr || pdu == nullptr)
        return false;
    call->SendService(*pdu, false);
    return true;
}

bool H323Client::OnService(H450Service& service) {
    Trace("OnService - %p", static_cast<void*>(&service));
    // The loop takes the current component out of the list it walks, so it depends on the iterator
    // coping with the removal of the element it has just returned.
    OSListIterator it(&service.apdus);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* apdu = static_cast<APDU*>(obj);
        Trace("OnService - invokeId %d", apdu->invokeId);
        switch (apdu->type) {
        case APDU::invoke:
            // Copied onto the component because the PDU is freed after this pass, while the invoke
            // may wait behind others; Unhandled reads it much later.
            apdu->interpretation = service.interpretation;
            // From here the invoke belongs to QueueInvoke. Left in the PDU as well, it would be
            // released a second time along with it.
            service.apdus.Remove(apdu);
            QueueInvoke(apdu);
            break;
        case APDU::returnResult:
            // False means that no context has this invoke id, for example after ClearService or
            // for a second answer to the same invoke.
            if (!OnReturnResult(apdu))
                SendReject(apdu->invokeId, APDU::resultUnrecognizedInvocation);
            break;
        case APDU::returnError:
            if (!OnReturnError(apdu))
                SendReject(apdu->invokeId, APDU::errorUnrecognizedInvocation);
            break;
        // The result is ignored on purpose: a reject that matches no context is not answered with
        // another reject, or two ends could bounce rejects back and forth.
        case APDU::reject: OnReject(apdu); break;
        }
    }
    return true;
}

// ---- received invokes, one at a time -------------------------------------------------------

void H323Client::QueueInvoke(APDU* invoke) {
    if (invoke == nullptr)
        return;
    Trace("QueueInvoke - invokeId %d", invoke->invokeId);
    if (stopped.load()) {
        // Released: nothing answers for the call any more.
        Trace("QueueInvoke - invokeId %d dropped, client released", invoke->invokeId);
        // Ownership came with the call, so a dropped invoke is deleted here, and no reject is sent
        // for it.
        delete invoke;
        return;
    }
    // The count includes the invoke in hand: with one in hand and 31 waiting, the next to arrive
    // is rejected. This also applies to notifications.
    if (invokes.count >= kMaxInvokes) {
        os_print("H323Client::QueueInvoke - client %p holds %u invokes, invokeId %d rejected",
                 static_cast<void*>(this), invokes.count, invoke->invokeId);
        // Sent before the delete, since the id is read from the invoke.
        SendReject(invoke->invokeId, APDU::resourceLimitation);
        delete invoke;
        return;
    }
    invokes.Append(invoke);
    // Starts the new invoke at once when nothing is in hand. Otherwise, or when called from inside
    // a handler, it does nothing and the invoke waits for the trigger.
    NextInvoke();
}

void H323Client::NextInvoke() {
    // The idle and handling tests are both needed: a handler that has answered already makes idle
    // true while it is still on the stack, and only handling then keeps a second one from starting
    // inside it.
    if (!idle || handling || stopped.load())
        return;
    // The invoke is only looked at here and remains at the head of the list while in hand; Finish
    // and OnInvokeGuard find it there.
    auto* invoke = static_cast<APDU*>(invokes.FirstObject());
    if (invoke == nullptr) {
        Trace("NextInvoke - all done");
        return;
    }
    Trace("NextInvoke - invokeId %d", invoke->invokeId);
    // Must be cleared before the handler runs. InvokeDone ignores calls while idle is true, so an
    // answer given inside the handler would otherwise not end the invoke.
    idle = false;
    handling = true;
    // The invoke stays allocated across this call even when the handler answers: Finish merely
    // moves it to another list.
    bool handled = OnInvoke(invoke);
    handling = false;
    // Released by its handler (the invoke now lies in setAside), or
    // answered by it already: nothing more to do here.
    if (stopped.load() || idle)
        return;
    // Tested before the expected check, so a notification that no handler took also gets the
    // treatment its PDU asked for.
    if (!handled) {
        Unhandled(*invoke);
        InvokeDone();
        return;
    }
    // An invoke is named either by an identifier or by a number, and the matching overload has to
    // be asked.
    bool expected = invoke->Oid() != nullptr ? ResponseExpected(invoke->Oid()) : ResponseExpected(invoke->code);
    if (!expected) {
        // For a notification a handler returning true is the end of it. No answer will come to
        // finish the invoke, so it is finished here.
        InvokeDone();
        return;
    }
    // Armed only for an invoke that waits for an answer; Finish cancels it when the answer comes.
    invokeGuard->SetTimer(kInvokeGuardMs);
}

// Reached for unknown operations and equally for known ones whose handler returned false, which is
// what nearly every base handler does. To the far end the two cases look the same.
void H323Client::Unhandled(APDU& invoke) {
    switch (invoke.interpretation) {
    case H450Service::rejectAnyUnrecognizedInvokePdu:
        if (call == nullptr) {
            Trace("NextInvoke - Can't send reject - call=0");
            return;
        }
        Trace("NextInvoke - Sending reject APDU for invokeId %d", invoke.invokeId);
        SendReject(invoke.invokeId, APDU::unrecognizedOperation);
        return;
    case H450Service::clearCallIfAnyInvokePduNotRecognized:
        // The far end asked for the call to be cleared; the call reports
        // its release later, so nothing of the client is touched here.
        if (call == nullptr)
            return;
        Trace("NextInvoke - invokeId %d not recognized, clearing the call", invoke.invokeId);
        // The cause given is the Q.931 one for a rejected facility. NextInvoke calls InvokeDone
        // right after this, so the invoke still leaves the queue.
        call->Disconnect(H323Reason(static_cast<int>(Q931Cause::FacilityRejected)));
        return;
    default: return;  // discarded
    }
}

void H323Client::InvokeDone() {
    if (idle)
        return;
    // An invoke ended this way goes to finished, to be deleted at the next trigger run; one ended
    // by the guard goes to setAside instead.
    Finish(finished);
}

// With invokes 5 and 6 held and 5 answering inside its handler: 5 moves to list, idle becomes true
// and the trigger is armed; NextInvoke sees idle and returns. The trigger later deletes 5 and
// starts 6.
void H323Client::Finish(OSIndirectList& list) {
    // Cancelled first, so that time left over from this invoke cannot run out against the next
    // one.
    invokeGuard->Cancel();
    idle = true;
    // The list can be empty when what it held has been moved elsewhere; then nothing is left to
    // finish and no trigger is needed.
    auto* invoke = static_cast<APDU*>(invokes.FirstObject());
    if (invoke == nullptr)
        return;
    Trace("InvokeDone - invokeId %d", invoke->invokeId);
    // Moved, not deleted: the caller may be the invoke's own context or handler, which goes on
    // using it after this returns.
    invokes.Remove(invoke);
    list.Append(invoke);
    invokeTrigger->SetTimer(0);
    invokeTrigger->Fire();
}

void H323Client::_InvokeTrigger(OSObj* self, void*, unsigned long) {
    // This cast applies no pointer offset, so the trigger has to be given the address of the
    // H323Client itself as its object.
    auto* client = reinterpret_cast<H323Client*>(self);
    // Disarmed before NextInvoke, which may finish its invoke straight away and arm the trigger
    // again; cancelling afterwards would lose that start and stall the queue.
    client->invokeTrigger->Cancel();
    // No handler or answer is on the stack here, so the finished invokes can go along with their
    // contexts. A handler must not use a context past this point once it has answered through it.
    client->finished.Flush();
    client->NextInvoke();
}

void H323Client::_OnInvokeGuard(OSObj* self, void*, unsigned long) {
    reinterpret_cast<H323Client*>(self)->OnInvokeGuard();
}

void H323Client::OnInvokeGuard() {
    invokeGuard->Cancel();
    // Covers an expiry that was already under way when the answer came or the client was released:
    // with nothing in hand there is nothing to reject.
    if (idle || stopped.load())
        return;
    auto* invoke = static_cast<APDU*>(invokes.FirstObject());
    if (invoke == nullptr)
        return;
    os_print("H323Client::OnInvokeGuard - client %p, invokeId %d unanswered, rejected", static_cast<void*>(this),
             invoke->invokeId);
    // Its handler may still hold the context: it stays alive with the
    // client, and answers nothing any more.
    if (invoke->service != nullptr)
        invoke->service->answered = true;
    // The far end gets the same problem code as for a full queue. It is sent while the invoke is
    // still in hand, before Finish moves it.
    SendReject(invoke->invokeId, APDU::resourceLimitation);
    // Not finished: that list is emptied at the next trigger run, which would delete a context the
    // handler may still hold.
    Finish(setAside);
}

// ---- the handlers of received invokes ------------------------------------------------------

bool H323Client::OnInvoke(APDU* invoke) {
    if (invoke == nullptr)
        return false;
    const char* oid = invoke->Oid();
    char name[96];
    if (Traced()) {
        if (oid != nullptr)
            Trace("OnInvoke - invokeId %d opcode %s (%s)", invoke->invokeId, APDU::GetOpcodeString(oid, name, sizeof name),
                  oid);
        else
            Trace("OnInvoke - invokeId %d opcode %s (%d)", invoke->invokeId, APDU::GetOpcodeString(invoke->code).c_str(),
                  invoke->code);
    }
    // Drops a context left from an earlier pass over the same invoke, so that replacing it below
    // leaks nothing; deleting null does nothing.
    delete invoke->service;
    SService* s = oid != nullptr ? new SService(invoke->invokeId, oid) : new SService(invoke->invokeId, invoke->code);
    // Without this link an answer could reach neither SendAnswer nor InvokeDone, and the invoke
    // would stay in hand until the guard rejects it.
    s->client = this;
    // The invoke keeps the context, which therefore lives as long as the invoke does, through
    // finished or setAside, and not just for the handler's call.
    invoke->service = s;
    OSBuf* a = invoke->argument;
    if (oid != nullptr) {
        // Identifiers are reduced to an operation number for the switch. Handlers that take no
        // argument class get the context alone, and whatever argument came with the invoke is left
        // undecoded.
        switch (MakerIdentity::OperationNumber(oid)) {
        case APDU::zvOutOfOffice: return WithArg(*this, &H323Client::OnSS_OutOfOffice, s, a, false);
        case APDU::zvAccountCoding: return WithArg(*this, &H323Client::OnSS_AccountCoding, s, a, false);
        case APDU::zvAutoConnectOnInbandSpeech: return OnSS_AutoConnectOnInbandSpeech(s);
        case APDU::zvRingTune: return WithArg(*this, &H323Client::OnSS_RingTune, s, a, false);
        case APDU::zvPushURL: return WithArg(*this, &H323Client::OnSS_PushURL, s, a, false);
        case APDU::zvConfigurationChanges: return WithArg(*this, &H323Client::OnSS_ConfigurationChanges, s, a, false);
        case APDU::zvLogin: return WithArg(*this, &H323Client::OnSS_Login, s, a, false);
        case APDU::zvAutoRecord: return WithArg(*this, &H323Client::OnSS_AutoRecord, s, a, false);
        case APDU::zvAutoConference: return OnSS_AutoConference(s);
        case APDU::zvWrapUpDone: return WithArg(*this, &H323Client::OnSS_WrapUpDone, s, a, false);
        case APDU::zvHoldMusic: return WithArg(*this, &H323Client::OnSS_HoldMusic, s, a, false);
        case APDU::zvMessageNotify: return WithArg(*this, &H323Client::OnSS_MessageNotify, s, a, false);
        case APDU::zvAutoAnswer: return OnSS_AutoAnswer(s);
        case APDU::zvDialRecall: return OnSS_DialRecall(s);
        case APDU::zvMute: return WithArg(*this, &H323Client::OnSS_Mute, s, a, false);
        case APDU::zvCallIdentity: return WithArg(*this, &H323Client::OnSS_CallIdentity, s, a, false);
        case APDU::zvCallPriority: return WithArg(*this, &H323Client::OnSS_CallPriority, s, a, false);
        case APDU::zvAutoListen: return OnSS_AutoListen(s);
        case APDU::zvCallClass: return WithArg(*this, &H323Client::OnSS_CallClass, s, a, false);
        case APDU::zvConference: return OnSS_Conference(s);
        case APDU::zvCallTransparent: return OnSS_CallTransparent(s);
        case APDU::zvTransferStatus: return WithArg(*this, &H323Client::OnSS_TransferStatus, s, a, false);
        case APDU::zvMCIDRequest: return OnSS_MCIDRequest(s);
        case APDU::zvForceCallWaiting: return OnSS_ForceCallWaiting(s);
        case APDU::zvExtendedService: return WithArg(*this, &H323Client::OnSS_ExtendedService, s, a, false);
        // An identifier without a case is reported as not handled, which sends NextInvoke to
        // Unhandled.
        default: return false;
        }
    }
    // The operations with a numeric code. A new one needs a case here, one in OnReturnResult and
    // EndWithError if it is answered, and an entry in ResponseExpected if it is not.
    switch (invoke->code) {
    case APDU::CallTransferIdentify: return OnSS_CallTransferIdentify(s);
    case APDU::CallTransferAbandon: return OnSS_CallTransferAbandon(s);
    case APDU::CallTransferInitiate: return WithArg(*this, &H323Client::OnSS_CallTransferInitiate, s, a, true);
    case APDU::CallTransferSetup: return WithArg(*this, &H323Client::OnSS_CallTransferSetup, s, a, true);
    case APDU::CallTransferActive: return WithArg(*this, &H323Client::OnSS_CallTransferActive, s, a, true);
    case APDU::CallTransferComplete: return WithArg(*this, &H323Client::OnSS_CallTransferComplete, s, a, true);
    case APDU::CallTransferUpdate: return WithArg(*this, &H323Client::OnSS_CallTransferUpdate, s, a, true);
    case APDU::SubaddressTransfer: return WithArg(*this, &H323Client::OnSS_SubaddressTransfer, s, a, true);
    case APDU::DivertingLegInformation2:
        return WithArg(*this, &H323Client::OnSS_DivertingLegInformation2, s, a, true);
    case APDU::MwiActivate: return WithArg(*this, &H323Client::OnSS_MWIActivate, s, a, true);
    case APDU::MwiDeactivate: return WithArg(*this, &H323Client::OnSS_MWIDeactivate, s, a, true);
    case APDU::MwiInterrogate: return WithArg(*this, &H323Client::OnSS_MWIInterrogate, s, a, true);
    case APDU::HoldNotific: return OnSS_HoldNotific(s);
    case APDU::RetrieveNotific: return OnSS_RetrieveNotific(s);
    case APDU::RemoteHold: return OnSS_RemoteHold(s);
    case APDU::RemoteRetrieve: return OnSS_RemoteRetrieve(s);
    case APDU::CpRequest: return WithArg(*this, &H323Client::OnSS_CpRequest, s, a, true);
    case APDU::CpSetup: return WithArg(*this, &H323Client::OnSS_CpSetup, s, a, true);
    case APDU::GroupIndicationOn: return WithArg(*this, &H323Client::OnSS_GroupIndicationOn, s, a, true);
    case APDU::GroupIndicationOff: return WithArg(*this, &H323Client::OnSS_GroupIndicationOff, s, a, true);
    case APDU::Pickrequ: return WithArg(*this, &H323Client::OnSS_Pickrequ, s, a, true);
    case APDU::Pickup: return WithArg(*this, &H323Client::OnSS_Pickup, s, a, true);
    case APDU::PickExe: return WithArg(*this, &H323Client::OnSS_PickExe, s, a, true);
    case APDU::CpNotify: return WithArg(*this, &H323Client::OnSS_CpNotify, s, a, true);
    case APDU::CpickupNotify: return WithArg(*this, &H323Client::OnSS_CpickupNotify, s, a, true);
    // Some codes that ResponseExpected lists, such as DivertingLegInformation1 and
    // DivertingLegInformation3, have no case above and end here as not handled.
    default: return false;
    }
}

// ---- answers to sent invokes ---------------------------------------------------------------

bool H323Client::OnReturnResult(APDU* result) {
    if (result == nullptr)
        return false;
    if (Traced())
        Trace("OnReturnResult - invokeId %d", result->invokeId);
    SService* s = FindService(result->invokeId);
    if (s == nullptr)
        return false;
    // Taken out before the handler runs: a handler that calls ClearService with this id then finds
    // nothing, and the context is deleted only once, at the end.
    services.Remove(s);
    OSBuf* r = result->argument;
    // The operation comes from the stored context, not from the answer, which is matched by its id
    // alone. For an identifier-named operation the result content is not looked at.
    if (s->Oid() == nullptr) {
        switch (s->code) {
        // Only operations whose result carries data used by the handler are decoded; the others
        // learn just that the invoke succeeded.
        case APDU::CallTransferIdentify: WithArg(*this, &H323Client::OnSS_CallTransferIdentifyRes, s, r, false); break;
        case APDU::CallTransferInitiate: OnSS_CallTransferInitiateRes(s); break;
        case APDU::CallTransferSetup: OnSS_CallTransferSetupRes(s); break;
        case APDU::MwiActivate: OnSS_MWIActivateRes(s); break;
        case APDU::MwiDeactivate: OnSS_MWIDeactivateRes(s); break;
        case APDU::MwiInterrogate: WithArg(*this, &H323Client::OnSS_MWIInterrogateRes, s, r, false); break;
        case APDU::RemoteHold: OnSS_RemoteHoldRes(s); break;
        case APDU::RemoteRetrieve: OnSS_RemoteRetrieveRes(s); break;
        case APDU::CpRequest: WithArg(*this, &H323Client::OnSS_CpRequestRes, s, r, false); break;
        case APDU::CpSetup: WithArg(*this, &H323Client::OnSS_CpSetupRes, s, r, false); break;
        case APDU::GroupIndicationOn: OnSS_GroupIndicationOnRes(s); break;
        case APDU::GroupIndicationOff: OnSS_GroupIndicationOffRes(s); break;
        case APDU::Pickrequ: WithArg(*this, &H323Client::OnSS_PickrequRes, s, r, false); break;
        case APDU::Pickup: OnSS_PickupRes(s); break;
        case APDU::PickExe: OnSS_PickExeRes(s); break;
        default: break;
        }
    }
    // The context was only lent to the handler, so a result or error handler must not keep the
    // pointer.
    delete s;
    // True says that a context was found and ended. What the handler returned is discarded, so its
    // false does not lead to a reject.
    return true;
}

bool H323Client::OnReturnError(APDU* error) {
    if (error == nullptr)
        return false;
    // Rejects pass through here as well, from OnReject; the type test keeps them from being traced
    // with an error code.
    if (error->type == APDU::returnError && Traced())
        Trace("OnReturnError - invokeId %d, errcode %s", error->invokeId, error->GetOpcodeString().c_str());
    return EndWithError(*error);
}

bool H323Client::OnReject(APDU* reject) {
    if (reject == nullptr)
        return false;
    if (Traced())
        Trace("OnReject - invokeId %d, problem %d", reject->invokeId, static_cast<int>(reject->problem));
    // Goes through the virtual OnReturnError, so a derived class that overrides it sees rejects
    // too and can tell them apart by the component's type.
    return OnReturnError(reject);
}

// The counterpart of OnReturnResult for errors and rejects, with the same order: find, remove,
// call the handler, delete. The handler receives only the context, not the error code or the
// problem.
bool H323Client::EndWithError(APDU& answer) {
    SService* s = FindService(answer.invokeId);
    if (s == nullptr)
        return false;
    services.Remove(s);
    if (s->Oid() == nullptr) {
        switch (s->code) {
        case APDU::CallTransferIdentify: OnSS_CallTransferIdentifyErr(s); break;
        case APDU::CallTransferInitiate: OnSS_CallTransferInitiateErr(s); break;
        case APDU::CallTransferSetup: OnSS_CallTransferSetupErr(s); break;
        case APDU::MwiActivate: OnSS_MWIActivateErr(s); break;
        case APDU::MwiDeactivate: OnSS_MWIDeactivateErr(s); break;
        case APDU::MwiInterrogate: OnSS_MWIInterrogateErr(s); break;
        case APDU::RemoteHold: OnSS_RemoteHoldErr(s); break;
        case APDU::RemoteRetrieve: OnSS_RemoteRetrieveErr(s); break;
        case APDU::CpRequest: OnSS_CpRequestErr(s); break;
        case APDU::CpSetup: OnSS_CpSetupErr(s); break;
        case APDU::GroupIndicationOn: OnSS_GroupIndicationOnErr(s); break;
        case APDU::GroupIndicationOff: OnSS_GroupIndicationOffErr(s); break;
        case APDU::Pickrequ: OnSS_PickrequErr(s); break;
        case APDU::Pickup: OnSS_PickupErr(s); break;
        case APDU::PickExe: OnSS_PickExeErr(s); break;
        // An operation without an error handler still has its context ended and deleted, and
        // counts as answered.
        default: break;
        }
    }
    delete s;
    return true;
}

// ---- base handlers -----------------------------------------------------------------------

bool H323Client::OnSS_MWIActivate(SService* service, MWIActivateArg& arg) {
    // The parties hold pointers obtained from arg, which the caller keeps alive until the flat
    // form has returned.
    MWIParties p(arg);
    Trace("OnSS_MWIActivate - basicService %d", p.basicService);
    int messages = arg.Get(H4507::MWIActivateArg::nbOfMessages).Number();
    // A derived client can override either form. Overriding the one with the argument class
    // bypasses the flat form, unless the override calls this base version.
    return OnSS_MWIActivate(service, p.servedName, p.servedDigits, p.basicService, p.centreName, p.centreDigits,
                            messages);
}

bool H323Client::OnSS_MWIDeactivate(SService* service, MWIDeactivateArg& arg) {
    // Shares MWIParties with activation; the number of messages is read only there, so it is no
    // part of the struct.
    MWIParties p(arg);
    Trace("OnSS_MWIDeactivate - basicService %d", p.basicService);
    return OnSS_MWIDeactivate(service, p.servedName, p.servedDigits, p.basicService, p.centreName, p.centreDigits);
}

// Notifications are accepted; nothing follows from them here.
bool H323Client::OnSS_HoldNotific(SService*) { return true; }
// True is what keeps these quiet: with false, Unhandled would send a reject or clear the call if
// the PDU asked for that.
bool H323Client::OnSS_RetrieveNotific(SService*) { return true; }

// Every other operation is not handled by the base client.
bool H323Client::OnSS_RemoteHold(SService*) { return false; }
// For a handler of an answer, false has no effect, as its caller drops the value. For a handler of
// a received invoke it means that Unhandled decides what the far end is told.
bool H323Client::OnSS_RemoteHoldRes(SService*) { return false; }
bool H323Client::OnSS_RemoteHoldErr(SService*) { return false; }
bool H323Client::OnSS_RemoteRetrieve(SService*) { return false; }
bool H323Client::OnSS_RemoteRetrieveRes(SService*) { return false; }
bool H323Client::OnSS_RemoteRetrieveErr(SService*) { return false; }
bool H323Client::OnSS_DivertingLegInformation2(SService*, DivertingLegInformation2Arg&) { return false; }
// An override that returns true takes on the duty to answer through the context, now or later;
// until then the invokes behind this one wait.
bool H323Client::OnSS_CallTransferIdentify(SService*) { return false; }
bool H323Client::OnSS_CallTransferIdentifyRes(SService*, CTIdentifyRes&) { return false; }
bool H323Client::OnSS_CallTransferIdentifyErr(SService*) { return false; }
bool H323Client::OnSS_CallTransferAbandon(SService*) { return false; }
bool H323Client::OnSS_CallTransferInitiate(SService*, CTInitiateArg&) { return false; }
bool H323Client::OnSS_CallTransferInitiate(SService*, const char*) { return false; }
bool H323Client::OnSS_CallTransferInitiateRes(SService*) { return false; }
bool H323Client::OnSS_CallTransferInitiateErr(SService*) { return false; }
bool H323Client::OnSS_CallTransferSetup(SService*, CTSetupArg&) { return false; }
bool H323Client::OnSS_CallTransferSetupRes(SService*) { return false; }
bool H323Client::OnSS_CallTransferSetupErr(SService*) { return false; }
bool H323Client::OnSS_CallTransferActive(SService*, CTActiveArg&) { return false; }
bool H323Client::OnSS_CallTransferComplete(SService*, CTCompleteArg&) { return false; }
bool H323Client::OnSS_CallTransferUpdate(SService*, CTUpdateArg&) { return false; }
bool H323Client::OnSS_SubaddressTransfer(SService*, SubaddressTransferArg&) { return false; }
bool H323Client::OnSS_CpRequest(SService*, CpRequestArg&) { return false; }
bool H323Client::OnSS_CpRequestRes(SService*, CpRequestRes&) { return false; }
bool H323Client::OnSS_CpRequestErr(SService*) { return false; }
bool H323Client::OnSS_CpSetup(SService*, CpSetupArg&) { return false; }
bool H323Client::OnSS_CpSetupRes(SService*, CpSetupRes&) { return false; }
bool H323Client::OnSS_CpSetupErr(SService*) { return false; }
bool H323Client::OnSS_GroupIndicationOn(SService*, GroupIndicationOnArg&) { return false; }
bool H323Client::OnSS_GroupIndicationOnRes(SService*) { return false; }
bool H323Client::OnSS_GroupIndicationOnErr(SService*) { return false; }
bool H323Client::OnSS_GroupIndicationOff(SService*, GroupIndicationOffArg&) { return false; }
bool H323Client::OnSS_GroupIndicationOffRes(SService*) { return false; }
bool H323Client::OnSS_GroupIndicationOffErr(SService*) { return false; }
bool H323Client::OnSS_Pickrequ(SService*, PickrequArg&) { return false; }
bool H323Client::OnSS_PickrequRes(SService*, PickrequRes&) { return false; }
bool H323Client::OnSS_PickrequErr(SService*) { return false; }
bool H323Client::OnSS_Pickup(SService*, PickupArg&) { return false; }
bool H323Client::OnSS_PickupRes(SService*) { return false; }
bool H323Client::OnSS_PickupErr(SService*) { return false; }
bool H323Client::OnSS_PickExe(SService*, PickExeArg&) { return false; }
bool H323Client::OnSS_PickExeRes(SService*) { return false; }
bool H323Client::OnSS_PickExeErr(SService*) { return false; }
// Unlike the hold notifications, this one is not accepted by default, so a PDU that asks for
// rejects gets one although the operation itself expects no answer.
bool H323Client::OnSS_CpNotify(SService*, CpNotifyArg&) { return false; }
bool H323Client::OnSS_CpickupNotify(SService*, CpickupNotifyArg&) { return false; }
// Reached through the form with the argument class; its false is passed back up to NextInvoke, so
// an activation nobody overrides ends in Unhandled.
bool H323Client::OnSS_MWIActivate(SService*, const wchar_t*, const char*, BasicService, const wchar_t*, const char*,
                                  int) {
    return false;
}
bool H323Client::OnSS_MWIActivateRes(SService*) { return false; }
bool H323Client::OnSS_MWIActivateErr(SService*) { return false; }
bool H323Client::OnSS_MWIDeactivate(SService*, const wchar_t*, const char*, BasicService, const wchar_t*,
                                    const char*) {
    return false;
}
bool H323Client::OnSS_MWIDeactivateRes(SService*) { return false; }
bool H323Client::OnSS_MWIDeactivateErr(SService*) { return false; }
bool H323Client::OnSS_MWIInterrogate(SService*, MWIInterrogateArg&) { return false; }
bool H323Client::OnSS_MWIInterrogateRes(SService*, MWIInterrogateRes&) { return false; }
bool H323Client::OnSS_MWIInterrogateErr(SService*) { return false; }
bool H323Client::OnSS_OutOfOffice(SService*, OutOfOfficeArg&) { return false; }
bool H323Client::OnSS_AccountCoding(SService*, AccountCodingArg&) { return false; }
bool H323Client::OnSS_AutoConnectOnInbandSpeech(SService*) { return false; }
bool H323Client::OnSS_RingTune(SService*, RingTuneArg&) { return false; }
bool H323Client::OnSS_PushURL(SService*, PushURLArg&) { return false; }
bool H323Client::OnSS_ConfigurationChanges(SService*, ConfigurationChangesArg&) { return false; }
bool H323Client::OnSS_Login(SService*, LoginArg&) { return false; }
bool H323Client::OnSS_AutoRecord(SService*, AutoRecordArg&) { return false; }
bool H323Client::OnSS_AutoConference(SService*) { return false; }
bool H323Client::OnSS_WrapUpDone(SService*, WrapUpDoneArg&) { return false; }
bool H323Client::OnSS_AutoAnswer(SService*) { return false; }
bool H323Client::OnSS_HoldMusic(SService*, HoldMusicArg&) { return false; }
bool H323Client::OnSS_MessageNotify(SService*, MessageNotifyArg&) { return false; }
bool H323Client::OnSS_DialRecall(SService*) { return false; }
bool H323Client::OnSS_Mute(SService*, MuteArg&) { return false; }
bool H323Client::OnSS_CallIdentity(SService*, CallIdentityArg&) { return false; }
bool H323Client::OnSS_CallPriority(SService*, CallPriorityArg&) { return false; }
bool H323Client::OnSS_AutoListen(SService*) { return false; }
bool H323Client::OnSS_CallClass(SService*, CallClassArg&) { return false; }
bool H323Client::OnSS_Conference(SService*) { return false; }
bool H323Client::OnSS_CallTransparent(SService*) { return false; }
// Once an override returns true the invoke is finished at once, since ResponseExpected is false
// for this operation; its context must not be kept for later.
bool H323Client::OnSS_TransferStatus(SService*, TransferStatusArg&) { return false; }
bool H323Client::OnSS_MCIDRequest(SService*) { return false; }
bool H323Client::OnSS_ForceCallWaiting(SService*) { return false; }
bool H323Client::OnSS_ExtendedService(SService*, ExtendedServiceArg&) { return false; }
