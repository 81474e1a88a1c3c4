// The one way into the firmware. Every firmware call of the stub goes through the helpers here,
// which pick one of two forms by firmware_is_64bit:
//  - 64-bit firmware: the function pointer of the 64-bit table, called with the Microsoft x64
//    convention (the EFIAPI pointer types of efi_types.h);
//  - 32-bit firmware: call_firmware32 with 32-bit argument words (a UINT64 as two words, low
//    first), whose 32-bit status is widened at once.
// Host tests put a fake firmware behind the same helpers (tests/efi/fake_firmware.h).
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// The system table efi_stub_entry received; every call starts from it.
extern "C" void *firmware_system_table;
// 1 on 64-bit firmware, 0 on 32-bit firmware. Initialised data, so that it keeps its value
// when the image moves itself.
extern "C" uint8_t firmware_is_64bit;

// ---- Status forms -----------------------------------------------------------------------------

// A 32-bit status as the stub uses it: bits 0-30 kept, bit 31 moved to bit 63.
constexpr efi_status efi_status_widen(efi_status32 s)
{
    return (uint64_t(s) & 0x7fffffffu) | (uint64_t(s >> 31) << 63);
}

// The 32-bit form of a status for Exit on 32-bit firmware: upper half OR-ed into the lower.
constexpr efi_status32 efi_status_narrow(efi_status s)
{
    return uint32_t(s) | uint32_t(s >> 32);
}

constexpr bool efi_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

// ---- The 32-bit call form ---------------------------------------------------------------------

// Calls the 32-bit firmware function at address fn with eight argument words (each truncated to
// 32 bits); returns its raw 32-bit status. Only on 32-bit firmware. The image implements it in
// assembly (leaving long mode for the call); host tests link a fake.
extern "C" efi_status32 call_firmware32(uint32_t fn, uint64_t w1, uint64_t w2, uint64_t w3,
                                        uint64_t w4, uint64_t w5, uint64_t w6, uint64_t w7,
                                        uint64_t w8);

// The argument word of one of the stub's own pointers. On 32-bit firmware the stub's data and
// stack lie below 4 GiB, so the image takes the pointer's low 32 bits; host tests map it.
uint32_t efi32_word(const void *p);
// The pointer behind a 32-bit address that the firmware gave (a table member or an out-word).
void *efi32_ptr(uint32_t addr);

template <typename T> inline T *efi32_as(uint32_t addr) { return static_cast<T *>(efi32_ptr(addr)); }

// Low and high words of a UINT64 argument.
constexpr uint32_t efi_lo(uint64_t v) { return uint32_t(v); }
constexpr uint32_t efi_hi(uint64_t v) { return uint32_t(v >> 32); }

// call_firmware32 with up to eight words (missing ones are 0) and the status widened.
template <typename... W> inline efi_status efi_call32(uint32_t fn, W... words)
{
    static_assert(sizeof...(W) <= 8, "at most eight argument words");
    uint64_t w[8] = {uint64_t(words)...};
    return efi_status_widen(call_firmware32(fn, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]));
}

// ---- Tables -----------------------------------------------------------------------------------

inline efi_system_table64 *efi_st64() { return static_cast<efi_system_table64 *>(firmware_system_table); }
inline efi_system_table32 *efi_st32() { return static_cast<efi_system_table32 *>(firmware_system_table); }
inline efi_boot_services64 *efi_bs64() { return efi_st64()->boot_services; }
inline efi_boot_services32 *efi_bs32() { return efi32_as<efi_boot_services32>(efi_st32()->boot_services); }
inline efi_runtime_services64 *efi_rt64() { return efi_st64()->runtime_services; }
inline efi_runtime_services32 *efi_rt32() { return efi32_as<efi_runtime_services32>(efi_st32()->runtime_services); }

// The configuration table: entry count and the GUID/table address of entry i.
uint64_t efi_config_table_count();
const efi_guid *efi_config_table_guid(uint64_t i);
uint64_t efi_config_table_address(uint64_t i);

// ---- Boot services ----------------------------------------------------------------------------
// Out-pointers and out-sizes are the stub's 8-byte slots; on 32-bit firmware the helpers clear a
// slot before the call and read the firmware's 4-byte value back as a full pointer or count.

efi_status efi_allocate_pages(uint32_t alloc_type, uint32_t memory_type, uint64_t pages,
                              efi_physical_addr *addr);
efi_status efi_free_pages(efi_physical_addr addr, uint64_t pages);
efi_status efi_get_memory_map(uint64_t *map_size, efi_memory_descriptor *map, uint64_t *map_key,
                              uint64_t *desc_size, uint32_t *desc_version);
efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, void **buffer);
efi_status efi_free_pool(void *buffer);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid *protocol, void **interface);
efi_status efi_locate_protocol(const efi_guid *protocol, void *registration, void **interface);
// *buffer receives the firmware's pool array of *count handles (4 bytes each on 32-bit
// firmware); read its entries with efi_handle_at and release it with efi_free_pool.
efi_status efi_locate_handle_buffer(uint32_t search_type, const efi_guid *protocol,
                                    void *search_key, uint64_t *count, void **buffer);
efi_handle efi_handle_at(const void *buffer, uint64_t i);
efi_status efi_install_configuration_table(const efi_guid *guid, void *table);
efi_status efi_exit(efi_handle image, efi_status status);
efi_status efi_exit_boot_services(efi_handle image, uint64_t map_key);

// ---- Runtime services -------------------------------------------------------------------------

efi_status efi_get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                            uint64_t *data_size, void *data);
efi_status efi_set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attributes,
                            uint64_t data_size, const void *data);

// ---- Console ----------------------------------------------------------------------------------

efi_status efi_output_string(const efi_char16 *text);
