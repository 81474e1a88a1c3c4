// Basic types, section placement and error numbers shared by the modules and the kernel.
// Freestanding: included by module code built with -ffreestanding and by the host kernel.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Section placement of module code and data; the loader keeps them apart by name. Module
// builds only (KERNEL_MODULE): the host C++ library uses these names itself.
#ifdef KERNEL_MODULE
#define __init __attribute__((section(".init.text")))
#define __exit __attribute__((section(".exit.text")))
#define __read_mostly __attribute__((section(".data..read_mostly")))
#endif

// Symbols meant to keep their plain name in the module's symbol table; inside a C++ module a
// file-scope variable would otherwise carry a mangled name.
#define KSYM_NAME(name) __asm__(#name)

// Error numbers returned negated by kernel routines and modules. The host kernel takes them
// from the host C library, whose values are the same.
#ifndef KERNEL_MODULE
#include <cerrno>
#else
enum : int {
    ENOENT = 2,
    EIO = 5,
    ENOEXEC = 8,
    ENOMEM = 12,
    EFAULT = 14,
    EBUSY = 16,
    EEXIST = 17,
    ENODEV = 19,
    EINVAL = 22,
    ENOSPC = 28,
    ERANGE = 34,
    EADDRNOTAVAIL = 99,
};
#endif

// Routines that hand back a record encode an error number in the pointer: the top 4095
// addresses are never valid records.
inline constexpr unsigned long MAX_ERRNO = 4095;
template <typename T = void>
inline T* ERR_PTR(long err) { return reinterpret_cast<T*>(err); }
inline long PTR_ERR(const void* p) { return reinterpret_cast<long>(p); }
inline bool IS_ERR(const void* p) {
    return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-static_cast<long>(MAX_ERRNO));
}

// Allocation flags.
using gfp_t = unsigned int;
inline constexpr gfp_t GFP_KERNEL = 0xcc0;  // may sleep
inline constexpr gfp_t GFP_ATOMIC = 0x820;  // never sleeps
inline constexpr gfp_t __GFP_ZERO = 0x100;

// Static lock-class key: only its address matters.
struct lock_class_key {
    char unused;
};
