#pragma once
// BlfFeed: the demo PBX's busy-lamp feed, text lines over TCP on the
// loopback interface. Each client connected gets a whole pass at once and
// again every second and whenever a lamp changes: "am,SERVER" (SERVER the
// call server's name as its gatekeeper side gives it), one line
// "bz,GUID,NAME,NUMBER,STATE" per demo user (STATE 1 while the user's
// extension is in a call, else 0), "bz" (the end of the pass) and "en".
// What clients send (their keep-alive line feeds) is read and dropped; at
// most kMaxClients are served at once, a further one is closed at once.
//
// Owns its thread, which Start makes and Stop (or the destructor) joins.

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class BlfFeed {
public:
    static constexpr int kMaxClients = 16;

    struct Item {
        std::string guid;
        std::string name;
        std::string number;
    };
    // The busy extensions and a counter of their changes.
    using Lamps = std::function<std::set<std::string>(unsigned* changes)>;

    BlfFeed(std::string server, std::vector<Item> items, Lamps lamps);
    ~BlfFeed();
    BlfFeed(const BlfFeed&) = delete;
    BlfFeed& operator=(const BlfFeed&) = delete;

    // Listens on address:port (0: a port the system chooses); false with why.
    bool Start(const std::string& address, unsigned short port, std::string* why);
    void Stop();
    unsigned short Port() const { return port_; }

    // One pass for the busy extensions.
    std::string Pass(const std::set<std::string>& busy) const;

private:
    void Run();

    std::string server_;
    std::vector<Item> items_;
    Lamps lamps_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
};
