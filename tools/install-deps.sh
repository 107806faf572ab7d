#!/bin/sh
# Installs the packages (apt-get) that building and testing need. Run as root.
set -eu
packages="cmake ninja-build g++ clang lld libgtest-dev libgmock-dev libclang-rt-14-dev
  liblzma-dev xz-utils binutils qemu-system-x86 ovmf ovmf-ia32 sbsigntool openssl
  python3"
# The 32-bit routines of the 32-bit entry are tested as a static 32-bit
# user-mode program.
packages="$packages g++-multilib"
# The setup program's A20 row stops QEMU through its GDB stub.
packages="$packages gdb"
# The UEFI hand-over rows measure into a TPM 2.0 that swtpm emulates.
packages="$packages swtpm swtpm-tools"
# EFI system partitions for the UEFI boot rows.
packages="$packages mtools dosfstools"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
