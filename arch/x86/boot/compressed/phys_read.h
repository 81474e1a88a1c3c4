// Reads of firmware and loader data at physical addresses: tables and records that outside
// software laid out, so a field may sit at any byte offset. Each read is one unaligned load
// through the physical-memory seam (and each store into such a record one unaligned store).
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/phys_mem.h"

template <typename T>
inline T phys_read(uint64_t address) {
    struct __attribute__((packed, may_alias)) unaligned {
        T value;
    };
    return phys_as<const unaligned>(address)->value;
}

template <typename T>
inline void phys_write(uint64_t address, const T& value) {
    struct __attribute__((packed, may_alias)) unaligned {
        T value;
    };
    phys_as<unaligned>(address)->value = value;
}

inline uint8_t phys_read8(uint64_t address) { return phys_read<uint8_t>(address); }
inline uint16_t phys_read16(uint64_t address) { return phys_read<uint16_t>(address); }
inline uint32_t phys_read32(uint64_t address) { return phys_read<uint32_t>(address); }
inline uint64_t phys_read64(uint64_t address) { return phys_read<uint64_t>(address); }

// start + size, or the top of the address space when that sum would wrap: a range that a loader
// or firmware describes may reach past 2^64, and an end that wrapped to a small number would
// look like a range far below its start.
inline uint64_t range_end(uint64_t start, uint64_t size) {
    const uint64_t end = start + size;
    return end < start ? ~uint64_t{0} : end;
}

// Calls visit(node address, node) for the setup_data chain of bp, in chain order, and stops
// early when visit returns true. A loader's chain holds a handful of nodes; it is followed for
// at most SETUP_DATA_WALK_MAX of them (the bound the identity map uses too), so a chain that
// loops back on itself ends instead of hanging the boot.
template <typename Visit>
inline void walk_setup_data(const boot_params* bp, Visit visit) {
    uint64_t node = bp->boot_header.setup_data;
    for (unsigned walked = 0; node && walked < SETUP_DATA_WALK_MAX; walked++) {
        const setup_data* sd = phys_as<const setup_data>(node);
        if (visit(node, *sd))
            return;
        node = sd->next;
    }
}
