#!/bin/sh
# Boots an image under QEMU (TCG) and returns the stand-in kernel's verdict.
#
#   qemu-boot.sh [options] [IMAGE]
#     --firmware seabios|ovmf64|ovmf32|ovmf64-sb|ovmf32-sb|ovmf64-nx|ovmf32-nx
#                         firmware (default seabios).
#                         The image goes to QEMU's own -kernel loader in every
#                         case; OVMF starts it as an EFI application.
#                         ovmf64-sb: 64-bit OVMF with Secure Boot enabled and
#                         the snakeoil key enrolled (q35, SMM, secure flash);
#                         QEMU's -kernel then falls back to the handover entry
#                         ovmf32-sb: 32-bit OVMF with the same Secure Boot
#                         variables (its -kernel always takes the 32-bit
#                         handover entry)
#                         ovmf64-nx, ovmf32-nx: the strict-NX builds (64- and
#                         32-bit) of a newer OVMF, whose memory-attribute
#                         protocol makes pages read-only for real; Secure
#                         Boot build, no keys enrolled (q35, SMM, secure flash)
#     --firmware-dir DIR  the OVMF files' folder (default /usr/share/OVMF;
#                         the -nx builds are not installed there but fetched
#                         by tools/install-deps.sh into the build tree)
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
#                         holds TEXT (for firmware-only boots); repeatable:
#                         pass once every TEXT has appeared
#     --fail-on TEXT      fail as soon as the serial or debug-console output
#                         holds TEXT, e.g. a firmware's processor-exception
#                         report (repeatable)
#     --expect KEY=VALUE  the report must hold this line (repeatable); with
#                         --wait-for, the serial output must hold it as a
#                         whole line once TEXT has appeared
#     --expect-initrd FILE  the reported initrd must be FILE (size and CRC-32)
#                         although FILE is not handed to QEMU as -initrd
#     --expect-text TEXT  the serial output must hold TEXT somewhere
#                         (repeatable; for lines that are not key=value)
#     --qemu-arg ARG      extra QEMU argument (repeatable)
#     --time              run QEMU to its end without watching the output and
#                         print "qemu-boot: wall_ms=N", its wall time
#
#   Booting through the test loader (a boot-protocol loader of our own that
#   QEMU starts through its multiboot loader; the image and the initrd are
#   placed in memory by QEMU's generic loader device):
#     --loader FILE       the test loader (tests/boot/test_loader, flat binary)
#     --entry 32|64       enter bootimage at its 32-bit or 64-bit entry
#     --elf               the image is a kernel proper: place its segments
#                         directly (no decoding) and enter it in 64-bit mode
#     --unpack            decode bootimage's payload and place the kernel
#                         with the image's own unpacker inside the loader,
#                         then enter the kernel as with --elf
#     --stage ADDRESS     where QEMU puts the image (default 0x2000000); the
#                         initrd follows it at the next MiB
#     --loader-arg OPT    a test-loader option (repeatable):
#         load=ADDR         load address of the protected-mode image
#                           (default 0x100000; with --elf the output address)
#         paging=4|5        the loader's page tables for the 64-bit entry
#         tables=low|high   tables below 1 MiB or above 4 GiB
#         record=low|high   record and command line below 1 MiB or above 4 GiB
#         alignment=N       the record's placement_alignment
#         unpack_area=N     the record's unpack_area_size
#         unpack_area_extra=N
#                           N bytes added to the record's unpack_area_size
#         flags=N           bits OR-ed into the record's loader_flags
#         stale             mark the record stale, with leftovers to scrub
#         node_high         a setup node above 4 GiB, outside the loader's map
#         node_loop         a setup-node list that loops
#         efi               EFI-style firmware information ("EL64"): system
#                           table whose configuration table holds the ACPI
#                           root pointer, and a memory map
#         unaccepted=VERSION,UNIT,BASE,BYTES,FILL
#                           (implies efi) an unaccepted-memory table whose
#                           bitmap bytes all hold FILL
#         cc_blob=ADDR      the record's cc_blob_pointer
#         cc_blob_node=ADDR a setup node of type 7 naming ADDR
#         flip=OFFSET       invert one byte of the placed protected-mode image
#         cr4=N             CR4 at the 32-bit entry (default 0)
#         nmi_after=TICKS   (64-bit entry) an NMI TICKS periods of the
#                           1.193182 MHz interval timer after the jump into
#                           the image; with --qemu-arg -icount --qemu-arg
#                           shift=0,sleep=off it lands at the same
#                           instruction every run
#         fill_owed         fill the memory owed to the image past its file
#                           (memory-only part, unpack area) with 0xa5 bytes
#         initrd_in_area    put the initrd at the top of the unpack area
#
#   An EFI system partition (a FAT disk on virtio-blk) for the firmware's own
#   boot manager; with it the image usually goes on the disk, not to -kernel:
#     --esp-boot FILE     the default boot program \EFI\BOOT\BOOTX64.EFI
#     --esp-file NAME=FILE  FILE as NAME (a path with '/' separators; repeatable)
#     --esp-text NAME=TEXT  a file NAME holding TEXT and a line feed (repeatable)
#
#   The QEMU monitor (HMP), for NMIs, screendumps, pmemsave, port access:
#     --monitor-after TEXT COMMAND
#                         send COMMAND to the monitor once TEXT appears in the
#                         serial or debug-console output (repeatable, in order)
#     --expect-halt       with --wait-for: after TEXT appears, the processor
#                         must be halted (HLT=1 in the monitor's "info
#                         registers"), not reset and not still running
#
#   The machine as the boot left it (the command line gets "standin.hold":
#   the stand-in kernel reports its verdict, then holds still until the
#   harness has looked and ends QEMU):
#     --expect-screen WxH the display QEMU shows then (its screendump) is W
#                         pixels wide and H high
#     --final-monitor COMMAND
#                         send COMMAND to the monitor then, e.g. a pmemsave
#                         of text memory (repeatable, in order)
#
#   Devices a UEFI hand-over is checked against:
#     --tpm               a TPM 2.0 on tpm-tis: swtpm with a fresh state,
#                         started before QEMU and stopped when the run ends
#     --rng-file FILE     a virtio RNG that hands out FILE's bytes in order
#     --device SPEC       an extra QEMU device (repeatable)
#     --smbios SPEC       an SMBIOS field, e.g. type=1,product=NAME (repeatable)
#     --screendump FILE   once the stand-in says "standin: framebuffer drawn"
#                         (it draws its bars and, with standin.wait_key on
#                         its command line, waits for a key), save the screen
#                         to FILE (PPM), then press a key
#
# Exit status: 0 pass, 1 fail (verdict=fail, an unmet expectation, or the
# machine stopped without a verdict), 2 timeout or harness error. With an
# initrd, the reported initrd size and CRC-32 must match the file.
#
# Under SeaBIOS the image's own unpack area (its header's unpack_area_size)
# reaches the stand-in kernel as the QEMU firmware configuration file
# opt/standin/image_unpack_area_size.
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
loader=
entry=
elf=0
unpack=0
time_only=0
stage=0x2000000
loader_args=
monitor_steps=
expect_halt=0
expect_screen=
final_steps=
tpm=0
tpm_pid=
wait_also=
esp_boot=
esp_files=
expect_initrd=
expect_texts=
ovmf_dir=/usr/share/OVMF
fail_on=

die() { echo "qemu-boot: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case $1 in
    --firmware) firmware=${2-}; shift 2 ;;
    --firmware-dir) ovmf_dir=${2-}; shift 2 ;;
    --kernel) image=${2-}; shift 2 ;;
    --no-image) no_image=1; shift ;;
    --shim) shim=${2-}; shift 2 ;;
    --initrd) initrd=${2-}; shift 2 ;;
    --append) append=${2-}; shift 2 ;;
    --memory) memory=${2-}; shift 2 ;;
    --cpu) cpu=${2-}; shift 2 ;;
    --timeout) timeout=${2-}; shift 2 ;;
    --log) log=${2-}; shift 2 ;;
    --wait-for) if [ -z "$wait_for" ]; then wait_for=${2-}; else wait_also="$wait_also
${2-}"; fi; shift 2 ;;
    --fail-on) [ -n "${2-}" ] || die "--fail-on needs a text"
      fail_on="$fail_on
${2}"; shift 2 ;;
    --esp-boot) esp_boot=${2-}; shift 2 ;;
    --expect-initrd) expect_initrd=${2-}; shift 2 ;;
    --expect-text) expect_texts="$expect_texts
${2-}"; shift 2 ;;
    --esp-file) esp_files="$esp_files
file	${2-}"; shift 2 ;;
    --esp-text) esp_files="$esp_files
text	${2-}"; shift 2 ;;
    --expect) expects="$expects
${2-}"; shift 2 ;;
    --qemu-arg) extra="$extra
${2-}"; shift 2 ;;
    --loader) loader=${2-}; shift 2 ;;
    --entry) entry=${2-}; shift 2 ;;
    --elf) elf=1; shift ;;
    --unpack) unpack=1; shift ;;
    --time) time_only=1; shift ;;
    --stage) stage=${2-}; shift 2 ;;
    --loader-arg) loader_args="$loader_args ${2-}"; shift 2 ;;
    --monitor-after) [ $# -ge 3 ] || die "--monitor-after needs TEXT and COMMAND"
      monitor_steps="$monitor_steps
${2}	${3}"; shift 3 ;;
    --expect-halt) expect_halt=1; shift ;;
    --expect-screen) expect_screen=${2-}; shift 2 ;;
    --final-monitor) final_steps="$final_steps
${2-}"; shift 2 ;;
    --tpm) tpm=1; shift ;;
    --rng-file) [ -r "${2-}" ] || die "cannot read the RNG file '${2-}'"
      case $2 in *,*) die "the RNG file's path must not contain commas" ;; esac
      extra="$extra
-object
rng-random,filename=$2,id=handover_rng
-device
virtio-rng-pci,rng=handover_rng"; shift 2 ;;
    --device) extra="$extra
-device
${2-}"; shift 2 ;;
    --smbios) extra="$extra
-smbios
${2-}"; shift 2 ;;
    --screendump) [ -n "${2-}" ] || die "--screendump needs a file"
      monitor_steps="$monitor_steps
standin: framebuffer drawn	screendump $2
standin: framebuffer drawn	sendkey ret"; shift 2 ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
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
if [ -n "$entry$loader" ] || [ "$elf$unpack" != 00 ]; then
  [ -n "$loader" ] && [ -r "$loader" ] || die "--entry and --elf need a readable --loader"
  [ -n "$shim" ] && die "--loader and --shim exclude each other"
  [ -n "$image" ] || die "--loader needs an image"
  case $entry in 32|64|'') ;; *) die "bad entry '$entry' (32 or 64)" ;; esac
  case "$image$initrd" in *,*) die "image and initrd paths must not contain commas" ;; esac
fi
[ "$expect_halt" = 0 ] || [ -n "$wait_for" ] || die "--expect-halt needs --wait-for"
hold=0
if [ -n "$expect_screen$final_steps" ]; then
  case $expect_screen in ''|[0-9]*x[0-9]*) ;; *) die "bad screen size '$expect_screen' (WxH)" ;; esac
  [ -z "$wait_for" ] || die "--expect-screen and --final-monitor need the kernel's verdict, not --wait-for"
  [ -n "$image" ] || die "--expect-screen and --final-monitor need an image"
  hold=1
  append="${append:+$append }standin.hold"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qemu-boot.XXXXXX") || die "cannot make a work directory"
# The log outlives the run; the work directory does not.
[ -n "$log" ] || log=$(mktemp "${TMPDIR:-/tmp}/qemu-boot-serial.XXXXXX") || die "cannot make a log file"
debug_log=${log%.log}.debugcon.log
[ "$debug_log" != "$log" ] || debug_log=$log.debugcon
: >"$log" || die "cannot write $log"
: >"$debug_log"

# The TPM: swtpm serves QEMU's emulator backend on a control socket; it
# ends when QEMU hangs up, and in any case when this script does.
if [ "$tpm" = 1 ]; then
  command -v swtpm >/dev/null 2>&1 || die "swtpm is not installed"
  mkdir "$work/tpm" || die "cannot make the TPM's state directory"
  swtpm socket --tpm2 --tpmstate "dir=$work/tpm" --ctrl "type=unixio,path=$work/tpm/ctrl.sock" \
    --terminate --log "file=$work/tpm/swtpm.log" </dev/null >/dev/null 2>&1 &
  tpm_pid=$!
  trap 'kill "$tpm_pid" 2>/dev/null' EXIT
  tries=0
  until [ -S "$work/tpm/ctrl.sock" ]; do
    kill -0 "$tpm_pid" 2>/dev/null || die "swtpm ended before it listened"
    [ $tries -lt 200 ] || die "swtpm did not listen within 20 s"
    tries=$((tries + 1))
    sleep 0.1
  done
  extra="$extra
-chardev
socket,id=handover_tpm_channel,path=$work/tpm/ctrl.sock
-tpmdev
emulator,id=handover_tpm,chardev=handover_tpm_channel
-device
tpm-tis,tpmdev=handover_tpm"
fi

# Positional parameters become the QEMU command line.
set -- qemu-system-x86_64 -accel tcg -cpu "$cpu" -m "$memory" \
  -display none -monitor none -no-reboot -nic none \
  -serial "file:$log" \
  -debugcon "file:$debug_log" -global isa-debugcon.iobase=0x402 \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04

# OVMF: the code and variable files; every build but the plain 64-bit one
# has Secure Boot, which needs SMM and a secure flash.
code= vars= secure=yes
case $firmware in
  seabios) ;;
  ovmf64) code=OVMF_CODE_4M.fd vars=OVMF_VARS_4M.fd secure=no ;;
  ovmf32) code=OVMF32_CODE_4M.secboot.fd vars=OVMF32_VARS_4M.fd ;;
  # Secure Boot on, with the package's snakeoil test key as PK and KEK.
  ovmf64-sb) code=OVMF_CODE_4M.snakeoil.fd vars=OVMF_VARS_4M.snakeoil.fd ;;
  ovmf32-sb) code=OVMF32_CODE_4M.secboot.fd vars=OVMF_VARS_4M.snakeoil.fd ;;
  ovmf64-nx) code=OVMF_CODE_4M.secboot.strictnx.fd vars=OVMF_VARS_4M.fd ;;
  ovmf32-nx) code=OVMF32_CODE_4M.secboot.strictnx.fd vars=OVMF32_VARS_4M.fd ;;
  *) die "unknown firmware '$firmware'" ;;
esac
if [ -n "$code" ]; then
  code=$ovmf_dir/$code vars=$ovmf_dir/$vars
  if ! [ -r "$code" ] || ! [ -r "$vars" ]; then
    case $firmware in
      *-nx) die "firmware $code or $vars is missing: tools/install-deps.sh FOLDER fetches the -nx builds, then --firmware-dir FOLDER/usr/share/OVMF" ;;
      *) die "firmware $code or $vars is missing" ;;
    esac
  fi
  if [ "$secure" = yes ]; then
    set -- "$@" -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
  else
    set -- "$@" -machine q35
  fi
  cp "$vars" "$work/vars.fd" || die "cannot copy $vars"
  set -- "$@" -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code" \
    -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd"
fi

# Under SeaBIOS the image runs its protected-mode entries, which take the
# larger of the record's unpack area and the image's own. The stand-in
# kernel learns the image's own (the header's unpack_area_size) from QEMU's
# firmware configuration device, to check the initrd against that area.
if [ "$firmware" = seabios ] && [ -n "$image" ] && [ "$elf$unpack" = 00 ] &&
   [ "$(dd if="$image" bs=1 skip=514 count=4 2>/dev/null)" = HdrS ]; then
  dd if="$image" of="$work/unpack_area_size" bs=1 skip=608 count=4 2>/dev/null ||
    die "cannot read the image's unpack area"
  set -- "$@" -fw_cfg "name=opt/standin/image_unpack_area_size,file=$work/unpack_area_size"
fi

if [ -n "$loader" ]; then
  # The image at the stage address, the initrd at the next MiB after it;
  # the loader learns both from its options.
  image_size=$(wc -c <"$image" | tr -d ' ')
  args="image=$stage,$image_size"
  set -- "$@" -kernel "$loader" -device "loader,file=$image,addr=$stage,force-raw=on"
  if [ -n "$initrd" ]; then
    initrd_size=$(wc -c <"$initrd" | tr -d ' ')
    initrd_stage=$(( (stage + image_size + 0x1fffff) / 0x100000 * 0x100000 ))
    args="$args initrd=$initrd_stage,$initrd_size"
    set -- "$@" -device "loader,file=$initrd,addr=$initrd_stage,force-raw=on"
  fi
  [ -z "$entry" ] || args="$args entry=$entry"
  [ "$elf" = 0 ] || args="$args elf"
  [ "$unpack" = 0 ] || args="$args unpack"
  set -- "$@" -append "$args$loader_args -- $append"
  append=
elif [ -n "$shim" ]; then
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

# The EFI system partition: a FAT image sized for its files.
if [ -n "$esp_boot$esp_files" ]; then
  command -v mkfs.vfat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 ||
    die "the EFI system partition needs mkfs.vfat and mtools"
  esp=$work/esp.img
  esp_kib=16384
  old_ifs=$IFS; IFS='
'
  for entry in $esp_files; do
    kind=${entry%%	*}; spec=${entry#*	}
    [ "$kind" = file ] || continue
    src=${spec#*=}
    [ -r "$src" ] || die "cannot read ESP file $src"
    esp_kib=$(( esp_kib + $(wc -c <"$src") / 1024 + 64 ))
  done
  IFS=$old_ifs
  [ -z "$esp_boot" ] || esp_kib=$(( esp_kib + $(wc -c <"$esp_boot") / 1024 + 64 ))
  mkfs.vfat -C -n ESP "$esp" "$esp_kib" >/dev/null || die "cannot make the ESP image"
  esp_put() {  # source file, name inside the ESP
    dir=
    rest=${2%/*}
    [ "$rest" = "$2" ] && rest=
    old=$IFS; IFS=/
    for part in $rest; do
      dir="$dir/$part"
      mmd -i "$esp" "::$dir" 2>/dev/null
    done
    IFS=$old
    mcopy -o -i "$esp" "$1" "::/$2" || die "cannot copy $1 to the ESP"
  }
  [ -z "$esp_boot" ] || esp_put "$esp_boot" EFI/BOOT/BOOTX64.EFI
  old_ifs=$IFS; IFS='
'
  for entry in $esp_files; do
    kind=${entry%%	*}; spec=${entry#*	}
    name=${spec%%=*}
    if [ "$kind" = file ]; then
      esp_put "${spec#*=}" "$name"
    else
      printf '%s\n' "${spec#*=}" >"$work/esp-text"
      esp_put "$work/esp-text" "$name"
    fi
  done
  IFS=$old_ifs
  set -- "$@" -drive "if=none,id=esp,format=raw,file=$esp" -device virtio-blk-pci,drive=esp
fi
if [ -n "$extra" ]; then
  old_ifs=$IFS; IFS='
'
  # shellcheck disable=SC2086
  set -- "$@" $extra
  IFS=$old_ifs
fi

# The monitor on two FIFOs (QEMU opens both read-write, so neither side
# blocks); its answers are drained into a file.
monitor_log=$work/monitor.log
if [ -n "$monitor_steps" ] || [ "$expect_halt" = 1 ] || [ "$hold" = 1 ]; then
  mkfifo "$work/monitor.in" "$work/monitor.out" || die "cannot make the monitor's FIFOs"
  set -- "$@" -monitor "pipe:$work/monitor"
fi

echo "qemu-boot: serial log: $log"
if [ "$time_only" = 1 ]; then
  # Nothing watches the output, so the wall time is QEMU's alone.
  start=$(date +%s%N)
  timeout "$timeout" "$@" </dev/null >"$work/qemu.out" 2>&1
  status=$?
  end=$(date +%s%N)
  echo "qemu-boot: wall_ms=$(( (end - start) / 1000000 ))"
  rm -rf "$work"
  case $status in
    33) exit 0 ;;
    124) echo "qemu-boot: timeout after ${timeout}s"; exit 2 ;;
    *) echo "qemu-boot: no pass verdict (QEMU status $status)"; exit 1 ;;
  esac
fi
"$@" </dev/null >"$work/qemu.out" 2>&1 &
pid=$!
if [ -p "$work/monitor.out" ]; then
  cat "$work/monitor.out" >"$monitor_log" &
fi

monitor() {  # command
  printf '%s\n' "$1" >"$work/monitor.in"
}

# Sends the next monitor step whose text has appeared; one per call, in order.
next_monitor_step() {
  [ -n "$monitor_steps" ] || return
  step=$(printf '%s\n' "$monitor_steps" | sed -n '2p')
  [ -n "$step" ] || { monitor_steps=; return; }
  step_text=${step%%	*}
  if grep -qF -- "$step_text" "$log" "$debug_log" 2>/dev/null; then
    monitor "${step#*	}"
    monitor_steps=$(printf '%s\n' "$monitor_steps" | sed '2d')
  fi
}

# After the wait-for text: the processor must halt and stay halted.
processor_halted() {
  tries=0
  while [ $tries -lt 50 ]; do
    monitor "info registers"
    sleep 0.2
    if grep -aq "HLT=1" "$monitor_log" 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries + 1))
  done
  return 1
}
# Every --wait-for text has appeared in the output.
all_waited_for_seen() {
  grep -qF -- "$wait_for" "$log" "$debug_log" 2>/dev/null || return 1
  [ -n "$wait_also" ] || return 0
  old=$IFS; IFS='
'
  for text in $wait_also; do
    if ! grep -qF -- "$text" "$log" "$debug_log" 2>/dev/null; then IFS=$old; return 1; fi
  done
  IFS=$old
}
# Prints the first --fail-on text the output holds; false if none.
failure_text_seen() {
  old=$IFS; IFS='
'
  for text in $fail_on; do
    if grep -qF -- "$text" "$log" "$debug_log" 2>/dev/null; then
      IFS=$old; printf '%s' "$text"; return 0
    fi
  done
  IFS=$old
  return 1
}
# Once the held kernel's verdict is in: the final monitor steps, the
# screendump, then the end of QEMU. The monitor answers in order, so "quit"
# runs only after the dumps are written.
screen_file=$work/screen.ppm
held_machine_done() {
  grep -aq '^verdict=' "$log" 2>/dev/null || return 1
  old_ifs=$IFS; IFS='
'
  for step in $final_steps; do
    monitor "$step"
  done
  IFS=$old_ifs
  [ -z "$expect_screen" ] || monitor "screendump \"$screen_file\""
  monitor "quit"
  wait "$pid" 2>/dev/null
  return 0
}

start=$(date +%s)
result=
# Each way the run ends sets the result and takes one more turn, so that a
# failure text that came with the end still counts.
while :; do
  if [ -n "$fail_on" ] && failure_text_seen >/dev/null; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    result=failure_text
    break
  fi
  [ -z "$result" ] || break
  next_monitor_step
  if [ "$hold" = 1 ] && [ -z "$monitor_steps" ] && held_machine_done; then
    result=held
    continue
  fi
  if [ -n "$wait_for" ] && all_waited_for_seen; then
    result=seen
    if [ "$expect_halt" = 1 ] && ! processor_halted; then
      result=running
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    continue
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    result=$?
    continue
  fi
  if [ $(( $(date +%s) - start )) -ge "$timeout" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    result=timeout
    continue
  fi
  sleep 0.2
done

finish() {  # status, message
  echo "qemu-boot: $2"
  echo "qemu-boot: serial log: $log"
  rm -rf "$work"
  exit "$1"
}

# Each --expect line must be a whole line of the file; sets missing=1 and
# names each one that is not.
check_expectations() {  # file
  old_ifs=$IFS; IFS='
'
  for line in $expects; do
    if ! grep -qFx -- "$line" "$1"; then
      key=${line%%=*}
      echo "qemu-boot: expected '$line', found: $(grep -F -- "$key=" "$1" | head -n 3)"
      missing=1
    fi
  done
  for text in $expect_texts; do
    if ! grep -qF -- "$text" "$1"; then
      echo "qemu-boot: expected the text '$text'"
      missing=1
    fi
  done
  IFS=$old_ifs
}
missing=0

if [ "$result" = failure_text ]; then
  tail -n 20 "$log"
  finish 1 "fail: found '$(failure_text_seen)'"
fi
if [ "$result" = seen ]; then
  tr -d '\r' <"$log" >"$work/serial"
  check_expectations "$work/serial"
  [ "$missing" = 0 ] || finish 1 "fail: found '$wait_for' but not every expected line"
  if [ "$expect_halt" = 1 ]; then
    finish 0 "pass: found '$wait_for' and the processor halted"
  fi
  finish 0 "pass: found '$wait_for'"
fi
if [ "$result" = running ]; then
  tail -n 5 "$log"
  finish 1 "fail: found '$wait_for' but the processor did not halt"
fi
if [ "$result" = timeout ]; then
  tail -n 5 "$log"
  finish 2 "timeout after ${timeout}s"
fi
if [ -n "$wait_for" ]; then
  cat "$work/qemu.out"
  finish 2 "QEMU ended (status $result) before '$wait_for' appeared"
fi

report=$work/report
tr -d '\r' <"$log" >"$report"
verdict=$(grep '^verdict=' "$report" | tail -n 1)
case $result in
  33|35|0|held) ;;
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

if [ -n "$expect_screen" ]; then
  # A binary PPM starts "P6", width, height, maximum value, blank-separated.
  size=$( (head -c 32 "$screen_file" 2>/dev/null | tr -s ' \n\t\r' '  ' | cut -d' ' -f2,3 | tr ' ' x) )
  if [ "$size" != "$expect_screen" ]; then
    echo "qemu-boot: expected a screen of $expect_screen, found '${size:-no screendump}'"
    missing=1
  fi
fi
[ -n "$initrd" ] || initrd=$expect_initrd
if [ -n "$initrd" ]; then
  size=$(wc -c <"$initrd" | tr -d ' ')
  # The gzip trailer holds the CRC-32 of the uncompressed data (little-endian).
  crc=$(gzip -c <"$initrd" | tail -c 8 | od -An -tu4 -N4 | tr -d ' ')
  expects="$expects
record.initrd_size=$size
record.initrd_crc32=$(printf '0x%x' "$crc")"
fi
check_expectations "$report"
[ "$missing" = 0 ] || finish 1 "fail: unmet expectations"
finish 0 "pass"
