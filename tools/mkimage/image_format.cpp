/*
 * Checks the linked pieces against each other, then lays headers, setup, .compat page and
 * protected-mode image into one zeroed buffer. build_image drives it: check_symbols first, because
 * later arithmetic and buffer accesses rely on its bounds, then the page layout and
 * compute_init_size, then the copies, and last the PE and boot header fields. The fields must
 * follow the copies, which would otherwise overwrite those from 0x200 on and the init_size slot
 * inside the image.
 */
#include "tools/mkimage/image_format.h"

#include <algorithm>
#include <cstring>

namespace mkimage {
namespace {

// Rounds up by division, so any non-zero a works, not just powers of two: 0x1234 with 0x1000 gives
// 0x2000, and 0x2000 stays as it is.
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// boot_header field offsets in the file (the same as in boot_params).
namespace hdr {
constexpr size_t setup_sects = 0x1f1, root_flags = 0x1f2, syssize = 0x1f4, ram_size = 0x1f8,
                 vid_mode = 0x1fa, root_dev = 0x1fc, boot_flag = 0x1fe, jump = 0x200,
                 header = 0x202, version = 0x206, realmode_swtch = 0x208,
                 start_sys_seg = 0x20c, kernel_version = 0x20e, type_of_loader = 0x210,
                 loadflags = 0x211, setup_move_size = 0x212, code32_start = 0x214,
                 ramdisk_image = 0x218, ramdisk_size = 0x21c, bootsect_kludge = 0x220,
                 heap_end_ptr = 0x224, ext_loader_ver = 0x226, ext_loader_type = 0x227,
                 cmd_line_ptr = 0x228, initrd_addr_max = 0x22c, kernel_alignment = 0x230,
                 relocatable_kernel = 0x234, min_alignment = 0x235, xloadflags = 0x236,
                 cmdline_size = 0x238, hardware_subarch = 0x23c, hardware_subarch_data = 0x240,
                 payload_offset = 0x248, payload_length = 0x24c, setup_data = 0x250,
                 pref_address = 0x258, init_size = 0x260, handover_offset = 0x264,
                 kernel_info_offset = 0x268;
}  // namespace hdr

// Header values that do not depend on the link.
constexpr uint16_t BOOT_PROTOCOL = 0x020f;
constexpr uint8_t LOADED_HIGH = 0x01;
constexpr uint32_t DEFAULT_LOAD_ADDRESS = 0x100000;
constexpr uint32_t KERNEL_ALIGNMENT = 0x1000000;  // 16 MiB
constexpr uint8_t MIN_ALIGNMENT_LOG2 = 21;        // 2 MiB
constexpr uint16_t XLOADFLAGS = 0x7f;             // 64-bit entry .. 5-level enabled
constexpr uint32_t CMDLINE_SIZE = 0x7ff;
constexpr uint32_t INITRD_ADDR_MAX = 0x7fffffff;
constexpr uint64_t PREF_ADDRESS = 0x1000000;
// The setup's heap and stack take 0xe00 bytes past the real-mode part; the field counts from
// offset 0x200 of the setup segment.
constexpr uint32_t SETUP_HEAP_AND_STACK = 0xe00;

// PE section characteristics.
constexpr uint32_t SCN_DATA_DISCARDABLE_READ = 0x42000040;
// Code is executable but not writable, data writable but not executable. Keep it so: the PE header
// declares the image NX compatible.
constexpr uint32_t SCN_CODE_EXEC_READ = 0x60000020;
constexpr uint32_t SCN_DATA_READ_WRITE = 0xc0000040;

// Copies at most eight bytes and no NUL. A shorter name is padded by the zeroes already in the
// buffer.
void put_name(std::vector<uint8_t>& b, size_t off, const char* name) {
    std::memcpy(&b[off], name, std::min<size_t>(std::strlen(name), 8));
}

// vsize is the size in memory and raw_size the bytes in the file. They differ for .data, whose
// zero-initialised tail has no file bytes.
struct section {
    const char* name;
    uint32_t vsize, va, raw_size, raw_off, flags;
};

// Expects a zero-filled buffer reaching past the first sector: fields it does not set, such as the
// checksum, count as zero. The order of s matters, since s[2] and s[3] are taken as .text and
// .data for the size fields.
void write_pe_headers(std::vector<uint8_t>& f, const section (&s)[SECTION_COUNT],
                      uint32_t entry, uint32_t base_of_code, uint32_t size_of_image) {
    f[0] = 'M';
    f[1] = 'Z';
    put32(f, 0x38, 0x818223cd);
    // Firmware finds the PE signature through this offset, so it has to move together with
    // PE_SIGNATURE_OFFSET.
    put32(f, 0x3c, PE_SIGNATURE_OFFSET);
    f[PE_SIGNATURE_OFFSET] = 'P';
    f[PE_SIGNATURE_OFFSET + 1] = 'E';

    const size_t c = COFF_HEADER_OFFSET;
    put16(f, c + 0, 0x8664);  // x86-64
    put16(f, c + 2, SECTION_COUNT);
    put32(f, c + 4, 0);       // time stamp
    put32(f, c + 8, 0);       // symbol table
    put32(f, c + 12, 1);      // symbols
    put16(f, c + 16, OPTIONAL_HEADER_SIZE);
    put16(f, c + 18, 0x206);  // executable, line numbers and debug information stripped

    const size_t o = OPTIONAL_HEADER_OFFSET;
    put16(f, o + 0x00, 0x20b);  // PE32+
    f[o + 0x02] = 2;
    f[o + 0x03] = 0x14;
    put32(f, o + 0x04, s[2].vsize);  // SizeOfCode: .text
    put32(f, o + 0x08, s[3].vsize);  // SizeOfInitializedData: .data
    put32(f, o + 0x0c, 0);
    put32(f, o + 0x10, entry);
    put32(f, o + 0x14, base_of_code);
    put64(f, o + 0x18, 0);           // ImageBase
    put32(f, o + 0x20, PAGE);
    put32(f, o + 0x24, FILE_ALIGN);
    put16(f, o + 0x2c, 3);           // image version 3.0
    put32(f, o + 0x38, size_of_image);
    put32(f, o + 0x3c, HEADERS_SIZE);
    put16(f, o + 0x44, 10);          // EFI application
    put16(f, o + 0x46, 0x100);       // NX compatible
    put32(f, o + 0x6c, 6);           // data directories, all empty
    // Six directories of 8 bytes after the count at 0x6c: 0x70 + 0x30 = 0xa0. The section table is
    // found from this size, 0x58 + 0xa0 = 0xf8, so adding a directory moves the table as well.
    static_assert(0x6c + 4 + 6 * 8 == OPTIONAL_HEADER_SIZE);

    for (uint32_t i = 0; i < SECTION_COUNT; i++) {
        const size_t e = SECTION_TABLE_OFFSET + i * SECTION_ENTRY_SIZE;
        put_name(f, e, s[i].name);
        put32(f, e + 8, s[i].vsize);
        put32(f, e + 12, s[i].va);
        put32(f, e + 16, s[i].raw_size);
        put32(f, e + 20, s[i].raw_off);
        put32(f, e + 36, s[i].flags);
    }
    // 0xf8 + 4 * 40 = 0x198. A fifth section would end at 0x1c0, still below the boot header at
    // 0x1f1, but FILLER_START would have to follow.
    static_assert(SECTION_TABLE_OFFSET + SECTION_COUNT * SECTION_ENTRY_SIZE == FILLER_START);
    // Stops just before setup_sects at 0x1f1, the first boot header field.
    std::fill(f.begin() + FILLER_START, f.begin() + HEADER_START, 0xff);
}

// Returns an empty string when the offsets agree. The order counts: once data_start, data_file_end
// and the size of pm are tied together, an offset below data_start is known to lie within pm's
// bytes.
std::string check_symbols(const image_inputs& in) {
    const pm_symbols& s = in.sym;
    const size_t pm = in.pm.size();
    // Loaders add this fixed distance to the load address without reading a symbol, so the link
    // has to honour it.
    if (s.entry64 != ENTRY64_OFFSET) return "image_entry64 is not 0x200 after _head";
    // .text and .data get different memory protection, which works on whole pages; a shared page
    // could not satisfy both.
    if (s.data_start % PAGE != 0 || s.data_start == 0)
        return "the writable section does not start on a page boundary";
    if (s.data_file_end < s.data_start || s.data_file_end > pm)
        return "initialised data ends outside the protected-mode image";
    // Together with the test above this makes pm end exactly at data_file_end.
    if (pm > s.data_file_end) return "protected-mode image has bytes after its initialised data";
    if (s.image_end % PAGE != 0 || s.image_end < s.data_file_end)
        return "image_end is not a page boundary behind the initialised data";
    // The sum is taken in 64 bits, since two large 32-bit values could wrap to a small one and
    // pass.
    if (uint64_t(s.input_data) + in.payload.input_len > s.data_start)
        return "payload lies outside the code section";
    if (in.payload.input_len < 4) return "payload is shorter than its size trailer";
    // The payload's last four bytes hold the decompressed size in little-endian order. The two
    // tests before this one keep the read inside pm.
    if (get32(in.pm, s.input_data + in.payload.input_len - 4) != in.payload.output_len)
        return "payload size trailer differs from output_len";
    // Offset 0 is the start of the image, where the 32-bit entry sits, so here it can only mean an
    // unset value.
    for (uint32_t off : {s.efi_pe_start, s.efi_pe32_start, s.efi_handover32, s.kernel_info})
        if (off == 0 || off >= s.data_start) return "an entry point lies outside the code section";
    // The link supplies only the 32-bit hand-over entry; the 64-bit one is reached by adding 0x200
    // and must still fall inside the code.
    if (uint64_t(s.efi_handover32) + HANDOVER64_DISTANCE >= s.data_start)
        return "64-bit hand-over entry lies outside the code section";
    // All four bytes of the slot have to fit before data_start, because build_image patches them
    // in the file.
    if (uint64_t(s.image_init_size) + 4 > s.data_start || s.image_init_size == 0)
        return "init_size slot lies outside the code section";
    // The tables take no file bytes: they belong between the end of the initialised data and
    // image_end.
    if (s.page_table_area < s.data_file_end || s.page_table_area >= s.image_end)
        return "page_table_area lies outside the zero-initialised storage";
    return {};
}

}  // namespace

// Storing byte by byte gives little-endian output on any host. The wider versions build on this
// one, low half first.
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    put16(b, off, uint16_t(v));
    put16(b, off + 2, uint16_t(v >> 16));
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    put32(b, off, uint32_t(v));
    put32(b, off + 4, uint32_t(v >> 32));
}
uint16_t get16(const std::vector<uint8_t>& b, size_t off) {
    return uint16_t(b[off] | b[off + 1] << 8);
}
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
    // The cast precedes the shift because a 16-bit value promotes to int, where shifting a set top
    // bit by 16 would reach the sign bit.
    return get16(b, off) | uint32_t(get16(b, off + 2)) << 16;
}
uint64_t get64(const std::vector<uint8_t>& b, size_t off) {
    return get32(b, off) | uint64_t(get32(b, off + 4)) << 32;
}

// Example: input_data 0x1000, input_len 0x400000, page_table_area 0x410000, image_end 0x420000,
// write_lead 0xc10000, kernel_data_end 0x1200000 with a smaller output_len, kernel_total_size
// 0x1400000. The decoder needs a copy offset of 0xc0f000, the code behind the payload 0xdff000,
// the page tables 0xff0000. The largest wins, and 0xff0000 + 0x420000 gives 0x1410000.
uint32_t compute_init_size(const pm_symbols& sym, const payload_facts& p) {
    const uint64_t image_size = sym.image_end;
    const uint64_t payload_end = uint64_t(sym.input_data) + p.input_len;
    // Smallest copy offset C that keeps the decoder's writes behind its reads ...
    uint64_t copy = p.write_lead > sym.input_data ? p.write_lead - sym.input_data : 0;
    // ... and the code behind the payload out of reach of the decompressed image and of the
    // kernel's placed segments.
    const uint64_t written = std::max<uint64_t>(p.output_len, p.kernel_data_end);
    // Each difference is formed only when positive; these are unsigned values and a negative one
    // would wrap to a huge offset.
    if (written > payload_end) copy = std::max(copy, written - payload_end);
    if (p.kernel_total_size > sym.page_table_area)
        copy = std::max<uint64_t>(copy, p.kernel_total_size - sym.page_table_area);
    // After check_symbols the first operand is already the larger, as page_table_area lies below
    // image_end. The maximum matters to callers that pass symbols directly.
    uint64_t init = std::max(copy + image_size, p.kernel_total_size);
    init = align_up(init, PAGE);
    // Zero serves as the overflow mark, which build_image turns into an error.
    return init > 0xffffffffu ? 0 : uint32_t(init);
}

std::string make_version_text(const std::string& release, const std::string& account,
                              const std::string& host, const std::string& date) {
    return release + " (" + account + "@" + host + ") #1 SMP PREEMPT_DYNAMIC " + date;
}

// Every error return comes before the file buffer is filled, so a result with an error has an
// empty file.
image_result build_image(const image_inputs& in) {
    image_result r;
    if (std::string e = check_symbols(in); !e.empty()) {
        r.error = e;
        return r;
    }
    // The header's share of the setup runs from 0x200 to 0x26c, 0x6c bytes; the blank check below
    // indexes all of it but the two jump bytes.
    if (in.setup.size() < SETUP_CODE_START - SETUP_START) {
        r.error = "setup is shorter than the boot header";
        return r;
    }
    // The setup's share of the header must be blank (the jump aside): we own those values.
    for (size_t i = hdr::header - SETUP_START; i < SETUP_CODE_START - SETUP_START; i++) {
        if (in.setup[i] != 0) {
            r.error = "setup carries bytes in the boot header area";
            return r;
        }
    }

    // The .compat page is the setup's last page when the setup ends on a page boundary and
    // left that page blank for us; otherwise a page after the setup's bytes. The protected-mode
    // image follows it. The first setup page shares its page with the headers, so .setup
    // starts at 0x1000 and needs at least one page of its own.
    const uint64_t setup_end = SETUP_START + in.setup.size();
    // A setup ending at 0x3c00 puts .compat at 0x4000 and the protected-mode image at 0x5000. One
    // ending at 0x800 rounds to 0x1000 and is lifted to 0x2000, leaving .setup a page.
    uint32_t compat = uint32_t(std::max<uint64_t>(align_up(setup_end, PAGE), 2 * PAGE));
    // A setup ending at 0x4000 with a blank last page gives .compat at 0x3000 and saves a page.
    // The 3 * PAGE bound keeps .compat at 0x2000 or above and guarantees that a full page exists
    // to look at.
    if (setup_end % PAGE == 0 && setup_end >= 3 * PAGE &&
        std::all_of(in.setup.end() - PAGE, in.setup.end(), [](uint8_t b) { return b == 0; }))
        compat = uint32_t(setup_end - PAGE);
    const uint32_t pm_off = compat + PAGE;
    const uint32_t version_off = compat + VERSION_TEXT_IN_COMPAT;
    if (in.version_text.size() > VERSION_TEXT_MAX) {
        r.error = "version text does not fit the .compat page: " +
                  std::to_string(in.version_text.size()) + " bytes, at most " +
                  std::to_string(VERSION_TEXT_MAX);
        return r;
    }
    const pm_symbols& s = in.sym;
    // Rounding to 512 bytes gives .data the raw size PE file alignment asks for, and lets syssize
    // below divide by 16 without remainder. It cannot pass image_end, which is page aligned.
    const uint32_t pm_file = uint32_t(align_up(s.data_file_end, FILE_ALIGN));
    const uint32_t data_raw = pm_file - s.data_start;
    const uint32_t init_size = compute_init_size(s, in.payload);
    if (init_size == 0) {
        r.error = "init_size does not fit 32 bits";
        return r;
    }

    std::vector<uint8_t>& f = r.file;
    // The zero fill supplies the padding after the setup and the image, the end of the .compat
    // list and the version text's NUL.
    f.assign(size_t(pm_off) + pm_file, 0);
    std::copy(in.setup.begin(), in.setup.end(), f.begin() + SETUP_START);
    std::copy(in.pm.begin(), in.pm.end(), f.begin() + pm_off);

    // The sections follow one another without a gap from 0x1000 to the end of the image, each with
    // its address equal to its file offset. The setup's bytes below 0x1000 are covered by the PE
    // headers' page.
    const section sections[SECTION_COUNT] = {
        {".setup", compat - PAGE, PAGE, compat - PAGE, PAGE, SCN_DATA_DISCARDABLE_READ},
        {".compat", PAGE, compat, PAGE, compat, SCN_DATA_DISCARDABLE_READ},
        {".text", s.data_start, pm_off, s.data_start, pm_off, SCN_CODE_EXEC_READ},
        {".data", s.image_end - s.data_start, pm_off + s.data_start, data_raw,
         pm_off + s.data_start, SCN_DATA_READ_WRITE},
    };
    // PE addresses count from the start of the file, so offsets within the protected-mode image
    // need pm_off added.
    write_pe_headers(f, sections, pm_off + s.efi_pe_start, pm_off, pm_off + s.image_end);

    // .compat: one IA-32 entry, then the terminating zero byte.
    f[compat + 0] = 1;
    // The entry's own length: type, length, 16-bit machine and 32-bit entry address make 8 bytes.
    f[compat + 1] = 8;
    put16(f, compat + 2, 0x014c);
    put32(f, compat + 4, pm_off + s.efi_pe32_start);
    std::copy(in.version_text.begin(), in.version_text.end(), f.begin() + version_off);

    // Counts the 512-byte sectors after the first one. With pm_off 0x5000 there are 40 sectors, so
    // 39 is stored and a loader finds the protected-mode image at (39 + 1) * 512.
    f[hdr::setup_sects] = uint8_t(pm_off / 512 - 1);
    put16(f, hdr::root_flags, 1);
    put32(f, hdr::syssize, pm_file / 16);
    put16(f, hdr::ram_size, 0);
    put16(f, hdr::vid_mode, 0xffff);
    put16(f, hdr::root_dev, 0);
    put16(f, hdr::boot_flag, 0xaa55);
    // A jump supplied by the setup is kept. Otherwise the displacement counts from the byte after
    // the instruction: 0x26c - 0x202 = 0x6a.
    if (f[hdr::jump] == 0 && f[hdr::jump + 1] == 0) {
        f[hdr::jump] = 0xeb;  // short jump over the rest of the header
        f[hdr::jump + 1] = uint8_t(SETUP_CODE_START - (hdr::jump + 2));
    }
    std::memcpy(&f[hdr::header], "HdrS", 4);
    put16(f, hdr::version, BOOT_PROTOCOL);
    put32(f, hdr::realmode_swtch, 0);
    put16(f, hdr::start_sys_seg, 0x1000);
    // The field counts from 0x200: with .compat at 0x4000 the text is at 0x4500 and 0x4300 is
    // stored.
    put16(f, hdr::kernel_version, uint16_t(version_off - SETUP_START));
    f[hdr::type_of_loader] = 0;
    f[hdr::loadflags] = LOADED_HIGH;
    put16(f, hdr::setup_move_size, 0x8000);
    put32(f, hdr::code32_start, DEFAULT_LOAD_ADDRESS);
    put32(f, hdr::ramdisk_image, 0);
    put32(f, hdr::ramdisk_size, 0);
    put32(f, hdr::bootsect_kludge, 0);
    // For pm_off 0x5000 this gives 0x5000 + 0xe00 - 0x200 = 0x5c00.
    put16(f, hdr::heap_end_ptr, uint16_t(pm_off + SETUP_HEAP_AND_STACK - SETUP_START));
    f[hdr::ext_loader_ver] = 0;
    f[hdr::ext_loader_type] = 0;
    put32(f, hdr::cmd_line_ptr, 0);
    put32(f, hdr::initrd_addr_max, INITRD_ADDR_MAX);
    put32(f, hdr::kernel_alignment, KERNEL_ALIGNMENT);
    f[hdr::relocatable_kernel] = 1;
    f[hdr::min_alignment] = MIN_ALIGNMENT_LOG2;
    put16(f, hdr::xloadflags, XLOADFLAGS);
    put32(f, hdr::cmdline_size, CMDLINE_SIZE);
    put32(f, hdr::hardware_subarch, 0);
    put64(f, hdr::hardware_subarch_data, 0);
    // Unlike the PE fields, this offset, the hand-over entry and kernel_info count from the start
    // of the protected-mode image, so pm_off is not added. The payload length includes the size
    // trailer.
    put32(f, hdr::payload_offset, s.input_data);
    put32(f, hdr::payload_length, in.payload.input_len);
    put64(f, hdr::setup_data, 0);
    put64(f, hdr::pref_address, PREF_ADDRESS);
    put32(f, hdr::init_size, init_size);
    put32(f, hdr::handover_offset, s.efi_handover32);
    put32(f, hdr::kernel_info_offset, s.kernel_info);

    // The entry code compares the loader's init_size against the image's own.
    put32(f, pm_off + s.image_init_size, init_size);

    r.compat_offset = compat;
    r.pm_offset = pm_off;
    r.init_size = init_size;
    return r;
}

}  // namespace mkimage
