// The built image files themselves: the relations loaders, firmware and the start-up code rely
// on, read back from the bytes the build produced (the demo kernel's image and the large one).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkimage/elf_reader.h"
#include "tools/mkimage/image_format.h"
#include "tests/image/image_fields.h"

using namespace mkimage;

namespace {

std::vector<uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct section_entry {
    std::string name;
    uint32_t vsize, va, raw_size, raw_off, flags;
};

section_entry section_at(const std::vector<uint8_t>& f, int i) {
    const size_t e = SECTION_TABLE_OFFSET + i * SECTION_ENTRY_SIZE;
    section_entry s;
    s.name.assign(reinterpret_cast<const char*>(&f[e]), strnlen(reinterpret_cast<const char*>(&f[e]), 8));
    s.vsize = get32(f, e + 8);
    s.va = get32(f, e + 12);
    s.raw_size = get32(f, e + 16);
    s.raw_off = get32(f, e + 20);
    s.flags = get32(f, e + 36);
    return s;
}

// An image file and the linked protected-mode image it was assembled from.
struct built_image {
    const char* file;
    const char* elf;
};
void PrintTo(const built_image& b, std::ostream* os) { *os << b.file; }

class BuiltImage : public ::testing::TestWithParam<built_image> {};

}  // namespace

TEST_P(BuiltImage, LoaderViewMatchesTheFile) {
    const std::vector<uint8_t> f = read(GetParam().file);
    ASSERT_GT(f.size(), 0x6000u) << GetParam().file;
    EXPECT_EQ(get16(f, 0x1fe), 0xaa55);
    EXPECT_EQ(get32(f, 0x202), 0x53726448u);
    EXPECT_EQ(get16(f, 0x206), 0x020f);
    const uint32_t pm = (f[0x1f1] + 1u) * 512;
    EXPECT_EQ(pm + get32(f, 0x1f4) * 16, f.size()) << "setup sectors plus syssize";
    // The jump lands on the first byte after the header.
    EXPECT_EQ(f[0x200], 0xeb);
    EXPECT_EQ(0x202 + f[0x201], 0x26c);
    // Version text through kernel_version, NUL-terminated inside the .compat page.
    const uint32_t version = get16(f, 0x20e) + 0x200u;
    const char* text = reinterpret_cast<const char*>(&f[version]);
    EXPECT_EQ(std::string(text).rfind("6.18.64-1qz7 (", 0), 0u) << text;
    EXPECT_NE(std::string(text).find(") #1 SMP PREEMPT_DYNAMIC "), std::string::npos) << text;
    // kernel_info.
    const uint32_t info = pm + get32(f, 0x268);
    EXPECT_EQ(std::memcmp(&f[info], "QbZw", 4), 0);
    EXPECT_EQ(get32(f, info + 4), 0x10u);
    EXPECT_EQ(get32(f, info + 8), 0x10u);
    EXPECT_EQ(get32(f, info + 12), 0x8000000au);
}

TEST_P(BuiltImage, PayloadIsFramedAndFitsInPlace) {
    const std::vector<uint8_t> f = read(GetParam().file);
    ASSERT_GT(f.size(), 0x6000u);
    const uint32_t pm = (f[0x1f1] + 1u) * 512;
    const uint32_t payload = pm + get32(f, 0x248);
    const uint32_t input_len = get32(f, 0x24c);
    ASSERT_LE(uint64_t(payload) + input_len, f.size());
    // LZMA-alone: properties 0x5d, 64 MiB dictionary, size unknown; the size trailer after it.
    EXPECT_EQ(f[payload], 0x5d);
    EXPECT_EQ(get32(f, payload + 1), 0x4000000u);
    EXPECT_EQ(get64(f, payload + 5), ~uint64_t(0));
    const uint32_t output_len = get32(f, payload + input_len - 4);
    // The running copy ends at output + init_size; its payload must end beyond the output.
    const uint32_t image_size = get32(f, OPTIONAL_HEADER_OFFSET + 0x38) - pm;
    const uint32_t init_size = get32(f, 0x260);
    ASSERT_GE(init_size, image_size);
    const uint64_t payload_end_in_copy = uint64_t(init_size) - image_size + get32(f, 0x248) + input_len;
    EXPECT_GT(payload_end_in_copy, output_len);
    EXPECT_EQ(init_size % 0x1000, 0u);
}

TEST_P(BuiltImage, PeViewMatchesTheFile) {
    const std::vector<uint8_t> f = read(GetParam().file);
    ASSERT_GT(f.size(), 0x6000u);
    const uint32_t pm = (f[0x1f1] + 1u) * 512;
    const char* names[] = {".setup", ".compat", ".text", ".data"};
    section_entry s[4];
    for (int i = 0; i < 4; i++) {
        s[i] = section_at(f, i);
        EXPECT_EQ(s[i].name, names[i]);
        EXPECT_EQ(s[i].va, s[i].raw_off) << names[i] << ": file offset equals address";
        EXPECT_EQ(s[i].va % 0x1000, 0u) << names[i];
        EXPECT_LE(uint64_t(s[i].raw_off) + s[i].raw_size, f.size()) << names[i];
        if (i > 0) {
            EXPECT_EQ(s[i - 1].va + s[i - 1].vsize, s[i].va) << names[i] << " follows";
        }
    }
    EXPECT_EQ(s[0].va, 0x1000u);
    EXPECT_EQ(s[2].va, pm);
    EXPECT_EQ(s[3].raw_off + s[3].raw_size, f.size());
    EXPECT_EQ(get32(f, OPTIONAL_HEADER_OFFSET + 0x38), s[3].va + s[3].vsize) << "SizeOfImage";
    EXPECT_EQ(get32(f, OPTIONAL_HEADER_OFFSET + 0x04), s[2].vsize) << "SizeOfCode";
    // Every firmware entry lies in .text.
    const uint32_t text_end = s[2].va + s[2].vsize;
    const uint32_t entries[] = {get32(f, OPTIONAL_HEADER_OFFSET + 0x10), get32(f, s[1].va + 4),
                                pm + get32(f, 0x264), pm + get32(f, 0x264) + 0x200};
    for (uint32_t e : entries) {
        EXPECT_GE(e, s[2].va);
        EXPECT_LT(e, text_end);
    }
    // The .compat list: one IA-32 entry, then the end.
    EXPECT_EQ(get32(f, s[1].va), 0x014c0801u);
    EXPECT_EQ(f[s[1].va + 8], 0);
    // The 64-bit hand-over entry starts with a jump.
    const uint8_t op = f[pm + get32(f, 0x264) + 0x200];
    EXPECT_TRUE(op == 0xe9 || op == 0xeb) << int(op);
    for (uint32_t off = 0x198; off <= 0x1f0; off++) ASSERT_EQ(f[off], 0xff) << off;
}

// The values loaders and firmware read at fixed places, whatever the kernel's size, and every
// place that names code or data of the protected-mode image at its symbol in the linked image.
TEST_P(BuiltImage, FixedFieldsAndEntriesMatchTheLinkedImage) {
    const std::vector<uint8_t> f = read(GetParam().file);
    ASSERT_GT(f.size(), 0x6000u);
    const elf_image elf = read_elf_image(read(GetParam().elf));
    ASSERT_EQ(elf.error, "") << GetParam().elf;
    auto symbol = [&](const char* name) -> uint64_t {
        const auto it = elf.symbols.find(name);
        EXPECT_NE(it, elf.symbols.end()) << name;
        return it == elf.symbols.end() ? ~uint64_t(0) : it->second;
    };
    const uint64_t pm = (f[0x1f1] + 1u) * 512;
    for (const image_field& fd : FIXED_IMAGE_FIELDS)
        EXPECT_EQ(image_field_value(f, fd), fd.value) << fd.what << " at 0x" << std::hex << fd.offset;
    // Every place that names code or data of the protected-mode image.
    const image_field entries[] = {
        {"entry point", 0x68, 4, pm + symbol("efi_pe_start")},
        {"payload_offset", 0x248, 4, symbol("input_data")},
        {"handover_offset", 0x264, 4, symbol("efi_handover_entry")},
        {"kernel_info_offset", 0x268, 4, symbol("kernel_info")},
        {"compat entry", 0x4004, 4, pm + symbol("efi_pe32_start")},
    };
    for (const image_field& fd : entries)
        EXPECT_EQ(image_field_value(f, fd), fd.value) << fd.what << " at 0x" << std::hex << fd.offset;
    // Loaders enter the 64-bit entry 0x200 bytes into the protected-mode image.
    EXPECT_EQ(symbol("image_entry64"), 0x200u);
    // The image's own init_size word holds what the header says.
    EXPECT_EQ(get32(f, pm + symbol("image_init_size")), get32(f, 0x260));
}

INSTANTIATE_TEST_SUITE_P(Images, BuiltImage, ::testing::Values(BOOT_IMAGE_FILES));
