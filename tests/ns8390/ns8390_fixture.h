// A loaded 8390 core and stand-in card driver, with the chip model behind the card's ports
// and interrupt line.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip_model.h"
#include "modules/ns8390/ns8390.h"
#include "platform/kernel/host/irq_lines.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"
#include "platform/kernel/host/netrx_skb.h"
#include "platform/kernel/host/portio_trap.h"
#include "platform/kernel/host/timer_jiffies.h"

namespace ns8390_test {

using ns8390_model::Chip;
using ns8390_model::R;
using ns8390_model::RegAccess;
using ns8390_model::W;

inline constexpr std::uint16_t kIo = 0x300;
inline constexpr unsigned kIrq = 5;
inline constexpr std::uint8_t kMac[6] = {0x00, 0x60, 0x8c, 0x12, 0x34, 0x56};
// The stand-in card's layout of card memory.
inline constexpr std::uint8_t kTxFirst = 0x3a, kRxFirst = 0x46, kRxStop = 0x80;

template <typename Fn>
Fn core_export(const char* name) {
    kernel::export_info info;
    EXPECT_TRUE(kernel::find_export(name, info)) << name;
    return reinterpret_cast<Fn>(info.address);
}

inline std::string seq_to_string(const std::vector<RegAccess>& s) {
    std::string out;
    for (const auto& a : s) out += ns8390_model::to_string(a) + "\n";
    return out;
}

// A frame to `dst` from a fixed source, with a recognisable body.
inline std::vector<std::uint8_t> make_frame(const std::uint8_t* dst, std::size_t len,
                                            std::uint8_t seed = 1) {
    std::vector<std::uint8_t> f(len);
    std::memcpy(f.data(), dst, 6);
    const std::uint8_t src[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    for (std::size_t i = 14; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return f;
}

class Ns8390Test : public ::testing::Test {
  protected:
    void SetUp() override { load_modules(""); }

    void TearDown() override {
        // No lock left held, no interrupts left off, no misuse recorded on the way.
        for (const auto& f : kernel::check_idle()) ADD_FAILURE() << "kernel fault: " << f;
        EXPECT_EQ(kernel::irq_stats(kIrq).depth, 0);
        EXPECT_EQ(kernel::irq_stats(kIrq).unbalanced, 0u);
        EXPECT_EQ(kernel::netrx_stats().live, 0u);
        if (dev_) {
            if (netif_running(dev_)) kernel::dev_close(dev_);
            kernel::unregister_device(dev_);
        }
        if (card_) kernel::unload_module(card_);
        if (dev_) free_netdev(dev_);
        if (core_) kernel::unload_module(core_);
        kernel::portio_unmap(kIo);
        kernel::irq_lines_reset();
        kernel::timer_reset();
        kernel::netrx_reset();
        kernel::reset();
    }

    // Loads the core with `core_params` and the card driver; `card_params` adds to
    // "io=... irq=...".
    void load_modules(const std::string& core_params, const std::string& card_params = "") {
        kernel::reset();
        kernel::irq_lines_reset();
        kernel::timer_reset();
        kernel::netrx_reset();
        std::memcpy(chip_.memory(), kMac, 6);  // the card's address PROM
        kernel::portio_map(
            kIo, ns8390_model::kPortCount,
            [this](std::uint16_t off, unsigned width) { return chip_.in(off, width); },
            [this](std::uint16_t off, std::uint32_t v, unsigned width) {
                chip_.out(off, static_cast<std::uint16_t>(v), width);
            });
        kernel::irq_set_source(kIrq, [this] { return chip_.irq_asserted(); });

        auto core = kernel::load_module_file(std::string(KMOD_DIR) + "/8390.ko", core_params);
        ASSERT_EQ(core.error, 0) << core.message;
        core_ = core.module;
        auto card = kernel::load_module_file(std::string(KMOD_DIR) + "/ns8390_card.ko",
                                             "io=" + std::to_string(kIo) +
                                                 " irq=" + std::to_string(kIrq) + " " + card_params);
        ASSERT_EQ(card.error, 0) << card.message;
        card_ = card.module;
        dev_ = *static_cast<net_device**>(kernel::module_symbol(card_, "card_dev"));
        ASSERT_NE(dev_, nullptr);
        ei_ = ei_priv(dev_);
        kernel::watchdog_add(dev_);
        chip_.clear_log();
    }

    void open() {
        ASSERT_EQ(kernel::dev_open(dev_), 0);
        chip_.clear_log();
        kernel::clear_log();
    }

    // Lets the chip's interrupt reach the kernel, as an external event would.
    void deliver() { kernel::irq_deliver_pending(); }

    bool rx(const std::vector<std::uint8_t>& frame) {
        bool stored = chip_.receive(frame);
        deliver();
        return stored;
    }

    int xmit(const std::vector<std::uint8_t>& bytes, sk_buff** out = nullptr) {
        sk_buff* skb = kernel::skb_make(bytes);
        if (out) *out = skb;
        return kernel::dev_xmit(dev_, skb);
    }

    // Messages printed since the last clear, without the level bytes' first byte.
    const std::string& klog() { return kernel::log(); }

    Chip chip_;
    kernel::loaded_module* core_ = nullptr;
    kernel::loaded_module* card_ = nullptr;
    net_device* dev_ = nullptr;
    ei_state* ei_ = nullptr;
};

}  // namespace ns8390_test
