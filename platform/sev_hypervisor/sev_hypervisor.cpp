// Simulated hypervisor, SVSM and RMP for host tests of the encrypted-guest
// code. Field offsets are the published ones, read and written byte-wise so
// that the simulation does not share the guest's record definitions.
#include "platform/sev_hypervisor/sev_hypervisor.h"

#include <cstdio>
#include <cstring>

#include "platform/fake_cpu/fake_cpu.h"

namespace sev_sim {

namespace {

// GHCB save-area offsets and valid bits (GHCB specification).
constexpr u32 OFF_RAX = 0x1f8, OFF_RCX = 0x308, OFF_RDX = 0x310, OFF_RBX = 0x318;
constexpr u32 OFF_EXIT_CODE = 0x390, OFF_EXIT_INFO_1 = 0x398, OFF_EXIT_INFO_2 = 0x3a0, OFF_SCRATCH = 0x3a8;
constexpr u32 OFF_XCR0 = 0x3e8, OFF_VALID_BITMAP = 0x3f0, OFF_SHARED_BUFFER = 0x800;
constexpr u32 SHARED_BUFFER_SIZE = 0x7f0;
constexpr u32 OFF_PROTOCOL_VERSION = 0xffa, OFF_USAGE = 0xffc;

constexpr u64 EXIT_RDTSC = 0x6e, EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b, EXIT_RDTSCP = 0x87;
constexpr u64 EXIT_TERMINATE = 0x8000fffe;

// The bytes are copied with memcpy instead of read through a cast pointer, so neither the
// alignment of the field nor the aliasing rules matter. The value is in host byte order.
u64 get64(const u8* g, u32 off) {
    u64 v;
    std::memcpy(&v, g + off, 8);
    return v;
}
void put64(u8* g, u32 off, u64 v) { std::memcpy(g + off, &v, 8); }

// Each bit of the bitmap stands for one 8-byte field, counted from the start of the page. OFF_RAX
// is 0x1f8, which gives bit 63: byte 7 of the bitmap, bit 7. OFF_XCR0 gives bit 125, in byte 15.
bool is_valid(const u8* g, u32 field_offset) {
    u32 bit = field_offset / 8;
    return (g[OFF_VALID_BITMAP + bit / 8] >> (bit % 8)) & 1;
}
void mark_valid(u8* g, u32 field_offset) {
    u32 bit = field_offset / 8;
    g[OFF_VALID_BITMAP + bit / 8] |= u8(1u << (bit % 8));
}
// 16 bytes hold 128 bits, which cover the fields below offset 0x400. Only the bitmap is cleared;
// the field values stay in the page.
void clear_valid(u8* g) { std::memset(g + OFF_VALID_BITMAP, 0, 16); }

std::string hex(u64 v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// The hooks capture this and live in the one shared fake CPU, so a second hypervisor alive at the
// same time would replace them, and destroying either would remove them for both.
hypervisor::hypervisor() {
    auto& cpu = fake_cpu::cpu();
    cpu.on_vmgexit = [this](svsm_call_registers* regs, volatile u8* pending) { on_vmgexit(regs, pending); };
    cpu.on_pvalidate = [this](u64 address, u32 size, u32 validate) {
        if (!snp_guest) throw fake_cpu::invalid_opcode("PVALIDATE in a guest without SEV-SNP");
        // This check applies to the guest's own instruction only. The SVSM path calls do_pvalidate
        // directly, so a guest above VMPL 0 can still have pages validated through it.
        if (guest_vmpl != 0) throw general_protection("PVALIDATE above VMPL 0");
        return do_pvalidate(address, size, validate, "pvalidate");
    };
    cpu.on_rmpadjust = [this](u64 address, u64 size, u64 attributes) {
        if (!snp_guest) throw fake_cpu::invalid_opcode("RMPADJUST in a guest without SEV-SNP");
        return do_rmpadjust(address, size, attributes);
    };
}

hypervisor::~hypervisor() {
    auto& cpu = fake_cpu::cpu();
    cpu.on_vmgexit = nullptr;
    cpu.on_pvalidate = nullptr;
    cpu.on_rmpadjust = nullptr;
}

// An answer for the exact leaf and subleaf wins over one for the whole leaf. A leaf with neither
// reads as all zeros.
cpuid_regs hypervisor::cpuid_answer(u32 leaf, u32 subleaf) const {
    if (auto it = cpuid_subleaf.find({leaf, subleaf}); it != cpuid_subleaf.end()) return it->second;
    if (auto it = cpuid.find(leaf); it != cpuid.end()) return it->second;
    return {0, 0, 0, 0};
}

// Pages are keyed by frame number, so any address within a page finds the same state. The lookup
// inserts nothing: a page without an entry keeps answering default_page.
page hypervisor::page_at(u64 address) const {
    auto it = pages.find(address >> 12);
    return it == pages.end() ? default_page : it->second;
}

void hypervisor::set_page(u64 address, page state) { pages[address >> 12] = state; }

void hypervisor::on_vmgexit(svsm_call_registers* regs, volatile u8* pending) {
    (void)pending;  // the SVSM looks at its own calling area, not at the guest's pointer
    u64 value = fake_cpu::cpu().msrs[GHCB_MSR];
    if (value == 0) {
        events.push_back("vmgexit with an empty GHCB MSR");
        return;
    }
    // A GHCB page is 4 KiB aligned, so low 12 bits of zero mean the MSR holds its address, while a
    // non-zero code there selects the MSR protocol. The answer to a page exit goes into the page;
    // the MSR is left alone and msr_log gets no entry.
    if ((value & 0xfff) == 0) {
        page_exit_at(value);
        return;
    }
    if ((value & 0xfff) == MSR_RUN_VMPL_REQ) {
        u64 response = MSR_RUN_VMPL_RESP | (u64(run_vmpl_error) << 32);
        // The override changes only the response the guest sees. Whether the SVSM runs is still
        // decided by run_vmpl_error and the target below.
        if (auto o = msr_override.find(MSR_RUN_VMPL_REQ); o != msr_override.end()) response = o->second(value);
        msr_log.push_back({value, response});
        fake_cpu::cpu().msrs[GHCB_MSR] = response;
        // The target VMPL is in bits 39:32. Only VMPL 0 has an SVSM behind it in this model;
        // another target gets its response and nothing runs.
        u32 target = (value >> 32) & 0xff;
        if (run_vmpl_error == 0 && target == 0) {
            if (regs) run_svsm(regs);
            else events.push_back("run-vmpl without an SVSM call");
        }
        return;
    }
    u64 response = msr_protocol(value);
    // A termination has no response, so the MSR keeps the request and the log shows it in both
    // places.
    if ((value & 0xfff) == MSR_TERM_REQ) {
        msr_log.push_back({value, value});
        return;
    }
    msr_log.push_back({value, response});
    fake_cpu::cpu().msrs[GHCB_MSR] = response;
}

u64 hypervisor::msr_protocol(u64 request) {
    u64 code = request & 0xfff;
    // An override replaces the whole handling of its code, side effects included: an overridden
    // registration leaves registered_gpa as it was, and an overridden page state change leaves
    // pages as it was.
    if (auto o = msr_override.find(code); o != msr_override.end()) return o->second(request);
    switch (code) {
    case MSR_SEV_INFO_REQ:
        // With version_max 2, version_min 1 and encryption bit 51 (0x33) this gives
        // 0x0002000133000000, combined with the response code in the low 12 bits.
        return (u64(version_max) << 48) | (u64(version_min) << 32) | (u64(encryption_bit) << 24) | MSR_SEV_INFO_RESP;
    case MSR_CPUID_REQ: {
        u32 leaf = u32(request >> 32);
        // One exit returns one register, numbered 0 EAX, 1 EBX, 2 ECX, 3 EDX, so a full leaf takes
        // four exits. The request has no room for a subleaf, hence the fixed 0 below.
        u32 reg = (request >> 30) & 3;
        if (refused_cpuid_leaves.count(leaf)) return 0;  // no valid response code
        cpuid_regs r = cpuid_answer(leaf, 0);
        u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
        return (u64(values[reg]) << 32) | (u64(reg) << 30) | MSR_CPUID_RESP;
    }
    case MSR_REG_GPA_REQ: {
        u64 frame = request >> 12;
        // Stored before the echo is spoiled, so check_page still accepts the address the guest
        // really asked for, even when the guest is told another one.
        registered_gpa = frame << 12;
        if (registration_echo_wrong) frame ^= 1;
        return (frame << 12) | MSR_REG_GPA_RESP;
    }
    case MSR_PSC_REQ: {
        u64 frame = (request >> 12) & 0xffffffffffull;  // bits 51:12
        // Operation 1 makes the page private and 2 makes it shared. For address 0x5000 and
        // operation 1 the frame is 5 and the event reads "psc private 0x5".
        u32 operation = (request >> 52) & 0xf;
        if ((request >> 56) != 0 || (operation != 1 && operation != 2)) {
            events.push_back("psc refused " + hex(frame));
            return (u64(1) << 32) | MSR_PSC_RESP;
        }
        // A scripted failure returns before pages is touched, so the page keeps its former state.
        // The error code goes in the upper 32 bits of the response, where success leaves zero.
        if (auto e = page_state_errors.find(frame); e != page_state_errors.end()) {
            events.push_back("psc failed " + hex(frame));
            return (u64(e->second) << 32) | MSR_PSC_RESP;
        }
        events.push_back(std::string(operation == 1 ? "psc private " : "psc shared ") + hex(frame));
        // RMPUPDATE: the hypervisor assigns or reclaims the page; either way
        // the validated bit is cleared.
        pages[frame] = page{operation == 1, false};
        return MSR_PSC_RESP;
    }
    case MSR_HV_FEATURES_REQ:
        return (features << 12) | MSR_HV_FEATURES_RESP;
    case MSR_TERM_REQ:
        // The reason set is in bits 15:12 and the reason code in bits 23:16. The last field tells
        // this path from a termination through the GHCB page, which sets it to true.
        terminated = termination{u32((request >> 12) & 0xf), u32((request >> 16) & 0xff), 0, false};
        events.push_back("terminate " + std::to_string(terminated->reason_set) + " " +
                         std::to_string(terminated->reason_code));
        return request;
    default:
        events.push_back("unknown msr request " + hex(request));
        return 0;
    }
}

// Returns 0 for an acceptable exit, otherwise the error of the first check that fails, so the
// order of the checks decides what a page with several mistakes reports. With strict off every
// page passes.
u64 hypervisor::check_page(u8* g, u64 gpa) {
    if (!strict) return 0;
    if (require_registration && (!registered_gpa || *registered_gpa != gpa)) return GHCB_ERR_NOT_REGISTERED;
    u32 usage;
    std::memcpy(&usage, g + OFF_USAGE, 4);
    if (usage != 0) return GHCB_ERR_INVALID_USAGE;
    u16 version;
    std::memcpy(&version, g + OFF_PROTOCOL_VERSION, 2);
    if (version < version_min || version > version_max) return GHCB_ERR_INVALID_INPUT;
    if (!is_valid(g, OFF_EXIT_CODE) || !is_valid(g, OFF_EXIT_INFO_1) || !is_valid(g, OFF_EXIT_INFO_2))
        return GHCB_ERR_MISSING_INPUT;
    u64 exit_code = get64(g, OFF_EXIT_CODE);
    u64 info1 = get64(g, OFF_EXIT_INFO_1);
    switch (exit_code) {
    case EXIT_CPUID:
        if (!is_valid(g, OFF_RAX) || !is_valid(g, OFF_RCX)) return GHCB_ERR_MISSING_INPUT;
        // The sizes that leaf 0xd reports depend on XCR0, so the guest has to supply it for this
        // leaf.
        if (u32(get64(g, OFF_RAX)) == 0xd && !is_valid(g, OFF_XCR0)) return GHCB_ERR_MISSING_INPUT;
        break;
    case EXIT_IOIO: {
        bool string = info1 & (1u << 2);
        bool in = info1 & 1;
        if (string) {
            if (!is_valid(g, OFF_SCRATCH)) return GHCB_ERR_MISSING_INPUT;
            u64 size = (info1 >> 4) & 7;
            u64 count = get64(g, OFF_EXIT_INFO_2);
            u64 scratch = get64(g, OFF_SCRATCH);
            u64 buffer = gpa + OFF_SHARED_BUFFER;
            // The range tests on scratch come first because the subtraction would wrap for a
            // scratch beyond the end. The limit on count rejects products that wrap: a count of
            // 2^62 with size 4 multiplies to 0. From the start of the buffer, 508 items of 4 bytes
            // fill its 2032 bytes exactly and 509 are refused.
            if (scratch < buffer || scratch > buffer + SHARED_BUFFER_SIZE ||
                count * size > buffer + SHARED_BUFFER_SIZE - scratch || (size && count > SHARED_BUFFER_SIZE))
                return GHCB_ERR_INVALID_SCRATCH_AREA;
        } else if (!in && !is_valid(g, OFF_RAX)) {
            return GHCB_ERR_MISSING_INPUT;
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// The guest physical address is used directly as a host pointer, so it must name real memory of
// the test process that holds a whole GHCB page.
void hypervisor::page_exit_at(u64 gpa) {
    u8* g = reinterpret_cast<u8*>(gpa);
    // The request is copied before anything is answered, because the answer overwrites both exit
    // information fields.
    page_exit record{gpa, get64(g, OFF_EXIT_CODE), get64(g, OFF_EXIT_INFO_1), get64(g, OFF_EXIT_INFO_2)};
    record.error = check_page(g, gpa);
    exits.push_back(record);
    if (record.exit_code == EXIT_TERMINATE) {
        // A refused termination request cannot be answered: the guest waits
        // in HLT for ever and the reason is lost.
        if (record.error) {
            dropped_terminations++;
            events.push_back("terminate request dropped");
            return;
        }
        // The reason set is in bits 3:0 and the code in bits 11:4, so 0x21 means set 1, code 2.
        terminated = termination{u32(record.exit_info_1 & 0xf), u32((record.exit_info_1 >> 4) & 0xff),
                                 record.exit_info_2, true};
        events.push_back("terminate " + std::to_string(terminated->reason_set) + " " +
                         std::to_string(terminated->reason_code) + " via ghcb");
        return;
    }
    if (record.error) {
        events.push_back("ghcb exit " + hex(record.exit_code) + " refused " + std::to_string(record.error));
        // A refusal reports 2 in the first field and the reason in the second. The valid bitmap
        // stays as the guest left it.
        put64(g, OFF_EXIT_INFO_1, 2);
        put64(g, OFF_EXIT_INFO_2, record.error);
        return;
    }
    if (!next_exit_answers.empty()) {
        // A scripted answer takes the place of answer_page_exit, so it has to fill in the result
        // fields itself. It is removed from the queue before it runs and may therefore queue
        // others. Terminations and refused exits do not use one up.
        auto answer = std::move(next_exit_answers.front());
        next_exit_answers.pop_front();
        answer(g);
        return;
    }
    answer_page_exit(g);
}

void hypervisor::answer_page_exit(u8* g) {
    u64 exit_code = get64(g, OFF_EXIT_CODE);
    u64 info1 = get64(g, OFF_EXIT_INFO_1);
    u64 info2 = get64(g, OFF_EXIT_INFO_2);
    u64 rax = get64(g, OFF_RAX);
    // From here on a set bit marks a field the hypervisor returned. RCX and the scratch address
    // can still be read below, since only their valid bits are gone.
    clear_valid(g);
    u64 result = 0;
    switch (exit_code) {
    case EXIT_CPUID: {
        u32 leaf = u32(rax);
        if (refused_cpuid_leaves.count(leaf)) {
            result = 2;
            put64(g, OFF_EXIT_INFO_2, GHCB_ERR_INVALID_INPUT);
            break;
        }
        cpuid_regs r = cpuid_answer(leaf, u32(get64(g, OFF_RCX)));
        put64(g, OFF_RAX, r.eax);
        put64(g, OFF_RBX, r.ebx);
        put64(g, OFF_RCX, r.ecx);
        put64(g, OFF_RDX, r.edx);
        for (u32 off : {OFF_RAX, OFF_RBX, OFF_RCX, OFF_RDX}) mark_valid(g, off);
        events.push_back("hypervisor cpuid " + hex(leaf));
        break;
    }
    case EXIT_RDTSC:
    case EXIT_RDTSCP:
        // The counter is split as the instruction does it, low half in RAX and high half in RDX:
        // 0x100000002 gives RAX 2 and RDX 1.
        put64(g, OFF_RAX, u32(tsc));
        put64(g, OFF_RDX, tsc >> 32);
        mark_valid(g, OFF_RAX);
        mark_valid(g, OFF_RDX);
        if (exit_code == EXIT_RDTSCP) {
            put64(g, OFF_RCX, tsc_aux);
            mark_valid(g, OFF_RCX);
        }
        break;
    case EXIT_IOIO: {
        u16 port = u16(info1 >> 16);
        u8 size = u8((info1 >> 4) & 7);
        bool in = info1 & 1;
        if (info1 & (1u << 2)) {
            u8* buffer = reinterpret_cast<u8*>(get64(g, OFF_SCRATCH));
            // The length is not checked again here; keeping the copy inside the shared buffer is
            // the work of check_page, which does it in strict mode.
            u64 bytes = info2 * size;
            for (u64 i = 0; i < bytes; i++) {
                if (in) {
                    // Once the scripted bytes run out, input reads 0xff, like a port with no
                    // device behind it.
                    u8 b = 0xff;
                    if (!string_in_bytes.empty()) {
                        b = string_in_bytes.front();
                        string_in_bytes.pop_front();
                    }
                    buffer[i] = b;
                } else {
                    string_out_bytes.push_back(buffer[i]);
                }
            }
            // A string access is logged once, with its item count in the place of the value; the
            // bytes sent are in string_out_bytes.
            io_log.push_back({port, size, !in, info2});
        } else if (in) {
            u64 value = 0xffffffff;
            if (auto q = io_reads.find(port); q != io_reads.end() && !q->second.empty()) {
                value = q->second.front();
                q->second.pop_front();
            }
            // Cuts the value to the operand size: size 1 keeps 0xff, size 2 keeps 0xffff.
            value &= size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
            put64(g, OFF_RAX, value);
            mark_valid(g, OFF_RAX);
            io_log.push_back({port, size, false, value});
        } else {
            io_log.push_back({port, size, true, rax});
        }
        break;
    }
    default:
        result = 2;
        put64(g, OFF_EXIT_INFO_2, GHCB_ERR_INVALID_INPUT);
        events.push_back("ghcb exit " + hex(exit_code) + " unsupported");
        break;
    }
    put64(g, OFF_EXIT_INFO_1, result);
    // On failure the second field already holds the error code set in the switch, so it is zeroed
    // only on success.
    if (result == 0) put64(g, OFF_EXIT_INFO_2, 0);
}

// Shared by the guest's instruction and the SVSM call, with who naming the caller in the event.
// The event is logged before any check, so failed and throwing attempts appear too. Scripted
// failures are looked up before the page state and so win over it.
pvalidate_result hypervisor::do_pvalidate(u64 address, u32 page_size, u32 validate, const char* who) {
    u64 frame = address >> 12;
    events.push_back(std::string(who) + (validate ? " validate " : " rescind ") + hex(frame));
    if (page_size > 1) return {PVALIDATE_FAIL_INPUT, false};
    if (page_size == 1) return {PVALIDATE_FAIL_SIZEMISMATCH, false};  // the model keeps 4 KiB pages only
    if (auto f = pvalidate_failures.find(frame); f != pvalidate_failures.end()) return {f->second, false};
    page p = page_at(address);
    // The page must have been made private first, by a page state change or by the test's setup.
    if (!p.private_page) throw rmp_violation("PVALIDATE of a page not assigned to the guest: " + hex(address));
    bool want = validate != 0;
    // Validating a validated page, or rescinding one that is not, succeeds but reports unchanged,
    // so that the caller can notice a double validation.
    if (p.validated == want) return {0, true};
    p.validated = want;
    pages[frame] = p;
    return {0, false};
}

u32 hypervisor::do_rmpadjust(u64 address, u64 page_size, u64 attributes) {
    events.push_back("rmpadjust " + hex(address >> 12) + " " + hex(attributes));
    (void)page_size;
    // A forced result wins over the privilege check. Neither path alters pages: the model keeps no
    // record of the permissions granted.
    if (auto forced = rmpadjust_results.find(address >> 12); forced != rmpadjust_results.end())
        return forced->second;
    // Granting to a VMPL at or above one's own is refused whatever the page.
    u32 target_vmpl = attributes & 0xff;
    // Lower numbers are more privileged: a guest at VMPL 1 is refused for targets 0 and 1 and may
    // grant to 2.
    if (target_vmpl <= guest_vmpl) return RMPADJUST_FAIL_PERMISSION;
    return 0;
}

void hypervisor::run_svsm(svsm_call_registers* regs) {
    // Logged before the call is examined, so calls that are not taken appear too. The interrupt
    // flag is kept with each call so that a test can check its state at that moment.
    svsm_calls.push_back({regs->rax, regs->rcx, fake_cpu::cpu().interrupt_flag});
    svsm_answer action;
    if (!svsm_script.empty()) {
        action = svsm_script.front();
        // Each run uses up one script entry, even if the call then turns out not to be marked
        // pending.
        svsm_script.pop_front();
    }
    volatile u8* pending = reinterpret_cast<volatile u8*>(svsm_calling_area);
    if (action.what == svsm_answer::leave_pending) {
        // A broken SVSM: answers in RAX but never clears the pending byte.
        events.push_back("svsm left the call pending");
        regs->rax = action.rax;
        return;
    }
    // The SVSM acts only on a call the guest marked pending in its calling area.
    if (!pending || *pending != 1) {
        events.push_back("svsm call not taken");
        return;
    }
    *pending = 0;
    if (action.what == svsm_answer::answer_only) {
        events.push_back("svsm answer " + hex(action.rax));
        // The scripted value is returned without carrying out the request, so page states stay as
        // they were although the guest may read success.
        regs->rax = action.rax;
        return;
    }
    // RAX holds the protocol in its upper half and the call number in its lower half. 0x1 is call
    // 1 of protocol 0, the one call served; 0x100000001 is refused for its protocol.
    u32 protocol = u32(regs->rax >> 32);
    u32 call = u32(regs->rax);
    if (protocol != 0) {
        regs->rax = SVSM_ERR_UNSUPPORTED_PROTOCOL;
    } else if (call != 1) {
        regs->rax = SVSM_ERR_UNSUPPORTED_CALL;
    } else {
        regs->rax = svsm_pvalidate(regs->rcx);
    }
}

// Core PVALIDATE call: u16 entry count, u16 next entry, 4 reserved bytes,
// then 8-byte entries: bits 1:0 page size, bit 2 validate, bit 3 ignore the
// no-update indication, bits 63:12 the frame.
u64 hypervisor::svsm_pvalidate(u64 request_gpa) {
    if (request_gpa == 0 || (request_gpa & 7)) return SVSM_ERR_INVALID_ADDRESS;
    u8* request = reinterpret_cast<u8*>(request_gpa);
    u16 count, next;
    std::memcpy(&count, request, 2);
    std::memcpy(&next, request + 2, 2);
    // After the 8-byte header a 4 KiB page has room for 511 entries. The next index may start
    // above zero, which lets a guest resume a request that stopped partway.
    if (count == 0 || next >= count || count > (4096 - 8) / 8) return SVSM_ERR_INVALID_PARAMETER;
    for (; next < count; next++) {
        u64 entry;
        std::memcpy(&entry, request + 8 + 8 * next, 8);
        u32 size = entry & 3;
        u32 validate = (entry >> 2) & 1;
        bool ignore_no_update = (entry >> 3) & 1;
        // The mask drops the flag bits and keeps the page address. An entry of 0x5004 validates
        // the 4 KiB page at 0x5000; 0x500c does the same and also tolerates a page already
        // validated.
        pvalidate_result r = do_pvalidate(entry & ~0xfffull, size, validate, "svsm-pvalidate");
        if (r.status != 0) {
            // The index written back is that of the entry that failed. If entry 1 of 3 fails, next
            // is 1: entry 0 has taken effect and entry 2 was not tried.
            std::memcpy(request + 2, &next, 2);
            return SVSM_ERR_PVALIDATE_BASE + r.status;
        }
        if (r.unchanged && !ignore_no_update) {
            std::memcpy(request + 2, &next, 2);
            return SVSM_ERR_PVALIDATE_NOUPDATE;
        }
    }
    // Here next equals count, which tells the guest that every entry was processed.
    std::memcpy(request + 2, &next, 2);
    return SVSM_SUCCESS;
}

firmware_cpuid_page::firmware_cpuid_page() { std::memset(bytes_, 0, sizeof bytes_); }

// Writes the count in the page header only and leaves count_ alone, so a test can make the header
// disagree with the entries present. A later add overwrites it with the real number.
void firmware_cpuid_page::set_count(u32 count) { std::memcpy(bytes_, &count, 4); }

void firmware_cpuid_page::add(const cpuid_page_entry& e) {
    if (count_ >= 64) throw std::length_error("a CPUID page holds at most 64 entries");
    // Entries of 48 bytes follow a 16-byte header, so entry 2 starts at byte 112. The last 8 bytes
    // of an entry are not written and keep the zeros from the constructor.
    u8* p = bytes_ + 16 + 48 * count_;
    std::memcpy(p + 0, &e.leaf, 4);
    std::memcpy(p + 4, &e.subleaf, 4);
    std::memcpy(p + 8, &e.xcr0_in, 8);
    std::memcpy(p + 16, &e.xss_in, 8);
    std::memcpy(p + 24, &e.eax, 4);
    std::memcpy(p + 28, &e.ebx, 4);
    std::memcpy(p + 32, &e.ecx, 4);
    std::memcpy(p + 36, &e.edx, 4);
    count_++;
    set_count(count_);
}

}  // namespace sev_sim
