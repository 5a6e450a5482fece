#!/usr/bin/env bash
# Installs what is missing, builds the system and boots the simulated PC:
# prints its state (root, Windows version, clock, registry, drivers,
# devices and links, recorded shutdown requests, and the cards on the PCI
# bus with each card's recorded start-up outcome), then boots it again and
# serves it, with its services running, until Ctrl-C.
#   ZX8_MACHINE=<dir> bash scripts/run.sh [--once] [--card SLOT:DEVICE[:REV]]...
#     (default root: ~/.local/state/tavrinzx/machine)
#   --once   print the state and exit (what CI and the tests use)
# The cards are those of the root's machine.ini, which a fresh root gets at
# its first boot: a Tavrin ZX8 in slot 0 and a Tavrin 8 DIDI of an unknown
# revision in slot 1; --card arguments name others for this run.
# A fresh root is made an installed PC first: simhost boots it and the
# driver package as the build lays it out (build/package: the INF files and
# the programs they name) is installed with pnputil, as setup does: the
# base and the extension INF (which brings the software component's INF
# along). The package copies the service, the ASIO library, the control
# panel and the rest to the machine's drive, so the next boot starts the
# service, which leaves the control panel (TavrinZX8m) running in the
# console session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
once=0
args=()
for a in "$@"; do
  if [ "$a" = "--once" ]; then once=1; else args+=("$a"); fi
done
bash scripts/deps.sh
. scripts/ccache.sh
cmake -S "$root" -B "$root/build" -G Ninja $ZX_LAUNCHER -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target simhost pnputil simctl cmd asiohost driver_package -j"$(nproc)"
machine=${ZX8_MACHINE:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrinzx/machine}
export ZX8_MACHINE="$machine"
simhost="$root/build/sim/simhost/simhost"
if [ ! -e "$machine/registry.db" ]; then
  log=$(mktemp)
  "$simhost" >"$log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q "simhost: serving" "$log" && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  status=0
  if grep -q "simhost: serving" "$log"; then
    for inf in tavrinzx8.inf tavrinzx8_ext.inf; do
      "$root/build/tools/pnputil" /add-driver "$root/build/package/$inf" /install >/dev/null || status=$?
    done
  else
    status=1
  fi
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    cat "$log" >&2
    echo "run.sh: installing the driver package failed ($status)" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi
"$simhost" --print-state ${args[@]+"${args[@]}"}
[ "$once" = 1 ] && exit 0
cat <<TEXT

run.sh: the machine runs until Ctrl-C. From another shell:
  export ZX8_MACHINE=$machine
  $root/build/tools/simctl sessions
  $root/build/tools/pnputil /enum-devices /drivers
  $root/build/tools/asiohost list
TEXT
exec "$simhost" ${args[@]+"${args[@]}"}
