// Assembly of the boot-image file from its linked pieces.
//
// The file is read two ways: a PC boot loader sees the boot header at 0x1f1 and the real-mode
// setup after the first sector; UEFI firmware sees a PE32+ application whose file offsets equal
// its relative virtual addresses (image base 0). Everything here is plain byte arithmetic on
// host buffers so that the tests can build a file from small synthetic pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

// File offsets fixed by the PE layout we emit.
inline constexpr uint32_t PE_SIGNATURE_OFFSET = 0x40;
inline constexpr uint32_t COFF_HEADER_OFFSET = 0x44;
inline constexpr uint32_t OPTIONAL_HEADER_OFFSET = 0x58;
inline constexpr uint32_t OPTIONAL_HEADER_SIZE = 0xa0;
inline constexpr uint32_t SECTION_TABLE_OFFSET = 0xf8;
inline constexpr uint32_t SECTION_ENTRY_SIZE = 40;
inline constexpr uint32_t SECTION_COUNT = 4;
inline constexpr uint32_t FILLER_START = 0x198;  // end of the section table
inline constexpr uint32_t HEADER_START = 0x1f1;  // boot_header in the first sector
inline constexpr uint32_t SETUP_START = 0x200;   // where the setup's bytes begin
inline constexpr uint32_t SETUP_CODE_START = 0x26c;  // first byte after boot_header
inline constexpr uint32_t PAGE = 0x1000;
inline constexpr uint32_t FILE_ALIGN = 0x200;
inline constexpr uint32_t HEADERS_SIZE = 0x1000;

// Offsets inside the .compat page: the entry list first, the version text after it.
inline constexpr uint32_t COMPAT_LIST_SIZE = 0x20;
inline constexpr uint32_t VERSION_TEXT_IN_COMPAT = 0x500;
// The version text and its NUL fill the rest of the page: 0x1000 - 0x500 - 1 = 2815 characters.
inline constexpr uint32_t VERSION_TEXT_MAX = PAGE - VERSION_TEXT_IN_COMPAT - 1;

// The entry code sits at the start of the protected-mode image; the 64-bit entry follows the
// 32-bit one at a fixed distance that loaders know from XLF_KERNEL_64.
inline constexpr uint32_t ENTRY64_OFFSET = 0x200;
// A hand-over loader enters the 64-bit hand-over entry this far after the 32-bit one.
inline constexpr uint32_t HANDOVER64_DISTANCE = 0x200;

// Offsets (from the start of the protected-mode image) that the assembler needs from the link.
struct pm_symbols {
    uint32_t entry64 = 0;            // image_entry64
    uint32_t input_data = 0;         // first payload byte
    uint32_t data_start = 0;         // start of the writable section, page aligned
    uint32_t data_file_end = 0;      // end of the initialised bytes (the file part of .data)
    uint32_t image_end = 0;          // end of the in-memory image
    uint32_t efi_pe_start = 0;       // PE entry point
    uint32_t efi_pe32_start = 0;     // IA-32 entry named by .compat
    uint32_t efi_handover32 = 0;     // 32-bit hand-over entry (64-bit one 0x200 further)
    uint32_t kernel_info = 0;        // kernel_info record
    uint32_t image_init_size = 0;    // 32-bit slot that receives init_size for the entry code
    uint32_t page_table_area = 0;    // the identity map's tables, live until the kernel's own
};

// What the payload needs from memory while it is decompressed in place.
struct payload_facts {
    uint32_t input_len = 0;          // stream plus its 4-byte size trailer
    uint32_t output_len = 0;         // decompressed bytes
    uint64_t kernel_total_size = 0;  // the kernel proper's footprint, zero-initialised data too
    uint64_t kernel_data_end = 0;    // end of what placement writes from the output start
    // Largest lead of the decoder's write position over its read position, in bytes, over the
    // whole stream: at every moment the decoder has written at most this many bytes more than
    // it has read.
    uint64_t write_lead = 0;
};

// init_size: bytes needed from the output address while the image decompresses in place. The
// running copy of the image sits at the end of that range, so
//   copy offset C = init_size - image_size
//   payload in the copy from C + input_data to C + input_data + input_len
// and the decoder's writes (from offset 0 up) must stay behind its reads in the payload:
//   C + input_data >= write_lead
// Everything behind the payload in the copy (decompressor code, data, stack, page tables) must
// survive the placement of the kernel: C + input_data + input_len >= max(output_len,
// kernel_data_end). The kernel proper needs kernel_total_size bytes and clears its own
// zero-initialised data while it still runs on the image's identity map, so the copy's page
// tables (and everything after them) must lie beyond it:
//   C + page_table_area >= kernel_total_size. The result is page
// aligned so the copy keeps the image's page alignment. Returns 0 when a value overflows 32 bits.
uint32_t compute_init_size(const pm_symbols& sym, const payload_facts& facts);

struct image_inputs {
    std::vector<uint8_t> setup;  // file bytes from 0x200 on: jump, header space, setup code
    std::vector<uint8_t> pm;     // protected-mode image from _head to the end of initialised data
    pm_symbols sym;
    payload_facts payload;
    std::string version_text;    // without the NUL
};

struct image_result {
    std::vector<uint8_t> file;
    std::string error;  // empty on success
    // Layout facts, for the tests and the build log.
    uint32_t compat_offset = 0;
    uint32_t pm_offset = 0;
    uint32_t init_size = 0;
};

image_result build_image(const image_inputs& in);

// "6.18.64-1qz7 (user@host) #1 SMP PREEMPT_DYNAMIC <date>"
std::string make_version_text(const std::string& release, const std::string& account,
                              const std::string& host, const std::string& date);

// Little-endian accessors on a byte buffer (bounds are the caller's duty).
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v);
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v);
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v);
uint16_t get16(const std::vector<uint8_t>& b, size_t off);
uint32_t get32(const std::vector<uint8_t>& b, size_t off);
uint64_t get64(const std::vector<uint8_t>& b, size_t off);

}  // namespace mkimage
