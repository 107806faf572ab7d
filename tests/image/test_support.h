// Small helpers for the image tests: run a command and capture its output,
// read and write files, scratch directories.
#pragma once

#include "boot/core/types.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace image_test {

struct command_result {
    int status = -1;     // exit status, -1 when the command did not exit normally
    std::string output;  // stdout and stderr together
};

inline command_result run(const std::string& command)
{
    command_result result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

inline std::vector<u8> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline u64 little_endian(const std::vector<u8>& bytes, size_t offset, unsigned size)
{
    u64 value = 0;
    for (unsigned i = 0; i < size; ++i) value |= u64{bytes.at(offset + i)} << (8 * i);
    return value;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_directory {
public:
    explicit scratch_directory(const std::string& tag)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (tag + ".XXXXXX")).string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~scratch_directory()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace image_test
