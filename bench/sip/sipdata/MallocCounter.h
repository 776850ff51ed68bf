#pragma once
// Counts every heap allocation of the benchmark program that links
// MallocCounter.cpp, which puts counting forms of malloc, calloc and realloc
// in front of the C library's: operator new and the C libraries compared
// with ours all come through them, so one count serves all three. Read it
// before and after the measured loop.

long MallocCount();
