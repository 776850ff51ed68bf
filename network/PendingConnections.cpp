/*
 * Counts a listener's unsettled connections against two caps, with one total and one count per
 * source address. Admit raises both together and Leave lowers both, so the total stays the sum of
 * the per-source counts. Refused runs inside Admit's lock and folds a run of refusals into one log
 * line.
 */
#include "network/PendingConnections.h"

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"

#include <cstdio>

namespace {

constexpr uint32_t kBurstGapMs = 1000;

void Dotted(uint32_t a, char* out, size_t n) {
    std::snprintf(out, n, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace

PendingConnections::PendingConnections(const char* name, const ListenerLimits& limits)
    : name(name != nullptr ? name : ""), limits(limits) {}

bool PendingConnections::Admit(uint32_t source) {
    std::lock_guard<std::mutex> guard(lock);
    if (total >= limits.maxPending) {
        Refused(source, "in all");
        return false;
    }
    auto it = bySource.find(source);
    if (it != bySource.end() && it->second >= limits.maxPendingPerSource) {
        Refused(source, "from its address");
        return false;
    }
    ++bySource[source];
    ++total;
    return true;
}

void PendingConnections::Leave(uint32_t source) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = bySource.find(source);
    if (it == bySource.end())
        return;
    // The entry goes with its last connection, so the map never holds more sources than there are
    // pending connections.
    if (--it->second <= 0)
        bySource.erase(it);
    if (total > 0)
        --total;
}

int PendingConnections::Pending() {
    std::lock_guard<std::mutex> guard(lock);
    return total;
}

int PendingConnections::PendingFrom(uint32_t source) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = bySource.find(source);
    return it != bySource.end() ? it->second : 0;
}

void PendingConnections::Refused(uint32_t source, const char* which) {
    const uint32_t now = os_clock();
    // Unsigned subtraction stays right when the clock wraps. The gap runs from the latest refusal:
    // refusals at 0, 900 and 1800 ms are one burst, one at 2800 opens the next.
    const bool newBurst = !refusing || now - lastRefusal >= kBurstGapMs;
    lastRefusal = now;
    refusing = true;
    if (!newBurst) {
        ++refusedInBurst;
        return;
    }
    char from[20];
    Dotted(source, from, sizeof from);
    if (refusedInBurst > 0)
        os_print("%s - %u connections refused in the burst before", name.c_str(), static_cast<unsigned>(refusedInBurst));
    auto it = bySource.find(source);
    const int fromSource = it != bySource.end() ? it->second : 0;
    os_print("%s - connection from %s refused: %d pending %s (caps %d in all, %d per address)", name.c_str(), from,
             which[0] == 'i' ? total : fromSource, which, limits.maxPending, limits.maxPendingPerSource);
    // The refusal just logged is the first of the new burst.
    refusedInBurst = 1;
}
