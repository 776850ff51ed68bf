#!/usr/bin/env bash
# Starts, on the loopback interface of this machine, a small PBX of real
# parts and then tyxora logged in to it as the demo user 201 (Alice Demo):
#   - the demo PBX (tyx_demo_pbx): slapd with the demo company
#     (tools/demo/company.ldif), the project's gatekeeper side as the call
#     server on 127.0.0.1:1719 and the busy-lamp feed on 127.0.0.1:4004;
#   - a headless station, extension 202 (Bob Demo) on 127.0.0.3, that
#     answers every call and plays a tone.
# The call server also lets in, without a password, a headless station
# registered as 01632960001, the number of the outside contact Dave Outside
# (the demo's test rings the window from there).
# Dial 202 to call it. Everything it started is stopped when the window
# closes (or on Ctrl-C). The passwords are made afresh at every start and
# handed over in files only the user may read, in a folder removed at the end.
#
#   tools/demo/demo.sh [PROGRAM OPTIONS...]
#
# TYXORA_BUILD names the build folder (build/default); TYXORA_DEMO_LOGS, when
# set, is a folder that keeps the logs of the PBX, the station and the program.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TYXORA_BUILD:-build/default}
logs=${TYXORA_DEMO_LOGS:-}

folder=$(mktemp -d "${TMPDIR:-/tmp}/tyxora-demo.XXXXXX")
chmod 700 "$folder"
pbx_pid=
station_pid=
client_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  for pid in $client_pid $station_pid $pbx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $client_pid $station_pid $pbx_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $logs ]]; then
    mkdir -p "$logs"
    cp -f "$folder"/*.log "$logs"/ 2>/dev/null || true
  fi
  rm -rf "$folder"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Waits up to a minute for a line in a log, or for its writer to end.
wait_for_line() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 600); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: \"$text\" did not come; $file holds:" >&2
  cat "$file" >&2 || true
  return 1
}

"$build/tools/demo/tyx_demo_pbx" --folder "$folder" --company tools/demo/company.ldif \
  --schema tools/demo/demo.schema --open 202 --open 01632960001 </dev/null >"$folder/pbx.log" 2>&1 &
pbx_pid=$!
wait_for_line "$folder/pbx.log" "demo-pbx: ready" "$pbx_pid"
# shellcheck source=/dev/null
source "$folder/pbx.env"
echo "demo: PBX on $PBX_ADDRESS (directory port $LDAP_PORT, call server port $RAS_PORT, busy lamps port $BLF_PORT)"

"$build/tests/app/tyx_station" --address 127.0.0.3 --control 7002 --gatekeeper "$PBX_ADDRESS:$RAS_PORT" \
  --alias 202 --name "Bob Demo" --folder "$folder" --microphone tone.wav --speaker heard-by-202.wav \
  --auto-answer --no-partner-listener </dev/null >"$folder/station.log" 2>&1 &
station_pid=$!
wait_for_line "$folder/station.log" "EVENT registered" "$station_pid"
echo "demo: station 202 (Bob Demo) on 127.0.0.3 answers calls"

echo "demo: starting tyxora as 201 (Alice Demo); dial 202"
# In the background, so that a signal to this script ends it at once.
"$build/app/tyxora" -console -gk "$PBX_ADDRESS:$RAS_PORT" -user 201 -password "file:$folder/password-201" \
  -guestpassword "file:$folder/password-GUEST" -ldapport "$LDAP_PORT" -ldapbinds "$folder/binds" -blf "$@" \
  > >(tee "$folder/tyxora.log") 2>&1 &
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
