// What the identity-map tests and the loader-data fuzz target share: paging-depth set-up, the
// 32-bit entry's early map, and a page walker of their own over simulated physical memory, so
// that the tables the image builds are judged by an independent reading.
#pragma once

#include <cstdint>
#include <optional>

#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "tests/fakes/sim_memory.h"

namespace page_walk {

inline constexpr uint64_t GiB = uint64_t{1} << 30;
inline constexpr uint64_t MiB = uint64_t{1} << 20;

inline uint64_t& word(uint64_t phys) {
    return *reinterpret_cast<uint64_t*>(sim_memory_base() + phys);
}

struct leaf {
    uint64_t phys;
    uint64_t entry;
    int level;  // 2: 2 MiB leaf, 3: 1 GiB leaf, 1: 4 KiB page
};

// Where `va` goes, if anywhere. A table named outside simulated memory maps nothing.
inline std::optional<leaf> translate(uint64_t top, uint64_t va, bool five_level) {
    uint64_t table = top;
    for (int level = five_level ? 5 : 4; level >= 1; level--) {
        if (table >= SIM_MEMORY_SIZE - 4096) return std::nullopt;
        const unsigned shift = 12 + 9 * (level - 1);
        const uint64_t e = word(table + ((va >> shift) & 511) * 8);
        if (!(e & PTE_PRESENT)) return std::nullopt;
        if (level == 1 || ((level == 2 || level == 3) && (e & PTE_LARGE))) {
            const uint64_t size = uint64_t{1} << shift;
            const uint64_t base = e & PTE_ADDRESS_MASK & ~(size - 1);
            return leaf{base + (va & (size - 1)), e, level};
        }
        table = e & PTE_ADDRESS_MASK;
    }
    return std::nullopt;
}

inline void set_paging_depth(bool five) {
    pgtable_l5_enabled = five ? 1 : 0;
    pgdir_shift = five ? 48 : 39;
    ptrs_per_p4d = five ? 512 : 1;
}

// The 32-bit entry's map of 0-4 GiB in the first six pages of `area`.
inline void build_early_map(uint64_t area) {
    word(area) = (area + 0x1000) | 0x7;
    for (uint64_t g = 0; g < 4; g++) {
        const uint64_t pmd = area + 0x2000 + g * 0x1000;
        word(area + 0x1000 + g * 8) = pmd | 0x7;
        for (uint64_t i = 0; i < 512; i++) word(pmd + i * 8) = (g * GiB + i * 2 * MiB) | 0x183;
    }
}

}  // namespace page_walk
