#!/bin/sh
# Boots an image on 32-bit OVMF through the IA-32 launcher. The harness's EFI
# system partition holds the launcher, the image as \bootimage.efi, an
# optional initrd as \initrd.img and a startup.nsh that the firmware's shell
# runs:
#
#   \launcher.efi [LAUNCHER FLAGS] \bootimage.efi [KERNEL COMMAND LINE]
#   echo mixed-mode-shell-alive
#
# so a launch that comes back shows the shell still working.
#
#   launcher-boot.sh --launcher FILE --image FILE [--esp-initrd FILE]
#                    [--launcher-flags TEXT] [--append TEXT]
#                    [qemu-boot.sh options...]
#
# --esp-initrd also makes qemu-boot.sh check that the kernel reports that
# file as its initrd (size and CRC-32). Other options, before or after these,
# go to qemu-boot.sh, which gives the exit status.
set -u
here=$(cd "$(dirname "$0")" && pwd)
launcher= image= initrd= flags= append=
die() { echo "launcher-boot: $*" >&2; exit 2; }
# Our options may stand anywhere; every other word goes to qemu-boot.sh in
# its order.
count=$#
while [ "$count" -gt 0 ]; do
  case $1 in
    --launcher) launcher=${2-}; shift 2; count=$((count - 2)) ;;
    --image) image=${2-}; shift 2; count=$((count - 2)) ;;
    --esp-initrd) initrd=${2-}; shift 2; count=$((count - 2)) ;;
    --launcher-flags) flags=${2-}; shift 2; count=$((count - 2)) ;;
    --append) append=${2-}; shift 2; count=$((count - 2)) ;;
    *) set -- "$@" "$1"; shift; count=$((count - 1)) ;;
  esac
done
[ -r "$launcher" ] || die "cannot read launcher '$launcher'"
[ -r "$image" ] || die "cannot read image '$image'"
[ -z "$initrd" ] || [ -r "$initrd" ] || die "cannot read initrd '$initrd'"

script=$(mktemp "${TMPDIR:-/tmp}/startup-nsh.XXXXXX") || die "cannot make the shell script"
trap 'rm -f "$script"' EXIT
printf '@echo -off\r\nfs0:\r\n\\launcher.efi %s \\bootimage.efi %s\r\necho mixed-mode-shell-alive\r\n' \
  "$flags" "$append" >"$script"
set -- --firmware ovmf32 --no-image --esp-file "launcher.efi=$launcher" \
  --esp-file "bootimage.efi=$image" --esp-file "startup.nsh=$script" "$@"
[ -z "$initrd" ] || set -- --esp-file "initrd.img=$initrd" --expect-initrd "$initrd" "$@"
sh "$here/../boot/qemu-boot.sh" "$@"
