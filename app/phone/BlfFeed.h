#pragma once
// BlfFeed: the PBX's busy-lamp feed, the stream of text lines that tells the
// state of its extensions, park slots and pickup groups, read into the
// busy-lamp store. It reaches the feed by TCP to port 4004 of the PBX
// (connecting once logged in, a keep-alive every 10 s, again 2 s after a
// loss) or by the multicast group 224.0.1.41 port 1717, chosen once when it
// is made.
//
// Lines are handled only inside this station's block ("am" with a server
// name that matches the station's server, up to "en"). An item line makes
// or changes an item; a type alone ends a refresh pass of that type, at
// which a feed item missing for a whole pass is deleted and any other item
// goes idle. Every new, changed or deleted item, and one refreshed since it
// was last handled, is reported to the interface thread once (reports wait
// until the store's lock is released); a report stays pending, and is not
// made again by a refresh, until the interface thread has handled the item.
//
// A line is at most 1,500 bytes: a longer one is dropped with a warning up
// to its line feed. Each multicast datagram is complete in itself: nothing
// of it is kept for the next one.
//
// Made, fed and deleted on the call-control thread, whose triggers run the
// socket's events and the timer. The store is shared with the interface
// thread under its lock.

#include "kernel/OSIO.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class AsyncSocket;
class Blf;
class BlfItem;
class OSObj;
class OSTimerTrigger;

class BlfFeed : public OSIO {
public:
    static constexpr size_t kMaxLine = 1500;
    static constexpr int kMaxFields = 200;
    static constexpr unsigned short kTcpPort = 4004;
    static constexpr unsigned short kGroupPort = 1717;
    static constexpr const char* kGroup = "224.0.1.41";
    static constexpr unsigned long kFirstConnectMs = 1000;
    static constexpr unsigned long kKeepAliveMs = 10000;
    static constexpr unsigned long kReconnectMs = 2000;

    // What the feed asks of the phone application, each on the feed's
    // thread: whether the station is logged in, the address to connect to
    // (the directory server, else the configured call server, else the one
    // in use; empty for none), the station's server identifier, and the
    // report of an item. None is asked while the store's lock is held.
    struct Station {
        std::function<bool()> loggedIn;
        std::function<std::string()> address;
        std::function<std::string()> serverId;
        std::function<void(BlfItem*)> report;
    };

    // tcp chooses the transport; without a socket layer (tests that feed
    // the lines themselves) pass open false.
    BlfFeed(Blf& store, Station station, bool tcp, bool open = true);
    ~BlfFeed() override;
    BlfFeed(const BlfFeed&) = delete;
    BlfFeed& operator=(const BlfFeed&) = delete;

    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress* address) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    void OnTimer();
    static void _TimerCallback(OSObj* feed, void*, unsigned long);

    // The bytes of one TCP segment, or one whole datagram.
    void Receive(const char* data, size_t length, bool datagram);

    // Any thread.
    bool Connected() const { return connected_.load(); }
    bool InBlock() const { return inBlock_.load(); }

private:
    enum class Gate { kGo, kDiscard };
    // One line without its line feed; kDiscard after another server's "am".
    Gate Line(const char* text, size_t length, const std::string& serverId, std::vector<BlfItem*>& reports);
    void EndOfPass(const char* type, std::vector<BlfItem*>& reports);
    void ItemLine(char** field, int count, std::vector<BlfItem*>& reports);
    static bool OurServer(const std::string& ours, const char* name);
    void ReportRefreshed(std::vector<BlfItem*>& reports);
    void OpenTcp();
    void DropPartial();

    Blf& store_;
    Station station_;
    bool tcp_;
    AsyncSocket* socket_ = nullptr;
    OSTimerTrigger* timer_ = nullptr;
    // Written on the feed's thread, read by any.
    std::atomic<bool> connected_{false};
    std::atomic<bool> inBlock_{false};
    // The bytes after the last line feed so far, and whether the line they
    // begin is too long (then dropped up to its line feed).
    std::string partial_;
    bool overlong_ = false;
};
