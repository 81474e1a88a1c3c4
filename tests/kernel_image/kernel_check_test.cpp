// The kernel check on real kernels: the demo kernel and the test kernels of unusual shape pass,
// each one-change defect of the demo kernel is refused with its message, and so is each kernel
// linked from the demo kernel's objects in a layout the image cannot carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/kernel_image/kernel_defects.h"
#include "tests/kernel_image/linked_kernels.h"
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

// .quad optional_hook, with optional_hook weak and defined nowhere: the linker wrote 0, which a
// move of the kernel must leave as it is.
TEST(KernelCheck, ReferenceToAnUndefinedWeakSymbolStaysOutOfTheTable) {
    const std::string path = std::string(LINKED_KERNEL_DIR) + "/undefined_weak_reference.elf";
    const std::vector<uint8_t> file = kernel_file(path.c_str());
    const uint64_t site = symbol_value(file, "optional_hook_reference");
    ASSERT_NE(site, 0u);
    kernel_facts facts;
    std::string error;
    ASSERT_TRUE(check_kernel(file, facts, error)) << error;
    const auto& entries = facts.table.entries64;
    EXPECT_EQ(std::find(entries.begin(), entries.end(), static_cast<uint32_t>(site)),
              entries.end());
    // The same kernel's other references, the demo kernel's, are all in it.
    kernel_facts demo;
    ASSERT_TRUE(check_kernel(kernel_file(DEMO_KERNEL_ELF), demo, error)) << error;
    EXPECT_EQ(entries.size(), demo.table.entries64.size());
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

// The limit the boot applies to the decompressed image it carries (output_len, which the build
// measures once the kernel is stripped and its table appended) and to the kernel's memory.
TEST(KernelCheck, ImageSizeLimitIsTheBoots) {
    struct size_case {
        uint64_t output_len, kernel_total_size;
        const char* message;  // null: within the limit
    };
    const size_case cases[] = {
        {0x3f000000, 0x200000, nullptr},
        {0x200000, 0x3f000000, nullptr},
        {0x3f000001, 0x200000,
         "the kernel needs 0x3f200000 bytes from its link address; the kernel mapping area holds "
         "0x3f000000"},
        {0x200000, 0x3f000001, "the kernel needs 0x3f200000 bytes"},
        {0x100000000, 0x200000,
         "the kernel needs 0x100000000 bytes, beyond what the image header's 32-bit size fields "
         "can hold"},
    };
    for (const size_case& c : cases) {
        std::string error;
        EXPECT_EQ(check_image_size(c.output_len, c.kernel_total_size, error), !c.message)
            << std::hex << c.output_len << " " << c.kernel_total_size;
        if (c.message) {
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        }
    }
}

TEST(KernelCheck, KernelsLinkedInLayoutsTheImageCannotCarryAreRefused) {
    for (const linked_kernel& k : linked_kernels) {
        const std::string path = std::string(LINKED_KERNEL_DIR) + "/" + k.name + ".elf";
        kernel_facts facts;
        std::string error;
        EXPECT_FALSE(check_kernel(kernel_file(path.c_str()), facts, error)) << k.name;
        EXPECT_EQ(error.rfind(k.message, 0), 0u) << k.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
