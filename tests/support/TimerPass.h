#pragma once
// What a check that a timer has not run waits for, instead of a moment of
// real time. PassTimers moves the kernel's test clock on by ms, arms a
// marker timer of 1 ms on the owner thread, moves the clock that 1 ms and
// waits (a minute at most) until the marker has run there. Timers fall due
// in the order of their expiries and a thread runs its ready triggers in
// order, so every timer of that thread that was due by then has run ahead
// of the marker: one that has not run was not due. Freeze the clock first
// when the check stands just short of a deadline.
//
// run runs a function on the owner thread and waits for it. True once the
// marker has run.

#include <cstdint>
#include <functional>

bool PassTimers(const std::function<void(const std::function<void()>&)>& run, uint32_t ms);
