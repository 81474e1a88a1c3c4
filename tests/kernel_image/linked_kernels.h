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
     "kernel_end_aligned (0xffffffff81400000) is absolute but its reference at 0xffffffff81"},
    {"absolute_symbol_in_data",
     "kernel_end_aligned (0xffffffff81400000) is absolute but its reference at "
     "0xffffffff81200064 writes 0xffffffff81400000, an address in the kernel, which would not "
     "move with it: name places in the kernel by symbols defined inside an output section of "
     "the link script"},
    // .quad kbase_phys + 0xffffffff80000000, with kbase_phys = 0x1000000 in the link script.
    {"absolute_constant_to_the_link_address",
     "kbase_phys (0x1000000) is absolute but its reference at 0xffffffff81200064 writes "
     "0xffffffff81000000, an address in the kernel"},
    // The entry in executable pages of a third segment, after the data.
    {"entry_after_data",
     "entry point 0x1400000 (virtual 0xffffffff81400000) lies outside the regions the EFI stub "
     "maps executable: the entry must lie in the code region 0xffffffff81000000-"
     "0xffffffff81200000 or in the start-up code 0xffffffff81000000-"},
};
