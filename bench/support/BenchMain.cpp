// The main of every benchmark program that needs no set-up of its own. The
// repetitions of its benchmarks run interleaved in random order, so that
// those compared by a ratio meet the same changes of load.

#include "bench/support/RatioReporter.h"

int main(int argc, char** argv) {
    return RatioReporter::RunInterleaved(argc, argv);
}
