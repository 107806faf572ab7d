// The stand-in kernel's services as callers rely on them: rule checks in
// atomic context, locks across processors, interrupt lines, the virtual
// clock, memory with failure injection, ids, CRC-32, text and the
// attribute-file layer.
#include <lzma.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/module_services/testing.h"

namespace {

using kernel::testing::KernelTest;
using kernel::testing::run_on_cpus;

// Most cases act on the services and then read back counters or the list of reported violations. A
// case that breaks a rule on purpose calls expect_violations(true) first and then checks how many
// reports were added. Cases that need several processors run their bodies on threads and compare
// totals after the threads are joined. The attribute-file cases use a second fixture that makes a
// device class for each test, while the file callbacks all work on one global object, so whatever
// its SetUp does not reset carries over from one test to the next.
class ServicesTest : public KernelTest {};

// ---- Atomic context ---------------------------------------------------------

TEST_F(ServicesTest, ModuleCodeThatSleepsInAtomicContextIsReported) {
    ASSERT_EQ(kernel::load_module(std::string(FIXTURE_MODULE_DIR) + "/test_violator.ko"), 0);
    // The entry is the name of a function exported by the loaded module, and the report is a
    // fragment that must occur in the violation it causes.
    struct Case { const char* entry; const char* report; };
    const Case cases[] = {
        {"violator_sleep_under_spinlock", "sleeping call mutex_lock in atomic context"},
        {"violator_sleeping_alloc_irqs_off", "sleeping call kmalloc in atomic context"},
        {"violator_overrun", "write past the end of a 16-byte allocation"},
        {"violator_double_free", "not a live kernel allocation"},
    };
    expect_violations(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Reports pile up over the loop, so each case is measured against the count just before
        // its call. Exactly one new report is required, which also catches a single mistake being
        // reported twice.
        size_t before = violations().size();
        symbol<void()>(c.entry)();
        ASSERT_EQ(violations().size(), before + 1);
        EXPECT_NE(violations().back().find(c.report), std::string::npos) << violations().back();
        // A lock or disabled interrupts left behind by one entry would make the next case report
        // something else, so the context must be back to normal here.
        EXPECT_FALSE(kernel::in_atomic_context());
    }
}

// Holding a mutex does not make the context atomic, so GFP_KERNEL and cond_resched are allowed
// under it. Under the spinlock the same allocation has to use GFP_ATOMIC.
TEST_F(ServicesTest, SleepingCallsAreFineOutsideAtomicContextAndAtomicAllocationsInside) {
    DEFINE_SPINLOCK(lock);
    struct mutex sleeping_lock;
    mutex_init(&sleeping_lock);
    mutex_lock(&sleeping_lock);
    kfree(kzalloc(32, GFP_KERNEL));
    cond_resched();
    mutex_unlock(&sleeping_lock);
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    EXPECT_TRUE(kernel::in_atomic_context());
    EXPECT_TRUE(kernel::local_irqs_disabled());
    kfree(kzalloc(32, GFP_ATOMIC));
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(kernel::in_atomic_context());
    EXPECT_TRUE(violations().empty());
}

// The same GFP_KERNEL allocation is made on both sides of idr_preload_end. The first adds a report
// and the second must not, so the count stays at 1.
TEST_F(ServicesTest, IdPreloadForbidsSleepingUntilItsEnd) {
    expect_violations(true);
    idr_preload(GFP_KERNEL);
    kfree(kzalloc(8, GFP_KERNEL));
    idr_preload_end();
    ASSERT_EQ(violations().size(), 1u);
    kfree(kzalloc(8, GFP_KERNEL));
    EXPECT_EQ(violations().size(), 1u);
}

// ---- Locks across processors ------------------------------------------------

TEST_F(ServicesTest, LocksGiveMutualExclusionAcrossProcessors) {
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    DEFINE_SPINLOCK(spin);
    struct mutex sleeping;
    mutex_init(&sleeping);
    // Plain integers on purpose: the addition is a separate read and write, so two threads inside
    // the lock together can lose an update and leave the total short.
    long spin_counter = 0;
    long mutex_counter = 0;
    std::vector<int> cpus(threads);
    std::atomic<int> started{0};
    run_on_cpus(threads, [&](int index) {
        // Each thread writes only its own element, so the vector needs no lock.
        cpus[index] = kernel::current_cpu();
        // All alive at once, so their processor ids must differ.
        started.fetch_add(1);
        while (started.load() < threads) std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            unsigned long flags;
            spin_lock_irqsave(&spin, flags);
            spin_counter = spin_counter + 1;
            spin_unlock_irqrestore(&spin, flags);
            mutex_lock(&sleeping);
            mutex_counter = mutex_counter + 1;
            mutex_unlock(&sleeping);
        }
    });
    // Eight threads of 20000 rounds give 160000 for each counter.
    EXPECT_EQ(spin_counter, long{threads} * rounds);
    EXPECT_EQ(mutex_counter, long{threads} * rounds);
    // std::unique only finds equal neighbours, so the ids are sorted first. It returns the end
    // iterator exactly when no id occurs twice.
    std::sort(cpus.begin(), cpus.end());
    EXPECT_EQ(std::unique(cpus.begin(), cpus.end()), cpus.end()) << "threads shared a processor id";
}

// Each kind of lock must add its own report, which makes two in all.
TEST_F(ServicesTest, UnlockingALockNotHeldIsReported) {
    expect_violations(true);
    DEFINE_SPINLOCK(spin);
    spin_unlock(&spin);
    DEFINE_MUTEX(sleeping);
    mutex_unlock(&sleeping);
    EXPECT_EQ(violations().size(), 2u);
}

// ---- Interrupt lines --------------------------------------------------------

struct line_probe {
    std::atomic<int> calls{0};
    // Both flags start true and are only ever ANDed, so one delivery in the wrong context leaves
    // them false for good. They are also true when no interrupt came, so they mean something only
    // together with the call count.
    bool saw_irqs_off = true;
    bool saw_atomic = true;
};

// The data pointer is the one given to request_irq, which is how the handler reaches the probe on
// the test's stack.
irqreturn_t probe_handler(int, void* data) {
    auto* probe = static_cast<line_probe*>(data);
    probe->saw_irqs_off = probe->saw_irqs_off && kernel::local_irqs_disabled();
    probe->saw_atomic = probe->saw_atomic && kernel::in_atomic_context();
    probe->calls.fetch_add(1);
    return IRQ_HANDLED;
}

TEST_F(ServicesTest, InterruptLinesNestDisablesAndDeliverLatchedInterruptsAtEnable) {
    line_probe probe;
    ASSERT_EQ(kernel::request_irq(5, probe_handler, &probe, "probe"), 0);
    kernel::raise_irq(5);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.saw_irqs_off);
    EXPECT_TRUE(probe.saw_atomic);
    // Delivery must put the raising processor's interrupt state back as it was.
    EXPECT_FALSE(kernel::local_irqs_disabled());

    // Both forms of disable add to one depth, so it takes two enables to open the line again. No
    // handler is running, so the waiting form has nothing to wait for.
    disable_irq(5);
    disable_irq_nosync(5);
    EXPECT_EQ(kernel::irq_disable_depth(5), 2);
    // Two raises on a disabled line collapse into one pending interrupt. The count therefore goes
    // from 1 to 2 at the last enable, not to 3.
    kernel::raise_irq(5);
    kernel::raise_irq(5);
    enable_irq(5);
    EXPECT_EQ(probe.calls, 1) << "delivered while still disabled once";
    enable_irq(5);
    EXPECT_EQ(probe.calls, 2) << "the latched interrupt is delivered once at the last enable";
    EXPECT_EQ(kernel::irq_handled_count(5), 2u);

    // A processor with interrupts off takes it when they go back on.
    local_irq_disable();
    // The line itself is enabled again here. Only the processor's own interrupt state holds the
    // delivery back.
    kernel::raise_irq(5);
    EXPECT_EQ(probe.calls, 2);
    local_irq_enable();
    EXPECT_EQ(probe.calls, 3);

    expect_violations(true);
    // The depth is already 0, so this enable has no disable to match.
    enable_irq(5);
    EXPECT_EQ(violations().size(), 1u) << "unbalanced enable";
    // The handler's data lives on this stack frame, so the line is given up before the probe goes
    // out of scope.
    kernel::free_irq(5, &probe);
}

TEST_F(ServicesTest, DisableIrqWaitsForAHandlerRunningOnAnotherProcessor) {
    // The flags are set in the order entered, release, finished. Seeing finished set therefore
    // proves that the handler got past its wait.
    struct slow_line {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    } line;
    // The lambda captures nothing, so it converts to a plain function pointer, and its state has
    // to arrive through the data argument.
    auto handler = [](int, void* data) -> irqreturn_t {
        auto* state = static_cast<slow_line*>(data);
        state->entered = true;
        while (!state->release) std::this_thread::yield();
        state->finished = true;
        return IRQ_HANDLED;
    };
    ASSERT_EQ(kernel::request_irq(9, handler, &line, "slow"), 0);
    // The handler spins until it is released, so the interrupt is raised on a thread of its own.
    // The wait that follows matters: if the line were disabled before the handler had started, the
    // raise would only be latched and finished would still be false at the check.
    std::thread device([] { kernel::raise_irq(9); });
    while (!line.entered) std::this_thread::yield();
    // The test thread is about to block in disable_irq, so another thread has to let the handler
    // go. The 20 ms delay gives a disable_irq that does not wait time to return early and be
    // caught.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        line.release = true;
    });
    disable_irq(9);
    EXPECT_TRUE(line.finished) << "disable_irq returned while the handler ran";
    enable_irq(9);
    device.join();
    releaser.join();
    kernel::free_irq(9, &line);
}

TEST_F(ServicesTest, NoRaiseIsLostWhileAnotherProcessorMasksAndUnmasksTheLine) {
    // Raises can merge while the line is masked, so counting handler calls would not work. The
    // handler copies the raised count instead, and the two agree at the end only if it ran after
    // the last increment.
    struct counters {
        std::atomic<u64> raised{0};
        std::atomic<u64> seen{0};
    } state;
    auto handler = [](int, void* data) -> irqreturn_t {
        auto* counts = static_cast<counters*>(data);
        counts->seen.store(counts->raised.load());
        return IRQ_HANDLED;
    };
    ASSERT_EQ(kernel::request_irq(11, handler, &state, "busy"), 0);
    run_on_cpus(3, [&](int index) {
        for (int i = 0; i < 20000; ++i) {
            if (index == 0) {
                // The count goes up before the raise, so a handler started by this raise already
                // sees the new value.
                state.raised.fetch_add(1);
                kernel::raise_irq(11);
            } else if (index == 1) {
                // Mask and unmask are paired on one thread, which brings the depth back to 0. A
                // raise that falls between them has to be delivered by the enable.
                disable_irq_nosync(11);
                enable_irq(11);
            } else {
                // This thread raises with its own interrupts off, so its delivery is put off until
                // the restore. It adds nothing to raised, because it is there only to compete for
                // the line.
                unsigned long flags;
                local_irq_save(flags);
                kernel::raise_irq(11);
                local_irq_restore(flags);
            }
        }
    });
    EXPECT_EQ(kernel::irq_disable_depth(11), 0);
    EXPECT_EQ(state.seen.load(), state.raised.load()) << "the handler did not run after the last raise";
    kernel::free_irq(11, &state);
}

// ---- Time -------------------------------------------------------------------

TEST_F(ServicesTest, BusyWaitsAdvanceTheVirtualClockAndTicks) {
    u64 start = kernel::now_ns();
    unsigned long ticks = jiffies;
    // The value is 2^32 - 300000, and at one tick per millisecond that is 300 seconds.
    EXPECT_EQ(ticks, 0xfffb6c20ul) << "ticks start five minutes before the 32-bit wrap";
    udelay(1);
    EXPECT_EQ(kernel::now_ns() - start, 1000u);
    udelay(25);
    EXPECT_EQ(kernel::now_ns() - start, 26000u);
    mdelay(3);
    // The waits add up: 1000 + 25000 + 3000000 ns. The 26 microseconds left over do not make a
    // tick, so the tick count moves by 3.
    EXPECT_EQ(kernel::now_ns() - start, 3026000u);
    EXPECT_EQ(jiffies - ticks, 3u);
    // One second is 1000 ticks on top of the 3 already counted.
    kernel::advance_time(1000000000);
    EXPECT_EQ(jiffies - ticks, 1003u);
}

// ---- Memory -----------------------------------------------------------------

TEST_F(ServicesTest, AllocationsAreZeroedAndFailOnTheChosenCall) {
    // Calls to kzalloc count at the kmalloc point. Only the third one fails, and the fourth and
    // fifth succeed again.
    kernel::fail_nth_call("kmalloc", 3);
    std::vector<void*> blocks;
    for (int i = 1; i <= 5; ++i) {
        void* block = kzalloc(64, GFP_KERNEL);
        if (i == 3) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr) << "call " << i;
        auto* bytes = static_cast<u8*>(block);
        EXPECT_TRUE(std::all_of(bytes, bytes + 64, [](u8 b) { return b == 0; }));
        blocks.push_back(block);
    }
    // Four blocks of 64 bytes are still live here, so the report must say 256 bytes.
    EXPECT_NE(kernel::leak_report().find("4 kernel allocation(s) of 256 bytes"), std::string::npos)
        << kernel::leak_report();
    for (void* block : blocks) kfree(block);
    kfree(nullptr);
    // The failed call is counted as well, while the kfree calls, including the one on null, are
    // not.
    EXPECT_EQ(kernel::failure_point_calls("kmalloc"), 5);
}

TEST_F(ServicesTest, AllocationsAboveTheLargestBlockFailWithNull) {
    // The given field tells whether a block is expected. The limit is inclusive: KMALLOC_MAX_SIZE
    // itself succeeds and one byte more gives null.
    struct Case { size_t size; bool given; };
    const Case cases[] = {
        {KMALLOC_MAX_SIZE, true},
        {KMALLOC_MAX_SIZE + 1, false},
        {SIZE_MAX - 16, false},     // would wrap with the block's guard area
        {SIZE_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        void* block = kmalloc(c.size, GFP_KERNEL);
        EXPECT_EQ(block != nullptr, c.given);
        kfree(block);
    }
}

// Packet and plain allocations share one count at this point. The packet is call 1, the first
// kzalloc is call 2 and fails, and the next is call 3.
TEST_F(ServicesTest, AnyAllocationPointCountsForTheAllocFailurePoint) {
    kernel::fail_nth_call("alloc", 2);
    sk_buff* first = __netdev_alloc_skb(nullptr, 60, GFP_ATOMIC);
    void* second = kzalloc(8, GFP_KERNEL);
    void* third = kzalloc(8, GFP_KERNEL);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    consume_skb(first);
    kfree(third);
}

// ---- Ids --------------------------------------------------------------------

TEST_F(ServicesTest, IdAllocatorGivesTheLowestFreeIdInRange) {
    DEFINE_IDR(ids);
    // Only the address is stored and compared, so the value is never set.
    int marker;
    EXPECT_EQ(idr_alloc(&ids, &marker, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&ids, &marker, 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&ids, &marker, 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_remove(&ids, 1), &marker);
    // Ids 0 and 2 are taken, so the hole at 1 is filled before 3 is used.
    EXPECT_EQ(idr_alloc(&ids, &marker, 0, 0, GFP_KERNEL), 1);
    // An end of 0 means no upper limit. Otherwise the end is exclusive, so the range 5 to 6 in the
    // next call holds only id 5, which is then taken.
    EXPECT_EQ(idr_alloc(&ids, &marker, 5, 0, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc(&ids, &marker, 5, 6, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&ids, &marker, -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(idr_find(&ids, 5), &marker);
    // Removing an id that was never given out returns null and changes nothing.
    EXPECT_EQ(idr_remove(&ids, 7), nullptr);
    // These are the ids still held at this point. The table may go only with the last of them.
    for (unsigned long id : {0ul, 1ul, 2ul, 5ul}) idr_remove(&ids, id);
    EXPECT_EQ(ids.table, nullptr) << "an empty allocator holds no memory";
}

// ---- CRC-32, bit reversal, text ---------------------------------------------

TEST_F(ServicesTest, Crc32LeMatchesLiblzmaWithoutTheInversions) {
    const char check[] = "123456789";
    // crc32_le inverts neither its seed nor its result, so the caller does both to get the usual
    // CRC-32. The length of 9 leaves out the string's terminator, and 0xcbf43926 is the well-known
    // check value for these digits.
    EXPECT_EQ(~crc32_le(~0u, reinterpret_cast<const unsigned char*>(check), 9), 0xcbf43926u);
    std::vector<unsigned char> data(4099);
    u64 state = 12345;
    // A fixed seed gives the same bytes on each run. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    for (auto& byte : data) byte = static_cast<unsigned char>((state = state * 6364136223846793005ull + 1) >> 56);
    // The lengths cover no data, less than a word, and runs that leave odd bytes at the end.
    for (size_t length : {0ul, 1ul, 6ul, 63ul, 4099ul}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(~crc32_le(~0u, data.data(), length), lzma_crc32(data.data(), length, 0));
        // Chaining two parts equals one pass.
        u32 whole = crc32_le(0x1234, data.data(), length);
        // The result of the first part is the seed of the second. Length 63 splits into 31 and 32,
        // and length 1 into 0 and 1, so an empty part must leave the seed unchanged.
        EXPECT_EQ(crc32_le(crc32_le(0x1234, data.data(), length / 2), data.data() + length / 2, length - length / 2),
                  whole);
    }
}

TEST_F(ServicesTest, ByteReverseTableReversesBits) {
    // For example, 0x12 is 00010010 in binary, and read backwards it is 01001000, which is 0x48.
    struct Case { u8 in; u8 out; } cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x12, 0x48}, {0xf0, 0x0f}, {0xff, 0xff}};
    for (const Case& c : cases) EXPECT_EQ(byte_rev_table[c.in], c.out);
    EXPECT_EQ(bitrev32(0x00000001u), 0x80000000u);
    // The bytes swap ends and each is reversed within itself: 0x78 becomes 0x1e and moves to the
    // top, and 0x12 becomes 0x48 and moves to the bottom.
    EXPECT_EQ(bitrev32(0x12345678u), 0x1e6a2c48u);
}

TEST_F(ServicesTest, BoundedCopyAlwaysTerminates) {
    // The size includes the terminator. Seven characters fit in 8 bytes, while eight are cut to
    // seven and give -E2BIG instead of a length.
    struct Case { const char* source; size_t size; ssize_t result; const char* copied; };
    const Case cases[] = {
        {"abc", 8, 3, "abc"}, {"abcdefg", 8, 7, "abcdefg"}, {"abcdefgh", 8, -E2BIG, "abcdefg"},
        {"", 1, 0, ""}, {"x", 1, -E2BIG, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // The filler is not zero, so a terminator found afterwards must have been written by the
        // copy.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(sized_strscpy(buffer, c.source, c.size), c.result) << c.source;
        EXPECT_STREQ(buffer, c.copied);
    }
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(sized_strscpy(buffer, "abc", 0), -E2BIG);
    EXPECT_EQ(buffer[0], '#') << "nothing is stored with no room";
}

TEST_F(ServicesTest, LogKeepsLevelsAndContinuations) {
    _printk(KERN_ERR "first %d\n", 1);
    _printk("no level\n");
    _printk(KERN_INFO "start ");
    // This text has no newline, and the next call's continuation mark adds to the same entry. Four
    // calls therefore leave three entries, and the joined one keeps the level of its first part.
    _printk(KERN_SOH "c" "end\n");
    std::vector<kernel::log_entry> log = kernel::log_entries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].level, LOGLEVEL_ERR);
    EXPECT_EQ(log[0].text, "first 1\n");
    EXPECT_EQ(log[1].level, LOGLEVEL_WARNING);
    EXPECT_EQ(log[2].level, LOGLEVEL_INFO);
    EXPECT_EQ(log[2].text, "start end\n");
}

// ---- Attribute files --------------------------------------------------------

struct file_state {
    int value = 0;
    // Larger than two 4096-byte pages, so a single transfer cannot cover it.
    u8 blob[10000] = {};
    // While a test keeps this set, value_show does not return. The inside flag tells the test that
    // the callback has been entered.
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
};
// Global because the callbacks are plain functions that get no pointer to the test.
file_state files;

// The returned length leaves out the terminator, so a value of 12 gives 3 for the digits and the
// newline.
ssize_t value_show(device*, device_attribute*, char* buffer) {
    files.inside = true;
    while (files.hold) std::this_thread::yield();
    files.inside = false;
    return std::sprintf(buffer, "%d\n", files.value);
}
// Returning the full count tells the writer that all of the text was taken. When no number can be
// read the stored value stays as it was. The buffer must be terminated, since sscanf gets no
// length.
ssize_t value_store(device*, device_attribute*, const char* buffer, size_t count) {
    if (std::sscanf(buffer, "%d", &files.value) != 1) return -EINVAL;
    return static_cast<ssize_t>(count);
}
// The return value does not admit the extra byte, so the layer has to notice it from the buffer
// itself.
ssize_t huge_show(device*, device_attribute*, char* buffer) {
    std::memset(buffer, 'x', PAGE_SIZE + 1);    // one byte too many
    return PAGE_SIZE;
}
// A read at or past the end gives 0, and one that crosses the end is shortened: offset 9990 with
// count 100 copies 10 bytes. The offset must not be negative, since only the upper end is checked
// here.
ssize_t blob_read(file*, kobject*, const bin_attribute*, char* buffer, loff_t offset, size_t count) {
    if (offset >= static_cast<loff_t>(sizeof files.blob)) return 0;
    count = std::min(count, sizeof files.blob - static_cast<size_t>(offset));
    std::memcpy(buffer, files.blob + offset, count);
    return static_cast<ssize_t>(count);
}
// Differs from the read at the end of the blob: a write there is an error, not a transfer of 0
// bytes.
ssize_t blob_write(file*, kobject*, const bin_attribute*, char* buffer, loff_t offset, size_t count) {
    if (offset >= static_cast<loff_t>(sizeof files.blob)) return -EINVAL;
    count = std::min(count, sizeof files.blob - static_cast<size_t>(offset));
    std::memcpy(files.blob + offset, buffer, count);
    return static_cast<ssize_t>(count);
}
// The group uses this as its size callback, so the file shows 10000 bytes although bin_attr_blob
// itself declares 0.
size_t blob_size(kobject*, const bin_attribute*, int) { return sizeof files.blob; }

// The macro builds dev_attr_value from value_show and value_store by name, so renaming either
// function breaks it.
DEVICE_ATTR_RW(value);
// Write-only, but it shares value_store, so a write here can be checked through files.value.
device_attribute dev_attr_secret = {{"secret", 0200}, nullptr, value_store};
// It has a working show callback but no mode bits, so the file must be missing altogether, not
// merely unreadable.
device_attribute dev_attr_hidden = {{"hidden", 0}, value_show, nullptr};
device_attribute dev_attr_huge = {{"huge", 0444}, huge_show, nullptr};
bin_attribute bin_attr_blob = {{"blob", 0644}, 0, nullptr, blob_read, blob_write};
attribute* test_attrs[] = {&dev_attr_value.attr, &dev_attr_secret.attr, &dev_attr_hidden.attr,
                           &dev_attr_huge.attr, nullptr};
const bin_attribute* const test_bin_attrs[] = {&bin_attr_blob, nullptr};
// The null group name puts the files straight into the device's own directory. Both attribute
// lists end with a null pointer.
attribute_group test_group = {nullptr, nullptr, nullptr, blob_size, test_attrs, test_bin_attrs};
const attribute_group* test_groups[] = {&test_group, nullptr};

class FileTest : public KernelTest {
protected:
    // The groups are set before any test creates a device, because a device gets its files when it
    // is created.
    void SetUp() override {
        KernelTest::SetUp();
        files.value = 0;
        cls = class_create("testclass");
        ASSERT_FALSE(IS_ERR_OR_NULL(cls));
        cls->dev_groups = test_groups;
    }
    void TearDown() override {
        class_destroy(cls);
        KernelTest::TearDown();
    }
    device_class* cls = nullptr;
};

TEST_F(FileTest, ModesDecideWhatReadsAndWritesReach) {
    device* dev = device_create(cls, nullptr, 0, nullptr, "unit%d", 4);
    ASSERT_FALSE(IS_ERR(dev));
    const std::string dir = "/sys/class/testclass/unit4/";
    // The hidden attribute is absent from the listing.
    EXPECT_EQ(kernel::list_directory(dir), (std::vector<std::string>{"blob", "huge", "secret", "value"}));
    std::string text;
    EXPECT_EQ(kernel::file_write(dir + "value", "12\n"), 3);
    EXPECT_EQ(kernel::file_read(dir + "value", &text), 3);
    EXPECT_EQ(text, "12\n");
    EXPECT_EQ(kernel::file_write(dir + "value", "twelve"), -EINVAL);
    EXPECT_EQ(kernel::file_write(dir + "secret", "5"), 1);
    EXPECT_EQ(files.value, 5);
    // A file without read permission gives -EACCES, while the hidden one, which was never created,
    // gives -ENOENT.
    EXPECT_EQ(kernel::file_read(dir + "secret", &text), -EACCES);
    EXPECT_EQ(kernel::file_read(dir + "hidden", &text), -ENOENT);
    EXPECT_EQ(kernel::file_write(dir + "huge", "1"), -EACCES);
    EXPECT_EQ(kernel::file_write(dir + "value", std::string(PAGE_SIZE, '1')), -EINVAL);
    expect_violations(true);
    EXPECT_EQ(kernel::file_read(dir + "huge", &text), -EFAULT);
    EXPECT_EQ(violations().size(), 1u);
    device_unregister(dev);
    EXPECT_FALSE(kernel::file_exists(dir + "value"));
}

TEST_F(FileTest, BinaryFilesPassOffsetAndCountAtMostAPageAtATime) {
    device* dev = device_create(cls, nullptr, 0, nullptr, "bin0");
    ASSERT_FALSE(IS_ERR(dev));
    const std::string path = "/sys/class/testclass/bin0/blob";
    EXPECT_EQ(kernel::bin_file_size(path), 10000);
    std::vector<u8> data(6000);
    // Multiplying by 7 makes neighbouring bytes differ and repeats only every 256 bytes, so data
    // shifted by a few bytes would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    // Of the 6000 bytes offered only one page is passed on. The caller has to send the rest in
    // further calls.
    EXPECT_EQ(kernel::bin_file_write(path, data.data(), 100, data.size()), 4096);
    std::vector<u8> back(6000);
    EXPECT_EQ(kernel::bin_file_read(path, back.data(), 100, 4096), 4096);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, data.begin()));
    EXPECT_EQ(kernel::bin_file_read(path, back.data(), 9990, 100), 10);
    EXPECT_EQ(kernel::bin_file_read(path, back.data(), 10000, 100), 0);
    EXPECT_EQ(kernel::bin_file_write(path, data.data(), 10000, 1), -EINVAL);
    EXPECT_EQ(kernel::bin_file_read(path, back.data(), -1, 1), -EINVAL);
    device_unregister(dev);
}

TEST_F(FileTest, RemovingADeviceWaitsForItsRunningCallbacks) {
    device* dev = device_create(cls, nullptr, 0, nullptr, "busy");
    ASSERT_FALSE(IS_ERR(dev));
    // Set before the reader starts, or the callback could run through before removal begins.
    files.hold = true;
    std::thread reader([] {
        std::string text;
        // SetUp left the value at 0, so the text is a digit and a newline.
        EXPECT_EQ(kernel::file_read("/sys/class/testclass/busy/value", &text), 2);
    });
    while (!files.inside) std::this_thread::yield();
    std::atomic<bool> removed{false};
    // device_unregister is expected to block, so it gets its own thread and reports its return
    // through the flag.
    std::thread remover([&] {
        device_unregister(dev);
        removed = true;
    });
    // Removal starts by taking the file away; however slowly the remover
    // thread gets going, it must then stay blocked on the running callback.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a file that never disappears into a failed check instead of a hang.
    while (kernel::file_exists("/sys/class/testclass/busy/value") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(kernel::file_exists("/sys/class/testclass/busy/value")) << "no new callers once removal started";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed) << "the device went away under a running callback";
    // The order matters: the callback must be let go before either join, since the remover waits
    // for the reader's callback.
    files.hold = false;
    reader.join();
    remover.join();
    EXPECT_TRUE(removed);
}

TEST_F(FileTest, DeviceNamesAreUniqueInAClassAndDestroyTakesTheFirstOfANumber) {
    device* first = device_create(cls, nullptr, 0, nullptr, "same");
    ASSERT_FALSE(IS_ERR(first));
    // Both devices have number 0, so it is the name alone that clashes.
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, 0, nullptr, "same")), -EEXIST);
    device* second = device_create(cls, nullptr, 0, nullptr, "other");
    ASSERT_FALSE(IS_ERR(second));
    // Two devices match number 0 here. Each call removes one, starting with the one created first.
    device_destroy(cls, 0);
    EXPECT_FALSE(kernel::file_exists("/sys/class/testclass/same/value"));
    EXPECT_TRUE(kernel::file_exists("/sys/class/testclass/other/value"));
    device_destroy(cls, 0);
    EXPECT_TRUE(kernel::list_directory("/sys/class/testclass").empty());
}

TEST_F(FileTest, CreationFailuresComeBackAsErrorPointers) {
    kernel::fail_nth_call("device_create", 1, -ENOMEM);
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, 0, nullptr, "x")), -ENOMEM);
    kernel::fail_nth_call("class_create", 1, -ENOMEM);
    EXPECT_EQ(PTR_ERR(class_create("another")), -ENOMEM);
    // No failure is armed any more. This error comes from the class that SetUp already created
    // under the same name.
    EXPECT_EQ(PTR_ERR(class_create("testclass")), -EEXIST);
}

// ---- Packets ------------------------------------------------------------------

TEST_F(ServicesTest, PacketsFreedOnAnotherProcessorAreCountedOnce) {
    std::vector<sk_buff*> packets;
    for (int i = 0; i < 100; ++i) packets.push_back(__netdev_alloc_skb(nullptr, 100 + i * 20, GFP_ATOMIC));
    run_on_cpus(2, [&](int index) {
        // One thread takes the even packets and the other the odd ones, so no packet is shared.
        // Each side frees 50, but only consume_skb counts as consumed.
        for (size_t i = index; i < packets.size(); i += 2) (index ? consume_skb : dev_kfree_skb_any)(packets[i]);
    });
    kernel::packet_counts totals = kernel::packet_totals();
    EXPECT_EQ(totals.allocated, 100u);
    EXPECT_EQ(totals.consumed + totals.dropped, 100u);
    EXPECT_EQ(totals.consumed, 50u);
    expect_violations(true);
    consume_skb(packets[0]);
    EXPECT_EQ(violations().size(), 1u) << "double free of a packet";
}

}  // namespace
