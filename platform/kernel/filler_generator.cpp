// Generates the bulk data of the realistic stand-in kernel.
//
//   standin_filler_generator code BYTES FILE    machine-code-like bytes
//   standin_filler_generator random BYTES FILE  incompressible bytes
//
// The code-like bytes are a run of functions: a frame set-up, a body of
// common instruction encodings with relative calls (E8 rel32) to other
// functions' starts and relative jumps, and a return, padded to 16 bytes. The
// calls favour a small set of hot functions, as real code does, so the same
// target appears at many call sites: only once the x86 branch filter turns
// the relative displacements into absolute targets do those repeats become
// visible to the compressor. Output is the same for the same arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct random_stream {
    uint64_t state;
    uint64_t next()
    {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(uint32_t bound) { return uint32_t(next() % bound); }
};

// Common short encodings (register moves, loads and stores relative to the
// frame, arithmetic, tests), each followed by `immediate` random bytes.
struct encoding {
    uint8_t bytes[4];
    uint8_t length;
    uint8_t immediate;
};

constexpr encoding COMMON_ENCODINGS[] = {
    {{0x48, 0x89, 0xc7}, 3, 0},  // mov rdi, rax
    {{0x48, 0x89, 0xde}, 3, 0},  // mov rsi, rbx
    {{0x48, 0x8b, 0x45}, 3, 1},  // mov rax, [rbp+d8]
    {{0x48, 0x89, 0x45}, 3, 1},  // mov [rbp+d8], rax
    {{0x8b, 0x55}, 2, 1},        // mov edx, [rbp+d8]
    {{0x48, 0x8d, 0x7d}, 3, 1},  // lea rdi, [rbp+d8]
    {{0x48, 0x83, 0xc0}, 3, 1},  // add rax, imm8
    {{0x48, 0x83, 0xec}, 3, 1},  // sub rsp, imm8
    {{0x85, 0xc0}, 2, 0},        // test eax, eax
    {{0x48, 0x39, 0xd8}, 3, 0},  // cmp rax, rbx
    {{0x31, 0xc0}, 2, 0},        // xor eax, eax
    {{0xb8}, 1, 4},              // mov eax, imm32
    {{0x74}, 1, 1},              // je short
    {{0x75}, 1, 1},              // jne short
    {{0x41, 0x54}, 2, 0},        // push r12
    {{0x41, 0x5c}, 2, 0},        // pop r12
    {{0x0f, 0xb6, 0x07}, 3, 0},  // movzx eax, byte [rdi]
    {{0x48, 0x8b, 0x05}, 3, 4},  // mov rax, [rip+d32]
};

void put32(std::vector<uint8_t>& out, int32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(uint32_t(value) >> (8 * i)));
    }
}

std::vector<uint8_t> make_code(size_t size, random_stream& rng)
{
    // Lay out the functions first so that calls can name their starts.
    std::vector<size_t> starts;
    for (size_t at = 0; at + 64 <= size;) {
        starts.push_back(at);
        at += 64 + 16 * rng.below(48);
    }
    const uint32_t hot = starts.size() < 256 ? uint32_t(starts.size()) : 256;
    std::vector<uint8_t> out;
    out.reserve(size);
    for (size_t f = 0; f < starts.size(); ++f) {
        const size_t end = f + 1 < starts.size() ? starts[f + 1] : size;
        const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xe5};  // push rbp; mov rbp, rsp
        out.insert(out.end(), prologue, prologue + sizeof(prologue));
        while (out.size() + 16 < end) {
            const uint32_t pick = rng.below(100);
            if (pick < 18) {
                // Call: mostly to a hot function, sometimes anywhere.
                const size_t target = starts[rng.below(4) != 0 ? rng.below(hot)
                                                               : rng.below(uint32_t(starts.size()))];
                out.push_back(0xe8);
                put32(out, int32_t(int64_t(target) - int64_t(out.size() + 4)));
            } else if (pick < 22) {
                // Jump forward inside this function.
                out.push_back(0xe9);
                put32(out, int32_t(rng.below(uint32_t(end - out.size() - 4))));
            } else {
                const encoding& e = COMMON_ENCODINGS[rng.below(sizeof(COMMON_ENCODINGS) /
                                                               sizeof(COMMON_ENCODINGS[0]))];
                out.insert(out.end(), e.bytes, e.bytes + e.length);
                for (int i = 0; i < e.immediate; ++i) {
                    out.push_back(uint8_t(rng.below(e.immediate == 1 ? 64 : 4096)));
                }
            }
        }
        out.push_back(0x5d);  // pop rbp
        out.push_back(0xc3);  // ret
        while (out.size() < end) {
            out.push_back(0xcc);
        }
    }
    out.resize(size, 0xcc);
    return out;
}

std::vector<uint8_t> make_random(size_t size, random_stream& rng)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = rng.next();
        for (size_t b = 0; b < 8 && i + b < size; ++b) {
            out[i + b] = uint8_t(word >> (8 * b));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "code") != 0 && std::strcmp(argv[1], "random") != 0)) {
        std::fprintf(stderr, "usage: %s code|random BYTES FILE\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argv[2], &end, 0);
    if (*end != '\0' || size == 0 || size > (1ull << 30)) {
        std::fprintf(stderr, "%s: bad size '%s'\n", argv[0], argv[2]);
        return 2;
    }
    random_stream rng{std::strcmp(argv[1], "code") == 0 ? 0x5eed0c0de ^ size : 0x5eedda7a ^ size};
    const std::vector<uint8_t> data =
        std::strcmp(argv[1], "code") == 0 ? make_code(size, rng) : make_random(size, rng);
    FILE* file = std::fopen(argv[3], "wb");
    if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
