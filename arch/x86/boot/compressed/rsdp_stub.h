// Kept for the callers that include it by this name: the RSDP lookup is in acpi_tables.h.
#pragma once
#include "arch/x86/boot/compressed/acpi_tables.h"
