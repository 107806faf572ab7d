#!/bin/sh
# The harness's other outcomes: a kernel whose placed code does not match its
# seal ends in verdict=fail (status 1, with the reason), so does an exception
# in the kernel (reported with its vector), an unmet expectation or a text
# the run must not show is a failure (status 1) also when the awaited line
# was seen, and a boot that never reaches its line times out (status 2).
#   harness-outcomes.sh QEMU_BOOT SHIM TINY_KERNEL WORK_DIR
set -u
qemu_boot=$1 shim=$2 kernel=$3 work=$4
mkdir -p "$work"
failed=0

check() {  # name, expected status, status, log, [text the log must hold]
  if [ "$3" != "$2" ]; then
    echo "FAIL $1: status $3, expected $2"; failed=1; return
  fi
  if [ -n "${5-}" ] && ! grep -qF -- "$5" "$4"; then
    echo "FAIL $1: '$5' not in the output"; failed=1; return
  fi
  echo "ok   $1"
}

# One byte of code flipped: the file stays a valid ELF, the seal catches it.
corrupt=$work/corrupt-kernel.elf
cp "$kernel" "$corrupt"
offset=$((0x200100))
byte=$(od -An -tu1 -j "$offset" -N1 "$corrupt" | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 0xff )))" |
  dd of="$corrupt" bs=1 seek="$offset" conv=notrunc 2>/dev/null
sh "$qemu_boot" --shim "$shim" --timeout 60 --log "$work/corrupt.log" "$corrupt" >"$work/corrupt.out" 2>&1
check corrupted-code 1 $? "$work/corrupt.out" "reason=kernel-segment-crc"

# The kernel's own exception path: an invalid opcode comes back as a report.
sh "$qemu_boot" --shim "$shim" --timeout 60 --log "$work/exception.log" \
  --append standin.raise_invalid_opcode "$kernel" >"$work/exception.out" 2>&1
check exception-report 1 $? "$work/exception.out" "exception.vector=6"

sh "$qemu_boot" --shim "$shim" --timeout 60 --log "$work/expect.log" \
  --expect record.cmdline=\"other\" --append actual "$kernel" >"$work/expect.out" 2>&1
check unmet-expectation 1 $? "$work/expect.out" "expected 'record.cmdline=\"other\"'"

# A line waited for is not enough when an expectation is unmet.
sh "$qemu_boot" --no-image --timeout 60 --log "$work/seen.log" --wait-for "No bootable device." \
  --expect firmware.line=absent >"$work/seen.out" 2>&1
check seen-but-unmet 1 $? "$work/seen.out" "expected 'firmware.line=absent'"

# A text the run must not show fails it, also when it comes with the
# awaited one.
sh "$qemu_boot" --no-image --timeout 60 --log "$work/fail-on.log" --wait-for "No bootable device." \
  --fail-on "No bootable" >"$work/fail-on.out" 2>&1
check failure-text 1 $? "$work/fail-on.out" "fail: found 'No bootable'"

sh "$qemu_boot" --no-image --timeout 2 --log "$work/timeout.log" \
  --wait-for "a line no firmware prints" >"$work/timeout.out" 2>&1
check timeout 2 $? "$work/timeout.out" "timeout after 2s"

sh "$qemu_boot" --firmware nonesuch --no-image >"$work/usage.out" 2>&1
check unknown-firmware 2 $? "$work/usage.out" "unknown firmware"

exit $failed
