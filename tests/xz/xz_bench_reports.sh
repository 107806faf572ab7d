#!/bin/sh
# xz_bench says what happened to each file: a clean decode exits 0; a stream
# that does not decode, or one followed by bytes it leaves unread, is named
# with its result and message, marked FAILED, and the exit status is 1.
#   xz_bench_reports.sh XZ_BENCH WORK_DIR
set -u
bench=$1 work=$2
mkdir -p "$work"
failed=0

run() {  # name, expected status, file...
  name=$1 expected=$2; shift 2
  "$bench" "$@" >"$work/$name.out" 2>&1
  status=$?
  [ "$status" = "$expected" ] && return
  echo "FAIL $name: status $status, expected $expected"; cat "$work/$name.out"; failed=1
}

holds() {  # name, text its output must hold
  grep -qF -- "$2" "$work/$1.out" && return
  echo "FAIL $1: '$2' not in the output"; cat "$work/$1.out"; failed=1
}

head -c 65536 "$bench" >"$work/sample.bin"
xz -T1 -k -f --check=crc32 --x86 --lzma2=preset=6 "$work/sample.bin"
good=$work/sample.bin.xz
size=$(wc -c <"$good" | tr -d ' ')

# A byte of the stream header's CRC32 flipped.
cp "$good" "$work/corrupt.xz"
byte=$(od -An -tu1 -j 8 -N1 "$good" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" | dd of="$work/corrupt.xz" bs=1 seek=8 conv=notrunc 2>/dev/null
cat "$good" "$good" >"$work/two.xz"
head -c 4096 "$bench" >"$work/not-xz.bin"

run clean 0 "$good"
holds clean "result=XZ_RESULT_DONE in=$size/$size out=65536 crc32="
run corrupt 1 "$work/corrupt.xz"
holds corrupt 'result=XZ_RESULT_CORRUPT message="XZ-compressed data is corrupt" in=0/'
holds corrupt "FAILED"
run not_xz 1 "$work/not-xz.bin"
holds not_xz 'result=XZ_RESULT_NOT_XZ message="Input is not in the XZ format (wrong magic bytes)" in=0/4096'
run unread_tail 1 "$work/two.xz"
holds unread_tail "result=XZ_RESULT_DONE in=$size/$((2 * size)) out=65536"
holds unread_tail "FAILED: $size bytes after the stream left unread"
run missing 1 "$work/missing.xz"
holds missing "FAILED: cannot read the file"
run one_bad_of_two 1 "$good" "$work/corrupt.xz"
holds one_bad_of_two "1 of 2 files FAILED"
[ $failed = 0 ] && echo "ok   every outcome reported"
exit $failed
