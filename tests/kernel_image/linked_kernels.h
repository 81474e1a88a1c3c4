// Kernels linked from the demo kernel's objects in layouts the image cannot carry (link scripts
// and the odd extra source in kernels/), with the refusal the kernel check gives each. The build
// writes them as LINKED_KERNEL_DIR/NAME.elf.
#pragma once

struct linked_kernel {
    const char* name;
    const char* message;  // the start of the refusal
};

inline constexpr linked_kernel linked_kernels[] = {
    {"start_up_after_data",
     "writable section .data lies inside the pages of the start-up code (_sinittext-_einittext) "
     "0xffffffff81200000-0xffffffff81201000, which the EFI stub makes read-only: give the "
     "start-up code pages of its own"},
    {"absolute_symbol_in_code",
     "kernel_end_aligned (0xffffffff81400000) is absolute but lies in the kernel: define it "
     "inside an output section of the link script"},
    {"absolute_symbol_in_data",
     "kernel_end_aligned (0xffffffff81400000) is absolute but lies in the kernel: define it "
     "inside an output section of the link script"},
};
