// What only Apple firmware offers: its device-properties blob, handed to the kernel in the
// setup_data chain, and, on some models, telling the firmware which OS starts.
#pragma once

#include <cstdint>

struct boot_params;

inline constexpr uint64_t APPLE_PROPERTIES_VERSION = 0x10000;
// Allocations of the properties record before a GetAll that keeps asking for more is given up.
inline constexpr unsigned APPLE_PROPERTIES_GET_ALL_ROUNDS = 8;

// True when the system table's FirmwareVendor is exactly the UTF-16 string "Apple".
bool firmware_vendor_is_apple();

// setup_apple_properties (stub_services.h) appends the properties record and identifies the OS;
// it does nothing unless firmware_vendor_is_apple(). It never fails the boot.
