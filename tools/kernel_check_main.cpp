// kernel_check: refuses a kernel proper that the boot image cannot carry, before anything is
// built from it.
//
//   kernel_check KERNEL_ELF [STAMP]
//
// KERNEL_ELF is the kernel as linked (relocation sections kept). A refusal is one line on the
// standard error, "KERNEL_ELF: what is wrong", and exit status 1. A kernel that passes touches
// STAMP when given, so that the build runs the next steps only after the check.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kernel_check.h"
#include "tools/read_file.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s KERNEL_ELF [STAMP]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> file;
    if (!read_file(argv[1], file)) {
        std::fprintf(stderr, "%s: cannot read the file\n", argv[1]);
        return 1;
    }
    kernel_facts facts;
    std::string error;
    if (!check_kernel(file, facts, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (argc == 3 && !std::ofstream(argv[2], std::ios::trunc)) {
        std::fprintf(stderr, "kernel_check: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
