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
# With -usesip among the program's options the calls go over SIP: kamailio on
# 127.0.0.1:5060 is the registrar (digest accounts of 201 and 202) and the
# proxy (it challenges every INVITE and record-routes), station 202 registers
# there, and the program, which still finds its call server through the
# gatekeeper side, registers there from port 5070. The call server sees no
# admissions then, so the busy lamps stay idle.
#
# On a machine without a sound device (no ALSA card, no PulseAudio or
# PipeWire socket) what the program plays (the far end's tone among it) is
# written to $build/demo-heard.wav instead, through ALSA's file plugin.
#
#   tools/demo/demo.sh [PROGRAM OPTIONS...]
#
# TYXORA_BUILD names the build folder (build/default); TYXORA_DEMO_LOGS, when
# set, is a folder that keeps the logs of the PBX, the station, kamailio and
# the program; TYXORA_DEMO_HEARD, when set, names the WAV file that takes
# what the program plays, sound device or not.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TYXORA_BUILD:-build/default}
logs=${TYXORA_DEMO_LOGS:-}

sip=0
for option in "$@"; do
  [[ $option == -usesip ]] && sip=1
done

# Whether this machine has somewhere to play sound.
has_sound() {
  local runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  [[ -S $runtime/pulse/native || -S $runtime/pipewire-0 ]] && return 0
  [[ -s /proc/asound/cards ]] && ! grep -q 'no soundcards' /proc/asound/cards
}
heard=${TYXORA_DEMO_HEARD:-}
if [[ -z $heard ]] && ! has_sound; then
  heard=$build/demo-heard.wav
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/tyxora-demo.XXXXXX")
chmod 700 "$folder"
pbx_pid=
kamailio_pid=
station_pid=
client_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  for pid in $client_pid $station_pid $kamailio_pid $pbx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $client_pid $station_pid $kamailio_pid $pbx_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $heard && -s $folder/heard.raw ]]; then
    sox -t raw -r 16000 -e signed -b 16 -c 1 "$folder/heard.raw" "$heard" 2>/dev/null &&
      echo "demo: what tyxora played is in $heard"
  fi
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

station_signalling=(--gatekeeper "$PBX_ADDRESS:$RAS_PORT")
program_signalling=()
if (( sip )); then
  # kamailio's accounts: 201 with the user's password, 202 with one of its own.
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$folder/password-202"
  mkdir -m 700 "$folder/kamailio" "$folder/kamailio/db"
  printf 'id(int,auto) table_name(string) table_version(int) \n0:version:1\n0:subscriber:7\n0:location:9\n' \
    >"$folder/kamailio/db/version"
  {
    echo 'id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) '
    echo "1:201:pbx:$(head -n1 "$folder/password-201"):-:-"
    echo "2:202:pbx:$(cat "$folder/password-202"):-:-"
  } >"$folder/kamailio/db/subscriber"
  cat >"$folder/kamailio/kamailio.cfg" <<CFG
#!KAMAILIO
debug=2
log_stderror=yes
children=2
auto_aliases=no
listen=udp:$PBX_ADDRESS:5060
alias="$PBX_ADDRESS:5060"
loadmodule "pv.so"
loadmodule "xlog.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
modparam("usrloc", "db_mode", 0)
modparam("auth_db", "db_url", "text://$folder/kamailio/db")
modparam("auth_db", "calculate_ha1", 1)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")
modparam("auth_db", "use_domain", 0)
event_route[core:worker-one-init] {
    xlog("L_INFO", "kamailio ready\n");
}
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    if (has_totag()) {
        if (loose_route()) { t_relay(); exit; }
        if (is_method("ACK")) { if (t_check_trans()) { t_relay(); } exit; }
        sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) { if (t_check_trans()) { t_relay(); } exit; }
    t_check_trans();
    if (is_method("REGISTER")) {
        if (!www_authorize("pbx", "subscriber")) { www_challenge("pbx", "0"); exit; }
        save("location");
        xlog("L_INFO", "registered \$tU\n");
        exit;
    }
    if (is_method("INVITE")) {
        if (!proxy_authorize("pbx", "subscriber")) { proxy_challenge("pbx", "0"); exit; }
        xlog("L_INFO", "authorised INVITE of \$fU to \$rU\n");
        consume_credentials();
        record_route();
        if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
        t_relay();
        exit;
    }
    sl_send_reply("405", "Method Not Allowed");
}
CFG
  kamailio -f "$folder/kamailio/kamailio.cfg" -DD -E -m 16 -M 4 -Y "$folder/kamailio" -w "$folder/kamailio" \
    </dev/null >"$folder/kamailio.log" 2>&1 &
  kamailio_pid=$!
  wait_for_line "$folder/kamailio.log" "kamailio ready" "$kamailio_pid"
  echo "demo: kamailio on $PBX_ADDRESS:5060 is the SIP registrar and proxy"
  station_signalling=(--sip "$PBX_ADDRESS:5060" --sip-port 5060 --sip-password "file:$folder/password-202")
  program_signalling=(-sipport 5070)
fi

"$build/tests/app/tyx_station" --address 127.0.0.3 --control 7002 "${station_signalling[@]}" \
  --alias 202 --name "Bob Demo" --folder "$folder" --microphone tone.wav --speaker heard-by-202.wav \
  --auto-answer --no-partner-listener </dev/null >"$folder/station.log" 2>&1 &
station_pid=$!
wait_for_line "$folder/station.log" "EVENT registered" "$station_pid"
echo "demo: station 202 (Bob Demo) on 127.0.0.3 answers calls"

# Without a sound device the program plays into a file, paced as a card
# would be; its microphone is silent. Every stream the program opens (a key
# tone, the ring tone, each call's far end) is appended to the one file
# through a pipe: given a file name, ALSA's file plugin gives each later
# stream a new file of its own (heard.raw.0001, ...), and a call's audio
# would land beside heard.raw whenever another sound had played before it.
# The pipe's command finds the file in the environment, so the folder's name
# is never read as shell words.
sound=()
if [[ -n $heard ]]; then
  cat >"$folder/asound.conf" <<'CONF'
pcm.default {
  type asym
  playback.pcm { type file slave.pcm { type null } file '|exec cat >>"$TYXORA_DEMO_RAW"' format raw }
  capture.pcm { type null }
}
CONF
  sound=(env "ALSA_CONFIG_PATH=$folder/asound.conf" "TYXORA_DEMO_RAW=$folder/heard.raw")
  echo "demo: what tyxora plays goes to $heard when it stops"
fi

echo "demo: starting tyxora as 201 (Alice Demo); dial 202"
# In the background, so that a signal to this script ends it at once.
"${sound[@]}" "$build/app/tyxora" -console -gk "$PBX_ADDRESS:$RAS_PORT" -user 201 -password "file:$folder/password-201" \
  -guestpassword "file:$folder/password-GUEST" -ldapport "$LDAP_PORT" -ldapbinds "$folder/binds" -blf \
  "${program_signalling[@]}" "$@" > >(tee "$folder/tyxora.log") 2>&1 &
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
