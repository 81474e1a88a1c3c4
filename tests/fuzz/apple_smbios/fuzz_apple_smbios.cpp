// The SMBIOS string walk and the Apple firmware steps that read what the firmware hands over:
// the device-properties blob and its sizes, and the OS identification by the model name that
// the SMBIOS system record holds.
//
// Input: 1 byte flags (bit 0: the vendor is not exactly "Apple"; bit 1: the properties protocol
// is there; bit 2: SMBIOS is there; bit 3: the set-OS protocol is there; bit 4: the properties
// protocol has another version; bit 5: 32-bit firmware, with the 32-bit layouts of the
// properties and SMBIOS protocols and no set-OS protocol, and the record looked up through
// SMBIOS directly, as the properties step does not there), 1 byte set-OS version, 1 byte count of the room sizes that
// successive GetAll calls ask for (at most 8) and those sizes (4 bytes each, below 1 MiB), 2
// bytes record length, the SMBIOS system record (formatted area and strings), then the
// properties blob. The record lies at the start of exactly SMBIOS_RECORD_MAX bytes filled with
// non-NUL bytes, so a walk past that reach is reported; pool buffers are guarded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/apple_properties.h"
#include "efistub/efi_call.h"
#include "efistub/secure_boot.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"

namespace {

constexpr size_t RECORD_REACH = 0xffff;  // the walk's bound from the record's first byte

struct fake_properties {
    uint64_t version = APPLE_PROPERTIES_VERSION;
    efi_slot get = nullptr, set = nullptr, del = nullptr;
    efi_status(EFIAPI* get_all)(fake_properties* self, void* buffer, uint32_t* size);
    std::vector<uint8_t> blob;
    std::vector<uint32_t> needs;  // sizes asked for by successive calls with a buffer
    size_t calls = 0;
};

EFIAPI efi_status properties_get_all(fake_properties* self, void* buffer, uint32_t* size) {
    uint32_t need = uint32_t(self->blob.size());
    if (buffer && self->calls < self->needs.size()) need = self->needs[self->calls];
    self->calls += buffer ? 1 : 0;
    if (!buffer || *size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!self->blob.empty()) std::memcpy(buffer, self->blob.data(), self->blob.size());
    *size = uint32_t(self->blob.size());
    return EFI_SUCCESS;
}

struct fake_set_os {
    uint64_t version;
    efi_status(EFIAPI* set_os_version)(const char*);
    efi_status(EFIAPI* set_os_vendor)(const char*);
};
EFIAPI efi_status set_os_string(const char* s) { return s && std::strlen(s) < 64 ? EFI_SUCCESS : EFI_ABORTED; }

// The 32-bit layouts: the properties protocol with a 4-byte version, GetAll taking the protocol,
// the buffer's word and the size's word; SMBIOS GetNext writing a 4-byte record address.
struct properties32 {
    uint32_t version, get, set, del, get_all;
};

uint64_t properties_protocol32(fake_firmware& fw, fake_properties& props) {
    uint64_t addr = 0;
    auto* p = fw.place_object<properties32>(&addr);
    p->version = uint32_t(props.version);
    p->get_all = fw.add_fn32([&props](const uint32_t* w) {
        return efi_status_narrow(properties_get_all(
            &props, w[1] ? efi32_ptr(w[1]) : nullptr, static_cast<uint32_t*>(efi32_ptr(w[2]))));
    });
    return addr;
}

uint64_t smbios_protocol32(fake_firmware& fw, uint64_t record_addr) {
    uint64_t addr = 0;
    auto* p = fw.place_object<efi_smbios32>(&addr);
    p->get_next = fw.add_fn32([record_addr](const uint32_t* w) {
        auto* handle = static_cast<uint16_t*>(efi32_ptr(w[1]));
        const auto* type = static_cast<const uint8_t*>(efi32_ptr(w[2]));
        if (*handle != 0xfffe || *type != 1) return efi_status_narrow(EFI_NOT_FOUND);
        const uint32_t record = uint32_t(record_addr);
        std::memcpy(efi32_ptr(w[3]), &record, sizeof record);
        *handle = 1;
        return efi_status_narrow(EFI_SUCCESS);
    });
    return addr;
}

// Each string field of the formatted area: a string found ends within the reach.
void check_strings(const uint8_t* r) {
    for (unsigned field = 4; field < 8; field++) {
        const char* s = smbios_record_string(r, r + field);
        if (s && (reinterpret_cast<const uint8_t*>(s) < r ||
                  reinterpret_cast<const uint8_t*>(s) + std::strlen(s) >= r + RECORD_REACH))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const uint8_t set_os_version = in.take<uint8_t>();
    std::vector<uint32_t> needs(in.take<uint8_t>() % 9);
    for (uint32_t& n : needs) n = in.take<uint32_t>() % 0x100000;
    const std::vector<uint8_t> record_bytes = in.bytes(in.take<uint16_t>() % RECORD_REACH);
    {
        const bool is_64bit = !(flags & 32);
        fake_firmware_config config = firmware_of_width(is_64bit);
        config.vendor = (flags & 1) ? u"Apple Inc." : u"Apple";
        fake_firmware fw(config);
        fuzz::pool_guard guard(fw);
        auto* bp = phys_as<boot_params>(fw.place(sizeof(boot_params), 4096));
        bp->boot_header.setup_data = fw.place(16);

        fake_properties props;
        props.get_all = properties_get_all;
        props.version = (flags & 16) ? APPLE_PROPERTIES_VERSION + 1 : APPLE_PROPERTIES_VERSION;
        props.needs = needs;
        props.blob = in.rest();
        if (flags & 2)
            fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID,
                                is_64bit ? interface_of(props) : properties_protocol32(fw, props));

        fake_smbios smbios;
        std::vector<uint8_t>& record = smbios.records[1];
        record.assign(RECORD_REACH, 'A');
        if (!record_bytes.empty()) std::memcpy(record.data(), record_bytes.data(), record_bytes.size());
        // On 32-bit firmware the record must lie below 4 GiB: a guarded copy in its memory.
        fuzz::guarded_bytes record32(fw, is_64bit ? std::vector<uint8_t>() : record);
        if (flags & 4)
            fw.install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID,
                                is_64bit ? interface_of(smbios)
                                         : smbios_protocol32(fw, record32.address()));

        fake_set_os set_os{set_os_version, set_os_string, set_os_string};
        if ((flags & 8) && is_64bit)
            fw.install_protocol(nullptr, APPLE_SET_OS_PROTOCOL_GUID, interface_of(set_os));

        setup_apple_properties(bp);

        check_strings(record.data());
        if (!is_64bit && (flags & 4)) {
            const uint8_t* found = smbios_find_record(1);
            if (found != record32.pointer()) abort();
            check_strings(found);
        }
    }
    if (fuzz::firmware_failed()) abort();
    return 0;
}
