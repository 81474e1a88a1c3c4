// The decompressor's main routine on the boot-loader road.
//
// Called once by the relocated start-up code, in 64-bit mode on the identity map with
// interrupts disabled, with the boot_params page and the output address it computed. Prepares
// boot_params, the console and the heap, has the placement choose the kernel's physical and
// virtual addresses, checks them, unpacks the kernel proper and returns the physical address of
// its entry. Every failure ends in boot_fatal.
#pragma once
#include <cstdint>

#include "arch/x86/boot/boot_params.h"

extern "C" uint64_t extract_kernel(boot_params* bp, uint64_t output);

// Steps of extract_kernel, each usable on its own.

// Sets XLF_MEM_ENCRYPTION in xloadflags when "mem_encrypt=on" stands after "mem_encrypt=off"
// (or alone); never clears it.
void apply_mem_encrypt_option(boot_params* bp);

// The larger of the decompressed image and the kernel's memory, raised to a multiple of 2 MiB.
uint64_t needed_size_for(uint64_t image_len, uint64_t kernel_memory);

// The seven layout lines.
void print_layout(uint64_t input_address, uint64_t output, uint64_t needed_size);

// The four checks of the chosen destination; the first that fails ends in boot_fatal.
// `heap_address` is where the heap (and the running image with it) lies.
void check_destination(uint64_t output, uint64_t virt_base, uint64_t needed_size,
                       uint64_t heap_address);

// "Spurious early NMIs ignored: <count>\n" when any arrived.
void report_spurious_nmis(uint32_t count);

inline constexpr uint64_t KERNEL_MAPPING_SIZE = 0x40000000;  // 1 GiB
// The running image (and its heap) must lie below 2^46 = 64 TiB.
inline constexpr unsigned DESTINATION_ADDRESS_BITS = 46;

inline constexpr const char MSG_PHYS_MISALIGNED[] =
    "Destination physical address inappropriately aligned";
inline constexpr const char MSG_VIRT_MISALIGNED[] =
    "Destination virtual address inappropriately aligned";
inline constexpr const char MSG_ADDRESS_TOO_LARGE[] = "Destination address too large";
inline constexpr const char MSG_BEYOND_MAPPING[] =
    "Destination virtual address is beyond the kernel mapping area";
inline constexpr const char MSG_UNPACK_FAILED[] = "Kernel decompression failed";
