// The call layer on 64-bit and 32-bit firmware: each helper reaches the firmware service with
// the right arguments and hands back full-width results.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/efi_call.h"
#include "tests/efi/fake_firmware.h"
#include "tests/fakes/sim_memory.h"

namespace {

// Exercises the efi_ helper functions against a fake firmware and compares what they return with
// the state the fake keeps. The status conversions are tested on their own, without a firmware.
// The remaining tests run twice, with 64-bit and with 32-bit firmware, and expect the same results
// both times. Each of those builds its own fake_firmware from config() before calling a helper, so
// no allocations, protocols or variables carry over from one test to the next.
TEST(EfiStatus, WideningOf32BitStatuses)
{
    // Widening moves the error flag from bit 31 to bit 63 and leaves the other 31 bits alone:
    // 0x80000005 becomes 0x8000000000000005. Values with bit 31 clear pass through unchanged.
    struct {
        uint32_t raw;
        efi_status wide;
    } cases[] = {
        {0x00000000, EFI_SUCCESS},
        {0x80000005, EFI_BUFFER_TOO_SMALL},
        {0x80000002, EFI_INVALID_PARAMETER},
        {0x00000004, 4},                 // a warning stays a warning
        {0xffffffff, 0x800000007fffffffull},
        {0x7fffffff, 0x7fffffff},
    };
    for (auto c : cases)
        EXPECT_EQ(efi_status_widen(c.raw), c.wide) << std::hex << c.raw;
}

TEST(EfiStatus, NarrowingForExit)
{
    // The error flag has to move down from bit 63 to bit 31. Plain truncation of
    // 0x8000000000000002 would leave 2, which no longer reads as an error.
    EXPECT_EQ(efi_status_narrow(EFI_INVALID_PARAMETER), 0x80000002u);
    EXPECT_EQ(efi_status_narrow(EFI_OUT_OF_RESOURCES), 0x80000009u);
    EXPECT_EQ(efi_status_narrow(EFI_SUCCESS), 0u);
}

// The parameter is true for 64-bit firmware and false for 32-bit.
class EfiCall : public ::testing::TestWithParam<bool> {
protected:
    fake_firmware_config config() { return firmware_of_width(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothWidths, EfiCall, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "fw64" : "fw32"; });

TEST_P(EfiCall, PoolAllocationIsAFullPointerIntoSimulatedMemory)
{
    fake_firmware fw(config());
    // Stale upper half: on 32-bit firmware only four bytes come back, so the helper must clear
    // the slot first.
    void *buf = reinterpret_cast<void *>(uintptr_t(0xdeadbeef00000000ull));
    ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 100, &buf), EFI_SUCCESS);
    uint64_t phys = ptr_to_phys(buf);
    // The address has to fit in four bytes, or 32-bit firmware could not hand it back.
    EXPECT_LT(phys, 1ull << 32);
    // Writing all 100 bytes shows that the pointer leads to usable memory, not just to a plausible
    // number.
    std::memset(buf, 0, 100);
    ASSERT_EQ(fw.live_allocations().size(), 1u);
    EXPECT_EQ(fw.live_allocations()[0].base, phys);
    EXPECT_EQ(fw.live_allocations()[0].type, EFI_LOADER_DATA);

    EXPECT_EQ(efi_free_pool(buf), EFI_SUCCESS);
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(EfiCall, FailureStatusComesBackWidened)
{
    fake_firmware fw(config());
    // The failure is injected in its 64-bit form, and the helper must return that same value even
    // where the firmware's own status is 32 bits wide.
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    void *buf = nullptr;
    EXPECT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 16, &buf), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(buf, nullptr);
}

// A size past 32 bits is no pool on either width; 32-bit firmware would see only its low word.
TEST_P(EfiCall, PoolSizeBeyondFourGibIsRefused)
{
    fake_firmware fw(config());
    void *buf = nullptr;
    // The low word of this size is 16, so a truncated request would succeed with a tiny buffer
    // instead of failing.
    EXPECT_EQ(efi_allocate_pool(EFI_LOADER_DATA, (uint64_t(1) << 32) + 16, &buf),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(EfiCall, PagesBelowALimitAndTheirRelease)
{
    fake_firmware fw(config());
    // Goes in as the highest address the allocation may touch and comes back as its base. Four
    // pages ending at 0x40000000 start at 0x3fffc000.
    efi_physical_addr addr = 0x3fffffff;
    ASSERT_EQ(efi_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, 4, &addr),
              EFI_SUCCESS);
    EXPECT_EQ(addr, 0x40000000u - 4 * 4096);
    EXPECT_EQ(efi_free_pages(addr, 4), EFI_SUCCESS);
    EXPECT_TRUE(fw.live_allocations().empty());
    // A second release of the same pages finds nothing, which shows that the first one really
    // removed them.
    EXPECT_EQ(efi_free_pages(addr, 4), EFI_NOT_FOUND);
}

TEST_P(EfiCall, MemoryMapReportsAllocationsAndTheKeyGuardsExit)
{
    fake_firmware fw(config());
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    // With no buffer and size 0, the call only reports the space needed and the descriptor size.
    ASSERT_EQ(efi_get_memory_map(&size, nullptr, &key, &desc_size, &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(desc_size, 48u);

    void *map = nullptr;
    // Allocating the buffer itself changes the memory map, so there is room for four more
    // descriptors than the first call asked for.
    ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, size + 4 * desc_size, &map), EFI_SUCCESS);
    // Size is both input and output: it must state the buffer's capacity before the call and holds
    // the bytes written after it.
    size += 4 * desc_size;
    ASSERT_EQ(efi_get_memory_map(&size, static_cast<efi_memory_descriptor *>(map), &key,
                                 &desc_size, &version),
              EFI_SUCCESS);
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(key, fw.map_key());
    bool found = false;
    // The step is the 48 bytes reported by the firmware, not the size of efi_memory_descriptor,
    // which is smaller; indexing the map as an array would drift off the entries.
    for (uint64_t off = 0; off < size; off += desc_size) {
        auto *d = reinterpret_cast<efi_memory_descriptor *>(static_cast<uint8_t *>(map) + off);
        if (d->physical_start == ptr_to_phys(map) && d->type == EFI_LOADER_DATA)
            found = true;
    }
    EXPECT_TRUE(found) << "the map's own buffer is listed";

    efi_handle image = fw.new_handle();
    // A key that does not match the current map is refused and boot services stay up, so the right
    // key can still be used afterwards.
    EXPECT_EQ(efi_exit_boot_services(image, key + 1), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.exited_boot_services());
    EXPECT_EQ(efi_exit_boot_services(image, key), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited_boot_services());
}

TEST_P(EfiCall, ProtocolLookups)
{
    fake_firmware fw(config());
    const efi_guid guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const efi_guid other = {0x99, 0, 0, {0}};
    uint64_t iface = fw.place(64);
    // The interface value takes the form the firmware stores: a full pointer on 64-bit, the
    // physical address on 32-bit. The lookups must give the same pointer for both.
    uint64_t iface_ptr = fw.is_64bit() ? uint64_t(uintptr_t(phys_to_ptr(iface))) : iface;
    efi_handle h1 = fw.install_protocol(nullptr, guid, iface_ptr);
    efi_handle h2 = fw.install_protocol(nullptr, guid, iface_ptr);

    // The stale upper half would survive a lookup that fills only four bytes, so the slot has to
    // be cleared first; it is set again before the second lookup.
    void *found = reinterpret_cast<void *>(uintptr_t(0xffffffff00000000ull));
    ASSERT_EQ(efi_locate_protocol(&guid, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, phys_to_ptr(iface));
    found = reinterpret_cast<void *>(uintptr_t(0xffffffff00000000ull));
    ASSERT_EQ(efi_handle_protocol(h2, &guid, &found), EFI_SUCCESS);
    EXPECT_EQ(found, phys_to_ptr(iface));
    EXPECT_EQ(efi_handle_protocol(h1, &other, &found), EFI_UNSUPPORTED);

    uint64_t count = 0;
    void *handles = nullptr;
    ASSERT_EQ(efi_locate_handle_buffer(EFI_BY_PROTOCOL, &guid, nullptr, &count, &handles),
              EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // Handles are read through the helper because the width of an entry in the buffer follows the
    // firmware.
    EXPECT_EQ(efi_handle_at(handles, 0), h1);
    EXPECT_EQ(efi_handle_at(handles, 1), h2);
    // The buffer comes from the pool and belongs to the caller, who has to free it.
    EXPECT_EQ(efi_free_pool(handles), EFI_SUCCESS);
    EXPECT_EQ(efi_locate_handle_buffer(EFI_BY_PROTOCOL, &other, nullptr, &count, &handles),
              EFI_NOT_FOUND);
}

TEST_P(EfiCall, ConfigurationTablesAreVisibleThroughTheSystemTable)
{
    fake_firmware fw(config());
    const efi_guid a = {0xa, 0, 0, {0}};
    const efi_guid b = {0xb, 0, 0, {0}};
    // One table is added on the firmware's side and the other through the helper, and both must
    // appear in the order they were added.
    fw.add_config_table(a, 0x12345000);
    uint64_t table = fw.place(32);
    ASSERT_EQ(efi_install_configuration_table(&b, phys_to_ptr(table)), EFI_SUCCESS);
    ASSERT_EQ(efi_config_table_count(), 2u);
    EXPECT_TRUE(efi_guid_equal(*efi_config_table_guid(0), a));
    EXPECT_EQ(efi_config_table_address(0), 0x12345000u);
    EXPECT_TRUE(efi_guid_equal(*efi_config_table_guid(1), b));
    EXPECT_EQ(efi_config_table_address(1), table);
    EXPECT_EQ(fw.config_table(b), table);
}

TEST_P(EfiCall, ExitHandsTheStatusInTheFirmwaresWidth)
{
    fake_firmware fw(config());
    // An exit normally does not come back; the fake returns this status so that the test can go on
    // and look at what was handed over.
    fw.exit_returns = EFI_INVALID_PARAMETER;
    EXPECT_EQ(efi_exit(fw.new_handle(), EFI_LOAD_ERROR), EFI_INVALID_PARAMETER);
    ASSERT_EQ(fw.exit_statuses.size(), 1u);
    EXPECT_EQ(fw.exit_statuses[0], EFI_LOAD_ERROR);
}

TEST_P(EfiCall, VariablesAndTheirBufferSize)
{
    fake_firmware fw(config());
    const efi_guid vendor = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
    fw.set_variable(u"SecureBoot", vendor, 6, {1});
    uint8_t data[4] = {};
    uint64_t size = 0;
    uint32_t attr = 0;
    EXPECT_EQ(efi_get_variable(u"SecureBoot", &vendor, &attr, &size, data), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    // The failed call left the needed size, 1, in here, so the real capacity is set again before
    // the retry.
    size = sizeof data;
    ASSERT_EQ(efi_get_variable(u"SecureBoot", &vendor, &attr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(attr, 6u);
    EXPECT_EQ(efi_get_variable(u"SetupMode", &vendor, &attr, &size, data), EFI_NOT_FOUND);
    // Setting a variable with no attributes and no data deletes it, so the firmware no longer
    // knows it afterwards.
    EXPECT_EQ(efi_set_variable(u"SecureBoot", &vendor, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.variable(u"SecureBoot", vendor), nullptr);
}

TEST_P(EfiCall, ConsoleTextIsCaptured)
{
    fake_firmware fw(config());
    efi_output_string(u"hello\r\n");
    ASSERT_EQ(fw.console_writes.size(), 1u);
    EXPECT_EQ(fw.console_writes[0], u"hello\r\n");
}

} // namespace
