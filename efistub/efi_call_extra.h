// Boot services that only the stub's device and file steps use (device paths, controller
// disconnect, the timer and key events, Stall), in the same two call forms as efi_call.h.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// *path is advanced past the part that *device covers. On 32-bit firmware the path pointer is
// passed through a 4-byte slot and read back.
efi_status efi_locate_device_path(const efi_guid *protocol, efi_device_path **path,
                                  efi_handle *device);
efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);
efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, efi_event *event);
efi_status efi_set_timer(efi_event event, uint32_t type, uint64_t trigger_time);
// events holds count events; *index receives the number of the one that fired.
efi_status efi_wait_for_event(uint64_t count, const efi_event *events, uint64_t *index);
efi_status efi_close_event(efi_event event);
efi_status efi_stall(uint64_t microseconds);
