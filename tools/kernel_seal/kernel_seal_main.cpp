// kernel_seal PIE_TWIN INPUT OUTPUT: checks and seals a linked stand-in
// kernel (see kernel_seal.h). Writes OUTPUT only when everything is sound.
#include <cstdio>
#include <fstream>

#include "tools/host_io/read_file.h"
#include "tools/kernel_seal/kernel_seal.h"

// Exits with 2 for wrong usage, 1 for any other failure and 0 once OUTPUT is in place.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PIE_TWIN INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    std::string error;
    const auto read_input = [&](const char* path, std::vector<uint8_t>* bytes) {
        if (host_io::read_file(path, bytes, &error)) {
            return true;
        }
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], path, error.c_str());
        return false;
    };
    std::vector<uint8_t> twin;
    std::vector<uint8_t> image;
    if (!read_input(argv[1], &twin) || !read_input(argv[2], &image)) {
        return 1;
    }
    error = kernel_seal::seal(image, twin);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], error.c_str());
        // An OUTPUT left by an earlier run is removed, so that a rejected kernel does not leave an
        // older one to be picked up.
        std::remove(argv[3]);
        return 1;
    }
    // Writing beside OUTPUT and renaming at the end keeps a half-written file from appearing under
    // the final name.
    const std::string temporary = std::string(argv[3]) + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        // Flushing brings out errors of buffered data, and a failed write() above also shows here.
        // The stream is closed at the end of this block, before the rename.
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temporary.c_str());
            std::remove(temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[3]) != 0) {
        std::fprintf(stderr, "%s: cannot rename to %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
