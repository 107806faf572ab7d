// Fuzzes the "video=efifb:" list parser with arbitrary command-line text.
// Beyond memory safety, the request must be what the option's grammar says:
// a model walks the comma-separated items and reads every number with the C
// library's strtoull (base 0 after "mode=", base 10 in a resolution), and
// the parser's record must equal the model's. Whatever comes before, a last
// item "auto", "list", "mode=5" or "800x600-bgr" decides the request.
#include <cctype>
#include <cerrno>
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

// A number of the option as strtoull reads it from text[from]. Only digits
// are handed to strtoull (it would also take blanks and a sign); no digit
// reads as 0 of length 0. `exact` is false when the number is beyond 64
// bits: strtoull saturates there, while the option's reader wraps.
struct number {
    unsigned long long value = 0;
    size_t length = 0;
    bool exact = true;
};

number read_number(const std::string& text, size_t from, int base)
{
    number n;
    if (from < text.size() && std::isdigit(static_cast<unsigned char>(text[from]))) {
        const char* start = text.c_str() + from;
        char* end = nullptr;
        errno = 0;
        n.value = std::strtoull(start, &end, base);
        n.length = size_t(end - start);
        n.exact = errno != ERANGE;
    }
    return n;
}

// The request as the items so far make it; fields whose number strtoull
// could not give exactly are not compared.
struct model {
    gop_request_record record{};
    bool width_exact = true;
    bool height_exact = true;
    bool depth_exact = true;
};

bool too_large(const number& n) { return !n.exact || n.value > 0xffffffffull; }

// One item, without its ',': the form it takes, or none (skipped).
void apply_item(model& m, const std::string& item)
{
    if (item.compare(0, 5, "mode=") == 0) {
        number n = read_number(item, 5, 0);
        if (5 + n.length == item.size()) {
            m.record.kind = GOP_REQUEST_MODE;
            m.record.width = u32(n.value);
            m.record.too_large = too_large(n);
            m.width_exact = n.exact;
            return;
        }
    }
    if (!item.empty() && std::isdigit(static_cast<unsigned char>(item[0]))) {
        number w = read_number(item, 0, 10);
        size_t p = w.length;
        if (p + 1 < item.size() && item[p] == 'x' && std::isdigit(static_cast<unsigned char>(item[p + 1]))) {
            number h = read_number(item, p + 1, 10);
            p += 1 + h.length;
            s32 format = -1;
            number depth;
            if (p < item.size() && item[p] == '-') {
                if (item.compare(p + 1, 3, "rgb") == 0) {
                    format = 0;
                    p += 4;
                } else if (item.compare(p + 1, 3, "bgr") == 0) {
                    format = 1;
                    p += 4;
                } else if (p + 1 < item.size() && std::isdigit(static_cast<unsigned char>(item[p + 1]))) {
                    depth = read_number(item, p + 1, 10);
                    p += 1 + depth.length;
                }
            }
            if (p == item.size()) {
                m.record = {GOP_REQUEST_RESOLUTION, u32(w.value), u32(h.value), format, u8(depth.value),
                            u8(too_large(w) || too_large(h))};
                m.width_exact = w.exact;
                m.height_exact = h.exact;
                m.depth_exact = depth.exact;
                return;
            }
        }
    }
    if (item == "auto") m.record.kind = GOP_REQUEST_AUTO;
    if (item == "list") m.record.kind = GOP_REQUEST_LIST;
}

void require_model(const std::string& list)
{
    model m;
    for (size_t start = 0;;) {
        size_t comma = list.find(',', start);
        apply_item(m, list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const gop_request_record got = parse(list);
    require(got.kind == m.record.kind);
    require(got.too_large == m.record.too_large);
    require(!m.width_exact || got.width == m.record.width);
    require(!m.height_exact || got.height == m.record.height);
    require(got.pixel_format == m.record.pixel_format);
    require(!m.depth_exact || got.depth == m.record.depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string list(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    require_model(list);

    require(parse(list + ",auto").kind == GOP_REQUEST_AUTO);
    require(parse(list + ",list").kind == GOP_REQUEST_LIST);
    const gop_request_record mode = parse(list + ",mode=5");
    require(mode.kind == GOP_REQUEST_MODE && mode.width == 5 && mode.too_large == 0);
    const gop_request_record resolution = parse(list + ",800x600-bgr");
    require(resolution.kind == GOP_REQUEST_RESOLUTION && resolution.width == 800 && resolution.height == 600 &&
            resolution.pixel_format == 1 && resolution.depth == 0 && resolution.too_large == 0);
    return 0;
}
