// A stand-in for the boot identity map's page services, recording what the
// encrypted-guest code asks of them. Each page service answers with the
// result set for it (0 by default).
#pragma once

#include <string>
#include <vector>

#include "boot/core/types.h"

namespace fake_identity_map {

struct state {
    std::vector<std::string> calls;  // "map 0x...-0x...", "clear 0x...", "set 0x...", "unmap 0x..."
    int clear_result = 0;
    int set_result = 0;
    int unmap_result = 0;
};

state& map();
void reset();

}  // namespace fake_identity_map
