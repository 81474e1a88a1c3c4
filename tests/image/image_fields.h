// The image file's fields at fixed offsets whose values do not depend on the kernel proper:
// what loaders and firmware read first. Shared by the test of the assembler on inputs of a full
// build's proportions and the test of the image files the build made.
#pragma once

#include <cstdint>
#include <vector>

struct image_field {
    const char* what;
    uint32_t offset;
    unsigned width;
    uint64_t value;
};

inline const image_field FIXED_IMAGE_FIELDS[] = {
    {"MZ", 0x00, 2, 0x5a4d},
    {"dos 0x38", 0x38, 4, 0x818223cd},
    {"e_lfanew", 0x3c, 4, 0x40},
    {"PE signature", 0x40, 4, 0x4550},
    {"machine", 0x44, 2, 0x8664},
    {"sections", 0x46, 2, 4},
    {"time stamp", 0x48, 4, 0},
    {"symbols", 0x50, 4, 1},
    {"optional header size", 0x54, 2, 0xa0},
    {"characteristics", 0x56, 2, 0x206},
    {"magic", 0x58, 2, 0x20b},
    {"linker version", 0x5a, 2, 0x1402},
    {"SizeOfUninitializedData", 0x64, 4, 0},
    {"ImageBase", 0x70, 8, 0},
    {"SectionAlignment", 0x78, 4, 0x1000},
    {"FileAlignment", 0x7c, 4, 0x200},
    {"image version", 0x84, 4, 3},
    {"SizeOfHeaders", 0x94, 4, 0x1000},
    {"Subsystem", 0x9c, 2, 10},
    {"DllCharacteristics", 0x9e, 2, 0x100},
    {"NumberOfRvaAndSizes", 0xc4, 4, 6},
    {".setup name", 0xf8, 8, 0x70757465732e},
    {".setup va", 0x104, 4, 0x1000},
    {".setup flags", 0x11c, 4, 0x42000040},
    {".compat flags", 0x144, 4, 0x42000040},
    {".text flags", 0x16c, 4, 0x60000020},
    {".data flags", 0x194, 4, 0xc0000040},
    {"root_flags", 0x1f2, 2, 1},
    {"vid_mode", 0x1fa, 2, 0xffff},
    {"boot_flag", 0x1fe, 2, 0xaa55},
    {"header", 0x202, 4, 0x53726448},
    {"version", 0x206, 2, 0x020f},
    {"realmode_swtch", 0x208, 4, 0},
    {"start_sys_seg", 0x20c, 2, 0x1000},
    {"type_of_loader", 0x210, 1, 0},
    {"loadflags", 0x211, 1, 1},
    {"setup_move_size", 0x212, 2, 0x8000},
    {"code32_start", 0x214, 4, 0x100000},
    {"ramdisk_image and ramdisk_size", 0x218, 8, 0},
    {"heap_end_ptr", 0x224, 2, 0x5c00},
    {"cmd_line_ptr", 0x228, 4, 0},
    {"initrd_addr_max", 0x22c, 4, 0x7fffffff},
    {"kernel_alignment", 0x230, 4, 0x1000000},
    {"relocatable_kernel", 0x234, 1, 1},
    {"min_alignment", 0x235, 1, 0x15},
    {"xloadflags", 0x236, 2, 0x7f},
    {"cmdline_size", 0x238, 4, 0x7ff},
    {"hardware_subarch", 0x23c, 4, 0},
    {"setup_data", 0x250, 8, 0},
    {"pref_address", 0x258, 8, 0x1000000},
    {"compat type, length, machine", 0x4000, 4, 0x014c0801},
};

// The little-endian value of `width` bytes at the field's offset.
inline uint64_t image_field_value(const std::vector<uint8_t>& file, const image_field& f) {
    uint64_t v = 0;
    for (unsigned i = 0; i < f.width; i++) v |= uint64_t(file[f.offset + i]) << (8 * i);
    return v;
}
