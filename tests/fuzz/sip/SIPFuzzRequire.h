#pragma once
// The check of the SIP fuzz targets: it names the broken expectation before
// stopping, so that a finding explains itself.

#include <cstdio>
#include <cstdlib>

#define Require(condition)                                   \
    do {                                                     \
        if (!(condition)) {                                  \
            std::fprintf(stderr, "broken: %s\n", #condition); \
            std::abort();                                    \
        }                                                    \
    } while (0)
