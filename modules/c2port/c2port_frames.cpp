// C2 wire frames, bit-banged through the pin driver's line callbacks.
//
// Every frame starts with a START pulse on a released data line, carries a 2-bit instruction
// and (data frames) a 2-bit length, then 8 bits least significant first, and ends with a STOP
// pulse on a released line. Data frames have a WAIT phase in which the device holds the data
// line low until it is ready.
#include "modules/c2port/c2port.h"
#include "orvex/delay.h"
#include "orvex/spinlock.h"

namespace {

// The device may take up to 20 WAIT samples before it answers; a device that has not answered
// by then is not going to, and the caller's status poll or error path takes over.
enum : int { C2PORT_WAIT_SAMPLES = 20 };

void c2port_send_bit(c2port_device* dev, int bit) {
    dev->ops->set_data(dev, bit);
    c2port_strobe_ck(dev);
}

int c2port_receive_bit(c2port_device* dev) {
    c2port_strobe_ck(dev);
    return dev->ops->get_data(dev);
}

// START, then the two instruction bits (and the one-byte length of a data frame) on a
// driven line.
void c2port_frame_header(c2port_device* dev, int ins0, int ins1, bool data_frame) {
    c2port_strobe_ck(dev);
    dev->ops->set_data_dir(dev, 0);
    c2port_send_bit(dev, ins0);
    c2port_send_bit(dev, ins1);
    if (data_frame) {
        c2port_send_bit(dev, 0);
        c2port_send_bit(dev, 0);
    }
}

void c2port_send_byte(c2port_device* dev, u8 value) {
    for (int i = 0; i < 8; i++) c2port_send_bit(dev, (value >> i) & 1);
}

u8 c2port_receive_byte(c2port_device* dev) {
    u8 value = 0;
    for (int i = 0; i < 8; i++) {
        value >>= 1;
        if (c2port_receive_bit(dev)) value |= 0x80;
    }
    return value;
}

// WAIT on a released line: true once the device drives it high, false after the last sample
// (no STOP is sent then).
bool c2port_wait_ready(c2port_device* dev) {
    for (int i = 0; i < C2PORT_WAIT_SAMPLES; i++) {
        if (c2port_receive_bit(dev)) return true;
        udelay(1);
    }
    return false;
}

}  // namespace

extern "C" {

// The clock stays low for about 1 us with interrupts off, so an interrupt can never stretch
// the low phase into a reset (20 us), and stays high at least 1 us before the next pulse.
void c2port_strobe_ck(c2port_device* dev) {
    local_irq_disable();
    dev->ops->set_clock(dev, 0);
    udelay(1);
    dev->ops->set_clock(dev, 1);
    local_irq_enable();
    udelay(1);
}

void c2port_write_ar(c2port_device* dev, u8 addr) {
    c2port_frame_header(dev, 1, 1, false);
    c2port_send_byte(dev, addr);
    dev->ops->set_data_dir(dev, 1);
    c2port_strobe_ck(dev);  // STOP
}

void c2port_read_ar(c2port_device* dev, u8* addr) {
    c2port_frame_header(dev, 0, 1, false);
    dev->ops->set_data_dir(dev, 1);
    *addr = c2port_receive_byte(dev);
    c2port_strobe_ck(dev);  // STOP
}

int c2port_write_dr(c2port_device* dev, u8 data) {
    c2port_frame_header(dev, 1, 0, true);
    c2port_send_byte(dev, data);
    dev->ops->set_data_dir(dev, 1);
    if (!c2port_wait_ready(dev)) return -EIO;
    c2port_strobe_ck(dev);  // STOP
    return 0;
}

int c2port_read_dr(c2port_device* dev, u8* data) {
    c2port_frame_header(dev, 0, 0, true);
    dev->ops->set_data_dir(dev, 1);
    if (!c2port_wait_ready(dev)) return -EIO;
    *data = c2port_receive_byte(dev);
    c2port_strobe_ck(dev);  // STOP
    return 0;
}

}  // extern "C"
