// The boot interrupt entry stubs (boot_idt_entries.S) run in this program,
// entered as the processor enters them (tests/head/idt_stub_driver.S): their
// handler must get a boot_register_frame whose slots hold the interrupted
// code's registers, its error code as the second argument and the direction
// flag clear, and whatever it writes into the frame must be what the
// interrupted code resumes with.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/core/boot_idt.h"

extern "C" {
// Enters the given stub with the registers from in and leaves in out what the interrupted code
// resumed with. The last argument tells whether the processor supplies the error code: the NMI
// case passes 0 there, and its frame must still show an error code of 0.
void enter_through_stub(void (*stub)(), const boot_register_frame* in, boot_register_frame* out, u64 error_code,
                        int processor_pushes_error_code);
void stub_resume();
void stub_resume_moved();
// Cleared before each entry; reads 1 afterwards only if execution resumed at stub_resume_moved.
extern u32 resumed_moved;
}

namespace {

constexpr u64 FLAG_CARRY = 1ull << 0;
constexpr u64 FLAG_DIRECTION = 1ull << 10;
constexpr int GENERAL_REGISTERS = 15;

// Views the frame as an array that starts at r15. This holds only while the fifteen general
// registers lie together as u64 fields with r15 first; another field among them would shift the
// slots.
u64* slots(boot_register_frame& f) { return &f.r15; }

struct handler_call {
    int handler = 0;
    boot_register_frame frame{};
    u64 error_code = 0;
    u64 flags = 0;
};
// Filled by handle and compared once the stub has returned. The test resets it per case, so
// handler 0 means that no handler ran.
handler_call seen;
boot_register_frame replacement{};
bool move_rip = false;

void handle(int which, boot_register_frame* frame, u64 error_code)
{
    seen.handler = which;
    // The copy has to come before the writes below, or the test would compare the replacement
    // values instead of what the stub saved.
    seen.frame = *frame;
    seen.error_code = error_code;
    seen.flags = __builtin_ia32_readeflags_u64();
    // Only the fifteen register slots are overwritten; rip and the other fields keep what the stub
    // stored, since the return still needs them.
    std::memcpy(slots(*frame), slots(replacement), GENERAL_REGISTERS * sizeof(u64));
    frame->rflags |= FLAG_CARRY;
    if (move_rip)
        frame->rip = reinterpret_cast<u64>(stub_resume_moved);
}

}  // namespace

extern "C" {
void on_demand_page_fault(boot_register_frame* frame, u64 error_code) { handle(14, frame, error_code); }
void count_early_nmi(boot_register_frame* frame, u64 error_code) { handle(2, frame, error_code); }
void vc_handler_without_ghcb(boot_register_frame* frame, u64 error_code) { handle(291, frame, error_code); }
void vc_handler_with_ghcb(boot_register_frame* frame, u64 error_code) { handle(292, frame, error_code); }
}

namespace {

TEST(BootIdtEntryStubs, HandlerSeesTheInterruptedRegistersAndItsChangesTakeEffect)
{
    struct Case {
        const char* name;
        void (*stub)();
        int handler;
        bool processor_pushes_error_code;
        u64 error_code;
    };
    const Case cases[] = {
        {"page fault", page_fault_entry_stub, 14, true, 0x12},
        {"NMI", nmi_entry_stub, 2, false, 0},
        {"#VC, first table", vc_entry_stub_first, 291, true, 0x72},
        {"#VC, second table", vc_entry_stub_second, 292, true, 0x7b},
    };
    for (const Case& c : cases) {
        for (bool moved : {false, true}) {
            SCOPED_TRACE(c.name + std::string(moved ? ", RIP moved" : ""));
            boot_register_frame in{}, out{};
            for (int i = 0; i < GENERAL_REGISTERS; ++i) {
                // Slot 3 becomes 0xa0a0000300000004 here and 0xc0c0000300000004 in the
                // replacement. Swapped slots, a register cut to 32 bits and a value left from
                // before the handler all show up as mismatches.
                slots(in)[i] = 0xa0a0000000000000ull | (u64(i) << 32) | u64(i + 1);
                slots(replacement)[i] = 0xc0c0000000000000ull | (u64(i) << 32) | u64(i + 1);
            }
            seen = {};
            move_rip = moved;
            resumed_moved = 0;
            enter_through_stub(c.stub, &in, &out, c.error_code, c.processor_pushes_error_code);

            EXPECT_EQ(seen.handler, c.handler);
            for (int i = 0; i < GENERAL_REGISTERS; ++i)
                EXPECT_EQ(slots(seen.frame)[i], slots(in)[i]) << "frame slot " << i;
            EXPECT_EQ(seen.frame.error_code, c.error_code);
            EXPECT_EQ(seen.error_code, c.error_code);
            // Holds in the moved round too, because handle copies the frame before it changes rip.
            EXPECT_EQ(seen.frame.rip, reinterpret_cast<u64>(stub_resume));
            EXPECT_EQ(seen.flags & FLAG_DIRECTION, 0u);

            for (int i = 0; i < GENERAL_REGISTERS; ++i)
                EXPECT_EQ(slots(out)[i], slots(replacement)[i]) << "register of slot " << i;
            EXPECT_EQ(out.rflags & FLAG_CARRY, FLAG_CARRY);
            EXPECT_EQ(out.rflags & FLAG_DIRECTION, 0u);
            EXPECT_EQ(resumed_moved, moved ? 1u : 0u);
        }
    }
}

}  // namespace
