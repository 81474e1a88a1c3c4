// Apple device properties and OS identification.
#include "efistub/apple_properties.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "efistub/efi_call.h"
#include "efistub/pci_rom.h"
#include "efistub/secure_boot.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

constexpr efi_char16 APPLE_VENDOR[] = u"Apple";
static_assert(sizeof(APPLE_VENDOR) == 12);

// Models that are told which OS is starting.
constexpr char apple_set_os_models[][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr unsigned SMBIOS_SYSTEM_PRODUCT_NAME = 5;

// Device-properties protocol: version, then GetAll at 0x20 (64-bit) or 0x10 (32-bit).
struct apple_properties64 {
    uint64_t version;
    efi_slot get;
    efi_slot set;
    efi_slot del;
    efi_status(EFIAPI *get_all)(apple_properties64 *self, void *buffer, uint32_t *size);
};
static_assert(offsetof(apple_properties64, get_all) == 0x20);

struct apple_properties32 {
    uint32_t version;
    efi32_addr get;
    efi32_addr set;
    efi32_addr del;
    efi32_addr get_all;
};
static_assert(offsetof(apple_properties32, get_all) == 0x10);

// OS identification protocol (64-bit firmware only).
struct apple_set_os64 {
    uint64_t version;
    efi_status(EFIAPI *set_os_version)(const char *version);
    efi_status(EFIAPI *set_os_vendor)(const char *vendor);
};
static_assert(offsetof(apple_set_os64, set_os_version) == 0x08);
static_assert(offsetof(apple_set_os64, set_os_vendor) == 0x10);

uint64_t properties_version(const void *protocol)
{
    if (firmware_is_64bit)
        return static_cast<const apple_properties64 *>(protocol)->version;
    return static_cast<const apple_properties32 *>(protocol)->version;
}

efi_status properties_get_all(void *protocol, void *buffer, uint32_t *size)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<apple_properties64 *>(protocol);
        return p->get_all(p, buffer, size);
    }
    auto *p = static_cast<apple_properties32 *>(protocol);
    return efi_call32(p->get_all, efi32_word(p), buffer ? efi32_word(buffer) : 0u,
                      efi32_word(size));
}

void append_properties(boot_params *bp, void *protocol)
{
    if (properties_version(protocol) != APPLE_PROPERTIES_VERSION) {
        stub_log("\x01" "3ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    properties_get_all(protocol, nullptr, &size);
    if (size == 0)
        return;

    setup_data *node;
    efi_status status;
    unsigned rounds = 0;
    do {
        // Each round means the blob grew since the last call; a firmware that still asks for
        // more room after this many rounds would keep the stub allocating for ever, and its
        // blob is left out like one that could not be read.
        if (rounds++ == APPLE_PROPERTIES_GET_ALL_ROUNDS)
            return;
        void *buffer = nullptr;
        if (efi_allocate_pool(EFI_LOADER_DATA, uint64_t(size) + sizeof(setup_data), &buffer) !=
            EFI_SUCCESS) {
            stub_log("\x01" "3ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        node = static_cast<setup_data *>(buffer);
        status = properties_get_all(protocol, node + 1, &size);
        if (status == EFI_BUFFER_TOO_SMALL)
            efi_free_pool(node); // size now holds the larger need
    } while (status == EFI_BUFFER_TOO_SMALL);
    if (status != EFI_SUCCESS) {
        // The firmware filled nothing, and the size it reported need not fit the allocation.
        efi_free_pool(node);
        return;
    }

    node->next = 0;
    node->type = setup_type::apple_properties_record;
    node->len = size;
    setup_data_append(bp, setup_data_tail(bp), node);
}

bool model_wants_set_os()
{
    const uint8_t *record = smbios_find_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record)
        return false;
    const char *name = smbios_record_string(record, record + SMBIOS_SYSTEM_PRODUCT_NAME);
    if (!name)
        return false;
    for (const char *model : apple_set_os_models)
        if (strcmp(name, model) == 0)
            return true;
    return false;
}

void identify_os()
{
    void *protocol = nullptr;
    if (efi_locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS)
        return;
    auto *set_os = static_cast<apple_set_os64 *>(protocol);
    if (set_os->version >= 2 && set_os->set_os_vendor("Apple Inc.") != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to set OS vendor via apple_set_os\n");
    if (set_os->version >= 1 && set_os->set_os_version("Mac OS X 10.9") != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to set OS version via apple_set_os\n");
}

} // namespace

bool firmware_vendor_is_apple()
{
    const void *vendor;
    if (firmware_is_64bit)
        vendor = efi_st64()->firmware_vendor;
    else if (uint32_t v = efi_st32()->firmware_vendor)
        vendor = efi32_ptr(v);
    else
        vendor = nullptr;
    return vendor && !bytes_differ(vendor, APPLE_VENDOR, sizeof(APPLE_VENDOR));
}

void setup_apple_properties(boot_params *bp)
{
    if (!firmware_vendor_is_apple())
        return;

    void *protocol = nullptr;
    if (efi_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, nullptr, &protocol) == EFI_SUCCESS)
        append_properties(bp, protocol);
    else if (!firmware_is_64bit)
        return;

    // The OS identification protocol is only called on 64-bit firmware.
    if (firmware_is_64bit && model_wants_set_os())
        identify_os();
}
