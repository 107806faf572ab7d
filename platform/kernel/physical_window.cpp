#include "platform/kernel/physical_window.h"

namespace standin {

const u8* identity_window_map(const void* limit, u64 address, u64 length)
{
    const u64 end = *static_cast<const u64*>(limit);
    // Address 0 doubles as "absent": nothing the kernel reads lives there.
    if (address == 0 || address > end || length > end - address) {
        return nullptr;
    }
    return reinterpret_cast<const u8*>(address);
}

}  // namespace standin
