// Observes plain memory reads of the code under test: the probe page is
// inaccessible, every read faults once, the fault handler records the offset,
// opens the page for exactly one instruction (trap flag) and closes it again.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <vector>

#include "boot/core/types.h"

class memory_probe {
public:
    memory_probe() {
        page_ = static_cast<u8*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        active_ = this;
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv_);
        sa.sa_sigaction = on_step;
        sigaction(SIGTRAP, &sa, &old_trap_);
    }
    ~memory_probe() {
        sigaction(SIGSEGV, &old_segv_, nullptr);
        sigaction(SIGTRAP, &old_trap_, nullptr);
        munmap(page_, 4096);
        active_ = nullptr;
    }
    memory_probe(const memory_probe&) = delete;
    memory_probe& operator=(const memory_probe&) = delete;

    u64 address() const { return reinterpret_cast<u64>(page_); }
    const std::vector<u64>& offsets_read() const { return offsets_; }

private:
    static constexpr greg_t TRAP_FLAG = 0x100;

    static void on_fault(int, siginfo_t* info, void* context) {
        auto* self = active_;
        auto* at = static_cast<u8*>(info->si_addr);
        if (!self || at < self->page_ || at >= self->page_ + 4096) {
            signal(SIGSEGV, SIG_DFL);  // a real crash: let it happen
            return;
        }
        self->offsets_.push_back(u64(at - self->page_));
        mprotect(self->page_, 4096, PROT_READ);
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= TRAP_FLAG;
    }
    static void on_step(int, siginfo_t*, void* context) {
        auto* self = active_;
        if (self) mprotect(self->page_, 4096, PROT_NONE);
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~TRAP_FLAG;
    }

    static inline memory_probe* active_ = nullptr;
    u8* page_;
    std::vector<u64> offsets_;
    struct sigaction old_segv_ = {}, old_trap_ = {};
};
