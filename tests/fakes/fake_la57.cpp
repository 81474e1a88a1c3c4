/*
 * Stands in for the trampoline that switches paging depth. Instead of executing the copied code,
 * run_la57_trampoline saves what the caller prepared and then updates the fake processor as if the
 * switch had happened.
 */
#include "tests/fakes/fake_la57.h"

#include <cstring>

#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"

std::vector<fake_la57_call> fake_la57_calls;

// Template: 0xcc up to the far jump's target, the unpatched target, zeros to the end.
#define FAKE_CC8 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc
extern "C" {
// A const array has internal linkage in C++ unless declared extern first.
extern const uint8_t la57_trampoline[LA57_TRAMPOLINE_SIZE];
const uint8_t la57_trampoline[LA57_TRAMPOLINE_SIZE] = {
    FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8,
    FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8, FAKE_CC8,
    FAKE_LA57_JUMP_TARGET, 0, 0, 0};
const uint16_t la57_trampoline_patch_offset = FAKE_LA57_PATCH_OFFSET;
}
static_assert(12 * 8 == FAKE_LA57_PATCH_OFFSET);

void run_la57_trampoline(uint64_t code, uint64_t table) {
    fake_la57_call call;
    call.code = code;
    call.table = table;
    const uint8_t* c = phys_as<const uint8_t>(code);
    // Copies the bytes, so later changes to simulated memory do not alter the record.
    call.code_bytes.assign(c, c + LA57_TRAMPOLINE_SIZE);
    const uint8_t* t = phys_as<const uint8_t>(table);
    call.table_page.assign(t, t + 0x1000);
    fake_la57_calls.push_back(call);
    // Flips CR4.LA57, bit 12: 0x20 becomes 0x1020, and a second call restores 0x20.
    fake_cpu.cr4 ^= uint64_t(1) << 12;
    fake_cpu.cr3 = table;
}
