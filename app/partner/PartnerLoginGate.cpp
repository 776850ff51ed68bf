/*
 * Keeps a failure count and last failure time for each source address and one such record for all
 * sources together, and derives waiting times from them. A caller asks Wait before checking a code
 * and then reports the outcome through Failed or Succeeded. Wait and Failed first drop expired
 * records, so no timer is needed.
 */
#include "app/partner/PartnerLoginGate.h"

#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"

#include <algorithm>
#include <cstdio>

uint32_t PartnerLoginGate::firstDelayMs = 1000;
uint32_t PartnerLoginGate::longestDelayMs = 60000;
uint32_t PartnerLoginGate::forgetMs = 600000;

namespace {

void Dotted(uint32_t a, char* out, size_t n) {
    std::snprintf(out, n, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// The time left from now until since + delay, 0 when passed.
uint32_t Left(uint32_t now, uint32_t since, uint32_t delay) {
    // Unsigned subtraction stays right when the clock wraps: since 0xFFFFFFFB and now 5 give 10 ms
    // passed.
    const uint32_t passed = now - since;
    return passed < delay ? delay - passed : 0;
}

}  // namespace

// The settings are copied, so changing the statics later does not affect an existing gate.
PartnerLoginGate::PartnerLoginGate() : first(firstDelayMs), longest(longestDelayMs), forget(forgetMs) {}

uint32_t PartnerLoginGate::Delay(uint32_t failures) const {
    if (failures == 0)
        return 0;
    // With 1000 and 60000, four failures give 8000; seven reach 64000 and are cut to 60000. The
    // loop stops at the limit, and 64 bits keep the last doubling from overflowing.
    uint64_t delay = first;
    for (uint32_t i = 1; i < failures && delay < longest; ++i)
        delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, longest));
}

uint32_t PartnerLoginGate::Failures(uint32_t source) const {
    auto it = sources.find(source);
    return it != sources.end() ? it->second.failures : 0;
}

uint32_t PartnerLoginGate::Wait(uint32_t source) {
    const uint32_t now = os_clock();
    Forget(now);
    auto it = sources.find(source);
    if (it == sources.end())
        return 0;
    // The longer of the two delays counts, and the total applies only to a source that has a
    // record of its own.
    return std::max(Left(now, it->second.lastFailure, Delay(it->second.failures)),
                    Left(now, total.lastFailure, Delay(total.failures)));
}

void PartnerLoginGate::Failed(uint32_t source) {
    const uint32_t now = os_clock();
    Forget(now);
    auto it = sources.find(source);
    if (it == sources.end()) {
        if (sources.size() >= kMaxSources) {
            // The comparison is reversed, so the minimum is the record with the greatest age;
            // comparing ages rather than raw times survives a clock wrap.
            auto quietest = std::min_element(sources.begin(), sources.end(), [now](const auto& a, const auto& b) {
                return now - a.second.lastFailure > now - b.second.lastFailure;
            });
            EndBurst(quietest->first, quietest->second);
            sources.erase(quietest);
        }
        it = sources.emplace(source, Record{}).first;
        char from[20];
        Dotted(source, from, sizeof from);
        os_print("PartnerLoginGate - failed login from %s: its further attempts wait, from %u ms up to %u ms", from,
                 static_cast<unsigned>(first), static_cast<unsigned>(longest));
    }
    ++it->second.failures;
    it->second.lastFailure = now;
    ++total.failures;
    total.lastFailure = now;
}

void PartnerLoginGate::Succeeded(uint32_t source) {
    auto it = sources.find(source);
    if (it == sources.end())
        return;
    // Only this source's record goes; the total keeps its failures until it expires in Forget.
    EndBurst(it->first, it->second);
    sources.erase(it);
}

void PartnerLoginGate::Forget(uint32_t now) {
    for (auto it = sources.begin(); it != sources.end();) {
        if (now - it->second.lastFailure < forget) {
            ++it;
            continue;
        }
        EndBurst(it->first, it->second);
        it = sources.erase(it);
    }
    if (total.failures > 0 && now - total.lastFailure >= forget)
        total = Record{};
}

void PartnerLoginGate::EndBurst(uint32_t source, const Record& record) {
    char from[20];
    Dotted(source, from, sizeof from);
    os_print("PartnerLoginGate - %u failed logins from %s in its burst", static_cast<unsigned>(record.failures), from);
}
