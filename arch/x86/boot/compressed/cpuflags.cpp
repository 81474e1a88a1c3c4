// CPU feature probe: one cached record filled from the x87 unit and CPUID.
#include "arch/x86/boot/compressed/cpuflags.h"

#include "arch/x86/boot/compressed/x87_probe.h"
#include "arch/x86/boot/cpu_ops.h"

cpu_capability_record cpu_capabilities;

namespace {

constexpr uint64_t CR0_EM = 1u << 2;  // x87 emulation: FPU instructions trap
constexpr uint64_t CR0_TS = 1u << 3;  // task switched: FPU instructions trap
// After FNINIT a present unit reads status 0 and control 0x037f; the low six exception masks
// and bit 12 are what the test looks at.
constexpr uint16_t X87_CONTROL_MASK = 0x103f;
constexpr uint16_t X87_CONTROL_AFTER_INIT = 0x003f;

constexpr uint32_t CPUID_EXT_BASE = 0x80000000u;

// EM and TS are cleared first because FNINIT would trap with either set; CR0 is not restored
// afterwards. Both words start as 0xffff, so a missing unit that stores nothing fails the test. A
// present one gives 0x037f & 0x103f = 0x003f and passes.
bool x87_present()
{
    const uint64_t cr0 = cpu_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        cpu_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    uint16_t status = 0xffff;
    uint16_t control = 0xffff;
    x87_init_and_store(&status, &control);
    return status == 0 && (control & X87_CONTROL_MASK) == X87_CONTROL_AFTER_INIT;
}

}  // namespace

void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                   uint32_t *edx)
{
    const cpuid_regs r = cpu_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void cpu_probe_features_now()
{
    cpu_capability_record &cap = cpu_capabilities;
    cap.probed = 1;

    // This bit survives only when leaf 1 is not read, since the leaf 1 branch below replaces the
    // whole word with EDX.
    if (x87_present())
        cap.feature_words[CPU_WORD_LEAF1_EDX] |= 1u << X86_FEATURE_FPU;

    const cpuid_regs leaf0 = cpu_cpuid(0, 0);
    const uint32_t max = leaf0.eax;
    // EBX, EDX, ECX is the order in which the twelve vendor characters read as text.
    cap.vendor_words[0] = leaf0.ebx;
    cap.vendor_words[1] = leaf0.edx;
    cap.vendor_words[2] = leaf0.ecx;

    // A maximum leaf of 0 offers no leaf 1, and one above 0xffff is not taken as a plausible basic
    // range; family, model and level then stay as they were.
    if (max >= 1 && max <= 0xffff) {
        const cpuid_regs leaf1 = cpu_cpuid(1, 0);
        cap.feature_words[CPU_WORD_LEAF1_ECX] = leaf1.ecx;
        cap.feature_words[CPU_WORD_LEAF1_EDX] = leaf1.edx;
        cap.family = static_cast<int32_t>((leaf1.eax >> 8) & 0xf);
        cap.level = cap.family;
        cap.model = static_cast<int32_t>((leaf1.eax >> 4) & 0xf);
        // The shift by 12 puts extended model bits 16-19 directly at bits 4-7. An EAX of
        // 0x000906ea has family 6 and low model 0xe; adding 0x90 gives model 0x9e.
        if (cap.family >= 6)
            cap.model += static_cast<int32_t>((leaf1.eax >> 12) & 0xf0);
    }

    if (max >= 7)
        cap.feature_words[CPU_WORD_LEAF7_ECX] = cpu_cpuid(7, 0).ecx;

    const uint32_t ext_max = cpu_cpuid(CPUID_EXT_BASE, 0).eax;
    // The answer counts only if it lies inside the extended range itself, because a CPU without
    // extended leaves may return unrelated data for this query.
    if (ext_max >= CPUID_EXT_BASE + 1 && ext_max <= CPUID_EXT_BASE + 0xffff) {
        const cpuid_regs ext1 = cpu_cpuid(CPUID_EXT_BASE + 1, 0);
        cap.feature_words[CPU_WORD_EXT1_ECX] = ext1.ecx;
        cap.feature_words[CPU_WORD_EXT1_EDX] = ext1.edx;
    }
}

// The probed mark makes repeated calls cheap: CPUID and the x87 test run once, and later calls use
// the cached record. Call cpu_probe_features_now to force a fresh probe.
void cpu_probe_features()
{
    if (!cpu_capabilities.probed)
        cpu_probe_features_now();
}

// A feature number is word * 32 + bit, so 37 means word 1, bit 5. The range check keeps the index
// inside the array, and a number outside it reads as absent.
bool cpu_has_feature(int n)
{
    cpu_probe_features();
    if (n < 0 || n >= CPU_FEATURE_COUNT)
        return false;
    return (cpu_capabilities.feature_words[n / 32] >> (n % 32)) & 1;
}
