#!/bin/sh
# Builds bootimage (carrying the stand-in kernel proper) and boots it under
# QEMU, then prints what the stand-in kernel reported on the serial port.
#
#   sh tools/boot-demo.sh [seabios|ovmf64|ovmf32] [command line]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
firmware=${1:-ovmf64}
cmdline=${2:-console=ttyS0}
build=${BUILD_ROOT:-$top/build}/gcc

sh "$top/tools/install-deps.sh"
cmake -G Ninja -S "$top" -B "$build" >/dev/null
ninja -C "$build" bootimage_image

log=$(mktemp "${TMPDIR:-/tmp}/bootimage-serial.XXXXXX")
status=0
sh "$top/tests/boot/qemu-boot.sh" --firmware "$firmware" --append "$cmdline" \
    --timeout 120 --log "$log" "$build/bootimage" || status=$?
echo "---- serial output ($log) ----"
cat "$log"
exit $status
