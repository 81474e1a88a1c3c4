#include "tools/kernel_check.h"

#include <algorithm>

#include "tools/relocs_elf.h"

namespace {

using elf::hex;

std::string segment_name(const elf::program_header& ph) {
    return "LOAD segment at physical " + hex(ph.paddr);
}

// The LOAD segments in table order, which is the order the image moves them in.
bool check_load_segments(const std::vector<uint8_t>& file,
                         const std::vector<elf::program_header>& loads, std::string& error) {
    if (loads.empty()) {
        error = "no LOAD segment";
        return false;
    }
    if (loads.front().paddr != KERNEL_LINK_PHYS_BASE) {
        error = "the first LOAD segment is linked at physical " + hex(loads.front().paddr) +
                ", not at the link address " + hex(KERNEL_LINK_PHYS_BASE);
        return false;
    }
    uint64_t previous_end = 0;
    for (const auto& ph : loads) {
        if (ph.align & (KERNEL_SEGMENT_ALIGN - 1)) {
            error = segment_name(ph) + " is aligned to " + hex(ph.align) +
                    "; the image needs a multiple of 2 MiB (0x200000): link with "
                    "-z max-page-size=0x200000";
            return false;
        }
        if (ph.vaddr != ph.paddr + KERNEL_MAP_BASE) {
            error = segment_name(ph) + " is linked at virtual " + hex(ph.vaddr) +
                    "; the image needs virtual = physical + " + hex(KERNEL_MAP_BASE);
            return false;
        }
        // The image moves p_filesz bytes: more than p_memsz would run into the next segment.
        if (ph.filesz > ph.memsz) {
            error = segment_name(ph) + " has " + hex(ph.filesz) + " bytes in the file but " +
                    hex(ph.memsz) + " in memory";
            return false;
        }
        if (ph.paddr < previous_end || ph.memsz > UINT64_MAX - ph.paddr) {
            error = segment_name(ph) + " starts below the end of the segment before it (" +
                    hex(previous_end) + "): LOAD segments must ascend without overlapping";
            return false;
        }
        previous_end = ph.paddr + ph.memsz;
        if (ph.offset > file.size() || ph.filesz > file.size() - ph.offset) {
            error = segment_name(ph) + ": its bytes lie outside the file";
            return false;
        }
        // The image unpacks the file at the kernel's place and moves each segment in turn: a
        // segment that had to move up would overwrite the segments still to come and the
        // relocation table behind the file. A segment with no file bytes (zero-initialised data
        // alone, which ld puts at a low file offset) moves nothing.
        const uint64_t place = ph.paddr - KERNEL_LINK_PHYS_BASE;
        if (ph.filesz != 0 && ph.offset < place) {
            error = segment_name(ph) + " lies at file offset " + hex(ph.offset) +
                    ", below its place " + hex(place) + ": the in-place move would go upwards; " +
                    "ld leaves zero-initialised data and gaps out of the file, so put them after " +
                    "the last segment with file bytes";
            return false;
        }
    }
    return true;
}

bool check_entry(const elf::file_header& header, const std::vector<elf::program_header>& loads,
                 std::string& error) {
    for (const auto& ph : loads)
        if (header.entry >= ph.paddr && header.entry - ph.paddr < ph.filesz) return true;
    error = "entry point " + hex(header.entry) +
            " is not a physical address inside a LOAD segment's bytes (the image jumps to "
            "e_entry as a physical address): name a physical twin of the entry symbol, "
            "phys_startup_64 = startup_64 - " + hex(KERNEL_MAP_BASE);
    return false;
}

// Firmware that enforces memory attributes may keep the kernel's pages non-executable outside
// the two regions the EFI stub protects until the kernel runs on page tables of its own, so the
// entry must lie in one of them: the code region, or the start-up code itself.
bool check_entry_region(const elf::file_header& header, const kernel_regions& regions,
                        std::string& error) {
    // The first LOAD segment is at the link address (check_load_segments), so the regions'
    // offsets count from there.
    const uint64_t offset = header.entry - KERNEL_LINK_PHYS_BASE;
    if (offset < regions.code_size) return true;
    if (offset >= regions.init_code_offset &&
        offset - regions.init_code_offset < regions.init_code_size)
        return true;
    const uint64_t init_start = KERNEL_WINDOW_START + regions.init_code_offset;
    error = "entry point " + hex(header.entry) + " (virtual " + hex(header.entry + KERNEL_MAP_BASE) +
            ") lies outside the regions the EFI stub maps executable: the entry must lie in the "
            "code region " + hex(KERNEL_WINDOW_START) + "-" +
            hex(KERNEL_WINDOW_START + regions.code_size) + " or in the start-up code " +
            hex(init_start) + "-" + hex(init_start + regions.init_code_size) +
            " (_sinittext-_einittext)";
    return false;
}

// --emit-relocs keeps a RELA section for each loaded section with references, %rip-relative
// ones included; without any the image could not move the kernel's virtual base. So a kernel
// linked that way lacks them only when it refers to no symbol at all, not even to read its own
// virtual base, which takes an absolute reference.
bool check_relocation_sections(const std::vector<uint8_t>& file, const elf::file_header& header,
                               std::string& error) {
    std::vector<elf::section_header> sections;
    if (!elf::read_section_headers(file, header, sections, error)) return false;
    for (const auto& s : sections)
        if (s.type == elf::SHT_RELA && s.info < sections.size() &&
            (sections[s.info].flags & elf::SHF_ALLOC))
            return true;
    error = "no relocation sections for the loaded sections: either the kernel was linked "
            "without --emit-relocs (link with it: randomised placement needs the kernel's "
            "relocations) or it refers to no symbol at all (a kernel learns its virtual base "
            "through an absolute reference such as movq $_text, %rax)";
    return false;
}

uint64_t table_bytes(const relocation_table& table) {
    return 4 * (table.entries64.size() + table.entries32.size() + 2);
}

// What the image will carry is at least the ELF file up to its last segment's bytes and the
// relocation table (table_bytes 0 before the table is known); the stripped file the build makes
// is measured again when the decompressed image is built (check_image_size).
bool check_size(const std::vector<elf::program_header>& loads, uint64_t table_bytes,
                std::string& error) {
    // The segments ascend, so the last one ends the kernel in memory.
    const uint64_t total_size = loads.back().paddr + loads.back().memsz - KERNEL_LINK_PHYS_BASE;
    uint64_t file_end = 0;
    for (const auto& ph : loads) file_end = std::max(file_end, ph.offset + ph.filesz);
    return check_image_size(file_end + table_bytes, total_size, error);
}

}  // namespace

bool check_image_size(uint64_t output_len, uint64_t kernel_total_size, std::string& error) {
    const uint64_t needed = std::max(output_len, kernel_total_size);
    if (needed > UINT32_MAX) {
        error = "the kernel needs " + hex(needed) +
                " bytes, beyond what the image header's 32-bit size fields can hold";
        return false;
    }
    const uint64_t needed_size = (needed + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
    if (needed_size > KERNEL_MAPPING_ROOM) {
        error = "the kernel needs " + hex(needed_size) + " bytes from its link address; the " +
                "kernel mapping area holds " + hex(KERNEL_MAPPING_ROOM);
        return false;
    }
    return true;
}

bool check_kernel(const std::vector<uint8_t>& file, kernel_facts& facts, std::string& error) {
    facts = kernel_facts{};
    elf::file_header header;
    std::vector<elf::program_header> segments;
    if (!elf::read_executable_header(file, header, error) ||
        !elf::read_program_headers(file, header, segments, error))
        return false;
    if (segments.size() > KERNEL_MAX_PROGRAM_HEADERS) {
        error = std::to_string(segments.size()) + " program headers; the image copies them into " +
                "its 64 KiB boot heap, which holds " + std::to_string(KERNEL_MAX_PROGRAM_HEADERS);
        return false;
    }
    std::vector<elf::program_header> loads;
    std::copy_if(segments.begin(), segments.end(), std::back_inserter(loads),
                 [](const elf::program_header& ph) { return ph.type == elf::PT_LOAD; });
    return check_load_segments(file, loads, error) && check_entry(header, loads, error) &&
           check_size(loads, 0, error) && check_relocation_sections(file, header, error) &&
           extract_relocation_table(file, facts.table, error) &&
           check_size(loads, table_bytes(facts.table), error) &&
           measure_kernel_regions(file, facts.regions, error) &&
           check_entry_region(header, facts.regions, error);
}
