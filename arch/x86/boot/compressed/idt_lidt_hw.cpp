// The real LIDT behind cpu_load_idt, for the 64-bit image.
#include "arch/x86/boot/compressed/idt.h"

void cpu_load_idt(const boot_idt_descriptor_t* descriptor) {
    asm volatile("lidt %0" ::"m"(*descriptor) : "memory");
}
