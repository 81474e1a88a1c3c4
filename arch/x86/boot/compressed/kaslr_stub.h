// Randomised placement of the kernel proper, as extract_kernel calls it.
//
// May replace *output (physical load address) and *virt_base (virtual base, default 0x1000000)
// or leave both. kaslr_stub.cpp is the stand-in that always keeps the defaults; the full
// placement replaces that file with the same signature.
#pragma once
#include <cstdint>

void randomize_kernel_location(const uint8_t* input_data, uint64_t input_len, uint64_t* output,
                               uint64_t needed_size, uint64_t* virt_base);

// What the placement prints when it keeps the defaults on request.
inline constexpr const char KASLR_DISABLED_WARNING[] = "KASLR disabled: 'nokaslr' on cmdline.";
