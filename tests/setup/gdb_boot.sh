#!/bin/sh
# Boots through the QEMU harness with the processor held at one place of the
# 16-bit setup program: QEMU starts stopped with its GDB stub, gdb stops it
# where the setup reaches SYMBOL, runs the given monitor commands, reads the
# registers through the monitor, and lets the boot go on. Every expected text
# must be in that register dump, and the boot must pass.
#
# Usage: gdb_boot.sh QEMU_BOOT SETUP_ELF LOG [--segment S] --at SYMBOL
#          [--monitor COMMAND]... [--register TEXT]... -- harness-arguments...
#   --segment S   the setup's segment (default 0x1000, QEMU's for a 2.15 image)
#   --at SYMBOL   a function of the setup (name as nm -C prints it, up to '(')
#   --at-linear A a linear address instead, such as the 32-bit entry the
#                 setup jumps to
#   --register TEXT
#                 text the monitor's "info registers" shows, where {EXPR} is
#                 replaced by EXPR as eight hex digits; EXPR is shell
#                 arithmetic over numbers and the setup's symbols, such as
#                 "ESP={setup_bss_end+0x400-4}"
#   --save-record FILE
#                 save the bytes of setup_boot_record there to FILE
#   --same-record FILE
#                 the record's bytes there must equal FILE (saved by another
#                 boot with --save-record), byte for byte
set -u
qemu_boot=$1 setup_elf=$2 log=$3
shift 3
segment=0x1000 at= at_linear= monitor_commands= registers= save_record= same_record=
while [ $# -gt 0 ]; do
  case $1 in
    --segment) segment=$2; shift 2 ;;
    --at) at=$2; shift 2 ;;
    --at-linear) at_linear=$2; at=$2; shift 2 ;;
    --monitor) monitor_commands="$monitor_commands
$2"; shift 2 ;;
    --register) registers="$registers
$2"; shift 2 ;;
    --save-record) save_record=$2; shift 2 ;;
    --same-record) same_record=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "gdb_boot: unknown option $1"; exit 2 ;;
  esac
done
command -v gdb >/dev/null 2>&1 || { echo "gdb_boot: gdb is not installed"; exit 2; }

symbol() {  # name -> hex value
  nm -C "$setup_elf" | awk -v name="$1" '{ n = $3; sub(/\(.*/, "", n) } n == name { print $1; exit }'
}
if [ -n "$at_linear" ]; then
  break_at=$(printf '0x%x' $((at_linear)))
else
  offset=$(symbol "$at")
  [ -n "$offset" ] || { echo "gdb_boot: no $at in $setup_elf"; exit 2; }
  break_at=$(printf '0x%x' $((segment * 16 + 0x$offset)))
fi

# The record's bytes go to a file of this run through the monitor.
record_file=
if [ -n "$save_record$same_record" ]; then
  record=$(nm -S "$setup_elf" | awk '$4 == "setup_boot_record" { print $1, $2; exit }')
  [ -n "$record" ] || { echo "gdb_boot: no setup_boot_record in $setup_elf"; exit 2; }
  record_at=$(printf '0x%x' $((segment * 16 + 0x${record% *})))
  record_file=${save_record:-$log.record}
  rm -f "$record_file"
  case $record_file in /*) ;; *) record_file=$(pwd)/$record_file ;; esac
  monitor_commands="$monitor_commands
pmemsave $record_at $((0x${record#* })) \"$record_file\""
fi

# The expected texts with their {EXPR} parts evaluated.
expected=$log.expected
: >"$expected"
old_ifs=$IFS; IFS='
'
for text in $registers; do
  while :; do
    case $text in
      *\{*\}*) ;;
      *) break ;;
    esac
    expression=${text#*\{}; expression=${expression%%\}*}
    for name in $(printf '%s\n' "$expression" | tr -c 'A-Za-z0-9_\n' '\n' | grep -E '^[A-Za-z_]'); do
      value=$(symbol "$name")
      [ -n "$value" ] || { echo "gdb_boot: no symbol $name"; exit 2; }
      expression=$(printf '%s\n' "$expression" | sed "s/\\b$name\\b/0x$value/g")
    done
    value=$(( $expression )) || { echo "gdb_boot: cannot evaluate $expression"; exit 2; }
    text="${text%%\{*}$(printf '%08x' "$value")${text#*\}}"
  done
  printf '%s\n' "$text" >>"$expected"
done
IFS=$old_ifs

gdb_out=$log.gdb
attempt=0
while [ $attempt -lt 3 ]; do
  port=$((20000 + ($$ + attempt * 7919) % 30000))
  # The monitor commands become gdb "monitor" lines.
  script=$log.gdbinit
  {
    echo "target remote 127.0.0.1:$port"
    echo "hbreak *$break_at"
    echo "continue"
    printf '%s\n' "$monitor_commands" | sed -n 's/^\(..*\)$/monitor \1/p'
    echo "monitor info registers"
    echo "delete"
    echo "detach"
  } >"$script"
  sh "$qemu_boot" --log "$log" --qemu-arg -S --qemu-arg -gdb --qemu-arg "tcp:127.0.0.1:$port" "$@" &
  harness=$!
  tries=0
  # The stub listens once QEMU is up; connect until it answers.
  while [ $tries -lt 50 ]; do
    timeout 120 gdb -batch -nx -x "$script" >"$gdb_out" 2>&1
    grep -q "EIP=" "$gdb_out" && break
    kill -0 $harness 2>/dev/null || break
    sleep 0.2
    tries=$((tries + 1))
  done
  wait $harness
  status=$?
  # 2 without a stop: QEMU could not start (the port may be taken).
  if [ $status -ne 2 ] || grep -q "EIP=" "$gdb_out"; then
    break
  fi
  attempt=$((attempt + 1))
done

missing=0
while IFS= read -r text; do
  if ! grep -qF -- "$text" "$gdb_out"; then
    echo "gdb_boot: at $at, '$text' not in the register dump"
    missing=1
  fi
done <"$expected"
if [ $missing = 1 ]; then
  grep -E "^(E[A-Z]{2}|[CDESFG]S |A20|EIP)" "$gdb_out" | tail -n 12
  exit 1
fi
if [ -n "$record_file" ] && [ ! -s "$record_file" ]; then
  echo "gdb_boot: at $at, the record was not saved"
  exit 1
fi
if [ -n "$same_record" ] && ! cmp -s "$same_record" "$record_file"; then
  echo "gdb_boot: at $at, the record differs from $same_record (offset, bytes in octal: there, here):"
  cmp -l "$same_record" "$record_file" | awk '{ printf "  0x%03x %s %s\n", $1 - 1, $2, $3 }' | head -n 40
  exit 1
fi
echo "gdb_boot: stopped at $at ($break_at), boot status $status"
exit $status
