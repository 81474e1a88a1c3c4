// Image side of the trampoline call: a near call into the copied template.
#include "arch/x86/boot/compressed/paging_switch.h"

void run_la57_trampoline(uint64_t code, uint64_t table) {
    // The template saves RBX, RBP and R12-R15 itself; RAX, RCX and RDX are lost.
    asm volatile("call *%%rax"
                 : "+a"(code), "+D"(table)
                 :
                 : "rcx", "rdx", "memory", "cc");
}
