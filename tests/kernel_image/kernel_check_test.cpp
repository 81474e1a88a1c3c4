// The kernel check on real kernels: the demo kernel and the test kernels of unusual shape pass,
// and each one-change defect of the demo kernel is refused with its message.
#include <gtest/gtest.h>

#include <string>

#include "tests/kernel_image/kernel_defects.h"
#include "tools/kernel_check.h"
#include "tools/read_file.h"

// Test names and failures name the defect (found by argument-dependent lookup).
void PrintTo(const kernel_defect& d, std::ostream* os) { *os << d.name; }

namespace {

std::vector<uint8_t> kernel_file(const char* path) {
    std::vector<uint8_t> file;
    EXPECT_TRUE(read_file(path, file)) << path;
    return file;
}

TEST(KernelCheck, KernelsTheImageCarriesPass) {
    for (const char* path : {KERNEL_ELF_FILES}) {
        kernel_facts facts;
        std::string error;
        EXPECT_TRUE(check_kernel(kernel_file(path), facts, error)) << path << ": " << error;
        EXPECT_FALSE(facts.table.entries64.empty()) << path;
        EXPECT_FALSE(facts.table.entries32.empty()) << path;
    }
}

class KernelDefect : public ::testing::TestWithParam<kernel_defect> {};

TEST_P(KernelDefect, IsRefusedWithItsMessage) {
    const kernel_defect& d = GetParam();
    static const std::vector<uint8_t> demo = kernel_file(DEMO_KERNEL_ELF);
    std::vector<uint8_t> elf = demo;
    d.apply(elf);
    kernel_facts facts;
    std::string error;
    const bool passed = check_kernel(elf, facts, error);
    if (!d.message) {
        EXPECT_TRUE(passed) << error;
        return;
    }
    EXPECT_FALSE(passed);
    EXPECT_EQ(error.rfind(d.message, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(DemoKernel, KernelDefect, ::testing::ValuesIn(kernel_defects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
