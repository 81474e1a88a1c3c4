// kernel_defect_files: writes the refused kernels of tests/kernel_image/kernel_defects.cpp for
// the test of `make image`.
//
//   kernel_defect_files DEMO_KERNEL_ELF OUT_DIR [LINKED_KERNEL_DIR]
//
// OUT_DIR receives NAME.elf for each defect the check refuses, and "manifest" with one line
// "NAME<TAB>message" each (the message, or its start where it names sizes of the demo kernel).
// With LINKED_KERNEL_DIR, the kernels of tests/kernel_image/linked_kernels.h join them.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/kernel_image/kernel_defects.h"
#include "tests/kernel_image/linked_kernels.h"
#include "tools/read_file.h"

namespace {

bool write_kernel(const std::string& path, const std::vector<uint8_t>& elf) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(elf.data()), std::streamsize(elf.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s DEMO_KERNEL_ELF OUT_DIR [LINKED_KERNEL_DIR]\n", argv[0]);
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
        if (!write_kernel(dir + "/" + d.name + ".elf", elf)) return 1;
        manifest << d.name << '\t' << d.message << '\n';
    }
    for (const linked_kernel& k : linked_kernels) {
        if (argc != 4) break;
        std::vector<uint8_t> elf;
        if (!read_file((std::string(argv[3]) + "/" + k.name + ".elf").c_str(), elf) ||
            !write_kernel(dir + "/" + k.name + ".elf", elf))
            return 1;
        manifest << k.name << '\t' << k.message << '\n';
    }
    return manifest ? 0 : 1;
}
