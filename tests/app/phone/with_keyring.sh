#!/bin/sh
# Runs a test program in a desktop session of its own: a session bus
# (started by dbus-run-session around this script) with an unlocked keyring
# daemon on it, in a temporary home that is removed afterwards.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
printf 'keyring of the test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon may answer before it serves the secrets on the bus.
gdbus wait --session --timeout 60 org.freedesktop.secrets
"$@"
