// Identity map: the tables it builds in simulated physical memory are walked by the test's own
// page walker; the fake processor supplies CR2/CR3 and records the CR3 loads; the console goes to
// a modelled UART so that the pool and page-fault reports are checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_image_span.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"
#include "tests/paging/page_walk.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;

constexpr uint64_t kImageHead = 0x3000000;
constexpr uint64_t kImageEnd = 0x3a00000;   // five 2 MiB regions
constexpr uint64_t kTableArea = 0x39c0000;  // inside the image, page-aligned
constexpr uint64_t kBootParams = 0x7f00000;
constexpr uint64_t kCmdline = 0x20000;

using page_walk::GiB;
using page_walk::MiB;
using page_walk::set_paging_depth;
using page_walk::translate;
using page_walk::word;

class IdentMap : public ::testing::Test {
protected:
    void SetUp() override {
        sim_memory_reset();
        fake_cpu_reset();
        fake_port_io_reset();
        fake_port_io.model_uart(COM1);
        port_io_install_defaults();
        serial_port_base = COM1;
        console_columns = console_lines = 0;
        set_paging_depth(false);
        fake_image_span = {kImageHead, kImageEnd, kTableArea};
        boot_ident_map = {};
        page_table_pool = {};
        ident_map_top_table = 0;
        bp = reinterpret_cast<boot_params*>(sim_memory_base() + kBootParams);
        bp->boot_header.cmd_line_ptr = kCmdline;
    }
    void TearDown() override { set_paging_depth(false); }

    // The 32-bit entry's map of 0-4 GiB in the area's first six pages.
    void build_early_map() {
        page_walk::build_early_map(kTableArea);
        fake_cpu.cr3 = kTableArea;
    }

    std::string console() {
        std::string s;
        for (char c : fake_port_io.uart_output)
            if (c != '\r') s += c;
        return s;
    }

    void add_setup_data(uint64_t node, uint32_t len, uint64_t next) {
        word(node) = next;
        word(node + 8) = uint64_t{len} << 32;
    }

    boot_params* bp = nullptr;
};

TEST_F(IdentMap, ExtendsTheEarlyTablesOnTheThirtyTwoBitRoad) {
    build_early_map();
    // Three setup_data nodes above 4 GiB, each in a gigabyte of its own, the last one straddling
    // a 2 MiB boundary.
    bp->boot_header.setup_data = 0x123450000;
    add_setup_data(0x123450000, 0x40, 0x200000000);
    add_setup_data(0x200000000, 0, 0x5401ffff0);
    add_setup_data(0x5401ffff0, 0x20, 0);

    setup_identity_map(bp);

    EXPECT_EQ(page_table_pool.pgt_buf, kTableArea + 0x6000);
    EXPECT_EQ(page_table_pool.pgt_buf_size, 0x1a000u);
    EXPECT_EQ(ident_map_top_table, kTableArea);
    EXPECT_EQ(fake_cpu.writes, std::vector<std::string>{"cr3=0x39c0000"});
    EXPECT_EQ(current_boot_params, bp);
    // One new PMD table per node (each lies in a gigabyte of its own above 4 GiB).
    EXPECT_EQ(page_table_pool.pgt_buf_offset, 0x3000u);
    for (uint64_t va : {0x123450000ull, 0x123450050ull, 0x200000000ull, 0x200000010ull,
                        0x5401ffff0ull, 0x540200000ull, 0x54020000full}) {
        const auto m = translate(kTableArea, va, false);
        ASSERT_TRUE(m) << std::hex << va;
        EXPECT_EQ(m->phys, va);
        EXPECT_EQ(m->entry & 0xfff, BOOT_LEAF_FLAGS);
    }
    // Only whole 2 MiB regions around each node: the neighbours stay unmapped.
    EXPECT_FALSE(translate(kTableArea, 0x123650000, false));
    EXPECT_FALSE(translate(kTableArea, 0x540400000, false));
    // The early 4 GiB map stays as it was.
    EXPECT_EQ(translate(kTableArea, 0xfffff000, false)->entry, 0xffe00000u | 0x183);
    EXPECT_TRUE(console().empty());
}

TEST_F(IdentMap, BuildsFreshTablesOnALoadersOwnMap) {
    // A 64-bit loader's tables somewhere else; nothing of them is reused.
    fake_cpu.cr3 = 0x9000 | 0x18;  // flag bits in CR3 are not part of the address
    bp->boot_header.cmd_line_ptr = 0;
    bp->cmd_line_ptr_high = 1;  // command line at 4 GiB

    setup_identity_map(bp);

    EXPECT_EQ(page_table_pool.pgt_buf, kTableArea);
    EXPECT_EQ(page_table_pool.pgt_buf_size, 0x20000u);
    EXPECT_EQ(ident_map_top_table, kTableArea);
    // Loaded once before the setup_data walk (a node outside the loader's map faults, and the
    // fault must extend the live tables) and once at the end.
    EXPECT_EQ(fake_cpu.writes, (std::vector<std::string>{"cr3=0x39c0000", "cr3=0x39c0000"}));
    for (uint64_t va : std::initializer_list<uint64_t>{kImageHead, kImageEnd - 1, kBootParams, kBootParams + 0xfff, 0x100000000ull,
                        0x1000007ffull}) {
        const auto m = translate(ident_map_top_table, va, false);
        ASSERT_TRUE(m) << std::hex << va;
        EXPECT_EQ(m->phys, va);
    }
    EXPECT_FALSE(translate(ident_map_top_table, kImageEnd, false));
    EXPECT_EQ(word(0x9000), 0u) << "the loader's table is left alone";
    // Top level, one PUD for the first 512 GiB, PMDs for gigabytes 0 and 4.
    EXPECT_EQ(page_table_pool.pgt_buf_offset, 0x4000u);
}

TEST_F(IdentMap, MissingCommandLineMapsTheFirstTwoMegabytes) {
    build_early_map();
    word(kTableArea + 0x2000) = 0;  // forget the first 2 MiB of the early map
    bp->boot_header.cmd_line_ptr = 0;
    setup_identity_map(bp);
    const auto m = translate(kTableArea, 0x1000, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entry, BOOT_LEAF_FLAGS);
}

TEST_F(IdentMap, CyclicSetupDataChainEnds) {
    build_early_map();
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> nodes;  // node, next
    };
    const Case cases[] = {
        {"node naming itself", {{0x180000000, 0x180000000}}},
        {"two nodes naming each other", {{0x180000000, 0x240000000}, {0x240000000, 0x180000000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page_table_pool = {};
        fake_cpu.cr3 = kTableArea;
        bp->boot_header.setup_data = c.nodes[0].first;
        for (auto [node, next] : c.nodes) add_setup_data(node, 8, next);
        setup_identity_map(bp);
        for (auto [node, next] : c.nodes) EXPECT_TRUE(translate(kTableArea, node, false));
    }
}

TEST_F(IdentMap, RangesAreMappedUpToThePagingDepthsReachAndNoFurther) {
    // Above 2^48, within the 52 bits a page-table entry carries of a physical address, and in a
    // gigabyte whose 4-level alias (the address modulo 2^48) holds nothing else.
    constexpr uint64_t kBeyondFourLevels = 0x000a3c5e789a0400;
    struct Case {
        const char* name;
        bool five_level;
        uint64_t cmdline;
        bool mapped;
    };
    const Case cases[] = {
        {"4-level, command line at 2^48", false, uint64_t{1} << 48, false},
        {"5-level, command line at 2^57", true, uint64_t{1} << 57, false},
        {"4-level, command line between 2^48 and 2^52", false, kBeyondFourLevels, false},
        {"5-level, command line between 2^48 and 2^52", true, kBeyondFourLevels, true},
        {"5-level, command line at 2^52, past any physical address", true, uint64_t{1} << 52,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_paging_depth(c.five_level);
        page_table_pool = {};
        fake_cpu.cr3 = 0x9000;  // a loader's own tables: a fresh map
        bp->boot_header.cmd_line_ptr = uint32_t(c.cmdline);
        bp->cmd_line_ptr_high = uint32_t(c.cmdline >> 32);
        bp->boot_header.setup_data = 0x100;
        add_setup_data(0x100, 0x10, 0);
        setup_identity_map(bp);
        // Beyond the reach, the command line's indices would wrap to those of a lower address
        // (address 0 for the powers of two).
        const auto low = translate(ident_map_top_table, 0x100, c.five_level);
        ASSERT_TRUE(low);
        EXPECT_EQ(low->phys, 0x100u);
        for (uint64_t va : {c.cmdline, c.cmdline + CMDLINE_MAP_BYTES - 1}) {
            const auto m = translate(ident_map_top_table, va, c.five_level);
            if (c.mapped) {
                ASSERT_TRUE(m) << std::hex << va;
                EXPECT_EQ(m->phys, va);
                EXPECT_EQ(m->entry & 0xfff, BOOT_LEAF_FLAGS);
            } else {
                // The walker reads only the low 48 (57) bits of va: whatever it finds there
                // must be that lower address's own identity mapping, if any.
                const uint64_t alias = va & ((uint64_t{1} << (c.five_level ? 57 : 48)) - 1);
                EXPECT_TRUE(!m || m->phys == alias) << std::hex << va << " -> " << m->phys;
            }
        }
    }
}

TEST_F(IdentMap, PoolHandsOutPagesInOrderAndWarnsWhenLow) {
    const std::string low =
        "pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n"
        "Need to raise BOOT_PGT_SIZE?\n"
        "pages->pgt_buf_offset: 0x000000000001c000\n"
        "pages->pgt_buf_size: 0x0000000000020000\n";
    struct Case {
        const char* name;
        uint64_t size;
        int pages_given;
        std::string report;
    };
    const Case cases[] = {
        {"early tables: 26 pages, the 27th fails before any warning", 0x1a000, 26,
         "out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n"
         "pages->pgt_buf_offset: 0x000000000001a000\n"
         "pages->pgt_buf_size: 0x000000000001a000\n"},
        {"whole area: warning at the 29th, the 33rd fails", 0x20000, 32,
         low + "out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n"
               "pages->pgt_buf_offset: 0x0000000000020000\n"
               "pages->pgt_buf_size: 0x0000000000020000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_port_io.uart_output.clear();
        page_table_pool_t pool{0x700000, c.size, 0};
        int given = 0;
        std::string after_28;
        while (uint64_t page = pgt_buf_alloc_page(&pool)) {
            EXPECT_EQ(page, 0x700000u + uint64_t(given) * 0x1000);
            if (++given == 28) after_28 = console();
        }
        EXPECT_EQ(given, c.pages_given);
        EXPECT_EQ(after_28, "") << "no warning up to the 28th page";
        EXPECT_EQ(console(), c.report);
        EXPECT_EQ(pgt_buf_alloc_page(&pool), 0u);
    }
}

TEST_F(IdentMap, ExhaustedPoolHalts) {
    fake_cpu.cr3 = 0x9000;
    setup_identity_map(bp);
    page_table_pool.pgt_buf_offset = page_table_pool.pgt_buf_size;
    fake_cpu.cr2 = 0x7000000000;  // needs new tables
    EXPECT_THROW(handle_boot_page_fault(nullptr, 0x2), cpu_halted);
    EXPECT_NE(console().find("out of pgt_buf"), std::string::npos);
    EXPECT_NE(console().find("\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted"),
              std::string::npos)
        << console();
}

TEST_F(IdentMap, PageFaultsMapTheRegionOrStop) {
    enum outcome { maps, unexpected, refused };
    struct Case {
        uint64_t error_code;
        uint64_t cr2;
        outcome result;
        bool five_level = false;
    };
    constexpr uint64_t kPhysLimit = uint64_t{1} << 52;
    const Case cases[] = {
        {0x2, 0x12345678, maps},           // write to a page that is not present
        {0x0, 0x7fc0000000, maps},         // read, far above the image
        {0x10, 0x4000000123, maps},        // instruction fetch
        {0x3, 0x12345678, unexpected},     // write to a present page
        {0x4, 0x12345678, unexpected},     // user mode
        {0x8, 0x12345678, unexpected},     // reserved bit
        // Five levels: the last 2 MiB below 2^52 is still memory; from 2^52 on an entry would
        // keep bits 12-51 only and hand out the memory 2^52 below.
        {0x0, kPhysLimit - 1, maps, true},
        {0x2, kPhysLimit, refused, true},
        {0x2, kPhysLimit + 1 * GiB + 0x123, refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "error code " << c.error_code << ", CR2 "
                                        << c.cr2 << (c.five_level ? ", 5-level" : ""));
        SetUp();
        set_paging_depth(c.five_level);
        fake_cpu.cr3 = 0x9000;
        setup_identity_map(bp);
        fake_cpu.cr2 = c.cr2;
        boot_trap_frame frame{};
        frame.rip = kImageHead + 0x4a2c;
        const uint64_t region = c.cr2 & ~(2 * MiB - 1);
        if (c.result == maps) {
            handle_boot_page_fault(&frame, c.error_code);
            for (uint64_t va : {region, region + 2 * MiB - 1}) {
                const auto m = translate(ident_map_top_table, va, c.five_level);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->phys, va);
            }
            EXPECT_FALSE(translate(ident_map_top_table, region + 2 * MiB, c.five_level));
            EXPECT_TRUE(console().empty());
        } else {
            const uint64_t pool_used = page_table_pool.pgt_buf_offset;
            EXPECT_THROW(handle_boot_page_fault(&frame, c.error_code), cpu_halted);
            std::string expected =
                "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted";
            if (c.result == unexpected) {
                char report[256];
                snprintf(report, sizeof report,
                         "Unexpected page-fault:\nError Code: %016llx\nCR2: 0x%016llx\n"
                         "RIP relative to _head: 0x0000000000004a2c\n\n\nStopping.\n\n\n -- System halted",
                         static_cast<unsigned long long>(c.error_code),
                         static_cast<unsigned long long>(region));
                expected = report;
            }
            EXPECT_EQ(console(), expected);
            EXPECT_FALSE(translate(ident_map_top_table, c.cr2, c.five_level));
            EXPECT_EQ(page_table_pool.pgt_buf_offset, pool_used) << "no table built for it";
        }
    }
}

TEST_F(IdentMap, MappingWhatIsMappedChangesNothing) {
    fake_cpu.cr3 = 0x9000;
    setup_identity_map(bp);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_ident_map, ident_map_top_table, 0x40000000, 0x80000000), 0);
    std::vector<uint8_t> before(sim_memory_base() + kTableArea,
                                sim_memory_base() + kTableArea + BOOT_PGT_BYTES);
    const uint64_t offset = page_table_pool.pgt_buf_offset;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_ident_map, ident_map_top_table, 0x40000000, 0x80000000), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_ident_map, ident_map_top_table, kImageHead, kImageEnd), 0);
    EXPECT_EQ(page_table_pool.pgt_buf_offset, offset);
    EXPECT_TRUE(0 == memcmp(before.data(), sim_memory_base() + kTableArea, before.size()));
}

TEST_F(IdentMap, EntryFlagsAtEachLevel) {
    struct Case {
        const char* name;
        bool five_level;
        bool gigabyte_leaves;
        uint64_t virtual_offset;
    };
    const Case cases[] = {
        {"four levels, 2 MiB leaves", false, false, 0},
        {"five levels, 2 MiB leaves", true, false, 0},
        {"four levels, 1 GiB leaves", false, true, 0},
        {"four levels, shifted virtual range", false, false, 0x8000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_paging_depth(c.five_level);
        page_table_pool_t pool{0x700000, 0x20000, 0};
        ident_map_config cfg{};
        cfg.alloc_table_page = pgt_buf_alloc_page;
        cfg.alloc_context = &pool;
        cfg.leaf_flags = BOOT_LEAF_FLAGS;
        cfg.gigabyte_leaves = c.gigabyte_leaves;
        cfg.virtual_offset = c.virtual_offset;
        const uint64_t top = pgt_buf_alloc_page(&pool);
        // One whole, 1 GiB-aligned gigabyte.
        ASSERT_EQ(kernel_ident_mapping_init(&cfg, top, 3 * GiB, 4 * GiB), 0);
        EXPECT_EQ(cfg.table_flags, BOOT_TABLE_FLAGS) << "0 becomes the default";

        const uint64_t va = 3 * GiB + c.virtual_offset;
        const unsigned top_index = (va >> pgdir_shift) & 511;
        const uint64_t top_entry = word(top + top_index * 8);
        EXPECT_EQ(top_entry & ~PTE_ADDRESS_MASK, BOOT_TABLE_FLAGS | PTE_SOFTWARE_58);
        uint64_t pud_table = top_entry & PTE_ADDRESS_MASK;
        if (c.five_level) {
            const uint64_t p4d_entry = word(pud_table + ((va >> 39) & 511) * 8);
            EXPECT_EQ(p4d_entry & ~PTE_ADDRESS_MASK, BOOT_TABLE_FLAGS | PTE_SOFTWARE_58);
            pud_table = p4d_entry & PTE_ADDRESS_MASK;
        }
        const uint64_t pud_entry = word(pud_table + ((va >> 30) & 511) * 8);
        if (c.gigabyte_leaves) {
            EXPECT_EQ(pud_entry, 3 * GiB | BOOT_LEAF_FLAGS);
        } else {
            EXPECT_EQ(pud_entry & ~PTE_ADDRESS_MASK, BOOT_TABLE_FLAGS) << "no bit 58 at this level";
            const uint64_t pmd_table = pud_entry & PTE_ADDRESS_MASK;
            for (uint64_t i = 0; i < 512; i++)
                ASSERT_EQ(word(pmd_table + i * 8), (3 * GiB + i * 2 * MiB) | BOOT_LEAF_FLAGS) << i;
        }
        const auto m = translate(top, va + 0x1234567, c.five_level);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->phys, 3 * GiB + 0x1234567);
        EXPECT_FALSE(translate(top, va + GiB, c.five_level));
        const uint64_t pages = 1 + (c.five_level ? 1 : 0) + 1 + (c.gigabyte_leaves ? 0 : 1);
        EXPECT_EQ(pool.pgt_buf_offset, pages * 0x1000);
    }
}

TEST_F(IdentMap, FiveLevelRoadUsesTheTableUnderEntryZero) {
    // With five levels the early tables sit under entry 0 of the current top-level table.
    build_early_map();
    set_paging_depth(true);
    word(0x9000) = kTableArea | 0x67;
    fake_cpu.cr3 = 0x9000;
    bp->boot_header.setup_data = 0xa00000000;  // above the early 4 GiB: a new PMD table
    add_setup_data(0xa00000000, 16, 0);
    setup_identity_map(bp);
    EXPECT_EQ(page_table_pool.pgt_buf, kTableArea + 0x6000);
    EXPECT_EQ(ident_map_top_table, 0x9000u);
    EXPECT_TRUE(translate(0x9000, 0xa00000000, true));
    EXPECT_EQ(page_table_pool.pgt_buf_offset, 0x1000u);
    EXPECT_TRUE(translate(0x9000, kImageHead, true));
}

TEST_F(IdentMap, SplittingA2MiBPageAndMarkingOneNotPresent) {
    fake_cpu.cr3 = 0x9000;
    setup_identity_map(bp);
    fake_cpu.writes.clear();
    const uint64_t addr = kImageHead + 0x5000;
    ASSERT_EQ(refresh_page_entry(addr), 0);
    EXPECT_EQ(fake_cpu.writes.size(), 2u) << "CR3 reloaded after the split and after the change";
    auto m = translate(ident_map_top_table, addr, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->level, 1);
    EXPECT_EQ(m->entry, addr | (BOOT_LEAF_FLAGS & 0x7f));
    ASSERT_EQ(mark_page_not_present(addr), 0);
    EXPECT_FALSE(translate(ident_map_top_table, addr, false));
    EXPECT_TRUE(translate(ident_map_top_table, addr + 0x1000, false));
    EXPECT_TRUE(translate(ident_map_top_table, addr - 0x1000, false));
}

std::vector<uint64_t> g_freed;
void record_free(uint64_t page, void*) { g_freed.push_back(page); }

TEST_F(IdentMap, FreeingHandsBackEveryTablePageTopLast) {
    fake_cpu.cr3 = 0x9000;
    setup_identity_map(bp);
    ASSERT_EQ(refresh_page_entry(kImageHead), 0);  // adds a 4 KiB page table
    const uint64_t used = page_table_pool.pgt_buf_offset / 0x1000;
    g_freed.clear();
    boot_ident_map.free_table_page = record_free;
    free_identity_tables(&boot_ident_map, ident_map_top_table);
    ASSERT_EQ(g_freed.size(), used);
    EXPECT_EQ(g_freed.back(), ident_map_top_table);
    std::sort(g_freed.begin(), g_freed.end());
    for (uint64_t i = 0; i < used; i++) EXPECT_EQ(g_freed[i], kTableArea + i * 0x1000);
}

}  // namespace
