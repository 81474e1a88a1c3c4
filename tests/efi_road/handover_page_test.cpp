// The hand-over road given a loader's page built the careless way: the image's opening 4 KiB
// copied whole (so its sentinel byte is set and the image's own bytes stand in fields outside the
// header), then the loader's own header fields filled in. The kernel must receive the loader's
// command line and RAM disk, none of the image's bytes outside the ranges the scrub keeps, and no
// BIOS disk records (kept by the scrub, but on this road only image bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/efi_road/stub_road_support.h"

namespace {

constexpr uint64_t LOADER_PAGE = 0x90000;
constexpr uint64_t LOADER_CMDLINE = 0x98000;
constexpr uint32_t LOADER_RAMDISK = 0x3f000000;
constexpr uint32_t LOADER_RAMDISK_SIZE = 0x2a1b3c;
constexpr uint8_t LOADER_TYPE = 0x31;
const char LOADER_COMMAND_LINE[] = "console=ttyS0 nokaslr root=/dev/ram0 marker=handover";

std::vector<uint8_t> image_head() {
    std::ifstream file(BOOT_IMAGE_FILE, std::ios::binary);
    std::vector<uint8_t> bytes(BOOT_PARAMS_SIZE);
    file.read(reinterpret_cast<char*>(bytes.data()), BOOT_PARAMS_SIZE);
    return file ? bytes : std::vector<uint8_t>{};
}

bool preserved(size_t offset) {
    for (const boot_params_range& r : preserved_boot_ranges)
        if (offset >= r.offset && offset < r.offset + r.length) return true;
    return false;
}

// Offsets outside the preserved ranges that hold a non-zero byte.
std::vector<size_t> unpreserved_nonzero(const uint8_t* page) {
    std::vector<size_t> offsets;
    for (size_t i = 0; i < BOOT_PARAMS_SIZE; i++)
        if (!preserved(i) && page[i] != 0) offsets.push_back(i);
    return offsets;
}

// The MBR signature table and the drive records hold only zeros.
bool disk_records_clear(const uint8_t* page) {
    auto zeros = [page](size_t offset, size_t size) {
        return std::all_of(page + offset, page + offset + size, [](uint8_t b) { return b == 0; });
    };
    return zeros(offsetof(boot_params, mbr_signatures), sizeof(boot_params::mbr_signatures)) &&
           zeros(offsetof(boot_params, disk_info), sizeof(boot_params::disk_info));
}

TEST(HandOverPageTest, ACopiedImageHeadIsScrubbedBeforeTheRoadReadsIt) {
    const std::vector<uint8_t> head = image_head();
    ASSERT_EQ(head.size(), BOOT_PARAMS_SIZE) << "cannot read " << BOOT_IMAGE_FILE;
    const auto& image = *reinterpret_cast<const boot_params*>(head.data());
    // What makes the copy dangerous: the sentinel, a Secure Boot byte that is no state, and image
    // bytes in fields that only the stub or the loader may set.
    ASSERT_NE(image.sentinel_byte, 0);
    ASSERT_GT(image.secure_boot_mode, SECURE_BOOT_ENABLED);
    ASSERT_FALSE(unpreserved_nonzero(head.data()).empty());
    // And BIOS disk records that no disk probe wrote: the image's 0xff in both counts.
    ASSERT_NE(image.disk_info_count, 0);
    ASSERT_NE(image.mbr_signature_count, 0);
    ASSERT_FALSE(disk_records_clear(head.data()));

    reset_stub_state();
    road_firmware fw;
    auto* bp = phys_as<boot_params>(LOADER_PAGE);
    std::memcpy(bp, head.data(), BOOT_PARAMS_SIZE);
    std::strcpy(phys_as<char>(LOADER_CMDLINE), LOADER_COMMAND_LINE);
    bp->boot_header.type_of_loader = LOADER_TYPE;
    bp->boot_header.cmd_line_ptr = uint32_t(LOADER_CMDLINE);
    bp->boot_header.ramdisk_image = LOADER_RAMDISK;
    bp->boot_header.ramdisk_size = LOADER_RAMDISK_SIZE;

    road_end end = run_stub(fw.new_handle(), fw.system_table(), bp);
    ASSERT_EQ(end.how, road_end::how::jumped) << console_utf8(fw);
    ASSERT_EQ(end.bp, bp);

    EXPECT_EQ(bp->boot_header.cmd_line_ptr, LOADER_CMDLINE);
    EXPECT_EQ(bp->cmd_line_ptr_high, 0u);
    EXPECT_STREQ(phys_as<const char>(LOADER_CMDLINE), LOADER_COMMAND_LINE);
    EXPECT_EQ(bp->boot_header.ramdisk_image, LOADER_RAMDISK);
    EXPECT_EQ(bp->ramdisk_image_high, 0u);
    EXPECT_EQ(bp->boot_header.ramdisk_size, LOADER_RAMDISK_SIZE);
    EXPECT_EQ(bp->ramdisk_size_high, 0u);
    EXPECT_EQ(bp->boot_header.type_of_loader, LOADER_TYPE);
    // The firmware without a SecureBoot variable answers "disabled".
    EXPECT_EQ(bp->secure_boot_mode, SECURE_BOOT_DISABLED);
    // Nothing of the copied bytes outside the kept ranges reaches the kernel, the sentinel
    // among them.
    EXPECT_EQ(unpreserved_nonzero(reinterpret_cast<const uint8_t*>(bp)), std::vector<size_t>{});
    EXPECT_EQ(bp->sentinel_byte, 0);
    // No BIOS disk probe runs on this road: no disk records, none of the image's bytes in them.
    EXPECT_EQ(bp->disk_info_count, 0);
    EXPECT_EQ(bp->mbr_signature_count, 0);
    EXPECT_TRUE(disk_records_clear(reinterpret_cast<const uint8_t*>(bp)));
    // The header's own fields are the image's, as the loader left them.
    EXPECT_EQ(bp->boot_header.header, image.boot_header.header);
    EXPECT_EQ(bp->boot_header.version, image.boot_header.version);
    EXPECT_EQ(bp->boot_header.init_size, image.boot_header.init_size);
}

}  // namespace
