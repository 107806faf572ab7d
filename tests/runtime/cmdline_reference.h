// A plain reference for the command-line lookups: split the scan window into
// words on blanks (0x01..0x20), then search the words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "boot/core/types.h"

namespace runtime_test {

struct reference_word {
    std::string text;
    size_t offset;    // from the command-line address
    bool terminated;  // ended by a blank or the NUL, not by the window end
};

inline std::vector<reference_word> split_window(const char* line) {
    const auto address = reinterpret_cast<uintptr_t>(line);
    const uintptr_t window_end = (address & ~uintptr_t{0xf}) + 0x10000;
    std::vector<reference_word> words;
    std::string current;
    size_t start = 0;
    size_t i = 0;
    for (; address + i < window_end && line[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c <= 0x20) {
            if (!current.empty())
                words.push_back({current, start, true});
            current.clear();
        } else {
            if (current.empty())
                start = i;
            current.push_back(static_cast<char>(c));
        }
    }
    if (!current.empty())
        words.push_back({current, start, address + i < window_end});
    return words;
}

// The value of the last word "name=...", if any.
inline std::optional<std::string> reference_value(const char* line, const std::string& name) {
    std::optional<std::string> value;
    for (const auto& w : split_window(line))
        if (w.text.size() > name.size() && w.text.compare(0, name.size(), name) == 0 && w.text[name.size()] == '=')
            value = w.text.substr(name.size() + 1);
    return value;
}

// 1-based position of the first complete word equal to name, else 0.
inline int reference_flag(const char* line, const std::string& name) {
    for (const auto& w : split_window(line))
        if (w.terminated && w.text == name)
            return static_cast<int>(w.offset) + 1;
    return 0;
}

}  // namespace runtime_test
