// The host code of `make image` on arbitrary kernel files: the kernel check, and on its own (so
// that inputs the check stops early still reach them) the relocation-table extractor and the
// measuring of the code regions.
//
// Input: the linked kernel's ELF file, whole. A file that is refused gets a message of one line;
// what a passing kernel yields must hold together (table entries inside its file-backed bytes,
// regions inside its memory, the entry inside a region). Anything else aborts.
//
// Seeds: small kernels linked at 4 KiB pages (so the files stay small) with p_align raised to
// 2 MiB: one that passes, one whose zero-initialised data is a LOAD segment of its own (no file
// bytes, file offset 0), and ones with writable data in the code region, start-up code after the
// data, and a reference to an absolute symbol inside the kernel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kernel_check.h"
#include "tools/kernel_regions.h"
#include "tools/relocs_table.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// A refusal is one non-empty line.
void require_one_line(const std::string& error) {
    require(!error.empty() && error.find('\n') == std::string::npos);
}

void check_table(const relocation_table& table) {
    const uint64_t low = KERNEL_WINDOW_START & 0xffffffff;
    for (const auto* entries : {&table.entries64, &table.entries32})
        for (uint32_t entry : *entries)
            require(entry >= low && entry - low < table.kernel_data_end);
    require(table.kernel_data_end <= table.kernel_total_size);
}

void check_regions(const kernel_regions& regions, uint64_t kernel_total_size,
                   const std::vector<uint8_t>& file) {
    require(regions.code_size % KERNEL_CODE_ALIGN == 0 && regions.code_size != 0);
    require(regions.init_code_offset <= kernel_total_size &&
            regions.init_code_size <= kernel_total_size - regions.init_code_offset);
    // e_entry, a physical address, at 0x18 of a file the check read whole.
    uint64_t entry = 0;
    std::memcpy(&entry, file.data() + 0x18, sizeof entry);
    const uint64_t offset = entry - KERNEL_LINK_PHYS_BASE;
    require(offset < regions.code_size ||
            (offset >= regions.init_code_offset &&
             offset - regions.init_code_offset < regions.init_code_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);

    kernel_facts facts;
    std::string error;
    if (check_kernel(file, facts, error)) {
        check_table(facts.table);
        check_regions(facts.regions, facts.table.kernel_total_size, file);
        const std::vector<uint8_t> image = build_decompressed_image(file, facts.table);
        if (!check_image_size(image.size(), facts.table.kernel_total_size, error))
            require_one_line(error);
    } else {
        require_one_line(error);
    }

    relocation_table table;
    error.clear();
    if (!extract_relocation_table(file, table, error)) require_one_line(error);

    kernel_regions regions;
    error.clear();
    if (!measure_kernel_regions(file, regions, error)) require_one_line(error);
    return 0;
}
