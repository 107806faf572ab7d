// The 32-bit routines of the 32-bit entry, run as a static 32-bit user-mode
// program. Their privileged instructions (LIDT, RDMSR, WRMSR, moves to and
// from CR0, HLT) raise #GP in user mode, CPUID does where the processor
// supports CPUID faulting, and the UD2 that stands in for VMGEXIT in this
// build raises #UD. The program's signal handler plays the machine: an SEV
// processor with its SEV status MSR and GHCB MSR, a hypervisor answering the
// GHCB MSR protocol as AMD's GHCB specification describes it, and, for an
// SEV-ES guest, the #VC exception, delivered through the gate the code under
// test installed (stack: exit code, EIP, CS, EFLAGS), after which the
// handler's own IRETD returns to the trapped code.
//
// Prints one line per failed check and "SKIP" lines for what the processor
// cannot do; the exit status is the number of failures.
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <stdint.h>

#include <initializer_list>

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

// The routines under test and the globals they use.
extern "C" {
void install_idt_32();
void set_idt_gate_32(u32 handler, u32 vector, u32 table);
u32 encryption_bit_position();
void verify_encryption_bit_32();
u32 early_identity_map_32(u32 tables);
void vc_handler_32();
u32 msr_protocol_cpuid_32(u32 register_index, u32 leaf);
extern u8 stub_idt32[];
extern u8 stub_idt32_descriptor[];
u64 memory_encryption_status = 0;
u64 cbit_check_scratch = 0;

// encryption_bit32_calls.S
u32 call_with_marked_registers(const void* fn, u32 arg0, u32 arg1);
void run_vc_vehicle(u32* regs);
extern u8 vc_vehicle_instruction[];
u32 last_edx;
u32 registers_kept;
}

namespace {

int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
            failures++;                                                      \
        }                                                                    \
    } while (0)
#define CHECK_EQ(a, b)                                                                                \
    do {                                                                                              \
        unsigned long long check_a = (a), check_b = (b);                                              \
        if (check_a != check_b) {                                                                     \
            printf("%s:%d: %s is 0x%llx, expected 0x%llx\n", __FILE__, __LINE__, #a, check_a, check_b); \
            failures++;                                                                               \
        }                                                                                             \
    } while (0)

constexpr u32 MSR_GHCB = 0xc0010130;
constexpr u32 MSR_SEV_STATUS = 0xc0010131;
constexpr u32 CR0_PG = 0x80000000;
constexpr u32 EXIT_CPUID = 0x72;
constexpr int MAX_ANSWERS = 8;
constexpr int MAX_REQUESTS = 64;

struct cpuid_answer {
    u32 leaf, eax, ebx, ecx, edx;
};

// Everything the signal handler plays, reset for every case.
struct machine {
    // Processor.
    u64 ghcb_msr = 0;
    u64 sev_status = 0;
    int sev_status_reads = 0;
    u32 cr0 = 0x11;
    u32 cr0_writes[4] = {};
    int cr0_write_count = 0;
    bool cpuid_raises_vc = false;  // SEV-ES: CPUID goes to the #VC gate
    u64 ciphertext_flip = 0;  // a wrong bit: paging on reads the scratch with these bits flipped
    u32 idt_descriptor = 0;        // address LIDT was given
    bool vehicle_raises_vc = false;
    u32 vehicle_exit_code = EXIT_CPUID;
    int halts = 0;
    int halts_to_stop = 2;          // wake-ups after HLT before the machine stops
    // Hypervisor.
    cpuid_answer answers[MAX_ANSWERS] = {};
    int answer_count = 0;
    u64 (*tamper)(u64 request, u64 response) = nullptr;
    u64 requests[MAX_REQUESTS] = {};
    int request_count = 0;
    int terminations = 0;
    // A trap nobody expected: the instruction's first bytes.
    u32 unexpected = 0;
    sigjmp_buf escape;

    void answer(cpuid_answer a) { answers[answer_count++] = a; }
    cpuid_answer lookup(u32 leaf) const {
        for (int i = 0; i < answer_count; i++)
            if (answers[i].leaf == leaf) return answers[i];
        return {leaf, 0, 0, 0, 0};
    }
};

machine m;

const int gpr_slot[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};

void hypervisor_exit() {
    u64 request = m.ghcb_msr;
    if (m.request_count < MAX_REQUESTS) m.requests[m.request_count++] = request;
    switch (request & 0xfff) {
    case 0x004: {
        cpuid_answer a = m.lookup(u32(request >> 32));
        u32 index = (request >> 30) & 3;
        u32 values[4] = {a.eax, a.ebx, a.ecx, a.edx};
        u64 response = (u64(values[index]) << 32) | (u64(index) << 30) | 0x005;
        m.ghcb_msr = m.tamper ? m.tamper(request, response) : response;
        break;
    }
    case 0x100:
        m.terminations++;
        break;
    default:
        m.ghcb_msr = 0;
        break;
    }
}

// The processor's #VC: the exception frame on the interrupted stack, then
// the handler of gate 29 of the table LIDT loaded.
void deliver_vc(greg_t* g, u32 exit_code) {
    u32 base;
    memcpy(&base, reinterpret_cast<u8*>(m.idt_descriptor) + 2, 4);
    const u32* gate = reinterpret_cast<const u32*>(base + 29 * 8);
    u32 handler = (gate[0] & 0xffff) | (gate[1] & 0xffff0000);
    u32* stack = reinterpret_cast<u32*>(g[REG_ESP]) - 4;
    stack[0] = exit_code;
    stack[1] = g[REG_EIP];
    stack[2] = g[REG_CS];
    stack[3] = g[REG_EFL];
    g[REG_ESP] = reinterpret_cast<u32>(stack);
    g[REG_EIP] = handler;
}

void on_trap(int, siginfo_t*, void* context) {
    greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const u8* ip = reinterpret_cast<const u8*>(g[REG_EIP]);
    u64 edx_eax = (u64(u32(g[REG_EDX])) << 32) | u32(g[REG_EAX]);
    if (ip[0] == 0x0f && ip[1] == 0x0b) {  // the VMGEXIT stand-in
        hypervisor_exit();
        g[REG_EIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0x01 && ip[2] == 0x18) {  // lidt (%eax)
        m.idt_descriptor = g[REG_EAX];
        g[REG_EIP] += 3;
    } else if (ip[0] == 0x0f && ip[1] == 0x30) {  // wrmsr
        if (u32(g[REG_ECX]) == MSR_GHCB) m.ghcb_msr = edx_eax;
        else m.unexpected = 0x300f;
        g[REG_EIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0x32) {  // rdmsr
        if (ip == vc_vehicle_instruction && m.vehicle_raises_vc) {
            deliver_vc(g, m.vehicle_exit_code);
            return;
        }
        u64 value = 0;
        if (u32(g[REG_ECX]) == MSR_GHCB) {
            value = m.ghcb_msr;
        } else if (u32(g[REG_ECX]) == MSR_SEV_STATUS) {
            value = m.sev_status;
            m.sev_status_reads++;
        } else {
            m.unexpected = 0x320f;
        }
        g[REG_EAX] = u32(value);
        g[REG_EDX] = u32(value >> 32);
        g[REG_EIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0xa2) {  // cpuid
        if (m.cpuid_raises_vc) {
            deliver_vc(g, EXIT_CPUID);
            return;
        }
        cpuid_answer a = m.lookup(u32(g[REG_EAX]));
        g[REG_EAX] = a.eax, g[REG_EBX] = a.ebx, g[REG_ECX] = a.ecx, g[REG_EDX] = a.edx;
        g[REG_EIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0x20 && (ip[2] & 0xf8) == 0xc0) {  // mov %cr0, %reg
        g[gpr_slot[ip[2] & 7]] = m.cr0;
        g[REG_EIP] += 3;
    } else if (ip[0] == 0x0f && ip[1] == 0x22 && (ip[2] & 0xf8) == 0xc0) {  // mov %reg, %cr0
        u32 value = g[gpr_slot[ip[2] & 7]];
        if (m.cr0_write_count < 4) m.cr0_writes[m.cr0_write_count++] = value;
        if ((value & CR0_PG) && !(m.cr0 & CR0_PG)) cbit_check_scratch ^= m.ciphertext_flip;
        m.cr0 = value;
        g[REG_EIP] += 3;
    } else if (ip[0] == 0xf4) {  // hlt: wake up until the machine stops
        if (++m.halts >= m.halts_to_stop) siglongjmp(m.escape, 1);
        g[REG_EIP] += 1;
    } else {
        m.unexpected = ip[0] | (ip[1] << 8);
        siglongjmp(m.escape, 2);
    }
}

void install_machine() {
    static u8 alternate_stack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = on_trap;
    // The handler writes exception frames below the interrupted stack
    // pointer, so it must not run on that stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
}

void reset() {
    m = machine{};
    memory_encryption_status = 0;
    cbit_check_scratch = 0;
    memset(stub_idt32, 0, 32 * 8);
}

bool cpuid_faulting(bool on) {
    constexpr int ARCH_SET_CPUID = 0x1012;
    return syscall(384 /* arch_prctl */, ARCH_SET_CPUID, on ? 0 : 1) == 0;
}

// Runs fn(arg0, arg1) through call_with_marked_registers; false when the
// machine stopped it at a HLT.
bool run(const void* fn, u32 arg0, u32 arg1, u32* result) {
    if (sigsetjmp(m.escape, 1) != 0) return false;
    *result = call_with_marked_registers(fn, arg0, arg1);
    return true;
}

// ---- Cases ------------------------------------------------------------------

void interrupt_table_has_only_the_vc_gate() {
    reset();
    u32 ignored;
    run(reinterpret_cast<const void*>(install_idt_32), 0, 0, &ignored);
    CHECK(registers_kept);
    CHECK_EQ(m.idt_descriptor, reinterpret_cast<u32>(stub_idt32_descriptor));
    u32 limit = stub_idt32_descriptor[0] | (stub_idt32_descriptor[1] << 8), base;
    memcpy(&base, stub_idt32_descriptor + 2, 4);
    CHECK_EQ(limit, 0xffu);
    CHECK_EQ(base, reinterpret_cast<u32>(stub_idt32));
    u32 handler = reinterpret_cast<u32>(vc_handler_32);
    for (int vector = 0; vector < 32; vector++) {
        u32 low, high;
        memcpy(&low, stub_idt32 + vector * 8, 4);
        memcpy(&high, stub_idt32 + vector * 8 + 4, 4);
        if (vector == 29) {
            CHECK_EQ(low, (handler & 0xffff) | (0x08u << 16));
            CHECK_EQ(high, (handler & 0xffff0000) | 0x8e00);
        } else {
            CHECK_EQ(u64(low) | (u64(high) << 32), 0u);
        }
    }
}

void gate_writer_encodes_a_32_bit_interrupt_gate() {
    u32 table[8] = {};
    set_idt_gate_32(0x12345678, 3, reinterpret_cast<u32>(table));
    CHECK_EQ(table[6], 0x00085678u);
    CHECK_EQ(table[7], 0x12348e00u);
    CHECK_EQ(table[5] | table[4] | table[0], 0u);
}

void msr_protocol_checks_code_reserved_bits_and_register() {
    struct Case {
        const char* name;
        u64 (*tamper)(u64, u64);
        bool ok;
    };
    const Case cases[] = {
        {"plain answer", nullptr, true},
        {"bits 29:12 set", [](u64, u64 r) { return r | 0x1000; }, false},
        {"wrong code", [](u64, u64 r) { return (r & ~0xfffull) | 0x006; }, false},
        {"another register's answer", [](u64, u64 r) { return r ^ (1ull << 30); }, false},
    };
    for (const Case& c : cases) {
        reset();
        m.answer({0x8000001f, 0x1b, 0x33, 0, 0});
        m.tamper = c.tamper;
        u32 status;
        CHECK(run(reinterpret_cast<const void*>(msr_protocol_cpuid_32), 1, 0x8000001f, &status));
        CHECK(registers_kept);
        CHECK_EQ(m.request_count, 1);
        CHECK_EQ(m.requests[0], 0x8000001f40000004ull);
        if (c.ok) {
            CHECK_EQ(status, 0u);
            CHECK_EQ(last_edx, 0x33u);
        } else {
            CHECK_EQ(status, 0xffffffffu);
        }
        if ((status == 0) != c.ok) printf("  in case: %s\n", c.name);
    }
}

// One #VC through the installed gate on the vehicle instruction; the
// registers the trapped code sees afterwards, false when the guest ended.
bool vc_on_vehicle(u32 exit_code, u32 leaf, u32* regs) {
    u32 ignored;
    run(reinterpret_cast<const void*>(install_idt_32), 0, 0, &ignored);
    m.vehicle_raises_vc = true;
    m.vehicle_exit_code = exit_code;
    const u32 before[7] = {leaf, 0xb0b0b0b0, 0x00000007, 0xd0d0d0d0, 0x51515151, 0xd1d1d1d1, 0};
    memcpy(regs, before, sizeof before);
    if (sigsetjmp(m.escape, 1) != 0) return false;
    run_vc_vehicle(regs);
    return true;
}

void vc_handler_serves_cpuid_through_the_msr_protocol() {
    reset();
    m.answer({0x8000001f, 0x1b, 0x33, 0x44, 0x55});
    u32 regs[7];
    CHECK(vc_on_vehicle(EXIT_CPUID, 0x8000001f, regs));
    CHECK_EQ(regs[0], 0x1bu);
    CHECK_EQ(regs[1], 0x33u);
    CHECK_EQ(regs[2], 0x44u);
    CHECK_EQ(regs[3], 0x55u);
    CHECK_EQ(regs[4], 0x51515151u);  // ESI, EDI, EBP untouched
    CHECK_EQ(regs[5], 0xd1d1d1d1u);
    CHECK_EQ(regs[6], 0xbebebebeu);
    // EAX, EBX, ECX, EDX in this order; the subleaf in ECX is not sent.
    CHECK_EQ(m.request_count, 4);
    for (int i = 0; i < 4 && i < m.request_count; i++) CHECK_EQ(m.requests[i], 0x8000001f00000004ull | (u64(i) << 30));
    CHECK_EQ(m.terminations, 0);
    CHECK_EQ(m.unexpected, 0u);
}

void vc_handler_ends_the_guest_on_what_it_cannot_serve() {
    struct Case {
        const char* name;
        u32 exit_code;
        u32 leaf;
        cpuid_answer answer;
        u64 (*tamper)(u64, u64);
        int exchanges;
    };
    const Case cases[] = {
        {"RDTSC exit", 0x6e, 0x1, {0x1, 1, 2, 3, 4}, nullptr, 0},
        {"highest extended leaf below 0x8000001F", EXIT_CPUID, 0x80000000, {0x80000000, 0x80000008, 0, 0, 0},
         nullptr, 4},
        {"SEV bit clear", EXIT_CPUID, 0x8000001f, {0x8000001f, 0x1, 0x33, 0, 0}, nullptr, 4},
        {"failed exchange", EXIT_CPUID, 0x1, {0x1, 1, 2, 3, 4}, [](u64, u64 r) { return r | 0x2000; }, 1},
    };
    for (const Case& c : cases) {
        reset();
        m.answer(c.answer);
        m.tamper = c.tamper;
        u32 regs[7];
        bool returned = vc_on_vehicle(c.exit_code, c.leaf, regs);
        CHECK(!returned);
        // The request is sent again after the processor wakes from HLT.
        CHECK_EQ(m.terminations, 2);
        CHECK_EQ(m.request_count, c.exchanges + 2);
        if (m.request_count > 0) CHECK_EQ(m.requests[m.request_count - 1], 0x100u);
        if (returned || m.terminations != 2) printf("  in case: %s\n", c.name);
    }
}

void encryption_bit_position_follows_cpuid_and_the_status_msr() {
    if (!cpuid_faulting(true)) {
        printf("SKIP encryption_bit_position: this processor cannot make CPUID fault\n");
        return;
    }
    cpuid_faulting(false);
    struct Case {
        const char* name;
        bool sev_es;
        u32 highest_extended;
        u32 sev_leaf_eax;
        u64 status;
        u32 position;
        int status_reads;
    };
    const Case cases[] = {
        {"no SEV leaf", false, 0x8000001e, 0x1b, 0x1, 0, 0},
        {"SEV not reported", false, 0x8000001f, 0x19, 0x1, 0, 0},
        {"SEV not enabled", false, 0x8000001f, 0x1b, 0x0, 0, 1},
        {"SEV", false, 0x8000001f, 0x1b, 0x1, 51, 1},
        {"SEV-ES: CPUID through #VC", true, 0x80000021, 0x1b, 0x3, 47, 1},
    };
    for (const Case& c : cases) {
        reset();
        m.answer({0x80000000, c.highest_extended, 0, 0, 0});
        m.answer({0x8000001f, c.sev_leaf_eax, c.position ? c.position | 0x140 : 51 | 0x140, 0, 0});
        m.sev_status = c.status;
        u32 ignored, position = 99;
        run(reinterpret_cast<const void*>(install_idt_32), 0, 0, &ignored);
        m.cpuid_raises_vc = c.sev_es;
        cpuid_faulting(true);
        bool returned = run(reinterpret_cast<const void*>(encryption_bit_position), 0, 0, &position);
        cpuid_faulting(false);
        CHECK(returned);
        CHECK(registers_kept);
        CHECK_EQ(position, c.position);
        CHECK_EQ(m.sev_status_reads, c.status_reads);
        CHECK_EQ(m.request_count, c.sev_es ? 8 : 0);
        CHECK_EQ(m.unexpected, 0u);
        if (position != c.position) printf("  in case: %s\n", c.name);
    }
}

void read_back_proof() {
    // Memory not encrypted: nothing is touched.
    reset();
    u32 ignored;
    CHECK(run(reinterpret_cast<const void*>(verify_encryption_bit_32), 0, 0, &ignored));
    CHECK_EQ(m.cr0_write_count, 0);
    CHECK_EQ(cbit_check_scratch, 0u);

    // The right bit: paging on and off again, the random value read back.
    reset();
    memory_encryption_status = 1;
    m.cr0 = 0x60000011;
    CHECK(run(reinterpret_cast<const void*>(verify_encryption_bit_32), 0, 0, &ignored));
    CHECK(registers_kept);
    CHECK_EQ(m.cr0_write_count, 2);
    CHECK_EQ(m.cr0_writes[0], 0x80000001u);
    CHECK_EQ(m.cr0_writes[1], 0x60000011u);
    CHECK(cbit_check_scratch != 0);

    // A wrong bit: the value reads back as something else, in either half,
    // and the processor halts for good with paging still on.
    for (u64 flip : {0x5aa5f00f0ff05aa5ull, 0x0000000100000000ull, 0x0000000000000001ull}) {
        reset();
        memory_encryption_status = 1;
        m.ciphertext_flip = flip;
        m.halts_to_stop = 3;
        CHECK(!run(reinterpret_cast<const void*>(verify_encryption_bit_32), 0, 0, &ignored));
        CHECK_EQ(m.halts, 3);
        CHECK_EQ(m.cr0_write_count, 1);
        CHECK_EQ(m.cr0, 0x80000001u);
    }
}

// The 32-bit entry's early tables: 0-4 GiB in 2 MiB pages with the
// encryption bit in the high half of every entry; a position the high half
// cannot hold stops before anything is written.
void early_tables_carry_the_encryption_bit() {
    if (!cpuid_faulting(true)) {
        printf("SKIP early_identity_map_32: this processor cannot make CPUID fault\n");
        return;
    }
    cpuid_faulting(false);
    alignas(4096) static u64 tables[6][512];
    struct Case {
        u64 status;
        u32 position;  // CPUID 0x8000001F EBX bits 5:0
        bool stops;
    };
    const Case cases[] = {
        {0x0, 51, false},  // SEV not enabled: no bit
        {0x1, 0, false},   // position 0 means no encryption
        {0x1, 32, false}, {0x3, 47, false}, {0x1, 51, false}, {0x1, 63, false},
        {0x1, 1, true},   {0x1, 12, true},  {0x3, 31, true},
    };
    for (const Case& c : cases) {
        reset();
        memset(tables, 0xa5, sizeof tables);
        memory_encryption_status = 0xffffffff00000000ull;
        m.answer({0x80000000, 0x8000001f, 0, 0, 0});
        m.answer({0x8000001f, 0x1b, c.position | 0x140, 0, 0});
        m.sev_status = c.status;
        const bool encrypted = c.status != 0 && c.position != 0;
        const u64 high = encrypted && !c.stops ? 1ull << c.position : 0;
        u32 result = 0;
        cpuid_faulting(true);
        bool returned = run(reinterpret_cast<const void*>(early_identity_map_32), reinterpret_cast<u32>(tables), 0,
                            &result);
        cpuid_faulting(false);
        const int failed_before = failures;
        CHECK_EQ(m.unexpected, 0u);
        if (c.stops) {
            CHECK(!returned);
            CHECK_EQ(memory_encryption_status, 0xffffffff00000000ull);
            CHECK_EQ(tables[0][0], 0xa5a5a5a5a5a5a5a5ull);
        } else {
            CHECK(returned);
            CHECK(registers_kept);
            CHECK_EQ(result, reinterpret_cast<u32>(tables));
            CHECK_EQ(memory_encryption_status, encrypted ? 1 : 0xffffffff00000000ull);
            const u64 base = reinterpret_cast<u32>(tables);
            for (int i = 0; i < 512; i++) {
                CHECK_EQ(tables[0][i], i == 0 ? (base + 0x1000) | 0x7 | high : 0);
                CHECK_EQ(tables[1][i], i < 4 ? (base + 0x2000 + i * 0x1000) | 0x7 | high : 0);
            }
            for (u64 i = 0; i < 2048; i++) CHECK_EQ(tables[2 + i / 512][i % 512], (i * 0x200000) | 0x183 | high);
        }
        if (failures != failed_before) printf("  in case: status 0x%llx, position %u\n",
                                              static_cast<unsigned long long>(c.status), c.position);
    }
}

}  // namespace

int main() {
    install_machine();
    interrupt_table_has_only_the_vc_gate();
    gate_writer_encodes_a_32_bit_interrupt_gate();
    msr_protocol_checks_code_reserved_bits_and_register();
    vc_handler_serves_cpuid_through_the_msr_protocol();
    vc_handler_ends_the_guest_on_what_it_cannot_serve();
    encryption_bit_position_follows_cpuid_and_the_status_msr();
    read_back_proof();
    early_tables_carry_the_encryption_bit();
    printf("%s: %d failed checks\n", failures ? "FAILED" : "passed", failures);
    return failures;
}
