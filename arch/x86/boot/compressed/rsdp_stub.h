// Location of the ACPI root pointer (RSDP), as extract_kernel records it in boot_params.
//
// Returns its physical address, 0 when none is known. rsdp_stub.cpp is the stand-in that finds
// none; the firmware-table lookup replaces that file with the same signature.
#pragma once
#include <cstdint>

uint64_t find_rsdp_address();
