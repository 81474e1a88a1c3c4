// Secure Boot state and SMBIOS look-up.
#include "efistub/secure_boot.h"

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_call.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

constexpr efi_char16 SECURE_BOOT_NAME[] = u"SecureBoot";
constexpr efi_char16 SETUP_MODE_NAME[] = u"SetupMode";
constexpr efi_char16 MOK_SB_STATE_NAME[] = u"MokSBStateRT";

// Starts a GetNext walk at the beginning of the table.
constexpr uint16_t SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// No record with its strings needs more than the 65535 bytes that a whole table can hold when
// its length is a 16-bit field; the firmware's strings are read no further than that.
constexpr size_t SMBIOS_RECORD_MAX = 0xffff;

// The NUL that ends the string at s, or null when there is none before reach.
const char *string_end(const char *s, const char *reach)
{
    while (s < reach && *s)
        s++;
    return s < reach ? s : nullptr;
}

// Each variable is a single byte; one of another size reads as a failure.
efi_status read_byte_variable(const efi_char16 *name, const efi_guid *vendor,
                              uint32_t *attributes, uint8_t *value)
{
    uint64_t size = 1;
    return read_firmware_variable(name, vendor, attributes, &size, value);
}

} // namespace

efi_status read_firmware_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t *attributes, uint64_t *size, void *data)
{
    return efi_get_variable(name, vendor, attributes, size, data);
}

uint8_t secure_boot_state()
{
    uint8_t secure_boot = 0;
    efi_status status = read_byte_variable(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE_GUID, nullptr,
                                           &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_INDETERMINATE;
    }

    // A failed read leaves the byte at 0: not in setup mode.
    uint8_t setup_mode = 0;
    read_byte_variable(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return SECURE_BOOT_DISABLED;

    // A shim that was told to stop verifying publishes a volatile 1; a non-volatile variable of
    // that name could have been planted from the OS and is not trusted.
    uint8_t mok_state = 0;
    uint32_t attributes = 0;
    status = read_byte_variable(MOK_SB_STATE_NAME, &SHIM_VARIABLE_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    stub_log("\x01" "6UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

const uint8_t *smbios_find_record(uint8_t type)
{
    void *protocol = nullptr;
    if (efi_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS)
        return nullptr;

    uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
    uint8_t wanted = type;
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_smbios64 *>(protocol);
        void *record = nullptr;
        if (p->get_next(p, &handle, &wanted, &record, nullptr) != EFI_SUCCESS)
            return nullptr;
        return static_cast<const uint8_t *>(record);
    }
    auto *p = static_cast<efi_smbios32 *>(protocol);
    uint32_t record = 0;
    if (efi_call32(p->get_next, efi32_word(p), efi32_word(&handle), efi32_word(&wanted),
                   efi32_word(&record), 0u) != EFI_SUCCESS)
        return nullptr;
    return record ? efi32_as<const uint8_t>(record) : nullptr;
}

const char *smbios_record_string(const uint8_t *record, const uint8_t *field)
{
    if (!record)
        return nullptr;
    const uint8_t number = *field;
    if (number == 0)
        return nullptr;
    // The strings start right after the formatted area, whose length is byte 1.
    const char *s = reinterpret_cast<const char *>(record + record[1]);
    const char *reach = reinterpret_cast<const char *>(record) + SMBIOS_RECORD_MAX;
    for (unsigned i = 1; i < number; i++) {
        const char *nul = string_end(s, reach);
        if (!nul || nul == s) // no end in reach, or the second NUL that ends the string area
            return nullptr;
        s = nul + 1;
    }
    return string_end(s, reach) ? s : nullptr;
}
