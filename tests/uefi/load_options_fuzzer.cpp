// Load options are outside input: whoever writes a boot entry chooses them.
// Each input is the bytes of the image's load options, of any size (odd ones
// too), in a buffer of exactly that size so that a read past it is reported.
// They go through the command-line conversion (with the EFI_LOAD_OPTION
// recogniser), the stub's option parser and the "initrd=" file search
// against a volume that holds one file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/core/string.h"
#include "boot/uefi/file_loading.h"
#include "boot/uefi/stub_options.h"
#include "platform/fake_firmware/fake_protocols.h"
#include "tests/uefi/uefi_globals.h"

namespace {

void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) {
        return 0;
    }
    fake_firmware::firmware fw;
    fw.make_current_for_stub();
    reset_uefi_globals();
    fake_firmware::stub_loaded_image image(fw);
    fake_firmware::file_volume volume(fw);
    volume.add_file(u"a", std::vector<u8>(3000, 0x61));
    image.set_device_handle(volume.handle());

    std::vector<u8> options(data, data + size);
    image.layout().load_options = size == 0 ? 0 : reinterpret_cast<uintptr_t>(options.data());
    image.layout().load_options_size = u32(size);

    u64 cmdline = load_options_to_cmdline(image.protocol());
    require(cmdline != 0);
    const char* text = reinterpret_cast<const char*>(cmdline);
    require(boot::strlen(text) <= COMMAND_LINE_LIMIT);

    require(parse_stub_options(text) == EFI_SUCCESS);
    require(stub_loglevel == 4 || stub_loglevel == 5 || stub_loglevel == 10);
    require(mem_encrypt_request >= -1 && mem_encrypt_request <= 1);

    u64 address = 0;
    u64 loaded = 0;
    const u16 prefix[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};
    efi_status status = load_option_files(image.protocol(), prefix, 14, 0x7fffffff, ~0ull, &address, &loaded);
    // Every file opened is closed again; a failure leaves no pages behind.
    require(volume.open_handles == 0);
    if (status == EFI_SUCCESS) {
        require(loaded != 0 && loaded % 3000 == 0 && fw.live_page_allocations() == 1);
    } else {
        require(fw.live_page_allocations() == 0);
    }
    return 0;
}
