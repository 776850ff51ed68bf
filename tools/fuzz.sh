#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for the given number of seconds
# (default 30), a few at a time, each seeded from tests/fuzz/corpus/<target>/.
# A finding is kept under build/fuzz/findings/<target>/ and fails the run;
# copy it into the corpus as a regression case once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
bindir=build/fuzz/fuzzers
parallel=${TYXORA_FUZZ_PARALLEL:-4}

shopt -s nullglob
targets=("$bindir"/*)
if (( ${#targets[@]} == 0 )); then
  echo "fuzz: no targets in $bindir: build the fuzz preset first" >&2
  exit 1
fi

run_one() {
  local bin=$1 seconds=$2
  local name; name=$(basename "$bin")
  local corpus=tests/fuzz/corpus/$name work=build/fuzz/work/$name findings=build/fuzz/findings/$name
  mkdir -p "$corpus" "$work" "$findings"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name clean ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED, see build/fuzz/$name.log and $findings"
    tail -n 40 "build/fuzz/$name.log"
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds"
