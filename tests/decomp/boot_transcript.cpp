// boot_transcript: runs the decompressor on the host over the demo payload, as a boot loader
// would start it, and prints what its serial console sent.
//
//   boot_transcript [COMMAND LINE]     (default "earlyprintk=serial,ttyS0,115200 nokaslr")
//
// The kernel is unpacked into simulated physical memory at 16 MiB; the program then checks
// that the placed kernel matches its ELF file and exits 0 when it does.
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/decomp/decomp_test_support.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"

int main(int argc, char** argv) {
    // The host has no memory map or random source to place the kernel with: it stays at 16 MiB.
    const char* cmdline = argc > 1 ? argv[1] : "earlyprintk=serial,ttyS0,115200 nokaslr";
    constexpr uint64_t output = 0x1000000;

    reset_boot_state();
    fake_port_io.model_uart(COM1);
    boot_params* bp = make_boot_params(cmdline);

    uint64_t entry = 0;
    bool halted = false;
    try {
        entry = extract_kernel(bp, output);
    } catch (const cpu_halted&) {
        halted = true;
    }
    const std::string text = serial_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (halted) {
        std::printf("\n[host] the decompressor halted\n");
        return 1;
    }

    const reference_kernel kernel = read_reference_kernel(DEMO_KERNEL_ELF);
    const std::vector<uint8_t> expected = expected_output(kernel);
    const bool placed = std::memcmp(phys_to_ptr(output), expected.data(), expected.size()) == 0;
    std::printf("[host] kernel entry at 0x%llx; placed kernel %s its ELF file\n",
                static_cast<unsigned long long>(entry), placed ? "matches" : "DIFFERS FROM");
    return placed && entry == output + kernel.entry - LOAD_PHYSICAL_ADDR ? 0 : 1;
}
