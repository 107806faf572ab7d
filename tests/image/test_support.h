// Small helpers for the image tests: run a command and capture its output,
// read and write files, scratch directories.
#pragma once

#include "boot/core/types.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <thread>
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

// `text` with every `name` in it replaced by `value`: fills placeholders such
// as "{dir}" in a table's command lines and messages.
inline std::string substituted(std::string text, const std::string& name, const std::string& value)
{
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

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

extern "C" char** environ;

// Starts a program, watches a log file it writes until one of the texts
// appears (returns its index; the lowest when several are there) or the time
// runs out or the program ends (returns -1), then stops the program.
inline int watch_log(std::vector<std::string> args, const std::string& log,
                     const std::vector<std::string>& texts, int seconds)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int found = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (found < 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t i = 0; i < texts.size() && found < 0; ++i) {
            if (text.find(texts[i]) != std::string::npos) found = static_cast<int>(i);
        }
        int status;
        if (found < 0 && waitpid(pid, &status, WNOHANG) == pid) return -1;
        if (found < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return found;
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
