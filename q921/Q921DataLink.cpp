/*
 * Runs one LAPD data link as a state machine driven by received frames, requests from layer 3 and
 * two timers. Receive checks a frame and hands it to the method for its kind; DataRequest puts
 * frames in i_queue, from which IFrameQueuedUp sends them while the window is open, keeping them
 * in sentQueue until the peer acknowledges them. SetState itself sends waiting frames on entering
 * MultipleFrameEstablished, so sequence numbers and timers must be settled before it is called.
 * Between events sentQueue holds the frames numbered from va up to, but not including, vs.
 */
#include "q921/Q921DataLink.h"

#include "kernel/OSBuf.h"
#include "q921/IsdnTrace.h"
#include "q921/Q921Multiplex.h"

#include <cstdio>
#include <cstring>

namespace {

// Control octets; the P/F bit of a U frame is 0x10.
constexpr unsigned char kRR = 0x01;
constexpr unsigned char kRNR = 0x05;
constexpr unsigned char kREJ = 0x09;
constexpr unsigned char kSABME = 0x6F;
constexpr unsigned char kDM = 0x0F;
constexpr unsigned char kUI = 0x03;
constexpr unsigned char kDISC = 0x43;
constexpr unsigned char kUA = 0x63;
constexpr unsigned char kFRMR = 0x87;
constexpr unsigned char kPF = 0x10;

constexpr int kIHeader = 4;  // address, two control octets
constexpr int kUHeader = 3;

const char* const kStateNames[] = {
    "<Unknown>",     "TEIUnassigned",         "AssignAwaitingTEI",        "EstablishAwaitingTEI", "TEIAssigned",
    "AwaitingEstablishment", "AwaitingRelease", "MultipleFrameEstablished", "TimerRecovery",
};

// Indexed by the error letter, so the order is fixed: 'A' is entry 0 and 'J', 9 further on, is the
// N(R) error.
const char* const kMDLErrors[] = {
    "(Receipt of unsolicited Supervisory (F=1))",
    "(Receipt of unsolicited DM (F=1))",
    "(Receipt of unsolicited UA (F=1))",
    "(Receipt of unsolicited UA (F=0))",
    "(Receipt of unsolicited DM (F=0))",
    "(Peer initiated re-establishment)",
    "(No response to SABME)",
    "(No response to DISC)",
    "(No response to RR)",
    "(N(R) error)",
    "(Receipt of FRMR response)",
    "(Receipt of frame with undefined control field)",
    "(Receipt of I field not permitted)",
    "(Receipt of frame with wrong size)",
    "(N201 error)",
};

// Sequence numbers run from 0 to 127. The mask also brings a negative difference into that range:
// 2 - 126 is -124, which gives 4.
unsigned char Mod128(int value) { return static_cast<unsigned char>(value & 0x7F); }

bool Running(const OSTimerTrigger& timer) { return timer.State() == OSTrigger::kWait; }

OSBuf* TakeFirst(OSIndirectList& queue) {
    auto* buf = static_cast<OSBuf*>(queue.FirstObject());
    if (buf != nullptr)
        queue.Remove(buf);
    return buf;
}

}  // namespace

// ---- construction ---------------------------------------------------------------

Q921DataLink::Q921DataLink(Q921Multiplex* multiplexer, unsigned char k) : multiplexer(multiplexer), k(k) {
    t200.SetCallback(_T200Expired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    t203.SetCallback(_T203Expired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTrigger.SetCallback(_DeleteDataLink, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

Q921DataLink::~Q921DataLink() {
    // Comes first because it may still report a release through the multiplexer, which therefore
    // has to be alive. It does nothing in the states before a TEI is assigned, so the queues are
    // emptied below whatever the state was.
    RemoveTEI();
    StopTimers();
    DiscardQueue(i_queue);
    DiscardQueue(ui_queue);
    DiscardQueue(sentQueue);
}

void Q921DataLink::_T200Expired(OSObj* obj, void*, unsigned long) { reinterpret_cast<Q921DataLink*>(obj)->T200Expired(); }

void Q921DataLink::_T203Expired(OSObj* obj, void*, unsigned long) { reinterpret_cast<Q921DataLink*>(obj)->T203Expired(); }

void Q921DataLink::_DeleteDataLink(OSObj* obj, void*, unsigned long) {
    auto* link = reinterpret_cast<Q921DataLink*>(obj);
    link->multiplexer->DeleteDataLink(link);
}

// ---- names and traces --------------------------------------------------------------

const char* Q921DataLink::StateName(int value) {
    if (value < TEIUnassigned || value > TimerRecovery)
        return kStateNames[0];
    return kStateNames[value];
}

const char* Q921DataLink::MDLErrorText(char letter) {
    if (letter < 'A' || letter > 'O')
        return "";
    return kMDLErrors[letter - 'A'];
}

bool Q921DataLink::Debug() const { return debug.load(std::memory_order_relaxed); }

void Q921DataLink::Trace(const char* fmt, ...) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%p (%s) %p (%d) Q921DataLink::", static_cast<void*>(multiplexer),
                  multiplexer->Name(), static_cast<void*>(this), tei);
    va_list args;
    va_start(args, fmt);
    IsdnTrace::Print("Q921: ", prefix, fmt, args);
    va_end(args);
}

void Q921DataLink::SetState(State next) {
    if (next != state && Debug())
        Trace("SetState %s - %s(%d) --> %s(%d)", multiplexer->Name(), StateName(state), state, StateName(next), next);
    state = next;
    // Frames that waited in i_queue go as soon as the state allows it. IFrameQueuedUp calls back
    // into SetState, but only after it has emptied the queue, closed the window or found the peer
    // busy, so this condition is then false and the recursion ends.
    if (next == MultipleFrameEstablished && i_queue.count > 0 && !peerReceiverBusy && WindowOpen())
        IFrameQueuedUp();
}

// ---- reception ---------------------------------------------------------------------

void Q921DataLink::Receive(OSBuf* buf) {
    if (buf == nullptr)
        return;
    if (Debug())
        Trace("Receive - tei %d, buf->length %d", tei, buf->length);
    const unsigned char* p = buf->data;
    unsigned char control = buf->length >= kUHeader ? p[2] : 0;
    bool numbered = buf->length >= kUHeader && (control & 0x01) == 0;
    bool supervisory = buf->length >= kUHeader && (control & 0x03) == 0x01;
    // A frame shorter than its own header is line noise: nothing of it is read.
    if (buf->length < kUHeader || ((numbered || supervisory) && buf->length < kIHeader)) {
        Trace("Receive - frame of %d octets is shorter than its header, discarded", buf->length);
        buf->Free();
        return;
    }
    // A received frame is a command when its C/R bit differs from ours.
    bool command = ((p[0] >> 1) & 1) != multiplexer->commandCR;
    if (numbered) {
        if (buf->length - kIHeader > kN201) {
            Trace("Receive - I frame of %d octets exceeds N201, discarded", buf->length);
            buf->Free();
            return;
        }
        unsigned char ns = p[2] >> 1;
        unsigned char nr = p[3] >> 1;
        bool poll = (p[3] & 1) != 0;
        unsigned char header[kIHeader];
        // PullData strips the header, so layer 3 gets only the information field; the numbers were
        // read out before.
        buf->PullData(header, kIHeader);
        OnICommand(buf, ns, nr, poll);
        return;
    }
    if (supervisory) {
        unsigned char nr = p[3] >> 1;
        bool pf = (p[3] & 1) != 0;
        buf->Free();
        if (control == kRR || control == kRNR || control == kREJ)
            OnSupervisory(control, command, pf, nr);
        return;
    }
    bool pf = (control & kPF) != 0;
    // Masking the P/F bit lets one case serve both forms: SABME arrives as 0x7F with P set and as
    // 0x6F without.
    switch (control & ~kPF) {
    case kUI:
        if (buf->length - kUHeader > kN201) {
            Trace("Receive - UI frame of %d octets exceeds N201, discarded", buf->length);
            buf->Free();
            return;
        }
        unsigned char header[kUHeader];
        buf->PullData(header, kUHeader);
        OnUICommand(buf);
        return;
    case kSABME: buf->Free(); OnSABME(pf); return;
    case kDM: buf->Free(); OnDM(pf); return;
    case kDISC: buf->Free(); OnDISC(pf); return;
    case kUA: buf->Free(); OnUA(pf); return;
    case kFRMR: buf->Free(); OnFRMR(); return;
    default: buf->Free(); return;  // XID and undefined control fields: not answered
    }
}

// Takes the buffer over. In the two transfer states a frame is delivered only if N(S) equals vr,
// the next number expected, and we are not busy; otherwise it is freed. The N(R) is used in both
// cases, since it acknowledges our own frames whatever became of this one.
void Q921DataLink::OnICommand(OSBuf* buf, unsigned char ns, unsigned char nr, bool p) {
    if (Debug())
        Trace("OnICommand - N(S) %u N(R) %u P %d", ns, nr, p);
    if (state != MultipleFrameEstablished && state != TimerRecovery) {
        buf->Free();
        return;
    }
    if (ownReceiverBusy) {
        buf->Free();
        if (p)
            SendS(kRNR, true, false);
    } else if (ns != vr) {
        buf->Free();
        // One REJ is enough for a gap: with vr 5, frames 6 and 7 arriving bring a REJ for 5 at the
        // first and nothing at the second, unless it polls. The next frame in sequence clears the
        // exception.
        if (rejectException) {
            if (p)
                SendS(kRR, true, false);
        } else {
            rejectException = 1;
            SendS(kREJ, p, false);
        }
    } else {
        // vr moves on before delivery, so that whatever layer 3 sends in reply already
        // acknowledges this frame.
        vr = Mod128(vr + 1);
        rejectException = 0;
        if (p)
            SendS(kRR, true, false);
        else
            ackPending = true;
        // Layer 3 may answer at once; its I frame then carries the N(R).
        DLDataIndication(buf);
        // Layer 3 may also have released or re-established the link during the delivery; the N(R)
        // then belongs to a connection that is over.
        if (state != MultipleFrameEstablished && state != TimerRecovery) {
            ackPending = false;
            return;
        }
    }
    if (!NRValid(nr)) {
        ackPending = false;
        NRErrorRecovery();
        return;
    }
    if (state == TimerRecovery) {
        AcknowledgeTo(nr);
    } else {
        if (peerReceiverBusy) {
            AcknowledgeTo(nr);
        } else if (nr == vs) {
            // Everything sent is acknowledged: T200 stops and T203 starts to watch the idle line.
            // A partial acknowledgement restarts T200 for the frames still out, and an N(R) equal
            // to va tells nothing new and leaves the timers alone.
            AcknowledgeTo(nr);
            t200.Cancel();
            t203.SetTimer(kT203);
        } else if (nr != va) {
            AcknowledgeTo(nr);
            t200.SetTimer(kT200);
        }
        SetState(MultipleFrameEstablished);
        IFrameQueuedUp();
    }
    // No I frame went out with the new N(R): an RR carries it.
    if (ackPending)
        SendS(kRR, false, false);
}

void Q921DataLink::OnSupervisory(unsigned char control, bool command, bool pf, unsigned char nr) {
    if (Debug())
        Trace("%s - %s N(R) %u %c=%d", control == kRR ? "OnRR" : control == kRNR ? "OnRNR" : "OnREJ",
              command ? "command" : "response", nr, command ? 'P' : 'F', pf);
    if (state != MultipleFrameEstablished && state != TimerRecovery)
        return;
    // Set before the N(R) is looked at: RNR stops IFrameQueuedUp from sending, and the next RR or
    // REJ lets it go on.
    peerReceiverBusy = control == kRNR ? 1 : 0;
    if (state == TimerRecovery) {
        OnSupervisoryRecovery(control, command, pf, nr);
        return;
    }
    // A command with P set is answered at once. A response with F set answers an enquiry, and
    // outside TimerRecovery none is open, so it is reported as error A.
    if (command && pf)
        EnquiryResponse();
    else if (!command && pf)
        MDLError('A');
    if (!NRValid(nr)) {
        NRErrorRecovery();
        return;
    }
    if (control == kRR) {
        if (nr == vs) {
            AcknowledgeTo(nr);
            t200.Cancel();
            t203.SetTimer(kT203);
        } else if (nr != va) {
            AcknowledgeTo(nr);
            t200.SetTimer(kT200);
        }
        SetState(MultipleFrameEstablished);
        IFrameQueuedUp();
    } else if (control == kRNR) {
        AcknowledgeTo(nr);
        // T200 runs even when nothing is outstanding: its expiry sends an enquiry, which is how a
        // busy peer is asked again.
        t200.SetTimer(kT200);
        SetState(MultipleFrameEstablished);
    } else {
        AcknowledgeTo(nr);
        // The timers are set before InvokeRetransmission, which sends at once in this state and
        // starts T200 for the repeated frames; cancelling T200 afterwards would leave them
        // unguarded.
        t200.Cancel();
        t203.SetTimer(kT203);
        InvokeRetransmission(nr);
        SetState(MultipleFrameEstablished);
        IFrameQueuedUp();
    }
}

// Handles S frames while an enquiry is out. With va 3, vs 6 and an RR response with F set and N(R)
// 5, frames 3 and 4 are released, frame 5 goes back to i_queue and vs falls to 5; SetState then
// sends it again under the same number.
void Q921DataLink::OnSupervisoryRecovery(unsigned char control, bool command, bool pf, unsigned char nr) {
    if (command && pf)
        EnquiryResponse();
    if (!NRValid(nr)) {
        NRErrorRecovery();
        return;
    }
    AcknowledgeTo(nr);
    // Only the answer to our enquiry ends the recovery.
    if (command || !pf)
        return;
    if (control == kRNR) {
        t200.SetTimer(kT200);
        InvokeRetransmission(nr);
        SetState(MultipleFrameEstablished);
        return;
    }
    t200.Cancel();
    t203.SetTimer(kT203);
    InvokeRetransmission(nr);
    SetState(MultipleFrameEstablished);
    IFrameQueuedUp();
}

void Q921DataLink::OnSABME(bool p) {
    if (Debug())
        Trace("OnSABME - P %d", p);
    switch (state) {
    case TEIAssigned:
        SendU(kUA, p, false);
        ClearExceptionConditions();
        ResetSequence();
        t203.SetTimer(kT203);
        SetState(MultipleFrameEstablished);
        DLEstablishIndication();
        return;
    // Both ends asked at once: our own SABME is still unanswered, so the state stays until the
    // peer's UA comes.
    case AwaitingEstablishment: SendU(kUA, p, false); return;
    case AwaitingRelease: SendU(kDM, p, false); return;
    case MultipleFrameEstablished:
    case TimerRecovery: {
        SendU(kUA, p, false);
        // Read before ResetSequence makes the two equal: a difference means that sent frames were
        // not acknowledged. Only then is layer 3 told; with nothing lost the frames in i_queue
        // simply go out under the new numbers.
        bool lost = vs != va;
        // The numbers start again before anything queued is sent, and what
        // was sent under the old numbers is given up first.
        ResetSequence();
        if (lost)
            DiscardIQueues();
        ownReceiverBusy = peerReceiverBusy = rejectException = 0;
        t200.Cancel();
        t203.SetTimer(kT203);
        SetState(MultipleFrameEstablished);
        MDLError('F');
        if (lost)
            DLEstablishIndication();
        return;
    }
    default: return;
    }
}

void Q921DataLink::OnDISC(bool p) {
    if (Debug())
        Trace("OnDISC - P %d", p);
    switch (state) {
    case TEIAssigned:
    case AwaitingEstablishment: SendU(kDM, p, false); return;
    case AwaitingRelease: SendU(kUA, p, false); return;
    case MultipleFrameEstablished:
    case TimerRecovery:
        DiscardIQueues();
        SendU(kUA, p, false);
        StopTimers();
        SetState(TEIAssigned);
        DLReleaseIndication();
        return;
    default: return;
    }
}

void Q921DataLink::OnUA(bool p) {
    if (Debug())
        Trace("OnUA - F %d", p);
    switch (state) {
    case TEIAssigned:
    case MultipleFrameEstablished:
    case TimerRecovery: MDLError(p ? 'C' : 'D'); return;
    case AwaitingEstablishment: {
        // SABME goes out with P set, so its true answer has F set; a UA without F is reported and
        // the wait goes on.
        if (!p) {
            MDLError('D');
            return;
        }
        t200.Cancel();
        t203.SetTimer(kT203);
        bool lost = vs != va;
        ResetSequence();
        if (lost)
            DiscardIQueues();
        SetState(MultipleFrameEstablished);
        // Layer 3 hears of the new connection if it asked for it or if frames were lost. A
        // recovery the link began itself and that lost nothing stays unnoticed above.
        if (layer3Initiated)
            DLEstablishConfirm();
        else if (lost)
            DLEstablishIndication();
        return;
    }
    case AwaitingRelease:
        if (!p) {
            MDLError('D');
            return;
        }
        t200.Cancel();
        SetState(TEIAssigned);
        DLReleaseConfirm();
        return;
    default: return;
    }
}

void Q921DataLink::OnDM(bool p) {
    if (Debug())
        Trace("OnDM - F %d", p);
    switch (state) {
    case TEIAssigned:
        // A DM without F is taken here as the peer's request to set up the link; layer3Initiated
        // then makes OnUA report the result by DLEstablishConfirm.
        if (!p) {
            EstablishDataLink();
            layer3Initiated = 1;
            SetState(AwaitingEstablishment);
        }
        return;
    case AwaitingEstablishment:
        if (p) {
            DiscardIQueues();
            t200.Cancel();
            SetState(TEIAssigned);
            DLReleaseIndication();
        }
        return;
    case AwaitingRelease:
        if (p) {
            t200.Cancel();
            SetState(TEIAssigned);
            DLReleaseConfirm();
        }
        return;
    case MultipleFrameEstablished:
        if (p) {
            MDLError('B');
            return;
        }
        MDLError('E');
        EstablishDataLink();
        layer3Initiated = 0;
        SetState(AwaitingEstablishment);
        return;
    case TimerRecovery:
        // An enquiry with P set is out, so a DM with F may be its answer: unlike in
        // MultipleFrameEstablished, both forms set the link up again.
        MDLError(p ? 'B' : 'E');
        EstablishDataLink();
        layer3Initiated = 0;
        SetState(AwaitingEstablishment);
        return;
    default: return;
    }
}

void Q921DataLink::OnFRMR() {
    if (Debug())
        Trace("OnFRMR");
    if (state != MultipleFrameEstablished && state != TimerRecovery)
        return;
    MDLError('K');
    EstablishDataLink();
    layer3Initiated = 0;
    SetState(AwaitingEstablishment);
}

void Q921DataLink::OnUICommand(OSBuf* buf) {
    if (Debug())
        Trace("OnUICommand - %d octets", buf->length);
    if (state < TEIAssigned || state > TimerRecovery) {
        buf->Free();
        return;
    }
    DLUnitDataIndication(buf);
}

// ---- requests ----------------------------------------------------------------------------

void Q921DataLink::DataRequest(OSBuf* buf) {
    if (buf == nullptr)
        return;
    if (buf->length > kN201) {
        // The peer would refuse it (N201 error); it is not sent at all.
        Trace("DataRequest - information field of %d octets exceeds N201, discarding frame!", buf->length);
        buf->Free();
        return;
    }
    // Layer 3 is not told when the link begins to re-establish itself, so its frames are still
    // taken and queued then. In a set-up it asked for, it has to wait for the confirm; frames that
    // come before are freed.
    bool accepted = state == MultipleFrameEstablished || state == TimerRecovery ||
                    (state == AwaitingEstablishment && !layer3Initiated);
    if (!accepted) {
        buf->Free();
        return;
    }
    if (i_queue.count >= kQueueLimit) {
        Trace("DataRequest - i_queue too big, discarding frame!");
        buf->Free();
        return;
    }
    if (Debug())
        Trace("DataRequest - adding frame %d to i_queue", Mod128(vs + static_cast<int>(i_queue.count)));
    i_queue.Append(buf);
    IFrameQueuedUp();
}

void Q921DataLink::UnitDataRequest(OSBuf* buf) {
    if (buf == nullptr)
        return;
    if (buf->length > kN201) {
        Trace("UnitDataRequest - information field of %d octets exceeds N201, discarding frame!", buf->length);
        buf->Free();
        return;
    }
    if (ui_queue.count >= kQueueLimit) {
        Trace("UnitDataRequest - ui_queue too big, discarding frame!");
        buf->Free();
        return;
    }
    ui_queue.Append(buf);
    if (state == TEIUnassigned)
        SetState(AssignAwaitingTEI);
    UIFrameQueuedUp();
}

void Q921DataLink::Establish() {
    switch (state) {
    case TEIUnassigned:
    // No SABME can go without a TEI; the state remembers the request and AssignTEI carries it out.
    case AssignAwaitingTEI: SetState(EstablishAwaitingTEI); return;
    case TEIAssigned:
        EstablishDataLink();
        layer3Initiated = 1;
        SetState(AwaitingEstablishment);
        return;
    case AwaitingEstablishment:
        // The SABME already out serves this request as well; layer3Initiated turns the coming UA
        // into a confirm, and the frames queued before the request are dropped.
        DiscardIQueues();
        layer3Initiated = 1;
        return;
    case MultipleFrameEstablished:
    case TimerRecovery:
        DiscardIQueues();
        EstablishDataLink();
        layer3Initiated = 1;
        SetState(AwaitingEstablishment);
        return;
    default: return;
    }
}

void Q921DataLink::Release() {
    if (state != MultipleFrameEstablished && state != TimerRecovery)
        return;
    DiscardIQueues();
    // rc counts the repeats: the DISC sent here is followed by up to kN200 more from T200Expired.
    rc = 0;
    SendU(kDISC, true, true);
    if (state == MultipleFrameEstablished)
        t203.Cancel();
    t200.SetTimer(kT200);
    SetState(AwaitingRelease);
}

void Q921DataLink::AssignTEI(unsigned char value) {
    if (Debug())
        Trace("AssignTEI(%u)", value);
    switch (state) {
    case TEIUnassigned:
    case AssignAwaitingTEI:
        Trace("AssignTEI - setting tei to %u", value);
        tei = value;
        SetState(TEIAssigned);
        break;
    case EstablishAwaitingTEI:
        Trace("AssignTEI - setting tei to %u", value);
        tei = value;
        EstablishDataLink();
        layer3Initiated = 1;
        SetState(AwaitingEstablishment);
        break;
    default: return;
    }
    // UI frames that waited for the TEI go now.
    UIFrameQueuedUp();
}

// Layer 3 gets a release indication from the states in which a connection stands or is being set
// up. tei itself is left as it was, since DLReleaseIndication still has to name it.
void Q921DataLink::RemoveTEI() {
    switch (state) {
    case TEIAssigned:
        DiscardQueue(ui_queue);
        SetState(TEIUnassigned);
        return;
    case AwaitingEstablishment:
    case MultipleFrameEstablished:
    case TimerRecovery:
        DiscardIQueues();
        DiscardQueue(ui_queue);
        StopTimers();
        SetState(TEIUnassigned);
        DLReleaseIndication();
        return;
    case AwaitingRelease:
        DiscardQueue(ui_queue);
        StopTimers();
        SetState(TEIUnassigned);
        return;
    default: return;
    }
}

void Q921DataLink::SetOwnReceiverBusy() {
    if ((state != MultipleFrameEstablished && state != TimerRecovery) || ownReceiverBusy)
        return;
    ownReceiverBusy = 1;
    SendS(kRNR, false, false);
}

void Q921DataLink::ClearOwnReceiverBusy() {
    if ((state != MultipleFrameEstablished && state != TimerRecovery) || !ownReceiverBusy)
        return;
    ownReceiverBusy = 0;
    SendS(kRR, false, false);
}

// ---- timers ---------------------------------------------------------------------------------

void Q921DataLink::T200Expired() {
    if (Debug())
        Trace("T200 Expired");
    if (removed)
        return;
    switch (state) {
    case AwaitingEstablishment:
        // EstablishDataLink sent the first SABME with rc 0, so up to kN200 + 1 of them go out
        // before the link gives up. The same count holds for DISC below.
        if (rc == kN200) {
            DiscardIQueues();
            SetState(TEIAssigned);
            MDLError('G');
            DLReleaseIndication();
            return;
        }
        ++rc;
        SendU(kSABME, true, true);
        t200.SetTimer(kT200);
        return;
    case AwaitingRelease:
        if (rc == kN200) {
            SetState(TEIAssigned);
            MDLError('H');
            DLReleaseConfirm();
            return;
        }
        ++rc;
        SendU(kDISC, true, true);
        t200.SetTimer(kT200);
        return;
    case MultipleFrameEstablished:
        // Recovery starts with rc 1 after the first enquiry, so kN200 enquiries go unanswered
        // before the link is set up again; coming from T203Expired, which starts at rc 0, it takes
        // one more.
        rc = 0;
        TransmitEnquiry();
        rc = 1;
        SetState(TimerRecovery);
        return;
    case TimerRecovery:
        if (rc == kN200) {
            MDLError('I');
            EstablishDataLink();
            layer3Initiated = 0;
            SetState(AwaitingEstablishment);
            return;
        }
        TransmitEnquiry();
        ++rc;
        return;
    default: return;
    }
}

void Q921DataLink::T203Expired() {
    if (Debug())
        Trace("T203 Expired");
    if (removed || state != MultipleFrameEstablished)
        return;
    // The line has been idle for the length of T203; the enquiry makes the peer answer, and T200,
    // which it starts, covers a peer that does not.
    TransmitEnquiry();
    rc = 0;
    SetState(TimerRecovery);
}

void Q921DataLink::MarkRemoved() {
    removed = true;
    StopTimers();
}

void Q921DataLink::StopTimers() {
    t200.Cancel();
    t203.Cancel();
}

// ---- common procedures --------------------------------------------------------------------

void Q921DataLink::EstablishDataLink() {
    // Leaves vs, va and the queues alone, so that OnUA can still see by vs != va whether sent
    // frames were lost.
    rejectException = 0;
    rc = 0;
    SendU(kSABME, true, true);
    t200.SetTimer(kT200);
    t203.Cancel();
}

void Q921DataLink::ClearExceptionConditions() {
    ownReceiverBusy = 0;
    peerReceiverBusy = 0;
    rejectException = 0;
    IFrameQueuedUp();
}

void Q921DataLink::TransmitEnquiry() {
    SendS(ownReceiverBusy ? kRNR : kRR, true, true);
    t200.SetTimer(kT200);
}

void Q921DataLink::EnquiryResponse() { SendS(ownReceiverBusy ? kRNR : kRR, true, false); }

// Valid is any number from va to vs, counted round the circle. With va 126 and vs 2 the distance
// is 4, so 1 (distance 3) passes and 3 (distance 5) fails.
bool Q921DataLink::NRValid(unsigned char nr) const { return Mod128(nr - va) <= Mod128(vs - va); }

// nr must have passed NRValid: otherwise va would run past vs and frames the peer has not
// acknowledged would be freed.
void Q921DataLink::AcknowledgeTo(unsigned char nr) {
    while (va != nr) {
        if (OSBuf* buf = TakeFirst(sentQueue))
            buf->Free();
        va = Mod128(va + 1);
    }
}

void Q921DataLink::NRErrorRecovery() {
    MDLError('J');
    EstablishDataLink();
    layer3Initiated = 0;
    SetState(AwaitingEstablishment);
}

void Q921DataLink::InvokeRetransmission(unsigned char nr) {
    // Works back from the newest frame, so the oldest is the last to be inserted: with nr 3 and vs
    // 6, frames 5, 4 and 3 move and vs ends at 3. Each gets its old number when it is sent again.
    while (vs != nr) {
        auto* buf = static_cast<OSBuf*>(sentQueue.LastObject());
        if (buf != nullptr) {
            sentQueue.Remove(buf);
            i_queue.Insert(buf);
        }
        vs = Mod128(vs - 1);
    }
    IFrameQueuedUp();
}

void Q921DataLink::DiscardQueue(OSIndirectList& queue) {
    while (OSBuf* buf = TakeFirst(queue))
        buf->Free();
}

void Q921DataLink::DiscardIQueues() {
    DiscardQueue(i_queue);
    DiscardQueue(sentQueue);
    // Nothing is outstanding any more; the numbers start again at the next
    // establishment.
    vs = va;
}

void Q921DataLink::ResetSequence() { vs = va = vr = 0; }

// At most k frames may be outstanding. With k 7 and va 125 the window closes at vs 4, which is 132
// taken modulo 128.
bool Q921DataLink::WindowOpen() const { return vs != Mod128(va + k); }

void Q921DataLink::IFrameQueuedUp() {
    // Only the multiple-frame state sends; in the others frames wait.
    if (state != MultipleFrameEstablished)
        return;
    bool sent = false;
    while (i_queue.count > 0 && !peerReceiverBusy && WindowOpen()) {
        OSBuf* buf = TakeFirst(i_queue);
        sentQueue.Append(buf);
        // Sent before vs is raised, because SendICommand writes vs into the frame as its N(S).
        SendICommand(buf);
        vs = Mod128(vs + 1);
        sent = true;
    }
    // A running T200 already guards the frames that are out and is not pushed back by later ones;
    // T203 is for an idle line and stops.
    if (sent && !Running(t200)) {
        t203.Cancel();
        t200.SetTimer(kT200);
    }
    if (sent)
        SetState(MultipleFrameEstablished);
}

void Q921DataLink::UIFrameQueuedUp() {
    if (state < TEIAssigned || state > TimerRecovery)
        return;
    while (OSBuf* buf = TakeFirst(ui_queue)) {
        if (Debug())
            Trace("SendUICommand");
        OSBuf* frame = Q921Multiplex::WithRoom(buf, kUHeader);
        if (frame == nullptr) {
            Trace("SendUICommand - no buffer, frame dropped");
            continue;
        }
        // The TEI sits in the upper seven bits, with the low bit set to end the address: TEI 64
        // gives 129.
        unsigned char header[kUHeader] = {Address1(true), static_cast<unsigned char>(tei << 1 | 1), kUI};
        frame->PushData(header, kUHeader);
        multiplexer->SendToNetwork(frame);
    }
}

void Q921DataLink::MDLError(char letter) { multiplexer->MDLErrorIndication(letter, this); }

// ---- sending --------------------------------------------------------------------------------

unsigned char Q921DataLink::Address1(bool command) const {
    return static_cast<unsigned char>((command ? multiplexer->commandCR : multiplexer->responseCR) << 1);
}

void Q921DataLink::SendFrame(OSBuf* frame, const char* what) {
    if (Debug())
        Trace("%s", what);
    multiplexer->SendToNetwork(frame);
}

void Q921DataLink::SendU(unsigned char control, bool pf, bool command) {
    OSBuf* frame = OSBuf::TryAlloc(kUHeader);
    if (frame == nullptr) {
        Trace("SendU - no buffer, frame 0x%02x dropped", control);
        return;
    }
    unsigned char header[kUHeader] = {Address1(command), static_cast<unsigned char>(tei << 1 | 1),
                                      static_cast<unsigned char>(control | (pf ? kPF : 0))};
    frame->PushData(header, kUHeader);
    const char* what = control == kSABME ? "SendSABME"
                       : control == kDISC ? "SendDISC"
                       : control == kUA   ? "SendUA"
                                          : "SendDM";
    SendFrame(frame, what);
}

void Q921DataLink::SendS(unsigned char control, bool pf, bool command) {
    // Every S frame carries vr as its N(R), so an acknowledgement still owed goes with this one.
    // With vr 9 and F set the last octet is 19.
    ackPending = false;
    OSBuf* frame = OSBuf::TryAlloc(kIHeader);
    if (frame == nullptr) {
        Trace("SendS - no buffer, frame 0x%02x dropped", control);
        return;
    }
    unsigned char header[kIHeader] = {Address1(command), static_cast<unsigned char>(tei << 1 | 1), control,
                                      static_cast<unsigned char>(vr << 1 | (pf ? 1 : 0))};
    frame->PushData(header, kIHeader);
    const char* what = control == kREJ   ? "SendREJ"
                       : control == kRNR ? (command ? "SendRNRCommand" : "SendRNRResponse")
                                         : (command ? "SendRRCommand" : "SendRRResponse");
    SendFrame(frame, what);
}

void Q921DataLink::SendICommand(OSBuf* queued) {
    ackPending = false;
    // The queued buffer stays for retransmission; a copy goes on the line.
    OSBuf* frame = OSBuf::TryAlloc(kIHeader + queued->length);
    if (frame == nullptr) {
        // As if lost on the line: T200 and the enquiry recover it.
        Trace("SendICommand - no buffer, frame %u not sent", vs);
        return;
    }
    frame->PushData(queued->data, queued->length);
    unsigned char header[kIHeader] = {Address1(true), static_cast<unsigned char>(tei << 1 | 1),
                                      static_cast<unsigned char>(vs << 1), static_cast<unsigned char>(vr << 1)};
    frame->PushData(header, kIHeader);
    SendFrame(frame, "SendICommand");
}

// ---- indications ----------------------------------------------------------------------------

void Q921DataLink::DLDataIndication(OSBuf* buf) {
    if (Debug())
        Trace("DLDataIndication");
    // The TEI goes in front as one octet, which tells the layer above which link the data came
    // from; without a buffer for it the data is not delivered.
    buf = Q921Multiplex::WithRoom(buf, 1);
    if (buf == nullptr)
        return;
    buf->PushData(tei);
    multiplexer->Peer()->DataIndication(buf);
}

void Q921DataLink::DLUnitDataIndication(OSBuf* buf) {
    if (Debug())
        Trace("DLUnitDataIndication");
    buf = Q921Multiplex::WithRoom(buf, 1);
    if (buf == nullptr)
        return;
    buf->PushData(tei);
    multiplexer->Peer()->DatagramIndication(buf, nullptr, nullptr);
}

void Q921DataLink::ConnectUp() {
    // The TEI travels as the first octet of a zero-filled address, so that a
    // TEI of 0 is still an octet the layer above can read.
    OSIOAddress address(nullptr);
    address.address.assign(2, '\0');
    address.address[0] = static_cast<char>(tei);
    multiplexer->Peer()->ConnectIndication(&address);
}

void Q921DataLink::DisconnectUp() { multiplexer->Peer()->DisconnectIndication(OSIO::ReasonClosed, tei); }

// Indication and confirm reach the layer above as the same call; only the trace tells them apart.
void Q921DataLink::DLEstablishIndication() {
    if (Debug())
        Trace("DLEstablishIndication");
    ConnectUp();
}

void Q921DataLink::DLEstablishConfirm() {
    if (Debug())
        Trace("DLEstablishConfirm");
    ConnectUp();
}

void Q921DataLink::DLReleaseIndication() {
    if (Debug())
        Trace("DLReleaseIndication");
    DisconnectUp();
}

void Q921DataLink::DLReleaseConfirm() {
    if (Debug())
        Trace("DLReleaseConfirm");
    DisconnectUp();
}
