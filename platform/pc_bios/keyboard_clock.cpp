// The modelled BIOS keyboard and clock (see keyboard_clock.h).
#include "platform/pc_bios/keyboard_clock.h"

#include "boot/setup/bios.h"
#include "platform/pc_bios/pc_bios.h"

namespace pc_bios {

namespace {

keyboard_clock the_keyboard;

u8 bcd(u32 value) { return u8((value / 10) << 4 | value % 10); }

void keyboard_service(bios_registers& r) {
    keyboard_clock& k = the_keyboard;
    if (r.ah == 0x01) {
        if (!k.keys.empty() && k.keys.front().second <= k.now()) {
            r.eflags &= ~EFLAGS_ZERO;
            r.ax = u16(k.keys.front().scan << 8 | k.keys.front().ascii);
        } else {
            r.eflags |= EFLAGS_ZERO;
        }
        return;
    }
    // AH=00h waits: the clock runs on until the next key arrives.
    if (k.keys.empty())
        throw no_more_keys();
    const timed_key key = k.keys.front();
    k.keys.pop_front();
    if (key.second > k.now())
        k.clock_reads = key.second * k.reads_per_second;
    k.reads_since_key = 0;
    k.keys_read++;
    r.ax = u16(key.scan << 8 | key.ascii);
}

// Reads of the clock without a key after which a wait for 30 changes of its
// seconds has plainly not ended.
constexpr u32 CLOCK_READ_LIMIT = 100000;

// Every read of the clock or the tick count takes its share of a second.
void count_read() {
    keyboard_clock& k = the_keyboard;
    k.clock_reads++;
    if (++k.reads_since_key > CLOCK_READ_LIMIT)
        throw clock_polled_for_ever();
}

void clock_service(bios_registers& r) {
    keyboard_clock& k = the_keyboard;
    const u32 seconds = k.now();
    const bool updating = k.clock_reads % k.reads_per_second < k.updating_reads;
    count_read();
    if (k.stopped || updating) {
        r.eflags |= EFLAGS_CARRY;
        return;
    }
    r.ch = bcd(seconds / 3600 % 24);
    r.cl = bcd(seconds / 60 % 60);
    r.dh = bcd(seconds % 60);
    r.dl = 0;
    r.eflags &= ~EFLAGS_CARRY;
}

// CX:DX = ticks since midnight; AL non-zero when midnight passed since the
// last read.
u32 last_tick_day = 0;

void tick_service(bios_registers& r) {
    keyboard_clock& k = the_keyboard;
    const u32 ticks = k.ticks();
    count_read();
    const u32 day = ticks / TICKS_PER_DAY;
    r.al = day != last_tick_day ? 1 : 0;
    last_tick_day = day;
    r.cx = u16(ticks % TICKS_PER_DAY >> 16);
    r.dx = u16(ticks % TICKS_PER_DAY);
}

}  // namespace

u32 keyboard_clock::ticks() const { return u32(u64(clock_reads) * TICKS_PER_DAY / (86400ull * reads_per_second)); }

void keyboard_clock::type(u32 second, const char* text) {
    for (; *text != '\0'; ++text)
        keys.push_back({second, u8(*text)});
}

keyboard_clock& keyboard() { return the_keyboard; }

void install_keyboard_clock() {
    the_keyboard = keyboard_clock{};
    last_tick_day = 0;
    pc().serve(0x16, 0x00, keyboard_service);
    pc().serve(0x16, 0x01, keyboard_service);
    pc().serve(0x1a, 0x00, tick_service);
    pc().serve(0x1a, 0x02, clock_service);
}

}  // namespace pc_bios
