// C2 port registry: the "c2port" class, port registration by pin drivers, and the port files
// other than flash programming.
#include "modules/c2port/c2port.h"
#include "orvex/delay.h"
#include "orvex/idr.h"
#include "orvex/module.h"
#include "orvex/printk.h"
#include "orvex/slab.h"
#include "orvex/spinlock.h"

// Publishes each C2 port as a device of one class whose files let user space take the lines, reset
// the chip, read its identity and reach its flash. Registration stores the port record as the
// device's driver data, and every handler gets it back from there. Handlers that put traffic on
// the lines hold the port's mutex, while the number table shared by all ports has its own
// spinlock. The access flag gates reset and register reads. The class must exist before the first
// port is registered, and the ports must be gone before it is destroyed.
#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

static device_class* c2port_class KSYM_NAME(c2port_class);
static idr c2port_idr KSYM_NAME(c2port_idr);
static spinlock_t c2port_idr_lock KSYM_NAME(c2port_idr_lock);
static lock_class_key c2port_mutex_key KSYM_NAME(c2port_mutex_key);

extern "C" {

// Relies on device_create() having been given the port record as driver data; the result is not
// checked for null.
static c2port_device* port_of(device* dev) {
    return static_cast<c2port_device*>(dev_get_drvdata(dev));
}

static ssize_t c2port_show_name(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

static ssize_t c2port_show_flash_blocks_num(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

static ssize_t c2port_show_flash_block_size(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", port_of(dev)->ops->block_size);
}

// Printed unsigned because the product can exceed a signed int: 65535 blocks of 65535 bytes give
// 4294836225.
static ssize_t c2port_show_flash_size(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", c2port_flash_size(port_of(dev)->ops));
}

static ssize_t access_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", port_of(dev)->access);
}

// "1" hands the lines to the core (clock high first, then the data line released); "0" gives
// them back to the pin driver.
static ssize_t access_store(device* dev, device_attribute*, const char* buf, std::size_t count) {
    c2port_device* c2dev = port_of(dev);
    int status;
    if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

    mutex_lock(&c2dev->mutex);
    // The comparison matters because the flag is one bit wide: storing 2 directly would keep only
    // its low bit, 0, whereas 2 != 0 stores 1.
    c2dev->access = status != 0;
    if (c2dev->access) c2dev->ops->set_clock(c2dev, 1);
    c2dev->ops->set_access(c2dev, c2dev->access);
    if (c2dev->access) c2dev->ops->set_data_dir(c2dev, 1);
    mutex_unlock(&c2dev->mutex);
    return ssize_t(count);
}

// A clock low phase of at least 20 us resets the device; 25 us leaves a margin. Interrupts stay
// off so that the pulse has a known length.
static ssize_t c2port_store_reset(device* dev, device_attribute*, const char*, std::size_t count) {
    c2port_device* c2dev = port_of(dev);
    if (!c2dev->access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    // Interrupts go off only after the mutex is held, since mutex_lock() may sleep.
    local_irq_disable();
    c2dev->ops->set_clock(c2dev, 0);
    udelay(25);
    c2dev->ops->set_clock(c2dev, 1);
    local_irq_enable();
    udelay(1);
    // Clearing the flag makes the erase, read and write handlers answer -EBUSY until flash_access
    // is written again.
    c2dev->flash_access = 0;
    mutex_unlock(&c2dev->mutex);
    return ssize_t(count);
}

// Selects the register with an address write, then fetches its value with a data read. Both frames
// stay under one mutex hold, because another address write between them would redirect the read.
// The value is printed in decimal, so 0x1E appears as "30".
static ssize_t c2port_show_register(device* dev, u8 reg, char* buf) {
    c2port_device* c2dev = port_of(dev);
    if (!c2dev->access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    c2port_write_ar(c2dev, reg);
    u8 data;
    int ret = c2port_read_dr(c2dev, &data);
    // On failure data was never filled in, so this path must leave before the sprintf().
    if (ret < 0) {
        mutex_unlock(&c2dev->mutex);
        dev_err(c2dev->dev, "cannot read from %s\n", c2dev->name);
        return ret;
    }
    ret = sprintf(buf, "%d\n", data);
    mutex_unlock(&c2dev->mutex);
    return ret;
}

static ssize_t c2port_show_dev_id(device* dev, device_attribute*, char* buf) {
    return c2port_show_register(dev, C2PORT_DEVICEID, buf);
}

static ssize_t c2port_show_rev_id(device* dev, device_attribute*, char* buf) {
    return c2port_show_register(dev, C2PORT_REVID, buf);
}

static ssize_t c2port_show_flash_access(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", port_of(dev)->flash_access);
}

// The mode and the handlers must agree: 0444 files have no store handler and 0200 files have no
// show handler.
static DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
static DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
static DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
static DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
static DEVICE_ATTR_RW(access);
static DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
static DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
static DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
static DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
static DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// The list ends at the null entry, so new attributes go before it.
static attribute* const c2port_attrs[] KSYM_NAME(c2port_attrs) = {
    &dev_attr_name.attr,         &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,   &dev_attr_access.attr,           &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,       &dev_attr_rev_id.attr,           &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,  nullptr,
};

// Its size is the port's flash size, which only the group's size callback knows.
static const bin_attribute bin_attr_flash_data KSYM_NAME(bin_attr_flash_data) = {
    {"flash_data", 0644}, 0, nullptr, c2port_read_flash_data, c2port_write_flash_data,
};

static const bin_attribute* const c2port_bin_attrs[] KSYM_NAME(c2port_bin_attrs) = {&bin_attr_flash_data, nullptr};

// One static attribute serves all ports, so the size cannot be stored in it and is computed from
// the pin driver's geometry. A port with 16 blocks of 512 bytes gets an 8192-byte file.
static std::size_t c2port_bin_attr_size(kobject* kobj, const bin_attribute* attr, int) {
    if (attr == &bin_attr_flash_data)
        return c2port_flash_size(port_of(kobj_to_dev(kobj))->ops);
    return attr->size;
}

// The initialisers are positional and must follow the member order of attribute_group.
static const attribute_group c2port_group KSYM_NAME(c2port_group) = {
    nullptr, nullptr, nullptr, c2port_bin_attr_size, c2port_attrs, c2port_bin_attrs,
};

static const attribute_group* const c2port_groups[] KSYM_NAME(c2port_groups) = {&c2port_group, nullptr};

// Returns a port number for reuse, both on a failed registration and on removal. Call it with
// interrupts enabled, because spin_unlock_irq() turns them on unconditionally.
static void c2port_release_id(int id) {
    spin_lock_irq(&c2port_idr_lock);
    idr_remove(&c2port_idr, id);
    spin_unlock_irq(&c2port_idr_lock);
}

// Returns the new port, or an error pointer and never null, so callers test with IS_ERR(). The ops
// table is kept by pointer and must outlive the port. The port belongs to the core's allocation
// and is released through c2port_device_unregister().
c2port_device* c2port_device_register(const char* name, c2port_pin_ops* ops) {
    if (!ops || !ops->set_access || !ops->set_data_dir || !ops->set_clock || !ops->get_data ||
        !ops->set_data)
        return ERR_PTR<c2port_device>(-EINVAL);

    auto* c2dev = kzalloc_obj<c2port_device>(GFP_KERNEL);
    if (!c2dev) return ERR_PTR<c2port_device>(-ENOMEM);

    // The number is taken under a spinlock, where the allocator must not sleep: the preload
    // reserves its memory beforehand.
    idr_preload(GFP_KERNEL);
    spin_lock_irq(&c2port_idr_lock);
    // An end of 0 means no upper limit, and the lowest free number is taken: with ports 0 and 2
    // present, the next one becomes 1.
    int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_ATOMIC);
    spin_unlock_irq(&c2port_idr_lock);
    idr_preload_end();
    if (ret < 0) {
        kfree(c2dev);
        return ERR_PTR<c2port_device>(ret);
    }

    // The record is complete before its files exist: a handler may run as soon as they do.
    c2dev->id = ret;
    c2dev->ops = ops;
    // Names longer than 31 characters are cut to leave room for the terminator.
    sized_strscpy(c2dev->name, name, sizeof(c2dev->name));
    __mutex_init(&c2dev->mutex, "&c2dev->mutex", &c2port_mutex_key);
    c2dev->access = 0;
    c2dev->flash_access = 0;

    // Every port's device has number 0, so the port keeps its own device to remove it by.
    device* dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
    // Undoes the earlier steps in reverse: the number goes first, so the table never points to
    // freed memory.
    if (IS_ERR(dev)) {
        ret = int(PTR_ERR(dev));
        c2port_release_id(c2dev->id);
        kfree(c2dev);
        return ERR_PTR<c2port_device>(ret);
    }
    c2dev->dev = dev;

    // Leaves the lines with the pin driver, matching the cleared access flag, until user space
    // writes to the access file.
    ops->set_access(c2dev, 0);

    dev_info(dev, "C2 port %s added\n", name);
    dev_info(dev, "%s flash has %d blocks x %d bytes (%u bytes total)\n", name, ops->blocks_num,
             ops->block_size, c2port_flash_size(ops));
    return c2dev;
}

// Accepts null as a no-op, but an error pointer from a failed registration must not be passed in.
void c2port_device_unregister(c2port_device* c2dev) {
    if (!c2dev) return;

    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
    c2port_release_id(c2dev->id);
    // Removing the device also removes its files and waits for handlers still running in them, so
    // the record they use can be freed only afterwards.
    device_unregister(c2dev->dev);
    kfree(c2dev);
}

__attribute__((used)) static int __init c2port_init(void) {
    printk(KERN_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION
                     " - (C) 2026 Orvex C2 port team\n");

    device_class* cls = class_create(DRIVER_NAME);
    if (IS_ERR(cls)) {
        printk(KERN_ERR "c2port: failed to allocate class\n");
        return int(PTR_ERR(cls));
    }
    // The groups are attached before the class pointer is published, so device_create() gives
    // every port its files as part of creating the device.
    cls->device_groups = c2port_groups;
    c2port_class = cls;
    return 0;
}

__attribute__((used)) static void __exit c2port_exit(void) { class_destroy(c2port_class); }

}  // extern "C"

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
MODULE_AUTHOR("Orvex C2 port team <c2port@orvex.invalid>");
