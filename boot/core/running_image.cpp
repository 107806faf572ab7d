// Where the running image lies, from the link symbols of the protected-mode
// image (stub only). The image is position independent, so each address is
// taken relative to the running code.
#include "boot/core/boot_ident_map.h"

extern "C" {
extern u8 _head[] __attribute__((visibility("hidden")));
extern u8 page_table_area[] __attribute__((visibility("hidden")));
extern u8 image_end[] __attribute__((visibility("hidden")));
}

running_image running_image_layout()
{
    return {reinterpret_cast<u64>(_head), reinterpret_cast<u64>(page_table_area), reinterpret_cast<u64>(image_end)};
}
