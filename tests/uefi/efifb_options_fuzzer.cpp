// Fuzzes the "video=efifb:" list parser with arbitrary command-line text.
// Beyond memory safety: items are independent, so whatever comes before,
// a last item "auto", "list" or "mode=5" decides the request.
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/uefi/graphics_output.h"

namespace {

gop_request_record parse(const std::string& list)
{
    gop_request = {};
    parse_efifb_options(list.c_str());
    return gop_request;
}

void require(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string list(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const gop_request_record once = parse(list);
    require(once.kind <= GOP_REQUEST_LIST);
    require(std::memcmp(&once, &gop_request, sizeof(once)) == 0);

    require(parse(list + ",auto").kind == GOP_REQUEST_AUTO);
    require(parse(list + ",list").kind == GOP_REQUEST_LIST);
    const gop_request_record mode = parse(list + ",mode=5");
    require(mode.kind == GOP_REQUEST_MODE && mode.width == 5 && mode.too_large == 0);
    const gop_request_record resolution = parse(list + ",800x600-bgr");
    require(resolution.kind == GOP_REQUEST_RESOLUTION && resolution.width == 800 && resolution.height == 600 &&
            resolution.pixel_format == 1 && resolution.depth == 0 && resolution.too_large == 0);
    return 0;
}
