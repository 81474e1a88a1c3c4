// The processor operations of cpu_ops.h that the 16-bit setup uses (CPUID, MSRs, CR0). Real
// mode runs them like any other mode; the 32-bit register forms need only operand-size
// prefixes, which the assembler adds.
#include "arch/x86/boot/cpu_ops.h"

cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t cpu_read_msr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}

void cpu_write_msr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

uint64_t cpu_read_cr0()
{
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void cpu_write_cr0(uint64_t v)
{
    asm volatile("movl %0, %%cr0" ::"r"(uint32_t(v)) : "memory");
}
