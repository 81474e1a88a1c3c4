// Bytes in simulated physical memory (tests/fakes/sim_memory.h) with poisoned bytes on both
// sides: simulated memory is one big mapping the address sanitizer knows nothing about, so
// the poison is what makes a read or store past the bytes a reported fault.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fakes/sim_memory.h"

namespace fuzz {

class sim_bytes {
public:
    static constexpr uint64_t GUARD = 64;

    // `addr` 8-aligned, at least GUARD above 0.
    sim_bytes(uint64_t addr, const std::vector<uint8_t>& bytes) : addr_(addr), len_(bytes.size()) {
        uint8_t* mem = sim_memory_base();
        if (len_) std::memcpy(mem + addr_, bytes.data(), len_);
        ASAN_POISON_MEMORY_REGION(mem + addr_ - GUARD, GUARD);
        ASAN_POISON_MEMORY_REGION(mem + addr_ + len_, GUARD);
    }
    ~sim_bytes() {
        uint8_t* mem = sim_memory_base();
        ASAN_UNPOISON_MEMORY_REGION(mem + addr_ - GUARD, len_ + 2 * GUARD);
        std::memset(mem + addr_, 0, len_);
    }
    sim_bytes(const sim_bytes&) = delete;
    sim_bytes& operator=(const sim_bytes&) = delete;

    uint64_t address() const { return addr_; }
    uint64_t size() const { return len_; }

private:
    uint64_t addr_;
    uint64_t len_;
};

}  // namespace fuzz
