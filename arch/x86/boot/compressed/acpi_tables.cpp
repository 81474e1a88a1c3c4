/*
 * Locates the ACPI RSDP in physical memory and follows it through the root table to the SRAT, to
 * list the memory ranges that are not hot-pluggable. The search for the RSDP returns its address
 * without storing it; the SRAT walk does no search of its own and starts from the command line or
 * from rsdp_address in the boot page. An address found by searching therefore reaches the walk
 * only once it has been put in that page. current_boot_params must be set beforehand, and address
 * 0 means "not found" throughout.
 */
#include "arch/x86/boot/compressed/acpi_tables.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/efi_tables.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/compressed/number_parse.h"
#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/compressed/slot_areas.h"

namespace {

// The sum wraps modulo 256; an ACPI structure is valid when its bytes, checksum byte included, add
// up to 0.
uint8_t byte_sum(uint64_t address, unsigned length) {
    uint8_t sum = 0;
    for (unsigned i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + phys_read8(address + i));
    return sum;
}

bool is_rsdp(uint64_t address) {
    if (bytes_differ(phys_as<const void>(address), "RSD PTR ", 8))
        return false;
    if (byte_sum(address, RSDP_CHECKSUM_V1) != 0)
        return false;
    // Revisions below 2 have no extended checksum, so the longer sum is required only from
    // revision 2 on.
    return phys_read8(address + RSDP_REVISION) < 2 || byte_sum(address, RSDP_CHECKSUM_V2) == 0;
}

// Only multiples of RSDP_ALIGNMENT from start are tested, so start itself must be aligned.
uint64_t scan_for_rsdp(uint64_t start, uint64_t end) {
    for (uint64_t address = start; address < end; address += RSDP_ALIGNMENT)
        if (is_rsdp(address))
            return address;
    return 0;
}

uint64_t scan_bios_areas() {
    const uint16_t ebda_segment = phys_read16(BDA_EBDA_SEGMENT_WORD);
    if (ebda_segment > EBDA_SEGMENT_MIN) {
        // A real-mode segment counts 16-byte units: 0x9fc0 becomes address 0x9fc00.
        const uint64_t ebda = uint64_t{ebda_segment} << 4;
        if (const uint64_t found = scan_for_rsdp(ebda, ebda + EBDA_SCAN_SIZE))
            return found;
    }
    return scan_for_rsdp(BIOS_AREA_START, BIOS_AREA_END);
}

uint64_t rsdp_from_efi(const boot_params* bp) {
    if (!efi_system_table_address(bp))
        boot_fatal(MSG_NO_SYSTEM_TABLE_FATAL);
    uint64_t tables = 0;
    uint32_t count = 0;
    if (efi_config_table_location(bp, &tables, &count) || !tables)
        boot_fatal(MSG_NO_CONFIG_TABLE);
    // The ACPI 2.0 entry is preferred; the older GUID is the fallback for firmware that publishes
    // only that one.
    if (const uint64_t rsdp = efi_find_config_entry(bp, tables, count, EFI_ACPI_20_TABLE_GUID))
        return rsdp;
    if (const uint64_t rsdp = efi_find_config_entry(bp, tables, count, ACPI_TABLE_GUID))
        return rsdp;
    console_write(MSG_NO_RSDP_IN_EFI);
    return 0;
}

// True when the option has exactly this value.
bool acpi_option_is(const char* word, int length) {
    char value[ACPI_OPTION_BUFFER];
    // Comparing lengths first rejects longer values that merely begin with the word, which strncmp
    // alone would accept.
    return cmdline_value("acpi", value, sizeof value) == length &&
           strncmp(value, word, static_cast<size_t>(length)) == 0;
}

// The RSDP that the command line names, else the one in boot_params.
uint64_t rsdp_for_srat() {
    char value[ACPI_RSDP_BUFFER];
    const int length = cmdline_value("acpi_rsdp", value, sizeof value);
    // A value that did not fit the buffer is not parsed, since a truncated address would be wrong;
    // the boot page's address is used instead.
    if (length >= ACPI_RSDP_BUFFER) {
        boot_warn(MSG_ACPI_RSDP_TOO_LONG);
    } else if (length > 0) {
        uint64_t rsdp = 0;
        if (parse_unsigned_strict(value, 16, &rsdp) == 0 && rsdp)
            return rsdp;
    }
    return current_boot_params->rsdp_address;
}

// The SRAT's address from the root table that the RSDP names, 0 when there is none.
uint64_t find_srat(uint64_t rsdp) {
    const uint64_t xsdt = phys_read64(rsdp + RSDP_XSDT_ADDRESS);
    // The XSDT needs revision 2 or later and a non-zero address, and acpi=rsdt overrides it. The
    // choice also fixes the entry width: 8 bytes for the XSDT, 4 for the RSDT.
    const bool use_xsdt = !acpi_option_is("rsdt", 4) && xsdt && phys_read8(rsdp + RSDP_REVISION) > 1;
    const uint64_t root = use_xsdt ? xsdt : phys_read32(rsdp + RSDP_RSDT_ADDRESS);
    const uint64_t entry_size = use_xsdt ? 8 : 4;
    if (!root)
        return 0;

    // The length is checked before any entry is read: a root table shorter than its header
    // plus one entry has none.
    const uint32_t length = phys_read32(root + ACPI_TABLE_LENGTH);
    if (length < ACPI_HEADER_SIZE + entry_size)
        return 0;
    // The division drops a partial last entry: with a 36-byte header and 8-byte entries, length 64
    // gives 3.
    const uint64_t entries = (length - ACPI_HEADER_SIZE) / entry_size;
    for (uint64_t i = 0; i < entries; i++) {
        const uint64_t at = root + ACPI_HEADER_SIZE + i * entry_size;
        const uint64_t table = use_xsdt ? phys_read64(at) : phys_read32(at);
        if (table && !bytes_differ(phys_as<const void>(table), "SRAT", 4))
            return table;
    }
    return 0;
}

}  // namespace

uint64_t find_rsdp_address() {
    const boot_params* bp = current_boot_params;
    if (bp->rsdp_address)
        return bp->rsdp_address;
    if (efi_loader_kind(bp) != EFI_LOADER_NONE)
        if (const uint64_t rsdp = rsdp_from_efi(bp))
            return rsdp;
    // Also reached after an EFI boot whose configuration table lists no RSDP.
    return scan_bios_areas();
}

// Returns how many entries of immovable_regions were filled. 0 covers every failure, and entries
// written before a failure stay in the array, so only the count tells what is valid.
int32_t collect_immovable_regions() {
    if (acpi_option_is("off", 3))
        return 0;
    const uint64_t rsdp = rsdp_for_srat();
    if (!rsdp)
        return 0;
    const uint64_t srat = find_srat(rsdp);
    if (!srat)
        return 0;

    const uint64_t end = srat + phys_read32(srat + ACPI_TABLE_LENGTH);
    int32_t count = 0;
    for (uint64_t at = srat + SRAT_SUBTABLES; at + 2 < end;) {
        const uint8_t type = phys_read8(at);
        const uint8_t length = phys_read8(at + 1);
        // A zero length would never advance the loop, so the whole result is given up.
        if (length == 0) {
            console_write(MSG_SRAT_ZERO_LENGTH);
            return 0;
        }
        if (type == SRAT_MEMORY_AFFINITY) {
            // A subtable that the SRAT's length cuts short is not read past that length.
            if (at + SRAT_MEM_FIELDS_END <= end) {
                const uint64_t base = phys_read64(at + SRAT_MEM_BASE);
                const uint64_t size = phys_read64(at + SRAT_MEM_LENGTH);
                const uint32_t flags = phys_read32(at + SRAT_MEM_FLAGS);
                if (!(flags & SRAT_MEM_HOT_PLUGGABLE) && size)
                    immovable_regions[count++] = {base, size};
            }
            // Tested after each store, so count is below the limit whenever an entry is written.
            // Reaching the limit discards the list rather than returning a partial one.
            if (count == int32_t{IMMOVABLE_REGION_MAX}) {
                console_write(MSG_TOO_MANY_IMMOVABLE);
                return 0;
            }
        }
        at += length;
    }
    return count;
}
