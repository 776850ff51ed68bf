#pragma once
// PartnerLoginGate: slows the guessing of the partner login code. After a
// failed login from a source address, each further attempt from there is
// checked only once a delay has passed since that source's last failure,
// doubling with every failure from firstDelayMs up to longestDelayMs; the
// failures of all sources together set a second delay of the same form,
// which also holds back every source that has failed itself. A source
// without failures is never held back, so a station presenting the right
// code is let in at once while another address guesses. A source's record
// (and the count in total) is forgotten after forgetMs without a failure,
// and at once for a source that logs in.
//
// Trace lines: one when a source's burst of failures begins, one with its
// count when the burst ends (at the source's login or when the record is
// forgotten), never one per attempt. Codes are never logged.
//
// Owned by the partner listener; used by its links on the call-control
// thread only. Times are os_clock readings, so the clock seam moves them.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class PartnerLoginGate {
public:
    // Settings, read when a gate is made.
    static uint32_t firstDelayMs;    // 1000
    static uint32_t longestDelayMs;  // 60000
    static uint32_t forgetMs;        // 600000
    // Sources remembered at most; past it the one quiet longest is dropped.
    static constexpr size_t kMaxSources = 1024;

    PartnerLoginGate();

    // How long an attempt from source (IPv4, host order) must still wait
    // before it is checked, in ms; 0: check it now.
    uint32_t Wait(uint32_t source);
    void Failed(uint32_t source);
    void Succeeded(uint32_t source);

    // The delay that n failures in a row earn.
    uint32_t Delay(uint32_t failures) const;
    uint32_t Failures(uint32_t source) const;

private:
    struct Record {
        uint32_t failures = 0;
        uint32_t lastFailure = 0;
    };
    // Drops what was quiet for forgetMs, telling the end of those bursts.
    void Forget(uint32_t now);
    static void EndBurst(uint32_t source, const Record& record);

    const uint32_t first;
    const uint32_t longest;
    const uint32_t forget;
    std::unordered_map<uint32_t, Record> sources;
    Record total;
};
