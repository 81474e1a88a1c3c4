// kernel_defect_files: writes the refused kernels of tests/kernel_image/kernel_defects.cpp for
// the test of `make image`.
//
//   kernel_defect_files DEMO_KERNEL_ELF OUT_DIR
//
// OUT_DIR receives NAME.elf for each defect the check refuses, and "manifest" with one line
// "NAME<TAB>message" each (the message, or its start where it names sizes of the demo kernel).
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/kernel_image/kernel_defects.h"
#include "tools/read_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEMO_KERNEL_ELF OUT_DIR\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> demo;
    if (!read_file(argv[1], demo)) return 1;
    const std::string dir = argv[2];
    std::ofstream manifest(dir + "/manifest", std::ios::trunc);
    for (const kernel_defect& d : kernel_defects) {
        if (!d.message) continue;
        std::vector<uint8_t> elf = demo;
        d.apply(elf);
        std::ofstream out(dir + "/" + d.name + ".elf", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(elf.data()), std::streamsize(elf.size()));
        manifest << d.name << '\t' << d.message << '\n';
        if (!out) return 1;
    }
    return manifest ? 0 : 1;
}
