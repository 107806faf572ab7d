#include "tools/host_io/read_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace host_io {

namespace {

// Appends everything up to the end of the file; 0 or the errno of the
// failure. A directory fails here, at its first read.
int read_to_end(int fd, std::vector<u8>* bytes)
{
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes->reserve(static_cast<size_t>(info.st_size));
    u8 buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
}

}  // namespace

bool read_file(const std::string& path, std::vector<u8>* bytes, std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    bytes->clear();
    int failure;
    try {
        failure = read_to_end(fd, bytes);
    } catch (const std::bad_alloc&) {
        // A file larger than the memory the tool may take.
        failure = ENOMEM;
    }
    close(fd);
    if (failure != 0) {
        bytes->clear();
        *error = std::string("cannot read: ") + std::strerror(failure);
        return false;
    }
    return true;
}

}  // namespace host_io
