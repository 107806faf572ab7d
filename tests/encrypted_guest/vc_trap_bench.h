// Runs the 64-bit #VC handlers on instructions that really execute on this
// host's processor. In user mode IN, OUT, INS, OUTS and RDMSR raise #GP,
// RDTSC and RDTSCP fault once the process asked for it (PR_SET_TSC), and
// CPUID faults where the processor supports CPUID faulting
// (ARCH_SET_CPUID): the kernel turns each into SIGSEGV. The bench's signal
// handler plays the processor's part of a #VC: it builds the register frame
// from the signal context, calls the handler with the exit code the test
// named, and writes the frame back, so the interrupted code resumes with the
// handler's results in its real registers. The GHCB traffic goes to the
// simulated hypervisor through the fake processor's VMGEXIT.
//
// A handler that ends the guest halts the fake processor (an exception);
// the bench catches it inside the signal handler and leaves the instruction
// with siglongjmp.
#pragma once

#include <asm/prctl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "boot/core/boot_idt.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "platform/fake_cpu/fake_cpu.h"

class vc_trap_bench {
public:
    using handler = void (*)(boot_register_frame*, u64);

    explicit vc_trap_bench(handler h) : handler_(h) {
        active() = this;
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv_);
    }
    ~vc_trap_bench() {
        sigaction(SIGSEGV, &old_segv_, nullptr);
        active() = nullptr;
    }
    vc_trap_bench(const vc_trap_bench&) = delete;
    vc_trap_bench& operator=(const vc_trap_bench&) = delete;

    // Runs code whose trapping instructions get `exit_code`; false when the
    // handler ended the guest.
    bool run(u64 exit_code, const std::function<void()>& code) {
        exit_code_ = exit_code;
        if (sigsetjmp(escape_, 1) != 0) return false;
        code();
        return true;
    }

    // Calls the handler on a frame built by the test (for instructions that
    // cannot trap here); false when it ended the guest.
    bool deliver(boot_register_frame* frame, u64 exit_code) {
        try {
            handler_(frame, exit_code);
            return true;
        } catch (const fake_cpu::halted&) {
            return false;
        }
    }

    // The frame of every trap as the handler left it.
    std::vector<boot_register_frame> frames;

    // RDTSC and RDTSCP fault while the guard lives (outside the handler:
    // the sanitizer runtimes and the simulation may read the clock).
    struct tsc_faulting {
        bool available = set_tsc_faulting(true);
        ~tsc_faulting() {
            if (available) set_tsc_faulting(false);
        }
    };
    // CPUID faults while the guard lives, where the processor can do it.
    struct cpuid_faulting {
        bool available = set_cpuid_faulting(true);
        ~cpuid_faulting() {
            if (available) set_cpuid_faulting(false);
        }
    };

private:
    static bool& tsc_faults() {
        static bool on = false;
        return on;
    }
    static bool& cpuid_faults() {
        static bool on = false;
        return on;
    }
    static bool set_tsc_faulting(bool on) {
        bool done = prctl(PR_SET_TSC, on ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0) == 0;
        if (done) tsc_faults() = on;
        return done;
    }
    static bool set_cpuid_faulting(bool on) {
        bool done = syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0;
        if (done) cpuid_faults() = on;
        return done;
    }
    // While the bench plays the processor, both instructions work again, as
    // they do for the processor's own #VC handler (and the sanitizer
    // runtimes read the clock when they allocate).
    static void lift_faulting() {
        if (tsc_faults()) prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
        if (cpuid_faults()) syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    }
    static void restore_faulting() {
        if (tsc_faults()) prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
        if (cpuid_faults()) syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
    }

    static vc_trap_bench*& active() {
        static vc_trap_bench* bench = nullptr;
        return bench;
    }

    static void to_frame(const greg_t* g, boot_register_frame* f) {
        *f = {};
        f->r15 = g[REG_R15], f->r14 = g[REG_R14], f->r13 = g[REG_R13], f->r12 = g[REG_R12];
        f->rbp = g[REG_RBP], f->rbx = g[REG_RBX], f->r11 = g[REG_R11], f->r10 = g[REG_R10];
        f->r9 = g[REG_R9], f->r8 = g[REG_R8], f->rax = g[REG_RAX], f->rcx = g[REG_RCX];
        f->rdx = g[REG_RDX], f->rsi = g[REG_RSI], f->rdi = g[REG_RDI];
        f->rip = g[REG_RIP], f->cs = g[REG_CSGSFS] & 0xffff, f->rflags = g[REG_EFL], f->rsp = g[REG_RSP];
    }
    static void from_frame(const boot_register_frame& f, greg_t* g) {
        g[REG_R15] = f.r15, g[REG_R14] = f.r14, g[REG_R13] = f.r13, g[REG_R12] = f.r12;
        g[REG_RBP] = f.rbp, g[REG_RBX] = f.rbx, g[REG_R11] = f.r11, g[REG_R10] = f.r10;
        g[REG_R9] = f.r9, g[REG_R8] = f.r8, g[REG_RAX] = f.rax, g[REG_RCX] = f.rcx;
        g[REG_RDX] = f.rdx, g[REG_RSI] = f.rsi, g[REG_RDI] = f.rdi;
        g[REG_RIP] = f.rip, g[REG_EFL] = f.rflags, g[REG_RSP] = f.rsp;
    }

    static void on_fault(int, siginfo_t*, void* context) {
        vc_trap_bench* self = active();
        greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
        if (!self) {
            signal(SIGSEGV, SIG_DFL);  // not ours: let the crash happen
            return;
        }
        lift_faulting();
        boot_register_frame frame;
        to_frame(g, &frame);
        frame.error_code = self->exit_code_;
        bool ended = false;
        try {
            self->handler_(&frame, self->exit_code_);
        } catch (const fake_cpu::halted&) {
            ended = true;
        }
        self->frames.push_back(frame);
        restore_faulting();
        if (ended) siglongjmp(self->escape_, 1);
        from_frame(frame, g);
    }

    handler handler_;
    u64 exit_code_ = 0;
    sigjmp_buf escape_;
    struct sigaction old_segv_ = {};
};
