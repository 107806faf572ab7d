#!/bin/sh
# Boots with the harness, then checks the stand-in's report against an
# outside computation (check_handover.py).
#
#   handover-row.sh QEMU_BOOT LOG CHECK [CHECK_ARG...] -- [QEMU_BOOT_ARG...]
#
# The serial log goes to LOG and is the first argument of the check; the
# row passes only when the boot passes and the check holds.
set -u
[ $# -ge 3 ] || { echo "handover-row: QEMU_BOOT LOG CHECK [ARG...] -- [BOOT ARG...]" >&2; exit 2; }
qemu_boot=$1
log=$2
check=$3
shift 3
check_args=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  check_args="$check_args
$1"
  shift
done
[ $# -gt 0 ] || { echo "handover-row: no -- before the boot's arguments" >&2; exit 2; }
shift
sh "$qemu_boot" --log "$log" "$@" || exit $?
old_ifs=$IFS; IFS='
'
# shellcheck disable=SC2086
set -- $check_args
IFS=$old_ifs
case $check in
  screen) exec python3 "$(dirname "$0")/check_handover.py" "$check" "$@" ;;
  *) exec python3 "$(dirname "$0")/check_handover.py" "$check" "$log" "$@" ;;
esac
