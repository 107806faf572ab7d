// The check that every stub link passes before it becomes an image: links
// with a dynamic relocation or with a pre-copy global in zero-fill data are
// refused with a message that names the culprit.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace image_test;

std::string check(const std::string& stub)
{
    return std::string(IMAGE_BUILDER) + " check-stub --stub " + shell_quoted(stub) +
           " --preserved five_level_paging --preserved stub_idt --preserved boot_record_ptr";
}

TEST(StubCheck, AcceptsTheFixtureLink)
{
    const command_result r = run(check(GOOD_STUB));
    EXPECT_EQ(r.status, 0) << r.output;
}

struct BadStub { const char* name; const char* path; const char* message; };

const BadStub bad_stubs[] = {
    {"PointerInData", BAD_STUB_POINTER_IN_DATA, "dynamic relocations in .rela.dyn"},
    {"PointerInDataNamesTheTable", BAD_STUB_POINTER_IN_DATA, "(handler_table+0x0)"},
    {"PagingWordInZeroFill", BAD_STUB_PAGING_WORD,
     "five_level_paging lies at image offset 0x"},
    {"NamespacedWordInZeroFill", BAD_STUB_NAMESPACED_WORD, "_ZN4boot8stub_idtE lies at image offset 0x"},
};

class StubCheckRefuses : public ::testing::TestWithParam<BadStub> {};

TEST_P(StubCheckRefuses, LinkNamingTheFault)
{
    const command_result r = run(check(GetParam().path));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Links, StubCheckRefuses, ::testing::ValuesIn(bad_stubs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StubCheck, ZeroFillGlobalsOutsideTheListPass)
{
    // Globals nobody writes before the self-copy may live in zero-fill data.
    const command_result r = run(std::string(IMAGE_BUILDER) + " check-stub --stub " + shell_quoted(BAD_STUB_PAGING_WORD));
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
