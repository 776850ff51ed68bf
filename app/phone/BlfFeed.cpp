/*
 * Receives busy-lamp lines over TCP or multicast and applies them to the item store. Incoming
 * bytes are joined into lines under the store's lock, and only lines inside a block addressed to
 * the station's own server change items. Items to report are gathered meanwhile and handed to the
 * station after the lock is released. For TCP a single timer drives connecting, keep-alive and
 * reconnecting; multicast uses no timer.
 */
#include "app/phone/BlfFeed.h"

#include "app/call/Blf.h"
#include "common/CommandLine.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "network/SockAddr.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }


}  // namespace

BlfFeed::BlfFeed(Blf& store, Station station, bool tcp, bool open)
    : store_(store), station_(std::move(station)), tcp_(tcp) {
    if (!open)
        return;
    if (tcp_) {
        // No socket is made yet; the first expiry of this timer goes through OnTimer, which
        // creates it and connects.
        timer_ = new OSTimerTrigger(kFirstConnectMs, 0);
        timer_->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
        return;
    }
    socket_ = new AsyncSocket(true);
    socket_->Bind(this);
    SockAddr group(kGroup, kGroupPort);
    if (socket_->CreateMulticast(group, AsyncSocket::MulticastReceive, nullptr) != 0)
        os_print("Blf - cannot receive the feed group %s:%u", kGroup, kGroupPort);
    connected_ = true;
}

BlfFeed::~BlfFeed() {
    delete timer_;
    if (socket_ != nullptr) {
        // Unbound before it is freed, so the socket no longer has this object as its peer.
        socket_->UnBind();
        AsyncSocket::Free(socket_);
    }
}

void BlfFeed::_TimerCallback(OSObj* feed, void*, unsigned long) { reinterpret_cast<BlfFeed*>(feed)->OnTimer(); }

// ---- transport ---------------------------------------------------------------------

void BlfFeed::OpenTcp() {
    if (socket_ == nullptr) {
        socket_ = new AsyncSocket(true);
        socket_->Bind(this);
    }
    // Closing first lets the same socket object serve each new connection attempt.
    socket_->Close();
    if (socket_->Create(SOCK_STREAM, 0, 0, false) != 0)
        os_print("Blf - no socket");
}

// Has two roles chosen by connected_: on a standing connection it sends an empty line and rearms
// itself, otherwise it starts a new connection attempt.
void BlfFeed::OnTimer() {
    if (connected_) {
        os_print("Blf KEEPALIVE");
        if (OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(KERNELCFG->headerRoom + 1))) {
            buf->PushData("\n");
            // Handing a buffer to the socket's DataIndication sends it. If no buffer was
            // available, this keep-alive is skipped and the timer still runs on.
            socket_->DataIndication(buf);
        }
        timer_->SetTimer(kKeepAliveMs);
        return;
    }
    OpenTcp();
    // The callbacks may be unset. Not being logged in and having no address both end as an empty
    // string, and the timer then simply asks again later.
    const std::string address = station_.loggedIn && station_.loggedIn() && station_.address ? station_.address() : "";
    if (address.empty()) {
        timer_->SetTimer(kKeepAliveMs);
        return;
    }
    os_print("Blf CONNECTING to %s", address.c_str());
    // Stopped so that it cannot fire during a pending connect and have OpenTcp close the socket.
    // It comes before Connect so that a timer set by an indication is not cancelled; from here the
    // connect or disconnect indication, or the failure below, rearms it.
    timer_->Cancel();
    if (socket_->Connect(address.c_str(), kTcpPort) != 0)
        timer_->SetTimer(kKeepAliveMs);
}

int BlfFeed::ConnectIndication(OSIOAddress*) {
    os_print("Blf CONNECTED to %s", station_.address ? station_.address().c_str() : "");
    connected_ = true;
    if (timer_ != nullptr)
        timer_->SetTimer(kKeepAliveMs);
    return 0;
}

int BlfFeed::DisconnectIndication(OSIOReason, int) {
    os_print("BLF DISCONNECT from %s", station_.address ? station_.address().c_str() : "");
    connected_ = false;
    // A new connection starts with a fresh line outside any block, so a half line or an open block
    // from the old one must not carry over.
    DropPartial();
    inBlock_ = false;
    if (socket_ != nullptr)
        socket_->Close();
    if (timer_ != nullptr)
        timer_->SetTimer(kReconnectMs);
    return 0;
}

int BlfFeed::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    Receive(reinterpret_cast<const char*>(buf->data), buf->length, false);
    buf->Free();
    return 0;
}

int BlfFeed::DatagramIndication(OSBuf* buf, void*, void*) {
    if (buf == nullptr)
        return 0;
    Receive(reinterpret_cast<const char*>(buf->data), buf->length, true);
    buf->Free();
    return 0;
}

// ---- lines -------------------------------------------------------------------------

void BlfFeed::DropPartial() {
    partial_.clear();
    overlong_ = false;
}

// Splits the data at line feeds and passes each complete line to Line. On TCP an unfinished line
// waits in partial_: "ab" followed by "c\n" gives the line "abc". A datagram stands alone, so it
// starts without leftovers and its end also closes its last line.
void BlfFeed::Receive(const char* data, size_t length, bool datagram) {
    std::vector<BlfItem*> reports;
    bool discarded = false;
    // The station's server as it is now, asked before the store's lock.
    const std::string serverId = station_.serverId ? station_.serverId() : "";
    {
        BlfLock lock(store_);
        if (datagram)
            DropPartial();
        const char* p = data;
        const char* end = data + length;
        while (p < end && !discarded) {
            const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = feed != nullptr ? feed : end;
            const size_t piece = static_cast<size_t>(stop - p);
            // Checked before appending, so partial_ never exceeds kMaxLine. Once a line is too
            // long, its remaining pieces are skipped, even across calls, until DropPartial resets
            // the flag at the line's end.
            if (!overlong_ && partial_.size() + piece > kMaxLine) {
                if (Console != nullptr)
                    Console->Warning("Blf - a line of more than %u bytes dropped", static_cast<unsigned>(kMaxLine));
                overlong_ = true;
                partial_.clear();
            }
            if (!overlong_)
                partial_.append(p, piece);
            p = stop;
            if (feed == nullptr && !datagram)
                break;  // the rest of the line comes later
            if (feed != nullptr)
                ++p;
            if (!overlong_)
                discarded = Line(partial_.data(), partial_.size(), serverId, reports) == Gate::kDiscard;
            DropPartial();
        }
        if (discarded)
            DropPartial();
        else
            ReportRefreshed(reports);
    }
    // Called without the store's lock, so the receiver may take it itself. Changes gathered before
    // a discard are still reported.
    for (BlfItem* item : reports)
        station_.report(item);
}

// Compares the host part together with the character that ends it. With ours "pbx1.a", the name
// "pbx1.b" matches but "pbx10.a" does not; with ours "pbx1", only exactly "pbx1" does. An empty
// own name matches nothing.
bool BlfFeed::OurServer(const std::string& ours, const char* name) {
    const size_t dot = ours.find('.');
    const size_t n = dot != std::string::npos ? dot : ours.size();
    return n != 0 && std::strncmp(ours.c_str(), name, n + 1) == 0;
}

// Interprets one line by its field count: two fields with "am" open a block, one field either
// closes it ("en") or ends a pass for that type, and four or more describe an item. Other counts,
// unparsable lines and lines outside a block are ignored. Only a block for another server returns
// kDiscard.
BlfFeed::Gate BlfFeed::Line(const char* text, size_t length, const std::string& serverId,
                           std::vector<BlfItem*>& reports) {
    CommandLine line(static_cast<int>(kMaxLine), kMaxFields);
    if (!line.Parse(text, static_cast<int>(length)) || line.argc == 0)
        return Gate::kGo;
    char** field = line.argv;
    if (line.argc == 2 && std::strcmp(field[0], "am") == 0) {
        if (OurServer(serverId, field[1])) {
            inBlock_ = true;
            return Gate::kGo;
        }
        // Another server's block: nothing of it is ours.
        inBlock_ = false;
        return Gate::kDiscard;
    }
    if (!inBlock_)
        return Gate::kGo;
    if (line.argc == 1) {
        if (std::strcmp(field[0], "en") == 0)
            inBlock_ = false;
        else
            EndOfPass(field[0], reports);
    } else if (line.argc >= 4) {
        ItemLine(field, line.argc, reports);
    }
    return Gate::kGo;
}

// Ages the items of one type at the end of a pass. An item line resets missedPasses to 0, so the
// first end raises it to 1, and only a second end with no line between finds it missed. One pass
// without a line for an item known until then is therefore enough to act on it.
void BlfFeed::EndOfPass(const char* type, std::vector<BlfItem*>& reports) {
    store_.ForEach([&](BlfItem& item) {
        if (!(item.type == type))
            return;
        const bool missed = item.missedPasses > 0;
        ++item.missedPasses;
        item.refreshCount = 0;
        if (!missed || item.deleted)
            return;
        const char* why = nullptr;
        // Items the feed created are marked deleted, while the others stay and only fall back to
        // state 0. A deleted item is no longer matched by ItemLine, so its return goes through
        // NewItem.
        if (item.fromFeed) {
            item.deleted = true;
            item.state = 0;
            why = "DELETE";
        } else if (item.state != 0) {
            item.state = 0;
            why = "CHANGE Idle";
        }
        if (why != nullptr) {
            item.changed = true;
            os_print("PostUpdateBlf because of %s of type=%s objid=%s name=%s number=%s", why, Text(item.type),
                     Text(item.objectId), Text(item.name), Text(item.number));
            reports.push_back(&item);
        }
        // Counting starts over, so an item that stays absent is looked at again two ends later; by
        // then its state is 0 and nothing more is reported.
        item.missedPasses = 0;
    });
}

void BlfFeed::ItemLine(char** field, int count, std::vector<BlfItem*>& reports) {
    const char* type = field[0];
    const char* objectId = field[1];
    const char* name = field[2];
    const char* number = field[3];
    // A missing or non-numeric state counts as 0, and a missing server as empty.
    const int state = count > 4 ? static_cast<int>(std::strtol(field[4], nullptr, 10)) : 0;
    const char* server = count > 5 ? field[5] : "";
    std::vector<BlfItem*> matches;
    store_.ForEach([&](BlfItem& item) {
        if (!item.deleted && item.objectId == objectId && item.type == type)
            matches.push_back(&item);
    });
    for (BlfItem* item : matches) {
        // Reset before the server check, so a line from a different server still keeps the item
        // from ageing, although it changes nothing else.
        item->missedPasses = 0;
        if (!item->server.IsEmpty() && !(item->server == server))
            continue;
        // Counted even when nothing differs, which lets ReportRefreshed notice an unchanged item
        // that was seen again.
        ++item->refreshCount;
        if (item->state == state && item->name == name && item->number == number)
            continue;
        item->name = name;
        item->number = number;
        item->state = state;
        item->changed = true;
        os_print("PostUpdateBlf because of CHANGE of %s %s %d", type, objectId, state);
        reports.push_back(item);
    }
    // Any match prevents a new item, including one skipped above because of its server.
    if (!matches.empty())
        return;
    BlfItem* item = store_.NewItem(type, objectId);
    if (item == nullptr)
        return;
    item->fromFeed = true;
    item->name = name;
    item->number = number;
    item->state = state;
    item->server = server;
    item->changed = true;
    os_print("PostUpdateBlf because of NEW of %s %s", type, objectId);
    reports.push_back(item);
}

// Items refreshed since they were last handled, unless a report of them is
// still pending.
void BlfFeed::ReportRefreshed(std::vector<BlfItem*>& reports) {
    store_.ForEach([&](BlfItem& item) {
        // Items that changed during this call already have the flag set and are in the list, so
        // they are not added again. Nothing here clears the flag, so an item stays skipped until
        // that is done elsewhere.
        if (item.changed || item.refreshCount == item.shownCount)
            return;
        item.changed = true;
        reports.push_back(&item);
    });
}
