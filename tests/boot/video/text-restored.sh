#!/bin/sh
# The menu path of the setup's display step, end to end under QEMU: boots
# with vga=ask, dumps text memory while the prompt waits, picks 80x50 from
# the menu (Enter, "1", Enter) and dumps text memory again with the kernel
# holding. The text that was on the screen when the prompt came up must be
# back in the new mode: the rows above the prompt unchanged, the prompt and
# the menu gone, the 25 new rows blank.
#
#   text-restored.sh QEMU_BOOT IMAGE WORK_DIRECTORY
set -u
boot=$1
image=$2
dir=$3
mkdir -p "$dir" || exit 2
before=$dir/before.bin
after=$dir/after.bin
rm -f "$before" "$after"

sh "$boot" --timeout 120 --log "$dir/serial.log" --append "vga=ask earlyprintk=serial" \
  --monitor-after "Press <ENTER>" "pmemsave 0xb8000 4000 \"$before\"" \
  --monitor-after "Press <ENTER>" "sendkey ret" \
  --monitor-after "for additional modes: " "sendkey 1" \
  --monitor-after "for additional modes: 1" "sendkey ret" \
  --final-monitor "pmemsave 0xb8000 8000 \"$after\"" \
  --expect-screen 720x400 \
  --expect record.screen.text_columns=80 \
  --expect record.screen.text_rows=50 \
  --expect record.screen.font_height=8 \
  --expect record.video_mode_request=0x1 \
  "$image" || exit $?

fail() { echo "text-restored: $*"; exit 1; }
[ "$(wc -c <"$before")" -eq 4000 ] || fail "no text memory from the prompt"
[ "$(wc -c <"$after")" -eq 8000 ] || fail "no text memory from the held kernel"

# Rows of 80 cells as text, one line each (attribute bytes dropped).
rows() {  # file, first row, row count
  dd if="$1" bs=160 skip="$2" count="$3" 2>/dev/null | od -An -v -tu1 |
    awk '{ for (i = 1; i <= NF; i++) { if (n % 2 == 0) line = line sprintf("%c", $i); n++
           if (n % 160 == 0) { print line; line = "" } } }'
}

# The row the prompt started on is where the saved cursor was; the setup
# puts the cursor back there and the kernel reports it.
cursor=$(tr -d '\r' <"$dir/serial.log" | sed -n 's/^record\.screen\.cursor=[0-9]*,\([0-9]*\)$/\1/p')
[ -n "$cursor" ] && [ "$cursor" -ge 1 ] && [ "$cursor" -lt 25 ] || fail "cursor row '$cursor'"

rows "$before" "$cursor" 1 | grep -q "Press <ENTER>" || fail "the prompt dump does not show the prompt"
rows "$after" 0 1 | grep -q "SeaBIOS" || fail "row 0 lost the firmware's banner: $(rows "$after" 0 1)"
cmp -s -n $((cursor * 160)) "$before" "$after" || fail "rows above the prompt differ"
if rows "$after" 0 50 | grep -q -e "Press <ENTER>" -e "Resolution:"; then
  fail "the prompt or the menu is still on the screen"
fi
cells=$(dd if="$after" bs=160 skip=25 2>/dev/null | od -An -v -tx1 | tr -s ' \n' '\n\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
[ "$cells" = "07 20 " ] || fail "rows 25-49 are not blank: $cells"
echo "text-restored: pass (cursor row $cursor)"
