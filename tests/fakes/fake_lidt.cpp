// Host side of cpu_load_idt (arch/x86/boot/compressed/idt.h): records each LIDT in
// fake_cpu.writes as "lidt limit=0x... base=0x..." so tests see the table loads in order.
#include <cstdio>

#include "arch/x86/boot/compressed/idt.h"
#include "tests/fakes/fake_cpu.h"

void cpu_load_idt(const boot_idt_descriptor_t* descriptor) {
    char buf[64];
    snprintf(buf, sizeof buf, "lidt limit=0x%x base=0x%llx", unsigned{descriptor->limit},
             static_cast<unsigned long long>(descriptor->base));
    fake_cpu.writes.push_back(buf);
}
