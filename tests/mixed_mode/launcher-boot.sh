#!/bin/sh
# Boots an image on 32-bit OVMF through the IA-32 launcher: a FAT volume
# (QEMU's virtual FAT over a work directory) holds the launcher, the image
# as \bootimage.efi, an optional initrd as \initrd.img and a startup.nsh
# that the firmware's shell runs:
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
# --esp-initrd also hands the file to qemu-boot.sh's --initrd check (size and
# CRC-32 in the kernel's report). Other options go to qemu-boot.sh, which
# gives the exit status.
set -u
here=$(cd "$(dirname "$0")" && pwd)
launcher= image= initrd= flags= append=
die() { echo "launcher-boot: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --launcher) launcher=${2-}; shift 2 ;;
    --image) image=${2-}; shift 2 ;;
    --esp-initrd) initrd=${2-}; shift 2 ;;
    --launcher-flags) flags=${2-}; shift 2 ;;
    --append) append=${2-}; shift 2 ;;
    *) break ;;
  esac
done
[ -r "$launcher" ] || die "cannot read launcher '$launcher'"
[ -r "$image" ] || die "cannot read image '$image'"
[ -z "$initrd" ] || [ -r "$initrd" ] || die "cannot read initrd '$initrd'"

esp=$(mktemp -d "${TMPDIR:-/tmp}/launcher-esp.XXXXXX") || die "cannot make the volume directory"
trap 'rm -rf "$esp"' EXIT
cp "$launcher" "$esp/launcher.efi" && cp "$image" "$esp/bootimage.efi" || die "cannot fill the volume"
set -- "$@" --firmware ovmf32 --no-image
if [ -n "$initrd" ]; then
  cp "$initrd" "$esp/initrd.img" || die "cannot fill the volume"
  set -- "$@" --initrd "$initrd"
fi
printf '@echo -off\r\nfs0:\r\n\\launcher.efi %s \\bootimage.efi %s\r\necho mixed-mode-shell-alive\r\n' \
  "$flags" "$append" >"$esp/startup.nsh"

sh "$here/../boot/qemu-boot.sh" "$@" --qemu-arg -drive --qemu-arg "format=raw,file=fat:rw:$esp"
