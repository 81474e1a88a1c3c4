#include "arch/x86/boot/compressed/extract_kernel.h"

#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/running_image.h"
#include "arch/x86/boot/compressed/serial.h"

void apply_mem_encrypt_option(boot_params* bp) {
    // Positions of the first whole words; 0 when absent, -1 for both without a command line,
    // which then leaves the bit alone.
    const int on = cmdline_flag("mem_encrypt=on");
    const int off = cmdline_flag("mem_encrypt=off");
    if (on > off) bp->boot_header.xloadflags |= XLF_MEM_ENCRYPTION;
}

uint64_t needed_size_for(uint64_t image_len, uint64_t kernel_memory) {
    const uint64_t larger = image_len > kernel_memory ? image_len : kernel_memory;
    return (larger + (KERNEL_SEGMENT_ALIGN - 1)) & ~(KERNEL_SEGMENT_ALIGN - 1);
}

namespace {

void layout_line(const char* label, uint64_t value) {
    console_write(label);
    console_write_hex(value);
    console_write("\n");
}

}  // namespace

void print_layout(uint64_t input_address, uint64_t output, uint64_t needed_size) {
    layout_line("input_data: 0x", input_address);
    layout_line("input_len: 0x", input_len);
    layout_line("output: 0x", output);
    layout_line("output_len: 0x", output_len);
    layout_line("kernel_total_size: 0x", kernel_total_size);
    layout_line("needed_size: 0x", needed_size);
    layout_line("trampoline_32bit: 0x", trampoline_32bit);
}

void check_destination(uint64_t output, uint64_t virt_base, uint64_t needed_size,
                       uint64_t heap_address) {
    if (output & (KERNEL_SEGMENT_ALIGN - 1)) boot_fatal(MSG_PHYS_MISALIGNED);
    if (virt_base & (KERNEL_SEGMENT_ALIGN - 1)) boot_fatal(MSG_VIRT_MISALIGNED);
    if (heap_address >> DESTINATION_ADDRESS_BITS) boot_fatal(MSG_ADDRESS_TOO_LARGE);
    // Equality passes: the kernel may end exactly at the end of the mapping area.
    if (virt_base + needed_size > KERNEL_MAPPING_SIZE) boot_fatal(MSG_BEYOND_MAPPING);
}

void report_spurious_nmis(uint32_t count) {
    if (count == 0) return;
    console_write("Spurious early NMIs ignored: ");
    console_write_number(count, 10, 1);
    console_write("\n");
}

extern "C" uint64_t extract_kernel(boot_params* bp, uint64_t output) {
    current_boot_params = bp;
    // Placement sets the bit again when it randomises.
    bp->boot_header.loadflags &= static_cast<uint8_t>(~KASLR_FLAG);
    apply_mem_encrypt_option(bp);
    scrub_boot_params(current_boot_params);  // only when its sentinel byte says so

    console_init_screen(&current_boot_params->display_info);
    port_io_install_defaults();
    early_console_init();
    current_boot_params->rsdp_address = find_rsdp_address();
    console_write("early console in extract_kernel\n");

    heap_start = reinterpret_cast<uintptr_t>(heap_area);
    heap_end = heap_start + HEAP_AREA_SIZE;

    const uint64_t needed_size = needed_size_for(output_len, kernel_total_size);
    print_layout(running_image_address(input_data), output, needed_size);

    uint64_t virt_base = LOAD_PHYSICAL_ADDR;
    randomize_kernel_location(input_data, input_len, &output, needed_size, &virt_base);
    check_destination(output, virt_base, needed_size, running_image_address(heap_area));

    console_write("\nDecompressing Orvex... ");
    const uint64_t entry_offset = unpack_kernel(output, virt_base, boot_fatal);
    // With boot_fatal as the callback, all ones means the decoder could not even start (its
    // probability model did not fit into the heap): there is no kernel to enter.
    if (entry_offset == UNPACK_FAILED) boot_fatal(MSG_UNPACK_FAILED);
    console_write("done.\nBooting the kernel (entry_offset: 0x");
    console_write_hex(entry_offset);
    console_write(").\n");

    unload_boot_idt();
    report_spurious_nmis(early_nmi_count);
    return output + entry_offset;
}
