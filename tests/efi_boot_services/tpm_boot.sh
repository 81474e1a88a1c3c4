#!/usr/bin/env bash
# One firmware-road boot with a software TPM 2.0 behind the emulator's CRB interface, so that
# the firmware offers TCG2: starts the TPM emulator on a socket in a fresh directory, then runs
# the boot runner with the TPM device added. Arguments: the runner, then its own options.
set -uo pipefail
runner=$1
shift
state=$(mktemp -d /tmp/tpm_boot.XXXXXX)
swtpm socket --tpm2 --tpmstate "dir=$state" --ctrl "type=unixio,path=$state/sock" \
    --flags not-need-init,startup-clear --daemon --pid "file=$state/pid" --log "file=$state/log"
for _ in $(seq 50); do [[ -S $state/sock ]] && break; sleep 0.1; done
bash "$runner" "$@" --qemu -chardev --qemu "socket,id=tpmsock,path=$state/sock" \
    --qemu -tpmdev --qemu emulator,id=tpm0,chardev=tpmsock \
    --qemu -device --qemu tpm-crb,tpmdev=tpm0
status=$?
[[ -f $state/pid ]] && kill "$(cat "$state/pid")" 2>/dev/null
rm -rf "$state"
exit $status
