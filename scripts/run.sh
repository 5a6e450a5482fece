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
# A root whose driver store lacks the driver package (a fresh one, or one
# whose first run was stopped while it installed) is made an installed PC
# first: simhost boots it and the driver package as the build lays it out
# (build/package: the INF files and the programs they name) is installed
# with pnputil, as setup does: the base and the extension INF (which brings
# the software component's INF along). The package copies the service, the
# ASIO library, the control panel and the rest to the machine's drive; one
# more boot lets the service's first run raise the handle quotas, and the
# restart that asks for follows. From then on every boot starts the
# service, which leaves the control panel (TavrinZX8m) running in the
# console session with its notification icon.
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
# Full debug information and one object per source here (an edit
# recompiles only its source), whatever a CI build left in the cache.
cmake -S "$root" -B "$root/build" -G Ninja $ZX_LAUNCHER -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_DEBUG_INFO= \
  -DZX_UNITY=OFF >/dev/null
cmake --build "$root/build" --target simhost pnputil simctl cmd asiohost driver_package -j"$(nproc)"
machine=${ZX8_MACHINE:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrinzx/machine}
export ZX8_MACHINE="$machine"
simhost="$root/build/sim/simhost/simhost"
pnputil="$root/build/tools/pnputil"
simctl="$root/build/tools/simctl"
log=$(mktemp)
host=
trap 'rm -f "$log"' EXIT

# Boots the machine with its services, serving, in the background.
boot() {
  "$simhost" >"$log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q "simhost: serving" "$log" && return 0
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
halt() {
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}
fail() {
  cat "$log" >&2
  echo "run.sh: $1" >&2
  exit 1
}

# Installed means the package's three INF files in the machine's driver
# store (what a first run stopped half-way has not finished).
installed() {
  local list
  list=$("$pnputil" /enum-drivers 2>/dev/null) || return 1
  for inf in tavrinzx8.inf tavrinzx8_ext.inf tavrinzx8_comp.inf; do
    grep -Eq "^Original Name: +$inf\s*$" <<<"$list" || return 1
  done
}

if ! installed; then
  boot || { halt; fail "the machine did not boot"; }
  status=0
  for inf in tavrinzx8.inf tavrinzx8_ext.inf; do
    "$pnputil" /add-driver "$root/build/package/$inf" /install >/dev/null || status=$?
  done
  halt
  [ "$status" = 0 ] && installed || fail "installing the driver package failed ($status)"
  # The service's first run lays down what it needs (the handle quotas,
  # which ask for a restart) and then starts the control panel: once that
  # shows a window (the restart question), the restart follows, as after a
  # setup.
  boot || { halt; fail "the machine did not boot after the installation"; }
  for _ in $(seq 300); do
    "$simctl" windows 2>/dev/null | grep -v '"TfrmSesNtfy"' | grep -q . && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  halt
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
rm -f "$log"
trap - EXIT
exec "$simhost" ${args[@]+"${args[@]}"}
