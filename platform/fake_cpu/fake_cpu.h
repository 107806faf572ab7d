// The fake processor behind boot/core/cpu.h for host tests.
//
// One global processor whose registers, MSRs, CPUID answers, port I/O and
// RDRAND a test sets up and inspects. cpu_halt() throws fake_cpu::halted so
// a test can catch a stop. Instructions that only exist in encrypted guests
// (VMGEXIT, PVALIDATE, RMPADJUST, the SVSM call) go to hooks that a
// simulated hypervisor installs (platform/sev_hypervisor); without a hook
// they throw fake_cpu::unexpected_instruction.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boot/core/cpu.h"

namespace fake_cpu {

// Thrown by cpu_halt(): the code under test stopped the processor.
struct halted : std::exception {
    const char* what() const noexcept override { return "processor halted"; }
};

// Thrown when the code executes an instruction the test gave no answer for.
struct unexpected_instruction : std::logic_error {
    using std::logic_error::logic_error;
};

// Thrown for an instruction the processor answers with #GP (an MSR the
// hypervisor does not implement for this guest).
struct general_protection : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown for an instruction the processor answers with #UD (an SEV-SNP
// instruction in a guest that is not an SNP guest).
struct invalid_opcode : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct port_access {
    u16 port;
    u8 width;  // 1, 2 or 4 bytes
    bool is_write;
    u32 value;
    bool operator==(const port_access&) const = default;
};

struct processor {
    u64 cr0 = 0x80000011;  // PE, ET, PG
    u64 cr2 = 0;
    u64 cr3 = 0;
    u64 cr4 = 0x20;  // PAE
    std::vector<u64> cr3_writes;
    unsigned tlb_flushes = 0;

    // RDMSR of an index not in the map reads 0; an index in faulting_msrs
    // raises #GP on RDMSR and WRMSR (throws general_protection), as a
    // hypervisor does for SEV MSRs of a guest that has no such state. A
    // test may watch WRMSR (a processor whose CPUID answers change with an
    // MSR).
    std::map<u32, u64> msrs;
    std::set<u32> faulting_msrs;
    std::function<void(u32 index, u64 value)> on_msr_write;
    std::map<u32, u64> xcr;  // XGETBV answers; missing reads 0

    // CPUID: an exact (leaf, subleaf) answer wins over a leaf-wide one;
    // anything else reads as zeros.
    std::map<std::pair<u32, u32>, cpuid_regs> cpuid_exact;
    std::map<u32, cpuid_regs> cpuid_leaf;
    // QEMU under TCG answers an extended leaf above the highest one it
    // reports (leaf 0x80000000 EAX) with the highest basic leaf (leaf 0
    // EAX), as Intel documents for out-of-range leaves.
    bool out_of_range_as_last_basic = false;
    // When set, answers every CPUID before the maps do (an encrypted guest's
    // CPUID goes to its #VC handler, which may answer from elsewhere).
    std::function<cpuid_regs(u32 leaf, u32 subleaf)> on_cpuid;
    void set_cpuid(u32 leaf, cpuid_regs regs) { cpuid_leaf[leaf] = regs; }
    void set_cpuid(u32 leaf, u32 subleaf, cpuid_regs regs) { cpuid_exact[{leaf, subleaf}] = regs; }

    // Port I/O: every access is logged. A read takes the next scripted value
    // for its port, else the port's fixed value, else all ones.
    std::vector<port_access> port_log;
    std::map<u16, std::deque<u32>> port_reads;
    std::map<u16, u32> port_values;
    // A device model may answer reads first (nullopt: fall back to the
    // scripts above) and see every write. Ports in quiet_ports are not logged
    // (a delay port written millions of times).
    std::function<std::optional<u32>(u16 port, u8 width)> on_port_read;
    std::function<void(u16 port, u8 width, u32 value)> on_port_write;
    std::set<u16> quiet_ports;

    // What FNINIT leaves for FNSTSW and FNSTCW: a working FPU by default.
    fpu_words fpu_after_init{0x0000, 0x037f};
    unsigned fpu_inits = 0;

    // RDRAND: scripted answers (nullopt = the processor reports failure);
    // when the script is empty every call succeeds with a counting value.
    std::deque<std::optional<u64>> rdrand_answers;
    u64 rdrand_next = 0x1234567890abcdefull;

    bool interrupt_flag = false;
    unsigned interrupt_enables = 0;
    unsigned interrupt_disables = 0;
    unsigned halts = 0;
    unsigned pauses = 0;

    // read_through_table: every table it switched to, and an optional
    // answer that stands for the word as seen through that table (a wrong
    // encryption bit reads ciphertext); without it the word reads as stored.
    std::vector<u64> tables_read_through;
    std::function<u64(u64 table, u64 stored)> on_read_through_table;
    unsigned unusable_stack_halts = 0;
    // MFENCE and CLFLUSH in program order: a fence logs ~0ull, a flush the
    // address it was given.
    std::vector<u64> cache_events;

    u16 idt_limit = 0;
    u64 idt_base = 0;
    unsigned idt_loads = 0;
    u16 gdt_limit = 0;
    u64 gdt_base = 0;
    unsigned gdt_loads = 0;

    // Encrypted-guest instructions. For a plain VMGEXIT regs is null; for
    // the SVSM sequence it holds the five registers and the hook may change
    // them (and the pending byte, which svsm_vmgexit set to 1 beforehand).
    std::function<void(svsm_call_registers* regs, volatile u8* pending)> on_vmgexit;
    std::function<pvalidate_result(u64 address, u32 page_size, u32 validate)> on_pvalidate;
    std::function<u32(u64 address, u64 page_size, u64 attributes)> on_rmpadjust;
};

// CPUID of the processor models QEMU offers, as TCG answers them: the
// highest extended leaf and the highest basic leaf, whose answer TCG also
// gives for any extended leaf beyond the range.
enum class qemu_model { qemu64, epyc, epyc_milan, max };
void use_qemu_model(processor& p, qemu_model model);

// The one fake processor; reset() puts it back to its initial state, hooks
// included (construct a simulated hypervisor after the reset).
processor& cpu();
void reset();

}  // namespace fake_cpu
