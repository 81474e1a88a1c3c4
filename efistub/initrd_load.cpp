// Initial RAM disk and file loading.
#include "efistub/initrd_load.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/efi_call_extra.h"
#include "efistub/measure.h"
#include "efistub/memory_map.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"

// Kept once found, for the rest of the boot; a failed look-up is tried again for the next file.
void *device_path_from_text_protocol;

namespace {

constexpr initrd_media_device_path initrd_media_path = {
    {EFI_DEVICE_PATH_MEDIA_TYPE, EFI_DEVICE_PATH_MEDIA_VENDOR, {20, 0}},
    INITRD_MEDIA_GUID,
    {EFI_DEVICE_PATH_END_TYPE, EFI_DEVICE_PATH_END_ENTIRE, {4, 0}},
};

constexpr efi_char16 INITRD_OPTION[] = u"initrd=";
constexpr uint64_t INITRD_OPTION_BYTES = 14;
static_assert(sizeof(INITRD_OPTION) == INITRD_OPTION_BYTES + 2);

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
// The largest total of loaded files that still rounds up to whole pages without wrapping.
constexpr uint64_t MAX_TOTAL = ~PAGE_MASK;

// ---- Protocol calls in either width ---------------------------------------------------------

efi_status load_file(void *lf2, efi_device_path *path, uint64_t *size, void *buffer)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_load_file2_64 *>(lf2);
        return p->load_file(p, path, 0, size, buffer);
    }
    auto *p = static_cast<efi_load_file2_32 *>(lf2);
    uint32_t size32 = uint32_t(*size);
    efi_status s = efi_call32(p->load_file, efi32_word(p), efi32_word(path), 0u,
                              efi32_word(&size32), buffer ? efi32_word(buffer) : 0u);
    *size = size32;
    return s;
}

efi_device_path *convert_text_to_device_path(void *protocol, const efi_char16 *text)
{
    if (firmware_is_64bit)
        return static_cast<efi_device_path_from_text64 *>(protocol)->convert_text_to_device_path(
            text);
    // The 32-bit form answers a pointer, not a status: the call returns it in the status word.
    auto *p = static_cast<efi_device_path_from_text32 *>(protocol);
    uint32_t path = call_firmware32(p->convert_text_to_device_path, efi32_word(text), 0, 0, 0, 0,
                                    0, 0, 0);
    return path ? static_cast<efi_device_path *>(efi32_ptr(path)) : nullptr;
}

efi_status open_volume(void *fs, void **root)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_simple_file_system64 *>(fs);
        return p->open_volume(p, reinterpret_cast<efi_file64 **>(root));
    }
    auto *p = static_cast<efi_simple_file_system32 *>(fs);
    uint32_t root32 = 0;
    efi_status s = efi_call32(p->open_volume, efi32_word(p), efi32_word(&root32));
    *root = root32 ? efi32_ptr(root32) : nullptr;
    return s;
}

efi_status file_open(void *dir, void **file, const efi_char16 *name)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_file64 *>(dir);
        return p->open(p, reinterpret_cast<efi_file64 **>(file), name, EFI_FILE_MODE_READ, 0);
    }
    auto *p = static_cast<efi_file32 *>(dir);
    uint32_t file32 = 0;
    efi_status s = efi_call32(p->open, efi32_word(p), efi32_word(&file32), efi32_word(name),
                              efi_lo(EFI_FILE_MODE_READ), efi_hi(EFI_FILE_MODE_READ), 0u, 0u);
    *file = file32 ? efi32_ptr(file32) : nullptr;
    return s;
}

void file_close(void *file)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_file64 *>(file);
        p->close(p);
        return;
    }
    auto *p = static_cast<efi_file32 *>(file);
    efi_call32(p->close, efi32_word(p));
}

efi_status file_get_info(void *file, uint64_t *size, void *buffer)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_file64 *>(file);
        return p->get_info(p, &EFI_FILE_INFO_ID, size, buffer);
    }
    auto *p = static_cast<efi_file32 *>(file);
    uint32_t size32 = uint32_t(*size);
    efi_status s = efi_call32(p->get_info, efi32_word(p), efi32_word(&EFI_FILE_INFO_ID),
                              efi32_word(&size32), efi32_word(buffer));
    *size = size32;
    return s;
}

efi_status file_read(void *file, uint64_t *size, void *buffer)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_file64 *>(file);
        return p->read(p, size, buffer);
    }
    auto *p = static_cast<efi_file32 *>(file);
    uint32_t size32 = uint32_t(*size);
    efi_status s = efi_call32(p->read, efi32_word(p), efi32_word(&size32), efi32_word(buffer));
    *size = size32;
    return s;
}

// ---- The loaded image's fields --------------------------------------------------------------

struct loaded_image_view {
    const void *options;
    uint32_t options_size;
    efi_handle device_handle;
};

loaded_image_view read_loaded_image(const void *loaded_image)
{
    if (firmware_is_64bit) {
        const auto *li = static_cast<const efi_loaded_image64 *>(loaded_image);
        return {li->load_options, li->load_options_size, li->device_handle};
    }
    const auto *li = static_cast<const efi_loaded_image32 *>(loaded_image);
    return {li->load_options ? efi32_ptr(li->load_options) : nullptr, li->load_options_size,
            reinterpret_cast<efi_handle>(uintptr_t(li->device_handle))};
}

// ---- Finding the names ----------------------------------------------------------------------

uint16_t unit_at(const void *options, uint64_t i)
{
    uint16_t u;
    memcpy(&u, static_cast<const uint8_t *>(options) + 2 * i, 2);
    return u;
}

// The position of the first option name at or after *pos with at least one unit behind it.
bool find_option(const void *options, uint64_t units, const efi_char16 *name,
                 uint64_t name_units, uint64_t *pos)
{
    for (uint64_t i = *pos; i + name_units < units; i++) {
        if (!bytes_differ(static_cast<const uint8_t *>(options) + 2 * i, name, 2 * name_units)) {
            *pos = i;
            return true;
        }
    }
    return false;
}

// Copies the file name that starts at *pos into name (NUL-terminated) and moves *pos behind it
// and behind the delimiter that ended it.
void copy_file_name(const void *options, uint64_t units, uint64_t *pos, efi_char16 *name)
{
    uint64_t i = *pos;
    while (i < units && (unit_at(options, i) == '/' || unit_at(options, i) == '\\'))
        i++;
    unsigned n = 0;
    while (i < units && n < FILE_NAME_UNITS - 1) {
        const uint16_t u = unit_at(options, i);
        if (u == 0 || u == '\n' || u == ' ')
            break;
        name[n++] = u;
        i++;
    }
    name[n] = 0;
    if (i < units && n < FILE_NAME_UNITS - 1)
        i++; // the delimiter
    *pos = i;
}

// ---- Opening a file's volume ----------------------------------------------------------------

// A device path names the volume: the route ends with the volume's root and the node's path text
// as the file name. EFI_UNSUPPORTED or EFI_NOT_FOUND send the caller to the image's own volume.
efi_status open_named_volume(efi_char16 *name, void **root)
{
    if (!device_path_from_text_protocol &&
        efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                            &device_path_from_text_protocol) != EFI_SUCCESS) {
        device_path_from_text_protocol = nullptr;
        return EFI_UNSUPPORTED;
    }
    // The converted path stays allocated: the file name is read out of it below, and its few
    // bytes of pool are boot-services memory that the kernel reclaims.
    efi_device_path *path = convert_text_to_device_path(device_path_from_text_protocol, name);
    if (!path)
        return EFI_NOT_FOUND;
    efi_handle handle = nullptr;
    void *fs = nullptr;
    if (efi_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) !=
            EFI_SUCCESS ||
        efi_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    if (path->type != EFI_DEVICE_PATH_MEDIA_TYPE ||
        path->sub_type != EFI_DEVICE_PATH_MEDIA_FILE_PATH) {
        stub_log("\x01" "4WARNING: Unexpected device path node type: (%x, %x)\n", path->type,
                 path->sub_type);
        return EFI_LOAD_ERROR;
    }
    const uint16_t node_len = uint16_t(path->length[0] | path->length[1] << 8);
    const uint64_t text_units = node_len >= 4 ? (node_len - 4) / 2 : 0;
    const void *text = path + 1;
    unsigned n = 0;
    while (n < text_units && n < FILE_NAME_UNITS - 1 && unit_at(text, n) != 0) {
        name[n] = unit_at(text, n);
        n++;
    }
    name[n] = 0;

    efi_status status = open_volume(fs, root);
    if (status != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to open volume\n");
    return status;
}

efi_status open_image_volume(efi_handle device_handle, void **root)
{
    void *fs = nullptr;
    efi_status status =
        efi_handle_protocol(device_handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = open_volume(fs, root);
    if (status != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to open volume\n");
    return status;
}

uint64_t round_up_page(uint64_t n) { return (n + PAGE_MASK) & ~PAGE_MASK; }

// Pages for size bytes, below the soft limit first when it is the lower one.
efi_status alloc_buffer(uint64_t size, uint64_t *addr, uint64_t soft_limit, uint64_t hard_limit)
{
    if (soft_limit < hard_limit) {
        efi_status status = alloc_pages_below(size, addr, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, addr, hard_limit);
}

// Reads size bytes of file to dest in chunks.
efi_status read_whole_file(void *file, uint64_t size, uint8_t *dest)
{
    const uint64_t chunk = stub_opt_nochunk ? size : FILE_READ_CHUNK;
    while (size > 0) {
        uint64_t n = size < chunk ? size : chunk;
        efi_status status = file_read(file, &n, dest);
        if (status != EFI_SUCCESS)
            return status;
        // A read that makes no progress before the reported size would loop for ever.
        if (n == 0 || n > size)
            return EFI_LOAD_ERROR;
        dest += n;
        size -= n;
    }
    return EFI_SUCCESS;
}

efi_status fail_initrd(efi_status status)
{
    stub_log("\x01" "3ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

} // namespace

efi_status load_option_files(void *loaded_image, const efi_char16 *option_name,
                             uint64_t name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                             uint64_t *load_addr, uint64_t *load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;

    loaded_image_view li = read_loaded_image(loaded_image);
    load_option_fixup(&li.options, &li.options_size);
    const uint64_t units = li.options ? li.options_size / 2 : 0;
    const uint64_t name_units = name_bytes / 2;

    uint64_t total = 0;
    uint64_t buffer = 0;
    uint64_t pos = 0;
    efi_char16 name[FILE_NAME_UNITS];
    alignas(8) uint8_t info[FILE_INFO_BUFFER_SIZE];

    while (find_option(li.options, units, option_name, name_units, &pos)) {
        pos += name_units;
        copy_file_name(li.options, units, &pos, name);

        void *root = nullptr;
        efi_status status = open_named_volume(name, &root);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND)
            status = open_image_volume(li.device_handle, &root);
        if (status != EFI_SUCCESS) {
            free_pages_range(total, buffer);
            return status;
        }

        for (efi_char16 *c = name; *c; c++)
            if (*c == '/')
                *c = '\\';
        void *file = nullptr;
        status = file_open(root, &file, name);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "3ERROR: Failed to open file: %ls\n", name);
            file_close(root);
            free_pages_range(total, buffer);
            return status;
        }

        uint64_t info_size = FILE_INFO_BUFFER_SIZE;
        status = file_get_info(file, &info_size, info);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "3ERROR: Failed to get file info\n");
            file_close(file);
            file_close(root);
            free_pages_range(total, buffer);
            return status;
        }
        uint64_t file_size;
        memcpy(&file_size, info + offsetof(efi_file_info, file_size), sizeof(file_size));

        // The file system's FileSize is outside input: a total that would pass the last whole
        // page of the address space would wrap, and no memory can hold it anyway.
        const bool too_large = file_size > MAX_TOTAL - total;
        const uint64_t new_total = total + file_size;
        if (too_large || round_up_page(new_total) > round_up_page(total)) {
            uint64_t grown = 0;
            status = too_large ? EFI_OUT_OF_RESOURCES
                               : alloc_buffer(new_total, &grown, soft_limit, hard_limit);
            if (status != EFI_SUCCESS) {
                stub_log("\x01" "3ERROR: Failed to allocate memory for files\n");
                file_close(file);
                file_close(root);
                free_pages_range(total, buffer);
                return status;
            }
            if (total)
                memcpy(phys_to_ptr(grown), phys_to_ptr(buffer), total);
            free_pages_range(total, buffer);
            buffer = grown;
        }

        status = read_whole_file(file, file_size, phys_as<uint8_t>(buffer + total));
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "3ERROR: Failed to read file\n");
            file_close(file);
            file_close(root);
            free_pages_range(new_total, buffer);
            return status;
        }
        file_close(file);
        file_close(root);
        total = new_total;
    }

    *load_addr = buffer;
    *load_size = total;
    return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

efi_status initrd_load(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_table **table_out)
{
    if (stub_opt_noinitrd)
        return EFI_SUCCESS;

    uint64_t base = 0, size = 0;
    // Bytes the RAM disk's pages were allocated for: a LoadFile2 load may answer a smaller size
    // than its size query did, and a later failure must release every page all the same.
    uint64_t allocated = 0;
    efi_device_path *path = const_cast<efi_device_path *>(&initrd_media_path.vendor);
    efi_handle handle = nullptr;
    void *lf2 = nullptr;
    efi_status status = efi_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status == EFI_SUCCESS)
        status = efi_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2);
    if (status == EFI_SUCCESS) {
        // A size query: only "buffer too small" tells the size.
        if (load_file(lf2, path, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
            return fail_initrd(EFI_LOAD_ERROR);
        status = alloc_pages_below(size, &base, hard_limit);
    }

    if (status == EFI_SUCCESS) {
        allocated = size;
        if (load_file(lf2, path, &size, phys_to_ptr(base)) != EFI_SUCCESS) {
            free_pages_range(allocated, base);
            return fail_initrd(EFI_LOAD_ERROR);
        }
        stub_log("\x01" "6Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");
    } else if (status == EFI_NOT_FOUND) {
        // No loader offers the RAM disk: try the files the load options name.
        if (!loaded_image)
            return EFI_SUCCESS;
        status = load_option_files(loaded_image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit,
                                   hard_limit, &base, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return fail_initrd(status);
        allocated = size;
        stub_log("\x01" "6Loaded initrd from command line option\n");
    } else {
        return fail_initrd(status);
    }

    if (size != 0 && measure_tagged_data(base, size, MEASURE_EVENT_INITRD) == EFI_SUCCESS)
        stub_log("\x01" "6Measured initrd data into PCR 9\n");

    void *pool = nullptr;
    status = efi_allocate_pool(EFI_LOADER_DATA, sizeof(initrd_table), &pool);
    if (status != EFI_SUCCESS) {
        free_pages_range(allocated, base);
        return fail_initrd(status);
    }
    auto *table = static_cast<initrd_table *>(pool);
    table->base = base;
    table->size = size;
    status = efi_install_configuration_table(&INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        efi_free_pool(table);
        free_pages_range(allocated, base);
        return fail_initrd(status);
    }
    if (table_out)
        *table_out = table;
    return EFI_SUCCESS;
}
