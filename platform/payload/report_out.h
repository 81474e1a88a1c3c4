// The demo kernel's report lines on COM1: "key=value", values in hexadecimal, so that a boot
// test can compare them with what the emulator was given. Also the reach of the kernel's own
// identity map, which bounds every address read from what it was handed.
#pragma once

#include <cstdint>

#include "platform/payload/demo_kernel.h"

inline constexpr uint64_t IDENTITY_LIMIT = uint64_t(IDENT_MAP_DIRECTORIES) << 30;

// Bytes are reachable when they lie inside the kernel's identity map.
inline bool reachable(uint64_t addr, uint64_t len) {
    return addr != 0 && addr < IDENTITY_LIMIT && len <= IDENTITY_LIMIT - addr;
}
// A setup_data chain longer than this is taken as cut short rather than followed forever.
inline constexpr unsigned SETUP_DATA_MAX_NODES = 64;

template <typename T>
const T* at(uint64_t addr) {
    return reinterpret_cast<const T*>(addr);
}

void put_char(char c);
void put(const char* s);
void put_hex(uint64_t v);
// key=0x<v>
void line(const char* key, uint64_t v);
// key=text
void text_line(const char* key, const char* text);
// key=<two lowercase hex digits per byte, in memory order> (as digest tools print)
void bytes_line(const char* key, const uint8_t* bytes, unsigned n);
// key.<i>.field=0x<v>
void indexed(const char* key, unsigned i, const char* field, uint64_t v);
