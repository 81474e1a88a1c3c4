// A pin driver for C2 ports on the board's general-purpose lines: port i has its clock C2CK on
// line 2i and its data line C2D on line 2i+1. It registers `ports` ports with the C2 port core
// at load and removes them at unload.
#include "modules/c2port/c2port.h"
#include "orvex/module.h"
#include "orvex/pin_lines.h"

enum : int { C2PINS_MAX_PORTS = 4 };

static int ports KSYM_NAME(ports) = 1;
static int block_size KSYM_NAME(block_size) = 512;
static int blocks_num KSYM_NAME(blocks_num) = 32;

static c2port_pin_ops c2pins_ops[C2PINS_MAX_PORTS] KSYM_NAME(c2pins_ops);
static c2port_device* c2pins_ports[C2PINS_MAX_PORTS] KSYM_NAME(c2pins_ports);

extern "C" {

// Each port has its own operations record, which tells the callbacks which lines are theirs.
static unsigned int c2pins_clock_line(c2port_device* dev) {
    return unsigned(dev->ops - c2pins_ops) * 2;
}

static unsigned int c2pins_data_line(c2port_device* dev) { return c2pins_clock_line(dev) + 1; }

// With access the core drives the clock and turns the data line around as it needs; without,
// both lines are left released for whatever else the board does with them.
static void c2pins_set_access(c2port_device* dev, int on) {
    pin_line_direction(c2pins_clock_line(dev), on ? 0 : 1);
    pin_line_direction(c2pins_data_line(dev), 1);
}

static void c2pins_set_data_dir(c2port_device* dev, int dir) {
    pin_line_direction(c2pins_data_line(dev), dir);
}

static int c2pins_get_data(c2port_device* dev) { return pin_line_get(c2pins_data_line(dev)); }

static void c2pins_set_data(c2port_device* dev, int level) {
    pin_line_set(c2pins_data_line(dev), level);
}

static void c2pins_set_clock(c2port_device* dev, int level) {
    pin_line_set(c2pins_clock_line(dev), level);
}

static void c2pins_remove(int count) {
    for (int i = count - 1; i >= 0; i--) {
        c2port_device_unregister(c2pins_ports[i]);
        c2pins_ports[i] = nullptr;
    }
}

__attribute__((used)) static int __init c2pins_init(void) {
    if (ports < 1 || ports > C2PINS_MAX_PORTS || block_size < 1 || block_size > 0xffff ||
        blocks_num < 1 || blocks_num > 0xffff)
        return -EINVAL;

    for (int i = 0; i < ports; i++) {
        c2pins_ops[i] = c2port_pin_ops{u16(block_size), u16(blocks_num), c2pins_set_access,
                                       c2pins_set_data_dir, c2pins_get_data, c2pins_set_data,
                                       c2pins_set_clock};
        char name[16] = "c2pins0";
        name[6] = char('0' + i);
        c2port_device* dev = c2port_device_register(name, &c2pins_ops[i]);
        if (IS_ERR(dev)) {
            c2pins_remove(i);
            return int(PTR_ERR(dev));
        }
        c2pins_ports[i] = dev;
    }
    return 0;
}

__attribute__((used)) static void __exit c2pins_exit(void) { c2pins_remove(ports); }

}  // extern "C"

module_init(c2pins_init);
module_exit(c2pins_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("C2 port pins on general-purpose lines");
module_param(ports, int, 0444);
MODULE_PARM_DESC(ports, "Number of C2 ports (1 to 4)");
module_param(block_size, int, 0444);
MODULE_PARM_DESC(block_size, "Flash block size of each port's device");
module_param(blocks_num, int, 0444);
MODULE_PARM_DESC(blocks_num, "Number of flash blocks of each port's device");
