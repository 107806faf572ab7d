// A simulated SEV-ES/SEV-SNP hypervisor, SVSM and secure processor for host
// tests, written from AMD's published GHCB specification, the SEV-SNP
// firmware ABI and the SVSM calling convention.
//
// It sits on the fake processor (platform/fake_cpu): constructing a
// hypervisor installs the VMGEXIT, PVALIDATE and RMPADJUST hooks, and its
// destructor removes them. Guest physical memory is host memory: a GHCB or
// calling-area "physical address" is the host address of the buffer, and the
// per-page model is keyed by the address's 4 KiB frame number.
//
// Everything it sees is logged (MSR exchanges, page exits, page-model and
// SVSM events), and every answer can be scripted, so a test can play a
// well-behaved, a strict or a broken hypervisor.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/core/cpu.h"

namespace sev_sim {

// GHCB MSR protocol codes (GHCB specification).
constexpr u32 GHCB_MSR = 0xc0010130;
constexpr u64 MSR_SEV_INFO_REQ = 0x002, MSR_SEV_INFO_RESP = 0x001;
constexpr u64 MSR_CPUID_REQ = 0x004, MSR_CPUID_RESP = 0x005;
constexpr u64 MSR_REG_GPA_REQ = 0x012, MSR_REG_GPA_RESP = 0x013;
constexpr u64 MSR_PSC_REQ = 0x014, MSR_PSC_RESP = 0x015;
constexpr u64 MSR_RUN_VMPL_REQ = 0x016, MSR_RUN_VMPL_RESP = 0x017;
constexpr u64 MSR_HV_FEATURES_REQ = 0x080, MSR_HV_FEATURES_RESP = 0x081;
constexpr u64 MSR_TERM_REQ = 0x100;

// Error codes a hypervisor returns in SW_EXITINFO2 with SW_EXITINFO1 = 2.
constexpr u64 GHCB_ERR_NOT_REGISTERED = 1;
constexpr u64 GHCB_ERR_INVALID_USAGE = 2;
constexpr u64 GHCB_ERR_INVALID_SCRATCH_AREA = 3;
constexpr u64 GHCB_ERR_MISSING_INPUT = 4;
constexpr u64 GHCB_ERR_INVALID_INPUT = 5;

// PVALIDATE results (AMD64 architecture manual).
constexpr u32 PVALIDATE_FAIL_INPUT = 1;
constexpr u32 PVALIDATE_FAIL_SIZEMISMATCH = 6;
// RMPADJUST results (AMD64 architecture manual): refused from a VMPL that
// may not grant to the target, or a 4 KiB request on a page that the RMP
// holds as part of a 2 MiB entry.
constexpr u32 RMPADJUST_FAIL_INPUT = 1;
constexpr u32 RMPADJUST_FAIL_PERMISSION = 2;
constexpr u32 RMPADJUST_FAIL_SIZEMISMATCH = 6;

// SVSM results in RAX (SVSM calling convention).
constexpr u64 SVSM_SUCCESS = 0;
constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_ERR_UNSUPPORTED_PROTOCOL = 0x80000001;
constexpr u64 SVSM_ERR_UNSUPPORTED_CALL = 0x80000002;
constexpr u64 SVSM_ERR_INVALID_ADDRESS = 0x80000003;
constexpr u64 SVSM_ERR_INVALID_PARAMETER = 0x80000005;
constexpr u64 SVSM_ERR_BUSY = 0x80000007;
constexpr u64 SVSM_ERR_PVALIDATE_BASE = 0x80001000;  // + PVALIDATE result
constexpr u64 SVSM_ERR_PVALIDATE_NOUPDATE = 0x80001010;

// Thrown when the guest touches a page in a way the hardware answers with a
// nested page fault (PVALIDATE of a page the guest does not own).
struct rmp_violation : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown for an instruction the processor refuses with #GP (PVALIDATE above
// VMPL 0).
struct general_protection : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct msr_exchange {
    u64 request;
    u64 response;  // the MSR value after the exit (unchanged for termination)
};

struct termination {
    u32 reason_set;
    u32 reason_code;
    u64 additional = 0;          // SW_EXITINFO2 of a page-based request
    bool through_ghcb = false;
    bool operator==(const termination&) const = default;
};

struct page_exit {
    u64 ghcb_address;
    u64 exit_code;
    u64 exit_info_1;
    u64 exit_info_2;
    u64 error = 0;  // 0 = accepted, else the GHCB_ERR_ code the checks gave
};

// RMP view of one 4 KiB page.
struct page {
    bool private_page = false;  // assigned to the guest
    bool validated = false;
    bool operator==(const page&) const = default;
};

// One scripted SVSM behaviour, used for one call.
struct svsm_answer {
    enum kind { serve, answer_only, leave_pending } what = serve;
    u64 rax = 0;  // the RAX given back without doing the work (answer_only, leave_pending)
};

struct svsm_call {
    u64 rax, rcx;
    bool interrupts_enabled;
};

struct io_access {
    u16 port;
    u8 size;
    bool is_write;
    u64 value;
    bool operator==(const io_access&) const = default;
};

class hypervisor {
public:
    hypervisor();
    ~hypervisor();
    hypervisor(const hypervisor&) = delete;
    hypervisor& operator=(const hypervisor&) = delete;

    // ---- MSR protocol ----
    u16 version_min = 1;
    u16 version_max = 2;
    u8 encryption_bit = 51;
    u64 features = 1;  // bit 0: SEV-SNP
    // Replaces the whole answer to one request code.
    std::map<u64, std::function<u64(u64 request)>> msr_override;
    // Registration answers with another frame than the one sent.
    bool registration_echo_wrong = false;
    std::optional<u64> registered_gpa;
    // Error code (bits 63:32 of the response) per frame for page-state changes.
    std::map<u64, u32> page_state_errors;
    u32 run_vmpl_error = 0;

    // ---- The hypervisor's own CPUID answers (distinct from the firmware page) ----
    std::map<u32, cpuid_regs> cpuid;
    std::map<std::pair<u32, u32>, cpuid_regs> cpuid_subleaf;
    std::set<u32> refused_cpuid_leaves;
    cpuid_regs cpuid_answer(u32 leaf, u32 subleaf) const;

    // ---- GHCB page exits ----
    bool strict = true;               // apply the checks of a careful hypervisor
    bool require_registration = false;  // SNP: the page must be the registered one
    // Replaces the normal answer of the next accepted exits, one per exit.
    std::deque<std::function<void(u8* ghcb_page)>> next_exit_answers;
    u64 tsc = 0x123456789abcull;
    u32 tsc_aux = 3;
    std::map<u16, std::deque<u32>> io_reads;
    std::vector<io_access> io_log;
    std::deque<u8> string_in_bytes;
    std::vector<u8> string_out_bytes;
    std::vector<page_exit> exits;

    // ---- Page model ----
    // An SEV-ES (or plain SEV) guest has no RMP: PVALIDATE and RMPADJUST
    // raise #UD (fake_cpu::invalid_opcode).
    bool snp_guest = true;
    page default_page;
    std::map<u64, page> pages;  // by frame number
    std::map<u64, u32> pvalidate_failures;  // frame -> forced PVALIDATE result
    std::map<u64, u32> rmpadjust_results;   // frame -> forced RMPADJUST result
    // The guest's VMPL: 0 = no SVSM; above 0, PVALIDATE faults and RMPADJUST
    // is refused.
    u8 guest_vmpl = 0;
    page page_at(u64 address) const;
    void set_page(u64 address, page state);

    // ---- SVSM ----
    u64 svsm_calling_area = 0;  // host address of the calling area it serves
    std::deque<svsm_answer> svsm_script;
    std::vector<svsm_call> svsm_calls;

    // ---- What happened ----
    std::vector<msr_exchange> msr_log;
    std::vector<std::string> events;  // page-model, SVSM and exit events in order
    std::optional<termination> terminated;
    unsigned dropped_terminations = 0;  // page-based requests a strict check refused

private:
    void on_vmgexit(svsm_call_registers* regs, volatile u8* pending);
    u64 msr_protocol(u64 request);
    void page_exit_at(u64 gpa);
    u64 check_page(u8* g, u64 gpa);
    void answer_page_exit(u8* g);
    void run_svsm(svsm_call_registers* regs);
    u64 svsm_pvalidate(u64 request_gpa);
    pvalidate_result do_pvalidate(u64 address, u32 page_size, u32 validate, const char* who);
    u32 do_rmpadjust(u64 address, u64 page_size, u64 attributes);
};

// A firmware CPUID page in the SEV-SNP firmware ABI layout (count at 0,
// 48-byte entries from offset 16), built at its published offsets.
struct cpuid_page_entry {
    u32 leaf, subleaf;
    u64 xcr0_in, xss_in;
    u32 eax, ebx, ecx, edx;
};

class firmware_cpuid_page {
public:
    firmware_cpuid_page();
    void add(const cpuid_page_entry& e);
    void set_count(u32 count);  // to corrupt the count on purpose
    u8* data() { return bytes_; }
    u64 address() const { return reinterpret_cast<u64>(bytes_); }

private:
    alignas(4096) u8 bytes_[4096];
    u32 count_ = 0;
};

}  // namespace sev_sim
