// Appending the stub's records (option ROMs, device properties, the E820 extension) to the
// setup_data chain a hand-over loader left: the chain is walked with the image's bound, so a
// loader's chain that loops back on itself ends the walk, and the appended record ends the chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/exit_boot.h"
#include "efistub/pci_rom.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi_road/stub_road_support.h"

namespace {

constexpr uint64_t TEST_BP = 0x10000;
constexpr uint64_t NODES = 0x400000;  // loader nodes, 0x40 bytes apart
constexpr uint64_t NEW_NODE = 0x300000;
constexpr uint32_t LOADER_TYPE = 0x77;

uint64_t node_at(unsigned i) { return NODES + uint64_t(i) * 0x40; }

// A loader's chain of `count` nodes; the last one's next names node `loop_to` (or 0 when
// loop_to is negative). Node i carries i in its len field.
boot_params* page_with_chain(unsigned count, int loop_to) {
    auto* bp = phys_as<boot_params>(TEST_BP);
    std::memset(bp, 0, sizeof *bp);
    for (unsigned i = 0; i < count; i++) {
        const uint64_t next = i + 1 < count ? node_at(i + 1)
                              : loop_to >= 0 ? node_at(unsigned(loop_to))
                                             : 0;
        *phys_as<setup_data>(node_at(i)) = {next, LOADER_TYPE, i};
    }
    bp->boot_header.setup_data = count ? node_at(0) : 0;
    return bp;
}

// The chain from its head, followed far past any bound the image uses (a chain that still
// loops gives more than `limit` nodes).
std::vector<uint64_t> chain_of(const boot_params* bp, unsigned limit) {
    std::vector<uint64_t> nodes;
    for (uint64_t n = bp->boot_header.setup_data; n && nodes.size() <= limit;
         n = phys_as<setup_data>(n)->next)
        nodes.push_back(n);
    return nodes;
}

struct chain_case {
    const char* name;
    unsigned count;
    int loop_to;
};

const chain_case chain_cases[] = {
    {"empty chain", 0, -1},
    {"one node", 1, -1},
    {"three nodes", 3, -1},
    {"a node naming itself", 1, 0},
    {"two nodes naming each other", 2, 0},
    {"a loop entered after a prefix", 5, 2},
    {"exactly the bound", SETUP_DATA_WALK_MAX, -1},
    {"longer than the bound", SETUP_DATA_WALK_MAX + 44, -1},
};

// The loader nodes a bounded walk visits: node i, then i + 1, wrapping into the loop at
// loop_to, at most SETUP_DATA_WALK_MAX of them.
std::vector<unsigned> walked_nodes(const chain_case& c) {
    std::vector<unsigned> seen;
    for (unsigned i = 0; c.count && seen.size() < SETUP_DATA_WALK_MAX;) {
        seen.push_back(i);
        if (i + 1 < c.count)
            i++;
        else if (c.loop_to >= 0)
            i = unsigned(c.loop_to);
        else
            break;
    }
    return seen;
}

// After the append the chain ends in the new node, which follows the last node walked: a
// well-formed chain keeps all its nodes (up to the bound); a loop is cut where the walk
// stopped, so the chain runs up to that node's first visit and then to the new one.
void expect_appended(const boot_params* bp, const chain_case& c, uint64_t appended) {
    const std::vector<unsigned> walked = walked_nodes(c);
    std::vector<uint64_t> want;
    for (unsigned i : walked) {
        want.push_back(node_at(i));
        if (i == walked.back()) break;
    }
    want.push_back(appended);
    EXPECT_EQ(chain_of(bp, 4 * SETUP_DATA_WALK_MAX), want);
    EXPECT_EQ(phys_as<setup_data>(appended)->next, 0u);
}

class SetupDataChainTest : public ::testing::Test {
protected:
    void SetUp() override { reset_stub_state(); }
};

TEST_F(SetupDataChainTest, AppendEndsTheChainWhateverTheLoaderLeft) {
    fake_firmware fw;
    for (const chain_case& c : chain_cases) {
        SCOPED_TRACE(c.name);
        boot_params* bp = page_with_chain(c.count, c.loop_to);
        auto* node = phys_as<setup_data>(NEW_NODE);
        *node = {0, 0x5, 0};
        setup_data_append(bp, setup_data_tail(bp), node);
        expect_appended(bp, c, NEW_NODE);
    }
}

// The E820 extension record goes to the same tail: a cyclic loader chain neither hangs the
// conversion (which runs after boot services have ended) nor keeps the extension out of reach.
TEST_F(SetupDataChainTest, ExtensionRecordEndsACyclicLoaderChain) {
    fake_firmware fw;
    constexpr uint64_t MAP = 0x200000;
    constexpr uint32_t STRIDE = 48;
    constexpr unsigned DESCRIPTORS = 129;  // one entry more than the page holds
    for (const chain_case& c : chain_cases) {
        SCOPED_TRACE(c.name);
        boot_params* bp = page_with_chain(c.count, c.loop_to);
        for (unsigned i = 0; i < DESCRIPTORS; i++) {
            efi_memory_descriptor d{};
            d.type = i % 2 ? 9u : 7u;  // alternating types: no merges
            d.physical_start = uint64_t(i) * 0x1000;
            d.number_of_pages = 1;
            std::memcpy(phys_as<uint8_t>(MAP + i * STRIDE), &d, sizeof d);
        }
        bp->firmware_info.memory_map_low = uint32_t(MAP);
        bp->firmware_info.descriptor_size = STRIDE;
        bp->firmware_info.memory_map_size = DESCRIPTORS * STRIDE;
        auto* ext = phys_as<setup_data>(NEW_NODE);
        ASSERT_EQ(convert_memory_map_to_e820(bp, ext, 16 + 20 * 8), EFI_SUCCESS);
        EXPECT_EQ(ext->type, setup_type::e820_extension_record);
        EXPECT_EQ(ext->len, 20u);
        expect_appended(bp, c, NEW_NODE);
    }
}

}  // namespace
