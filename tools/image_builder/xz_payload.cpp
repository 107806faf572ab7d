/*
 * Runs the xz command as a child process and gathers its standard output through a pipe into the
 * caller's vector. The stream is accepted only if xz exits with status 0 and the output starts
 * with the XZ magic; the unpacked size is then appended. On failure the function returns false
 * with a message in error, and payload may already hold partial output.
 */
#include "tools/image_builder/xz_payload.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace image_builder {

namespace {

constexpr u8 XZ_STREAM_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};

// The child's environment without XZ_DEFAULTS and XZ_OPT, which would
// otherwise change the stream (threads, block size, check).
std::vector<char*> environment_for_xz()
{
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) {
        // The '=' is part of the match, so a longer name such as XZ_OPTIONS= is kept.
        if (std::strncmp(*entry, "XZ_DEFAULTS=", 12) == 0 || std::strncmp(*entry, "XZ_OPT=", 7) == 0) continue;
        env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

bool compress_kernel(const std::string& kernel_path, u64 unpacked_size, std::vector<u8>* payload,
                     std::string* error)
{
    // One thread: a single block in a single stream.
    std::vector<std::string> args = {"xz", "--format=xz", "--check=crc32", "--x86", "--lzma2=preset=9e",
                                     "--threads=1", "--stdout", "--keep", "--", kernel_path};
    // These pointers lead into args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate has to be made before the original write end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<char*> env = environment_for_xz();
    pid_t child;
    const int spawned = posix_spawnp(&child, "xz", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // With a write end still open here, read() would never report end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        *error = std::string("cannot run xz: ") + std::strerror(spawned);
        return false;
    }
    // Draining the pipe comes before waitpid: xz blocks once the pipe is full, so waiting first
    // could hang both sides.
    payload->clear();
    u8 buffer[65536];
    for (;;) {
        const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        payload->insert(payload->end(), buffer, buffer + got);
    }
    close(pipe_fds[0]);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without the exit status nothing says that xz finished its stream: under
    // an ignored SIGCHLD the child is reaped unseen and waitpid fails ECHILD.
    if (waited < 0) {
        *error = std::string("cannot wait for xz: ") + std::strerror(errno);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "xz failed (status " + std::to_string(status) + ")";
        return false;
    }
    if (payload->size() < sizeof(XZ_STREAM_MAGIC) ||
        std::memcmp(payload->data(), XZ_STREAM_MAGIC, sizeof(XZ_STREAM_MAGIC)) != 0) {
        *error = "xz did not write an XZ stream";
        return false;
    }
    // Low byte first: 0x01234567 is stored as 67 45 23 01. Only the low 32 bits are kept.
    for (u32 i = 0; i < PAYLOAD_TRAILER_SIZE; ++i) {
        payload->push_back(static_cast<u8>(unpacked_size >> (8 * i)));
    }
    return true;
}

}  // namespace image_builder
