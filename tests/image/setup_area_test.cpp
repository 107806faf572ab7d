// The builder's reading of the setup link: the header's default heap end lies
// past the setup's zero-initialised data, and a link whose data leaves no room
// for that heap and the stack above it below 0x8000 is refused. The refused
// links are the real setup link with setup_bss_end moved by objcopy.
#include "tools/image_builder/setup_area.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

std::vector<u8> file_bytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DataEndCase {
    const char* path;
    u32 data_end;
    u16 heap_end;  // 0: refused
};

TEST(SetupArea, DefaultHeapEndAndStackFitBelowTheSegmentsLimit)
{
    const DataEndCase cases[] = {
        // Heap end 0x7c00, stack top exactly at 0x8000.
        {SETUP_DATA_END_7800, 0x7800, 0x7c00},
        // One byte more rounds the heap end to 0x7e00: the stack would end
        // past 0x8000.
        {SETUP_DATA_END_7801, 0x7801, 0},
        {SETUP_DATA_END_7D00, 0x7d00, 0},
    };
    for (const DataEndCase& c : cases) {
        SCOPED_TRACE(c.data_end);
        std::vector<u8> file = file_bytes(c.path);
        ASSERT_FALSE(file.empty()) << c.path;
        image_builder::setup_area setup;
        std::string error;
        const bool accepted = image_builder::read_setup_area(std::move(file), &setup, &error);
        if (c.heap_end != 0) {
            EXPECT_TRUE(accepted) << error;
            EXPECT_EQ(setup.default_heap_end_offset, c.heap_end);
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_NE(error.find("leaves no room for its stack below 0x8000"), std::string::npos) << error;
        }
    }
}

}  // namespace
