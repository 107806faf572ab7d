// image_builder: builds bootimage in two steps around the stub link.
//
//   image_builder payload --kernel K --payload-out P --asm-out A
//       checks the kernel ELF, compresses it into P (XZ stream + size trailer)
//       and writes A, the assembly that carries P, the payload words and
//       info_block into the stub link.
//   image_builder check-stub --stub S [--preserved NAME]...
//       checks a linked stub (run after every stub link).
//   image_builder image --kernel K --payload P --stub S --setup T
//                       [--preserved NAME]... --out O
//       writes the finished image O.
//
// On any fault it prints one line naming the file and the fault, and leaves
// no output file.
#include "tools/host_io/read_file.h"
#include "tools/image_builder/image_writer.h"
#include "tools/image_builder/xz_payload.h"

#include <cstdio>
#include <cstring>
#include <map>

using namespace image_builder;
using host_io::read_file;

namespace {

struct arguments {
    std::string command;
    std::map<std::string, std::string> values;
    std::vector<std::string> preserved;
};

bool parse_arguments(int argc, char** argv, arguments* args)
{
    if (argc < 2) return false;
    args->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (option == "--preserved") {
            args->preserved.push_back(value);
        } else {
            args->values[option.substr(2)] = value;
        }
    }
    return true;
}

int fail(const std::string& what, const std::string& message)
{
    std::fprintf(stderr, "image_builder: %s: %s\n", what.c_str(), message.c_str());
    return 1;
}

bool load_kernel(const std::string& path, kernel_layout* kernel, std::string* error)
{
    std::vector<u8> bytes;
    return read_file(path, &bytes, error) && check_kernel_elf(bytes, kernel, error);
}

int make_payload(const arguments& args)
{
    const std::string kernel_path = args.values.at("kernel");
    std::string error;
    kernel_layout kernel;
    if (!load_kernel(kernel_path, &kernel, &error)) return fail("kernel " + kernel_path, error);
    std::vector<u8> payload;
    if (!compress_kernel(kernel_path, kernel.unpacked_size, &payload, &error)) {
        return fail("kernel " + kernel_path, error);
    }
    const std::string payload_path = args.values.at("payload-out");
    const std::string asm_path = args.values.at("asm-out");
    const std::string assembly = payload_assembly(kernel, payload_path, payload.size());
    if (!write_file(payload_path, payload, &error)) return fail(payload_path, error);
    if (!write_file(asm_path, std::vector<u8>(assembly.begin(), assembly.end()), &error)) {
        std::remove(payload_path.c_str());
        return fail(asm_path, error);
    }
    return 0;
}

bool load_stub(const std::string& path, const std::vector<std::string>& preserved, stub_image* stub,
               std::string* error)
{
    std::vector<u8> bytes;
    return read_file(path, &bytes, error) && read_stub_image(std::move(bytes), preserved, stub, error);
}

int check_stub(const arguments& args)
{
    const std::string path = args.values.at("stub");
    stub_image stub;
    std::string error;
    if (!load_stub(path, args.preserved, &stub, &error)) return fail("stub " + path, error);
    return 0;
}

int make_image(const arguments& args)
{
    std::string error;
    const std::string kernel_path = args.values.at("kernel");
    kernel_layout kernel;
    if (!load_kernel(kernel_path, &kernel, &error)) return fail("kernel " + kernel_path, error);

    const std::string payload_path = args.values.at("payload");
    std::vector<u8> payload;
    if (!read_file(payload_path, &payload, &error)) return fail(payload_path, error);

    const std::string stub_path = args.values.at("stub");
    stub_image stub;
    if (!load_stub(stub_path, args.preserved, &stub, &error)) return fail("stub " + stub_path, error);

    const std::string setup_path = args.values.at("setup");
    std::vector<u8> setup_bytes;
    setup_area setup;
    if (!read_file(setup_path, &setup_bytes, &error) || !read_setup_area(std::move(setup_bytes), &setup, &error)) {
        return fail("setup " + setup_path, error);
    }

    std::vector<u8> image;
    if (!build_image({stub, setup, kernel, payload}, &image, &error)) return fail("image", error);
    const std::string out = args.values.at("out");
    if (!write_file(out, image, &error)) return fail(out, error);
    return 0;
}

bool has(const arguments& args, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (!args.values.count(name)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    arguments args;
    if (parse_arguments(argc, argv, &args)) {
        if (args.command == "payload" && has(args, {"kernel", "payload-out", "asm-out"})) return make_payload(args);
        if (args.command == "check-stub" && has(args, {"stub"})) return check_stub(args);
        if (args.command == "image" && has(args, {"kernel", "payload", "stub", "setup", "out"})) {
            return make_image(args);
        }
    }
    std::fprintf(stderr,
                 "usage: image_builder payload --kernel K --payload-out P --asm-out A\n"
                 "       image_builder check-stub --stub S [--preserved NAME]...\n"
                 "       image_builder image --kernel K --payload P --stub S --setup T "
                 "[--preserved NAME]... --out O\n");
    return 2;
}
