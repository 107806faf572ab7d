#!/bin/sh
# The generated filler behaves as meant, with the xz command as the judge:
# code-like bytes compress better (by 7% or more) with the x86 branch filter than
# without, random bytes do not compress.
#   filler_compression_test.sh GENERATOR WORK_DIR
set -u
generator=$1 work=$2
mkdir -p "$work"
"$generator" code 2097152 "$work/code.bin" || exit 1
"$generator" random 1048576 "$work/random.bin" || exit 1
plain=$(xz --format=xz --lzma2=preset=6 -c "$work/code.bin" | wc -c)
filtered=$(xz --format=xz --x86 --lzma2=preset=6 -c "$work/code.bin" | wc -c)
random=$(xz --format=xz --lzma2=preset=6 -c "$work/random.bin" | wc -c)
echo "code: $plain bytes plain, $filtered with the x86 filter; random: $random of 1048576"
status=0
[ $((filtered * 100)) -le $((plain * 93)) ] || { echo "FAIL: x86 filter gains less than 7%"; status=1; }
[ "$random" -ge 1048576 ] || { echo "FAIL: random filler compresses"; status=1; }
# Same arguments, same bytes.
"$generator" code 2097152 "$work/again.bin" && cmp -s "$work/code.bin" "$work/again.bin" ||
  { echo "FAIL: generator output is not reproducible"; status=1; }
exit $status
