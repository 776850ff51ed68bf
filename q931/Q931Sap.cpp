/*
 * Carries Q.931 messages between the Q.921 data link below and the calls of one access. Each frame
 * starts with a TEI octet, which is stripped on reception and pushed on again before sending.
 * While the link is down or no TEI is assigned, frames in both directions wait in queues, which
 * ConnectIndication empties once a link is reported. Received messages are split by call
 * reference: dummy ones are traced, global ones drive the restart procedure, and the rest go to a
 * listed call or may create one. The access also keeps the bitmap of busy B channels and the list
 * of freed calls awaiting deletion.
 */
#include "q931/Q931Sap.h"

#include "h323/ChannelId.h"
#include "kernel/OSBuf.h"
#include "q921/IsdnTrace.h"
#include "q931/IsdnDtmf.h"
#include "q931/IsdnLedParam.h"
#include "q931/Q931APDU.h"
#include "q931/Q931Call.h"
#include "q931/Q931ClientListener.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Switches message tracing on for every access at once, while the member flag trace does so for
// one.
std::atomic<bool> Q931Sap::msgTrace{false};

namespace {

constexpr unsigned char kDiscriminator = 0x08;
constexpr int kDiversionInformation = 12;

// The calls of the list now: handlers may free calls while it is walked.
std::vector<Q931Call*> Snapshot(OSIndirectList& calls) {
    // Copies pointers only, so the copy does not keep a call alive. Walkers whose handlers may
    // free other calls check Listed before they touch an entry.
    std::vector<Q931Call*> out;
    OSListIterator it(&calls);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        out.push_back(static_cast<Q931Call*>(o));
    return out;
}

bool Listed(OSIndirectList& calls, Q931Call* call) { return calls.PosInList(call) >= 0; }

// Unlinks the buffer before handing it over, so the caller owns it and must pass it on or free it.
// Null means that the queue is empty.
OSBuf* TakeFirst(OSIndirectList& queue) {
    auto* buf = static_cast<OSBuf*>(queue.FirstObject());
    if (buf != nullptr)
        queue.Remove(buf);
    return buf;
}

void FreeQueue(OSIndirectList& queue) {
    while (OSBuf* buf = TakeFirst(queue))
        buf->Free();
}

// Printable text of outside digits, at most 64 of them; anything else as \xNN.
std::string Escaped(const unsigned char* p, int n) {
    std::string out;
    for (int i = 0; i < n && i < 64; ++i) {
        // The backslash is escaped as well, so a literal one can't be taken for the start of an
        // escape. The octets 0x31 0x32 0x0A give 12\x0a.
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
            out += static_cast<char>(p[i]);
        } else {
            // Four characters and the terminator are the most this needs, since an unsigned octet
            // prints as exactly two hex digits.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            out += hex;
        }
    }
    return out;
}

const char* PublicTypeName(int32_t type) {
    // Values without a case, such as 4, give an empty string and not null, because the result goes
    // straight into a %s.
    switch (type) {
    case 0: return "unknown";
    case 1: return "international";
    case 2: return "national";
    case 3: return "networkSpecific";
    case 5: return "subscriber";
    case 6: return "abbreviated";
    default: return "";
    }
}

}  // namespace

// ---- construction ---------------------------------------------------------------

Q931Sap::Q931Sap(const char* text, Q931ClientListener* listener, Q931Message::DeviceType type, int count,
                 int ownSetup, int allocationOrder)
    : listener(listener),
      deviceType(type),
      maxCallRef(type == Q931Message::BasicRate ? 127 : 32767),
      channels(count < 0 ? 0 : count > kMaxChannels ? kMaxChannels : count),
      ownSetupChannel(ownSetup),
      order(allocationOrder) {
    // A long name is cut to fit the array, and a null one becomes empty.
    std::snprintf(name, sizeof name, "%s", text != nullptr ? text : "");
    // The access travels through the timer as a plain OSObj pointer. _T316Expiry has to undo
    // exactly this cast, so the two must change together.
    t316.SetCallback(_T316Expiry, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

Q931Sap::~Q931Sap() {
    FreeQueue(rxQueue);
    FreeQueue(txQueue);
    // Each call goes now, from a copy of the list, and so do those already
    // freed: nothing of the access may be left for a trigger to reach.
    for (Q931Call* call : Snapshot(calls))
        call->Free();
    // This second copy is taken after the loop above, so it also holds any call that Forget added
    // meanwhile.
    for (Q931Call* call : Snapshot(freed)) {
        freed.Remove(call);
        delete call;
    }
}

// ---- traces ---------------------------------------------------------------------

bool Q931Sap::Tracing() const {
    // Relaxed loads are enough: the flags only decide whether to print, and no other data depends
    // on their order.
    return msgTrace.load(std::memory_order_relaxed) || trace.load(std::memory_order_relaxed);
}

void Q931Sap::TraceV(const char* fmt, va_list args) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%p %s Q931Sap::", static_cast<void*>(this), name);
    IsdnTrace::Print("Q931: ", prefix, fmt, args);
}

void Q931Sap::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV(fmt, args);
    va_end(args);
}

void Q931Sap::TraceMessage(Q931Message& msg, bool transmit) {
    if (Console == nullptr)
        return;
    char ref[32];
    // The flag is set in messages sent by the side that did not originate the call. Reference 5
    // prints as orig:5 with the flag clear and as dest:5 with it set.
    const char* side = (msg.callRef & Q931Message::kCallRefFlag) != 0 ? "dest" : "orig";
    if (msg.callRef == Q931Message::kDummyCallRef)
        std::snprintf(ref, sizeof ref, "dummy");
    else if ((msg.callRef & 0x7FFF) == 0)
        std::snprintf(ref, sizeof ref, "%s:global", side);
    else
        std::snprintf(ref, sizeof ref, "%s:%u", side, static_cast<unsigned>(msg.callRef & 0x7FFF));
    Console->Print("Q931: %s %s ref=%s %s", transmit ? "Tx" : "Rx", name, ref, msg.GetTypeStr());
}

void Q931Sap::TraceMessage(OSBuf* buf, bool transmit) {
    if (buf == nullptr || buf->length < 1)
        return;
    // Decodes into a message of its own and leaves the buffer unchanged, so the same frame can
    // still be queued, received or sent afterwards.
    Q931Message* msg = Q931Message::Alloc(deviceType);
    // The TEI octet is set aside while the message is read.
    if (msg->Decode(buf->data + 1, buf->length - 1) < 0) {
        Trace("TraceMessage - decode error");
    } else {
        TraceMessage(*msg, transmit);
        msg->Print(4);
    }
    msg->Free();
}

// ---- from Q.921 -------------------------------------------------------------------

int Q931Sap::DataIndication(OSBuf* buf) {
    // Takes over the buffer: QueueBuffer keeps or frees it when the link isn't ready, otherwise
    // Receive frees it. The caller must not use it again.
    if (buf == nullptr)
        return 0;
    if (Tracing())
        TraceMessage(buf, false);
    if (QueueBuffer(buf))
        return 0;
    Receive(buf);
    return 0;
}

int Q931Sap::ConnectIndication(OSIOAddress* addr) {
    Trace("ConnectIndication");
    // The first octet of the address is the TEI, the same layout that RequestEstablish builds. A
    // missing or empty address counts as no TEI.
    unsigned char indicated = addr != nullptr && !addr->address.empty()
                                  ? static_cast<unsigned char>(addr->address[0])
                                  : kNoTEI;
    if (tei == kNoTEI) {
        // An access without a TEI adopts only one from 64 to 126, the range for automatic
        // assignment. With anything else it stays down and the queues keep their frames.
        if (indicated < 64 || indicated > 126)
            return 0;
        tei = indicated;
    }
    // Set before the calls are told, so that what they send in answer passes Hold instead of
    // joining the queue.
    linkUp = 1;
    for (Q931Call* call : Snapshot(calls)) {
        // An earlier call's handler may have freed this one, so the copied pointer is checked
        // against the live list before use.
        if (!Listed(calls, call))
            continue;
        // Calls set up before the TEI was known get it now, and must have it before the comparison
        // below for the confirmation to reach them.
        if (call->tei == kNoTEI)
            call->tei = tei;
        if (call->tei == indicated)
            call->DLEstablishConfirmation();
    }
    // Held frames are received first, so answers to them go straight out, ahead of the older
    // frames still waiting in the transmit queue.
    while (OSBuf* buf = TakeFirst(rxQueue))
        Receive(buf);
    while (OSBuf* buf = TakeFirst(txQueue)) {
        // The octet in front was written when the frame was queued, perhaps before a TEI was
        // assigned, so it is replaced by the current one. The buffer form of SendToNetwork doesn't
        // go through Block, so the frame can't be queued again.
        buf->data[0] = tei;
        SendToNetwork(buf);
    }
    return 0;
}

int Q931Sap::DisconnectIndication(OSIOReason, int value) {
    Trace("DisconnectIndication");
    linkUp = 0;
    auto released = static_cast<unsigned char>(value);
    // An automatically assigned TEI is forgotten with its link, and the next ConnectIndication may
    // bring another. A fixed one, below 64, is kept.
    if (released == tei && tei >= 64 && tei <= 126)
        tei = kNoTEI;
    for (Q931Call* call : Snapshot(calls)) {
        if (Listed(calls, call) && call->tei == released)
            call->DLReleaseIndication();
    }
    return 0;
}

int Q931Sap::Service(OSIOParam* p) {
    if (p == nullptr || p->Type() != IsdnDtmf::kType)
        return 0;
    auto* dtmf = static_cast<IsdnDtmf*>(p);
    const char* digits = dtmf->text != nullptr ? dtmf->text : "";
    std::string shown = Escaped(reinterpret_cast<const unsigned char*>(digits),
                                static_cast<int>(strnlen(digits, 64)));
    Trace("Service - DTMF Digits '%s' from slot %d", shown.c_str(), dtmf->slot);
    OSListIterator it(&calls);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* call = static_cast<Q931Call*>(o);
        // Channel 0 means that a call has no B channel, so it must not match a slot of 0.
        if (call->bchan != 0 && call->bchan == dtmf->slot) {
            // OnSignal gets a writable buffer, so the digits are copied, at most 64 of them, and
            // the sender's text stays untouched.
            std::string copy(digits, strnlen(digits, 64));
            call->OnSignal(copy.data());
            // Leaves at once, because the handler may have changed the list under the iterator.
            return 0;
        }
    }
    Trace("Service - call not found for bchan %d", dtmf->slot);
    return 0;
}

// ---- to Q.921 ------------------------------------------------------------------------

int Q931Sap::SendDown(OSIOParam* p) { return Peer()->Service(p); }

void Q931Sap::RequestEstablish(unsigned char value) {
    OSIOAddress address(nullptr);
    // Two octets with the TEI first and the second left zero.
    address.address.assign(2, '\0');
    address.address[0] = static_cast<char>(value);
    Peer()->ConnectIndication(&address);
}

// Hands the buffer to the peer without looking at the link state. Callers with a new frame go
// through the message form below, which checks Block first.
int Q931Sap::SendToNetwork(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (Tracing())
        TraceMessage(buf, true);
    return Peer()->DataIndication(buf);
}

int Q931Sap::SendToNetwork(Q931Message& msg, unsigned char value) {
    // The message stays with the caller, who frees it. A failure to allocate or encode is traced
    // and the message dropped, and the 0 returned doesn't tell this apart from success.
    OSBuf* buf = OSBuf::TryAlloc(kBufferSize);
    if (buf == nullptr) {
        Trace("SendToNetwork - no buffer for %s", msg.GetTypeStr());
        return 0;
    }
    int length = msg.SysToNet(buf);
    // One octet of room in front for the TEI.
    if (length < 0 || buf->data == buf->area) {
        Trace("SendToNetwork - encode failed! %d", length);
        buf->Free();
        return 0;
    }
    buf->PushData(value);
    // When Block returns true it has already queued or freed the buffer, so it must not be touched
    // here any more.
    if (Block(buf))
        return 0;
    return SendToNetwork(buf);
}

void Q931Sap::SendAnswer(Q931Message& msg, unsigned char value) {
    // A message every terminal got is answered on our own link: nobody
    // takes a terminal's broadcast.
    if (value == kBroadcastTEI && tei < kBroadcastTEI)
        value = tei;
    SendToNetwork(msg, value);
}

bool Q931Sap::Hold(OSIndirectList& queue, OSBuf* buf, const char* full) {
    // False means that the link is ready and the buffer still belongs to the caller. In every
    // other case this function takes the buffer, even when the queue is full and it is freed.
    if (tei < kNoTEI && linkUp)
        return false;
    if (queue.count >= kQueueLimit) {
        Trace("%s", full);
        buf->Free();
    } else {
        queue.Append(buf);
    }
    // Asked again for each held frame, also for a discarded one, so that traffic keeps trying to
    // bring the link up.
    RequestEstablish(kBroadcastTEI);
    return true;
}

bool Q931Sap::QueueBuffer(OSBuf* buf) { return Hold(rxQueue, buf, "QueueBuffer - rx queue too big, discarding frame"); }

bool Q931Sap::Block(OSBuf* buf) { return Hold(txQueue, buf, "Block - tx queue too big, discarding frame"); }

// ---- the call table and the B channels --------------------------------------------------

Q931Call* Q931Sap::AllocCall(BearerCapability&, int, unsigned char) { return nullptr; }

Q931Call* Q931Sap::FindCall(int callRef, unsigned char value) {
    OSListIterator it(&calls);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* call = static_cast<Q931Call*>(o);
        // Different terminals may use the same reference, so the TEI must match too. A broadcast
        // TEI matches any call, and a call without a TEI matches any sender. The first match in
        // list order wins.
        if (call->callRef == callRef && (value == kBroadcastTEI || call->tei == value || call->tei == kNoTEI))
            return call;
    }
    return nullptr;
}

int Q931Sap::NextCallRef() {
    // Tries each reference from 1 to maxCallRef at most once, going on from the last one given
    // out. On a basic rate access 127 is followed by 1. Zero is skipped because it is the global
    // reference, and -1 means that all are in use.
    for (int tried = 0; tried < maxCallRef; ++tried) {
        int ref = nextCallRef;
        nextCallRef = nextCallRef >= maxCallRef ? 1 : nextCallRef + 1;
        if (FindCall(ref, kBroadcastTEI) == nullptr)
            return ref;
    }
    return -1;
}

void Q931Sap::RemoveCall(Q931Call* call) {
    if (!Listed(calls, call))
        return;
    calls.Remove(call);
    // The last call to leave sends the LED parameter 0 down, the counterpart of the 1 that
    // ListCall sends for the first. The Listed check above keeps a second removal from sending it
    // again.
    if (calls.count == 0) {
        IsdnLedParam led(0);
        SendDown(&led);
    }
}

// Keeps a freed call reachable until DeleteCall or the destructor deletes it, so code still
// running in the call doesn't lose its object.
void Q931Sap::Forget(Q931Call* call) { freed.Append(call); }

void Q931Sap::DeleteCall(Q931Call* call) {
    freed.Remove(call);
    delete call;
}

// Channel 16 has no bit of its own, so the numbers above it move down by one: 15 is bit 14, 17 is
// bit 15 and 31 is bit 29. PickBChan holds the inverse, and both must change together.
int Q931Sap::ChannelBit(int channel) { return channel < 17 ? channel - 1 : channel - 2; }

bool Q931Sap::ValidChannel(int channel) const {
    if (channel < 1 || channel > 31)
        return false;
    if (deviceType == Q931Message::PrimaryRate && channel == 16)
        return false;  // the D channel
    // The count is compared with the bit and not with the channel number: with 30 channels,
    // channel 31 is bit 29 and still valid.
    return ChannelBit(channel) < channels;
}

bool Q931Sap::ChannelBusy(int channel) const {
    return ValidChannel(channel) && (busy & (1u << ChannelBit(channel))) != 0;
}

void Q931Sap::TakeChannel(int channel) {
    // Channels that are not valid, among them 0 for none, are ignored here and in FreeBChan, so
    // callers need no check and no shift goes out of range.
    if (ValidChannel(channel))
        busy |= 1u << ChannelBit(channel);
}

void Q931Sap::FreeBChan(unsigned char channel) {
    if (ValidChannel(channel))
        busy &= ~(1u << ChannelBit(channel));
}

// Asks the calls themselves and not the busy bitmap, so it can differ from ChannelBusy.
bool Q931Sap::CallHoldsChannel(int channel) const {
    OSLinkIterator it(const_cast<OSIndirectList*>(&calls));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<Q931Call*>(o)->bchan == channel)
            return true;
    }
    return false;
}

unsigned char Q931Sap::AllocBChan(unsigned char, bool) { return 0; }

// Marks the channel it returns as busy, so the caller has to give it back with FreeBChan. Zero as
// preferred means no preference, and zero as the result means no channel.
unsigned char Q931Sap::PickBChan(unsigned char preferred, bool exclusive, bool ascending) {
    if (preferred != 0) {
        if (ValidChannel(preferred) && !ChannelBusy(preferred)) {
            TakeChannel(preferred);
            return preferred;
        }
        // An exclusive request fails rather than getting another channel. Without it, a busy or
        // invalid preference falls through to the search.
        if (exclusive)
            return 0;
    }
    for (int i = 0; i < channels; ++i) {
        // With 30 channels the descending search starts at bit 29, which is channel 31, and the
        // ascending one at bit 0, which is channel 1.
        int bit = ascending ? i : channels - 1 - i;
        if ((busy & (1u << bit)) == 0) {
            busy |= 1u << bit;
            return static_cast<unsigned char>(bit < 15 ? bit + 1 : bit + 2);
        }
    }
    return 0;
}

// ---- reception --------------------------------------------------------------------------

void Q931Sap::Receive(OSBuf* buf) {
    if (buf == nullptr)
        return;
    // A TEI octet and a protocol discriminator at the least.
    if (buf->length < 2) {
        Trace("Receive - buffer of %d octets dropped", buf->length);
        buf->Free();
        return;
    }
    unsigned char from = buf->PullByte();
    // Frames with another protocol discriminator and messages that can't be decoded are dropped
    // without an answer. The buffer is freed either way.
    if (buf->data[0] == kDiscriminator) {
        Q931Message* msg = Q931Message::Alloc(deviceType);
        if (msg->NetToSys(buf) >= 0)
            Receive(*msg, from);
        msg->Free();
    }
    buf->Free();
}

// Returns the cause of the first failed check, or 0 if the message may be processed. The order
// decides which cause is reported when several apply, an unknown message type coming first.
int Q931Sap::CheckMessage(Q931Message& msg) {
    if (!msg.Valid())
        return Q931Cause::MessageTypeNonexistent;
    if (msg.MandatoryElementMissing())
        return Q931Cause::MandatoryElementMissing;
    if (msg.MandatoryElementError())
        return Q931Cause::InvalidElementContents;
    if (msg.UnknownElementComprehensionRequired())
        return Q931Cause::ElementNonexistent;
    return 0;
}

void Q931Sap::Receive(Q931Message& msg, unsigned char from) {
    if (msg.callRef == Q931Message::kDummyCallRef) {
        DummyReceive(msg, from);
        return;
    }
    if ((msg.callRef & 0x7FFF) == 0) {
        GlobalReceive(msg, from);
        return;
    }
    // The flag is relative to the sender, so it is flipped to get the reference as our side stores
    // and sends it. A SETUP with reference 5 and the flag clear is kept as 5 with the flag set.
    int ref = msg.callRef ^ Q931Message::kCallRefFlag;
    Q931Call* call = FindCall(ref, from);
    int result = CheckMessage(msg);
    if (result != 0) {
        Trace("Receive - CheckMessage returned %d", result);
        Q931Cause failure(static_cast<Q931Cause::Cause>(result), Q931Cause::PrivateRemote);
        // A faulty SETUP or RELEASE is answered with RELEASE COMPLETE and ends the call, if there
        // is one.
        if (msg.type == Q931Message::Setup || msg.type == Q931Message::Release) {
            Q931Message* answer = Q931Message::Alloc(deviceType);
            answer->BuildReleaseComp(ref, failure);
            SendAnswer(*answer, from);
            answer->Free();
            if (call != nullptr)
                call->Free();
            return;
        }
        // Other faulty messages get a STATUS with the call's state, or 0 without a call, and go no
        // further. DISCONNECT and RELEASE COMPLETE fall through and are processed despite the
        // fault, so that clearing isn't held up.
        if (msg.type != Q931Message::Disconnect && msg.type != Q931Message::ReleaseComp) {
            Q931Message* answer = Q931Message::Alloc(deviceType);
            answer->BuildStatus(ref, failure, call != nullptr ? call->state : 0, nullptr);
            SendAnswer(*answer, from);
            answer->Free();
            return;
        }
    }
    if (call != nullptr) {
        // A call that has no TEI yet is tied to the terminal that sent this message. From then on
        // FindCall matches it only for that TEI or for a broadcast.
        if (from != kBroadcastTEI && call->tei == kNoTEI)
            call->tei = from;
        call->Receive(msg);
        return;
    }
    switch (msg.type) {
    case Q931Message::Setup: {
        // Only the far side's own calls: its flag says it originated them.
        if ((msg.callRef & Q931Message::kCallRefFlag) != 0)
            return;
        BearerCapability bc(msg[Q931Message::BearerCapabilityIE]);
        Q931Call* created = AllocCall(bc, ref, from);
        if (created == nullptr)
            return;
        // The listener learns of the call before the call processes the SETUP, so it is already
        // told when the first events arise.
        if (listener != nullptr)
            listener->IncomingCall(created, msg);
        if (from != kBroadcastTEI && created->tei == kNoTEI)
            created->tei = from;
        created->Receive(msg);
        return;
    }
    case Q931Message::Resume:
    // Nothing is left to clear, and answering a RELEASE COMPLETE could make two sides answer each
    // other without end.
    case Q931Message::ReleaseComp: return;
    case Q931Message::Status: {
        const Asn& state = msg[Q931Message::CallStateIE];
        const unsigned char* p = state.Bytes();
        // The low six bits are the call state. If the sender is in state 0 too, both sides agree
        // that there is no call; any other state is answered with RELEASE COMPLETE so that the
        // sender clears it.
        if (p == nullptr || state.Length() < 1 || (p[0] & 0x3F) == 0)
            return;
        Q931Message* answer = Q931Message::Alloc(deviceType);
        answer->BuildReleaseComp(ref, Q931Cause(Q931Cause::MessageNotCompatibleWithState, Q931Cause::PrivateRemote));
        SendAnswer(*answer, from);
        answer->Free();
        return;
    }
    default: {
        Trace("Receive - invalid call reference %u tei %u", static_cast<unsigned>(ref & 0x7FFF), from);
        Q931Message* answer = Q931Message::Alloc(deviceType);
        answer->BuildReleaseComp(ref, Q931Cause(Q931Cause::InvalidCallReference, Q931Cause::PrivateRemote));
        SendAnswer(*answer, from);
        answer->Free();
        return;
    }
    }
}

// ---- the global call reference ---------------------------------------------------------

void Q931Sap::FreeCallsOn(int channel) {
    // A call without a B channel holds channel 0: no restart is about it.
    if (channel == 0)
        return;
    for (Q931Call* call : Snapshot(calls)) {
        if (call->bchan == channel)
            call->Free();
    }
}

void Q931Sap::FreeNamedChannels(Q931Message& msg, bool acknowledgement, Q931Message* ack) {
    // The element may occur several times; Get returns a null one past the last, which ends the
    // loop.
    for (int n = 0;; ++n) {
        const Asn& ie = msg.Get(Q931Message::ChannelIdentificationIE, n);
        if (ie.IsNull())
            return;
        ChannelId id(ie);
        for (uint8_t channel : id.channels) {
            if (acknowledgement)
                Trace("Receive - RestartAck for specific channel %d", channel);
            else
                Trace("Receive - Restart for specific channel %d", channel);
            if (ValidChannel(channel))
                FreeCallsOn(channel);
        }
        // The channels are repeated in the acknowledgement as they were received, including
        // numbers that ValidChannel rejected above.
        if (ack != nullptr && id.Count() > 0)
            ack->AddChannelIdentification(id.Count(), id.channels.data(), id.exclusive);
    }
}

int Q931Sap::ReferenceForNewCall(int callRef) {
    // No new call starts while a restart awaits its acknowledgement. A callRef of -1 asks for a
    // fresh reference, so a result of -1 means either that a restart is running or that none is
    // free.
    if (globalState != GlobalNull)
        return -1;
    return callRef == -1 ? NextCallRef() : callRef;
}

Q931Call* Q931Sap::ListCall(Q931Call* call) {
    // Tested before the call is appended, so only the step from no calls to one sends the LED
    // parameter.
    if (calls.count == 0) {
        IsdnLedParam led(1);
        SendDown(&led);
    }
    calls.Append(call);
    return call;
}

void Q931Sap::FreeAllCalls() {
    for (Q931Call* call : Snapshot(calls))
        call->Free();
}

void Q931Sap::GlobalReceive(Q931Message& msg, unsigned char from) {
    switch (msg.type) {
    case Q931Message::Restart: {
        const Asn& indicator = msg[Q931Message::RestartIndicatorIE];
        if (indicator.Bytes() == nullptr || indicator.Length() < 1)
            return;
        int restartClass = indicator.Bytes()[0] & 7;
        // Class 0 restarts the channels named in the message, classes 6 and 7 everything on the
        // interface. The calls are freed before the acknowledgement goes out, so the far side can
        // reuse the channels as soon as it arrives.
        if (restartClass == 0) {
            Q931Message* ack = Q931Message::Alloc(deviceType);
            ack->BuildRestartAck(0, 0, false, nullptr);
            FreeNamedChannels(msg, false, ack);
            SendAnswer(*ack, from);
            ack->Free();
        } else if (restartClass == 6 || restartClass == 7) {
            Trace("Receive - Restart for interface");
            FreeAllCalls();
            Q931Message* ack = Q931Message::Alloc(deviceType);
            ack->BuildRestartAck(restartClass, 0, false, nullptr);
            SendAnswer(*ack, from);
            ack->Free();
        } else {
            Trace("Receive - Restart with invalid class %d", restartClass);
        }
        return;
    }
    case Q931Message::RestartAck: {
        // An acknowledgement that no restart is waiting for must not free calls.
        if (globalState != GlobalRestartRequest)
            return;
        const Asn& indicator = msg[Q931Message::RestartIndicatorIE];
        if (indicator.Bytes() == nullptr || indicator.Length() < 1)
            return;
        int restartClass = indicator.Bytes()[0] & 7;
        if (restartClass == 0) {
            if (msg[Q931Message::ChannelIdentificationIE].IsNull()) {
                Trace("Receive - RestartAck for specific channels without specifying any channels!");
                return;
            }
            FreeNamedChannels(msg, true, nullptr);
        } else if (restartClass == 6 || restartClass == 7) {
            Trace("Receive - RestartAck for interface");
            FreeAllCalls();
        } else {
            Trace("Receive - RestartAck with invalid class %d", restartClass);
            return;
        }
        // Reached only with a usable acknowledgement. The returns above leave T316 running, so the
        // restart is repeated when it expires.
        t316.Cancel();
        restartCount = 0;
        globalState = GlobalNull;
        return;
    }
    case Q931Message::Status: {
        const Asn& state = msg[Q931Message::CallStateIE];
        if (state.Bytes() == nullptr || state.Length() < 1) {
            Trace("Receive - Status(GlobalCallRef, no state!)");
            return;
        }
        int value = state.Bytes()[0] & 0x3F;
        Trace("Receive - Status(GlobalCallRef, %s)", value == 61 ? "REST 1" : value == 62 ? "REST 2" : "REST 0");
        return;
    }
    default: return;
    }
}

void Q931Sap::RestartChannel(int mask) {
    if (globalState != GlobalNull)
        return;
    Q931Message* msg = Q931Message::Alloc(deviceType);
    // Bit 0 of the mask asks for the whole interface. Otherwise bit n stands for channel n: a mask
    // of 6 names channels 1 and 2. Channel 16 is skipped.
    if ((mask & 1) != 0) {
        msg->BuildRestart(7, 0, nullptr);
    } else {
        msg->BuildRestart(0, 0, nullptr);
        std::vector<unsigned char> list;
        for (int channel = 1; channel < 32; ++channel) {
            if ((mask & (1 << channel)) == 0 || channel == 16)
                continue;
            if (Console != nullptr)
                Console->Print("Q931Sap::RestartChannel - AddChannelIdentification(%u)", channel);
            list.push_back(static_cast<unsigned char>(channel));
        }
        // Primary rate puts all channels into one element as a list, while basic rate gets one
        // element for each channel.
        if (deviceType == Q931Message::PrimaryRate) {
            if (!list.empty())
                msg->AddChannelIdentification(static_cast<int>(list.size()), list.data(), true);
        } else {
            for (unsigned char channel : list)
                msg->AddChannelIdentification(channel, true);
        }
    }
    SendToNetwork(*msg, tei);
    msg->Free();
    // The mask is kept so that T316Expiry can send the same restart again, and the count includes
    // the first attempt.
    restartChannels = mask;
    ++restartCount;
    globalState = GlobalRestartRequest;
    t316.SetTimer(kT316);
}

void Q931Sap::_T316Expiry(OSObj* obj, void*, unsigned long) { reinterpret_cast<Q931Sap*>(obj)->T316Expiry(); }

void Q931Sap::T316Expiry() {
    if (globalState != GlobalRestartRequest)
        return;
    // Must be reset before the retry, because RestartChannel returns at once in any other state.
    // After the last try it also lets new calls start again, although no acknowledgement came.
    globalState = GlobalNull;
    if (restartCount < kRestartTries) {
        RestartChannel(restartChannels);
        return;
    }
    restartCount = 0;
}

// ---- the dummy call reference ------------------------------------------------------------

void Q931Sap::DummyReceive(Q931Message& msg, unsigned char) {
    // Facility messages on the dummy reference are only read for the trace; no call is touched and
    // no answer is sent.
    if (msg.type != Q931Message::Facility)
        return;
    const Asn& ie = msg[Q931Message::FacilityIE];
    const unsigned char* p = ie.Bytes();
    int length = p != nullptr ? ie.Length() : 0;
    if (length < 1)
        return;
    if ((p[0] & 0x1F) != Q931APDU::kRemoteOperations) {
        Trace("DummyReceive - unsupported Service Discriminator %u", p[0] & 0x1F);
        return;
    }
    Q931APDU apdu(p, length);
    if (apdu.type != Q931APDU::kInvoke || !apdu.Decoded())
        return;
    const char* opname = apdu.opcodeText != nullptr ? Q931APDU::GetOpcodeString(apdu.opcodeText)
                                                    : Q931APDU::GetOpcodeString(apdu.opcode);
    Trace("DummyReceive - invokeId %d opcode %s (%d)", apdu.invokeId, opname != nullptr ? opname : "", apdu.opcode);
    // The numeric opcode counts only when there is no textual one.
    if (apdu.opcodeText == nullptr && apdu.opcode == kDiversionInformation && apdu.argument != nullptr)
        TraceDiversion(apdu.argument->data, apdu.argument->length);
}

// Walks a diversionInformation argument for the trace, never past its end.
void Q931Sap::TraceDiversion(const unsigned char* bytes, int length) {
    Q931APDU::Element sequence;
    // Each ReadElement gets the octets that remain in the enclosing element, so a nested length
    // can't lead the walk beyond its parent.
    if (!Q931APDU::ReadElement(bytes, length, sequence) || sequence.tag != 0x30)
        return;
    const unsigned char* p = sequence.contents;
    int left = sequence.length;
    Q931APDU::Element e;
    // Reads the next element into e and moves past it, header included. It returns false at the
    // end or on a malformed element, which also ends the loop below.
    auto next = [&]() {
        if (!Q931APDU::ReadElement(p, left, e))
            return false;
        p += e.used;
        left -= e.used;
        return true;
    };
    int32_t value = 0;
    // The reason and the basic service are mandatory and come in this order, both as enumerated
    // values with tag 0x0A. If either is missing, the walk stops.
    if (!next() || e.tag != 0x0A || !Q931APDU::ReadInteger(e, value))
        return;
    Trace("DummyReceive -     diversionReason = %u", static_cast<unsigned>(value));
    if (!next() || e.tag != 0x0A || !Q931APDU::ReadInteger(e, value))
        return;
    Trace("DummyReceive -     basicService = %u", static_cast<unsigned>(value));
    while (left > 0 && next()) {
        if (e.tag == 0xA0) {
            Q931APDU::Element address;
            if (!Q931APDU::ReadElement(e.contents, e.length, address))
                continue;
            switch (address.tag) {
            case 0xA0: {
                Trace("DummyReceive -     presentationAllowedAddress");
                Q931APDU::Element number, screening;
                if (!Q931APDU::ReadElement(address.contents, address.length, number))
                    break;
                if (number.tag == 0xA1) {
                    Q931APDU::Element type, digits;
                    int32_t typeValue = -1;
                    // The digits follow the type directly, so they start where its contents end,
                    // and the length left is that of the number less the octets the type used.
                    if (Q931APDU::ReadElement(number.contents, number.length, type) && type.tag == 0x0A &&
                        Q931APDU::ReadInteger(type, typeValue) &&
                        Q931APDU::ReadElement(type.contents + type.length, number.length - type.used, digits)) {
                        std::string shown = Escaped(digits.contents, digits.length);
                        Trace("DummyReceive -       publicPartyNumber (%s) %s", PublicTypeName(typeValue),
                              shown.c_str());
                    }
                }
                int32_t indicator = 0;
                // The screening indicator is the element after the number. It is read whatever tag
                // the number had, so it is traced even if no digits were shown.
                if (Q931APDU::ReadElement(number.contents + number.length, address.length - number.used, screening) &&
                    Q931APDU::ReadInteger(screening, indicator))
                    Trace("DummyReceive -       screeningIndicator %u", static_cast<unsigned>(indicator));
                break;
            }
            case 0x81: Trace("DummyReceive -     presentationRestricted"); break;
            case 0x82: Trace("DummyReceive -     numberNotAvailableDueToInterworking"); break;
            case 0xA3: Trace("DummyReceive -     presentationRestrictedAddress"); break;
            default: break;
            }
        } else if (e.tag == 0xA1) {
            Trace("DummyReceive -     originalCalledNr");
        } else if (e.tag == 0xA2) {
            Trace("DummyReceive -     lastDivertingNr");
        } else if (e.tag == 0x83 || e.tag == 0xA3) {
            Trace("DummyReceive -     lastDivertingReason");
        }
    }
}
