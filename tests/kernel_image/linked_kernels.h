// Kernels linked from the demo kernel's objects in layouts the image cannot carry (link scripts
// and the odd extra source in kernels/), with the refusal the kernel check gives each. The build
// writes them as LINKED_KERNEL_DIR/NAME.elf; LINKED_BY_LLD is 1 where it had ld.lld to link
// some of them with.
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
    // The start-up code apart from the code region, in a third segment after the data, with the
    // entry at _einittext, its first byte past the start-up code.
    {"entry_at_the_end_of_start_up_code_apart",
     "entry point 0x1401000 (virtual 0xffffffff81401000) lies outside the regions the EFI stub "
     "maps executable: the entry must lie in the code region 0xffffffff81000000-"
     "0xffffffff81200000 or in the start-up code 0xffffffff81400000-0xffffffff81401000 "
     "(_sinittext-_einittext)"},
    // movl $(_text - 0xffffffff80000000), %eax: a _32 word holding the physical link address.
    {"physical_address_in_code",
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0x1000000 (at 0xffffffff81"},
    // .quad _text - 0xffffffff80000000, after the demo kernel's data (whose size depends on the
    // compiler).
    {"physical_address_in_data",
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0x1000000 (at 0xffffffff8120"},
    // Linked with --emit-relocs all the same.
    {"no_symbol_reference",
     "no relocation sections for the loaded sections: either the kernel was linked without "
     "--emit-relocs (link with it: randomised placement needs the kernel's relocations) or it "
     "refers to no symbol at all (a kernel learns its virtual base through an absolute reference "
     "such as movq $_text, %rax)"},
#if LINKED_BY_LLD
    // movl $phys_startup_64, %eax, the twin relative to startup_64's section.
    {"physical_twin_by_lld",
     "phys_startup_64 (0x1000000) is relative to the kernel's sections, but a reference to it "
     "writes 0x1000000 (at 0xffffffff81"},
#endif
};
