// C2 port core: the port record, the pin driver's line operations, and the pieces of the core
// that its files share (wire frames, flash programming handlers, registry).
#pragma once

#include "orvex/compiler.h"
#include "orvex/device.h"
#include "orvex/mutex.h"

struct c2port_device;

// Supplied by a pin driver that can drive the two C2 lines of a microcontroller.
struct c2port_pin_ops {
    u16 block_size;  // flash block size in bytes
    u16 blocks_num;  // number of flash blocks
    void (*set_access)(c2port_device* dev, int on);   // 1: the core takes the lines
    void (*set_data_dir)(c2port_device* dev, int dir);  // 0 drive C2D, 1 release it
    int (*get_data)(c2port_device* dev);               // level of C2D, non-zero for high
    void (*set_data)(c2port_device* dev, int level);
    void (*set_clock)(c2port_device* dev, int level);  // called with interrupts off in pulses
};

// Constants are enumerators: module objects keep every file-scope variable, used or not.
enum : std::size_t { C2PORT_NAME_LEN = 32 };

struct c2port_device {
    u8 access : 1;        // the core holds the C2 lines
    u8 flash_access : 1;  // flash programming was enabled
    int id;
    char name[C2PORT_NAME_LEN];
    c2port_pin_ops* ops;
    struct mutex mutex;  // serialises the port's C2 traffic and its flag changes
    device* dev;
    void* private_data;  // the pin driver's; the core never touches it
};
static_assert(offsetof(c2port_device, id) == 4);
static_assert(offsetof(c2port_device, name) == 8);
static_assert(offsetof(c2port_device, ops) == 40);
static_assert(offsetof(c2port_device, mutex) == 48);
static_assert(offsetof(c2port_device, dev) == 48 + sizeof(struct mutex));
static_assert(offsetof(c2port_device, private_data) == offsetof(c2port_device, dev) + 8);

// C2 registers reached through an address write.
enum : u8 {
    C2PORT_DEVICEID = 0x00,
    C2PORT_REVID = 0x01,
    C2PORT_FPCTL = 0x02,
    C2PORT_FPDAT = 0xB4,
};

extern "C" {
// Exported to pin drivers.
c2port_device* c2port_device_register(const char* name, c2port_pin_ops* ops);
void c2port_device_unregister(c2port_device* c2dev);

// Wire frames; callers hold the port's mutex for the whole sequence.
void c2port_strobe_ck(c2port_device* dev);
void c2port_write_ar(c2port_device* dev, u8 addr);
void c2port_read_ar(c2port_device* dev, u8* addr);
int c2port_write_dr(c2port_device* dev, u8 data);
int c2port_read_dr(c2port_device* dev, u8* data);

// Flash programming handlers of the port's files.
ssize_t c2port_store_flash_access(device* dev, device_attribute* attr, const char* buf,
                                  std::size_t count);
ssize_t c2port_store_flash_erase(device* dev, device_attribute* attr, const char* buf,
                                 std::size_t count);
ssize_t c2port_read_flash_data(file* filp, kobject* kobj, const bin_attribute* attr, char* buf,
                               loff_t offset, std::size_t count);
ssize_t c2port_write_flash_data(file* filp, kobject* kobj, const bin_attribute* attr, char* buf,
                                loff_t offset, std::size_t count);
}

// Flash size in bytes: both factors are 16-bit, so the product needs 32 unsigned bits.
inline u32 c2port_flash_size(const c2port_pin_ops* ops) {
    return u32(ops->block_size) * u32(ops->blocks_num);
}
