// Host side of the paging-level trampoline: a template with a recognisable pattern and a call
// that records what the switch prepared and toggles the fake processor's depth.
#pragma once
#include <cstdint>
#include <vector>

struct fake_la57_call {
    uint64_t code = 0;                // address the caller jumped to
    uint64_t table = 0;               // RDI: the new top-level table
    std::vector<uint8_t> code_bytes;  // the copied template as it stood at the call
    std::vector<uint8_t> table_page;  // the new top-level table as it stood at the call
};

extern std::vector<fake_la57_call> fake_la57_calls;

// Far-jump target stored in the fake template at its patch offset, before patching.
inline constexpr uint32_t FAKE_LA57_JUMP_TARGET = 0x1d;
inline constexpr uint16_t FAKE_LA57_PATCH_OFFSET = 0x60;
