#!/usr/bin/env bash
# Installs what is missing, builds simhost and boots the simulated machine
# to print its state: root, Windows version, clock, registry, drivers,
# devices and links, recorded shutdown requests, and the cards on the PCI
# bus with each card's recorded start-up outcome. Without arguments the
# machine gets two cards (a Tavrin ZX8 in slot 0, a Tavrin 8 DIDI of an
# unknown revision in slot 1) unless --card SLOT:DEVICE[:REV] arguments name others.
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
case " $* " in *" --card "*) ;; *) set -- "$@" --card 0:4780 --card 1:4982:02 ;; esac
exec "$root/build/sim/simhost/simhost" --print-state "$@"
