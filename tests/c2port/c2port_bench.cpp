// Unlocks, erases and programs a 16 KiB flash image through the files of a
// port on the target model, and prints the virtual time it took against the
// least the protocol's own delays allow:
//   virtual_us=X floor_us=Y ratio=X/Y
#include "platform/module_services/kernel.h"
#include "tests/c2port/fake_board.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr size_t FLASH_BYTES = 16384;
constexpr size_t BLOCK = 128;

// The floor: every strobe is 1 us low and 1 us high, an address frame has
// 12 strobes and a data frame 15 when the target answers WAIT at once; a
// target that is never busy answers every poll first time.
constexpr double STROBE_US = 2;
constexpr double ADDRESS_FRAME = 12 * STROBE_US;
constexpr double DATA_FRAME = 15 * STROBE_US;
constexpr double POLL = ADDRESS_FRAME;
constexpr double UNLOCK = ADDRESS_FRAME + 2 * DATA_FRAME + 25000;
// Command with its status: FPDAT select, command byte, InBusy, OutReady, status.
constexpr double COMMAND = ADDRESS_FRAME + DATA_FRAME + 2 * POLL + DATA_FRAME;
constexpr double ERASE = COMMAND + 3 * (DATA_FRAME + POLL) + POLL;
constexpr double block_write(size_t n) {
    return COMMAND + 3 * (DATA_FRAME + POLL) + POLL + DATA_FRAME + double(n) * (DATA_FRAME + POLL) + POLL;
}

int fail(const char* what) {
    std::fprintf(stderr, "c2port_bench: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    kernel::reset();
    if (kernel::load_module(C2PORT_CORE_MODULE) != 0) return fail("cannot load core.ko");
    using register_fn = c2port_instance*(const char*, c2port_board_ops*);
    using unregister_fn = void(c2port_instance*);
    auto* register_port = kernel::find_function<register_fn>("c2port_device_register");
    auto* unregister_port = kernel::find_function<unregister_fn>("c2port_device_unregister");

    fake_board board(BLOCK, FLASH_BYTES / BLOCK);
    c2port_instance* port = register_port("bench", board.ops());
    if (IS_ERR_OR_NULL(port)) return fail("registration failed");
    const std::string dir = "/sys/class/c2port/c2port0/";

    std::vector<u8> image(FLASH_BYTES);
    std::mt19937 generator(7);
    for (u8& byte : image) byte = u8(generator());

    if (kernel::file_write(dir + "access", "1") != 1) return fail("access refused");
    auto wall_start = std::chrono::steady_clock::now();
    u64 start = kernel::now_ns();
    if (kernel::file_write(dir + "flash_access", "1") != 1) return fail("unlock failed");
    if (kernel::file_write(dir + "flash_erase", "1") != 1) return fail("erase failed");
    for (size_t offset = 0; offset < FLASH_BYTES;) {
        ssize_t done = kernel::bin_file_write(dir + "flash_data", image.data() + offset, loff_t(offset), 4096);
        if (done <= 0) return fail("write failed");
        offset += size_t(done);
    }
    double virtual_us = double(kernel::now_ns() - start) / 1000.0;
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();

    if (board.target().flash() != image) return fail("flash content differs from the image");
    if (!board.target().faults().empty()) return fail(board.target().faults().front().c_str());

    double floor_us = UNLOCK + ERASE + double(FLASH_BYTES / BLOCK) * block_write(BLOCK);
    std::printf("virtual_us=%.0f floor_us=%.0f ratio=%.4f\n", virtual_us, floor_us, virtual_us / floor_us);
    std::printf("host_ms=%.1f\n", wall_ms);

    unregister_port(port);
    kernel::unload_module("core");
    return kernel::leak_report().empty() ? 0 : fail("leak");
}
