// The setup's processor check: long mode and a fixed set of basic features, with the vendor
// fix-ups that switch on features some processors ship disabled.
#pragma once

#include <stdint.h>

// The setup's own cpu_capabilities record is the decompressor's probe (cpuflags.cpp) built
// again as 16-bit code; in the setup its level is 4 before the probe, the CPUID family after
// it and 64 when the processor has long mode.
#include "arch/x86/boot/compressed/cpuflags.h"

inline constexpr int FEATURE_WORD_COUNT = CPU_CAPABILITY_WORDS;
inline constexpr int REQUIRED_CPU_LEVEL = 64;

extern const uint32_t required_feature_words[FEATURE_WORD_COUNT];
extern uint32_t missing_feature_words[FEATURE_WORD_COUNT];

// missing := required AND NOT present, word by word; returns bit i set for each word i with a
// missing bit.
uint32_t compare_feature_words();

// 0 when the level is at least 64 and nothing required is missing, else -1. Each out-argument
// may be null.
int check_cpu_requirements(int* level, int* required_level, const uint32_t** missing);

// Prints the names (or "word:bit") of the missing features, each followed by a blank.
void print_missing_features(const uint32_t* missing);

// The check of setup_main: 0 when the processor qualifies, else -1 after explaining why.
int setup_cpu_check();
