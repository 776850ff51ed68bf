/*
 * Turns the Q.931 messages of one bound call into events and runs the remote operations carried in
 * their Facility elements. RxMsg passes a Q.931 message to RxQ931Msg, which picks the event by
 * type, and the base events send the message through ProcessServices. Results, errors and rejects
 * found there are handed over and deleted at once, while invokes go to a queue. The ready flag
 * admits one invoke at a time: NextInvoke clears it, InvokeDone sets it again and fires the
 * trigger that serves the next. Replies and outgoing invokes need a bound call.
 */
#include "q931/Q931Client.h"

#include "h323/CallMessage.h"
#include "h323/Q931Message.h"
#include "kernel/OSBuf.h"
#include "q931/Q931APDU.h"
#include "q931/Q931Call.h"

#include <cstdio>
#include <string>

// One counter for the whole process, atomic because clients may run on the threads of different
// accesses.
std::atomic<int> Q931Client::nextInvokeId{0};

namespace {

// A lookup may give null, which must not reach a %s of the traces.
const char* Named(const char* name) { return name != nullptr ? name : ""; }

const char* OperationName(const Q931APDU* apdu) {
    return Named(apdu->opcodeText != nullptr ? Q931APDU::GetOpcodeString(apdu->opcodeText)
                                             : Q931APDU::GetOpcodeString(apdu->opcode));
}

}  // namespace

Q931Client::Q931Client() { invokeTrigger.SetCallback(_InvokeTrigger, reinterpret_cast<OSObj*>(this), nullptr, 0); }

// Unbinding comes first so that the call is not left pointing at a deleted client; the invokes
// still queued are then deleted, unanswered.
Q931Client::~Q931Client() {
    Unbind();
    while (auto* apdu = static_cast<Q931APDU*>(invokeQueue.FirstObject())) {
        invokeQueue.Remove(apdu);
        delete apdu;
    }
}

void Q931Client::Trace(const char* fmt, ...) {
    if (Console == nullptr)
        return;
    char line[1024];
    // The prefix takes 12 characters, so the formatted text starts at line + 12 and is cut to what
    // remains of the buffer.
    int used = std::snprintf(line, sizeof line, "Q931Client::");
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), fmt, args);
    va_end(args);
    Console->Print("Q931: %s", line);
}

// ---- binding ------------------------------------------------------------------------

void Q931Client::Bind(Q931Call* target) {
    // Also right when the target is already bound to this client: both pointers are cleared here
    // and set again below.
    Unbind();
    if (target == nullptr)
        return;
    // The call's former client lets go of it.
    if (target->client != nullptr && target->client != this)
        target->client->call = nullptr;
    call = target;
    target->client = this;
}

void Q931Client::Unbind() {
    // The call's pointer is cleared only if it still names this client; a call that has since gone
    // to another client keeps that one.
    if (call != nullptr && call->client == this)
        call->client = nullptr;
    call = nullptr;
}

// ---- events -------------------------------------------------------------------------

bool Q931Client::RxMsg(CallMessage& message) {
    // The kind is checked before the downcast, which is valid for Q.931 messages only.
    if (message.GetKind() != CallMessage::KindQ931)
        return false;
    return RxQ931Msg(static_cast<Q931Message&>(message));
}

bool Q931Client::RxQ931Msg(Q931Message& msg) {
    switch (msg.type) {
    case Q931Message::Alerting: return OnAlerting(msg);
    case Q931Message::CallProceeding: return OnProceeding(msg);
    case Q931Message::Progress: return OnProgress(msg);
    case Q931Message::Setup: return OnSetup(msg);
    case Q931Message::Connect: return OnConnect(msg);
    case Q931Message::SetupAck: return OnSetupAck(msg);
    case Q931Message::Disconnect: return OnDisconnect(msg);
    case Q931Message::Release:
    case Q931Message::ReleaseComp: return OnRelease(msg);
    case Q931Message::Facility: return OnFacility(msg);
    case Q931Message::Information: return OnInformation(msg);
    // Types without an event of their own can still carry components, so these are served although
    // the message is reported as not handled.
    default: ProcessServices(msg); return false;
    }
}

bool Q931Client::OnSetup(Q931Message& msg) {
    // The base events do nothing but serve the components. An override that doesn't call its base
    // must call ProcessServices itself, or invokes and results in that message are lost.
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnSetupAck(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnProceeding(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnProgress(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnAlerting(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnConnect(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnDisconnect(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnRelease(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnFacility(Q931Message& msg) {
    ProcessServices(msg);
    return false;
}

bool Q931Client::OnInformation(Q931Message& msg) {
    ProcessServices(msg);
    const Asn& number = msg[Q931Message::CalledPartyNumberIE];
    const unsigned char* p = number.Bytes();
    int length = p != nullptr ? number.Length() : 0;
    if (length < 1)
        return true;
    // Octet 3, and 3a when octet 3 says one follows.
    int first = (p[0] & 0x80) != 0 ? 1 : 2;
    if (first < length) {
        // Copied because OnSignal takes a writable, null-terminated string; the buffer is gone
        // once this block ends, so an override must copy what it keeps.
        std::string digits(reinterpret_cast<const char*>(p + first), static_cast<std::size_t>(length - first));
        OnSignal(digits.data(), 0);
    }
    return true;
}

int Q931Client::OnSignal(char*, int) { return 0; }

// ---- remote operations ------------------------------------------------------------------

int Q931Client::TakeInvokeId() {
    // A failed exchange reloads id, so two threads never take the same turn of the counter. With
    // 65535 stored, the caller gets 65535 and 0 is stored for the next one.
    int id = nextInvokeId.load();
    while (!nextInvokeId.compare_exchange_weak(id, id >= 65535 ? 0 : id + 1)) {
    }
    return id;
}

void Q931Client::SetNextInvokeId(int value) { nextInvokeId.store(value); }

void Q931Client::Invoke(int opcode, OSBuf* arg) {
    const char* name = Named(Q931APDU::GetOpcodeString(opcode));
    // Without a call the argument is freed here, since the caller has already given it up, and no
    // identifier is used.
    if (call == nullptr) {
        Trace("Invoke(%s (%d), ...) - no call", name, opcode);
        if (arg != nullptr)
            arg->Free();
        return;
    }
    int id = TakeInvokeId();
    Trace("Invoke(%s (%d), ...) - invokeId %d", name, opcode, id);
    call->SendService(Q931APDU::Invoke(id, opcode, arg));
}

void Q931Client::ProcessServices(Q931Message& msg) {
    for (int n = 0;; ++n) {
        const Asn& ie = msg.Get(Q931Message::FacilityIE, n);
        // The first missing element ends the loop; empty ones and those of another service are
        // merely skipped.
        if (ie.IsNull())
            break;
        const unsigned char* p = ie.Bytes();
        int length = p != nullptr ? ie.Length() : 0;
        if (length < 1)
            continue;
        // The low five bits hold the discriminator: 0x91, for example, gives 17.
        int discriminator = p[0] & 0x1F;
        Trace("ProcessServices - service discriminator %d", discriminator);
        if (discriminator != Q931APDU::kRemoteOperations) {
            Trace("ProcessServices - unknown service discriminator %d", discriminator);
            continue;
        }
        auto* apdu = new Q931APDU(p, length);
        switch (apdu->type) {
        // The queue now owns the component, or has already deleted it, so this case must bypass
        // the delete below.
        case Q931APDU::kInvoke: QueueInvoke(apdu); continue;
        case Q931APDU::kReturnResult: OnReturnResult(apdu); break;
        case Q931APDU::kReturnError: OnReturnError(apdu); break;
        case Q931APDU::kReject: OnReject(apdu); break;
        default: break;
        }
        delete apdu;
    }
}

void Q931Client::QueueInvoke(Q931APDU* apdu) {
    if (apdu == nullptr)
        return;
    // A peer cannot make the queue grow without bound.
    if (invokeQueue.count > kMaxQueuedInvokes) {
        Trace("QueueInvoke - queue full, rejecting invokeId %d", apdu->invokeId);
        if (call != nullptr)
            call->SendService(Q931APDU::Reject(apdu->invokeId, Q931APDU::kResourceLimitation));
        delete apdu;
        return;
    }
    invokeQueue.Append(apdu);
    // Serves the new invoke at once if nothing is in service; otherwise this returns immediately
    // and the invoke waits for its turn.
    NextInvoke();
}

void Q931Client::NextInvoke() {
    if (!ready || invokeQueue.count == 0)
        return;
    // Cleared before OnInvoke, so an invoke queued from inside it cannot start a second one.
    ready = 0;
    auto* head = static_cast<Q931APDU*>(invokeQueue.FirstObject());
    if (OnInvoke(head))
        return;
    // OnInvoke may have finished it itself.
    if (ready || invokeQueue.FirstObject() != head)
        return;
    if (call != nullptr) {
        Trace("NextInvoke - Sending reject APDU for invokeId %d problem %u %s", head->invokeId,
              Q931APDU::kUnrecognizedOperation, Named(Q931APDU::GetProblemString(Q931APDU::kUnrecognizedOperation)));
        call->SendService(Q931APDU::Reject(head->invokeId, Q931APDU::kUnrecognizedOperation));
    } else {
        Trace("NextInvoke - Can't send reject - call=0");
    }
    InvokeDone();
}

void Q931Client::InvokeDone() {
    // Deletes the invoke, so a handler must not touch its component after calling this.
    if (auto* head = static_cast<Q931APDU*>(invokeQueue.FirstObject())) {
        invokeQueue.Remove(head);
        delete head;
    }
    ready = 1;
    if (invokeQueue.count > 0) {
        // Re-armed first: a trigger that already fired would not fire again.
        invokeTrigger.Clear();
        // The next invoke is served from the trigger and not by a direct call, so a long queue
        // does not nest handlers ever deeper.
        invokeTrigger.Fire();
    }
}

void Q931Client::_InvokeTrigger(OSObj* obj, void*, unsigned long) {
    // Undoes the reinterpret_cast made in the constructor; the two casts must stay alike.
    auto* client = reinterpret_cast<Q931Client*>(obj);
    client->invokeTrigger.Cancel();
    client->NextInvoke();
}

bool Q931Client::OnInvoke(Q931APDU* apdu) {
    if (apdu->opcodeText != nullptr)
        Trace("OnInvoke - invokeId %d opcode %s %s", apdu->invokeId, apdu->opcodeText, OperationName(apdu));
    else
        Trace("OnInvoke - invokeId %d opcode %u %s", apdu->invokeId, static_cast<unsigned>(apdu->opcode),
              OperationName(apdu));
    // An operation named by text is excluded first, as its numeric opcode does not identify it.
    if (apdu->opcodeText == nullptr && apdu->opcode == 3) {
        Trace("OnInvoke - Returning result APDU for invokeId %d", apdu->invokeId);
        if (call != nullptr)
            call->SendService(Q931APDU::ReturnResult(apdu->invokeId));
        return true;
    }
    return false;
}

bool Q931Client::OnReturnResult(Q931APDU* apdu) {
    // A result may come without an operation, in which case the invokeId alone ties it to its
    // invoke.
    if (!apdu->HasOpcode())
        Trace("OnReturnResult - invokeId %d", apdu->invokeId);
    else if (apdu->opcodeText != nullptr)
        Trace("OnReturnResult - invokeId %d opcode %s %s", apdu->invokeId, apdu->opcodeText, OperationName(apdu));
    else
        Trace("OnReturnResult - invokeId %d opcode %u %s", apdu->invokeId, static_cast<unsigned>(apdu->opcode),
              OperationName(apdu));
    return false;
}

bool Q931Client::OnReturnError(Q931APDU* apdu) {
    if (apdu->opcodeText != nullptr)
        Trace("OnReturnError - invokeId %d errcode %s %s", apdu->invokeId, apdu->opcodeText,
              Named(Q931APDU::GetErrcodeString(apdu->opcodeText)));
    else
        Trace("OnReturnError - invokeId %d errcode %u %s", apdu->invokeId, static_cast<unsigned>(apdu->opcode),
              Named(Q931APDU::GetErrcodeString(apdu->opcode)));
    return false;
}

bool Q931Client::OnReject(Q931APDU* apdu) {
    Trace("OnReject - invokeId %d problem %u %s", apdu->invokeId, static_cast<unsigned>(apdu->problem),
          Named(Q931APDU::GetProblemString(apdu->problem)));
    return false;
}
