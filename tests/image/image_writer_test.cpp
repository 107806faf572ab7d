// The image writer against stub links whose recorded positions do not fit
// their own bytes: refused with a message, never read past the stub.
#include "tools/image_builder/image_writer.h"

#include <gtest/gtest.h>

namespace {

using namespace image_builder;

struct PositionCase {
    const char* name;
    u64 payload_offset;
    u64 code_offset;
};

// The stub holds 0x300 bytes; the payload is 0x400 bytes long.
const PositionCase position_cases[] = {
    {"PayloadRunsPastTheStubBytes", 0x206, 0x100000},
    {"PayloadStartsPastTheStubBytes", 0x1000, 0x100000},
    {"PayloadOffsetWrapsAround", ~0ull - 0x10, ~0ull},
};

class StubPositions : public ::testing::TestWithParam<PositionCase> {};

TEST_P(StubPositions, OutsideTheStubAreRefused)
{
    stub_image stub;
    stub.file_bytes.assign(0x300, 0);
    stub.payload_offset = GetParam().payload_offset;
    stub.code_offset = GetParam().code_offset;
    setup_area setup;
    setup.bytes.assign(0x4e00, 0);
    kernel_layout kernel;
    kernel.unpacked_size = 0x1234;
    std::vector<u8> payload(0x400, 0x5a);
    payload[0x3fc] = 0x34;
    payload[0x3fd] = 0x12;
    payload[0x3fe] = 0;
    payload[0x3ff] = 0;

    std::vector<u8> image;
    std::string error;
    EXPECT_FALSE(build_image({stub, setup, kernel, payload}, &image, &error));
    EXPECT_EQ(error, "the stub does not carry this payload at kernel_payload");
    EXPECT_TRUE(image.empty());
}

INSTANTIATE_TEST_SUITE_P(Stubs, StubPositions, ::testing::ValuesIn(position_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
