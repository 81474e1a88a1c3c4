// The firmware road hands the kernel the EFI system table (its address in firmware_info); the
// stub leaves configuration tables there for the kernel. The demo kernel walks the table it was
// given and reports what two of them hold: the random-seed table's size, and the TPM event log
// (its format and size, whether a walk of its events ends exactly at that size, and the SHA-256
// digest of each PCR 9 event, named by its tagged event ID).
#pragma once

#include "arch/x86/boot/boot_params.h"

void report_efi_tables(const boot_params* bp);
