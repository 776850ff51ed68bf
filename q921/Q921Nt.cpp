/*
 * Fans received SAPI-0 frames out to data links by TEI, hands out automatic TEIs, and probes or
 * withdraws them. Connect requests and incoming frames look up a link by TEI and may create one
 * for TEIs up to 63, while links above that come only from an identity request. Checks run in
 * rounds timed by T201: the starter sets checksSent, responses and checkAfterError,
 * SendIdentityCheck sends and arms the timer, ManagementReceive takes the answers, and T201Expired
 * decides whether to repeat, remove or stop.
 */
#include "q921/Q921Nt.h"

#include "kernel/OSBuf.h"
#include "q921/Q921DataLink.h"

namespace {

constexpr unsigned char kSABME = 0x6F;
constexpr unsigned char kPF = 0x10;

}  // namespace

Q921Nt::Q921Nt(const char* name, OSIO* layer1, bool window) : Q921Multiplex(name, layer1, window) {
    // The network side marks its commands with C/R 1 and its responses with 0, the reverse of the
    // base's initial values.
    commandCR = 1;
    responseCR = 0;
    // The callback gets this object as an OSObj pointer, which _T201Expired must cast straight
    // back to Q921Nt.
    t201.SetCallback(_T201Expired, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

Q921Nt::~Q921Nt() = default;

void Q921Nt::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV("Q921Nt::", fmt, args);
    va_end(args);
}

// ---- from layer 3 -------------------------------------------------------------------------

int Q921Nt::ConnectIndication(OSIOAddress* addr) {
    if (destroying)
        return 0;
    // A request naming a TEI (a call's link to re-establish) is for that
    // link; 127 or none means the access's own.
    unsigned char tei = initialTei;
    if (addr != nullptr && !addr->address.empty() && static_cast<unsigned char>(addr->address[0]) < kBroadcastTEI)
        tei = static_cast<unsigned char>(addr->address[0]);
    // For TEI 0 the lookup creates a missing link, so the code after this block is reached only
    // for other TEIs.
    if (Q921DataLink* link = FindDataLink(tei)) {
        link->Establish();
        return 0;
    }
    // An automatic TEI exists only once a terminal has asked for it, so a request naming an
    // unassigned one ends here.
    if (tei > 63)
        return 0;
    Q921DataLink* link = NewDataLink();
    link->AssignTEI(tei);
    link->Establish();
    return 0;
}

int Q921Nt::DisconnectIndication(OSIOReason, int) {
    RemoveAllDataLinks();
    return 0;
}

Q921DataLink* Q921Nt::FindDataLink(unsigned char tei) {
    Q921DataLink* link = Q921Multiplex::FindDataLink(tei);
    // This lookup can have a side effect; a caller that must not create a link uses the base
    // version, as T201Expired does.
    if (link == nullptr && tei == 0 && !destroying) {
        link = NewDataLink();
        link->AssignTEI(0);
    }
    return link;
}

void Q921Nt::InvalidTEI(unsigned char tei) {
    if (tei < kBroadcastTEI)
        SendIdentityRemove(tei);
}

// ---- from layer 1 -------------------------------------------------------------------------

int Q921Nt::PhysConnectIndication(OSIOAddress*) {
    connected = 1;
    return 0;
}

int Q921Nt::PhysDisconnectIndication(OSIOReason, int) {
    Trace("PhysDisconnectIndication - datalinks.Flush");
    RemoveAllDataLinks();
    connected = 0;
    return 0;
}

void Q921Nt::CallReceive(OSBuf* buf) {
    const unsigned char* p = buf->data;
    // The low bit is the address extension bit, so 0x81 gives TEI 64. The caller must pass at
    // least the two address octets and the control octet.
    unsigned char tei = p[1] >> 1;
    unsigned char control = p[2];
    // Terminals do not broadcast; answering with a remove for TEI 127 would
    // take every terminal's TEI away.
    if (tei == kBroadcastTEI) {
        Trace("CallReceive - frame on the broadcast tei discarded");
        buf->Free();
        return;
    }
    // TEI 0 gets its link here whatever the frame is. For 1 to 63 the test below masks the P bit,
    // so 0x6F and 0x7F both count as SABME.
    Q921DataLink* link = FindDataLink(tei);
    // Automatic TEIs exist only as assigned; a fixed one is set up by the
    // terminal's SABME.
    if (link == nullptr && (control & ~kPF) == kSABME && tei < kFirstAutomaticTEI) {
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
}

// ---- TEI management -----------------------------------------------------------------------

void Q921Nt::SendManagement(unsigned char type, unsigned short reference, unsigned char ai) {
    // The reference goes out high octet first: 0x1234 becomes 0x12, 0x34.
    unsigned char message[5] = {kManagementEntity, static_cast<unsigned char>(reference >> 8),
                                static_cast<unsigned char>(reference), type, ai};
    SendManagementCommand(message, sizeof message);
}

void Q921Nt::SendIdentityCheck(unsigned char tei) {
    // Ai holds the TEI in its upper seven bits, with the low bit set to mark the last octet: TEI
    // 64 becomes 0x81. Callers set checksSent, responses and checkAfterError beforehand, because
    // this method only records the TEI and starts the wait.
    SendManagement(IdentityCheckRequest, 0, static_cast<unsigned char>(tei << 1 | 1));
    checkOutstanding = 1;
    teiUnderCheck = tei;
    t201.SetTimer(kT201);
}

void Q921Nt::SendIdentityRemove(unsigned char tei) {
    unsigned char ai = static_cast<unsigned char>(tei << 1 | 1);
    // UI frames are not acknowledged, so a second copy covers the loss of one.
    SendManagement(IdentityRemove, 0, ai);
    SendManagement(IdentityRemove, 0, ai);
}

void Q921Nt::AssignIdentity(unsigned short reference) {
    // One pass over 64 to 126 from where the last search stopped.
    for (int tried = 0; tried <= kLastAutomaticTEI - kFirstAutomaticTEI; ++tried) {
        unsigned char candidate = nextTei;
        // Stepping on before the test makes the TEIs go round in turn: a released 70 is not handed
        // out again until the search has passed 126 and come back from 64.
        nextTei = nextTei >= kLastAutomaticTEI ? kFirstAutomaticTEI : static_cast<unsigned char>(nextTei + 1);
        if (FindDataLink(candidate) != nullptr)
            continue;
        Q921DataLink* link = NewDataLink();
        link->AssignTEI(candidate);
        SendManagement(IdentityAssigned, reference, static_cast<unsigned char>(candidate << 1 | 1));
        return;
    }
    Trace("ManagementReceive - Identity Request %u - no free tei", reference);
}

void Q921Nt::ManagementReceive(unsigned short reference, unsigned char type, const unsigned char* ai, int aiLength) {
    if (ai == nullptr || aiLength < 1)
        return;
    unsigned char value = ai[0] >> 1;
    switch (type) {
    case IdentityRequest:
        Trace("ManagementReceive - Identity Request %u", reference);
        // TEI 5 arrives as 0x0B and gets no answer, 70 arrives as 0x8D and is denied below, and
        // 127 arrives as 0xFF and gets an assignment.
        if (ai[0] < 0x80)
            return;  // a fixed TEI is not assigned
        if (value < kBroadcastTEI) {
            SendManagement(IdentityDenied, reference, ai[0]);
            return;
        }
        AssignIdentity(reference);
        return;
    case IdentityCheckResponse:
        if (!checkOutstanding)
            return;
        // A check started by a verify needs just one answer. After a link error the answers are
        // counted until T201 runs out, because a second one reveals a TEI held twice.
        if (!checkAfterError) {
            t201.Cancel();  // the TEI is in use
            checkOutstanding = 0;
        } else {
            ++responses;
        }
        return;
    case IdentityVerify:
        Trace("ManagementReceive - Identity Verify %u", value);
        if (value >= kBroadcastTEI)
            return;
        checkAfterError = 0;
        responses = 0;
        checksSent = 1;
        SendIdentityCheck(value);
        return;
    default: return;
    }
}

void Q921Nt::_T201Expired(OSObj* obj, void*, unsigned long) { reinterpret_cast<Q921Nt*>(obj)->T201Expired(); }

void Q921Nt::T201Expired() {
    if (!checkOutstanding)
        return;
    if (checkAfterError) {
        // With fewer than two answers, the first round is followed by a second, and only silence
        // in that second round removes the link. One answer and then none drops the link; none and
        // then one keeps it.
        if (responses >= 2) {
            // More than one terminal holds the TEI.
            SendIdentityRemove(teiUnderCheck);
        } else if (checksSent == 1) {
            // The second round is counted on its own.
            checksSent = 2;
            responses = 0;
            SendIdentityCheck(teiUnderCheck);
            return;
        } else if (responses == 0) {
            // The base lookup is used because the override would create a missing link for TEI 0
            // just to have it removed.
            RemoveDataLink(Q921Multiplex::FindDataLink(teiUnderCheck));
        }
        checkAfterError = 0;
    } else if (responses == 0 && checksSent == 1) {
        // An unanswered verify check is repeated once; a second silence only ends the check and
        // leaves any link in place.
        checksSent = 2;
        SendIdentityCheck(teiUnderCheck);
        return;
    }
    checkOutstanding = 0;
}

void Q921Nt::MDLErrorIndication(char letter, Q921DataLink* link) {
    Q921Multiplex::MDLErrorIndication(letter, link);
    if (link == nullptr)
        return;
    if (letter == 'G' || letter == 'H') {
        // Must be set before answers arrive, since it makes ManagementReceive count them instead
        // of ending the check at the first.
        checkAfterError = 1;
        responses = 0;
        checksSent = 1;
        SendIdentityCheck(link->tei);
    } else if (letter == 'C' || letter == 'D') {
        SendIdentityRemove(link->tei);
    }
}
