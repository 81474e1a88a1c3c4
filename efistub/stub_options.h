// The stub's own options, read from the command line, and the command line itself, made from
// the image's UTF-16 load options when the stub was started as an application.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// Written only by parse_stub_options; all start at 0.
extern uint8_t stub_opt_nokaslr;         // "nokaslr"
extern uint8_t stub_opt_noinitrd;        // "noinitrd"
extern uint8_t stub_opt_no5lvl;          // "no5lvl"
extern uint8_t stub_opt_nochunk;         // "efi=nochunk" (each "efi" list decides anew)
extern uint8_t stub_opt_disable_pci_dma; // "efi=disable_early_pci_dma" / "no_disable_early_pci_dma"
extern int32_t stub_opt_mem_encrypt;     // "mem_encrypt": 1 "on", -1 "off", 0 absent

// Longest command line the stub reads or builds, without its NUL.
inline constexpr uint64_t STUB_CMDLINE_MAX = 2047;

// Sets the option globals (and stub_log_threshold) from the first 2047 bytes of cmdline, which
// is left unchanged. Null: nothing to do. Fails only when the working copy cannot be allocated.
efi_status parse_stub_options(const char *cmdline);

// When *options (of *size bytes) is a whole EFI_LOAD_OPTION descriptor, as some boot managers
// pass, replaces them with the descriptor's OptionalData (null when it is empty); otherwise
// leaves both alone. Warns the first time.
void load_option_fixup(const void **options, uint32_t *size);

// The command line from the loaded image's load options: a new pool buffer holding at most
// 2047 bytes of UTF-8 and a NUL, or null when the allocation fails.
char *load_options_to_cmdline(void *loaded_image);

// 1: no "efi" option ever forbids soft-reserved memory handling.
int soft_reserve_allowed();
