#!/bin/sh
# Boots bootimage with A20 turned off just before the setup's A20 step: QEMU
# starts stopped with its GDB stub; gdb stops the processor where the setup
# enters a20_gate_open, the monitor writes 0 to the fast A20 gate (port
# 0x92) and checks that the line reads off, and the boot goes on. It must
# reach the stand-in kernel's pass: the setup turned A20 back on.
# Usage: a20_off_boot.sh QEMU_BOOT SETUP_ELF LOG harness-arguments... IMAGE
set -u
qemu_boot=$1 setup_elf=$2 log=$3
shift 3
command -v gdb >/dev/null 2>&1 || { echo "a20_off_boot: gdb is not installed"; exit 2; }

offset=$(nm -C "$setup_elf" | awk '$3 == "a20_gate_open(a20_effort" { print $1 }')
[ -n "$offset" ] || { echo "a20_off_boot: no a20_gate_open in $setup_elf"; exit 2; }
# QEMU's loader puts a 2.15 image's setup at segment 0x1000.
break_at=$(printf '0x%x' $((0x10000 + 0x$offset)))

attempt=0
while [ $attempt -lt 3 ]; do
  port=$((20000 + ($$ + attempt * 7919) % 30000))
  sh "$qemu_boot" --log "$log" --qemu-arg -S --qemu-arg -gdb --qemu-arg "tcp:127.0.0.1:$port" "$@" &
  harness=$!
  gdb_out=$log.gdb
  tries=0
  # The stub listens once QEMU is up; connect until it answers.
  while [ $tries -lt 50 ]; do
    timeout 120 gdb -batch -nx \
      -ex "target remote 127.0.0.1:$port" \
      -ex "hbreak *$break_at" \
      -ex "continue" \
      -ex "monitor o /b 0x92 0" \
      -ex "monitor info registers" \
      -ex "delete" \
      -ex "detach" >"$gdb_out" 2>&1
    grep -q "EIP=" "$gdb_out" && break
    kill -0 $harness 2>/dev/null || break
    sleep 0.2
    tries=$((tries + 1))
  done
  wait $harness
  status=$?
  # 2: QEMU could not start (the port may be taken); try another port.
  if [ $status -ne 2 ] || grep -q "EIP=" "$gdb_out"; then
    break
  fi
  attempt=$((attempt + 1))
done

if ! grep -q "A20=0" "$gdb_out"; then
  cat "$gdb_out"
  echo "a20_off_boot: A20 was not off at a20_gate_open"
  exit 1
fi
echo "a20_off_boot: A20 off at $break_at, boot status $status"
exit $status
