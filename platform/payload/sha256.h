// SHA-256 of a byte range, freestanding (the demo kernel has no library): the kernel hashes the
// RAM disk it received, so a boot test can hold it against the digest the firmware logged.
#pragma once

#include <cstdint>

inline constexpr unsigned SHA256_BYTES = 32;

void sha256(const uint8_t* data, uint64_t size, uint8_t digest[SHA256_BYTES]);
