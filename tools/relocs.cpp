// relocs: builds the decompressed image of the kernel proper.
//
//   relocs LINKED_ELF LOADABLE_ELF OUT_IMAGE OUT_CONSTANTS
//
// LINKED_ELF is the kernel as linked (relocation sections kept), LOADABLE_ELF the same file with
// symbols and relocation sections stripped. OUT_IMAGE receives LOADABLE_ELF followed by the
// relocation table; OUT_CONSTANTS the sizes the boot image is built with, one "name=0x..." line
// each (output_len, kernel_total_size, kernel_data_end, and the code regions the EFI stub
// protects: kernel_code_size, kernel_init_code_offset, kernel_init_code_size). A kernel the check
// refuses, or whose decompressed image is larger than the boot accepts, gets one line on the
// standard error, "LINKED_ELF: what is wrong", exit status 1 and no outputs.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kernel_check.h"
#include "tools/read_file.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LINKED_ELF LOADABLE_ELF OUT_IMAGE OUT_CONSTANTS\n",
                     argv[0]);
        return 2;
    }
    std::vector<uint8_t> linked, loadable;
    if (!read_file(argv[1], linked) || !read_file(argv[2], loadable)) {
        std::fprintf(stderr, "relocs: cannot read the kernel files\n");
        return 1;
    }
    // The same checks as the build's first step, so that this tool never writes an image of a
    // kernel that step would refuse.
    kernel_facts facts;
    std::string error;
    if (!check_kernel(linked, facts, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const relocation_table& table = facts.table;
    const kernel_regions& regions = facts.regions;
    std::vector<uint8_t> image = build_decompressed_image(loadable, table);
    // The check saw the linked file; the boot measures what the image carries.
    if (!check_image_size(image.size(), table.kernel_total_size, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    std::FILE* constants = std::fopen(argv[4], "w");
    if (!out || !constants) {
        std::fprintf(stderr, "relocs: cannot write the outputs\n");
        return 1;
    }
    std::fprintf(constants, "output_len=0x%zx\nkernel_total_size=0x%llx\nkernel_data_end=0x%llx\n",
                 image.size(), static_cast<unsigned long long>(table.kernel_total_size),
                 static_cast<unsigned long long>(table.kernel_data_end));
    std::fprintf(constants,
                 "kernel_code_size=0x%llx\nkernel_init_code_offset=0x%llx\n"
                 "kernel_init_code_size=0x%llx\n",
                 static_cast<unsigned long long>(regions.code_size),
                 static_cast<unsigned long long>(regions.init_code_offset),
                 static_cast<unsigned long long>(regions.init_code_size));
    std::fclose(constants);
    return 0;
}
