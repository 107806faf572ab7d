#!/bin/sh
# Boots an image under QEMU (TCG) and returns the stand-in kernel's verdict.
#
#   qemu-boot.sh [options] [IMAGE]
#     --firmware seabios|ovmf64|ovmf32  firmware (default seabios). The image
#                         goes to QEMU's own -kernel loader in every case;
#                         OVMF starts it as an EFI application.
#     --kernel FILE       the image (same as IMAGE)
#     --no-image          boot the firmware alone
#     --shim FILE         multiboot shim: QEMU loads FILE with -kernel and the
#                         image (and initrd) as modules
#     --initrd FILE       initrd for the image
#     --append TEXT       kernel command line
#     --memory SIZE       guest memory (default 512M)
#     --cpu MODEL         processor model (default max)
#     --timeout SECONDS   give up after this long (default 120)
#     --log FILE          serial log (default: a new file under $TMPDIR)
#     --wait-for TEXT     pass as soon as the serial or debug-console output
#                         holds TEXT (for firmware-only boots) and the
#                         expectations hold
#     --expect KEY=VALUE  the report must hold this line (repeatable)
#     --qemu-arg ARG      extra QEMU argument (repeatable)
#
# Exit status: 0 pass, 1 fail (verdict=fail, an unmet expectation, or the
# machine stopped without a verdict), 2 timeout or harness error. With an
# initrd, the reported initrd size and CRC-32 must match the file.
#
# The stand-in kernel leaves through QEMU's isa-debug-exit device: it writes
# 0x10 (pass) or 0x11 (fail), which QEMU turns into exit status 33 or 35.
set -u

firmware=seabios
image=
no_image=0
shim=
initrd=
append=
memory=512M
cpu=max
timeout=120
log=
wait_for=
expects=
extra=

die() { echo "qemu-boot: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case $1 in
    --firmware) firmware=${2-}; shift 2 ;;
    --kernel) image=${2-}; shift 2 ;;
    --no-image) no_image=1; shift ;;
    --shim) shim=${2-}; shift 2 ;;
    --initrd) initrd=${2-}; shift 2 ;;
    --append) append=${2-}; shift 2 ;;
    --memory) memory=${2-}; shift 2 ;;
    --cpu) cpu=${2-}; shift 2 ;;
    --timeout) timeout=${2-}; shift 2 ;;
    --log) log=${2-}; shift 2 ;;
    --wait-for) wait_for=${2-}; shift 2 ;;
    --expect) expects="$expects
${2-}"; shift 2 ;;
    --qemu-arg) extra="$extra
${2-}"; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) image=$1; shift ;;
  esac
done

command -v qemu-system-x86_64 >/dev/null 2>&1 || die "qemu-system-x86_64 is not installed"
[ "$no_image" = 1 ] || [ -n "$image" ] || die "no image given (or --no-image)"
[ -z "$image" ] || [ -r "$image" ] || die "cannot read image $image"
[ -z "$shim" ] || [ -r "$shim" ] || die "cannot read shim $shim"
[ -z "$initrd" ] || [ -r "$initrd" ] || die "cannot read initrd $initrd"
case $timeout in ''|*[!0-9]*) die "bad timeout '$timeout'" ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/qemu-boot.XXXXXX") || die "cannot make a work directory"
# The log outlives the run; the work directory does not.
[ -n "$log" ] || log=$(mktemp "${TMPDIR:-/tmp}/qemu-boot-serial.XXXXXX") || die "cannot make a log file"
debug_log=${log%.log}.debugcon.log
[ "$debug_log" != "$log" ] || debug_log=$log.debugcon
: >"$log" || die "cannot write $log"
: >"$debug_log"

# Positional parameters become the QEMU command line.
set -- qemu-system-x86_64 -accel tcg -cpu "$cpu" -m "$memory" \
  -display none -monitor none -no-reboot -nic none \
  -serial "file:$log" \
  -debugcon "file:$debug_log" -global isa-debugcon.iobase=0x402 \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04

ovmf_dir=/usr/share/OVMF
case $firmware in
  seabios) ;;
  ovmf64|ovmf32)
    if [ "$firmware" = ovmf64 ]; then
      code=$ovmf_dir/OVMF_CODE_4M.fd; vars=$ovmf_dir/OVMF_VARS_4M.fd
      set -- "$@" -machine q35
    else
      code=$ovmf_dir/OVMF32_CODE_4M.secboot.fd; vars=$ovmf_dir/OVMF32_VARS_4M.fd
      # The 32-bit build has Secure Boot, which needs SMM and a secure flash.
      set -- "$@" -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
    fi
    [ -r "$code" ] && [ -r "$vars" ] || die "firmware $code or $vars is missing"
    cp "$vars" "$work/vars.fd" || die "cannot copy $vars"
    set -- "$@" -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code" \
      -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd"
    ;;
  *) die "unknown firmware '$firmware'" ;;
esac

if [ -n "$shim" ]; then
  [ -n "$image" ] || die "--shim needs an image"
  case "$image$initrd" in *,*) die "multiboot module paths must not contain commas" ;; esac
  modules=$image
  [ -z "$initrd" ] || modules="$modules,$initrd"
  set -- "$@" -kernel "$shim" -initrd "$modules"
elif [ -n "$image" ]; then
  set -- "$@" -kernel "$image"
  [ -z "$initrd" ] || set -- "$@" -initrd "$initrd"
fi
[ -z "$append" ] || set -- "$@" -append "$append"
if [ -n "$extra" ]; then
  old_ifs=$IFS; IFS='
'
  # shellcheck disable=SC2086
  set -- "$@" $extra
  IFS=$old_ifs
fi

echo "qemu-boot: serial log: $log"
"$@" </dev/null >"$work/qemu.out" 2>&1 &
pid=$!
start=$(date +%s)
result=
while :; do
  if [ -n "$wait_for" ] && grep -qF -- "$wait_for" "$log" "$debug_log" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    result=seen
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    result=$?
    break
  fi
  if [ $(( $(date +%s) - start )) -ge "$timeout" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    result=timeout
    break
  fi
  sleep 0.2
done

finish() {  # status, message
  echo "qemu-boot: $2"
  echo "qemu-boot: serial log: $log"
  rm -rf "$work"
  exit "$1"
}

# Every --expect line must be a whole line of the serial output.
check_expectations() {
  missing=0
  old_ifs=$IFS; IFS='
'
  for line in $expects; do
    if ! grep -qFx -- "$line" "$report"; then
      key=${line%%=*}
      echo "qemu-boot: expected '$line', found: $(grep -F -- "$key=" "$report" | head -n 3)"
      missing=1
    fi
  done
  IFS=$old_ifs
  [ "$missing" = 0 ] || finish 1 "fail: unmet expectations"
}

report=$work/report
tr -d '\r' <"$log" >"$report"

if [ "$result" = seen ]; then
  check_expectations
  finish 0 "pass: found '$wait_for'"
fi
if [ "$result" = timeout ]; then
  tail -n 5 "$log"
  finish 2 "timeout after ${timeout}s"
fi
if [ -n "$wait_for" ]; then
  cat "$work/qemu.out"
  finish 2 "QEMU ended (status $result) before '$wait_for' appeared"
fi

verdict=$(grep '^verdict=' "$report" | tail -n 1)
case $result in
  33|35|0) ;;
  *) cat "$work/qemu.out"; finish 2 "QEMU failed (status $result)" ;;
esac
if [ "$result" = 0 ] || [ -z "$verdict" ]; then
  tail -n 20 "$report"
  finish 1 "fail: the machine stopped without a verdict (QEMU status $result)"
fi
if [ "$result" = 35 ] || [ "$verdict" != "verdict=pass" ]; then
  grep -E '^(fail|exception\.)' "$report"
  finish 1 "fail: $verdict (QEMU status $result)"
fi

if [ -n "$initrd" ]; then
  size=$(wc -c <"$initrd" | tr -d ' ')
  # The gzip trailer holds the CRC-32 of the uncompressed data (little-endian).
  crc=$(gzip -c <"$initrd" | tail -c 8 | od -An -tu4 -N4 | tr -d ' ')
  expects="$expects
record.initrd_size=$size
record.initrd_crc32=$(printf '0x%x' "$crc")"
fi
check_expectations
finish 0 "pass"
