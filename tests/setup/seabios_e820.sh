#!/bin/sh
# Boots through the QEMU harness, then compares the address map the stand-in
# kernel reports with the E820 map SeaBIOS printed on its debug console:
# same number of entries, each with the same start, end and type, in order.
# Usage: seabios_e820.sh QEMU_BOOT LOG harness-arguments...
set -u
qemu_boot=$1 log=$2
shift 2
sh "$qemu_boot" --log "$log" "$@" || exit $?

debug_log=${log%.log}.debugcon.log
[ "$debug_log" != "$log" ] || debug_log=$log.debugcon
# SeaBIOS: "  3: 0000000000100000 - 0000000003fe0000 = 1 RAM"
seabios=$(awk '/^e820 map has/ { n = 0; map = ""; next }
  /^ *[0-9]+: [0-9a-f]+ - [0-9a-f]+ = [0-9]+/ {
    map = map sprintf("%d 0x%s 0x%s %s\n", n++, $2, $4, $6) }
  END { printf "%s", map }' "$debug_log")
# Report: "record.address_map.3=0x100000,0x3ee0000,1" (start, size, type);
# the shell's arithmetic is 64 bits wide.
reported=$(tr -d '\r' <"$log" | sed -n 's/^record\.address_map\.\([0-9]*\)=\(0x[0-9a-f]*\),\(0x[0-9a-f]*\),\([0-9]*\)$/\1 \2 \3 \4/p' |
  while read -r index start size type; do
    printf '%d 0x%016x 0x%016x %s\n' "$index" "$start" $((start + size)) "$type"
  done)
if [ -z "$seabios" ]; then
  echo "seabios_e820: SeaBIOS printed no E820 map in $debug_log"; exit 1
fi
if [ "$seabios" != "$reported" ]; then
  echo "seabios_e820: the kernel's address map differs from SeaBIOS's E820 map"
  echo "SeaBIOS:"; echo "$seabios"
  echo "reported:"; echo "$reported"
  exit 1
fi
echo "seabios_e820: $(echo "$seabios" | wc -l) entries match SeaBIOS's E820 map"
