// The main of every benchmark program that needs no set-up of its own.

#include "bench/support/RatioReporter.h"

int main(int argc, char** argv) {
    return RatioReporter::RunBenchmarks(argc, argv);
}
