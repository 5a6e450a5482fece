#!/usr/bin/env bash
# Installs what is missing, builds simhost and boots the simulated machine
# to print its state: root, Windows version, clock, registry, drivers,
# devices and links, recorded shutdown requests, and the cards on the PCI
# bus with each card's recorded start-up outcome. The cards are those of the
# root's machine.ini, which a fresh root gets at its first boot: a Tavrin ZX8
# in slot 0 and a Tavrin 8 DIDI of an unknown revision in slot 1; --card
# SLOT:DEVICE[:REV] arguments name others for this run.
#   ZX8_MACHINE=<dir> bash scripts/run.sh     (default: ~/.local/state/tavrinzx/machine)
# To serve programs instead, run build/sim/simhost/simhost [--root DIR]
# (SIGINT or SIGTERM stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
. scripts/ccache.sh
cmake -S "$root" -B "$root/build" -G Ninja $ZX_LAUNCHER -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target simhost -j"$(nproc)"
exec "$root/build/sim/simhost/simhost" --print-state "$@"
