// Runs the 8390 core and the stand-in card driver against the chip model: opens the card,
// sends frames, receives frames from the wire (one aimed elsewhere, which the chip filters
// out), fills the ring until it overruns, and prints the traffic, the statistics and the
// kernel log.
//
//   ns8390_demo <folder of the .ko files>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip_model.h"
#include "platform/kernel/host/irq_lines.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"
#include "platform/kernel/host/netrx_skb.h"
#include "platform/kernel/host/portio_trap.h"
#include "orvex/irq_lines.h"

namespace {

// The card module gets these same values as text, io=768 (0x300) and irq=5, so both places must
// change together.
constexpr std::uint16_t kIo = 0x300;
constexpr unsigned kIrq = 5;

// Gives the frame source 02:00:00:00:00:00, type 0x0800 and a body that depends on `seed`. `len`
// must be at least 14, because the header bytes are written without a check.
std::vector<std::uint8_t> frame(const std::uint8_t* dst, std::size_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> f(len, 0);
    std::memcpy(f.data(), dst, 6);
    f[6] = 0x02;
    f[12] = 0x08;
    for (std::size_t i = 14; i < len; ++i) f[i] = static_cast<std::uint8_t>(i + seed);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <module folder>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    ns8390_model::Chip chip;
    const std::uint8_t mac[6] = {0x00, 0x60, 0x8c, 0x01, 0x02, 0x03};
    // The start of card memory serves as the card's address PROM, so it is filled before the card
    // module loads.
    std::memcpy(chip.memory(), mac, 6);
    kernel::reset();
    kernel::portio_map(
        kIo, ns8390_model::kPortCount, [&](std::uint16_t o, unsigned w) { return chip.in(o, w); },
        [&](std::uint16_t o, std::uint32_t v, unsigned w) { chip.out(o, static_cast<std::uint16_t>(v), w); });
    kernel::irq_set_source(kIrq, [&] { return chip.irq_asserted(); });

    auto core = kernel::load_module_file(dir + "/8390.ko", "msg_enable=10");
    if (core.error) {
        std::fprintf(stderr, "8390: %s\n", core.message.c_str());
        return 1;
    }
    auto card = kernel::load_module_file(dir + "/ns8390_card.ko", "io=768 irq=5");
    if (card.error) {
        std::fprintf(stderr, "ns8390_card: %s\n", card.message.c_str());
        return 1;
    }
    // card_dev is a pointer variable inside the module: the symbol gives the variable's address,
    // and one more load gives the device.
    net_device* dev = *static_cast<net_device**>(kernel::module_symbol(card.module, "card_dev"));
    kernel::dev_open(dev);

    // The lengths are 20, 320, 620 and 920 bytes; the first is below Ethernet's 60-byte minimum.
    for (int i = 0; i < 4; ++i) kernel::dev_xmit(dev, kernel::skb_make(frame(mac, 20 + 300 * i, 1)));
    const std::uint8_t other[6] = {0x00, 0x60, 0x8c, 0x09, 0x09, 0x09};
    chip.receive(frame(mac, 128, 2));
    chip.receive(frame(other, 128, 3));  // not for us: the chip's address filter drops it
    kernel::irq_deliver_pending();
    // With the line disabled the handler cannot empty the ring, so receive() in the loop finally
    // returns false and ends it. enable_irq then delivers the held interrupt, before the
    // statistics are printed.
    disable_irq(kIrq);  // frames pile up until the ring overruns
    int stored = 0;
    while (chip.receive(frame(mac, 600, static_cast<std::uint8_t>(stored)))) ++stored;
    enable_irq(kIrq);

    std::printf("sent on the wire:");
    for (const auto& f : chip.sent()) std::printf(" %zu", f.size());
    auto got = kernel::netrx_take();
    // `stored` leaves out the 128-byte frame received earlier, so the two numbers need not match.
    std::printf("\nhanded up: %zu frames (%d stored before the overrun)\n", got.size(), stored);
    const auto& st = dev->stats;
    std::printf("%s: tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu rx_over_errors %llu "
                "rx_missed_errors %llu\n",
                dev->name, (unsigned long long)st.tx_packets, (unsigned long long)st.tx_bytes,
                (unsigned long long)st.rx_packets, (unsigned long long)st.rx_bytes,
                (unsigned long long)st.rx_over_errors, (unsigned long long)st.rx_missed_errors);
    std::printf("kernel log:\n");
    std::fputs(kernel::log_for_display(kernel::log()).c_str(), stdout);

    // Teardown runs against the setup order: the device is closed while both modules are loaded,
    // the core goes after the card module, and the ports stay mapped until neither can touch the
    // chip. Only then is the kernel checked for leftovers.
    kernel::dev_close(dev);
    kernel::unregister_device(dev);
    kernel::unload_module(card.module);
    free_netdev(dev);
    kernel::unload_module(core.module);
    kernel::portio_unmap(kIo);
    bool clean = kernel::check_idle().empty();
    std::printf("%s\n", clean ? "no kernel faults" : "kernel faults recorded");
    // Success needs all three: no faults, exactly the four sent frames on the wire, and at least
    // one frame handed up.
    return clean && chip.sent().size() == 4 && !got.empty() ? 0 : 1;
}
