// The stub's walks for the kernel's place: the random slot over the firmware's memory map (any
// descriptor size and count) and the protection of a range through the memory-attribute
// protocol or the DXE services' memory space descriptors, on fake firmware of either width.
//
// Input: 1 byte flags (bit 0: 32-bit firmware; bit 1: the memory-attribute protocol is there;
// bit 2: the DXE services are there; bit 3: AllocatePages refuses; bit 4: SetMemoryAttributes
// refuses; bit 5: ClearMemoryAttributes refuses; bit 6: SetMemorySpaceAttributes refuses),
// 2 bytes descriptor size, 4 bytes random seed, 4 bytes size to place (1 to 1 GiB), 1 byte
// alignment (4 KiB shifted left by it modulo 19), 4 bytes lowest address, 6 bytes start and 4
// bytes size of a range to protect, 1 byte number of memory space descriptors (at most 16) and
// each as 8 bytes base, 8 bytes length, 8 bytes attributes and 4 bytes type, then the memory
// map. The firmware answers GetMemoryMap with the map as given; the walk's buffer is a guarded
// pool buffer. Every address the walk reserves must be an aligned slot of conventional memory
// (mirrored memory when the map has a mirrored slot) within the bounds; every range a protection
// names must lie within the range asked for and the descriptor that covers it and be of at least
// a byte; the memory space walk must ask only about addresses of the range, once for each
// descriptor it passes (none with the memory-attribute protocol), and change exactly the
// protected system memory of the range, descriptor by descriptor from its start, up to a
// descriptor the firmware lacks.
// Ranges are reckoned in 128 bits here: a slot may end exactly at 2^64.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "arch/x86/boot/compressed/elf_place.h"
#include "efistub/efi_call.h"
#include "efistub/five_level.h"
#include "efistub/kernel_placement.h"
#include "efistub/stub_state.h"
#include "tests/efi/fake_firmware.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"

// What the stub's other steps, linked in with the walks, take from the image: the payload's
// constants and the processor seams. None of them runs here.
extern "C" {
const uint64_t kernel_code_size = 0x200000;
const uint64_t kernel_init_code_offset = 0x400000;
const uint64_t kernel_init_code_size = 0x100000;
const uint8_t input_data[1] = {};
const uint32_t input_len = 0;
const uint32_t output_len = 0;
const uint64_t kernel_total_size = 0;
const uint64_t kernel_data_end = 0;
}
void enter_kernel(uint64_t, boot_params*) { abort(); }
void load_descriptor_table(const void*, uint16_t) { abort(); }

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t MIRRORED = 0x10000;       // EFI_MEMORY_MORE_RELIABLE
constexpr uint64_t HOT_PLUGGABLE = 0x100000; // EFI_MEMORY_HOT_PLUGGABLE
constexpr unsigned SPACE_MAX = 16;

using u128 = unsigned __int128;

struct run_state {
    std::vector<uint8_t> map;
    uint64_t descriptor_size = 0;
    uint64_t size = 0, align = 0, alloc_min = 0, alloc_max = 0;
    efi_status pages_answer = EFI_SUCCESS;
    unsigned page_requests = 0;
    std::vector<efi_gcd_memory_space_descriptor> space;
    const efi_gcd_memory_space_descriptor* last_answer = nullptr;
    unsigned lookups = 0;
    uint64_t walk_start = 0;
    u128 walk_end = 0;  // start + size as asked, unrounded
    std::vector<std::pair<uint64_t, uint64_t>> space_changes;  // base, length
    unsigned attribute_calls = 0;
    uint64_t rstart = 0;
    u128 rend = 0;  // up to 2^64
    efi_status attribute_answer[2] = {EFI_SUCCESS, EFI_SUCCESS};  // set, clear
    efi_status space_answer = EFI_SUCCESS;
};
run_state run;

// ---- the firmware's memory map and AllocatePages at an address ----

efi_status get_map(uint64_t* size, void* map, uint64_t* key, uint64_t* desc_size,
                   uint32_t* version) {
    *desc_size = run.descriptor_size;
    *version = 1;
    if (*size < run.map.size()) {
        *size = run.map.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!run.map.empty()) std::memcpy(map, run.map.data(), run.map.size());
    *size = run.map.size();
    *key = 0x77;
    return EFI_SUCCESS;
}

// Whether [address, address + size) is an aligned slot of the input map that the walk may pick.
bool is_slot(uint64_t address) {
    // A lowest address of 0 stands for the alignment; the reservation is of whole pages.
    const uint64_t alloc_min = run.alloc_min ? run.alloc_min : run.align;
    const uint64_t size = (run.size + PAGE - 1) / PAGE * PAGE;
    if (address % run.align || address < alloc_min) return false;
    const u128 end = u128(address) + size;
    if (end - 1 > run.alloc_max) return false;
    const uint64_t count = run.map.size() / run.descriptor_size;
    bool mirrored_slot = false, found = false;
    for (uint64_t i = 0; i < count; i++) {
        efi_memory_descriptor d;
        std::memcpy(&d, run.map.data() + i * run.descriptor_size, sizeof d);
        if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & HOT_PLUGGABLE)) continue;
        const u128 d_end = u128(d.physical_start) + u128(d.number_of_pages) * PAGE;
        // Any slot of this descriptor inside the bounds makes mirrored memory the only choice.
        const u128 lo = d.physical_start > alloc_min ? d.physical_start : alloc_min;
        const u128 first = (lo + run.align - 1) / run.align * run.align;
        const u128 top = d_end < u128(run.alloc_max) + 1 ? d_end : u128(run.alloc_max) + 1;
        if ((d.attribute & MIRRORED) && first + size <= top) mirrored_slot = true;
        if (address >= d.physical_start && end <= d_end) found = true;
    }
    if (!found) return false;
    if (!mirrored_slot) return true;
    // With mirrored memory about, the slot must lie in a mirrored descriptor.
    for (uint64_t i = 0; i < count; i++) {
        efi_memory_descriptor d;
        std::memcpy(&d, run.map.data() + i * run.descriptor_size, sizeof d);
        if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & HOT_PLUGGABLE) ||
            !(d.attribute & MIRRORED))
            continue;
        const u128 d_end = u128(d.physical_start) + u128(d.number_of_pages) * PAGE;
        if (address >= d.physical_start && end <= d_end) return true;
    }
    return false;
}

efi_status allocate_pages(uint32_t type, uint32_t, uint64_t pages, uint64_t* address) {
    // The walk reserves once, at the address it chose, exactly the pages of the size.
    if (type != EFI_ALLOCATE_ADDRESS || ++run.page_requests > 1) abort();
    if (pages * PAGE != (run.size + PAGE - 1) / PAGE * PAGE || !is_slot(*address)) abort();
    return run.pages_answer;
}

// ---- protections ----

void check_protected_range(uint64_t base, uint64_t length) {
    if (base != run.rstart || length != run.rend - run.rstart) abort();
    run.attribute_calls++;
}

efi_status attribute_call(bool set, uint64_t base, uint64_t length, uint64_t mask) {
    check_protected_range(base, length);
    if (mask != (set ? EFI_MEMORY_RO : EFI_MEMORY_XP)) abort();
    return run.attribute_answer[set ? 0 : 1];
}

efi_status space_descriptor(uint64_t address, efi_gcd_memory_space_descriptor* out) {
    if (++run.lookups > run.space.size() + 1) abort();  // the walk does not end
    // The walk goes from the range's start, as given, to its last byte: an address past it
    // belongs to memory the range does not touch.
    if (address < run.walk_start || address >= run.walk_end) abort();
    // The descriptor that holds the address; a firmware that has none answers with another one
    // (the next in its list), as a confused firmware might.
    const efi_gcd_memory_space_descriptor* answer = nullptr;
    for (const auto& g : run.space)
        if (address >= g.base_address && u128(address) < u128(g.base_address) + g.length) {
            answer = &g;
            break;
        }
    if (!answer && !run.space.empty()) answer = &run.space[run.lookups % run.space.size()];
    run.last_answer = answer;
    if (!answer) return EFI_NOT_FOUND;
    *out = *answer;
    return EFI_SUCCESS;
}

efi_status space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    const efi_gcd_memory_space_descriptor* g = run.last_answer;
    if (!g || attributes != EFI_MEMORY_WB || length == 0) abort();
    const u128 end = u128(base) + length;
    if (base < run.rstart || end > run.rend) abort();
    if (base < g->base_address || end > u128(g->base_address) + g->length) abort();
    run.space_changes.emplace_back(base, length);
    return run.space_answer;
}

// ---- the two widths' call forms ----

EFIAPI efi_status get_map64(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                            uint64_t* desc_size, uint32_t* version) {
    return get_map(size, map, key, desc_size, version);
}
EFIAPI efi_status allocate_pages64(uint32_t type, uint32_t memory_type, uint64_t pages,
                                   efi_physical_addr* address) {
    return allocate_pages(type, memory_type, pages, address);
}
EFIAPI efi_status set_attributes64(efi_memory_attribute64*, efi_physical_addr base,
                                   uint64_t length, uint64_t mask) {
    return attribute_call(true, base, length, mask);
}
EFIAPI efi_status clear_attributes64(efi_memory_attribute64*, efi_physical_addr base,
                                     uint64_t length, uint64_t mask) {
    return attribute_call(false, base, length, mask);
}
EFIAPI efi_status space_descriptor64(efi_physical_addr address,
                                     efi_gcd_memory_space_descriptor* out) {
    return space_descriptor(address, out);
}
EFIAPI efi_status space_attributes64(efi_physical_addr base, uint64_t length,
                                     uint64_t attributes) {
    return space_attributes(base, length, attributes);
}

uint64_t pair(const uint32_t* w) { return uint64_t(w[1]) << 32 | w[0]; }

void install_64(fake_firmware& fw, bool attributes, bool dxe) {
    auto* bs = static_cast<efi_system_table64*>(fw.system_table())->boot_services;
    bs->get_memory_map = get_map64;
    bs->allocate_pages = allocate_pages64;
    if (attributes) {
        auto* p = fw.place_object<efi_memory_attribute64>();
        p->set_memory_attributes = set_attributes64;
        p->clear_memory_attributes = clear_attributes64;
        memory_attribute_protocol = p;
    }
    if (dxe) {
        auto* d = fw.place_object<efi_dxe_services64>();
        d->get_memory_space_descriptor = space_descriptor64;
        d->set_memory_space_attributes = space_attributes64;
        dxe_services_table = d;
    }
}

void install_32(fake_firmware& fw, bool attributes, bool dxe) {
    auto* st = static_cast<efi_system_table32*>(fw.system_table());
    auto* bs = phys_as<efi_boot_services32>(st->boot_services);
    // UINTN in-out size and UINTN outs: four bytes each.
    bs->get_memory_map = fw.add_fn32([](const uint32_t* w) {
        uint32_t* size32 = efi32_as<uint32_t>(w[0]);
        uint64_t size = *size32, key = 0, desc_size = 0;
        const efi_status s =
            get_map(&size, efi32_ptr(w[1]), &key, &desc_size, efi32_as<uint32_t>(w[4]));
        *size32 = uint32_t(size);
        std::memcpy(efi32_ptr(w[2]), &key, 4);
        std::memcpy(efi32_ptr(w[3]), &desc_size, 4);
        return efi_status_narrow(s);
    });
    bs->allocate_pages = fw.add_fn32([](const uint32_t* w) {
        return efi_status_narrow(allocate_pages(w[0], w[1], w[2], efi32_as<uint64_t>(w[3])));
    });
    if (attributes) {
        // The protocol pointer, then each 64-bit value as two words, low first.
        auto* p = fw.place_object<efi_memory_attribute32>();
        p->set_memory_attributes = fw.add_fn32([](const uint32_t* w) {
            return efi_status_narrow(attribute_call(true, pair(w + 1), pair(w + 3), pair(w + 5)));
        });
        p->clear_memory_attributes = fw.add_fn32([](const uint32_t* w) {
            return efi_status_narrow(attribute_call(false, pair(w + 1), pair(w + 3), pair(w + 5)));
        });
        memory_attribute_protocol = p;
    }
    if (dxe) {
        auto* d = fw.place_object<efi_dxe_services32>();
        // The descriptor as 32-bit firmware lays it out: the fields up to the type as in the
        // 64-bit form, then two 4-byte handles.
        d->get_memory_space_descriptor = fw.add_fn32([](const uint32_t* w) {
            efi_gcd_memory_space_descriptor g{};
            const efi_status s = space_descriptor(pair(w), &g);
            if (s == EFI_SUCCESS) {
                uint8_t out[0x30] = {};
                std::memcpy(out, &g, offsetof(efi_gcd_memory_space_descriptor, gcd_memory_type) + 4);
                std::memcpy(efi32_ptr(w[2]), out, sizeof out);
            }
            return efi_status_narrow(s);
        });
        d->set_memory_space_attributes = fw.add_fn32([](const uint32_t* w) {
            return efi_status_narrow(space_attributes(pair(w), pair(w + 2), pair(w + 4)));
        });
        dxe_services_table = d;
    }
}

// What the memory space walk owes for [start, start + size): from the start, one question about
// each address not yet covered, below the range's end; the descriptor that holds it (the first
// such in the firmware's list) moves the walk to the descriptor's end, and its protected system
// or more-reliable memory inside the page-rounded range is changed; an address no descriptor
// holds, or a refusal, ends the walk.
struct owed_walk {
    unsigned lookups = 0;
    std::vector<std::pair<uint64_t, uint64_t>> changes;
};

owed_walk owed_space_walk(uint64_t start, uint64_t size) {
    owed_walk owed;
    const u128 end = u128(start) + size, top = u128(1) << 64;
    for (u128 cursor = start; cursor < end;) {
        owed.lookups++;
        const efi_gcd_memory_space_descriptor* holder = nullptr;
        for (const auto& g : run.space)
            if (cursor >= g.base_address && cursor < u128(g.base_address) + g.length) {
                holder = &g;
                break;
            }
        if (!holder) break;
        const u128 g_end = std::min(u128(holder->base_address) + holder->length, top);
        cursor = g_end;
        if (holder->gcd_memory_type != EFI_GCD_MEMORY_SYSTEM &&
            holder->gcd_memory_type != EFI_GCD_MEMORY_MORE_RELIABLE)
            continue;
        if (!(holder->attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) continue;
        const uint64_t s = std::max(holder->base_address, run.rstart);
        owed.changes.emplace_back(s, uint64_t(std::min(g_end, run.rend) - s));
        if (run.space_answer != EFI_SUCCESS) break;
    }
    return owed;
}

void protect(uint64_t start, uint64_t size) {
    // The range rounded out to whole pages; its end may be 2^64 itself.
    run.rstart = start & ~(PAGE - 1);
    run.rend = (u128(start) + size + PAGE - 1) / PAGE * PAGE;
    run.lookups = 0;
    run.walk_start = start;
    run.walk_end = u128(start) + size;
    run.last_answer = nullptr;
    run.space_changes.clear();
    run.attribute_calls = 0;
    set_kernel_range_protection(start, size);
    if (memory_attribute_protocol) {
        // Read-only first; no-execute cleared unless that was refused; nothing for no bytes.
        const unsigned owed = size == 0 ? 0 : run.attribute_answer[0] == EFI_SUCCESS ? 2 : 1;
        if (run.attribute_calls != owed) abort();
        if (!run.space_changes.empty() || run.lookups != 0) abort();
    } else if (dxe_services_table) {
        const owed_walk owed = owed_space_walk(start, size);
        if (run.lookups != owed.lookups || run.space_changes != owed.changes) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    run = {};
    run.descriptor_size = in.take<uint16_t>();
    const uint32_t seed = in.take<uint32_t>();
    run.size = in.take<uint32_t>() % 0x40000000 + 1;  // the stub never places nothing
    run.align = PAGE << (in.take<uint8_t>() % 19);
    run.alloc_min = in.take<uint32_t>();
    uint64_t protect_start = 0;
    for (uint8_t b : in.bytes(6)) protect_start = protect_start << 8 | b;
    const uint32_t protect_size = in.take<uint32_t>();
    const unsigned spaces = in.take<uint8_t>() % (SPACE_MAX + 1);
    for (unsigned i = 0; i < spaces; i++) {
        efi_gcd_memory_space_descriptor g{};
        g.base_address = in.take<uint64_t>();
        g.length = in.take<uint64_t>();
        g.attributes = in.take<uint64_t>();
        g.gcd_memory_type = in.take<uint32_t>();
        run.space.push_back(g);
    }
    run.map = in.rest();
    const bool is_64bit = !(flags & 1);
    // The ceiling the placement step gives on each width.
    run.alloc_max = is_64bit ? ~uint64_t(0) : 0xffffffff;
    run.pages_answer = (flags & 8) ? EFI_NOT_FOUND : EFI_SUCCESS;
    run.attribute_answer[0] = (flags & 16) ? EFI_UNSUPPORTED : EFI_SUCCESS;
    run.attribute_answer[1] = (flags & 32) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    run.space_answer = (flags & 64) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    {
        fake_firmware fw(firmware_of_width(is_64bit));
        fuzz::pool_guard guard(fw);
        memory_attribute_protocol = nullptr;
        dxe_services_table = nullptr;
        if (is_64bit)
            install_64(fw, flags & 2, flags & 4);
        else
            install_32(fw, flags & 2, flags & 4);

        uint64_t out = 0;
        const efi_status s = alloc_random_slot(run.size, run.align, &out, seed, EFI_LOADER_CODE,
                                               run.alloc_min, run.alloc_max);
        if (s == EFI_SUCCESS) {
            if (!is_slot(out)) abort();
            protect(out, run.size);
        }
        protect(protect_start, protect_size);
        // The map's buffer is released on every path.
        if (!fw.live_allocations().empty()) abort();
        memory_attribute_protocol = nullptr;
        dxe_services_table = nullptr;
    }
    if (fuzz::firmware_failed()) abort();
    return 0;
}
