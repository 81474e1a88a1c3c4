// The two call forms of every boot and runtime service the stub uses.
#include "efistub/efi_call.h"

// Gives the stub one function per firmware service, so callers need not know whether the firmware
// is 64-bit or 32-bit. The service functions test firmware_is_64bit: one branch calls through the
// typed table pointer, the other turns its arguments into 32-bit words with efi32_word and goes
// through efi_call32. Results that 32-bit firmware writes as 4 bytes are widened again before the
// caller sees them. Both branches find their tables through firmware_system_table, so that pointer
// and the mode flag must be set before the first call.
void *firmware_system_table;
// Forced into initialised data: the image copies itself before the stub runs, and only the
// initialised data travels with it.
__attribute__((section(".data"))) uint8_t firmware_is_64bit = 1;

namespace {

// An 8-byte out-slot that 32-bit firmware fills with 4 bytes: clear it first, then read the
// firmware's value back as an address below 4 GiB.
inline uint32_t clear_slot(void **slot)
{
    *slot = nullptr;
    // The word is the address of the slot, not its content: the firmware writes its 4-byte result
    // into the low half, and the high half stays zero from the clearing above.
    return efi32_word(slot);
}

// Second half of the pair with clear_slot, run after the firmware call. A firmware value of
// 0x7f001000 is read from the low half and becomes a full pointer. If the firmware wrote nothing,
// the cleared slot stays null.
inline void finish_ptr_slot(void **slot)
{
    uint32_t v = uint32_t(reinterpret_cast<uintptr_t>(*slot));
    *slot = v ? efi32_ptr(v) : nullptr;
}

} // namespace

// The count is a UINTN, so the 32-bit table holds it in 4 bytes and it is zero-extended here.
uint64_t efi_config_table_count()
{
    if (firmware_is_64bit)
        return efi_st64()->number_of_table_entries;
    return efi_st32()->number_of_table_entries;
}

// Entries are 24 bytes apart in the 64-bit form and 20 in the 32-bit form, so entry 2 starts at
// byte 48 or at byte 40. The index is not checked: i must be below efi_config_table_count().
const efi_guid *efi_config_table_guid(uint64_t i)
{
    if (firmware_is_64bit)
        return &efi_st64()->configuration_table[i].vendor_guid;
    return &efi32_as<efi_config_table32>(efi_st32()->configuration_table)[i].vendor_guid;
}

uint64_t efi_config_table_address(uint64_t i)
{
    if (firmware_is_64bit)
        return efi_st64()->configuration_table[i].vendor_table;
    return efi32_as<efi_config_table32>(efi_st32()->configuration_table)[i].vendor_table;
}

// addr is read as well as written: for EFI_ALLOCATE_MAX_ADDRESS and EFI_ALLOCATE_ADDRESS it
// carries the limit or the wanted address into the call. The page count is a UINTN and takes one
// word on 32-bit firmware.
efi_status efi_allocate_pages(uint32_t alloc_type, uint32_t memory_type, uint64_t pages,
                              efi_physical_addr *addr)
{
    if (firmware_is_64bit)
        return efi_bs64()->allocate_pages(alloc_type, memory_type, pages, addr);
    // The address is a UINT64 in and out on both kinds of firmware.
    return efi_call32(efi_bs32()->allocate_pages, alloc_type, memory_type, pages,
                      efi32_word(addr));
}

efi_status efi_free_pages(efi_physical_addr addr, uint64_t pages)
{
    if (firmware_is_64bit)
        return efi_bs64()->free_pages(addr, pages);
    // The high word of the address is passed as 0: the stub's pages lie below 4 GiB there.
    return efi_call32(efi_bs32()->free_pages, efi_lo(addr), 0u, pages);
}

efi_status efi_get_memory_map(uint64_t *map_size, efi_memory_descriptor *map, uint64_t *map_key,
                              uint64_t *desc_size, uint32_t *desc_version)
{
    if (firmware_is_64bit)
        return efi_bs64()->get_memory_map(map_size, map, map_key, desc_size, desc_version);
    // UINTN in-out size and UINTN outs: 4 bytes each on 32-bit firmware.
    uint32_t size32 = uint32_t(*map_size);
    *map_key = 0;
    *desc_size = 0;
    // The key and the descriptor size were zeroed because the firmware fills just their low 4
    // bytes. The descriptors need no conversion, as their layout is the same on both kinds of
    // firmware.
    efi_status s = efi_call32(efi_bs32()->get_memory_map, efi32_word(&size32), efi32_word(map),
                              efi32_word(map_key), efi32_word(desc_size),
                              efi32_word(desc_version));
    *map_size = size32;
    // The size is copied back whatever the status, so after EFI_BUFFER_TOO_SMALL the caller finds
    // the needed size in *map_size.
    return s;
}

efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, void **buffer)
{
    if (firmware_is_64bit)
        return efi_bs64()->allocate_pool(memory_type, size, buffer);
    // The size is a UINTN of 32 bits: a larger one would reach the firmware cut to its low word,
    // a small buffer for a large need. No such pool exists below 4 GiB anyway.
    if (size > UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;
    // clear_slot runs while the arguments are evaluated, so the slot is cleared before the
    // firmware can write to it.
    efi_status s = efi_call32(efi_bs32()->allocate_pool, memory_type, size, clear_slot(buffer));
    finish_ptr_slot(buffer);
    return s;
}

efi_status efi_free_pool(void *buffer)
{
    if (firmware_is_64bit)
        return efi_bs64()->free_pool(buffer);
    return efi_call32(efi_bs32()->free_pool, efi32_word(buffer));
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid *protocol, void **interface)
{
    if (firmware_is_64bit)
        return efi_bs64()->handle_protocol(handle, protocol, interface);
    // A handle is the firmware's own 32-bit value and not an address of the stub's data, so it is
    // narrowed by a plain cast and does not pass through efi32_word.
    efi_status s = efi_call32(efi_bs32()->handle_protocol, uint32_t(uintptr_t(handle)),
                              efi32_word(protocol), clear_slot(interface));
    finish_ptr_slot(interface);
    return s;
}

efi_status efi_locate_protocol(const efi_guid *protocol, void *registration, void **interface)
{
    if (firmware_is_64bit)
        return efi_bs64()->locate_protocol(protocol, registration, interface);
    efi_status s = efi_call32(efi_bs32()->locate_protocol, efi32_word(protocol),
                              efi32_word(registration), clear_slot(interface));
    finish_ptr_slot(interface);
    return s;
}

efi_status efi_locate_handle_buffer(uint32_t search_type, const efi_guid *protocol,
                                    void *search_key, uint64_t *count, void **buffer)
{
    if (firmware_is_64bit)
        return efi_bs64()->locate_handle_buffer(search_type, protocol, search_key, count,
                                                reinterpret_cast<efi_handle **>(buffer));
    *count = 0;
    // *count is cleared first because the firmware stores a 4-byte count into the 8-byte variable.
    efi_status s = efi_call32(efi_bs32()->locate_handle_buffer, search_type, efi32_word(protocol),
                              efi32_word(search_key), efi32_word(count), clear_slot(buffer));
    finish_ptr_slot(buffer);
    return s;
}

// Steps by the firmware's handle size: entry 3 lies at byte 24 on 64-bit firmware and at byte 12
// on 32-bit firmware. Indexing the buffer as efi_handle directly would merge two 32-bit handles
// into one.
efi_handle efi_handle_at(const void *buffer, uint64_t i)
{
    if (firmware_is_64bit)
        return static_cast<const efi_handle *>(buffer)[i];
    return reinterpret_cast<efi_handle>(uintptr_t(static_cast<const uint32_t *>(buffer)[i]));
}

efi_status efi_install_configuration_table(const efi_guid *guid, void *table)
{
    if (firmware_is_64bit)
        return efi_bs64()->install_configuration_table(guid, table);
    // The firmware records the pointer and does not copy the table, so the table's memory must
    // outlive this call.
    return efi_call32(efi_bs32()->install_configuration_table, efi32_word(guid),
                      efi32_word(table));
}

efi_status efi_exit(efi_handle image, efi_status status)
{
    if (firmware_is_64bit)
        return efi_bs64()->exit(image, status, 0, nullptr);
    // The status is folded to 32 bits: EFI_LOAD_ERROR, 0x8000000000000001, goes out as 0x80000001.
    // The two zero words mean no exit data.
    return efi_call32(efi_bs32()->exit, uint32_t(uintptr_t(image)), efi_status_narrow(status), 0u,
                      0u);
}

efi_status efi_exit_boot_services(efi_handle image, uint64_t map_key)
{
    if (firmware_is_64bit)
        return efi_bs64()->exit_boot_services(image, map_key);
    // map_key must come from the latest memory map. Any allocation in between may change the map,
    // and the firmware then refuses the key.
    return efi_call32(efi_bs32()->exit_boot_services, uint32_t(uintptr_t(image)), map_key);
}

efi_status efi_get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                            uint64_t *data_size, void *data)
{
    if (firmware_is_64bit)
        return efi_rt64()->get_variable(name, vendor, attributes, data_size, data);
    uint32_t size32 = uint32_t(*data_size);
    // The size goes in as the room in data and comes back as the variable's size, also when the
    // buffer was too small, so a caller can ask once for the size and then again with enough room.
    efi_status s = efi_call32(efi_rt32()->get_variable, efi32_word(name), efi32_word(vendor),
                              efi32_word(attributes), efi32_word(&size32), efi32_word(data));
    *data_size = size32;
    return s;
}

efi_status efi_set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attributes,
                            uint64_t data_size, const void *data)
{
    if (firmware_is_64bit)
        return efi_rt64()->set_variable(name, vendor, attributes, data_size, data);
    // The data size is a UINTN and takes a single word, unlike the UINT64 arguments that are split
    // in two.
    return efi_call32(efi_rt32()->set_variable, efi32_word(name), efi32_word(vendor), attributes,
                      data_size, efi32_word(data));
}

efi_status efi_output_string(const efi_char16 *text)
{
    if (firmware_is_64bit) {
        efi_simple_text_output64 *out = efi_st64()->con_out;
        return out->output_string(out, text);
    }
    // The console's address serves twice: it locates the function table to read output_string
    // from, and it is passed unchanged as the call's own self argument.
    uint32_t out = efi_st32()->con_out;
    return efi_call32(efi32_as<efi_simple_text_output32>(out)->output_string, out,
                      efi32_word(text));
}
