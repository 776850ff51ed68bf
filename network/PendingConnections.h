#pragma once
// PendingConnections: the connections of one listener that have not yet
// shown who they are: their TLS handshake, their first complete message or
// their login is still to come. A stranger can open them for nothing, so
// they are capped, in total and per source address; a connection beyond a
// cap is refused at accept (its descriptor closed at once, before anything
// is made for it), and one that stays pending past the time limit is closed
// by its socket (AsyncSocket::SettlePending ends the pending state). Refusals
// are logged once per burst, with their count, never once per connection.
//
// Shared by the listening socket and every socket it accepted while that
// one is pending (a shared_ptr each), so it outlives the listener when its
// connections do. Admit runs on the monitor thread, Leave on any thread:
// all state is under its own lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// The bounds a listener puts on its pending connections; read when the
// listener is made.
struct ListenerLimits {
    // Connections pending at once, in all and from one source address.
    int maxPending;
    int maxPendingPerSource;
    // A connection still pending this long after its accept is closed
    // (0: no limit).
    uint32_t pendingTimeLimitMs;
};

class PendingConnections {
public:
    PendingConnections(const char* name, const ListenerLimits& limits);
    PendingConnections(const PendingConnections&) = delete;
    PendingConnections& operator=(const PendingConnections&) = delete;

    // At accept: counts the connection from source (IPv4, host order) and
    // true, or false (logged) when a cap is reached.
    bool Admit(uint32_t source);
    // A counted connection settled or went.
    void Leave(uint32_t source);
    int Pending();
    int PendingFrom(uint32_t source);
    const ListenerLimits& Limits() const { return limits; }
    const char* Name() const { return name.c_str(); }

private:
    // The refusals of a burst are told once, when it begins, and their
    // count when the next burst begins; a burst ends after a second without
    // one. Under the lock.
    void Refused(uint32_t source, const char* which);

    const std::string name;
    const ListenerLimits limits;
    std::mutex lock;
    int total = 0;
    std::unordered_map<uint32_t, int> bySource;
    uint32_t lastRefusal = 0;
    uint32_t refusedInBurst = 0;
    bool refusing = false;
};
