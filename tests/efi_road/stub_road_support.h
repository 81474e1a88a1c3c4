// Running the stub's road on the host: the fakes of its two processor seams (the jump into the
// kernel and the descriptor-table load), a reset of every global the road keeps, and a runner
// that reports how efi_stub_entry ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_types.h"
#include "tests/efi/fake_firmware.h"

// Thrown by the host's enter_kernel: the road reached the jump.
struct kernel_entered : std::exception {
    uint64_t entry;
    boot_params* bp;
    kernel_entered(uint64_t e, boot_params* b) : entry(e), bp(b) {}
    const char* what() const noexcept override { return "jumped into the kernel"; }
};

struct descriptor_table_load {
    const void* base;
    uint16_t limit;
};
extern std::vector<descriptor_table_load> descriptor_table_loads;

// The fake firmware with the boot services the road may call beyond the fake's own:
// LocateDevicePath answers "not found" (no RAM disk through LoadFile2).
struct road_firmware : fake_firmware {
    explicit road_firmware(fake_firmware_config config = {});
};

// The stub's globals, the boot library's and the fakes' back to their power-on values
// (simulated memory is reset by the fake firmware's constructor).
void reset_stub_state();

// How a run of efi_stub_entry ended.
struct road_end {
    enum class how { jumped, exited, halted } how;
    uint64_t entry = 0;          // jumped: the address jumped to
    boot_params* bp = nullptr;   // jumped: RSI
    efi_status exit_status = 0;  // exited: the status given to Exit
};
road_end run_stub(efi_handle image_handle, void* system_table, boot_params* bp);

// Everything the stub wrote to the firmware console, as UTF-8 (CR LF left as is).
std::string console_utf8(const fake_firmware& fw);

// The image's handle, with a loaded-image protocol whose load options are `options` (UTF-16 in
// firmware memory), in the fake's width.
efi_handle install_loaded_image(fake_firmware& fw, const std::string& options);

// A boot_params page as a hand-over loader leaves it, at `page`, with its command line at
// `cmdline_at` (no command line when cmdline is null).
boot_params* handover_boot_params(uint64_t page, const char* cmdline, uint64_t cmdline_at);
