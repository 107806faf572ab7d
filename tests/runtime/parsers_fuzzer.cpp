// Fuzzes the command-line lookups and the number parsers. The input is
// "name" NUL "command line"; buffers are exactly as large as the size
// passed, so any store past them is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boot/core/cmdline.h"
#include "boot/core/early_serial.h"
#include "boot/core/string.h"
#include "tests/runtime/cmdline_reference.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool has_blank_or_nul(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int buffer_size = static_cast<int>(data[0] % 40) - 4;  // -4 .. 35
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = rest.find('\0');
    const std::string name = split == std::string::npos ? std::string() : rest.substr(0, split);
    const std::string line_text = split == std::string::npos ? rest : rest.substr(split + 1);

    // Exactly-sized copies so that reading past the NUL is caught too.
    auto line = std::make_unique<char[]>(line_text.size() + 1);
    std::memcpy(line.get(), line_text.c_str(), line_text.size() + 1);
    const u64 address = reinterpret_cast<uintptr_t>(line.get());

    auto buffer = std::make_unique<char[]>(buffer_size > 0 ? buffer_size : 0);
    const int length = cmdline_value_at(address, name.c_str(), buffer.get(), buffer_size);
    const int position = cmdline_flag_at(address, name.c_str());
    if (!has_blank_or_nul(name)) {
        const auto expected = runtime_test::reference_value(line.get(), name);
        check(length == (expected ? static_cast<int>(expected->size()) : -1));
        if (buffer_size > 0)
            check(std::string(buffer.get()) == (expected ? expected->substr(0, buffer_size - 1) : std::string()));
        check(position == runtime_test::reference_flag(line.get(), name));
    }

    // Parsers: the end pointer stays inside the text; a checked success
    // agrees with the plain parser.
    for (unsigned base : {0u, 2u, 8u, 10u, 16u, 36u}) {
        char* end = nullptr;
        const u64 value = parse_unsigned(line.get(), &end, base);
        check(end >= line.get() && end <= line.get() + std::strlen(line.get()));
        u64 checked = 0;
        const int rc = parse_u64_checked(line.get(), base, &checked);
        check(rc == 0 || rc == PARSE_INVALID || rc == PARSE_OVERFLOW);
        if (rc == 0 && line[0] != '+')
            check(checked == value);
        (void)parse_signed(line.get(), &end, base);
    }

    // Early serial options: the value is read up to its NUL only (the copy
    // is exactly sized) and every request holds a usable divisor.
    for (const serial_request& r : {parse_earlyprintk_value(line.get(), parse_unsigned),
                                    parse_console_value(line.get(), parse_unsigned)}) {
        check(r.divisor >= 1);
        check(r.port != 0 || !r.keep_divisor);
    }
    return 0;
}
