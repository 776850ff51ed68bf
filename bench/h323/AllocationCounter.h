#pragma once
// Counts every heap allocation of the benchmark program that links
// AllocationCounter.cpp, which replaces the global operator new and delete.
// Read it before and after the measured loop.

long AllocationCount();
