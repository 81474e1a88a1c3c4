// Placement and unpacking of the kernel on the firmware road.
#include "efistub/kernel_placement.h"

#include <cstddef>

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/random.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/memory_map.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_services.h"
#include "efistub/stub_state.h"

namespace {
constexpr uint64_t TWO_MIB = 0x200000;
constexpr uint64_t FOUR_GIB_LIMIT = 0xffffffff;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// Older firmware of this vendor hands out memory that its own runtime still uses when an
// allocation lands at an arbitrary address; the physical position is then not randomised.
constexpr uint32_t AMI_LAST_AFFECTED_REVISION = 0x20000;
constexpr char16_t AMI_VENDOR[] = u"American Megatrends";

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }

// The last byte of [start, start + size) for a size above 0, or the top of the address space
// when the range would reach past it.
uint64_t last_byte(uint64_t start, uint64_t size) {
    return size - 1 > ~start ? ~uint64_t(0) : start + (size - 1);
}

// [start, start + size) widened to whole pages, by its first and last bytes so that a range that
// ends exactly at 2^64 has an end it can state, and stopped at the top of the address space.
struct page_range {
    uint64_t first, last;
    uint64_t length;  // last - first + 1
};

// size is not 0.
page_range pages_of(uint64_t start, uint64_t size) {
    const uint64_t first = align_down(start, EFI_PAGE_SIZE);
    uint64_t last = last_byte(start, size) | (EFI_PAGE_SIZE - 1);
    // The whole address space is 2^64 bytes, one more than a 64-bit length can say: such a range
    // loses its last page rather than have its length wrap round to 0.
    if (first == 0 && last == ~uint64_t(0)) last -= EFI_PAGE_SIZE;
    return {first, last, last - first + 1};
}

bool firmware_is_old_ami() {
    if (firmware_revision() > AMI_LAST_AFFECTED_REVISION) return false;
    const efi_char16* vendor = firmware_vendor();
    return vendor && bytes_differ(vendor, AMI_VENDOR, sizeof AMI_VENDOR) == 0;
}

// Slots of one descriptor for the first pass (0 when it cannot hold the kernel); `first`
// receives the lowest slot address.
uint64_t descriptor_slots(const efi_memory_descriptor& d, uint64_t size, uint64_t align,
                          uint64_t alloc_min, uint64_t alloc_max, uint64_t* first) {
    if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE) ||
        d.number_of_pages == 0)
        return 0;
    // The firmware's numbers are not trusted to stay inside the address space: a descriptor of
    // no pages, or one whose end passes 2^64, would otherwise give an end that wrapped round
    // (to all ones for no pages, opening every address below the ceiling). One that claims
    // memory past the top ends at the top.
    uint64_t region_end = d.number_of_pages > ~d.physical_start / EFI_PAGE_SIZE
                              ? ~uint64_t(0)
                              : d.physical_start + d.number_of_pages * EFI_PAGE_SIZE - 1;
    if (region_end > alloc_max) region_end = alloc_max;
    if (region_end < size) return 0;
    // The last slot first: rounding the lowest address up could wrap past 2^64 when no aligned
    // slot start lies above it.
    const uint64_t lowest = d.physical_start > alloc_min ? d.physical_start : alloc_min;
    const uint64_t last = align_down(region_end - size + 1, align);
    if (last < lowest) return 0;
    *first = align_up(lowest, align);
    return (last - *first) / align + 1;
}

efi_status memory_attribute_call(bool set, uint64_t base, uint64_t length, uint64_t mask) {
    if (firmware_is_64bit) {
        auto* p = static_cast<efi_memory_attribute64*>(memory_attribute_protocol);
        auto fn = set ? p->set_memory_attributes : p->clear_memory_attributes;
        return fn(p, base, length, mask);
    }
    auto* p = static_cast<efi_memory_attribute32*>(memory_attribute_protocol);
    return efi_call32(set ? p->set_memory_attributes : p->clear_memory_attributes, efi32_word(p),
                      efi_lo(base), efi_hi(base), efi_lo(length), efi_hi(length), efi_lo(mask),
                      efi_hi(mask));
}

efi_status get_memory_space_descriptor(uint64_t address, efi_gcd_memory_space_descriptor* desc) {
    if (firmware_is_64bit)
        return static_cast<efi_dxe_services64*>(dxe_services_table)
            ->get_memory_space_descriptor(address, desc);
    return efi_call32(static_cast<efi_dxe_services32*>(dxe_services_table)
                          ->get_memory_space_descriptor,
                      efi_lo(address), efi_hi(address), efi32_word(desc));
}

efi_status set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    if (firmware_is_64bit)
        return static_cast<efi_dxe_services64*>(dxe_services_table)
            ->set_memory_space_attributes(base, length, attributes);
    return efi_call32(static_cast<efi_dxe_services32*>(dxe_services_table)
                          ->set_memory_space_attributes,
                      efi_lo(base), efi_hi(base), efi_lo(length), efi_hi(length),
                      efi_lo(attributes), efi_hi(attributes));
}

// The seed for placement: the firmware's RNG (when it has one) mixed with the image's own draw.
uint64_t placement_seed() {
    // The draw falls back to the i8254 timer, read through the port table.
    if (!port_io_table.in_byte && !port_io_table.out_byte && !port_io_table.out_word)
        port_io_install_defaults();
    uint64_t seed = 0;
    rng_get_bytes(sizeof seed, &seed);
    return seed ^ draw_random_long("EFI");
}
}  // namespace

uint64_t efi_needed_size() {
    const uint64_t len = output_len > kernel_total_size ? output_len : kernel_total_size;
    return align_up(len, TWO_MIB);
}

uint64_t virt_base_from_seed(uint64_t seed) {
    // Both factors are below 2^32, so the product fits 64 bits.
    const uint64_t span = KERNEL_VIRT_SPAN - kernel_total_size;
    return (((span * (seed >> 32)) >> 32) + KERNEL_VIRT_BASE_MIN) & ~KERNEL_VIRT_ALIGN_MASK;
}

efi_status place_and_unpack_kernel(boot_params* bp, placed_kernel* out) {
    const uint64_t needed = efi_needed_size();
    uint64_t seed = 0;
    out->virt_base = LOAD_PHYSICAL_ADDR;

    if (!stub_opt_nokaslr) {
        seed = placement_seed();
        out->virt_base = virt_base_from_seed(seed);
        if (firmware_is_old_ami()) {
            stub_log("\x01" "7DEBUG: AMI firmware v2.0 or older detected - disabling physical "
                     "KASLR\n");
            seed &= ~uint64_t(0xffffffff);
        } else if (memory_option_found) {
            stub_log("\x01" "6%s detected on the kernel command line - disabling physical "
                     "KASLR\n",
                     memory_option_found);
            seed &= ~uint64_t(0xffffffff);
        }
        bp->boot_header.loadflags |= KASLR_FLAG;
    }

    const uint64_t ceiling = firmware_is_64bit ? ~uint64_t(0) : FOUR_GIB_LIMIT;
    efi_status status = alloc_random_slot(needed, KERNEL_PHYS_ALIGN, &out->output, uint32_t(seed),
                                          EFI_LOADER_CODE, KERNEL_PHYS_MIN, ceiling);
    if (status != EFI_SUCCESS) return status;

    out->entry_offset = unpack_kernel(out->output, out->virt_base, report_decompress_error);
    if (out->entry_offset == UNPACK_FAILED) {
        free_pages_range(needed, out->output);
        return EFI_LOAD_ERROR;
    }

    status = set_kernel_range_protection(out->output, kernel_code_size);
    if (status != EFI_SUCCESS) return status;
    return set_kernel_range_protection(out->output + kernel_init_code_offset,
                                       kernel_init_code_size);
}

efi_status alloc_random_slot(uint64_t size, uint64_t align, uint64_t* out, uint32_t random_seed,
                             uint32_t memory_type, uint64_t alloc_min, uint64_t alloc_max) {
    boot_memory_map* map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
    if (alloc_min == 0) alloc_min = align;
    size = align_up(size, EFI_PAGE_SIZE);

    const uint64_t count = map->used_bytes / map->stride;
    uint64_t total_slots = 0, mirrored_slots = 0, first = 0;
    for (uint64_t i = 0; i < count; i++) {
        const efi_memory_descriptor d = memory_map_entry(map, i);
        const uint64_t slots = descriptor_slots(d, size, align, alloc_min, alloc_max, &first);
        // The stub has no use for VirtualStart: it carries the count to the second pass.
        phys_write(memory_map_entry_address(map, i) +
                       offsetof(efi_memory_descriptor, virtual_start),
                   slots);
        total_slots += slots;
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE) mirrored_slots += slots;
    }
    // Mirrored memory, when there is any, is the only memory used.
    if (mirrored_slots) total_slots = mirrored_slots;

    uint64_t target = (total_slots * random_seed) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t i = 0; i < count && total_slots; i++) {
        const efi_memory_descriptor d = memory_map_entry(map, i);
        if (mirrored_slots && !(d.attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        if (target >= d.virtual_start) {
            target -= d.virtual_start;
            continue;
        }
        descriptor_slots(d, size, align, alloc_min, alloc_max, &first);
        efi_physical_addr address = first + target * align;
        status = efi_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, size / EFI_PAGE_SIZE,
                                    &address);
        if (status == EFI_SUCCESS) *out = address;
        break;
    }
    efi_free_pool(map);
    return status;
}

void report_decompress_error(const char* message) {
    stub_log("\x01" "4WARNING: Decompression failed: %s\n", message);
}

efi_status set_kernel_range_protection(uint64_t start, uint64_t size) {
    // An empty range (a kernel whose start-up code lies in its code region) has nothing to
    // protect; a request of length 0 is one the firmware may refuse, which would stop the boot.
    if (size == 0) return EFI_SUCCESS;
    // The range widened to whole pages, kept as its first and last bytes: a slot may end exactly
    // at 2^64, and an end one past it would wrap round to 0.
    const page_range range = pages_of(start, size);

    if (memory_attribute_protocol) {
        efi_status status = memory_attribute_call(true, range.first, range.length, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "4WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = memory_attribute_call(false, range.first, range.length, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "4WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (!dxe_services_table) return EFI_SUCCESS;

    // Without the protocol the firmware can only take protections away: leave the range
    // cacheable, writable and executable wherever it is system memory. The walk goes from the
    // start as given (not page-rounded) to its last byte, descriptor by descriptor (and not past
    // the rounded range, which is shorter only when it would be the whole address space).
    const uint64_t unrounded_last = last_byte(start, size);
    const uint64_t last = unrounded_last < range.last ? unrounded_last : range.last;
    for (uint64_t cursor = start;;) {
        efi_gcd_memory_space_descriptor desc;
        if (get_memory_space_descriptor(cursor, &desc) != EFI_SUCCESS) return EFI_SUCCESS;
        // Only a descriptor that holds the address asked for moves the walk on. One that ends at
        // or before the cursor (length 0, say) would keep the walk in place for ever; one that
        // starts above it would have the range below clipped to an end before its start, a
        // length that wraps round to nearly 2^64.
        if (desc.base_address > cursor || desc.length == 0) return EFI_SUCCESS;
        const uint64_t desc_last = last_byte(desc.base_address, desc.length);
        if (desc_last < cursor) return EFI_SUCCESS;
        if ((desc.gcd_memory_type == EFI_GCD_MEMORY_SYSTEM ||
             desc.gcd_memory_type == EFI_GCD_MEMORY_MORE_RELIABLE) &&
            (desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            // The firmware is asked only about the part of the range inside this descriptor.
            const uint64_t s = desc.base_address > range.first ? desc.base_address : range.first;
            const uint64_t e_last = desc_last < range.last ? desc_last : range.last;
            efi_status status = set_memory_space_attributes(s, e_last - s + 1, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                stub_log("\x01" "4WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                         s, e_last + 1, status);
                return EFI_SUCCESS;
            }
        }
        // Done once this descriptor reaches the range's last byte; the next one, otherwise,
        // starts past this one's last byte, which is then below the top.
        if (desc_last >= last) return EFI_SUCCESS;
        cursor = desc_last + 1;
    }
}

void protect_image_region(uint64_t image_base, uint64_t image_size, uint64_t code_size) {
    efi_memory_attribute64* p = nullptr;
    if (efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<void**>(&p)) != EFI_SUCCESS ||
        !p)
        return;
    const uint64_t base = align_down(image_base, EFI_PAGE_SIZE);
    const uint64_t size = align_up(image_base + image_size, EFI_PAGE_SIZE) - base;
    const uint64_t code = align_up(code_size, EFI_PAGE_SIZE);
    uint64_t attributes = 0;
    if (p->get_memory_attributes(p, base, size, &attributes) != EFI_SUCCESS) {
        stub_log("\x01" "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                 base);
        return;
    }
    if (p->set_memory_attributes(p, base, code, EFI_MEMORY_RO) != EFI_SUCCESS)
        stub_log("\x01" "4WARNING: Failed to remap code region read-only\n");
    if (attributes & EFI_MEMORY_XP) {
        if (p->clear_memory_attributes(p, base, code, EFI_MEMORY_XP) != EFI_SUCCESS)
            stub_log("\x01" "4WARNING: Failed to remap code region executable\n");
    } else if (p->set_memory_attributes(p, base + code, size - code, EFI_MEMORY_XP) !=
               EFI_SUCCESS) {
        stub_log("\x01" "4WARNING: Failed to remap data region non-executable\n");
    }
}
