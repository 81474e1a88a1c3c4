#include "arch/x86/boot/compressed/elf_place.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/misc.h"
#include "arch/x86/boot/phys_mem.h"

namespace {

// ELF header fields (offsets in the file header).
constexpr uint64_t E_ENTRY = 0x18;
constexpr uint64_t E_PHOFF = 0x20;
constexpr uint64_t E_PHNUM = 0x38;
// Program header fields.
constexpr uint64_t P_TYPE = 0x00;
constexpr uint64_t P_OFFSET = 0x08;
constexpr uint64_t P_PADDR = 0x18;
constexpr uint64_t P_FILESZ = 0x20;
constexpr uint64_t P_ALIGN = 0x30;

// The image and the kernel's locations carry no alignment guarantee: read and write them a byte
// at a time (the compiler merges these into single loads and stores).
uint64_t load_le(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

void store_le(uint8_t* p, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; i++) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

bool is_elf(const decompressed_image& image) {
    const uint8_t* p = image.output;
    return image.image_len >= ELF_HEADER_SIZE && p[0] == 0x7f && p[1] == 'E' && p[2] == 'L' &&
           p[3] == 'F';
}

// [start, start + size) inside [0, limit), without overflow.
bool range_inside(uint64_t start, uint64_t size, uint64_t limit) {
    return start <= limit && size <= limit - start;
}

void place_segment(const decompressed_image& image, const uint8_t* ph) {
    const uint64_t offset = load_le(ph + P_OFFSET, 8);
    const uint64_t paddr = load_le(ph + P_PADDR, 8);
    const uint64_t filesz = load_le(ph + P_FILESZ, 8);
    // Only the low 32 bits of p_align are looked at.
    if (static_cast<uint32_t>(load_le(ph + P_ALIGN, 8)) & (KERNEL_SEGMENT_ALIGN - 1))
        boot_fatal(MSG_LOAD_ALIGN);
    if (!range_inside(offset, filesz, image.image_len)) boot_fatal(MSG_LOAD_SOURCE_OUTSIDE);
    if (paddr < LOAD_PHYSICAL_ADDR ||
        !range_inside(paddr - LOAD_PHYSICAL_ADDR, filesz, image.kernel_total_size))
        boot_fatal(MSG_LOAD_DEST_OUTSIDE);
    // The first segment moves down over its own source; the part beyond p_filesz (the kernel's
    // zero-initialised data) is the kernel's to clear.
    memmove(image.output + (paddr - LOAD_PHYSICAL_ADDR), image.output + offset, filesz);
}

// Offset from the kernel's start of the location a table entry names: the entry sign-extended
// to the full link-time virtual address, less the virtual address of the kernel's first byte.
uint64_t location_offset(uint32_t entry) {
    const uint64_t address = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
    return address - (KERNEL_MAP_START + LOAD_PHYSICAL_ADDR);
}

// Walks one part of the table from *pos downwards to its terminating 0, adding delta to each
// named location of `width` bytes. The walk may not leave the image at its start.
void apply_table_part(const decompressed_image& image, uint64_t* pos, unsigned width,
                      uint64_t delta, const char* outside_message) {
    for (;;) {
        if (*pos < 4) boot_fatal(MSG_RELOC_TABLE_UNTERMINATED);
        *pos -= 4;
        const uint32_t entry = static_cast<uint32_t>(load_le(image.output + *pos, 4));
        if (entry == 0) return;
        // The first byte of the location decides, both ends inclusive: a location at exactly
        // kernel_data_end lies in the kernel's zero-initialised data, which its memory covers.
        const uint64_t offset = location_offset(entry);
        if (offset > image.kernel_data_end) boot_fatal(outside_message);
        uint8_t* location = image.output + offset;
        store_le(location, load_le(location, width) + delta, width);
    }
}

}  // namespace

uint64_t place_kernel_segments(const decompressed_image& image) {
    if (!is_elf(image)) boot_fatal(MSG_NOT_ELF);
    console_write("Parsing ELF... ");

    const uint8_t* header = image.output;
    // Read before the moves: the first segment usually lands on top of the header.
    const uint64_t entry = load_le(header + E_ENTRY, 8);
    const uint64_t phoff = load_le(header + E_PHOFF, 8);
    const uint64_t phnum = load_le(header + E_PHNUM, 2);
    const uint64_t table_size = phnum * ELF_PROGRAM_HEADER_SIZE;
    if (!range_inside(phoff, table_size, image.image_len)) boot_fatal(MSG_PHDRS_OUTSIDE);

    // A copy, because the moves may overwrite the table where it lies in the output region.
    // At most 65535 x 56 bytes, so the size fits the allocator's signed 32 bits.
    uint8_t* phdrs = static_cast<uint8_t*>(heap_alloc(static_cast<int32_t>(table_size)));
    if (!phdrs) boot_fatal(MSG_PHDRS_ALLOC);
    memcpy(phdrs, image.output + phoff, table_size);

    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t* ph = phdrs + i * ELF_PROGRAM_HEADER_SIZE;
        if (load_le(ph + P_TYPE, 4) == ELF_PT_LOAD) place_segment(image, ph);
    }
    heap_free(phdrs);
    return entry - LOAD_PHYSICAL_ADDR;
}

void relocate_kernel(const decompressed_image& image, uint64_t virt_base) {
    const uint64_t delta = virt_base - LOAD_PHYSICAL_ADDR;
    if (delta == 0) {
        console_write("No relocation needed... ");
        return;
    }
    console_write("Performing relocations... ");
    // The table is read from the image's end backwards: the 32-bit part first, then the 64-bit
    // part, each ended by a 0.
    uint64_t pos = image.image_len;
    apply_table_part(image, &pos, 4, delta, MSG_RELOC32_OUTSIDE);
    apply_table_part(image, &pos, 8, delta, MSG_RELOC64_OUTSIDE);
}

uint64_t unpack_kernel(uint64_t output, uint64_t virt_base, lzma_error_fn error) {
    // The firmware road reaches here without anyone having set the heap bounds.
    if (heap_start == 0) {
        heap_start = reinterpret_cast<uintptr_t>(heap_area);
        heap_end = heap_start + HEAP_AREA_SIZE;
    }
    const decompressed_image image{phys_as<uint8_t>(output), output_len, kernel_total_size,
                                   kernel_data_end};
    // The stream is followed by its 4-byte size trailer, which the decoder never reads. Its
    // writes are bounded by the decompressed image's own size: a stream that would produce
    // more is damaged.
    if (lzma_decode(input_data, int64_t{input_len} - 4, image.output, output_len, error) != 0)
        return UNPACK_FAILED;
    const uint64_t entry_offset = place_kernel_segments(image);
    relocate_kernel(image, virt_base);
    return entry_offset;
}
