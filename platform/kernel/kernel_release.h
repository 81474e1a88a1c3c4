// The kernel's release and version-magic strings, which every module must carry unchanged.
#pragma once

#include <cstddef>

namespace kernel_release {
inline constexpr char release[] = "6.18.64-1qz7";
inline constexpr std::size_t release_len = sizeof(release) - 1;
// The trailing blank is part of the string.
inline constexpr char vermagic[] = "6.18.64-1qz7 SMP preempt mod_unload modversions ";
}  // namespace kernel_release
