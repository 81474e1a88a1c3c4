// Test-side view of the stand-in kernel's device model: the classes and devices that exist,
// their attribute files read and written the way a user's read and write calls reach them, the
// number allocator and the kernel allocator, and failure injection for each.
// Module code never includes this header.
#pragma once

#include "orvex/device.h"
#include "orvex/idr.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kernel {

// Permission denied (the host's EACCES).
inline constexpr int ACCESS_DENIED = 13;
// Size of the buffer a text attribute's show formats into, and the most a store receives.
inline constexpr std::size_t ATTR_PAGE_SIZE = 4096;

struct attr_file_info {
    std::string name;  // "group/name" for a named group
    umode_t mode;
    bool binary;
    std::size_t size;  // binary files only
};

bool class_exists(const std::string& cls);
// Devices of a class by name, in creation order.
std::vector<std::string> class_devices(const std::string& cls);
device* find_device(const std::string& cls, const std::string& name);
std::vector<attr_file_info> device_files(const std::string& cls, const std::string& dev);

// Text files. A read returns the bytes of the show output from `offset` (at most `count`);
// a write hands `text` to the store. Both return the handler's result, -ENOENT for a missing
// file or device, -ACCESS_DENIED when the file's mode forbids the access, -EIO when the file has no
// handler for it.
long attr_read(const std::string& cls, const std::string& dev, const std::string& file,
               std::string& out, loff_t offset = 0, std::size_t count = ATTR_PAGE_SIZE);
long attr_write(const std::string& cls, const std::string& dev, const std::string& file,
                const std::string& text);
// Binary files: offset and count go to the handler as given.
long bin_read(const std::string& cls, const std::string& dev, const std::string& file,
              void* buf, std::size_t count, loff_t offset);
long bin_write(const std::string& cls, const std::string& dev, const std::string& file,
               const void* data, std::size_t count, loff_t offset);

// Failure injection: the nth (1-based) later call fails with `error`; 0 turns it off.
void fail_class_create(int nth, int error);
void fail_device_create(int nth, int error);
void fail_idr_alloc(int nth, int error);
void fail_kmalloc(int nth);  // returns NULL

// Kernel allocations not yet freed.
std::size_t kmalloc_live();
// Numbers in use in an id table.
std::vector<int> idr_ids(const idr* table);

// Forgets every class, device and injected failure (devices left behind by a test are freed).
void device_model_reset();

}  // namespace kernel
