// The C2 port core's attribute files with arbitrary text: the core compiled in (so the fuzzer
// sees its branches) with the stand-in kernel's device model, one port registered whose pin
// callbacks drive the C2 microcontroller model.
//
// Input: 1 byte chip choice (bits 0-1: flash block size 256 << n, bits 2-3: the chip's command
// response, bit 4: a chip that hangs after 8 data writes, bit 5: busy status reads), then steps,
// each one byte of kind and its operands:
//   0 file (1 byte, one of the port's files), length (1 byte), text: a write to a text file
//   1 file: a read of a text file
//   2 offset (4 bytes), length (2 bytes), bytes: a write to flash_data
//   3 offset (4 bytes), count (2 bytes): a read of flash_data into an exact-size buffer
// A kernel rule broken on the way (sleeping under a spinlock, a lock left held, ...) or a wire
// protocol error the chip model saw ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/c2port/c2port.h"
#include "orvex/module.h"
#include "orvex/spinlock.h"
#include "platform/kernel/host/device_model.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/timer_jiffies.h"
#include "tests/c2port/c2_mcu_model.h"
#include "tests/fuzz/common/fuzz_input.h"

extern "C" {
module __this_module;  // the module finisher writes it for a module file
int init_module(void) noexcept;
void cleanup_module(void) noexcept;
}

namespace {

const char* const FILES[] = {"name",   "flash_blocks_num", "flash_block_size", "flash_size",
                             "access", "reset",            "dev_id",           "rev_id",
                             "flash_access", "flash_erase"};

c2model::mcu* g_chip;
c2port_device* g_dev;
uint64_t g_enables;
void (*g_kernel_irq_enable)(void);
void counting_irq_enable(void) {
    ++g_enables;
    g_kernel_irq_enable();
}

void set_access(c2port_device*, int) {}
void set_data_dir(c2port_device*, int dir) { g_chip->set_data_dir(dir); }
int get_data(c2port_device*) { return g_chip->get_data(); }
void set_data(c2port_device*, int level) { g_chip->set_data(level); }
void set_clock(c2port_device*, int level) { g_chip->set_clock(level); }

void fail(const char* what) {
    std::fprintf(stderr, "c2port fuzz: %s\n", what);
    for (const auto& f : kernel::faults()) std::fprintf(stderr, "  kernel fault: %s\n", f.c_str());
    if (g_chip)
        for (const auto& e : g_chip->protocol_errors()) std::fprintf(stderr, "  wire: %s\n", e.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t choice = in.take<uint8_t>();
    kernel::reset();
    kernel::device_model_reset();
    kernel::timer_reset();
    if (pv_ops.irq.irq_enable != counting_irq_enable) {
        g_kernel_irq_enable = pv_ops.irq.irq_enable;
        pv_ops.irq.irq_enable = counting_irq_enable;
    }
    c2model::config cfg;
    const u16 block_size = u16(256u << (choice & 3));
    cfg.command_response = (choice & 0x0c) == 0 ? c2model::kRespOk : uint8_t(choice & 0x0c);
    if (choice & 0x10) cfg.hang_after_data_writes = 8;
    if (choice & 0x20) cfg.busy_reads = 2;
    const u16 blocks = 16;
    cfg.flash_size = uint32_t(block_size) * blocks;
    c2model::mcu chip(cfg, c2model::env{[] { return kernel::virtual_time_us() * 1000; },
                                        [] { return kernel::irqs_disabled(kernel::current_cpu()); },
                                        [] { return g_enables; },
                                        [] { return g_dev && g_dev->mutex.owner != 0; }});
    g_chip = &chip;
    c2port_pin_ops ops{block_size, blocks, set_access, set_data_dir, get_data, set_data, set_clock};
    if (init_module() != 0) fail("core did not start");
    g_dev = c2port_device_register("fuzz", &ops);
    if (IS_ERR(g_dev)) fail("register failed");
    const std::string dev = "c2port" + std::to_string(g_dev->id);

    for (unsigned steps = 0; in.left() && steps < 32; steps++) {
        const uint8_t kind = in.take<uint8_t>() % 4;
        if (kind == 0) {
            const char* file = FILES[in.take<uint8_t>() % std::size(FILES)];
            const std::vector<uint8_t> text = in.bytes(in.take<uint8_t>());
            kernel::attr_write("c2port", dev, file, std::string(text.begin(), text.end()));
        } else if (kind == 1) {
            std::string out;
            kernel::attr_read("c2port", dev, FILES[in.take<uint8_t>() % std::size(FILES)], out);
        } else if (kind == 2) {
            const uint32_t offset = in.take<uint32_t>();
            const std::vector<uint8_t> bytes = in.bytes(in.take<uint16_t>());
            std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
            if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());
            kernel::bin_write("c2port", dev, "flash_data", buf.get(), bytes.size(), loff_t(offset));
        } else {
            const uint32_t offset = in.take<uint32_t>();
            const uint16_t count = in.take<uint16_t>();
            std::unique_ptr<uint8_t[]> buf(new uint8_t[count]);
            kernel::bin_read("c2port", dev, "flash_data", buf.get(), count, loff_t(offset));
        }
        if (!kernel::faults().empty()) fail("kernel rule broken");
        if (!chip.protocol_errors().empty()) fail("wire protocol error");
    }
    c2port_device_unregister(g_dev);
    g_dev = nullptr;
    cleanup_module();
    if (!kernel::check_idle().empty()) fail("kernel not idle");
    kernel::device_model_reset();
    g_chip = nullptr;
    return 0;
}
