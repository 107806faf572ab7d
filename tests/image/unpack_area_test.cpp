// The unpack area size: the smallest page multiple that keeps the decoder's
// input ahead of its output and the kernel below the running stub.
#include "tools/image_builder/unpack_area.h"

#include <gtest/gtest.h>

namespace {

using image_builder::unpack_area_inputs;

// The rule written out from the image layout: copy = output + size - memory;
// the payload ends at copy + payload_start + payload_bytes and the stub's code
// starts at copy + code_offset.
bool layout_is_safe(const unpack_area_inputs& in, u64 size)
{
    if (size < in.memory_size || size % 0x1000) return false;
    const u64 copy = size - in.memory_size;
    const u64 margin = in.unpacked_size / 256 + 0x20000;
    const u64 kernel_end = in.unpacked_size > in.runtime_size ? in.unpacked_size : in.runtime_size;
    return copy + in.payload_start + in.payload_bytes >= in.unpacked_size + margin &&
           copy + in.code_offset >= kernel_end && copy >= in.memory_size - in.copy_size && copy >= in.copy_size;
}

struct AreaCase {
    const char* name;
    unpack_area_inputs in;
    u32 expected;
};

const AreaCase area_cases[] = {
    // A 46 MB kernel packed to 8 MB: the decoder's margin decides, and the
    // result is the one the boot protocol's reference image carries.
    {"LargeKernelDecoderMarginDecides",
     {0x2c00ba8, 0x2428000, 0x2cc, 0x7cb0f4, 0x7cb3c0, 0x82c000, 0x7e8000}, 0x2cae000},
    // A kernel with a large zero-initialised tail: the placed segments would
    // reach the stub's code under the margin rule alone.
    {"RuntimeSizeDecides", {0x100000, 0x4000000, 0x204, 0x10000, 0x10300, 0x40000, 0x20000}, 0x4030000},
    // A payload larger than its output plus the margin: the margin term must
    // not wrap around.
    {"IncompressiblePayloadDoesNotWrap", {0x1000, 0x200000, 0x204, 0x22000, 0x22300, 0x2d000, 0x23000}, 0x20b000},
    // Everything fits inside the image itself, but the copy must still lie
    // clear of the part of the loaded image it copies: the tables in force
    // during the copy live there.
    {"TinyKernelKeepsTheCopyOffTheLoadedImage",
     {0x100, 0x1000, 0x204, 0x40000, 0x40300, 0x50000, 0x41000}, 0x91000},
    // A memory-only part larger than the copied part: the copy must lie the
    // zero-fill data and page tables above the loaded image, or the 64-bit
    // entry's stack in the copy would lie on data still in use.
    {"LargeMemoryOnlyPartKeepsTheCopysStackOffTheLoadedZeroFill",
     {0x100, 0x1000, 0x204, 0x8000, 0x8300, 0x50000, 0x9000}, 0x97000},
};

class UnpackArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(UnpackArea, IsTheSmallestSafePageMultiple)
{
    const AreaCase& c = GetParam();
    u32 size = 0;
    std::string error;
    ASSERT_TRUE(image_builder::compute_unpack_area_size(c.in, &size, &error)) << error;
    EXPECT_EQ(size, c.expected);
    EXPECT_TRUE(layout_is_safe(c.in, size));
    if (size > c.in.memory_size) {
        EXPECT_FALSE(layout_is_safe(c.in, size - 0x1000));
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, UnpackArea, ::testing::ValuesIn(area_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnpackArea, MarginOnlyFormulaLetsTheKernelReachTheStub)
{
    // memory + (unpacked + unpacked/256 + 128 KiB - payload) rounded up: safe
    // for the decoder, but the placed segments run into the copy's code.
    const unpack_area_inputs in{0x100000, 0x4000000, 0x204, 0x10000, 0x10300, 0x40000, 0x20000};
    const u64 margin_only = in.memory_size + ((in.unpacked_size + in.unpacked_size / 256 + 0x20000 -
                                               in.payload_bytes + 0xfff) & ~0xfffull);
    std::string error;
    EXPECT_FALSE(image_builder::unpack_area_size_holds(in, margin_only, &error));
    EXPECT_NE(error.find("reach the stub's code"), std::string::npos) << error;
}

TEST(UnpackArea, RefusesACopyOverTheLoadedImagesZeroFill)
{
    // Safe for the decoder and the code, but with the copy closer to the
    // loaded image than its memory-only part.
    const unpack_area_inputs in{0x100, 0x1000, 0x204, 0x40000, 0x40300, 0x50000, 0x41000};
    std::string error;
    EXPECT_FALSE(image_builder::unpack_area_size_holds(in, 0x5e000, &error));
    EXPECT_NE(error.find("zero-fill"), std::string::npos) << error;
    EXPECT_TRUE(image_builder::unpack_area_size_holds(in, 0x91000, &error)) << error;
}

TEST(UnpackArea, RefusesACopyOverlappingWhatItCopies)
{
    // Clear of the loaded zero-fill data, but the copy's first bytes land on
    // the loaded image's tables before the copy is done: an NMI then finds
    // neither its gate nor its code segment.
    const unpack_area_inputs in{0x100, 0x1000, 0x204, 0x40000, 0x40300, 0x50000, 0x41000};
    std::string error;
    EXPECT_FALSE(image_builder::unpack_area_size_holds(in, 0x90000, &error));
    EXPECT_NE(error.find("descriptor and interrupt tables"), std::string::npos) << error;
    EXPECT_TRUE(image_builder::unpack_area_size_holds(in, 0x91000, &error)) << error;
}

TEST(UnpackArea, RefusesASizeBeyondTheHeaderField)
{
    const unpack_area_inputs in{0xfff00000, 0xfff00000, 0x204, 0x1000000, 0x1000300, 0x82c000, 0x7e8000};
    u32 size = 0;
    std::string error;
    EXPECT_FALSE(image_builder::compute_unpack_area_size(in, &size, &error));
    EXPECT_NE(error.find("does not fit the header's 32-bit field"), std::string::npos) << error;
}

}  // namespace
