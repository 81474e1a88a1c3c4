// The stub's load options through to the command line, the stub options read from it, and the
// "initrd=" files they name, on 64-bit fake firmware.
//
// Input: 1 byte flags (bit 0: a named-volume device-path protocol is offered), then the load
// options exactly as the firmware hands them over (UTF-16 text, or an EFI_LOAD_OPTION
// descriptor, any length). They sit in firmware memory between poisoned bytes, and every pool
// buffer's slack is poisoned, so reading past the options or writing past the command line is
// reported. The image's volume holds a few small files that "initrd=" may name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    reset_options();
    {
        fake_firmware fw;
        fake_boot_extras extras;
        extras.install();
        fuzz::pool_guard guard(fw);
        fake_volume volume;
        volume.files[u"initrd"] = {1, 2, 3};
        volume.files[u"\\boot\\initrd.img"] = std::vector<uint8_t>(5000, 0x5a);
        volume.files[u"a"] = {};
        fake_device_path_from_text dpft;
        if (flags & 1) {
            dpft.paths[u"PciRoot(0x0)"] = {0x7f, 0xff, 4, 0};
            fw.install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                                interface_of(dpft));
        }
        const efi_handle volume_handle =
            fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, interface_of(volume));

        fuzz::guarded_bytes options(fw, in.rest(), 2);
        auto* image = fw.place_object<efi_loaded_image64>();
        image->load_options = options.size() ? options.pointer() : nullptr;
        image->load_options_size = uint32_t(options.size());
        image->device_handle = volume_handle;

        char* cmdline = load_options_to_cmdline(image);
        if (!cmdline) abort();  // the fake's pool never runs out here
        if (std::strlen(cmdline) > STUB_CMDLINE_MAX) abort();
        parse_stub_options(cmdline);

        uint64_t addr = 0, len = 0;
        if (load_option_files(image, u"initrd=", 14, 0x7fffffff, ~uint64_t(0), &addr, &len) ==
            EFI_SUCCESS)
            free_pages_range(len, addr);
        reset_options();
    }
    if (fuzz::firmware_failed()) abort();
    return 0;
}
