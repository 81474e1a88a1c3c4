// The stub's load options through to the command line, the stub options read from it, and the
// "initrd=" files they name, on fake firmware of either width.
//
// Input: 1 byte flags (bit 0: a device-path-from-text protocol is offered; bit 1: the firmware
// is 32-bit), then with bit 0 the last node of the device path that the text "vol:x" converts
// to: 1 byte type, 1 byte sub-type, 2 bytes length N, and the node's other N - 4 bytes (zeros
// past the input's end; none when N < 4); then the load options exactly as the firmware hands
// them over (UTF-16 text, or an EFI_LOAD_OPTION descriptor, any length). They sit in firmware
// memory between poisoned bytes, and every pool buffer's slack is poisoned, so reading past the
// options or writing past the command line is reported. The image's volume holds a few small
// files that "initrd=" may name; the path of "vol:x" starts with a node that names a second
// volume, so a file path node at its end opens a file there. At 32-bit width the same volumes,
// the text conversion and LocateDevicePath answer through 32-bit protocol layouts and argument
// words. Every file handle opened must be closed again, at either width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efistub/initrd_load.h"
#include "efistub/memory_map.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fakes/sim_memory.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"

namespace {

// The text conversion of 32-bit firmware: each known text answers the address of its path
// (which the stub reads in place), any other text no path.
uint64_t device_path_from_text32(fake_firmware& fw,
                                 const std::map<std::u16string, uint32_t>& paths) {
    uint64_t addr = 0;
    auto* p = fw.place_object<efi_device_path_from_text32>(&addr);
    p->convert_text_to_device_path = fw.add_fn32([&paths](const uint32_t* w) {
        const auto it = paths.find(static_cast<const char16_t*>(efi32_ptr(w[0])));
        return it == paths.end() ? uint32_t{0} : it->second;
    });
    return addr;
}

void reset_options() {
    stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_no5lvl = stub_opt_nochunk = 0;
    stub_opt_disable_pci_dma = 0;
    stub_opt_mem_encrypt = 0;
    stub_log_threshold = 5;
    device_path_from_text_protocol = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const bool dpft_offered = flags & 1, is_64bit = !(flags & 2);
    // The named volume's device node, then the input's node, then the end node.
    const std::vector<uint8_t> volume_node = {1, 4, 8, 0, 0xaa, 0xbb, 0xcc, 0xdd};
    std::vector<uint8_t> named_path = volume_node;
    if (dpft_offered) {
        const std::vector<uint8_t> head = in.bytes(4);
        named_path.insert(named_path.end(), head.begin(), head.end());
        named_path.resize(volume_node.size() + 4);
        const uint16_t length = uint16_t(named_path[10] | named_path[11] << 8);
        if (length > 4) {
            const std::vector<uint8_t> body = in.bytes(length - 4u);
            named_path.insert(named_path.end(), body.begin(), body.end());
            named_path.resize(volume_node.size() + length);
        }
        named_path.insert(named_path.end(), {0x7f, 0xff, 4, 0});
    }
    reset_options();
    {
        fake_firmware fw(firmware_of_width(is_64bit));
        fake_boot_extras extras;
        if (is_64bit) extras.install();
        fuzz::pool_guard guard(fw);
        fake_volume volume, named;
        volume.files[u"initrd"] = {1, 2, 3};
        volume.files[u"\\boot\\initrd.img"] = std::vector<uint8_t>(5000, 0x5a);
        volume.files[u"a"] = {};
        named.files[u"\\x.img"] = {4, 5, 6, 7};
        fake_device_path_from_text dpft;
        efi_handle device = nullptr;
        if (is_64bit) {
            if (dpft_offered) {
                dpft.paths[u"PciRoot(0x0)"] = {0x7f, 0xff, 4, 0};
                dpft.paths[u"vol:x"] = named_path;
                fw.install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                                    interface_of(dpft));
                const efi_handle named_handle = fw.install_protocol(
                    nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, interface_of(named));
                extras.paths.push_back(
                    {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume_node, named_handle});
            }
            device = fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                         interface_of(volume));
        }
        // The 32-bit forms of the same: the converted paths sit in firmware memory between
        // poisoned bytes, and LocateDevicePath matches the named volume's node at the front of
        // the one path that starts with it.
        std::optional<fake_volume32> volume_32, named_32;
        fuzz::guarded_bytes other_path(fw, {0x7f, 0xff, 4, 0}), vol_path(fw, named_path);
        std::map<std::u16string, uint32_t> paths32;
        efi_handle named_handle_32 = nullptr;
        if (!is_64bit) {
            volume_32.emplace(fw, volume);
            named_32.emplace(fw, named);
            if (dpft_offered) {
                paths32[u"PciRoot(0x0)"] = uint32_t(other_path.address());
                paths32[u"vol:x"] = uint32_t(vol_path.address());
                fw.install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                                    device_path_from_text32(fw, paths32));
                named_handle_32 = fw.install_protocol(
                    nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, named_32->interface());
            }
            auto* bs = phys_as<efi_boot_services32>(
                static_cast<efi_system_table32*>(fw.system_table())->boot_services);
            bs->locate_device_path = fw.add_fn32([&](const uint32_t* w) {
                uint32_t path = 0;
                std::memcpy(&path, efi32_ptr(w[1]), 4);
                efi_guid guid;
                std::memcpy(&guid, efi32_ptr(w[0]), sizeof guid);
                if (!named_handle_32 ||
                    !efi_guid_equal(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) ||
                    path != vol_path.address())
                    return efi_status_narrow(EFI_NOT_FOUND);
                path += uint32_t(volume_node.size());
                const uint32_t handle = uint32_t(uintptr_t(named_handle_32));
                std::memcpy(efi32_ptr(w[1]), &path, 4);
                std::memcpy(efi32_ptr(w[2]), &handle, 4);
                return uint32_t{0};
            });
            device = fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                         volume_32->interface());
        }

        fuzz::guarded_bytes options(fw, in.rest(), 2);
        void* image = nullptr;
        if (is_64bit) {
            auto* li = fw.place_object<efi_loaded_image64>();
            li->load_options = options.size() ? options.pointer() : nullptr;
            li->load_options_size = uint32_t(options.size());
            li->device_handle = device;
            image = li;
        } else {
            auto* li = fw.place_object<efi_loaded_image32>();
            li->load_options = options.size() ? uint32_t(options.address()) : 0;
            li->load_options_size = uint32_t(options.size());
            li->device_handle = uint32_t(uintptr_t(device));
            image = li;
        }

        char* cmdline = load_options_to_cmdline(image);
        if (!cmdline) abort();  // the fake's pool never runs out here
        if (std::strlen(cmdline) > STUB_CMDLINE_MAX) abort();
        parse_stub_options(cmdline);

        uint64_t addr = 0, len = 0;
        if (load_option_files(image, u"initrd=", 14, 0x7fffffff, ~uint64_t(0), &addr, &len) ==
            EFI_SUCCESS)
            free_pages_range(len, addr);
        reset_options();
        if (volume.open_handles || named.open_handles) abort();
    }
    if (fuzz::firmware_failed()) abort();
    return 0;
}
