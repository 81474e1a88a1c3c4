// efi_stub_entry: the firmware road from the system-table check to the jump into the kernel, as
// a list of steps; and the stub's shared state.
#include <cstdarg>

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/cmdline_tokens.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/exit_boot.h"
#include "efistub/five_level.h"
#include "efistub/kernel_placement.h"
#include "efistub/memory_map.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/vsnprintf.h"
#include "efistub/stub_services.h"
#include "efistub/stub_state.h"

extern "C" {
void* stub_loaded_image;
void* dxe_services_table;
void* memory_attribute_protocol;
const char* memory_option_found;
}

const char memory_option_words[MEMORY_OPTION_WORDS][MEMORY_OPTION_WORD_SIZE] = {
    "mem=", "memmap=", "hugepages="};

namespace {
constexpr uint64_t NO_LIMIT = ~uint64_t(0);
constexpr size_t FATAL_BUFFER_SIZE = 1024;
// FirmwareVendor of Apple firmware, compared with its terminating NUL (12 bytes).
constexpr char16_t APPLE_VENDOR[] = u"Apple";

char fatal_buffer[FATAL_BUFFER_SIZE];

[[noreturn]] void fail(efi_handle image_handle, efi_status status) {
    stub_log("\x01" "3ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(image_handle, status);
}

bool firmware_is_apple() {
    const efi_char16* vendor = firmware_vendor();
    return vendor && bytes_differ(vendor, APPLE_VENDOR, sizeof APPLE_VENDOR) == 0;
}
}  // namespace

const efi_char16* firmware_vendor() {
    if (firmware_is_64bit) return efi_st64()->firmware_vendor;
    const efi32_addr vendor = efi_st32()->firmware_vendor;
    return vendor ? efi32_as<const efi_char16>(vendor) : nullptr;
}

uint32_t firmware_revision() {
    return static_cast<const efi_table_header*>(firmware_system_table)->revision;
}

void free_pool_if_set(void* slot) {
    void* pointer = *static_cast<void**>(slot);
    if (pointer) efi_free_pool(pointer);
}

void exit_to_firmware(efi_handle image_handle, efi_status status) {
    efi_exit(image_handle, status);
    // The firmware's interrupt state stays as it was: the halt loop does not disable them.
    cpu_halt_loop();
}

void fatal_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(fatal_buffer, sizeof fatal_buffer, format, args);
    va_end(args);
    const size_t len = strlen(fatal_buffer);
    if (len > 0 && fatal_buffer[len - 1] == '\n') fatal_buffer[len - 1] = '\0';
    boot_fatal(fatal_buffer);
}

efi_status build_boot_params(efi_handle image_handle, boot_params** out) {
    efi_status status =
        efi_handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded_image);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return status;
    }

    uint64_t page = 0;
    status = alloc_pages_below(BOOT_PARAMS_SIZE, &page, NO_LIMIT);
    if (status != EFI_SUCCESS) return status;
    auto* bp = phys_as<boot_params>(page);
    memset(bp, 0, BOOT_PARAMS_SIZE);
    bp->boot_header.root_flags = STUB_ROOT_FLAGS;
    bp->boot_header.vid_mode = VID_MODE_NORMAL;
    bp->boot_header.type_of_loader = STUB_TYPE_OF_LOADER;
    bp->boot_header.initrd_addr_max = STUB_INITRD_ADDR_MAX;

    const char* cmdline = load_options_to_cmdline(stub_loaded_image);
    if (!cmdline) {
        free_pages_range(BOOT_PARAMS_SIZE, page);
        return EFI_OUT_OF_RESOURCES;
    }
    const uint64_t address = ptr_to_phys(cmdline);
    bp->boot_header.cmd_line_ptr = uint32_t(address);
    bp->cmd_line_ptr_high = uint32_t(address >> 32);
    *out = bp;
    return EFI_SUCCESS;
}

void find_dxe_services() {
    dxe_services_table = find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services_table &&
        static_cast<const efi_table_header*>(dxe_services_table)->signature !=
            DXE_SERVICES_TABLE_SIGNATURE) {
        stub_log("\x01" "4WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_table = nullptr;
    }
}

void find_memory_attribute_protocol() {
    // Absent on most firmware; the pointer then stays null, whatever the status says.
    efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memory_attribute_protocol);
}

const char* boot_params_cmdline(const boot_params* bp) {
    const uint64_t address = uint64_t(bp->cmd_line_ptr_high) << 32 | bp->boot_header.cmd_line_ptr;
    return address ? phys_as<const char>(address) : nullptr;
}

namespace {
// Whether text at `at` starts a token of `line` as the decompressor's token reader sees it: at
// the start of the line or after white space, or behind one double quote that itself stands
// there, since the reader steps over the quote that opens a token ("memmap=1G$64M" in quotes
// is the option memmap). The stub must see every memory option the decompressor would honour;
// seeing one it would not (after "--", inside a quoted value) only costs the physical
// randomisation.
bool starts_token(const char* line, const char* at) {
    if (at == line || char_is_space(at[-1])) return true;
    const char* quote = at - 1;
    return *quote == '"' && (quote == line || char_is_space(quote[-1]));
}
}  // namespace

const char* find_memory_option(const char* cmdline) {
    if (!cmdline) return nullptr;
    for (const char* word : memory_option_words) {
        // An occurrence inside another option's name or value ("nomem=1", "efi_fake_mem=")
        // does not count, but must not hide a real one further on either.
        for (const char* hit = strstr(cmdline, word); hit; hit = strstr(hit + 1, word))
            if (starts_token(cmdline, hit)) return word;
    }
    return nullptr;
}

void scrub_handed_over_page(boot_params* bp) {
    if (bp->sentinel_byte == 0) return;
    scrub_boot_params(bp);
    // The scrub keeps the BIOS disk records for the loader road, where the setup code's disk
    // probe fills them. No such probe runs on the firmware roads: here they are the image's own
    // bytes (0xff in both counts, setup code in the records), which the kernel would take for
    // 255 disks and 255 signatures.
    bp->disk_info_count = 0;
    bp->mbr_signature_count = 0;
    memset(bp->mbr_signatures, 0, sizeof bp->mbr_signatures);
    memset(bp->disk_info, 0, sizeof bp->disk_info);
}

void store_ramdisk(boot_params* bp, uint64_t base, uint64_t size) {
    if (size == 0) return;
    bp->boot_header.ramdisk_image = uint32_t(base);
    bp->ramdisk_image_high = uint32_t(base >> 32);
    bp->boot_header.ramdisk_size = uint32_t(size);
    bp->ramdisk_size_high = uint32_t(size >> 32);
}

extern "C" void efi_stub_entry(efi_handle image_handle, void* system_table, boot_params* bp) {
    firmware_system_table = system_table;
    if (static_cast<const efi_table_header*>(system_table)->signature !=
        EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    efi_status status;
    if (bp) {
        // Some loaders copy the image's opening sectors whole instead of only its header: the
        // image's own bytes then stand in fields the loader never set (a RAM disk size's high
        // half, say). Its sentinel byte tells; clear them before anything reads the page.
        scrub_handed_over_page(bp);
    } else {
        status = build_boot_params(image_handle, &bp);
        if (status != EFI_SUCCESS) exit_to_firmware(image_handle, status);
    }

    find_dxe_services();
    find_memory_attribute_protocol();

    status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: efi_setup_5level_paging() failed!\n");
        fail(image_handle, status);
    }

    // A hand-over loader may give no command line at all: the road then reads none.
    const char* cmdline = boot_params_cmdline(bp);
    memory_option_found = find_memory_option(cmdline);

    status = parse_stub_options(cmdline);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to parse options\n");
        fail(image_handle, status);
    }
    if (stub_opt_mem_encrypt > 0) bp->boot_header.xloadflags |= XLF_MEM_ENCRYPTION;

    // Before placement: its random draw hashes this page.
    current_boot_params = bp;

    placed_kernel kernel;
    status = place_and_unpack_kernel(bp, &kernel);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to decompress kernel\n");
        fail(image_handle, status);
    }

    initrd_table* initrd = nullptr;
    status = initrd_load(stub_loaded_image, bp->boot_header.initrd_addr_max, NO_LIMIT, &initrd);
    if (status != EFI_SUCCESS) fail(image_handle, status);
    if (initrd) store_ramdisk(bp, initrd->base, initrd->size);

    // A value outside the known states is not a loader's answer (a copied image byte reads
    // 0xff here): ask the firmware then too.
    if (bp->secure_boot_mode == SECURE_BOOT_UNSET || bp->secure_boot_mode > SECURE_BOOT_ENABLED)
        bp->secure_boot_mode = secure_boot_state();

    install_random_seed();
    install_tpm_event_log();

    memset(&bp->display_info, 0, sizeof bp->display_info);
    setup_graphics_output(&bp->display_info);

    setup_pci_option_roms(bp);
    if (firmware_is_apple()) setup_apple_properties(bp);

    status = exit_boot(bp, image_handle);
    if (status != EFI_SUCCESS) {
        // Boot services are gone when the E820 table overflowed: no message, no Exit.
        if (boot_services_have_ended()) cpu_halt_loop();
        stub_log("\x01" "3ERROR: exit_boot() failed!\n");
        fail(image_handle, status);
    }

    efi_apply_paging_level();
    enter_kernel(kernel.output + kernel.entry_offset, bp);
}
