/*
 * Builds a 32-bit millisecond count from the platform clock plus an adjustable offset, with
 * sleeping and calendar time beside it. Advance, Set, Freeze and Reset change the offset or the
 * frozen base and then run the hook; Sleep and the calendar functions use the system's own time
 * and do not see those changes.
 */
#include "kernel/OSClock.h"

#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>
#include <time.h>

namespace {

std::atomic<uint32_t> seam_offset{0};
// While frozen, os_clock reads the platform clock as it was at the freeze.
std::atomic<bool> seam_frozen{false};
std::atomic<uint32_t> seam_frozen_at{0};

uint32_t PlatformNow() {
    return seam_frozen.load(std::memory_order_acquire) ? seam_frozen_at.load(std::memory_order_relaxed)
                                                        : platform::ClockMilliseconds();
}

std::atomic<void (*)()> seam_hook{nullptr};

void ToSystemTime(const tm& broken, long microseconds, _SYSTEMTIME* out) {
    out->wYear = static_cast<uint16_t>(broken.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(broken.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(broken.tm_wday);
    out->wDay = static_cast<uint16_t>(broken.tm_mday);
    out->wHour = static_cast<uint16_t>(broken.tm_hour);
    out->wMinute = static_cast<uint16_t>(broken.tm_min);
    out->wSecond = static_cast<uint16_t>(broken.tm_sec);
    if (microseconds >= 0)
        out->wMilliseconds = static_cast<uint16_t>(microseconds / 1000);
    out->wDaylight = static_cast<uint16_t>(broken.tm_isdst > 0 ? broken.tm_isdst : 0);
}

// The current time, broken down by gmtime_r or localtime_r.
void ReadNow(tm* (*breakDown)(const time_t*, tm*), _SYSTEMTIME* out) {
    timeval now;
    gettimeofday(&now, nullptr);
    tm broken;
    time_t seconds = now.tv_sec;
    breakDown(&seconds, &broken);
    ToSystemTime(broken, now.tv_usec, out);
}

void RunHook() {
    if (auto hook = seam_hook.load())
        hook();
}

}  // namespace

uint32_t os_clock() {
    return PlatformNow() + seam_offset.load(std::memory_order_relaxed);
}

bool os_expired(unsigned long start, unsigned long period) {
    // Unsigned subtraction carries over the wrap: start 0xFFFFFFF0 and a reading of 0x10 give 32
    // elapsed, so a period of 32 has expired and 33 has not.
    uint32_t elapsed = os_clock() - static_cast<uint32_t>(start);
    return elapsed >= static_cast<uint32_t>(period);
}

void Sleep(int ms) {
    if (ms <= 0)
        return;
    timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep writes the time left into request, so the loop sleeps
    // only the rest.
    while (nanosleep(&request, &request) != 0) {
    }
}

void GetSystemTime(_SYSTEMTIME* utc) { ReadNow(gmtime_r, utc); }

void GetLocalTime(_SYSTEMTIME* local) { ReadNow(localtime_r, local); }

void SystemTimeToLocalTime(const _SYSTEMTIME* utc, _SYSTEMTIME* local) {
    tm broken{};
    broken.tm_year = utc->wYear - 1900;
    broken.tm_mon = utc->wMonth - 1;
    broken.tm_mday = utc->wDay;
    broken.tm_hour = utc->wHour;
    broken.tm_min = utc->wMinute;
    broken.tm_sec = utc->wSecond;
    // timegm reads the fields as UTC whatever the local zone is. All of utc has been read before
    // local is written, so both may be the same structure.
    time_t seconds = timegm(&broken);
    tm converted;
    localtime_r(&seconds, &converted);
    ToSystemTime(converted, -1, local);
}

namespace OSClockSeam {

void Advance(uint32_t ms) {
    seam_offset.fetch_add(ms);
    RunHook();
}

void Set(uint32_t value) {
    // The subtraction may wrap: value 0xFFFFFFF0 at platform time 1000 stores 0xFFFFFC08, and
    // adding 1000 gives value back.
    seam_offset.store(value - PlatformNow());
    RunHook();
}

void Freeze() {
    // Stored before the flag: the release pairs with the acquire in PlatformNow, so a thread that
    // sees the clock frozen also sees this reading.
    seam_frozen_at.store(platform::ClockMilliseconds(), std::memory_order_relaxed);
    seam_frozen.store(true, std::memory_order_release);
    RunHook();
}

void Reset() {
    seam_frozen.store(false);
    seam_offset.store(0);
    RunHook();
}

void SetAdvanceHook(void (*hook)()) { seam_hook.store(hook); }

}  // namespace OSClockSeam
