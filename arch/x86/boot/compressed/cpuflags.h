// The CPU feature record of the decompressor: filled once from the x87 test and CPUID, then
// asked by feature number (bit n % 32 of capability word n / 32).
#pragma once

#include <cstdint>

inline constexpr int CPU_CAPABILITY_WORDS = 22;
inline constexpr int CPU_FEATURE_COUNT = CPU_CAPABILITY_WORDS * 32;  // 704

// Feature numbers the image asks about.
inline constexpr int X86_FEATURE_FPU = 0;       // word 0 bit 0
inline constexpr int X86_FEATURE_TSC = 4;       // word 0 bit 4 (CPUID 1 EDX)
inline constexpr int X86_FEATURE_RDRAND = 158;  // word 4 bit 30 (CPUID 1 ECX)

// Capability words the probe fills; the others stay 0.
inline constexpr int CPU_WORD_LEAF1_EDX = 0;
inline constexpr int CPU_WORD_EXT1_EDX = 1;
inline constexpr int CPU_WORD_LEAF1_ECX = 4;
inline constexpr int CPU_WORD_EXT1_ECX = 6;
inline constexpr int CPU_WORD_LEAF7_ECX = 16;

struct cpu_capability_record {
    uint32_t vendor_words[3];  // EBX, EDX, ECX of leaf 0
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t feature_words[CPU_CAPABILITY_WORDS];
    uint8_t probed;
};

extern cpu_capability_record cpu_capabilities;

// Probes on first use. A feature number outside the record (below 0 or from 704 up) is false.
bool cpu_has_feature(int n);
void cpu_probe_features_now();
void cpu_probe_features();
void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                   uint32_t *edx);
