#!/usr/bin/env bash
# Sets up and builds tyxora. Without arguments it starts the demo: a small
# PBX on the loopback interface and tyxora logged in to it
# (tools/demo/demo.sh). With arguments it starts tyxora alone and passes
# them to it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default >/dev/null
if (( $# == 0 )); then
  cmake --build --preset default --target tyxora tyx_station tyx_demo_pbx
  exec tools/demo/demo.sh
fi
cmake --build --preset default --target tyxora
exec build/default/app/tyxora "$@"
