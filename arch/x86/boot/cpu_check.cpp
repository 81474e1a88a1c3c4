// The setup's processor probe and requirement check.
#include "arch/x86/boot/cpu_check.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/setup_console.h"

// Overwritten by each compare_feature_words call; check_cpu_requirements hands out a pointer to
// this array, not a copy.
uint32_t missing_feature_words[FEATURE_WORD_COUNT];

namespace {

// Word 0 is CPUID leaf 1 EDX, word 1 leaf 0x80000001 EDX.
constexpr int WORD_LEAF1_EDX = CPU_WORD_LEAF1_EDX;
constexpr int WORD_EXT1_EDX = CPU_WORD_EXT1_EDX;

constexpr uint32_t BIT_FPU = 1u << 0;
constexpr uint32_t BIT_MSR = 1u << 5;
constexpr uint32_t BIT_PAE = 1u << 6;
constexpr uint32_t BIT_CX8 = 1u << 8;
constexpr uint32_t BIT_CMOV = 1u << 15;
constexpr uint32_t BIT_FXSR = 1u << 24;
constexpr uint32_t BIT_SSE = 1u << 25;
constexpr uint32_t BIT_SSE2 = 1u << 26;
// Belongs to word 1, unlike the bits above, which are all in word 0.
constexpr uint32_t BIT_LM = 1u << 29;

constexpr uint32_t AMD_HWCR = 0xc0010015;
// While this bit is set the processor has SSE switched off, so the fix-up clears it.
constexpr uint64_t AMD_HWCR_SSE_DISABLE = 1u << 15;
constexpr uint32_t CENTAUR_FCR = 0x1107;
constexpr uint64_t CENTAUR_FCR_CX8_ENABLE = 0x82;
constexpr uint32_t TRANSMETA_FEATURE_MASK = 0x80860004;

// Stands for a processor on which the probe finds no family; level_name turns it into "i486".
constexpr int CPU_LEVEL_UNPROBED = 4;

// Names of the features the check can report, in increasing (word, bit) order; the last
// entry, with an empty name, closes the list at the last bit of the last word.
struct feature_name {
    uint8_t word;
    uint8_t bit;
    const char* name;
};
const feature_name feature_name_table[] = {
    {0, 0, "fpu"},  {0, 5, "msr"},   {0, 6, "pae"},  {0, 8, "cx8"},
    {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"},
    {1, 29, "lm"},  {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

bool vendor_is(const char* name)
{
    // Exactly 12 bytes are compared, so the terminator of name plays no part.
    return bytes_differ(cpu_capabilities.vendor_words, name, 12) == 0;
}

// The text buffer of level_name (zero-initialised storage, not the stack).
char level_name_buffer[16];

const char* level_name(int level)
{
    if (level == REQUIRED_CPU_LEVEL)
        return "x86-64";
    // Family 15 processors are of the i686 generation.
    setup_sprintf(level_name_buffer, "i%d86", level == 15 ? 6 : level);
    // The buffer is shared, so a result must be printed before the next call that formats a level.
    return level_name_buffer;
}

// Retries the comparison after a fix-up changed the processor's feature state.
uint32_t apply_vendor_fixups(uint32_t mask)
{
    uint32_t* words = cpu_capabilities.feature_words;
    // The caller gets here only with mask 1, so at least one bit is set in this word.
    const uint32_t missing0 = missing_feature_words[WORD_LEAF1_EDX];

    // Applies when SSE, SSE2 or both are all that is missing: 0x06000000 qualifies, 0x06000100
    // (CX8 missing too) does not.
    if ((missing0 & ~(BIT_SSE | BIT_SSE2)) == 0 && vendor_is("AuthenticAMD")) {
        cpu_write_msr(AMD_HWCR, cpu_read_msr(AMD_HWCR) & ~AMD_HWCR_SSE_DISABLE);
        // CPUID is read again because the stored word still dates from before the MSR write.
        words[WORD_LEAF1_EDX] = cpu_cpuid(1).edx;
        return compare_feature_words();
    }
    if (missing0 == BIT_CX8 && vendor_is("CentaurHauls") && cpu_capabilities.model >= 6) {
        cpu_write_msr(CENTAUR_FCR, cpu_read_msr(CENTAUR_FCR) | CENTAUR_FCR_CX8_ENABLE);
        // Here the bit is set in the record directly, without asking CPUID again.
        words[WORD_LEAF1_EDX] |= BIT_CX8;
        return compare_feature_words();
    }
    if (vendor_is("GenuineTMx86")) {
        const uint64_t saved = cpu_read_msr(TRANSMETA_FEATURE_MASK);
        // All ones in the low half unmask the CPUID feature bits. Leaf 1 must be read before the
        // saved mask goes back, or the hidden bits would be missed again.
        cpu_write_msr(TRANSMETA_FEATURE_MASK, (saved & 0xffffffff00000000ull) | 0xffffffffu);
        words[WORD_LEAF1_EDX] = cpu_cpuid(1).edx;
        cpu_write_msr(TRANSMETA_FEATURE_MASK, saved);
        return compare_feature_words();
    }
    // No fix-up applied, so the earlier verdict stands.
    return mask;
}

}  // namespace

// Words without an initialiser are zero and so require nothing.
const uint32_t required_feature_words[FEATURE_WORD_COUNT] = {
    BIT_FPU | BIT_MSR | BIT_PAE | BIT_CX8 | BIT_CMOV | BIT_FXSR | BIT_SSE | BIT_SSE2,
    BIT_LM,
};
// The sum equals the OR only while the bits are distinct, so a duplicated bit position also fails
// here.
static_assert(BIT_FPU + BIT_MSR + BIT_PAE + BIT_CX8 + BIT_CMOV + BIT_FXSR + BIT_SSE + BIT_SSE2 ==
              0x07008161);

uint32_t compare_feature_words()
{
    uint32_t mask = 0;
    for (int i = 0; i < FEATURE_WORD_COUNT; ++i) {
        // If long mode alone is absent, word 1 becomes 0x20000000 and the returned mask is 2.
        missing_feature_words[i] =
            required_feature_words[i] & ~cpu_capabilities.feature_words[i];
        if (missing_feature_words[i])
            mask |= 1u << i;
    }
    return mask;
}

int check_cpu_requirements(int* level, int* required_level, const uint32_t** missing)
{
    // Clears results of an earlier run, so bits the probe does not set read as absent.
    memset(cpu_capabilities.feature_words, 0, sizeof cpu_capabilities.feature_words);
    cpu_capabilities.level = CPU_LEVEL_UNPROBED;

    cpu_probe_features();
    uint32_t mask = compare_feature_words();
    // Long mode replaces the family number as level, so a 64-bit family 6 processor reports 64
    // rather than 6.
    if (cpu_capabilities.feature_words[WORD_EXT1_EDX] & BIT_LM)
        cpu_capabilities.level = REQUIRED_CPU_LEVEL;

    // Only when every missing bit lies in word 0 can a fix-up help.
    if (mask == 1)
        mask = apply_vendor_fixups(mask);

    if (level)
        *level = cpu_capabilities.level;
    if (required_level)
        *required_level = REQUIRED_CPU_LEVEL;
    // Null tells the caller that nothing is missing, which setup_cpu_check relies on.
    if (missing)
        *missing = mask ? missing_feature_words : nullptr;

    return (cpu_capabilities.level < REQUIRED_CPU_LEVEL || mask) ? -1 : 0;
}

void print_missing_features(const uint32_t* missing)
{
    // The table is walked in step with the bit scan, which works only while its entries stay in
    // increasing (word, bit) order.
    const feature_name* entry = feature_name_table;
    for (int i = 0; i < FEATURE_WORD_COUNT; ++i) {
        for (int j = 0; j < 32; ++j) {
            // This runs before the skip below so that the cursor advances on present bits too. One
            // step per bit suffices: at 0:1 it moves from "fpu" to "msr", then waits until 0:5.
            if (entry->word < i || (entry->word == i && entry->bit < j))
                ++entry;
            if (!(missing[i] & (1u << j)))
                continue;
            // The empty name of the closing entry fails this test, so its bit would print as
            // numbers.
            if (entry->word == i && entry->bit == j && entry->name[0])
                setup_printf("%s ", entry->name);
            else
                setup_printf("%d:%d ", i, j);
        }
    }
}

int setup_cpu_check()
{
    int level;
    int required;
    const uint32_t* missing;
    // The return value can be ignored because level and missing carry the same verdict.
    check_cpu_requirements(&level, &required, &missing);

    // Tested first, so a processor without long mode gets the level message and not the feature
    // list. A family 6 one is reported as "i686".
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", level_name(required));
        setup_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        print_missing_features(missing);
        setup_putchar('\n');
        return -1;
    }
    return 0;
}
