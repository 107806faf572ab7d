#!/bin/sh
# Reads the linked stub with objdump and checks the register contract of the
# mixed-mode code, which no 64-bit test can see break: across the 32-bit
# firmware call only the low halves of the legacy registers survive.
#
#   call_fw32: RBX, RBP and R12-R15 are each pushed before the far call and
#     popped after it, in reverse order, before the return; after the far
#     call the stack pointer and the result are zero-extended
#     (mov %esp,%esp; mov %eax,%eax) before anything else uses them.
#   mixed_mode_enter64: the stack pointer and the three arguments (EDI, ESI,
#     EDX) are zero-extended before efi_stub_entry is called.
#   fw32_call_landing: every MOV to CR0 either clears paging (an AND with
#     0x7fffffff right before it) or is followed by a branch: leaving IA-32e
#     mode, the MOV that turns on the firmware's paging must be.
#
#   check-gate-registers.sh STUB_ELF
set -u
stub=$1
failed=0
fail() { echo "FAIL $*"; failed=1; }

# Instructions of one function, one per line, without addresses; a second
# argument is objdump's -M option (i386 for the 32-bit code).
instructions() {
  objdump -d ${2:+-M "$2"} --no-show-raw-insn --disassemble="$1" "$stub" |
    sed -n 's/^ *[0-9a-f]*:[[:space:]]*//p' | sed 's/[[:space:]]\{1,\}/ /g; s/ *#.*//; s/ *$//'
}

gate=$(instructions call_fw32)
[ -n "$gate" ] || { echo "FAIL call_fw32 not found in $stub"; exit 1; }
echo "$gate" | awk '
  BEGIN { split("rbx rbp r12 r13 r14 r15", saved, " "); for (i in saved) want[saved[i]] = 1 }
  /^lcall/ { far = NR; next }
  !far && /^push %r/ { r = substr($2, 2); pushed[++np] = r; next }
  far && /^pop %r/ { r = substr($2, 2); popped[++nq] = r; next }
  far && !first_after { first_after = $0; next }
  far && !second_after { second_after = $0; next }
  far && /^ret/ { ret = NR }
  END {
    bad = 0
    if (!far) { print "FAIL call_fw32 has no far call"; exit 1 }
    for (r in want) {
      found = 0
      for (i = 1; i <= np; i++) if (pushed[i] == r) found = 1
      if (!found) { print "FAIL call_fw32 does not save " r " before the far call"; bad = 1 }
    }
    if (np != nq) { print "FAIL call_fw32 pushes " np " registers and pops " nq; bad = 1 }
    for (i = 1; i <= np && i <= nq; i++)
      if (pushed[i] != popped[nq + 1 - i]) {
        print "FAIL call_fw32 restores " popped[nq + 1 - i] " where " pushed[i] " was saved"; bad = 1
      }
    if (first_after != "mov %esp,%esp") { print "FAIL call_fw32: \"" first_after "\" first after the far call, not mov %esp,%esp"; bad = 1 }
    if (second_after != "mov %eax,%eax") { print "FAIL call_fw32: \"" second_after "\" second after the far call, not mov %eax,%eax"; bad = 1 }
    if (!ret) { print "FAIL call_fw32 has no return after the far call"; bad = 1 }
    exit bad
  }' || failed=1

enter=$(instructions mixed_mode_enter64)
[ -n "$enter" ] || { echo "FAIL mixed_mode_enter64 not found in $stub"; exit 1; }
before_call=$(echo "$enter" | sed '/^call /,$d')
echo "$enter" | grep -q '^call .*<efi_stub_entry>' || fail "mixed_mode_enter64 does not call efi_stub_entry"
for register in esp edi esi edx; do
  echo "$before_call" | grep -qx "mov %$register,%$register" ||
    fail "mixed_mode_enter64 does not zero-extend $register before the call"
done

landing=$(instructions fw32_call_landing i386)
[ -n "$landing" ] || { echo "FAIL fw32_call_landing not found in $stub"; exit 1; }
echo "$landing" | awk '
  pending { if ($1 !~ /^j/) { print "FAIL fw32_call_landing: \"" $0 "\" follows the MOV that turns paging on, not a branch"; bad = 1 } pending = 0 }
  /^mov %e[a-d]x,%cr0$/ { moves++; pending = prev != "and $0x7fffffff,%eax" }
  { prev = $0 }
  END {
    if (pending) { print "FAIL fw32_call_landing ends with a MOV to CR0"; bad = 1 }
    if (moves < 2) { print "FAIL fw32_call_landing writes CR0 " moves + 0 " times"; bad = 1 }
    exit bad
  }' || failed=1

[ "$failed" = 0 ] && echo "ok   gate and entry register contract"
exit $failed
