#!/bin/sh
# Reads the sealed stand-in kernels with binutils, independently of the seal
# tool: ELF64 x86-64 executable, no relocations and no dynamic section, every
# PT_LOAD at or above 16 MiB physical on a 2 MiB boundary with 2 MiB
# alignment; the realistic kernel unpacks to at least 16 MiB, has zero fill
# and code full of relative calls.
#   standin_elf_test.sh KERNEL.elf TINY.elf
set -u
status=0
fail() { echo "FAIL: $*"; status=1; }

for elf in "$@"; do
  header=$(readelf -hW "$elf") || { fail "readelf cannot read $elf"; continue; }
  echo "$header" | grep -q 'Class: *ELF64' || fail "$elf: not ELF64"
  echo "$header" | grep -q 'Type: *EXEC' || fail "$elf: not an executable"
  echo "$header" | grep -q 'Machine: *Advanced Micro Devices X86-64' || fail "$elf: not x86-64"
  readelf -rW "$elf" | grep -q 'There are no relocations in this file' || fail "$elf: has relocations"
  readelf -dW "$elf" | grep -q 'There is no dynamic section' || fail "$elf: has a dynamic section"
  loads=$(readelf -lW "$elf" | awk '$1 == "LOAD"')
  [ -n "$loads" ] || fail "$elf: no PT_LOAD"
  echo "$loads" | while read -r _ offset vaddr paddr filesz memsz rest; do
    align=${rest##* }
    p=$(printf '%d' "$paddr"); a=$(printf '%d' "$align")
    [ "$p" -ge $((0x1000000)) ] || { echo "FAIL: $elf: PT_LOAD at $paddr below 16 MiB"; exit 1; }
    [ $((p % 0x200000)) -eq 0 ] || { echo "FAIL: $elf: PT_LOAD at $paddr not on 2 MiB"; exit 1; }
    [ "$a" -ne 0 ] && [ $((a % 0x200000)) -eq 0 ] || { echo "FAIL: $elf: alignment $align"; exit 1; }
  done || status=1
  entry=$(echo "$header" | awk '/Entry point/ {print $4}')
  objdump -d --start-address="$entry" --stop-address=$((entry + 16)) "$elf" | grep -q pushf ||
    fail "$elf: entry point $entry does not start with the entry code"
done

big=$1
size=$(wc -c <"$big" | tr -d ' ')
[ "$size" -ge $((16 * 1024 * 1024)) ] || fail "$big: only $size bytes unpacked"
readelf -lW "$big" | awk '$1 == "LOAD" && $6 != $7 {z=1} END {exit !z}' ||
  fail "$big: no segment with zero fill"
calls=$(objdump -d -j .text "$big" | grep -c 'call ')
[ "$calls" -ge 100000 ] || fail "$big: only $calls calls in the code"
[ $status -eq 0 ] && echo "stand-in ELFs are loadable"
exit $status
