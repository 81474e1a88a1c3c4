// State the stub's steps share, and the routines that end the firmware road.
// (firmware_system_table and firmware_is_64bit live with the call layer, efi_call.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_types.h"

extern "C" {
// The loaded-image interface; looked up only when the stub builds boot_params itself.
extern void* stub_loaded_image;
// The DXE services table, null when absent or not signed "DXE_SERV".
extern void* dxe_services_table;
// The memory-attribute protocol, null when the firmware has none.
extern void* memory_attribute_protocol;
// The first memory option word on the command line ("mem=", "memmap=", "hugepages="), or null.
extern const char* memory_option_found;
}

// The memory options that turn physical randomisation off, NUL-padded, in the order tested.
inline constexpr size_t MEMORY_OPTION_WORD_SIZE = 14;
inline constexpr size_t MEMORY_OPTION_WORDS = 3;
extern const char memory_option_words[MEMORY_OPTION_WORDS][MEMORY_OPTION_WORD_SIZE];

// Values the stub puts into a boot_params page it builds itself.
inline constexpr uint16_t STUB_ROOT_FLAGS = 1;
inline constexpr uint8_t STUB_TYPE_OF_LOADER = 0x21;
inline constexpr uint32_t STUB_INITRD_ADDR_MAX = 0x7fffffff;

// The firmware's vendor string and revision, from the system table of either width.
const efi_char16* firmware_vendor();
uint32_t firmware_revision();

// Hands *slot to FreePool when it is not null; the slot itself is left as it was.
void free_pool_if_set(void* slot);

// Exit(image_handle, status); when Exit returns, the processor halts for good.
[[noreturn]] void exit_to_firmware(efi_handle image_handle, efi_status status);

// Formats into a 1 KiB buffer, drops one trailing newline and ends in boot_fatal.
[[noreturn]] void fatal_printf(const char* format, ...);

// Steps of efi_stub_entry that a test can run alone.

// Loaded image, boot_params page and command line for the PE entries; on failure the status to
// give Exit (only a failed loaded-image look-up prints).
efi_status build_boot_params(efi_handle image_handle, boot_params** out);
// DXE services table and memory-attribute protocol look-ups.
void find_dxe_services();
void find_memory_attribute_protocol();
// The command line boot_params names, or null when both halves of its address are 0.
const char* boot_params_cmdline(const boot_params* bp);
// The memory_option_words entry that the command line names in a counting position, or null.
const char* find_memory_option(const char* cmdline);
// A hand-over loader's page whose sentinel byte is set: scrub_boot_params, and the BIOS disk
// records (both counts, the MBR signatures and the drive records) cleared as well.
void scrub_handed_over_page(boot_params* bp);
// Stores a RAM disk record's base and size into the page (nothing for size 0).
void store_ramdisk(boot_params* bp, uint64_t base, uint64_t size);

// The stub's main routine: from the system-table check to the jump into the kernel.
extern "C" [[noreturn]] void efi_stub_entry(efi_handle image_handle, void* system_table,
                                            boot_params* bp);

// The jump into the kernel at `entry` with RSI holding the page: no call, no return address.
// The image jumps; host tests record it.
[[noreturn]] void enter_kernel(uint64_t entry, boot_params* bp);
