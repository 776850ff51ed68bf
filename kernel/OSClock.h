#pragma once
// The kernel's millisecond clock and the Win32-style time functions.
// os_clock is a 32-bit count that wraps; every comparison of two readings is
// made in unsigned 32-bit arithmetic. Thread-safe.

#include <cstdint>

// Milliseconds, wrapping at 32 bits: "/dev/os_clock" when it exists,
// otherwise the monotonic clock; never the wall clock.
uint32_t os_clock();
// True when at least period ms have passed since start, also across the wrap.
bool os_expired(unsigned long start, unsigned long period);
void Sleep(int ms);

struct _SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;       // 1 to 12
    uint16_t wDayOfWeek;   // 0 (Sunday) to 6
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
    uint16_t wDaylight;    // the C library's daylight-saving flag
};
using SYSTEMTIME = _SYSTEMTIME;

void GetSystemTime(_SYSTEMTIME* utc);
void GetLocalTime(_SYSTEMTIME* local);
// Converts the date and time of utc (the day of the week and the flag are
// ignored) to local time; the millisecond field of local is left as it was.
void SystemTimeToLocalTime(const _SYSTEMTIME* utc, _SYSTEMTIME* local);

// Test seam: moves the kernel's clock. Tests advance it to run timers of
// seconds and minutes without sleeping, or set it just short of the 32-bit
// wrap. The hook, when set, runs after every move so that a thread sleeping
// towards a deadline (the timer thread) looks at the clock again.
namespace OSClockSeam {
void Advance(uint32_t ms);
// Makes os_clock() read value now; later readings run on from it.
void Set(uint32_t value);
// Stops the clock where it reads now: from then on only Advance and Set move
// it, so a test can look at the instant just short of a deadline. Reset lets
// it run again.
void Freeze();
void Reset();
void SetAdvanceHook(void (*hook)());
}  // namespace OSClockSeam
