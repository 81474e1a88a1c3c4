// ELF placement and relocation on arbitrary decompressed images.
//
// Input: 1 byte virtual-base step, 2 bytes kernel memory size, 2 bytes kernel_data_end (both
// little-endian), then the decompressed image. The output region is allocated to exactly what
// the unpacker's callers guarantee (the image, the kernel's memory, and a whole location at
// kernel_data_end), so any store or load outside it is caught by the address sanitizer.
// boot_fatal ends one input; memmove and memcpy are the host's (checked) ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/heap.h"
#include "tests/lzma/boot_heap_reset.h"

namespace {
struct halted {};
}  // namespace

// The pieces of the boot image that placement reports through.
void console_write(const char*) {}
void boot_fatal(const char*) { throw halted{}; }

// Decoding is fuzzed on its own (tests/fuzz/lzma); unpack_kernel is not called here.
int lzma_decode(const uint8_t*, int64_t, uint8_t*, uint64_t, lzma_error_fn) { abort(); }
void* phys_to_ptr(uint64_t) { abort(); }
extern "C" {
const uint8_t input_data[1] = {0};
const uint32_t input_len = 0;
const uint32_t output_len = 0;
const uint64_t kernel_total_size = 0;
const uint64_t kernel_data_end = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t PARAMS = 5;
    if (size < PARAMS) return 0;
    const uint64_t virt_base = LOAD_PHYSICAL_ADDR + uint64_t{data[0]} * KERNEL_SEGMENT_ALIGN;
    const uint64_t kernel_memory = data[1] | data[2] << 8;
    const uint64_t data_end = data[3] | data[4] << 8;
    const uint64_t image_len = size - PARAMS;

    size_t region_len = image_len;
    if (kernel_memory > region_len) region_len = kernel_memory;
    if (data_end + 8 > region_len) region_len = data_end + 8;
    // Heap-allocated with no slack, so the sanitizer sees the region's exact end.
    uint8_t* region = static_cast<uint8_t*>(std::malloc(region_len));
    std::memset(region, 0, region_len);
    std::memcpy(region, data + PARAMS, image_len);

    reset_boot_heap();

    const decompressed_image image{region, image_len, kernel_memory, data_end};
    try {
        place_kernel_segments(image);
        relocate_kernel(image, virt_base);
    } catch (const halted&) {
    }
    std::free(region);
    return 0;
}
