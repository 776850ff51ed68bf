/*
 * Gets the terminal side a TEI and keeps its data links in step with what the network says about
 * it. A connect request re-establishes the first existing link, sets up a fixed TEI directly, or
 * starts an identity request whose link is made later, when ManagementReceive sees the matching
 * assignment. The procedure field tells which exchange is running, if one is; request and verify
 * share T202, the repeat counter and the stored reference, so only one can run at a time. Received
 * frames go to the link of their TEI, while broadcast UI frames pass straight up to layer 3.
 */
#include "q921/Q921Te.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "q921/Q921DataLink.h"

namespace {

constexpr unsigned char kSABME = 0x6F;
constexpr unsigned char kUI = 0x03;
constexpr unsigned char kPF = 0x10;
constexpr unsigned char kAllTEIs = 0xFF;  // Ai octet of TEI 127

// The low 16 bits of the clock serve as the reference number, so two calls close together may
// return the same value.
unsigned short ClockReference() { return static_cast<unsigned short>(os_clock() & 0xFFFF); }

}  // namespace

Q921Te::Q921Te(const char* name, OSIO* layer1, bool window) : Q921Multiplex(name, layer1, window) {
    commandCR = 0;
    responseCR = 1;
    t202.SetCallback(_T202Expired, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

Q921Te::~Q921Te() = default;

void Q921Te::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV("Q921Te::", fmt, args);
    va_end(args);
}

// ---- from layer 3 -------------------------------------------------------------------------

int Q921Te::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (destroying || buf->length < 1) {
        buf->Free();
        return 0;
    }
    unsigned char tei = buf->data[0];
    // The broadcast path leaves the TEI octet in place because the base expects it; for a data
    // link it is pulled, so that only the information field remains.
    if (tei == kBroadcastTEI)
        return Q921Multiplex::DataIndication(buf);
    buf->PullByte();
    if (debug.load(std::memory_order_relaxed))
        Trace("DataIndication - tei %u", tei);
    Q921DataLink* link = FindDataLink(tei);
    if (link == nullptr) {
        Trace("DataIndication - no datalink found for tei %u, discarding buffer", tei);
        buf->Free();
        return 0;
    }
    link->DataRequest(buf);
    return 0;
}

int Q921Te::ConnectIndication(OSIOAddress*) {
    if (destroying)
        return 0;
    // A request made while the TEI is being asked for waits for the answer:
    // starting over would make the network's answer to the first one stale.
    if (procedure != Idle) {
        Trace("ConnectIndication - TEI procedure %d running, request ignored", procedure);
        return 0;
    }
    // The first listed link is used whatever address the request carries, as the parameter is not
    // read.
    if (Q921DataLink* link = FirstDataLink()) {
        link->Establish();
        return 0;
    }
    // Nothing is established yet on this path: the link is created and established when Identity
    // Assigned arrives.
    if (initialTei > 63) {
        SendIdentityRequest();
        return 0;
    }
    Q921DataLink* link = NewDataLink();
    link->AssignTEI(initialTei);
    link->Establish();
    return 0;
}

int Q921Te::DisconnectIndication(OSIOReason, int) {
    RemoveAllDataLinks();
    return 0;
}

// ---- from layer 1 -------------------------------------------------------------------------

int Q921Te::PhysConnectIndication(OSIOAddress*) {
    connected = 1;
    return 0;
}

int Q921Te::PhysDisconnectIndication(OSIOReason, int) {
    // Links are removed only when layer 1 goes from up to down, so those set up before it came up
    // survive a disconnect indication.
    if (connected) {
        Trace("PhysDisconnectIndication - datalinks.Flush");
        RemoveAllDataLinks();
    }
    connected = 0;
    return 0;
}

void Q921Te::CallReceive(OSBuf* buf) {
    const unsigned char* p = buf->data;
    unsigned char tei = p[1] >> 1;
    unsigned char control = p[2];
    if (tei < kBroadcastTEI) {
        Q921DataLink* link = FindDataLink(tei);
        // From the network's side only a SABME for the configured TEI opens a link, with or
        // without the P bit (0x7F or 0x6F). Links under other TEIs are dropped first, which leaves
        // the new one alone on the list.
        if (link == nullptr && (control & ~kPF) == kSABME && tei == initialTei) {
            if (datalinks.count > 0) {
                Trace("CallReceive - Flushing old datalinks!");
                RemoveAllDataLinks();
            }
            link = NewDataLink();
            link->AssignTEI(tei);
        }
        if (link == nullptr) {
            Trace("CallReceive - tei %u not found", tei);
            buf->Free();
            InvalidTEI(tei);
            return;
        }
        link->Receive(buf);
        return;
    }
    // Only UI frames are broadcast; anything else on TEI 127 is not for us.
    if ((control & ~kPF) != kUI) {
        buf->Free();
        return;
    }
    // Two address octets and the control octet precede the information field, so 3 is taken off
    // before comparing with the limit.
    if (buf->length - 3 > Q921DataLink::kN201) {
        Trace("CallReceive - broadcast UI frame of %d octets exceeds N201, discarded", buf->length);
        buf->Free();
        return;
    }
    // Address octets pulled, the control octet becomes the TEI octet 127.
    unsigned char address[2];
    buf->PullData(address, 2);
    buf->data[0] = kBroadcastTEI;
    // Layer 3 gets the same layout it uses for sending: two address octets, 0x03 and 20 octets of
    // information arrive as 127 followed by those 20.
    Peer()->DataIndication(buf);
}

// ---- TEI management -----------------------------------------------------------------------

void Q921Te::SendManagement(unsigned char type, unsigned short reference, const unsigned char* ai, int aiLength) {
    // Room for the four leading octets and one Ai octet for each TEI from 0 to 126, the longest
    // list a check response can need.
    unsigned char message[4 + 127];
    if (aiLength < 1 || aiLength > 127)
        return;
    message[0] = kManagementEntity;
    message[1] = static_cast<unsigned char>(reference >> 8);
    message[2] = static_cast<unsigned char>(reference);
    message[3] = type;
    for (int i = 0; i < aiLength; ++i)
        message[4 + i] = ai[i];
    SendManagementCommand(message, 4 + aiLength);
}

void Q921Te::SendIdentityRequest() {
    // The reference is kept so that ManagementReceive can tell the answer to this request from
    // others.
    ri = ClockReference();
    SendManagement(IdentityRequest, ri, &kAllTEIs, 1);
    procedure = RequestOutstanding;
    // Counting from 0 against the >= test in T202Expired allows kRequestRepeats repeats after this
    // first send.
    repetitions = 0;
    t202.SetTimer(kT202);
}

void Q921Te::SendIdentityVerify(unsigned char tei) {
    ri = ClockReference();
    unsigned char ai = static_cast<unsigned char>(tei << 1 | 1);
    SendManagement(IdentityVerify, ri, &ai, 1);
    procedure = VerifyOutstanding;
    verifyTei = tei;
    // Starting at 1 goes with the > test in T202Expired: with a limit of 2, the expiries at 1 and
    // 2 repeat and the one at 3 stops, giving two repeats after this first send.
    repetitions = 1;
    t202.SetTimer(kT202);
}

void Q921Te::_T202Expired(OSObj* obj, void*, unsigned long) { reinterpret_cast<Q921Te*>(obj)->T202Expired(); }

void Q921Te::T202Expired() {
    if (procedure == RequestOutstanding) {
        if (repetitions >= kRequestRepeats) {
            procedure = Idle;
            return;
        }
        Trace("SendIdentityRequest");
        // Each repeat takes a new reference, so a late answer to an earlier attempt normally no
        // longer matches and is dropped.
        ri = ClockReference();
        SendManagement(IdentityRequest, ri, &kAllTEIs, 1);
    } else if (procedure == VerifyOutstanding) {
        if (repetitions > kVerifyRepeats) {
            procedure = Idle;
            return;
        }
        ri = ClockReference();
        unsigned char ai = static_cast<unsigned char>(verifyTei << 1 | 1);
        SendManagement(IdentityVerify, ri, &ai, 1);
    } else {
        // An expiry with no procedure running is ignored, and the timer is not armed again.
        return;
    }
    ++repetitions;
    t202.SetTimer(kT202);
}

void Q921Te::ManagementReceive(unsigned short reference, unsigned char type, const unsigned char* ai, int aiLength) {
    Trace("ManagementReceive - Ri %u msg %u", reference, type);
    if (ai == nullptr || aiLength < 1)
        return;
    unsigned char value = ai[0] >> 1;
    switch (type) {
    case IdentityAssigned: {
        // Assignments are broadcast, so one meant for another terminal is told apart by its
        // reference.
        if (procedure != RequestOutstanding || reference != ri)
            return;
        // The procedure and T202 are left running, so the request is still repeated after such an
        // answer.
        if (value == kBroadcastTEI) {
            Trace("ManagementReceive - Identity Assigned %u is the broadcast TEI, ignored", value);
            return;
        }
        Trace("ManagementReceive - Identity Assigned %u", value);
        t202.Cancel();
        procedure = Idle;
        // A link already holding this TEI is replaced, so the assignment does not leave two links
        // under one TEI.
        RemoveDataLink(FindDataLink(value));
        Q921DataLink* link = NewDataLink();
        link->AssignTEI(value);
        link->Establish();
        return;
    }
    // A denial is only traced. T202 keeps running, and T202Expired repeats the request or gives up
    // at its limit.
    case IdentityDenied:
        if (procedure == RequestOutstanding && reference == ri)
            Trace("ManagementReceive - Identity Denied %u", value);
        return;
    case IdentityCheckRequest: {
        Trace("ManagementReceive - Identity Check Request %u", value);
        // A check ends our verify when it is about the TEI being verified;
        // a running identity request has nothing to do with it.
        if (procedure == VerifyOutstanding && (value == kBroadcastTEI || value == verifyTei)) {
            t202.Cancel();
            procedure = Idle;
        }
        if (value < kBroadcastTEI) {
            // The received Ai octet goes back unchanged, and only when a link holds the TEI; no
            // answer means that it is not in use here.
            if (FindDataLink(value) != nullptr)
                SendManagement(IdentityCheckResponse, ClockReference(), ai, 1);
            return;
        }
        unsigned char list[kBroadcastTEI];
        int n = 0;
        // Collects the TEIs in use with the extension bit still clear. Links for 64 and 70 give
        // 0x80 and 0x8C, and the last octet then becomes 0x8D below.
        for (unsigned tei = 0; tei < kBroadcastTEI; ++tei) {
            if (FindDataLink(static_cast<unsigned char>(tei)) != nullptr)
                list[n++] = static_cast<unsigned char>(tei << 1);
        }
        if (n == 0)
            return;
        // Every Ai octet but the last says that another follows.
        list[n - 1] |= 1;
        SendManagement(IdentityCheckResponse, reference, list, n);
        return;
    }
    case IdentityRemove:
        Trace("ManagementReceive - Identity Remove %u", value);
        if (value == kBroadcastTEI)
            RemoveAllDataLinks();
        else
            RemoveDataLink(FindDataLink(value));
        return;
    default: return;
    }
}

void Q921Te::MDLErrorIndication(char letter, Q921DataLink* link) {
    Q921Multiplex::MDLErrorIndication(letter, link);
    // RemoveDataLink defers the deletion, so the link reporting the error still exists when this
    // returns. Once no link is left, the next ConnectIndication starts again from the fixed TEI or
    // with a new identity request.
    if (letter == 'C' || letter == 'D' || letter == 'G' || letter == 'H')
        RemoveDataLink(link);
}
