// check_long_mode_cpu as 32-bit code on this processor, with CPUID and the
// MSR instructions trapped and answered from a table.
//
// A 32-bit host program: CPUID faulting (arch_prctl ARCH_SET_CPUID) turns
// every CPUID into a SIGSEGV, and RDMSR/WRMSR fault in user mode anyway; the
// handler answers from the current case and steps over the two-byte
// instruction. The routine under test is the stub's own object, assembled
// for i386. Without CPUID faulting the program reports a skip (77).
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// Runs check_long_mode_cpu once per table row and compares its result, its traffic on MSR 0x1a0
// and its treatment of the flags with the row. main points current at the row and resets the
// counters before call_with_flags enters the routine. Each trapped instruction then lands in
// on_trap, which edits the saved registers and counts what happened. main reads those globals
// after the return, so the row must be set up before the call and judged after it.
extern "C" int check_long_mode_cpu();

namespace {

constexpr int ARCH_SET_CPUID = 0x1012;
constexpr uint32_t EFLAGS_DF = 1u << 10;
// Together with EFLAGS_DF this makes 0x40400, the mask written out in the assembly of
// call_with_flags; the two places must agree.
constexpr uint32_t EFLAGS_AC = 1u << 18;
constexpr uint32_t EFLAGS_ID = 1u << 21;

struct cpuid_answer {
    uint32_t leaf, eax, ebx, ecx, edx;
};

// Fields follow the struct order, with ecx before edx, although the vendor text runs through ebx,
// edx, ecx.
constexpr cpuid_answer INTEL{0, 0x16, 0x756e6547, 0x6c65746e, 0x49656e69};
constexpr cpuid_answer AMD{0, 0x10, 0x68747541, 0x444d4163, 0x69746e65};
constexpr cpuid_answer TRANSMETA{0, 0x1, 0x756e6547, 0x3638784d, 0x54656e69};
// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of leaf 1 EDX. The rows take out bit 26 for SSE2 and bit 6
// for PAE, and each loss alone must cause a refusal.
constexpr uint32_t ALL_REQUIRED = 0x07008161;
// Bit 34 lies in the upper half of the MSR, so the routine meets it as bit 2 of EDX.
constexpr uint64_t XD_DISABLE = 1ull << 34;

struct test_case {
    const char* name;
    cpuid_answer vendor;
    uint32_t leaf1_eax;
    uint32_t leaf1_edx;
    // Answer to leaf 0x80000000. A maximum of 0x80000000 lacks the next leaf, and 0x16 is no
    // extended maximum at all. The comparison must be unsigned: signed, 0x16 would rank above
    // 0x80000001 and pass.
    uint32_t max_extended;
    uint32_t extended_edx;
    uint64_t misc_enable;
    // 0 when the processor is accepted, 1 when it is refused.
    int expected;
    int expected_msr_reads;
    int expected_msr_writes;
    // The register's value after the call. A write may clear only bit 34: the row that starts with
    // XD_DISABLE | 0x1 must end at 0x1.
    uint64_t expected_misc_enable;
};

// The signature holds the model in bits 4 to 7, the family in bits 8 to 11, the extended model
// from bit 16 and the extended family from bit 20. So 0x6d0 is family 6 model 13 and gets the MSR
// access, while 0x6c0 is model 12 and does not. 0x100600 has base family 6 and model 0, yet its
// extended family makes it a later one. The row refused later expects the bit cleared even though
// the result is 1, so the clearing comes before the long mode test.
const test_case cases[] = {
    {"amd long mode", AMD, 0x00a00f11, ALL_REQUIRED, 0x80000008, 1u << 29, 0, 0, 0, 0, 0},
    {"amd without sse2", AMD, 0x00a00f11, ALL_REQUIRED & ~(1u << 26), 0x80000008, 1u << 29, 0, 1, 0, 0, 0},
    {"amd without pae", AMD, 0x00a00f11, ALL_REQUIRED & ~(1u << 6), 0x80000008, 1u << 29, 0, 1, 0, 0, 0},
    {"no extended leaf 1", AMD, 0x00a00f11, ALL_REQUIRED, 0x80000000, 1u << 29, 0, 1, 0, 0, 0},
    {"extended maximum not extended", AMD, 0x00a00f11, ALL_REQUIRED, 0x00000016, 1u << 29, 0, 1, 0, 0, 0},
    {"no long mode", AMD, 0x00a00f11, ALL_REQUIRED, 0x80000008, 0, 0, 1, 0, 0, 0},
    {"no leaf 1", {0, 0, 0x68747541, 0x444d4163, 0x69746e65}, 0, ALL_REQUIRED, 0x80000008, 1u << 29, 0, 1,
     0, 0, 0},
    // Intel family 6 from model 0xd, and every later family: XD disable
    // cleared when set.
    {"intel 6/15 xd disabled", INTEL, 0x000006f6, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE | 0x1, 0, 1, 1,
     0x1},
    {"intel 6/15 xd enabled", INTEL, 0x000006f6, ALL_REQUIRED, 0x80000008, 1u << 29, 0x1, 0, 1, 0, 0x1},
    {"intel 6/13", INTEL, 0x000006d0, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 1, 1, 0},
    {"intel 6/12", INTEL, 0x000006c0, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 0, 0, XD_DISABLE},
    {"intel 6 extended model 0x1a", INTEL, 0x000106a5, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 1, 1,
     0},
    {"intel family 15", INTEL, 0x00000f41, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 1, 1, 0},
    {"intel extended family", INTEL, 0x00100600, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 1, 1, 0},
    {"intel family 5", INTEL, 0x00000543, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 0, 0, XD_DISABLE},
    {"intel 6/15 refused later", INTEL, 0x000006f6, ALL_REQUIRED, 0x80000008, 0, XD_DISABLE, 1, 1, 1, 0},
    // Only the first vendor register matches: not Intel.
    {"transmeta", TRANSMETA, 0x000006f6, ALL_REQUIRED, 0x80000008, 1u << 29, XD_DISABLE, 0, 0, 0, XD_DISABLE},
};

// Points into cases and is followed by answer, so it must be set before the routine runs.
const test_case* current;
uint64_t misc_enable;
int msr_reads, msr_writes, cpuid_calls;
bool flags_dirty, unexpected;

// Replaces all four registers, as CPUID does, so registers without a value in the row read as 0. A
// leaf outside the four handled ones gets zeros and fails the case.
void answer(uint32_t leaf, greg_t* r)
{
    const test_case& c = *current;
    uint32_t a = 0, b = 0, cx = 0, d = 0;
    if (leaf == 0) {
        a = c.vendor.eax;
        b = c.vendor.ebx;
        cx = c.vendor.ecx;
        d = c.vendor.edx;
    } else if (leaf == 1) {
        a = c.leaf1_eax;
        d = c.leaf1_edx;
    } else if (leaf == 0x80000000) {
        a = c.max_extended;
    } else if (leaf == 0x80000001) {
        d = c.extended_edx;
    } else {
        unexpected = true;
    }
    r[REG_EAX] = greg_t(a);
    r[REG_EBX] = greg_t(b);
    r[REG_ECX] = greg_t(cx);
    r[REG_EDX] = greg_t(d);
}

void on_trap(int, siginfo_t*, void* context)
{
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    // A fault leaves EIP at the instruction that caused it, so its opcode bytes can be read here.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(r[REG_EIP]);
    const uint32_t flags = uint32_t(r[REG_EFL]);
    // call_with_flags enters with DF and AC set. By the first trapped instruction the routine must
    // have cleared them, and ID as well.
    if ((flags & (EFLAGS_DF | EFLAGS_AC | EFLAGS_ID)) != 0) {
        flags_dirty = true;
    }
    const uint32_t ecx = uint32_t(r[REG_ECX]);
    if (ip[0] == 0x0f && ip[1] == 0xa2) {
        ++cpuid_calls;
        answer(uint32_t(r[REG_EAX]), r);
    } else if (ip[0] == 0x0f && ip[1] == 0x32 && ecx == 0x1a0) {
        ++msr_reads;
        // With XD_DISABLE | 0x1 the routine receives EAX 1 and EDX 4.
        r[REG_EAX] = greg_t(uint32_t(misc_enable));
        r[REG_EDX] = greg_t(uint32_t(misc_enable >> 32));
    } else if (ip[0] == 0x0f && ip[1] == 0x30 && ecx == 0x1a0) {
        ++msr_writes;
        // The saved registers are signed, so without the casts to uint32_t an EAX with its top bit
        // set would fill the upper half with ones.
        misc_enable = (uint64_t(uint32_t(r[REG_EDX])) << 32) | uint32_t(r[REG_EAX]);
    } else {
        unexpected = true;
        r[REG_EAX] = 0;
        r[REG_EDX] = 0;
    }
    // CPUID, RDMSR and WRMSR are two bytes long. Without this step the return would run the same
    // instruction again and trap without end.
    r[REG_EIP] += 2;
}

// Calls the routine with the direction flag and alignment check set, and
// hands back the flags it returned with.
int call_with_flags(uint32_t* flags_after)
{
    int result;
    uint32_t flags;
    // The flags are captured right after the call, then DF and AC are cleared again, because
    // compiled code expects DF clear and may make unaligned accesses. The memory clobber makes
    // main reload the globals that on_trap changed. EBX is not in the clobber list, so the routine
    // has to preserve it although each CPUID answer overwrites it.
    asm volatile("pushfl\n\t"
                 "orl $0x40400, (%%esp)\n\t"
                 "popfl\n\t"
                 "call check_long_mode_cpu\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "pushfl\n\t"
                 "andl $~0x40400, (%%esp)\n\t"
                 "popfl"
                 : "=a"(result), "=r"(flags)
                 :
                 : "ecx", "edx", "memory", "cc");
    *flags_after = flags;
    return result;
}

}  // namespace

int main()
{
    // Argument 0 turns CPUID off for this thread, so it faults from here on.
    if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
        printf("skip: this processor or kernel offers no CPUID faulting\n");
        return 77;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_trap;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);

    int failed = 0;
    for (const test_case& c : cases) {
        current = &c;
        misc_enable = c.misc_enable;
        msr_reads = msr_writes = cpuid_calls = 0;
        flags_dirty = unexpected = false;
        uint32_t flags_after = 0;
        const int result = call_with_flags(&flags_after);
        // Both flags were set on entry, so the routine must hand both back set.
        const bool flags_kept = (flags_after & (EFLAGS_DF | EFLAGS_AC)) == (EFLAGS_DF | EFLAGS_AC);
        // Requiring at least one CPUID call rejects a run in which the table was not consulted.
        const bool ok = result == c.expected && msr_reads == c.expected_msr_reads &&
                        msr_writes == c.expected_msr_writes && misc_enable == c.expected_misc_enable &&
                        !flags_dirty && flags_kept && !unexpected && cpuid_calls > 0;
        printf("%s %s: result %d, msr reads %d writes %d, misc_enable %#llx%s%s%s\n", ok ? "ok  " : "FAIL", c.name,
               result, msr_reads, msr_writes, static_cast<unsigned long long>(misc_enable),
               flags_dirty ? ", flags not cleared" : "", flags_kept ? "" : ", caller's flags lost",
               unexpected ? ", unexpected instruction" : "");
        // Keeps the failure but lets the loop go on, so each case gets its line; the exit status
        // is 1 if one or more failed.
        failed |= !ok;
    }
    return failed;
}
