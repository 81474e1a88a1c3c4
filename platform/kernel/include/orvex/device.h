// The device model: classes, devices, their kernel objects and the attribute files that a class
// gives each of its devices. Freestanding: included by module code and by the host kernel.
#pragma once

#include "orvex/compiler.h"

using ssize_t = long;
using loff_t = long;  // 64-bit file offset
using umode_t = unsigned short;

// The kernel object behind every device: its name and where it sits in the hierarchy.
struct kobject {
    const char* name;
    kobject* parent;
    void* kernel_private;
};

// One file of a device's directory: its name and permission bits (0444 read, 0200 write...).
struct attribute {
    const char* name;
    umode_t mode;
};

struct device;
struct file;

// A text file: `show` formats into a page-sized buffer, `store` parses the written text.
// Both return the number of bytes produced or consumed, or a negative error number.
struct device_attribute {
    attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, std::size_t count);
};

// A binary file: reads and writes at a file offset; `size` is its length when the group
// does not compute one.
struct bin_attribute {
    attribute attr;
    std::size_t size;
    void* priv;
    ssize_t (*read)(file* filp, kobject* kobj, const bin_attribute* attr, char* buf, loff_t off,
                    std::size_t count);
    ssize_t (*write)(file* filp, kobject* kobj, const bin_attribute* attr, char* buf, loff_t off,
                     std::size_t count);
};

// A set of files; a group without a name puts them directly in the device's directory.
struct attribute_group {
    const char* name;
    umode_t (*is_visible)(kobject* kobj, attribute* attr, int n);
    umode_t (*is_bin_visible)(kobject* kobj, const bin_attribute* attr, int n);
    std::size_t (*bin_size)(kobject* kobj, const bin_attribute* attr, int n);
    attribute* const* attrs;
    const bin_attribute* const* bin_attrs;
};

// A device class ("c2port", ...): every device created in it gets `device_groups`' files.
struct device_class {
    const char* name;
    const attribute_group* const* device_groups;
    void* kernel_private;
};

struct device {
    kobject kobj;  // first: a device's kernel object leads to the device
    device* parent;
    device_class* cls;
    u32 devt;  // device number
    void* driver_data;
    void* kernel_private;
};

inline device* kobj_to_dev(kobject* kobj) { return reinterpret_cast<device*>(kobj); }
inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
inline const char* dev_name(const device* dev) { return dev->kobj.name; }

extern "C" {
device_class* class_create(const char* name);
void class_destroy(const device_class* cls);
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata,
                      const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void device_destroy(const device_class* cls, u32 devt);
void device_unregister(device* dev);
void _dev_err(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
void _dev_info(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
}

#define dev_err(dev, ...) _dev_err(dev, __VA_ARGS__)
#define dev_info(dev, ...) _dev_info(dev, __VA_ARGS__)

// Static attribute records: DEVICE_ATTR_RW(access) expects access_show and access_store.
#define __ATTR(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
#define DEVICE_ATTR(_name, _mode, _show, _store)                     \
    device_attribute dev_attr_##_name KSYM_NAME(dev_attr_##_name) = \
        __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) DEVICE_ATTR(_name, 0644, _name##_show, _name##_store)
