#!/bin/sh
# Boot benchmark (prints figures; not a test): wall time under TCG from QEMU's
# start to the stand-in kernel's verdict, for
#   direct  the kernel proper's ELF placed by the test loader (no decoding),
#   unpack  bootimage's payload decoded and placed by the image's own
#           unpacker inside the test loader (decoding, none of the stub),
#   image   bootimage entered at its 64-bit entry (the whole stub),
# each run RUNS times (default 5), medians reported. The stub's time is
# image - direct; the decode time alone is unpack - direct; the goal is a
# stub within 10% of the decode time alone (ratio <= 1.10).
#   boot_bench.sh QEMU_BOOT LOADER KERNEL_ELF BOOTIMAGE
set -u
qemu_boot=$1 loader=$2 kernel=$3 image=$4
runs=${RUNS:-5}

median() {  # numbers on stdin
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

measure() {  # name, harness arguments...
  name=$1; shift
  values=
  i=0
  while [ $i -lt "$runs" ]; do
    out=$(sh "$qemu_boot" --loader "$loader" --memory 512M --stage 0x8000000 --timeout 300 --time "$@")
    ms=$(printf '%s\n' "$out" | sed -n 's/^qemu-boot: wall_ms=//p')
    if [ -z "$ms" ] || ! printf '%s\n' "$out" | grep -q '^qemu-boot: wall_ms=' ||
       printf '%s\n' "$out" | grep -q 'no pass verdict\|timeout'; then
      printf '%s\n' "$out" >&2
      echo "boot_bench: the $name boot did not pass" >&2
      exit 1
    fi
    values="$values $ms"
    i=$((i + 1))
  done
  printf '%s\n' $values | median
}

direct=$(measure direct --elf "$kernel") || exit 1
unpack=$(measure unpack --unpack "$image") || exit 1
whole=$(measure image --entry 64 "$image") || exit 1

decode=$((unpack - direct))
stub=$((whole - direct))
echo "boot_bench: runs=$runs (medians, wall time under TCG to the kernel's verdict)"
echo "boot_bench: direct_ms=$direct unpack_ms=$unpack image_ms=$whole"
echo "boot_bench: decode_ms=$decode (unpack - direct)"
echo "boot_bench: stub_ms=$stub (image - direct)"
echo "boot_bench: stub_beyond_decode_ms=$((whole - unpack))"
awk -v s="$stub" -v d="$decode" -v w="$whole" -v r="$direct" 'BEGIN {
  if (d > 0) printf "boot_bench: stub_to_decode_ratio=%.3f (goal <= 1.10)\n", s / d;
  if (r > 0) printf "boot_bench: image_to_direct_ratio=%.3f\n", w / r;
}'
