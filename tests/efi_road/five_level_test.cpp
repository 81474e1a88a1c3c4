// The paging-depth switch on the firmware road: the trampoline copy made while the firmware can
// allocate, and the switch after boot services end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/five_level.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"
#include "tests/efi_road/stub_road_support.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_la57.h"

namespace {

// Runs two steps that share one global, la57_toggle: efi_setup_5level_paging() stores the address
// of its trampoline copy there, and efi_apply_paging_level() takes 0 to mean that there is no copy
// and leaves the paging depth alone. The setup tests run the first step against a fake firmware
// and look at the copy, the allocations and the protection requests. The switch test skips setup,
// writes la57_toggle, cr3, cr4 and the option itself, and reads the outcome from the records of
// the fake trampoline and of the descriptor table loads. Looping tests reset the stub's state for
// each case.
constexpr uint64_t CR4_LA57 = 1u << 12;
constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;

class FiveLevelTest : public ::testing::Test {
protected:
    // Runs once per test, not once per table row, so the loops below call reset_stub_state() again
    // themselves.
    void SetUp() override { reset_stub_state(); }
};

// Leaf 7 is filled in even when max_leaf is below 7. With max_leaf 6 the LA57 bit is therefore
// there to be found, and a step that skipped the limit check would make a copy.
void cpu_with_la57(uint32_t max_leaf, bool la57) {
    fake_cpu_set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    fake_cpu_set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
}

TEST_F(FiveLevelTest, CopyIsMadeOnlyOn64BitFirmwareWithLa57) {
    struct prep_case {
        const char* name;
        bool is_64bit;
        uint32_t max_leaf;
        bool la57;
        bool copy;
    } cases[] = {
        {"64-bit firmware, LA57", true, 7, true, true},
        {"32-bit firmware", false, 7, true, false},
        {"no LA57", true, 0xd, false, false},
        {"highest basic leaf 6: leaf 7 is not read", true, 6, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw(firmware_of_width(c.is_64bit));
        cpu_with_la57(c.max_leaf, c.la57);
        // Having no use for a copy is a success too; the caller learns the difference from
        // la57_toggle.
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        EXPECT_EQ(la57_toggle != 0, c.copy);
        // One allocation holds both the code page and the scratch table page after it; a skipped
        // copy leaves nothing allocated.
        EXPECT_EQ(fw.live_allocations().size(), c.copy ? 1u : 0u);
    }
}

TEST_F(FiveLevelTest, CopyHoldsThePatchedTemplateThenNops) {
    road_firmware fw;
    cpu_with_la57(7, true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(la57_toggle, 0u);
    // The last byte is tested, not the end, so a copy that ends exactly at 4 GiB would still pass.
    EXPECT_LT(la57_toggle + LA57_COPY_SIZE - 1, FOUR_GIB);
    EXPECT_EQ(la57_toggle % 4096, 0u);
    const uint8_t* copy = phys_as<const uint8_t>(la57_toggle);
    // Template bytes up to the patch-offset word, the far jump made absolute.
    EXPECT_EQ(std::memcmp(copy, la57_trampoline, FAKE_LA57_PATCH_OFFSET), 0);
    uint32_t target;
    std::memcpy(&target, copy + FAKE_LA57_PATCH_OFFSET, 4);
    // The template's jump operand counts from the start of the code, so the copy's own address is
    // added to it.
    EXPECT_EQ(target, FAKE_LA57_JUMP_TARGET + uint32_t(la57_toggle));
    EXPECT_EQ(copy[0x64], la57_trampoline[0x64]);
    EXPECT_EQ(copy[0x65], la57_trampoline[0x65]);
    // 0x90 is the one-byte NOP. The check covers the rest of the first page and stops at the first
    // wrong byte.
    for (unsigned i = LA57_TRAMPOLINE_CODE_SIZE; i < 4096; i++)
        ASSERT_EQ(copy[i], 0x90) << "offset " << i;
}

// The trampoline page is asked to become read-only and executable; a refusal is only a warning.
struct protection_call {
    // True for a set request, false for a clear; one shared list keeps the order between the two
    // kinds.
    bool set;
    uint64_t base, length, mask;
};
std::vector<protection_call> protection_calls;
efi_status protection_answer;

// Records before answering, so a refused request is counted as well.
EFIAPI efi_status set_protection(efi_memory_attribute64*, efi_physical_addr base, uint64_t length,
                                 uint64_t mask) {
    protection_calls.push_back({true, base, length, mask});
    return protection_answer;
}
EFIAPI efi_status clear_protection(efi_memory_attribute64*, efi_physical_addr base,
                                   uint64_t length, uint64_t mask) {
    protection_calls.push_back({false, base, length, mask});
    return EFI_SUCCESS;
}

// Read-only is requested first and no-execute is cleared second. When the first is refused the
// second is not attempted, hence 1 call, yet the step still succeeds and keeps the copy.
TEST_F(FiveLevelTest, TrampolinePageIsMadeReadOnlyAndExecutable) {
    constexpr uint64_t RO = 0x20000, XP = 0x4000;
    struct protect_case {
        const char* name;
        efi_status answer;
        size_t calls;
        std::string console;
    } cases[] = {
        {"firmware agrees", EFI_SUCCESS, 2, ""},
        {"firmware refuses", EFI_UNSUPPORTED, 1,
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        cpu_with_la57(7, true);
        auto* protocol = fw.place_object<efi_memory_attribute64>();
        protocol->set_memory_attributes = set_protection;
        protocol->clear_memory_attributes = clear_protection;
        memory_attribute_protocol = protocol;
        protection_calls.clear();
        protection_answer = c.answer;
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        ASSERT_NE(la57_toggle, 0u);
        EXPECT_EQ(console_utf8(fw), c.console);
        ASSERT_EQ(protection_calls.size(), c.calls);
        // Only the code page: the second page is the scratch table, written at the switch.
        EXPECT_TRUE(protection_calls[0].set);
        EXPECT_EQ(protection_calls[0].base, la57_toggle);
        EXPECT_EQ(protection_calls[0].length, 4096u);
        EXPECT_EQ(protection_calls[0].mask, RO);
        if (c.calls == 2) {
            EXPECT_FALSE(protection_calls[1].set);
            EXPECT_EQ(protection_calls[1].base, la57_toggle);
            EXPECT_EQ(protection_calls[1].length, 4096u);
            EXPECT_EQ(protection_calls[1].mask, XP);
        }
    }
}

// Unlike a refused protection, a failed allocation is passed on, and la57_toggle stays 0, so a
// later switch would find no copy.
TEST_F(FiveLevelTest, AllocationFailureIsTheStepsStatus) {
    road_firmware fw;
    cpu_with_la57(7, true);
    fw.fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(la57_toggle, 0u);
}

constexpr uint64_t TOGGLE = 0x80000;
constexpr uint64_t TOP_4LEVEL = 0x3000000;

// The wanted depth is 5 unless no5lvl is set, and the current depth is the LA57 bit in cr4. The
// trampoline runs when they differ and a copy exists.
TEST_F(FiveLevelTest, SwitchOnlyWhenWantedAndCurrentDiffer) {
    constexpr uint64_t LOW_TABLE = 0x5000000;
    constexpr uint64_t HIGH_TABLE = 0x1'2000'0000;
    struct switch_case {
        const char* name;
        bool current_5level;
        bool no5lvl;
        bool copy;
        // Going down to 4 levels, this entry's address part is the 4-level table: 0x5000067 leads
        // to 0x5000000.
        uint64_t entry0;    // of the current top-level table
        bool switched;
        uint64_t table;     // handed to the trampoline
    } cases[] = {
        {"4 to 5 levels", false, false, true, 0, true, TOGGLE + 4096},
        {"5 to 4 levels, table below 4 GiB", true, true, true, LOW_TABLE | 0x67, true, LOW_TABLE},
        {"5 to 4 levels, table above 4 GiB is copied low", true, true, true, HIGH_TABLE | 0x63,
         true, TOGGLE + 4096},
        {"5 levels wanted and on", true, false, true, 0, false, 0},
        {"4 levels wanted and on", false, true, true, 0, false, 0},
        {"no copy", false, false, false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        fake_cpu.cr4 = c.current_5level ? CR4_LA57 : 0;
        fake_cpu.cr3 = TOP_4LEVEL | 0x18;  // flag bits below the address are masked off
        *phys_as<uint64_t>(TOP_4LEVEL) = c.entry0;
        *phys_as<uint64_t>(HIGH_TABLE + 8) = 0x1234567;
        // Filling the scratch page with 0xee makes any byte the switch fails to write show up in
        // the checks below.
        std::memset(phys_as<uint8_t>(TOGGLE + 4096), 0xee, 4096);
        la57_toggle = c.copy ? TOGGLE : 0;
        stub_opt_no5lvl = c.no5lvl;
        efi_apply_paging_level();
        ASSERT_EQ(fake_la57_calls.size(), c.switched ? 1u : 0u);
        ASSERT_EQ(descriptor_table_loads.size(), c.switched ? 1u : 0u);
        // Boot services have ended by the time of the switch, so no firmware call may be made.
        EXPECT_TRUE(fw.calls.empty());
        if (!c.switched) continue;
        EXPECT_EQ(fake_la57_calls[0].code, TOGGLE);
        EXPECT_EQ(fake_la57_calls[0].table, c.table);
        EXPECT_EQ(descriptor_table_loads[0].base, static_cast<const void*>(stub_gdt));
        // A limit is the last valid offset: three 8-byte entries give 24 - 1 = 0x17.
        EXPECT_EQ(descriptor_table_loads[0].limit, 0x17);
        const auto& page = fake_la57_calls[0].table_page;
        uint64_t first, second;
        std::memcpy(&first, page.data(), 8);
        std::memcpy(&second, page.data() + 8, 8);
        // The cr3 flag bits 0x18 must be gone and 0x67 set in their place: 0x3000018 becomes
        // 0x3000067.
        if (!c.current_5level) {
            // The 4-level hierarchy is entry 0 of a fresh 5-level table.
            EXPECT_EQ(first, TOP_4LEVEL | 0x67);
            EXPECT_TRUE(std::all_of(page.begin() + 8, page.end(), [](uint8_t b) { return b == 0; }));
        } else if ((c.entry0 & 0x000ffffffffff000) >= FOUR_GIB) {
            EXPECT_EQ(second, 0x1234567u);  // the copy of the high table
        }
    }
}

// Entry 0 is the mandatory null descriptor. The other two differ in one digit, c against a, which
// makes the first a 32-bit code segment and the second a 64-bit one.
TEST_F(FiveLevelTest, DescriptorTableForTheSwitch) {
    EXPECT_EQ(stub_gdt[0], 0u);
    EXPECT_EQ(stub_gdt[1], 0x00cf9b000000ffffu);
    EXPECT_EQ(stub_gdt[2], 0x00af9b000000ffffu);
}

}  // namespace
