// Image side of the stub's two processor seams: the jump into the kernel and the descriptor-table
// load before the paging-depth switch.
#include "efistub/five_level.h"
#include "efistub/stub_state.h"

void enter_kernel(uint64_t entry, boot_params* bp) {
    // A jump, not a call: the kernel receives no return address, and boot_params in RSI.
    asm volatile("jmp *%0" : : "r"(entry), "S"(bp) : "memory");
    __builtin_unreachable();
}

void load_descriptor_table(const void* base, uint16_t limit) {
    struct __attribute__((packed)) {
        uint16_t limit;
        const void* base;
    } gdtr = {limit, base};
    asm volatile("lgdt %0" : : "m"(gdtr) : "memory");
}
