// The pin-driver stand-in as a module of its own: it binds to the `core` exports at load,
// registers its ports, and its line callbacks reach a chip wired to the board's pin lines.
#include "tests/c2port/c2port_harness.h"

#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"
#include "platform/kernel/host/pin_lines.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace c2test {
namespace {

using names = std::vector<std::string>;

c2port_device* port_record(const std::string& name) {
    device* d = kernel::find_device("c2port", name);
    return d ? static_cast<c2port_device*>(dev_get_drvdata(d)) : nullptr;
}

// A chip on two pin lines: C2CK first, C2D second.
class wired_chip : public kernel::pin_line_backend {
public:
    explicit wired_chip(const std::string& port_name)
        : chip(c2model::config{},
               c2model::env{now_ns,
                            [] { return kernel::irqs_disabled(kernel::current_cpu()); },
                            irq_enables,
                            [port_name] {
                                c2port_device* p = port_record(port_name);
                                return p && p->mutex.owner != 0;
                            }}) {}

    void set_level(unsigned line, int level) override {
        if (line == 0)
            chip.set_clock(level);
        else
            chip.set_data(level);
    }
    int get_level(unsigned line) override { return line == 1 ? chip.get_data() : 1; }
    // The data line's direction is the chip's business only while the core holds the lines
    // (clock driven); the pin driver's hand-back at registration is not wire traffic.
    void set_direction(unsigned line, int input) override {
        if (line == 0)
            clock_driven = !input;
        else if (clock_driven)
            chip.set_data_dir(input);
    }

    c2model::mcu chip;
    bool clock_driven = false;
};

class c2pins : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(b.loaded()) << b.load_message();
        kernel::pin_lines_reset();
        kernel::pin_lines_attach(0, 2, &chip0);
        kernel::pin_lines_attach(2, 2, &chip1);
    }
    void TearDown() override { kernel::pin_lines_reset(); }

    bench b;
    wired_chip chip0{"c2port0"}, chip1{"c2port1"};
};

TEST_F(c2pins, registers_its_ports_at_load_and_removes_them_at_unload) {
    kernel::load_result r =
        kernel::load_module_file(module_path("c2pins"), "ports=2 block_size=64 blocks_num=16");
    ASSERT_EQ(r.error, 0) << r.message;
    EXPECT_EQ(kernel::class_devices("c2port"), (names{"c2port0", "c2port1"}));
    std::string out;
    EXPECT_EQ(read_attr("c2port1", "name", out), 8);
    EXPECT_EQ(out, "c2pins1\n");
    EXPECT_EQ(read_attr("c2port0", "flash_size", out), 5);
    EXPECT_EQ(out, "1024\n");
    // The core cannot go while its exports are in use.
    EXPECT_EQ(kernel::unload_module(kernel::find_module("core")), -EBUSY);

    ASSERT_EQ(kernel::unload_module(r.module), 0);
    EXPECT_EQ(kernel::class_devices("c2port"), names{});
    EXPECT_EQ(kernel::kmalloc_live(), 0u);
}

TEST_F(c2pins, each_port_reaches_its_own_chip_through_the_pin_lines) {
    chip0.chip.cfg().dev_id = 0x0a;
    chip1.chip.cfg().dev_id = 0x0b;
    kernel::load_result r = kernel::load_module_file(module_path("c2pins"), "ports=2");
    ASSERT_EQ(r.error, 0) << r.message;
    EXPECT_FALSE(chip0.clock_driven);  // lines left to the board until access

    for (const char* dev : {"c2port0", "c2port1"}) ASSERT_EQ(write_attr(dev, "access", "1"), 1);
    EXPECT_TRUE(chip0.clock_driven);
    std::string out;
    EXPECT_EQ(read_attr("c2port0", "dev_id", out), 3);
    EXPECT_EQ(out, "10\n");
    EXPECT_EQ(read_attr("c2port1", "dev_id", out), 3);
    EXPECT_EQ(out, "11\n");

    // A block written through port 1 lands in chip 1 only.
    ASSERT_EQ(write_attr("c2port1", "flash_access", "1"), 1);
    const uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(kernel::bin_write("c2port", "c2port1", "flash_data", data, 4, 100), 4);
    EXPECT_EQ(chip1.chip.flash()[100], 0x12);
    EXPECT_EQ(chip1.chip.flash()[103], 0x78);
    EXPECT_EQ(chip0.chip.flash()[100], 0xff);

    for (auto* c : {&chip0, &chip1})
        EXPECT_TRUE(c->chip.protocol_errors().empty()) << c->chip.protocol_errors().front();
    ASSERT_EQ(kernel::unload_module(r.module), 0);
}

TEST_F(c2pins, a_refused_load_leaves_no_port) {
    kernel::fail_device_create(2, -ENOMEM);  // the second port's device
    kernel::load_result r = kernel::load_module_file(module_path("c2pins"), "ports=3");
    EXPECT_EQ(r.error, -ENOMEM);
    EXPECT_EQ(kernel::class_devices("c2port"), names{});
    EXPECT_EQ(kernel::load_module_file(module_path("c2pins"), "ports=5").error, -EINVAL);
    EXPECT_EQ(kernel::kmalloc_live(), 0u);
}

}  // namespace
}  // namespace c2test
