// The BIOS keyboard (INT 16h AH=00h/01h), real-time clock (INT 1Ah AH=02h)
// and timer tick count (INT 1Ah AH=00h) for the setup's host tests, on a
// clock of its own: time moves on by one second every reads_per_second
// reads of the clock or the tick count, and each key arrives at a second of
// that clock.
#pragma once

#include <deque>
#include <stdexcept>

#include "boot/core/types.h"

namespace pc_bios {

struct timed_key {
    u32 second;  // the key is there from this second on
    u8 ascii;
    u8 scan = 0;
};

// The BIOS timer's count at midnight: it starts again from 0 there.
constexpr u32 TICKS_PER_DAY = 0x1800b0;

struct keyboard_clock {
    std::deque<timed_key> keys;
    u32 reads_per_second = 3;
    // A stopped clock answers with the carry set ("not operating"); time
    // goes on for the keys and the tick count all the same.
    bool stopped = false;
    // A BIOS that does not wait while the clock updates its seconds answers
    // the first reads of each second with the carry set ("update in
    // progress").
    u32 updating_reads = 0;
    u32 clock_reads = 0;
    u32 reads_since_key = 0;
    u32 keys_read = 0;

    u32 now() const { return clock_reads / reads_per_second; }
    // Timer ticks since second 0, which is midnight: about 18.2 a second.
    u32 ticks() const;
    // Keys typed one after another from a second on.
    void type(u32 second, const char* text);
};

// Thrown when the setup waits for a key that no test will ever type.
struct no_more_keys : std::runtime_error {
    no_more_keys() : std::runtime_error("the setup waits for a key nobody types") {}
};

// Thrown when the setup goes on reading the clock long after any wait for 30
// changes of its seconds should have ended.
struct clock_polled_for_ever : std::runtime_error {
    clock_polled_for_ever() : std::runtime_error("the setup polls the clock for ever") {}
};

keyboard_clock& keyboard();

// A fresh keyboard and clock on the current machine (after reset()).
void install_keyboard_clock();

}  // namespace pc_bios
