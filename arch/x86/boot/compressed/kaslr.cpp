#include "arch/x86/boot/compressed/kaslr.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/compressed/cmdline_tokens.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/compressed/number_parse.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/random.h"
#include "arch/x86/boot/compressed/running_image.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "arch/x86/boot/phys_mem.h"

int32_t memmap_range_count;
bool memmap_overflow;
bool memmap_exactmap;
bool memmap_unreadable;
bool gigabyte_page_size_set;
char* tmp_cmdline;

namespace {

void lower_memory_limit(uint64_t size) {
    if (size != 0 && size < memory_limit)
        memory_limit = size;
}

enum class memmap_item_kind { read, exactmap, unreadable };

// One item of a "memmap" value. "size$start", "size#start" and "size!start" reserve a range,
// and "size%start-old+new" changes the type of one: either way the kernel must keep off
// [start, start + size), a start of 0 included (the range then covers the lowest memory, which
// the kernel would otherwise be placed in). "size@start" adds memory, which placement need not
// know of; a bare size limits memory. The caller has checked that a range can still be stored.
memmap_item_kind memmap_item(char* item) {
    if (strncmp(item, "exactmap", 8) == 0)
        return memmap_item_kind::exactmap;
    char* end = nullptr;
    const uint64_t size = parse_size(item, &end);
    if (end == item)
        return memmap_item_kind::unreadable;

    switch (*end) {
        case '#':
        case '$':
        case '!':
        case '%':
            avoided_ranges[AVOID_MEMMAP_FIRST + memmap_range_count] = {
                parse_size(end + 1, nullptr), size};
            memmap_range_count++;
            break;
        case '@':
            break;
        default:
            lower_memory_limit(size);
            break;
    }
    return memmap_item_kind::read;
}

// Every range or limit the option names is either honoured or physical randomisation is given
// up with a message: a kernel placed past one it dropped could overwrite memory reserved for
// persistent data, a crash dump or a device, or lie beyond the memory it was told to use.
void memmap_option(char* value) {
    // With four ranges stored, a later option's items can no longer be honoured, just as a
    // further item of the option that stored the fourth.
    if (memmap_range_count >= MEMMAP_RANGE_MAX) {
        memmap_overflow = true;
        return;
    }
    char* item = value;
    while (item) {
        char* comma = strchr(item, ',');
        char* next = nullptr;
        if (comma) {
            *comma = '\0';
            next = comma + 1;
        }
        switch (memmap_item(item)) {
            case memmap_item_kind::read:
                break;
            case memmap_item_kind::exactmap:
                // The administrator's map replaces the firmware's, and placement only sees the
                // firmware's: any slot it chose could lie outside the memory the kernel gets.
                memmap_exactmap = true;
                return;
            case memmap_item_kind::unreadable:
                // The rest of the option may be garbled from here on and is not read: any
                // range or limit among it would be dropped.
                if (next && *next)
                    memmap_unreadable = true;
                return;
        }
        if (!next)
            return;
        if (memmap_range_count >= MEMMAP_RANGE_MAX) {
            memmap_overflow = true;
            return;
        }
        item = next;
    }
}

void hugepage_option(const char* param, const char* value) {
    if (strcmp(param, "hugepagesz") == 0) {
        if (parse_size(value, nullptr) == GIGABYTE_PAGE) {
            if (gigabyte_page_size_set)
                boot_warn(MSG_HUGEPAGE_REPEATED);
            gigabyte_page_size_set = true;
        } else {
            gigabyte_page_size_set = false;
        }
    } else if (strcmp(param, "hugepages") == 0 && gigabyte_page_size_set) {
        gigabyte_page_budget = parse_unsigned(value, nullptr, 0);
    }
}

// "nopentium" and a size of 0 set no limit; the options after them are still read.
void mem_option(const char* value) {
    if (strcmp(value, "nopentium") != 0)
        lower_memory_limit(parse_size(value, nullptr));
}

void fill_fixed_avoided_ranges(const uint8_t* input_data, uint64_t output) {
    const boot_params* bp = current_boot_params;
    const uint64_t input = running_image_address(input_data);
    avoided_ranges[AVOID_DECOMPRESSOR] = {input, output + bp->boot_header.init_size - input};
    avoided_ranges[AVOID_RAMDISK] = {
        join_halves(bp->boot_header.ramdisk_image, bp->ramdisk_image_high),
        join_halves(bp->boot_header.ramdisk_size, bp->ramdisk_size_high)};
    const uint64_t cmdline = cmdline_address();
    if (cmdline)
        avoided_ranges[AVOID_CMDLINE] = {
            cmdline, strnlen(phys_as<const char>(cmdline), CMDLINE_READ_MAX) + 1};
    avoided_ranges[AVOID_BOOT_PARAMS] = {ptr_to_phys(bp), BOOT_PARAMS_SIZE};
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The physical address, or 0 when no slot qualifies.
uint64_t choose_physical_address(uint64_t output, uint64_t needed_size) {
    const uint64_t minimum =
        align_up(output < MINIMUM_ADDRESS_CAP ? output : MINIMUM_ADDRESS_CAP, SLOT_SIZE);
    if (minimum + needed_size > memory_limit)
        return 0;
    if (memmap_overflow || memmap_exactmap || memmap_unreadable) {
        if (memmap_overflow)
            console_write(MSG_MEMMAP_OVERFLOW);
        if (memmap_exactmap)
            console_write(MSG_MEMMAP_EXACTMAP);
        if (memmap_unreadable)
            console_write(MSG_MEMMAP_UNREADABLE);
        return 0;
    }
    collect_slot_areas(minimum, needed_size);
    const uint64_t address = slots_fetch_random();
    if (address < minimum || address + needed_size > memory_limit) {
        boot_warn(MSG_INVALID_PHYSICAL);
        return 0;
    }
    return address;
}

uint64_t choose_virtual_base(uint64_t needed_size) {
    const uint64_t r = draw_random_long("Virtual");
    const uint64_t slots = ((VIRTUAL_CHOICE_END - needed_size) >> 24) + 1;
    return ((r % slots) + 1) * SLOT_SIZE;
}

}  // namespace

void parse_placement_options(uint64_t cmdline) {
    const uint64_t len = strnlen(phys_as<const char>(cmdline), CMDLINE_READ_MAX);
    // split_next_token cuts the text in place, and the loader's command line must reach the
    // kernel proper unchanged: work on a copy.
    tmp_cmdline = static_cast<char*>(heap_alloc(static_cast<int32_t>(len + 1)));
    if (!tmp_cmdline)
        boot_fatal(MSG_TMP_CMDLINE_ALLOC);
    memcpy(tmp_cmdline, phys_as<const char>(cmdline), len);
    tmp_cmdline[len] = '\0';

    char* rest = skip_whitespace(tmp_cmdline);
    while (*rest) {
        char* param = nullptr;
        char* value = nullptr;
        rest = split_next_token(rest, &param, &value);
        if (!value) {
            if (strcmp(param, "--") == 0)
                break;
            continue;  // every option read here needs a value
        }
        if (strcmp(param, "memmap") == 0) {
            memmap_option(value);
        } else if (strstr(param, "hugepages")) {
            hugepage_option(param, value);
        } else if (strcmp(param, "mem") == 0) {
            mem_option(value);
        }
    }

    heap_free(tmp_cmdline);
    tmp_cmdline = nullptr;
}

void randomize_kernel_location(const uint8_t* input_data, uint64_t, uint64_t* output,
                               uint64_t needed_size, uint64_t* virt_base) {
    // Without a command line the flag reads as present (-1) too.
    if (cmdline_flag("nokaslr")) {
        boot_warn(KASLR_DISABLED_WARNING);
        return;
    }
    current_boot_params->boot_header.loadflags |= KASLR_FLAG;
    memory_limit = pgtable_l5_enabled ? MEMORY_LIMIT_5LEVEL : MEMORY_LIMIT_4LEVEL;

    fill_fixed_avoided_ranges(input_data, *output);
    const uint64_t cmdline = cmdline_address();
    if (cmdline)
        parse_placement_options(cmdline);
    immovable_count = collect_immovable_regions();

    const uint64_t address = choose_physical_address(*output, needed_size);
    if (address)
        *output = address;
    else
        boot_warn(MSG_PHYSICAL_DISABLED);

    *virt_base = choose_virtual_base(needed_size);
}
