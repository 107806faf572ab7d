/*
 * Replaces the four boot page services with recorders: each appends one line with its hex
 * addresses to the shared log, then the three that return a result hand back whatever the test
 * stored there. Log order is call order, and reset() discards both log and results.
 */
#include "tests/encrypted_guest/fake_identity_map.h"

#include <cstdio>

#include "boot/core/boot_ident_map.h"

namespace fake_identity_map {

namespace {
state the_map;

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
}  // namespace

state& map() { return the_map; }
void reset() { the_map = state{}; }

}  // namespace fake_identity_map

using fake_identity_map::hex;
using fake_identity_map::map;

void ensure_identity_range(u64 start, u64 end) { map().calls.push_back("map " + hex(start) + "-" + hex(end)); }

int page_clear_encryption(u64 address) {
    map().calls.push_back("clear " + hex(address));
    return map().clear_result;
}

int page_set_encryption(u64 address) {
    map().calls.push_back("set " + hex(address));
    return map().set_result;
}

int page_unmap(u64 address) {
    map().calls.push_back("unmap " + hex(address));
    return map().unmap_result;
}
