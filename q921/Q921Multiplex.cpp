/*
 * Moves frames between layer 1, the data links and layer 3, and owns the data links through two
 * lists. Layer 3 buffers arrive with the TEI in their first octet and go to the matching link, or
 * straight out as a UI frame when the TEI is the broadcast one; outgoing frames end in
 * SendToNetwork, which passes them on only while layer 1 is connected. Received frames are sorted
 * by SAPI into TEI management and call traffic. A removed link moves from datalinks to removed,
 * where lookups no longer find it, and stays there until its delete trigger fires.
 */
#include "q921/Q921Multiplex.h"

#include "kernel/OSBuf.h"
#include "q921/IsdnTrace.h"
#include "q921/PhysSap.h"
#include "q921/Q921DataLink.h"

#include <cstdio>
#include <cstring>
#include <vector>

// The trace switches are read with relaxed order because they guard no other data; a change may be
// noticed a frame late.
std::atomic<bool> debug{false};
std::atomic<bool> Q921Multiplex::msgTrace{false};

namespace {

constexpr unsigned char kUI = 0x03;
constexpr unsigned char kPF = 0x10;

// Appends to a fixed line, never past its end.
class Line {
public:
    // Needs a size of at least 1, since the terminator is written at once.
    Line(char* text, std::size_t size) : text_(text), size_(size) { text_[0] = 0; }
    void Add(const char* fmt, ...) OS_PRINTF(2, 3) {
        if (used_ + 1 >= size_)
            return;
        va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(text_ + used_, size_ - used_, fmt, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it wrote, so the sum is clamped. With
        // size 256, used_ 250 and n 20, used_ becomes 255, the terminator's place, and later Adds
        // return at once.
        if (n > 0)
            used_ = used_ + static_cast<std::size_t>(n) < size_ ? used_ + static_cast<std::size_t>(n) : size_ - 1;
    }

private:
    char* text_;
    std::size_t size_;
    std::size_t used_ = 0;
};

const char* FrameName(const unsigned char* p, int length) {
    unsigned char control = p[2];
    if ((control & 0x01) == 0)
        return length >= 4 ? "I" : "?";
    if ((control & 0x03) == 0x01) {
        if (length < 4)
            return "?";
        switch (control) {
        case 0x01: return "RR";
        case 0x05: return "RNR";
        case 0x09: return "REJ";
        default: return "?";
        }
    }
    // The P/F bit is masked out so that both forms of a frame match one case: SABME is 0x7F with P
    // set and 0x6F without.
    switch (control & ~kPF) {
    case 0x6F: return "SABME";
    case 0x0F: return "DM";
    case 0x03: return "UI";
    case 0x43: return "DISC";
    case 0x63: return "UA";
    case 0x87: return "FRMR";
    case 0xAF: return "XID";
    default: return "?";
    }
}

// The text of a TEI management message: ai points at n Ai octets.
void ManagementText(Line& line, unsigned type, unsigned ri, const unsigned char* ai, int n) {
    unsigned first = ai[0];
    switch (type) {
    case 1: line.Add("IdentRequest Ri=%u Ai=%u", ri, first); break;
    case 2: line.Add("IdentAssigned Ri=%u Ai=%u", ri, first); break;
    case 3: line.Add("IdentDenied Ri=%u Ai=%u", ri, first); break;
    case 4: line.Add("IdentCheckRequest Ai=%u", first); break;
    case 5: line.Add("IdentCheckResponse Ri=%u Ai=%u", ri, first); break;
    case 6: line.Add("IdentRemove Ai=%u", first); break;
    case 7: line.Add("IdentVerify Ri=%u Ai=%u", ri, first); break;
    default: line.Add("Unknown"); return;
    }
    // A list goes on while the extension bit is clear, up to the frame's end.
    if ((first & 1) != 0)
        return;
    // Octets are printed raw, extension bit included. The octets 128, 130, 133 give "Ai=128, 130,
    // 133": the first two are even, so the list goes on, and 133 is odd and ends it.
    for (int i = 1; i < n; ++i) {
        line.Add(", %u", ai[i]);
        if ((ai[i] & 1) != 0)
            break;
    }
}

}  // namespace

// ---- construction ---------------------------------------------------------------

Q921Multiplex::Q921Multiplex(const char* text, OSIO* layer1, bool window)
    : physSap(new PhysSap(this)), k(window ? 7 : 1) {
    std::snprintf(name, sizeof name, "%s", text != nullptr ? text : "");
    if (layer1 != nullptr)
        physSap->Bind(layer1);
}

Q921Multiplex::~Q921Multiplex() {
    // Set before any link is deleted: a release report may make layer 3 send again, and
    // DataIndication then frees the buffer instead of using a half-destroyed multiplexer.
    destroying = true;
    // Every data link goes at once, those waiting for their delete trigger
    // too; each reports its release to layer 3 as it goes.
    std::vector<Q921DataLink*> links;
    // Both lists are emptied before the first delete, so a call that comes back during a link's
    // destructor finds no link that is being or has been deleted.
    for (OSListObj* o; (o = datalinks.FirstObject()) != nullptr;) {
        datalinks.Remove(o);
        links.push_back(static_cast<Q921DataLink*>(o));
    }
    for (OSListObj* o; (o = removed.FirstObject()) != nullptr;) {
        removed.Remove(o);
        links.push_back(static_cast<Q921DataLink*>(o));
    }
    for (Q921DataLink* link : links)
        delete link;
    // Goes last, because the links' destructors run while the multiplexer is still their way to
    // the other layers.
    delete physSap;
}

// ---- traces -------------------------------------------------------------------------

bool Q921Multiplex::Tracing() const {
    return msgTrace.load(std::memory_order_relaxed) || trace.load(std::memory_order_relaxed);
}

void Q921Multiplex::TraceV(const char* className, const char* fmt, va_list args) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%p (%s) %s", static_cast<void*>(this), name, className);
    IsdnTrace::Print("Q921: ", prefix, fmt, args);
}

void Q921Multiplex::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV("Q921Multiplex::", fmt, args);
    va_end(args);
}

void Q921Multiplex::TraceFrame(OSBuf* buf, bool transmit) {
    if (Console == nullptr || buf == nullptr)
        return;
    const unsigned char* p = buf->data;
    int length = buf->length;
    const char* direction = transmit ? "Tx" : "Rx";
    if (length < kMinFrame) {
        Console->Print("Q921: %s %s frame of %d octets", name, direction, length);
        return;
    }
    unsigned sapi = p[0] >> 2;
    unsigned cr = (p[0] >> 1) & 1;
    unsigned tei = p[1] >> 1;
    // commandCR is the C/R bit of commands sent from this side; the other side's commands carry
    // the opposite value. With commandCR 1, a sent frame with C/R 1 and a received one with C/R 0
    // are both commands.
    bool command = transmit ? cr == commandCR : cr != commandCR;
    const char* frame = FrameName(p, length);
    unsigned char control = p[2];
    bool numbered = (control & 0x01) == 0;
    bool supervisory = (control & 0x03) == 0x01;
    unsigned pf = (numbered || supervisory) ? (length >= 4 ? p[3] & 1 : 0) : (control & kPF) != 0;
    char extra[32] = "";
    if (numbered && length >= 4)
        std::snprintf(extra, sizeof extra, "NR=%-3u NS=%-3u", p[3] >> 1, control >> 1);
    else if (supervisory && length >= 4)
        std::snprintf(extra, sizeof extra, "NR=%-3u", p[3] >> 1);
    Console->Print("Q921: %s %s %c DLCI(%u,%u) %-5s %c=%u %s", name, direction, command ? 'C' : 'R', sapi, tei, frame,
                   command ? 'P' : 'F', pf, extra);
    // The length test must come before p[3] is read, and it also covers ManagementText, which
    // reads the first Ai octet without checking n.
    if (sapi == kManagementSAPI && length >= kMinManagementFrame && p[3] == kManagementEntity) {
        char text[256];
        Line line(text, sizeof text);
        ManagementText(line, p[6], static_cast<unsigned>(p[4] << 8 | p[5]), p + 7, length - 7);
        Console->Print("Q921: %s %s L2 MGMT TEI %s", direction, name, text);
    }
}

// ---- data links ------------------------------------------------------------------------

Q921DataLink* Q921Multiplex::NewDataLink() {
    auto* link = new Q921DataLink(this, k);
    datalinks.Append(link);
    return link;
}

void Q921Multiplex::RemoveDataLink(Q921DataLink* link) {
    // A link no longer in datalinks is left alone, so a second removal neither queues it twice nor
    // restarts its delete trigger.
    if (link == nullptr || datalinks.PosInList(link) < 0)
        return;
    datalinks.Remove(link);
    removed.Append(link);
    link->MarkRemoved();
    // Deletion waits for the timer because the caller may be running inside one of this link's own
    // methods and will return into it.
    link->deleteTrigger.SetTimer(1);
}

void Q921Multiplex::RemoveAllDataLinks() {
    // Ends because each pass takes the first link off datalinks.
    while (auto* link = static_cast<Q921DataLink*>(datalinks.FirstObject()))
        RemoveDataLink(link);
}

void Q921Multiplex::DeleteDataLink(Q921DataLink* link) {
    // The link must leave the list before it is deleted, or the destructor would find it there and
    // delete it again.
    removed.Remove(link);
    delete link;
}

Q921DataLink* Q921Multiplex::FirstDataLink() const { return static_cast<Q921DataLink*>(datalinks.FirstObject()); }

Q921DataLink* Q921Multiplex::FindDataLink(unsigned char tei) {
    OSListIterator it(&datalinks);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* link = static_cast<Q921DataLink*>(o);
        // A link without a TEI holds kNoTEI, 0xFF, which no 7-bit TEI from a frame equals.
        if (link->tei == tei)
            return link;
    }
    return nullptr;
}

void Q921Multiplex::InitialTEI(unsigned char tei) { initialTei = tei; }

void Q921Multiplex::InvalidTEI(unsigned char) {}

void Q921Multiplex::ManagementReceive(unsigned short, unsigned char, const unsigned char*, int) {}

// Takes ownership of the buffer: PhysDataIndication does not touch it after this call.
void Q921Multiplex::CallReceive(OSBuf* buf) {
    if (buf != nullptr)
        buf->Free();
}

// ---- from layer 3 -------------------------------------------------------------------------

OSBuf* Q921Multiplex::WithRoom(OSBuf* buf, int room) {
    if (buf == nullptr)
        return nullptr;
    // A buffer lent memory of its holder's (no area of its own) is never
    // written in front of: what lies there is not ours.
    if (buf->data != nullptr && buf->area != nullptr && buf->data - buf->area >= room)
        return buf;
    // PushData writes in front of the data already there, so the copied octets land at the end of
    // the new buffer and leave room octets free before them.
    OSBuf* copy = OSBuf::TryAlloc(room + buf->length);
    if (copy != nullptr && buf->length > 0)
        copy->PushData(buf->data, buf->length);
    // The old buffer is freed even when the allocation failed, so callers must go on with the
    // returned pointer only, and null means the frame is gone.
    buf->Free();
    return copy;
}

int Q921Multiplex::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (destroying || buf->length < 1) {
        buf->Free();
        return 0;
    }
    // Pulling the TEI octet leaves just the information field, which is what DataRequest expects.
    unsigned char tei = buf->PullByte();
    if (debug.load(std::memory_order_relaxed))
        Trace("DataIndication - tei %u", tei);
    // Broadcast needs no data link: the frame goes out unacknowledged, whatever state the links
    // are in.
    if (tei == kBroadcastTEI) {
        buf = WithRoom(buf, 3);
        if (buf == nullptr)
            return 0;
        // SAPI 0 leaves only the C/R bit in the first octet; 0xFF is TEI 127 with the extension
        // bit set.
        unsigned char header[3] = {static_cast<unsigned char>(commandCR << 1), 0xFF, kUI};
        buf->PushData(header, 3);
        return SendToNetwork(buf);
    }
    Q921DataLink* link = FindDataLink(tei);
    if (link == nullptr) {
        Trace("DataIndication - no datalink found for tei %u", tei);
        buf->Free();
        return 0;
    }
    link->DataRequest(buf);
    return 0;
}

int Q921Multiplex::ConnectIndication(OSIOAddress*) { return 0; }

int Q921Multiplex::DisconnectIndication(OSIOReason, int) {
    Trace("DisconnectIndication - datalinks.Flush");
    RemoveAllDataLinks();
    return 0;
}

int Q921Multiplex::Service(OSIOParam* p) { return physSap->Peer()->Service(p); }

// ---- to layer 1 ------------------------------------------------------------------------------

void Q921Multiplex::SendUI(unsigned char sapi, unsigned char cr, unsigned char tei, const unsigned char* bytes,
                           int length) {
    // Information fields over 260 octets are refused before anything is allocated.
    if (length < 0 || length > Q921DataLink::kN201)
        return;
    OSBuf* buf = OSBuf::TryAlloc(length + 3);
    if (buf == nullptr) {
        Trace("SendUI - no buffer, frame dropped");
        return;
    }
    if (length > 0)
        buf->PushData(bytes, static_cast<unsigned short>(length));
    // For SAPI 63, cr 1 and TEI 127 the octets are FE FF 03. The header is pushed after the
    // payload because PushData prepends.
    unsigned char header[3] = {static_cast<unsigned char>(sapi << 2 | cr << 1), static_cast<unsigned char>(tei << 1 | 1),
                               kUI};
    buf->PushData(header, 3);
    SendToNetwork(buf);
}

void Q921Multiplex::SendManagementCommand(const unsigned char* bytes, int length) {
    SendUI(kManagementSAPI, commandCR, kBroadcastTEI, bytes, length);
}

int Q921Multiplex::SendToNetwork(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    // Traced before the hand-over, since the buffer belongs to layer 1 afterwards.
    if (Tracing()) {
        TraceFrame(buf, true);
        if (!connected)
            Trace("SendToNetwork - Previous message not sent to layer 1");
    }
    // The buffer is used up either way: without a connection the frame is dropped, not kept for
    // later.
    if (connected)
        return physSap->Peer()->DataIndication(buf);
    buf->Free();
    return 0;
}

// ---- from layer 1 -------------------------------------------------------------------------------

int Q921Multiplex::PhysDataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (Tracing()) {
        TraceFrame(buf, false);
        buf->Print();
    }
    // Guards the reads of p[0] to p[2] below.
    if (buf->length < kMinFrame) {
        Trace("PhysDataIndication - frame of %d octets discarded", buf->length);
        buf->Free();
        return 0;
    }
    const unsigned char* p = buf->data;
    unsigned sapi = p[0] >> 2;
    if (sapi == kManagementSAPI) {
        unsigned tei = p[1] >> 1;
        Trace("PhysDataIndication - Layer 2 management, tei %u, ctrl %u", tei, p[2]);
        if (tei == kBroadcastTEI && p[2] == kUI && buf->length >= 4 && p[3] == kManagementEntity) {
            if (buf->length < kMinManagementFrame)
                Trace("PhysDataIndication - management frame of %d octets discarded", buf->length);
            else
                ManagementReceive(static_cast<unsigned short>(p[4] << 8 | p[5]), p[6], p + 7, buf->length - 7);
        }
        // ManagementReceive was given a pointer into this buffer, so it must copy any Ai octets it
        // wants to keep.
        buf->Free();
        return 0;
    }
    // Values 0 to 3 are SAPI 0 with either C/R value; 4 would already be SAPI 1.
    if (p[0] <= 3) {
        CallReceive(buf);
        return 0;
    }
    Trace("PhysDataIndication - Unhandled sapi %u", sapi);
    buf->Free();
    return 0;
}

int Q921Multiplex::PhysConnectIndication(OSIOAddress*) {
    connected = 1;
    return 0;
}

int Q921Multiplex::PhysDisconnectIndication(OSIOReason, int) {
    // Only stops sending; the data links stay in place, unlike in DisconnectIndication, which
    // removes them all.
    connected = 0;
    return 0;
}

// ---- MDL errors --------------------------------------------------------------------------------

void Q921Multiplex::MDLErrorIndication(char letter, Q921DataLink*) {
    Trace("MDLErrorIndication %c %s", letter, Q921DataLink::MDLErrorText(letter));
}
