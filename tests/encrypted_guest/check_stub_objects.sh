#!/bin/sh
# Checks the encrypted-guest stub objects: every global written before the
# image copies itself must sit in .data.preserved (zero-fill is cleared after
# the copy), and nothing may need a load-time relocation (the stub links
# without dynamic relocations).
# Usage: check_stub_objects.sh "obj1;obj2;..." symbol...
set -u
objects=$(echo "$1" | tr ';' ' ')
shift
status=0
for symbol in "$@"; do
    section=$(objdump -t $objects 2>/dev/null | awk -v s="$symbol" '
        $NF == s && $0 !~ /\*UND\*/ { for (i = 2; i < NF; i++) if ($i ~ /^\./ && $i != ".hidden") { print $i; exit } }')
    if [ "$section" != ".data.preserved" ]; then
        echo "$symbol is in '${section:-nowhere}', not in .data.preserved"
        status=1
    fi
done
for object in $objects; do
    absolute=$(readelf -rW "$object" | awk '/^Relocation section/ { debug = ($3 ~ /debug/) } !debug && /R_X86_64_(64|32|32S) / { print }')
    if [ -n "$absolute" ]; then
        echo "$object needs absolute relocations:"
        echo "$absolute"
        status=1
    fi
done
[ $status -eq 0 ] && echo "stub objects: preserved globals in .data.preserved, no absolute relocations"
exit $status
