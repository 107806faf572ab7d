// The setup's formatter on any format and any buffer size: nothing may be
// written past the buffer, and a cut output is a prefix of the whole one.
//
// Input: byte 0 is the buffer size, the rest the format. Every argument is a
// pointer to a small writable NUL-terminated buffer, so each conversion has
// something valid to read ('s', 'p'), store into ('n') or take the low bits
// of (integers and 'c').
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/format.h"

namespace {

constexpr int ARGUMENTS = 16;

struct argument_buffers {
    alignas(8) char bytes[ARGUMENTS][16];
};

int format_with(char* out, size_t size, const char* format, argument_buffers& a) {
    return setup_sprintf(out, size, format, a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.bytes[4],
                         a.bytes[5], a.bytes[6], a.bytes[7], a.bytes[8], a.bytes[9], a.bytes[10], a.bytes[11],
                         a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t room = data[0];
    // Each '%' and each '*' may take one argument: cut the format before it
    // could ask for more than there are.
    std::string format;
    int taken = 0;
    for (size_t i = 1; i < size && data[i] != 0; ++i) {
        if (data[i] == '%' || data[i] == '*') {
            if (++taken > ARGUMENTS)
                break;
        }
        format.push_back(char(data[i]));
    }

    // The same arguments for both calls ('*' takes a pointer's low bits as a
    // width), refilled in between since 'n' stores into them.
    static argument_buffers arguments;
    auto refill = [] {
        for (int i = 0; i < ARGUMENTS; ++i) {
            std::memset(arguments.bytes[i], 0, sizeof(arguments.bytes[i]));
            std::strcpy(arguments.bytes[i], "text");
        }
    };
    refill();
    std::vector<char> whole(1 << 16);
    const int full = format_with(whole.data(), whole.size(), format.c_str(), arguments);

    refill();
    std::vector<char> exact(room);  // exactly room bytes: ASan sees any overrun
    const int cut = format_with(exact.data(), exact.size(), format.c_str(), arguments);
    if (cut != full)
        __builtin_trap();
    if (room != 0 && full >= 0 && size_t(full) < whole.size()) {
        const size_t kept = std::min(room - 1, size_t(full));
        if (std::memcmp(exact.data(), whole.data(), kept) != 0 || exact[kept] != '\0')
            __builtin_trap();
    }
    return 0;
}
