#!/bin/sh
# Copies an image with one byte of its compressed kernel inverted.
#
#   flip-payload-byte.sh IN OUT
#
# The byte lies 0x1000 bytes into the payload, whose image offset is the
# header's payload_start (u32 at file offset 0x248); the protected-mode
# image starts at file offset 0x5000.
set -eu
in=$1 out=$2
payload_start=$(od -An -tu4 -j $((0x248)) -N4 "$in" | tr -d ' ')
offset=$((0x5000 + payload_start + 0x1000))
cp "$in" "$out.tmp"
byte=$(od -An -tu1 -j "$offset" -N1 "$out.tmp" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" | dd of="$out.tmp" bs=1 seek="$offset" conv=notrunc 2>/dev/null
mv "$out.tmp" "$out"
