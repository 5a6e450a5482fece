#!/usr/bin/env bash
# Installs what is missing, builds simhost and boots the simulated machine
# to print its state: root, Windows version, clock, registry, drivers,
# devices and links, recorded shutdown requests, and the cards on the PCI
# bus with each card's recorded start-up outcome. The cards are those of the
# root's machine.ini, which a fresh root gets at its first boot: a Tavrin ZX8
# in slot 0 and a Tavrin 8 DIDI of an unknown revision in slot 1; --card
# SLOT:DEVICE[:REV] arguments name others for this run.
#   ZX8_MACHINE=<dir> bash scripts/run.sh     (default: ~/.local/state/tavrinzx/machine)
# A fresh root is made an installed PC first: simhost boots it and the
# product's driver package (package/) is installed with pnputil, as on a
# PC: the base, extension and software-component INF files. Every run lays
# down the ASIO driver's registration (tools/asioreg), so that ASIO hosts
# such as build/tools/asiohost find the driver.
# To serve programs instead, run build/sim/simhost/simhost [--root DIR]
# (SIGINT or SIGTERM stops it); build/tools/pnputil acts on its driver store.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
. scripts/ccache.sh
cmake -S "$root" -B "$root/build" -G Ninja $ZX_LAUNCHER -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target simhost pnputil cmd asioreg asiohost DVASIO11 -j"$(nproc)"
machine=${ZX8_MACHINE:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrinzx/machine}
export ZX8_MACHINE="$machine"
if [ ! -e "$machine/registry.db" ]; then
  log=$(mktemp)
  "$root/build/sim/simhost/simhost" >"$log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q "simhost: serving" "$log" && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  status=0
  if grep -q "simhost: serving" "$log"; then
    for inf in tavrinzx8.inf tavrinzx8_ext.inf tavrinzx8_comp.inf; do
      "$root/build/tools/pnputil" /add-driver "$root/package/$inf" /install >/dev/null || status=$?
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
# The ASIO driver's registration, as the driver package lays it down.
"$root/build/tools/asioreg" install "$root/build/asio/DVASIO11-64.so"
exec "$root/build/sim/simhost/simhost" --print-state "$@"
