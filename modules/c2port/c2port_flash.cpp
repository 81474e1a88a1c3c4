// Flash programming through the C2 flash programming interface: unlock, device erase, block
// write and block read, each the handler of one of the port's files.
//
// Every command goes to FPDAT; the device takes each byte written there (InBusy clears) and
// signals each byte it has for us (OutReady sets) in the status byte that an address read
// returns. A command, and a block's address and length, are answered with 0x0D when accepted.
#include "modules/c2port/c2port.h"
#include "orvex/delay.h"
#include "orvex/printk.h"

namespace {

enum : u8 {
    C2PORT_STATUS_INBUSY = 0x02,
    C2PORT_STATUS_OUTREADY = 0x01,

    C2PORT_CMD_BLOCK_READ = 0x06,
    C2PORT_CMD_BLOCK_WRITE = 0x07,
    C2PORT_CMD_DEVICE_ERASE = 0x03,
    C2PORT_RESPONSE_OK = 0x0D,
};

// One block transfer moves at most this many bytes, which bounds how long a single file access
// holds the port.
enum : std::size_t { C2PORT_BLOCK_MAX = 128 };
// Flash addresses travel as two bytes; a device offset past 16 bits cannot be named.
enum : u32 { C2PORT_ADDRESS_LIMIT = 0x10000 };

enum : int {
    // A byte written to FPDAT is normally taken within a few status reads; 20 bounds the wait.
    C2PORT_INBUSY_POLLS = 20,
    // Erase and block programming take milliseconds: 10000 polls of at least 1 us each.
    C2PORT_OUTREADY_POLLS = 10000,
};

int wait_in_busy_clear(c2port_device* dev) {
    u8 status;
    for (int i = 0; i < C2PORT_INBUSY_POLLS; i++) {
        c2port_read_ar(dev, &status);
        if (!(status & C2PORT_STATUS_INBUSY)) return 0;
        udelay(1);
    }
    return -EIO;
}

int wait_out_ready(c2port_device* dev) {
    u8 status;
    for (int i = 0; i < C2PORT_OUTREADY_POLLS; i++) {
        c2port_read_ar(dev, &status);
        if (status & C2PORT_STATUS_OUTREADY) return 0;
        udelay(1);
    }
    return -EIO;
}

// Waits for the device's answer and reads it: 0 when it is 0x0D, -EBUSY for any other
// answer, -EIO when it never comes.
int read_response(c2port_device* dev) {
    int ret = wait_out_ready(dev);
    if (ret < 0) return ret;
    u8 response;
    ret = c2port_read_dr(dev, &response);
    if (ret < 0) return ret;
    return response == C2PORT_RESPONSE_OK ? 0 : -EBUSY;
}

// A byte whose own WAIT result is not checked: the InBusy poll after it decides.
int write_and_wait(c2port_device* dev, u8 value) {
    c2port_write_dr(dev, value);
    return wait_in_busy_clear(dev);
}

// Sends a command, its block address (high byte first) and length, and checks both answers.
int send_block_header(c2port_device* dev, u8 command, u32 offset, u8 length) {
    c2port_write_ar(dev, C2PORT_FPDAT);
    int ret = write_and_wait(dev, command);
    if (ret < 0) return ret;
    ret = read_response(dev);
    if (ret < 0) return ret;
    ret = write_and_wait(dev, u8(offset >> 8));
    if (ret < 0) return ret;
    ret = write_and_wait(dev, u8(offset));
    if (ret < 0) return ret;
    ret = write_and_wait(dev, length);
    if (ret < 0) return ret;
    return read_response(dev);
}

int enable_flash_programming(c2port_device* dev) {
    c2port_write_ar(dev, C2PORT_FPCTL);
    int ret = c2port_write_dr(dev, 0x02);
    if (ret < 0) return ret;
    ret = c2port_write_dr(dev, 0x01);
    if (ret < 0) return ret;
    // The device needs 20 ms after the unlock before it takes flash commands.
    for (int i = 0; i < 25; i++) udelay(1000);
    return 0;
}

int erase_flash(c2port_device* dev) {
    static const u8 arm[] = {0xDE, 0xAD, 0xA5};

    c2port_write_ar(dev, C2PORT_FPDAT);
    int ret = write_and_wait(dev, C2PORT_CMD_DEVICE_ERASE);
    if (ret < 0) return ret;
    ret = read_response(dev);
    if (ret < 0) return ret;
    for (u8 value : arm) {
        ret = write_and_wait(dev, value);
        if (ret < 0) return ret;
    }
    return wait_out_ready(dev);
}

// The byte count of a block transfer at `offset` of a flash of `size` bytes (offset < size).
std::size_t block_length(std::size_t count, u64 offset, u32 size) {
    std::size_t n = count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX;
    if (size - offset < n) n = std::size_t(size - offset);
    return n;
}

ssize_t write_block(c2port_device* dev, const char* buffer, loff_t offset, std::size_t count) {
    u32 size = c2port_flash_size(dev->ops);
    // A negative offset is as unusable as one past the end: both compare as too large here.
    u64 at = u64(offset);
    if (at >= size || at >= C2PORT_ADDRESS_LIMIT) return -EINVAL;
    std::size_t n = block_length(count, at, size);

    int ret = send_block_header(dev, C2PORT_CMD_BLOCK_WRITE, u32(at), u8(n));
    if (ret < 0) return ret;
    for (std::size_t i = 0; i < n; i++) {
        ret = c2port_write_dr(dev, u8(buffer[i]));
        if (ret < 0) return ret;
        ret = wait_in_busy_clear(dev);
        if (ret < 0) return ret;
    }
    ret = wait_out_ready(dev);
    if (ret < 0) return ret;
    return ssize_t(n);
}

ssize_t read_block(c2port_device* dev, char* buffer, u64 at, std::size_t count) {
    u32 size = c2port_flash_size(dev->ops);
    std::size_t n = block_length(count, at, size);
    if (n == 0) return 0;
    if (at >= C2PORT_ADDRESS_LIMIT) return -EINVAL;

    int ret = send_block_header(dev, C2PORT_CMD_BLOCK_READ, u32(at), u8(n));
    if (ret < 0) return ret;
    for (std::size_t i = 0; i < n; i++) {
        ret = wait_out_ready(dev);
        if (ret < 0) return ret;
        u8 value;
        ret = c2port_read_dr(dev, &value);
        if (ret < 0) return ret;
        buffer[i] = char(value);
    }
    return ssize_t(n);
}

c2port_device* port_of(kobject* kobj) {
    return static_cast<c2port_device*>(dev_get_drvdata(kobj_to_dev(kobj)));
}

}  // namespace

extern "C" {

ssize_t c2port_store_flash_access(device* dev, device_attribute*, const char* buf,
                                  std::size_t count) {
    auto* c2dev = static_cast<c2port_device*>(dev_get_drvdata(dev));
    int status;
    if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

    mutex_lock(&c2dev->mutex);
    int ret = 0;
    if (!c2dev->access) {
        ret = -EBUSY;
    } else {
        c2dev->flash_access = status != 0;
        if (c2dev->flash_access) ret = enable_flash_programming(c2dev);
    }
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) {
        dev_err(c2dev->dev, "cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    return ssize_t(count);
}

ssize_t c2port_store_flash_erase(device* dev, device_attribute*, const char*, std::size_t count) {
    auto* c2dev = static_cast<c2port_device*>(dev_get_drvdata(dev));
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    int ret = erase_flash(c2dev);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) {
        dev_err(c2dev->dev, "cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return ssize_t(count);
}

ssize_t c2port_write_flash_data(file*, kobject* kobj, const bin_attribute*, char* buffer,
                                loff_t offset, std::size_t count) {
    c2port_device* c2dev = port_of(kobj);
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    ssize_t ret = write_block(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) dev_err(c2dev->dev, "cannot write %s flash\n", c2dev->name);
    return ret;
}

ssize_t c2port_read_flash_data(file*, kobject* kobj, const bin_attribute*, char* buffer,
                               loff_t offset, std::size_t count) {
    c2port_device* c2dev = port_of(kobj);
    if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

    mutex_lock(&c2dev->mutex);
    // Reading at or past the end (a negative offset compares as past it) is an end of file.
    u64 at = u64(offset);
    ssize_t ret = 0;
    if (at < c2port_flash_size(c2dev->ops)) ret = read_block(c2dev, buffer, at, count);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) dev_err(c2dev->dev, "cannot read %s flash\n", c2dev->name);
    return ret;
}

}  // extern "C"
