#pragma once
// The counters the desk phone's user-stream receiver and sender share, for
// the receiver's statistics line: frames received, frames sent, failed and
// short writes. Class-wide; changed from the reader thread and from
// whichever thread hands the sender its frames. They only feed the log.

#include <atomic>
#include <cstdint>

struct UserStreamCounters {
    static std::atomic<uint32_t> received;
    static std::atomic<uint32_t> sent;
    static std::atomic<uint32_t> sendErrors;
    static std::atomic<uint32_t> shortSends;
};
