// The 8390 core's receive-ring walk on ring headers and chip state of the input's choosing:
// the core and the stand-in card driver, compiled in here (so the fuzzer sees their branches),
// run in the stand-in kernel with the chip model behind the card's ports and interrupt line.
//
// Input: a list of steps, each one byte of kind and its operands:
//   0 status, next, count (2 bytes), payload length (1 byte) and payload, new CURR:
//     a ring entry with that header written at CURR (put_raw_entry)
//   1 length (1 byte), bytes: a frame from the wire (the address filter may drop it)
//   2 offset (2 bytes, into the receive ring), length (1 byte), bytes: card memory written
//   3 CURR   4 ISR bits raised   5 the interrupt delivered   6 the device closed and opened
// The device is open before the first step; pending interrupts are delivered after the last.
// (A chip whose ISR bits cannot be cleared is left out: its line never drops, and the storm
// of deliveries through trapped port accesses makes one input run for minutes.)
// A rule the stand-in kernel checks (locks, interrupts off, packet buffers) broken on the way,
// or a packet buffer left in flight, ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip_model.h"
#include "modules/ns8390/ns8390.h"
#include "orvex/module.h"
#include "platform/kernel/host/irq_lines.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/netrx_skb.h"
#include "platform/kernel/host/portio_trap.h"
#include "platform/kernel/host/timer_jiffies.h"
#include "tests/fuzz/common/fuzz_input.h"

// The module records of the two modules built into this program (the module finisher writes
// them for module files).
extern "C" {
module __this_module;
module card_this_module;
int init_module(void) noexcept;
int card_init_module(void) noexcept;
void card_cleanup_module(void) noexcept;
extern net_device* card_dev;
}

namespace {

constexpr uint16_t IO = 0x300;
constexpr unsigned IRQ = 5;
constexpr uint8_t MAC[6] = {0x00, 0x60, 0x8c, 0x12, 0x34, 0x56};
constexpr unsigned RING_FIRST = 0x46 * 256, RING_END = 0x80 * 256;

void fail(const char* what) {
    std::fprintf(stderr, "ns8390 fuzz: %s\n", what);
    for (const auto& f : kernel::faults()) std::fprintf(stderr, "  kernel fault: %s\n", f.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    ns8390_model::Chip chip;
    kernel::reset();
    kernel::irq_lines_reset();
    kernel::timer_reset();
    kernel::netrx_reset();
    std::memcpy(chip.memory(), MAC, 6);
    kernel::portio_map(
        IO, ns8390_model::kPortCount, [&](uint16_t off, unsigned width) { return chip.in(off, width); },
        [&](uint16_t off, uint32_t v, unsigned width) { chip.out(off, uint16_t(v), width); });
    kernel::irq_set_source(IRQ, [&] { return chip.irq_asserted(); });
    if (init_module() != 0 || card_init_module() != 0 || !card_dev) fail("modules did not start");
    net_device* dev = card_dev;
    if (kernel::dev_open(dev) != 0) fail("open failed");

    for (unsigned steps = 0; in.left() && steps < 24; steps++) {
        switch (in.take<uint8_t>() % 7) {
        case 0: {
            const uint8_t status = in.take<uint8_t>(), next = in.take<uint8_t>();
            const uint16_t count = in.take<uint16_t>();
            const std::vector<uint8_t> payload = in.bytes(in.take<uint8_t>());
            chip.put_raw_entry(status, next, count, payload, in.take<uint8_t>());
            break;
        }
        case 1:
            chip.receive(in.bytes(in.take<uint8_t>()));
            break;
        case 2: {
            const unsigned at = RING_FIRST + in.take<uint16_t>() % (RING_END - RING_FIRST);
            std::vector<uint8_t> bytes = in.bytes(in.take<uint8_t>());
            if (bytes.size() > RING_END - at) bytes.resize(RING_END - at);
            if (!bytes.empty()) std::memcpy(chip.memory() + at, bytes.data(), bytes.size());
            break;
        }
        case 3: chip.set_curr(in.take<uint8_t>()); break;
        case 4: chip.set_isr(uint8_t(chip.isr() | in.take<uint8_t>())); break;
        case 5: kernel::irq_deliver_pending(); break;
        case 6:
            kernel::dev_close(dev);
            if (kernel::dev_open(dev) != 0) fail("open again failed");
            break;
        }
        if (!kernel::faults().empty()) fail("kernel rule broken");
    }
    kernel::irq_deliver_pending();
    if (!kernel::check_idle().empty()) fail("kernel not idle");
    if (netif_running(dev)) kernel::dev_close(dev);
    kernel::unregister_device(dev);
    card_cleanup_module();
    free_netdev(dev);
    card_dev = nullptr;
    if (kernel::netrx_stats().live != 0) fail("packet buffers left in flight");
    kernel::portio_unmap(IO);
    kernel::irq_lines_reset();
    kernel::timer_reset();
    kernel::netrx_reset();
    kernel::reset();
    return 0;
}
