// Module record, entries, metadata and parameters as a module file carries them.
#pragma once

#include "orvex/compiler.h"
#include "orvex/printk.h"

// The kernel's module record. A module fills three fields; the rest belongs to the kernel.
inline constexpr std::size_t MODULE_NAME_LEN = 56;
inline constexpr std::size_t MODULE_RECORD_SIZE = 1216;
inline constexpr std::size_t MODULE_NAME_OFFSET = 0x18;
inline constexpr std::size_t MODULE_INIT_OFFSET = 0x138;
inline constexpr std::size_t MODULE_EXIT_OFFSET = 0x480;

struct module {
    u8 kernel_head[MODULE_NAME_OFFSET];
    char name[MODULE_NAME_LEN];
    u8 kernel_mid1[MODULE_INIT_OFFSET - MODULE_NAME_OFFSET - MODULE_NAME_LEN];
    int (*init)(void);
    u8 kernel_mid2[MODULE_EXIT_OFFSET - MODULE_INIT_OFFSET - 8];
    void (*exit)(void);
    u8 kernel_tail[MODULE_RECORD_SIZE - MODULE_EXIT_OFFSET - 8];
} __attribute__((aligned(64)));
static_assert(sizeof(module) == MODULE_RECORD_SIZE);
static_assert(offsetof(module, name) == 0x18);
static_assert(offsetof(module, init) == 0x138);
static_assert(offsetof(module, exit) == 0x480);

// One entry of the import version table `__versions`.
struct symbol_version {
    u64 crc;
    char name[56];
};
static_assert(sizeof(symbol_version) == 64);
static_assert(offsetof(symbol_version, name) == 8);

// One entry of the export table `__ksymtab`; each field is a distance from the field itself.
struct export_entry {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
};
static_assert(sizeof(export_entry) == 12);

// Module parameters.
struct kernel_param;
struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char* val, const kernel_param* kp);
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct kernel_param {
    const char* name;
    module* owner;
    const kernel_param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 reserved;
    void* arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(offsetof(kernel_param, owner) == 8);
static_assert(offsetof(kernel_param, ops) == 16);
static_assert(offsetof(kernel_param, perm) == 24);
static_assert(offsetof(kernel_param, level) == 26);
static_assert(offsetof(kernel_param, flags) == 27);
static_assert(offsetof(kernel_param, arg) == 32);

extern "C" {
extern module __this_module;  // written by the module finisher
extern const kernel_param_ops param_ops_int;
}

#define THIS_MODULE (&__this_module)

// Entries: the kernel finds them through the record, which names `init_module` and
// `cleanup_module`; the module's own functions keep their local names beside them.
#if defined(__clang__)
// clang keeps a static function's mangled name even inside extern "C", so an alias by the
// local name finds nothing: the entries call the function instead. clang compiles modules only
// for its warnings and never finishes them into module files.
#define MODULE_ENTRY_INIT(fn) \
    extern "C" int init_module(void) noexcept { return fn(); }
#define MODULE_ENTRY_EXIT(fn) \
    extern "C" void cleanup_module(void) noexcept { fn(); }
#else
#define MODULE_ENTRY_INIT(fn) \
    extern "C" int init_module(void) noexcept __attribute__((alias(#fn)));
#define MODULE_ENTRY_EXIT(fn) \
    extern "C" void cleanup_module(void) noexcept __attribute__((alias(#fn)));
#endif
#define module_init(fn)                                                                   \
    MODULE_ENTRY_INIT(fn)                                                                 \
    static void* __addressable_init_module KSYM_NAME(__addressable_init_module)           \
        __attribute__((section(".init.data"), used)) = reinterpret_cast<void*>(&init_module)
#define module_exit(fn)                                                                   \
    MODULE_ENTRY_EXIT(fn)                                                                 \
    static void* __addressable_cleanup_module KSYM_NAME(__addressable_cleanup_module)     \
        __attribute__((section(".exit.data"), used)) = reinterpret_cast<void*>(&cleanup_module)

// Metadata strings in `.modinfo`, in the order they are written (modules build with
// -fno-toplevel-reorder). The finisher appends the keys that the build adds.
#define MODINFO_CAT2(a, b) a##b
#define MODINFO_CAT(a, b) MODINFO_CAT2(a, b)
#define MODULE_INFO(key, value)                                                              \
    __attribute__((section(".modinfo"), used, aligned(1))) static const char MODINFO_CAT( \
        __modinfo_##key##_, __COUNTER__)[] = #key "=" value
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(var, text) MODULE_INFO(parm, #var ":" text)

// An int parameter `var` (a module variable) under its own name.
#define module_param(var, type, perm)                                                          \
    static_assert(sizeof(var) == sizeof(int), "int parameters only");                         \
    static const char __param_str_##var[] KSYM_NAME(__param_str_##var) = #var;                \
    __attribute__((section("__param"), used, aligned(8))) static const kernel_param           \
        __param_##var KSYM_NAME(__param_##var) = {__param_str_##var, THIS_MODULE,              \
                                                    &param_ops_##type, perm, -1, 0, 0, &var}; \
    MODULE_INFO(parmtype, #var ":" #type)

// Exported symbols are listed with the module's build (see cmake/module.cmake); the finisher
// writes `__ksymtab`, `__kcrctab` and `__ksymtab_strings` from that list.
