// The real-mode machine behind setup_hw.h: the setup's own segment is addressed directly
// (DS = the setup segment, offsets are pointers), everything else through FS or GS.
#include "arch/x86/boot/setup_hw.h"

extern "C" char setup_end[];  // setup.ld

uint16_t setup_segment()
{
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=rm"(ds));
    return ds;
}

uint16_t current_fs()
{
    uint16_t fs;
    asm volatile("movw %%fs, %0" : "=rm"(fs));
    return fs;
}

uint16_t current_gs()
{
    uint16_t gs;
    asm volatile("movw %%gs, %0" : "=rm"(gs));
    return gs;
}

void* seg_ptr(uint32_t offset) { return reinterpret_cast<void*>(uintptr_t(offset)); }

uint32_t seg_offset(const void* object) { return uint32_t(reinterpret_cast<uintptr_t>(object)); }

uint32_t setup_end_offset() { return uint32_t(reinterpret_cast<uintptr_t>(setup_end)); }

uint32_t current_stack_pointer()
{
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=rm"(sp));
    return sp;
}

namespace {
void set_fs(uint16_t segment) { asm volatile("movw %0, %%fs" ::"rm"(segment) : "memory"); }
void set_gs(uint16_t segment) { asm volatile("movw %0, %%gs" ::"rm"(segment) : "memory"); }
}  // namespace

// FS and GS belong to nobody else in the setup (bios_call saves and restores them), so each
// access loads the segment it needs.
uint8_t far_read8(uint16_t segment, uint32_t offset)
{
    uint8_t v;
    set_fs(segment);
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(offset) : "memory");
    return v;
}

uint16_t far_read16(uint16_t segment, uint32_t offset)
{
    uint16_t v;
    set_fs(segment);
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}

uint32_t far_read32(uint16_t segment, uint32_t offset)
{
    uint32_t v;
    // The A20 test reads the high alias through GS while FS holds segment 0.
    set_gs(segment);
    asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}

void far_write16(uint16_t segment, uint32_t offset, uint16_t value)
{
    set_fs(segment);
    asm volatile("movw %0, %%fs:(%1)" ::"r"(value), "r"(offset) : "memory");
}

void far_write32(uint16_t segment, uint32_t offset, uint32_t value)
{
    set_fs(segment);
    asm volatile("movl %0, %%fs:(%1)" ::"r"(value), "r"(offset) : "memory");
}

void cpu_pause() { asm volatile("pause" ::: "memory"); }

void cpu_disable_interrupts() { asm volatile("cli" ::: "memory"); }

void call_realmode_hook(uint32_t seg_off)
{
    // lcallw takes the offset:segment pair from memory; the hook may clobber anything but the
    // stack and segment registers.
    asm volatile("lcallw *%0"
                 :
                 : "m"(seg_off)
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

void load_idt(const descriptor_table_ptr* idt) { asm volatile("lidtl %0" ::"m"(*idt)); }

void load_gdt(const descriptor_table_ptr* gdt) { asm volatile("lgdtl %0" ::"m"(*gdt)); }
