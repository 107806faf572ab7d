#!/bin/sh
# Installs the packages (apt-get) that building and testing need. Run as root.
#
#   install-deps.sh [FIRMWARE_CACHE]
#
# With FIRMWARE_CACHE, also fetches the newer OVMF builds (suite trixie,
# whose strict-NX builds offer a memory-attribute protocol) without
# installing them: their packages are unpacked into FIRMWARE_CACHE, and the
# fetch is skipped when it already holds the firmware files.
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

[ $# -gt 0 ] || exit 0
cache=$1
suite=trixie
firmware_files="OVMF_CODE_4M.secboot.strictnx.fd OVMF_VARS_4M.fd
  OVMF32_CODE_4M.secboot.strictnx.fd OVMF32_VARS_4M.fd"
cached=yes
for f in $firmware_files; do
  [ -r "$cache/usr/share/OVMF/$f" ] || cached=no
done
[ "$cached" = no ] || exit 0

# The archive is the one this machine's apt takes its own release from: the
# first enabled binary source with a plain suite name (not -security,
# -updates or a flat "./"), with its signed-by key if it names one. Both
# source formats count: one-line lists and deb822 stanzas.
archive=$(
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '{ sub(/#.*/, "") }
           $1 == "deb" {
             signed = ""; i = 2
             if ($2 ~ /^\[/) {
               for (; i <= NF; i++) {
                 if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                 if ($i ~ /\]$/) { i++; break }
               }
             }
             if ($(i + 1) ~ /^[a-z]+$/) { print $i "\t" signed; exit }
           }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'BEGIN { RS = ""; FS = "\n" }
           {
             types = ""; uris = ""; suites = ""; signed = ""; enabled = "yes"
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^[ \t#]/ || $i !~ /:/) continue
               key = tolower($i); sub(/:.*/, "", key)
               value = $i; sub(/^[^:]*:[ \t]*/, "", value)
               if (key == "types") types = value
               else if (key == "uris") uris = value
               else if (key == "suites") suites = value
               else if (key == "signed-by") signed = value
               else if (key == "enabled") enabled = tolower(value)
             }
             if (enabled == "no" || (" " types " ") !~ / deb /) next
             n = split(suites, list, /[ \t]+/)
             for (j = 1; j <= n; j++)
               if (list[j] ~ /^[a-z]+$/) { split(uris, uri, /[ \t]+/); print uri[1] "\t" signed; exit }
           }'
  } | head -n 1)
uri=$(printf '%s' "$archive" | cut -f1)
signed=$(printf '%s' "$archive" | cut -f2)
[ -n "$uri" ] || { echo "install-deps: no archive address in the apt sources" >&2; exit 1; }

# Private apt state: the system's package lists and cache stay untouched.
work=$(mktemp -d "${TMPDIR:-/tmp}/firmware-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
printf 'deb %s%s %s main\n' "${signed:+[signed-by=$signed] }" "$uri" "$suite" >"$work/sources.list"
# apt downloads as its own unprivileged user where it has one.
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
  chmod 755 "$work"
  chown -R _apt "$work/lists" "$work/cache" "$work/debs"
fi
apt_private() {
  apt-get -q -o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" \
    -o APT::Get::List-Cleanup=0 "$@"
}
# apt's own last words name a missing release or package, not what failed
# for us: end with a line that says so.
fetch_failed() {
  echo "install-deps: could not fetch the newer firmware packages (ovmf, ovmf-ia32 of $suite) from $uri;" \
    "the strict-NX boot rows need them" >&2
  exit 1
}
apt_private update || fetch_failed
(cd "$work/debs" && apt_private download "ovmf/$suite" "ovmf-ia32/$suite") || fetch_failed
mkdir -p "$cache"
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$cache"
done
for f in $firmware_files; do
  [ -r "$cache/usr/share/OVMF/$f" ] || { echo "install-deps: the packages hold no $f" >&2; exit 1; }
done
