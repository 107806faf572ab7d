// kernel_seal PIE_TWIN INPUT OUTPUT: checks and seals a linked stand-in
// kernel (see kernel_seal.h). Writes OUTPUT only when everything is sound.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/kernel_seal/kernel_seal.h"

namespace {

bool read_file(const char* path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PIE_TWIN INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> twin;
    std::vector<uint8_t> image;
    if (!read_file(argv[1], &twin) || !read_file(argv[2], &image)) {
        std::fprintf(stderr, "%s: cannot read %s or %s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    const std::string error = kernel_seal::seal(image, twin);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], error.c_str());
        std::remove(argv[3]);
        return 1;
    }
    const std::string temporary = std::string(argv[3]) + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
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
