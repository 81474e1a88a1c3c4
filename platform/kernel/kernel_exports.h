// The stand-in kernel's own exports, generated from exports.tab at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

struct kernel_export {
    const char* name;
    std::uint32_t crc;
    void* address;  // null when no host definition is linked in
};

extern const kernel_export kernel_export_table[];
extern const std::size_t kernel_export_count;

}  // namespace kernel
