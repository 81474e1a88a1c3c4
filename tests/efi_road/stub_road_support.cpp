/*
 * Runs efi_stub_entry on the host as an ordinary call whose ending can be inspected. The jump into
 * the kernel becomes an exception and a descriptor-table load becomes an entry in a global vector.
 * Callers clear leftovers of an earlier run with reset_stub_state, place a loaded image or a
 * boot_params page in simulated memory, then call run_stub, which turns the exception that ended
 * the run into a road_end.
 */
#include "tests/efi_road/stub_road_support.h"

#include <cstring>

#include "arch/x86/boot/compressed/cpuflags.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/cpu_ops.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/five_level.h"
#include "efistub/gop_setup.h"
#include "efistub/initrd_load.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_la57.h"
#include "tests/fakes/fake_port_io.h"

std::vector<descriptor_table_load> descriptor_table_loads;

// Control does not return to the caller, as with a real jump; the exception unwinds the stub's
// frames up to run_stub.
void enter_kernel(uint64_t entry, boot_params* bp) { throw kernel_entered(entry, bp); }

void load_descriptor_table(const void* base, uint16_t limit) {
    descriptor_table_loads.push_back({base, limit});
}

namespace {
EFIAPI efi_status no_device_path(const efi_guid*, efi_device_path**, efi_handle*) {
    return EFI_NOT_FOUND;
}
// An EFI error sets the top bit of the status, which is bit 31 for 32-bit firmware, so code 14
// becomes 0x8000000e.
constexpr uint32_t EFI_NOT_FOUND32 = 0x8000000e;
}  // namespace

road_firmware::road_firmware(fake_firmware_config config) : fake_firmware(std::move(config)) {
    if (is_64bit()) {
        auto* bs = static_cast<efi_system_table64*>(system_table())->boot_services;
        // Only an empty slot is filled, so a service the base class already provides stays in
        // place.
        if (!bs->locate_device_path) bs->locate_device_path = no_device_path;
        return;
    }
    auto* st = static_cast<efi_system_table32*>(system_table());
    // The 32-bit table holds addresses instead of host pointers, hence phys_as here and a function
    // registered through add_fn32 below.
    auto* bs = phys_as<efi_boot_services32>(st->boot_services);
    if (!bs->locate_device_path)
        bs->locate_device_path = add_fn32([](const uint32_t*) { return EFI_NOT_FOUND32; });
}

void reset_stub_state() {
    fake_cpu_reset();
    fake_port_io_reset();
    fake_la57_calls.clear();
    descriptor_table_loads.clear();
    port_io_table = {};
    cpu_capabilities = {};
    heap_start = heap_end = heap_next = 0;
    current_boot_params = nullptr;
    stub_loaded_image = nullptr;
    dxe_services_table = nullptr;
    memory_attribute_protocol = nullptr;
    memory_option_found = nullptr;
    la57_toggle = 0;
    stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_no5lvl = stub_opt_nochunk = 0;
    stub_opt_disable_pci_dma = 0;
    stub_opt_mem_encrypt = 0;
    stub_log_threshold = 5;
    video_option = {};
    device_path_from_text_protocol = nullptr;
}

road_end run_stub(efi_handle image_handle, void* system_table, boot_params* bp) {
    road_end end;
    try {
        efi_stub_entry(image_handle, system_table, bp);
    } catch (const kernel_entered& k) {
        end.how = road_end::how::jumped;
        end.entry = k.entry;
        end.bp = k.bp;
    } catch (const firmware_exited& e) {
        end.how = road_end::how::exited;
        end.exit_status = e.status;
    } catch (const cpu_halted&) {
        end.how = road_end::how::halted;
    }
    // Only the three endings above are translated; any other exception passes through to the
    // caller.
    return end;
}

std::string console_utf8(const fake_firmware& fw) {
    // The stub writes ASCII; anything else shows as '?'.
    std::string out;
    // Works per UTF-16 unit, so a character stored as a surrogate pair gives two question marks.
    for (char16_t c : fw.console_text()) out += c < 0x80 ? char(c) : '?';
    return out;
}

efi_handle install_loaded_image(fake_firmware& fw, const std::string& options) {
    const std::u16string text = u16(options);
    const uint64_t bytes = text.size() * 2;
    // Two bytes more than the text are reserved, but the size reported below leaves them out: five
    // units give a size of 10 in a block of 12.
    const uint64_t text_at = fw.place(bytes + 2);
    std::memcpy(phys_to_ptr(text_at), text.data(), bytes);
    efi_handle handle = fw.new_handle();
    if (fw.is_64bit()) {
        uint64_t at = 0;
        auto* li = fw.place_object<efi_loaded_image64>(&at);
        li->load_options_size = uint32_t(bytes);
        li->load_options = phys_to_ptr(text_at);
        fw.install_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, uint64_t(uintptr_t(li)));
    } else {
        uint64_t at = 0;
        auto* li = fw.place_object<efi_loaded_image32>(&at);
        li->load_options_size = uint32_t(bytes);
        li->load_options = uint32_t(text_at);
        fw.install_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, at);
    }
    return handle;
}

boot_params* handover_boot_params(uint64_t page, const char* cmdline, uint64_t cmdline_at) {
    auto* bp = phys_as<boot_params>(page);
    // Clearing the page first means that without a command line both halves of its address stay 0.
    std::memset(bp, 0, sizeof *bp);
    bp->boot_header.initrd_addr_max = 0x37ffffff;
    if (cmdline) {
        std::strcpy(phys_as<char>(cmdline_at), cmdline);
        bp->boot_header.cmd_line_ptr = uint32_t(cmdline_at);
        // The address is split over two fields: 0x123456000 is stored as 0x23456000 low and 0x1
        // high.
        bp->cmd_line_ptr_high = uint32_t(cmdline_at >> 32);
    }
    return bp;
}
