#!/usr/bin/env bash
# Inputs of the setup's boot tests.
#
#   make_inputs.sh disk OUT            a 1 MiB hard disk whose master boot record carries the
#                                      disk signature 0xdeadbeef and a valid boot signature
#   make_inputs.sh short IMAGE OUT     a copy of IMAGE whose header announces 16 setup sectors
#                                      (setup_sects at 0x1f1), fewer than the setup needs
set -euo pipefail
poke() { printf "$2" | dd of="$1" bs=1 seek="$3" conv=notrunc status=none; }
case "$1" in
    disk)
        rm -f "$2"
        truncate -s 1M "$2"
        poke "$2" '\357\276\255\336' 440
        poke "$2" '\125\252' 510
        ;;
    short)
        cp "$2" "$3"
        poke "$3" '\020' 497
        ;;
    *) echo "make_inputs: unknown input $1" >&2; exit 2 ;;
esac
