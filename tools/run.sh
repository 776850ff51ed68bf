#!/usr/bin/env bash
# Sets up, builds and starts tyxora. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tyxora
exec build/default/app/tyxora "$@"
