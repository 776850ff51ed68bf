#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages/*.txt that are missing.
# Each area of the program keeps its own list there, and debconf answers
# for its packages in tools/packages/*.debconf.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=$(sed -e 's/#.*//' tools/packages/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
if (( ${#missing[@]} == 0 )); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=()
if (( EUID != 0 )); then sudo=(sudo); fi
apt_opts=(-y -q -o DPkg::Lock::Timeout=900)
export DEBIAN_FRONTEND=noninteractive
# Answers for packages that would otherwise configure themselves on install.
shopt -s nullglob
preseeds=(tools/packages/*.debconf)
if (( ${#preseeds[@]} > 0 )); then
  sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${preseeds[@]}" | "${sudo[@]}" debconf-set-selections
fi
"${sudo[@]}" apt-get "${apt_opts[@]}" update
# Packages that bring a daemon (coturn) must not start it: the tests start
# their own servers on free ports of 127.0.0.1. Unless the machine already
# has a policy, one that refuses every service start holds for the install.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\n# tyxora setup: no service starts while packages install\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=true
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
if $own_policy; then
  "${sudo[@]}" rm -f "$policy"
  trap - EXIT
fi
