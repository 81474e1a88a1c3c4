/*
 * Resolves a firmware table's physical address in two stages, starting from the firmware_info
 * record in boot_params. efi_config_table_location finds the configuration table and its entry
 * count; a caller passes both to efi_find_config_entry, which searches by GUID. Both read the
 * loader signature afresh, since it decides field offsets and pointer width. Nothing is cached
 * between calls.
 */
#include "arch/x86/boot/compressed/efi_tables.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/phys_read.h"

int efi_loader_kind(const boot_params* bp) {
    const uint32_t signature = bp->firmware_info.loader_signature;
    if (signature == FIRMWARE_SIGNATURE_EL64)
        return EFI_LOADER_64BIT;
    if (signature == FIRMWARE_SIGNATURE_EL32)
        return EFI_LOADER_32BIT;
    console_write(MSG_NO_EFI);
    return EFI_LOADER_NONE;
}

uint64_t efi_system_table_address(const boot_params* bp) {
    const uint64_t address =
        join_halves(bp->firmware_info.system_table_low, bp->firmware_info.system_table_high);
    // Tests the joined value, so a table at 0x100000000, whose low half is 0, still counts as
    // present.
    if (!address)
        console_write(MSG_NO_SYSTEM_TABLE);
    return address;
}

// The outputs are written only when 0 is returned; on EFI_TABLES_EINVAL they keep what the caller
// had there.
int efi_config_table_location(const boot_params* bp, uint64_t* address_out, uint32_t* count_out) {
    const uint64_t systab = efi_system_table_address(bp);
    if (!systab)
        return EFI_TABLES_EINVAL;

    const uint32_t signature = bp->firmware_info.loader_signature;
    if (signature == FIRMWARE_SIGNATURE_EL64) {
        uint64_t tables = phys_read64(systab + EFI_SYSTAB64_TABLES);
        // The count stays the system table's even when the address below is replaced.
        const uint32_t count = phys_read32(systab + EFI_SYSTAB64_TABLE_COUNT);
        // A previous kernel hands over the table address it knew, which replaces the one in the
        // system table (whose addresses it may have changed).
        walk_setup_data(bp, [&tables](uint64_t node, const setup_data& sd) {
            if (sd.type != setup_type::kexec_firmware_info)
                return false;
            const uint64_t handed_over =
                phys_read64(node + sizeof(setup_data) + KEXEC_FIRMWARE_INFO_TABLES_OFFSET);
            // A zero here keeps the system table's pointer, so the call still succeeds.
            if (handed_over)
                tables = handed_over;
            else
                console_write(MSG_KEXEC_NO_CONFIG_TABLE);
            return true;
        });
        *address_out = tables;
        *count_out = count;
        return 0;
    }
    if (signature == FIRMWARE_SIGNATURE_EL32) {
        *address_out = phys_read32(systab + EFI_SYSTAB32_TABLES);
        *count_out = phys_read32(systab + EFI_SYSTAB32_TABLE_COUNT);
        return 0;
    }
    console_write(MSG_NO_EFI);
    return EFI_TABLES_EINVAL;
}

uint64_t efi_find_config_entry(const boot_params* bp, uint64_t table_address, uint32_t count,
                               const efi_guid& guid) {
    const uint32_t signature = bp->firmware_info.loader_signature;
    uint64_t entry_size;
    if (signature == FIRMWARE_SIGNATURE_EL64) {
        entry_size = EFI_CONFIG_ENTRY64_SIZE;
    } else if (signature == FIRMWARE_SIGNATURE_EL32) {
        entry_size = EFI_CONFIG_ENTRY32_SIZE;
    } else {
        console_write(MSG_NO_EFI);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        // With 24-byte entries, entry 3 starts 72 bytes into the table.
        const uint64_t entry = table_address + uint64_t{i} * entry_size;
        if (bytes_differ(phys_as<const void>(entry), guid.bytes, sizeof guid.bytes))
            continue;
        const uint64_t vendor = entry + sizeof guid.bytes;
        // The width must follow the entry size: 8 bytes read from a 20-byte entry would take in
        // the next entry's GUID.
        return entry_size == EFI_CONFIG_ENTRY64_SIZE ? phys_read64(vendor) : phys_read32(vendor);
    }
    return 0;
}
