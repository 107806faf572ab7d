// Host implementation of boot/core/cpu.h on the fake processor.
#include "platform/fake_cpu/fake_cpu.h"

#include <cstdio>

namespace fake_cpu {

namespace {
// Shared state behind the instruction functions below. Access to it takes no lock, so code that
// uses it must run on one thread at a time.
processor the_processor;
}

processor& cpu() { return the_processor; }

// Assigns a fresh object over the old one, so references obtained from cpu() stay valid while
// logs, maps and hooks are replaced. A hook must not call this, as it would destroy itself while
// running.
void reset() { the_processor = processor{}; }

// Adds to the CPUID answers already in p and replaces only the entries it sets. An on_cpuid hook
// still takes precedence over them.
void use_qemu_model(processor& p, qemu_model model) {
    struct answers {
        u32 highest_extended;
        u32 xsave_features;  // leaf 0xD EAX: the highest basic leaf's first word
    };
    // EPYC and EPYC-Milan report extended leaves up to 0x8000001E; qemu64
    // and TCG's "max" up to 0x8000000A. All four report basic leaves up to
    // 0xD, so a question for leaf 0x8000001F is answered with leaf 0xD,
    // whose EAX has bit 1 (SSE state) set on the EPYC models and "max".
    answers a{};
    switch (model) {
    case qemu_model::qemu64: a = {0x8000000a, 0x0}; break;
    case qemu_model::epyc: a = {0x8000001e, 0x7}; break;
    case qemu_model::epyc_milan: a = {0x8000001e, 0x207}; break;
    case qemu_model::max: a = {0x8000000a, 0x207}; break;
    }
    p.set_cpuid(0, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
    // Stored for subleaf 0 only. A redirected question keeps its own subleaf, so one asked with
    // subleaf 1 misses this entry and reads zeros unless the test supplies another answer for leaf
    // 0xd.
    p.set_cpuid(0xd, 0, {a.xsave_features, 0x240, 0x340, 0});
    p.set_cpuid(0x80000000, {a.highest_extended, 0x68747541, 0x444d4163, 0x69746e65});
    // Switches on the redirection in raw_cpuid(), which takes its limit and its target from the
    // leaf 0x80000000 and leaf 0 answers set above.
    p.out_of_range_as_last_basic = true;
}

}  // namespace fake_cpu

using fake_cpu::cpu;

namespace {

// A leaf-wide entry answers for whichever subleaf has no exact entry. Lookups use find(), so
// asking about a leaf adds nothing to the maps.
cpuid_regs cpuid_from_maps(u32 leaf, u32 subleaf) {
    auto& p = cpu();
    if (auto it = p.cpuid_exact.find({leaf, subleaf}); it != p.cpuid_exact.end()) return it->second;
    if (auto it = p.cpuid_leaf.find(leaf); it != p.cpuid_leaf.end()) return it->second;
    return {0, 0, 0, 0};
}

}  // namespace

cpuid_regs raw_cpuid(u32 leaf, u32 subleaf) {
    auto& p = cpu();
    // The hook sees the leaf as asked, before any range redirection, and its answer is final.
    if (p.on_cpuid) return p.on_cpuid(leaf, subleaf);
    // With the qemu64 model, leaf 0x8000001f exceeds 0x8000000a and becomes leaf 0xd. Leaf
    // 0x80000000 itself is not redirected, so the limit can be asked for. If that leaf has no
    // entry the limit reads 0, and each leaf above 0x80000000 is redirected.
    if (p.out_of_range_as_last_basic && leaf > 0x80000000 && leaf > cpuid_from_maps(0x80000000, 0).eax)
        leaf = cpuid_from_maps(0, 0).eax;
    return cpuid_from_maps(leaf, subleaf);
}

namespace {

// Runs before an MSR access touches any state, so a faulting WRMSR neither changes the map nor
// reaches on_msr_write.
void check_msr_exists(u32 index, const char* what) {
    if (cpu().faulting_msrs.count(index)) {
        char text[64];
        std::snprintf(text, sizeof text, "%s of MSR 0x%x", what, index);
        throw fake_cpu::general_protection(text);
    }
}

}  // namespace

u64 read_msr(u32 index) {
    check_msr_exists(index, "RDMSR");
    // find() rather than operator[], which would insert a zero entry and make an MSR that was only
    // read look written.
    auto it = cpu().msrs.find(index);
    return it == cpu().msrs.end() ? 0 : it->second;
}

void write_msr(u32 index, u64 value) {
    check_msr_exists(index, "WRMSR");
    // The value is stored before the hook runs, so a hook that reads the MSR sees the new value
    // and may replace it.
    cpu().msrs[index] = value;
    if (cpu().on_msr_write)
        cpu().on_msr_write(index, value);
}

u64 xgetbv(u32 index) {
    auto it = cpu().xcr.find(index);
    return it == cpu().xcr.end() ? 0 : it->second;
}

u64 read_cr0() { return cpu().cr0; }
u64 read_cr2() { return cpu().cr2; }
u64 read_cr3() { return cpu().cr3; }
u64 read_cr4() { return cpu().cr4; }
void write_cr0(u64 value) { cpu().cr0 = value; }
void write_cr4(u64 value) { cpu().cr4 = value; }

// Each write is recorded, even one that repeats the current value. tlb_flushes is left alone and
// counts flush_tlb() calls only.
void write_cr3(u64 value) {
    cpu().cr3 = value;
    cpu().cr3_writes.push_back(value);
}

namespace {

u32 port_read(u16 port, u8 width) {
    auto& p = cpu();
    // Width 4 is a separate case because shifting a 32-bit value by 32 is undefined. Width 1 gives
    // 0xff and width 2 gives 0xffff.
    u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    u32 value = 0xffffffffu;
    std::optional<u32> answer;
    if (p.on_port_read)
        answer = p.on_port_read(port, width);
    // An answer from the hook leaves the port's script unconsumed. Once a script runs dry, reads
    // fall through to the fixed value.
    if (answer) {
        value = *answer;
    } else if (auto q = p.port_reads.find(port); q != p.port_reads.end() && !q->second.empty()) {
        value = q->second.front();
        q->second.pop_front();
    } else if (auto v = p.port_values.find(port); v != p.port_values.end()) {
        value = v->second;
    }
    // Masking covers all the sources, so an unanswered 8-bit read gives 0xff, and the log holds
    // exactly what the caller receives.
    value &= mask;
    if (!p.quiet_ports.count(port))
        p.port_log.push_back({port, width, false, value});
    return value;
}

void port_write(u16 port, u8 width, u32 value) {
    auto& p = cpu();
    // The hook runs before the write is logged. If it throws, the write is missing from port_log,
    // and port accesses made by the hook itself appear ahead of it.
    if (p.on_port_write)
        p.on_port_write(port, width, value);
    if (!p.quiet_ports.count(port))
        p.port_log.push_back({port, width, true, value});
}

}  // namespace

u8 port_in8(u16 port) { return u8(port_read(port, 1)); }
u16 port_in16(u16 port) { return u16(port_read(port, 2)); }
u32 port_in32(u16 port) { return port_read(port, 4); }
void port_out8(u16 port, u8 value) { port_write(port, 1, value); }
void port_out16(u16 port, u16 value) { port_write(port, 2, value); }
void port_out32(u16 port, u32 value) { port_write(port, 4, value); }

fpu_words fpu_init_and_read() {
    cpu().fpu_inits++;
    return cpu().fpu_after_init;
}

// On a scripted failure the caller's value is left unwritten, so the return value has to be
// checked first.
bool rdrand64(u64* value) {
    auto& p = cpu();
    if (!p.rdrand_answers.empty()) {
        auto answer = p.rdrand_answers.front();
        p.rdrand_answers.pop_front();
        if (!answer) return false;
        *value = *answer;
        return true;
    }
    *value = p.rdrand_next;
    // Multiply-and-add step that wraps modulo 2^64, making the sequence repeatable after each
    // reset(). Scripted answers do not advance it.
    p.rdrand_next = p.rdrand_next * 6364136223846793005ull + 1442695040888963407ull;
    return true;
}

bool interrupts_enabled() { return cpu().interrupt_flag; }

void interrupts_disable() {
    cpu().interrupt_flag = false;
    cpu().interrupt_disables++;
}

void interrupts_enable() {
    cpu().interrupt_flag = true;
    cpu().interrupt_enables++;
}

// Does not return. The count is raised before the throw, so it is there once the test has caught
// the exception.
void cpu_halt() {
    cpu().halts++;
    throw fake_cpu::halted{};
}

void cpu_pause() { cpu().pauses++; }
void flush_tlb() { cpu().tlb_flushes++; }

// The word is loaded directly from host memory and cr3 does not change. Only the hook can make the
// result depend on the table.
u64 read_through_table(u64 top_table, const volatile u64* word) {
    auto& p = cpu();
    p.tables_read_through.push_back(top_table);
    u64 stored = *word;
    return p.on_read_through_table ? p.on_read_through_table(top_table, stored) : stored;
}

// Raises both counters, so halts minus unusable_stack_halts gives the number of plain cpu_halt()
// calls.
void halt_with_unusable_stack() {
    cpu().unusable_stack_halts++;
    cpu().halts++;
    throw fake_cpu::halted{};
}

void memory_fence() { cpu().cache_events.push_back(~0ull); }
void cache_line_flush(u64 address) { cpu().cache_events.push_back(address); }

namespace {
// Expects ten bytes: a little-endian 16-bit limit, then a 64-bit base at offset 2. Bytes 0xff,
// 0x0f give limit 0x0fff. Assembling byte by byte avoids a misaligned load of the base.
void read_descriptor_image(const void* descriptor, u16* limit, u64* base) {
    auto* bytes = static_cast<const u8*>(descriptor);
    *limit = u16(bytes[0] | (bytes[1] << 8));
    *base = 0;
    for (int i = 0; i < 8; i++) *base |= u64(bytes[2 + i]) << (8 * i);
}
}  // namespace

void load_idt(const void* descriptor) {
    read_descriptor_image(descriptor, &cpu().idt_limit, &cpu().idt_base);
    cpu().idt_loads++;
}

void load_gdt(const void* descriptor) {
    read_descriptor_image(descriptor, &cpu().gdt_limit, &cpu().gdt_base);
    cpu().gdt_loads++;
}

void vmgexit() {
    if (!cpu().on_vmgexit) throw fake_cpu::unexpected_instruction("VMGEXIT without a hypervisor");
    cpu().on_vmgexit(nullptr, nullptr);
}

pvalidate_result pvalidate(u64 virtual_address, u32 page_size, u32 validate) {
    if (!cpu().on_pvalidate) throw fake_cpu::unexpected_instruction("PVALIDATE outside an SNP guest");
    return cpu().on_pvalidate(virtual_address, page_size, validate);
}

u32 rmpadjust(u64 virtual_address, u64 page_size, u64 attributes) {
    if (!cpu().on_rmpadjust) throw fake_cpu::unexpected_instruction("RMPADJUST outside an SNP guest");
    return cpu().on_rmpadjust(virtual_address, page_size, attributes);
}

// The hook gets the caller's own register block, so its changes reach the caller directly. The
// returned byte is what the hook left in pending, or 1 if it did not touch it, and it is read
// before the replacement overwrites it.
u8 svsm_vmgexit(svsm_call_registers* regs, volatile u8* pending, u8 replacement) {
    if (!cpu().on_vmgexit) throw fake_cpu::unexpected_instruction("VMGEXIT without a hypervisor");
    *pending = 1;
    cpu().on_vmgexit(regs, pending);
    u8 previous = *pending;
    *pending = replacement;
    return previous;
}
