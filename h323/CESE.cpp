/*
 * Runs two separate state machines over one session: outgoing for the set this station sends,
 * incoming for the set it receives. Transfer numbers and sends a set, and an ack, reject or
 * release then settles it, provided the outgoing side is still waiting. ReceiveCaps decodes the
 * far end's set, acknowledges it and only then passes it to the session. Messages go out through
 * the session, which is also told of each outcome.
 */
#include "h323/CESE.h"

#include "h323/Asn.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H245_module.h"

#include <cstdarg>
#include <cstdio>

namespace {

using TCS = H245::TerminalCapabilitySet;
using TableEntry = H245::CapabilityTableEntry;
using Descriptor = H245::CapabilityDescriptor;

// The first entry with the number wins. Null means that the table lacks the number or that
// ReadCaps dropped its entry.
MSCap* FindEntry(const MSCaps& caps, int number) {
    for (int n = 0; n < caps.Count(); ++n) {
        MSCap* cap = caps.GetCap(n);
        if (cap->entryNumber == number)
            return cap;
    }
    return nullptr;
}

}  // namespace

CESE::CESE(H245Session* owner) : session(owner) {}

const char* CESE::StateName(int state) {
    switch (state) {
    case Idle: return "Idle";
    case AwaitingResponse: return "AwaitingResponse";
    case Sent: return "Sent";
    case Received: return "Received";
    default: return "<unknown>";
    }
}

void CESE::Trace(const char* format, ...) {
    if (!H245Session::Tracing())
        return;
    va_list args;
    va_start(args, format);
    session->TracePrefixed("H245: CESE - ", format, args);
    va_end(args);
}

void CESE::SetOutState(int state) {
    Trace("changing outgoing state from %s to %s", StateName(outState), StateName(state));
    outState = state;
}

void CESE::SetInState(int state) {
    Trace("changing incoming state from %s to %s", StateName(inState), StateName(state));
    inState = state;
}

// While an earlier set is unanswered the call is refused: nothing is sent, and the caps are not
// kept for later.
void CESE::Transfer(MSCaps* caps) {
    if (outState != Idle && outState != Sent) {
        Trace("Transfer - invalid state %s", StateName(outState));
        return;
    }
    // The sequence number stays within 0 to 255: after 255 comes 0. The first set sent has number
    // 1.
    outSequence = (outSequence + 1) % 256;
    SendTerminalCapabilitySet(outSequence, caps);
    SetOutState(AwaitingResponse);
}

// The result is newly allocated. A set with any one of the three fields gives a non-null result,
// even if it has no table entries.
MSCaps* CESE::ReadCaps(Asn& set) {
    if (!set.Contains(TCS::multiplexCapability) && !set.Contains(TCS::capabilityTable) &&
        !set.Contains(TCS::capabilityDescriptors))
        return nullptr;
    auto* caps = new MSCaps();
    const Asn& table = set.Get(TCS::capabilityTable);
    for (int n = 0; n < table.Count(); ++n) {
        const Asn& entry = table.Get(static_cast<unsigned>(n));
        const Asn& capability = entry.Get(TableEntry::capability);
        int kind = capability.Choice();
        auto* cap = new MSCap();
        cap->SetCapability(capability.Get(kind), kind);
        cap->entryNumber = entry.Get(TableEntry::capabilityTableEntryNumber).Number();
        // An entry with no alternative chosen, or one that left the MSCap unset, is freed here
        // before it joins the list.
        if (kind < 0 || cap->IsNotSet()) {
            delete cap;
            continue;
        }
        caps->caps.Append(cap);
    }
    // The descriptors must be read after the table, since they refer to its entries by number and
    // FindEntry searches what was kept.
    const Asn& descriptors = set.Get(TCS::capabilityDescriptors);
    for (int d = 0; d < descriptors.Count(); ++d) {
        const Asn& simultaneous = descriptors.Get(static_cast<unsigned>(d)).Get(Descriptor::simultaneousCapabilities);
        for (int a = 0; a < simultaneous.Count(); ++a) {
            const Asn& alternatives = simultaneous.Get(static_cast<unsigned>(a));
            // Groups form one flat list: two descriptors with two and three alternative sets give
            // five groups. Numbers that are not found are skipped, so a group can end up empty.
            MSCapsGroup* group = caps->AddGroup();
            for (int e = 0; e < alternatives.Count(); ++e) {
                if (MSCap* cap = FindEntry(*caps, alternatives.Get(static_cast<unsigned>(e)).Number()))
                    group->Add(cap);
            }
        }
    }
    return caps;
}

void CESE::ReceiveCaps(Asn& set) {
    // Stored first because the acknowledgement sends this number back.
    inSequence = set.Get(TCS::sequenceNumber).Number();
    if (inState == AwaitingResponse) {
        Trace("Received Caps - replace previous");
    } else {
        Trace("Received Caps");
        SetInState(AwaitingResponse);
    }
    MSCaps* caps = ReadCaps(set);
    SendTerminalCapabilitySetAck();
    SetInState(Received);
    // caps is null here when the far end sent the empty set.
    session->OnCaps(caps);
    session->Update();
}

// The number must match as well as the state. If set 4 was rejected and set 5 is pending, a late
// ack for 4 changes nothing.
void CESE::ReceiveAck(Asn& ack) {
    if (outState != AwaitingResponse ||
        ack.Get(H245::TerminalCapabilitySetAck::sequenceNumber).Number() != outSequence)
        return;
    Trace("Transfer complete");
    SetOutState(Sent);
    session->Update();
}

void CESE::ReceiveReject(Asn& reject) {
    if (outState != AwaitingResponse ||
        reject.Get(H245::TerminalCapabilitySetReject::sequenceNumber).Number() != outSequence)
        return;
    Trace("Transfer failed %d", reject.Get(H245::TerminalCapabilitySetReject::cause).Choice());
    // Set before the session is told, so that a Transfer made from within CapsFailed passes the
    // state check.
    SetOutState(Idle);
    session->CapsFailed();
}

// No sequence number is compared: a release fails whichever set is waiting.
void CESE::ReceiveRelease(Asn&) {
    if (outState != AwaitingResponse)
        return;
    Trace("Transfer released");
    SetOutState(Idle);
    session->CapsFailed();
}

void CESE::SendTerminalCapabilitySet(int sequence, MSCaps* caps) {
    H245Message message;
    message.BuildTerminalCapabilitySet(sequence, caps);
    session->Send(message);
}

void CESE::SendTerminalCapabilitySetAck() {
    H245Message message;
    message.BuildTerminalCapabilitySetAck(inSequence);
    session->Send(message);
}

void CESE::SendTerminalCapabilitySetRelease() {
    H245Message message;
    message.BuildTerminalCapabilitySetRelease();
    session->Send(message);
}
