#!/bin/sh
# Fixtures of the setup program's QEMU rows:
#   bootimage-tiny-0201, bootimage-tiny-0200  the image with its header's
#       protocol version patched, so QEMU's loader takes the old paths (setup
#       at 0x90000 and the old command-line protocol; no heap for 2.00)
#   disk-signed.raw    1 MiB disk, MBR disk signature 0x1234abcd, an active
#                      partition entry and the boot signature 0xaa55
#   disk-unsigned.raw  1 MiB disk, MBR disk signature 0x5678ef01, no boot
#                      signature
# Usage: boot_fixtures.sh IMAGE OUT_DIR
set -eu
image=$1 out=$2
mkdir -p "$out"

put() {  # file, offset, bytes as octal printf escapes (the only kind sh has)
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# protocol_version: u16 at file offset 0x206.
for version in 0201 0200; do
  copy=$out/bootimage-tiny-$version
  cp "$image" "$copy"
  put "$copy" $((0x206)) "\\00${version#020}\\002"
done

for disk in signed unsigned; do
  dd if=/dev/zero of="$out/disk-$disk.raw" bs=1024 count=1024 2>/dev/null
done
put "$out/disk-signed.raw" $((0x1b8)) '\315\253\064\022'
put "$out/disk-signed.raw" $((0x1be)) '\200'
put "$out/disk-signed.raw" $((0x1fe)) '\125\252'
put "$out/disk-unsigned.raw" $((0x1b8)) '\001\357\170\126'
