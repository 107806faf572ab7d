#!/bin/sh
# Checks the freestanding objects of the runtime for what the stub link
# cannot tolerate:
#  - the copy, fill and string routines calling a C-library-named routine
#    (the compiler turning a byte loop into a call of itself);
#  - absolute relocations outside debug information (the stub links with no
#    dynamic relocations) and global constructors;
#  - undefined symbols beyond the few the runtime takes from its neighbours.
# Usage: check_stub_objects.sh OBJECT...
set -u
status=0
fail() { echo "check_stub_objects: $*"; status=1; }

c_names='memset|memmove|memcpy|bcmp|strlen|strnlen|strcmp|strncmp|strstr|strchr'
allowed_undefined='memmove boot_record_ptr report_warning uart_write_char cpu_pause cpu_halt port_in8 port_out8 port_out16'

for obj in "$@"; do
  [ -f "$obj" ] || { fail "missing object $obj"; continue; }
  name=$(basename "$obj")

  case "$name" in
    string.cpp.o|string.cpp.obj)
      # Calls or jumps to the start of a C-named routine, resolved or through
      # a relocation.
      hits=$(objdump -dr --no-show-raw-insn "$obj" |
        grep -E "((call|jmp)[a-z]*[[:space:]]+[0-9a-f]+ <($c_names)>)|(R_X86_64_(PLT32|PC32)[[:space:]]+($c_names)(-0x4)?\$)")
      [ -z "$hits" ] || fail "$name calls a C-named routine:
$hits"
      ;;
  esac

  absolute=$(readelf -rW "$obj" | awk '
    /^Relocation section/ { sec = $3; gsub(/\047/, "", sec); next }
    sec !~ /^\.rela\.debug/ && $3 ~ /^R_X86_64_(64|32|32S)$/ { print sec ": " $0 }')
  [ -z "$absolute" ] || fail "$name has absolute relocations:
$absolute"

  if readelf -SW "$obj" | grep -qE '\.(init_array|ctors)'; then
    fail "$name has global constructors"
  fi

  for sym in $(nm -uC "$obj" | sed -e 's/^ *U //' -e 's/(.*//'); do
    case " $allowed_undefined " in
      *" $sym "*) ;;
      *) fail "$name needs undefined symbol $sym" ;;
    esac
  done
done
[ $status -eq 0 ] && echo "check_stub_objects: $# objects clean"
exit $status
