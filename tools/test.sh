#!/usr/bin/env bash
# Sets up, checks the folder order, builds and runs every test: the default
# build of the program and its benchmarks (which the run command configures),
# all of ctest under AddressSanitizer and UndefinedBehaviorSanitizer, the
# tests labelled "threads" again under ThreadSanitizer, then every libFuzzer
# target for a bounded time.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TYXORA_JOBS:-$(nproc)}
fuzz_seconds=${TYXORA_FUZZ_SECONDS:-30}

tools/setup.sh

echo "== layering: each folder uses only the folders before it"
tools/check_layering.py

echo "== paths: nothing outside the repository is named"
tools/check_repo_paths.py

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== default: build the program and the benchmarks"
cmake --preset default
cmake --build --preset default -j "$jobs"

echo "== asan: build and run every test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== tsan: build and run the tests labelled threads"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== fuzz: run every libFuzzer target for ${fuzz_seconds}s"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
tools/fuzz.sh "$fuzz_seconds"

echo "== all tests passed"
