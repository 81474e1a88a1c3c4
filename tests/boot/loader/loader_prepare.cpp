// The test loader's C++ part: read the multiboot information, fill boot_params from the
// image's header, copy the protected-mode image to its load address and build a 4-level
// identity map of the first 4 GiB for the 64-bit road. 32-bit code, paging off.
//
// Like any outside loader it knows the boot protocol by its published offsets, not through the
// image's own headers (and the compiler's freestanding C headers are all it needs).
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uint32_t MULTIBOOT_BOOTED = 0x2badb002;
constexpr uint32_t MBI_CMDLINE = 1u << 2, MBI_MODULES = 1u << 3, MBI_MMAP = 1u << 6;
// Not 1 MiB and not a multiple of the image's 16 MiB alignment, so the image must raise it
// (option "load=0x..." chooses another).
constexpr uint32_t DEFAULT_LOAD_ADDRESS = 0x3200000;
constexpr uint32_t ENTRY64_OFFSET = 0x200;
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xff;
constexpr uint64_t TABLE_FLAGS = 0x3;     // present, writable
constexpr uint64_t LEAF_FLAGS = 0x83;     // present, writable, 2 MiB page

// Boot protocol: offsets in the boot parameters page (the header at the same offsets as in
// the image file).
constexpr uint32_t BP_CMD_LINE_PTR = 0x228, BP_RAMDISK_IMAGE = 0x218, BP_RAMDISK_SIZE = 0x21c,
                   BP_TYPE_OF_LOADER = 0x210, BP_SETUP_SECTS = 0x1f1, BP_SYSSIZE = 0x1f4,
                   BP_HEADER = 0x202, BP_VERSION = 0x206, BP_XLOADFLAGS = 0x236,
                   BP_CODE32_START = 0x214, BP_E820_COUNT = 0x1e8, BP_E820_LIST = 0x2d0,
                   BP_KERNEL_ALIGNMENT = 0x230, BP_INIT_SIZE = 0x260;
constexpr uint32_t HEADER_MAGIC_HDRS = 0x53726448;
constexpr uint16_t XLF_KERNEL_64 = 0x1;
constexpr uint32_t E820_MAX = 128, E820_RECORD = 20;

struct multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
struct multiboot_module {
    uint32_t start, end, string, reserved;
};
struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;
    uint64_t base, length;
    uint32_t type;
};

alignas(4096) uint8_t params[4096];
alignas(4096) char cmdline[2048];
alignas(4096) uint64_t pdpt[512];
alignas(4096) uint64_t pd[4][512];

void copy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    if (d > s)
        while (n--) d[n] = s[n];
    else
        for (size_t i = 0; i < n; i++) d[i] = s[i];
}
template <typename T>
T get(uint32_t off) {
    T v;
    copy(&v, params + off, sizeof v);
    return v;
}
template <typename T>
void set(uint32_t off, T v) {
    copy(params + off, &v, sizeof v);
}

void zero(void* dst, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dst);
    for (size_t i = 0; i < n; i++) d[i] = 0;
}
const char* skip_word(const char* s) {
    while (*s && *s != ' ') s++;
    while (*s == ' ') s++;
    return s;
}
// The hexadecimal value of "name=0x..." among the words of s, or `fallback`.
uint32_t word_value(const char* s, const char* name, uint32_t fallback) {
    while (*s) {
        const char* n = name;
        const char* p = s;
        while (*n && *p == *n) p++, n++;
        if (!*n && p[0] == '0' && p[1] == 'x') {
            uint32_t v = 0;
            for (p += 2; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
                v = v * 16 + uint32_t(*p <= '9' ? *p - '0' : *p - 'a' + 10);
            return v;
        }
        s = skip_word(s);
    }
    return fallback;
}

bool has_word(const char* s, const char* word) {
    while (*s) {
        const char* w = word;
        const char* p = s;
        while (*w && *p == *w) p++, w++;
        if (!*w && (*p == ' ' || !*p)) return true;
        s = skip_word(s);
    }
    return false;
}

}  // namespace

// Read by loader_entry.S: the entry, boot_params and the top-level table for CR3 (the
// fourth-level table, or with "la57" a fifth-level one above it).
extern "C" {
uint32_t loader_boot_params;
uint32_t loader_entry_point;
uint32_t loader_top_table;
alignas(4096) uint64_t loader_pml4[512];
alignas(4096) uint64_t loader_pml5[512];
}

// 0: cannot boot; 1: enter at image_entry64 in long mode; 2: enter at image_entry32;
// 3: enter at image_entry64 in long mode with 5-level paging.
extern "C" __attribute__((used)) uint32_t loader_prepare(uint32_t magic, const multiboot_info* mbi) {
    if (magic != MULTIBOOT_BOOTED || !(mbi->flags & MBI_MODULES) || mbi->mods_count < 1) return 0;
    const auto* mods = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    const auto* file = reinterpret_cast<const uint8_t*>(mods[0].start);
    const uint32_t file_size = mods[0].end - mods[0].start;
    const char* options = mods[0].string ? reinterpret_cast<const char*>(mods[0].string) : "";

    zero(params, sizeof params);
    // The header as the file has it, from setup_sects to the end the jump skips over.
    const uint32_t header_end = 0x202 + file[0x201];
    if (file_size < header_end || header_end > 0x290) return 0;
    copy(params + BP_SETUP_SECTS, file + BP_SETUP_SECTS, header_end - BP_SETUP_SECTS);
    if (get<uint32_t>(BP_HEADER) != HEADER_MAGIC_HDRS || get<uint16_t>(BP_VERSION) < 0x20c ||
        !(get<uint16_t>(BP_XLOADFLAGS) & XLF_KERNEL_64))
        return 0;
    set<uint8_t>(BP_TYPE_OF_LOADER, LOADER_TYPE_UNDEFINED);
    // A careless loader: the image options "init_size=0x..." and "kernel_alignment=0x..."
    // replace the header's values in boot_params.
    set<uint32_t>(BP_INIT_SIZE, word_value(options, "init_size=", get<uint32_t>(BP_INIT_SIZE)));
    set<uint32_t>(BP_KERNEL_ALIGNMENT,
                  word_value(options, "kernel_alignment=", get<uint32_t>(BP_KERNEL_ALIGNMENT)));

    // The emulator hands the multiboot kernel "<file> <append text>": pass on the text.
    if (mbi->flags & MBI_CMDLINE) {
        const char* text = skip_word(reinterpret_cast<const char*>(mbi->cmdline));
        size_t n = 0;
        while (text[n] && n + 1 < sizeof cmdline) n++;
        copy(cmdline, text, n);
        cmdline[n] = 0;
        set<uint32_t>(BP_CMD_LINE_PTR, reinterpret_cast<uint32_t>(cmdline));
    }
    if (mbi->mods_count >= 2) {
        set<uint32_t>(BP_RAMDISK_IMAGE, mods[1].start);
        set<uint32_t>(BP_RAMDISK_SIZE, mods[1].end - mods[1].start);
    }
    if (mbi->flags & MBI_MMAP) {
        uint32_t at = mbi->mmap_addr;
        uint8_t count = 0;
        while (at < mbi->mmap_addr + mbi->mmap_length && count < E820_MAX) {
            const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
            const uint32_t rec = BP_E820_LIST + count * E820_RECORD;
            set<uint64_t>(rec, e->base);
            set<uint64_t>(rec + 8, e->length);
            set<uint32_t>(rec + 16, e->type == 1 ? 1u : 2u);  // usable RAM, or reserved
            count++;
            at += e->size + 4;
        }
        set<uint8_t>(BP_E820_COUNT, count);
    }

    const uint32_t load_address = word_value(options, "load=", DEFAULT_LOAD_ADDRESS);
    const uint32_t setup_sects = get<uint8_t>(BP_SETUP_SECTS) ? get<uint8_t>(BP_SETUP_SECTS) : 4;
    const uint32_t pm_offset = (setup_sects + 1) * 512;
    const uint32_t pm_size = get<uint32_t>(BP_SYSSIZE) * 16;
    if (pm_offset > file_size || pm_size > file_size - pm_offset) return 0;
    copy(reinterpret_cast<void*>(load_address), file + pm_offset, pm_size);
    set<uint32_t>(BP_CODE32_START, load_address);
    loader_boot_params = reinterpret_cast<uint32_t>(params);

    if (has_word(options, "entry32")) {
        loader_entry_point = load_address;
        return 2;
    }
    for (uint32_t i = 0; i < 4; i++) {
        pdpt[i] = reinterpret_cast<uint32_t>(pd[i]) | TABLE_FLAGS;
        for (uint32_t j = 0; j < 512; j++)
            pd[i][j] = (uint64_t(i) << 30 | uint64_t(j) << 21) | LEAF_FLAGS;
    }
    loader_pml4[0] = reinterpret_cast<uint32_t>(pdpt) | TABLE_FLAGS;
    loader_entry_point = load_address + ENTRY64_OFFSET;
    loader_top_table = reinterpret_cast<uint32_t>(loader_pml4);
    if (has_word(options, "la57")) {
        loader_pml5[0] = reinterpret_cast<uint32_t>(loader_pml4) | TABLE_FLAGS;
        loader_top_table = reinterpret_cast<uint32_t>(loader_pml5);
        return 3;
    }
    return 1;
}
