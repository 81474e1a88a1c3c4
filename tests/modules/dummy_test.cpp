// The dummy module, loaded from its module file into the stand-in kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "orvex/netdevice.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"

namespace {

constexpr u64 DUMMY_FEATURES = 0xe4fdd0069ull;
// What the stand-in kernel turns on for every new device before its set-up runs.
constexpr u64 KERNEL_DEFAULT_FEATURES = 1ull << 1;

// Runs each test against a freshly reset simulation and ends by checking that the module left
// nothing behind. Tests reach the module through load() or load_ok() and look up its internals
// with sym().
class Dummy : public ::testing::Test {
protected:
    // Non-null means TearDown still has to unload the module, so a test that unloads it itself
    // must set this back to null.
    kernel::loaded_module* mod = nullptr;

    void SetUp() override { kernel::reset(); }
    // The order matters: the module's devices go away with the unload, and only then do an empty
    // device list and an idle kernel prove that it cleaned up. The final reset keeps leftovers
    // from a failed test out of the next one.
    void TearDown() override {
        if (mod) {
            EXPECT_EQ(kernel::unload_module(mod), 0);
        }
        EXPECT_TRUE(kernel::netdevs().empty());
        EXPECT_TRUE(kernel::check_idle().empty()) << kernel::faults().front();
        kernel::reset();
    }

    // Returns the whole result so that tests of failing loads can inspect the error; mod takes
    // whatever module the result carries.
    kernel::load_result load(const std::string& params) {
        auto res = kernel::load_module_file(KMOD_DIR "/dummy.ko", params);
        mod = res.module;
        return res;
    }
    // ASSERT_EQ needs a function that returns void, hence the split from load(). When it fails it
    // leaves only this helper: the test is marked as failed, but its body carries on.
    void load_ok(const std::string& params) {
        auto res = load(params);
        ASSERT_EQ(res.error, 0) << res.message;
    }
    // Needs a loaded module. The cast is unchecked, so the caller must name the right type; void
    // is enough where only a function's address is compared.
    template <typename T>
    T* sym(const char* name) {
        auto* p = kernel::module_symbol(mod, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<T*>(p);
    }
    // Names come in the order of the kernel's device list and are not sorted, which the expected
    // lists below rely on.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto* d : kernel::netdevs()) out.push_back(d->name);
        return out;
    }
};

// An empty parameter string shows the default of one device, and a negative count behaves like
// zero. The link kind is registered in every case, even when no device is made.
TEST_F(Dummy, DeviceCountFollowsNumdummies) {
    struct {
        const char* params;
        std::vector<std::string> devices;
    } cases[] = {
        {"numdummies=0", {}},
        {"", {"dummy0"}},
        {"numdummies=1", {"dummy0"}},
        {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
        {"numdummies=-4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        load_ok(c.params);
        EXPECT_EQ(names(), c.devices);
        EXPECT_TRUE(kernel::link_kind_registered("dummy"));
        // One reschedule point after each device.
        EXPECT_EQ(std::count(kernel::trace().begin(), kernel::trace().end(), "cond_resched"),
                  static_cast<long>(c.devices.size()));
        EXPECT_EQ(kernel::unload_module(mod), 0);
        // Without this, TearDown would unload the same module a second time.
        mod = nullptr;
        EXPECT_FALSE(kernel::link_kind_registered("dummy"));
        EXPECT_TRUE(kernel::netdevs().empty());
        // The cond_resched count covers the whole trace, so entries of this case would be added to
        // the next one's.
        kernel::clear_trace();
    }
}

TEST_F(Dummy, SetupFillsEveryDeviceField) {
    // Random bytes for the two addresses: all ones and all zeros in the first byte.
    kernel::queue_random_bytes({0xff, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xaa});
    load_ok("numdummies=2");
    auto devs = kernel::netdevs();
    ASSERT_EQ(devs.size(), 2u);
    // The queued bytes are used six per device, in creation order. In the first byte the multicast
    // bit is cleared and the locally administered bit set, so 0xff becomes 0xfe and 0x00 becomes
    // 0x02; the other five bytes stay as drawn.
    const u8 want_addr[2][6] = {{0xfe, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa}};
    // Taking the tables' addresses from the module lets the checks below prove that each device
    // points at the module's own objects, not merely at equal contents.
    auto* netdev_ops = sym<net_device_ops>("dummy_netdev_ops");
    auto* tool_ops = sym<ethtool_ops>("dummy_ethtool_ops");
    auto* link_ops = sym<rtnl_link_ops>("dummy_link_ops");
    auto* busylock_key = sym<lock_class_key>("qdisc_tx_busylock_key");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        net_device* dev = devs[i];
        EXPECT_EQ(dev->netdev_ops, netdev_ops);
        EXPECT_EQ(dev->private_flags, IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
        EXPECT_EQ(dev->lockless_tx, 1);
        EXPECT_EQ(dev->free_on_unregister, 1);
        // ether_setup gave broadcast and multicast; the set-up adds NOARP and drops multicast.
        EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_NOARP);
        // The default bit must survive, so the set-up has to add its features to those already
        // present instead of overwriting them.
        EXPECT_EQ(dev->features, DUMMY_FEATURES | KERNEL_DEFAULT_FEATURES);
        EXPECT_EQ(dev->changeable_features, dev->features);
        EXPECT_EQ(dev->encap_features, dev->features);
        EXPECT_EQ(dev->tool_ops, tool_ops);
        EXPECT_EQ(dev->ops_instance_lock, 1);
        EXPECT_EQ(0, std::memcmp(dev->dev_addr, want_addr[i], 6));
        EXPECT_EQ(dev->addr_assign_type, ADDR_RANDOM);
        EXPECT_EQ(dev->mtu_min, 0u);
        EXPECT_EQ(dev->mtu_max, 0u);
        EXPECT_EQ(dev->mtu, 1500u);
        EXPECT_EQ(dev->link_ops, link_ops);
        EXPECT_EQ(dev->pcpu_stat_type, PCPU_LSTATS);
        EXPECT_NE(dev->lstats, nullptr);
        EXPECT_EQ(dev->qdisc_busylock_key, busylock_key);
        EXPECT_EQ(dev->private_size, 0u);
        EXPECT_EQ(dev->name_assign_type, NAME_ASSIGN_ENUM);
        EXPECT_EQ(dev->num_tx_queues, 1u);
    }
    // The operation tables, slot by slot.
    EXPECT_EQ(reinterpret_cast<void*>(netdev_ops->dev_init), sym<void>("dummy_dev_init"));
    EXPECT_EQ(reinterpret_cast<void*>(netdev_ops->start_xmit), sym<void>("dummy_xmit"));
    EXPECT_EQ(reinterpret_cast<void*>(netdev_ops->set_rx_mode), sym<void>("set_multicast_list"));
    // These two are kernel helpers, not module functions, so the slots must hold the very
    // addresses this test program sees.
    EXPECT_EQ(netdev_ops->set_mac_address, &eth_mac_addr);
    EXPECT_EQ(netdev_ops->validate_addr, &eth_validate_addr);
    EXPECT_EQ(reinterpret_cast<void*>(netdev_ops->get_stats64), sym<void>("dummy_get_stats64"));
    EXPECT_EQ(reinterpret_cast<void*>(netdev_ops->change_carrier), sym<void>("dummy_change_carrier"));
    // Slots the module must leave empty. The casts to void* let handlers of different function
    // types share one list.
    for (auto slot : {reinterpret_cast<void*>(netdev_ops->uninit), reinterpret_cast<void*>(netdev_ops->open),
                      reinterpret_cast<void*>(netdev_ops->close), reinterpret_cast<void*>(netdev_ops->change_rx_flags),
                      reinterpret_cast<void*>(netdev_ops->change_mtu), reinterpret_cast<void*>(netdev_ops->tx_timeout),
                      reinterpret_cast<void*>(netdev_ops->get_stats), reinterpret_cast<void*>(netdev_ops->poll)})
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(tool_ops->get_ts_info, &ethtool_op_get_ts_info);
    EXPECT_EQ(tool_ops->get_drvinfo, nullptr);
    EXPECT_EQ(tool_ops->get_link, nullptr);
    EXPECT_STREQ(link_ops->kind, "dummy");
    EXPECT_EQ(link_ops->private_size, 0u);
    EXPECT_EQ(reinterpret_cast<void*>(link_ops->setup), sym<void>("dummy_setup"));
    EXPECT_EQ(reinterpret_cast<void*>(link_ops->validate), sym<void>("dummy_validate"));
    EXPECT_EQ(link_ops->newlink, nullptr);
    EXPECT_NE(link_ops->delete_link, nullptr);  // completed by the kernel

    // The structure starts zeroed, so the -1, which in Linux means that there is no hardware
    // clock, must have been written by the call.
    ethtool_ts_info ts{};
    EXPECT_EQ(tool_ops->get_ts_info(devs[0], &ts), 0);
    EXPECT_EQ(ts.phc_index, -1);
}

TEST_F(Dummy, TransmitCountsOnTheRunningProcessorAndConsumesThePacket) {
    load_ok("numdummies=1");
    net_device* dev = kernel::netdevs()[0];
    ASSERT_EQ(kernel::dev_open(dev), 0);
    // A time stamp is expected exactly when tx_flags has bit 0x02 or 0x80. Having both (0x82)
    // still gives one stamp, and 0x7d, which has neither, gives none. The empty packet counts as a
    // packet but adds no bytes.
    struct {
        unsigned cpu;
        std::size_t len;
        u8 tx_flags;
        int stamps;
    } packets[] = {
        {0, 60, 0x00, 0}, {1, 1514, 0x02, 1}, {1, 0, 0x80, 1}, {3, 100, 0x82, 1}, {2, 42, 0x01, 0}, {3, 7, 0x7d, 0},
    };
    // Expected totals are kept per processor: processor 1 ends with 2 packets and 1514 bytes,
    // processor 3 with 2 packets and 107 bytes.
    u64 want_packets[kernel::SIM_CPUS] = {}, want_bytes[kernel::SIM_CPUS] = {};
    for (const auto& p : packets) {
        SCOPED_TRACE(p.len);
        kernel::set_cpu(p.cpu);
        sk_buff* skb = kernel::skb_make(std::vector<u8>(p.len, 0xab), p.tx_flags);
        EXPECT_EQ(kernel::dev_xmit(dev, skb), XMIT_OK);
        EXPECT_TRUE(kernel::skb_is_freed(skb));
        EXPECT_EQ(kernel::skb_clone_tx_calls(skb), 1);
        EXPECT_EQ(kernel::skb_tx_stamps(skb), p.stamps);
        want_packets[p.cpu] += 1;
        want_bytes[p.cpu] += p.len;
    }
    kernel::set_cpu(0);
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        const lstats_counters* st = per_cpu_ptr(dev->lstats, c);
        EXPECT_EQ(st->packets, want_packets[c]) << "cpu " << c;
        EXPECT_EQ(st->bytes, want_bytes[c]) << "cpu " << c;
        EXPECT_EQ(st->syncp, 0u);
    }
}

// Transmit runs on every processor at once without a lock: each thread stands for one
// processor and only that processor's counters move.
TEST_F(Dummy, ProcessorsTransmitAtOnceWithoutSharingCounters) {
    load_ok("numdummies=1");
    net_device* dev = kernel::netdevs()[0];
    kernel::dev_open(dev);
    constexpr int PER_CPU = 5000;
    std::vector<std::thread> cpus;
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        cpus.emplace_back([dev, c] {
            // Each thread picks its processor before it sends anything, so this setting has to
            // hold for the calling thread alone. Packets are c + 1 bytes long, which gives every
            // processor a different byte total, from 5000 for the first to 20000 for the fourth,
            // and makes mixed-up counters visible.
            kernel::set_cpu(c);
            for (int i = 0; i < PER_CPU; ++i) kernel::dev_xmit(dev, kernel::skb_make(std::vector<u8>(c + 1)));
        });
    }
    // Joining first makes all the threads' counter updates visible to the plain reads below.
    for (auto& t : cpus) t.join();
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        EXPECT_EQ(per_cpu_ptr(dev->lstats, c)->packets, static_cast<u64>(PER_CPU)) << c;
        EXPECT_EQ(per_cpu_ptr(dev->lstats, c)->bytes, static_cast<u64>(PER_CPU) * (c + 1)) << c;
    }
    stats64 st{};
    kernel::dev_get_stats64(dev, &st);
    EXPECT_EQ(st.tx_packets, static_cast<u64>(PER_CPU) * kernel::SIM_CPUS);
    // The written-out sum stands for four simulated processors: 5000 * 10 = 50,000 bytes.
    EXPECT_EQ(st.tx_bytes, static_cast<u64>(PER_CPU) * (1 + 2 + 3 + 4));
}

TEST_F(Dummy, Stats64FillsOnlyTheTransmitTotals) {
    load_ok("numdummies=2");
    net_device* dev = kernel::netdevs()[1];
    kernel::dev_open(dev);
    // One packet per processor, of 100, 101, 102 and 103 bytes, so the total of 406 is right only
    // if all four counters are summed.
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        kernel::set_cpu(c);
        kernel::dev_xmit(dev, kernel::skb_make(std::vector<u8>(100 + c)));
    }
    kernel::set_cpu(0);
    stats64 st;
    // A non-zero pattern shows any stray store, even a store of zero, which a cleared structure
    // would hide.
    std::memset(&st, 0xa5, sizeof st);
    stats64 before = st;
    kernel::dev_get_stats64(dev, &st);
    EXPECT_EQ(st.tx_packets, 4u);
    EXPECT_EQ(st.tx_bytes, 406u);
    // With the two totals copied into the snapshot, comparing the whole structure proves that no
    // other byte changed.
    before.tx_packets = st.tx_packets;
    before.tx_bytes = st.tx_bytes;
    EXPECT_EQ(0, std::memcmp(&st, &before, sizeof st));
    // The other device saw nothing.
    stats64 other{};
    kernel::dev_get_stats64(kernel::netdevs()[0], &other);
    EXPECT_EQ(other.tx_packets, 0u);
    EXPECT_EQ(other.tx_bytes, 0u);
}

TEST_F(Dummy, ValidateChecksTheAddressAttribute) {
    load_ok("numdummies=0");
    auto validate = sym<int(link_attribute**, link_attribute**, void*)>("dummy_validate");
    // The results are negative Linux error codes: -22 (EINVAL) for a wrong length and -99
    // (EADDRNOTAVAIL) for a six-byte address that cannot belong to a device.
    struct {
        const char* what;
        std::vector<u8> address;  // empty: no attribute
        int result;
    } cases[] = {
        {"no address", {}, 0},
        {"5-byte address", {0x02, 0, 0, 0, 1}, -22},
        {"7-byte address", {0x02, 0, 0, 0, 0, 1, 2}, -22},
        {"multicast", {0x01, 0, 0, 0, 0, 0}, -99},
        {"all zero", {0, 0, 0, 0, 0, 0}, -99},
        {"all ones", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -99},
        {"valid unicast", {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is indexed by attribute type, and a null entry means that the request did not
        // carry that attribute.
        link_attribute* tb[LINK_ATTR_MAX + 1] = {};
        std::vector<u8> attr(4 + c.address.size());
        if (!c.address.empty()) {
            // The length field counts the 4-byte header as well, so a six-byte address makes an
            // attribute of length 10.
            link_attribute head{static_cast<u16>(attr.size()), LINK_ATTR_ADDRESS};
            std::memcpy(attr.data(), &head, 4);
            std::memcpy(attr.data() + 4, c.address.data(), c.address.size());
            tb[LINK_ATTR_ADDRESS] = reinterpret_cast<link_attribute*>(attr.data());
        }
        EXPECT_EQ(validate(tb, nullptr, nullptr), c.result);
        // The same request through the kernel's link creation.
        net_device* dev = nullptr;
        int err = kernel::link_create("dummy", c.address.empty() ? nullptr : c.address.data(), c.address.size(), &dev);
        EXPECT_EQ(err, c.result);
        // A device may come back only on success; a refused request must not leave one half made.
        EXPECT_EQ(dev != nullptr, c.result == 0);
        if (dev) {
            if (!c.address.empty()) {
                EXPECT_EQ(0, std::memcmp(dev->dev_addr, c.address.data(), 6));
            }
            EXPECT_EQ(kernel::link_delete(dev), 0);
        }
        EXPECT_TRUE(kernel::netdevs().empty());
    }
}

TEST_F(Dummy, CarrierFollowsTheRequest) {
    load_ok("numdummies=1");
    net_device* dev = kernel::netdevs()[0];
    // The sequence asks for "off" twice in a row, so a request that changes nothing must succeed
    // too.
    for (bool on : {false, true, false, false, true}) {
        EXPECT_EQ(kernel::dev_change_carrier(dev, on), 0);
        EXPECT_EQ(netif_carrier_ok(dev), on);
    }
}

TEST_F(Dummy, AddressChangesWhileRunningAndReceiveModeIsAccepted) {
    load_ok("numdummies=1");
    net_device* dev = kernel::netdevs()[0];
    ASSERT_EQ(kernel::dev_open(dev), 0);
    const u8 addr[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(kernel::dev_set_mac_address(dev, addr), 0);
    EXPECT_EQ(0, std::memcmp(dev->dev_addr, addr, 6));
    // The lowest bit of 0x03 marks a group address. The change must be refused and the earlier
    // address kept.
    const u8 multicast[6] = {0x03, 0, 0, 0, 0, 1};
    EXPECT_EQ(kernel::dev_set_mac_address(dev, multicast), -99);
    EXPECT_EQ(0, std::memcmp(dev->dev_addr, addr, 6));
    // It is the flag that allows it: without it the kernel refuses a running device.
    dev->private_flags &= ~IFF_LIVE_ADDR_CHANGE;
    const u8 other[6] = {0x02, 1, 2, 3, 4, 5};
    // -16 is EBUSY: the device is still open and its flag is gone. The address itself is a valid
    // one, so nothing else can cause the refusal.
    EXPECT_EQ(kernel::dev_set_mac_address(dev, other), -16);
    EXPECT_EQ(0, std::memcmp(dev->dev_addr, addr, 6));
    dev->private_flags |= IFF_LIVE_ADDR_CHANGE;
    // The receive filter hook accepts any mode and changes nothing.
    unsigned flags = dev->flags | IFF_PROMISC | IFF_ALLMULTI;
    // The flags are written directly and the hook is called by hand, so any difference afterwards
    // could come only from the hook.
    dev->flags = flags;
    dev->netdev_ops->set_rx_mode(dev);
    EXPECT_EQ(dev->flags, flags);
}

TEST_F(Dummy, RegistrationFailurePartWayUndoesEverythingInOrder) {
    // Each tail spells out the exact undo order. A device that fails to register is freed at once,
    // while a failed allocation leaves nothing to free. Then the lock is released, and removing
    // the link kind takes the devices already registered with it. If the link kind itself is
    // refused, no device exists yet and the trace ends there. The codes are -16 (EBUSY), -12
    // (ENOMEM) and -17 (EEXIST).
    struct {
        const char* what;
        std::function<void()> inject;
        int error;
        std::vector<std::string> trace_tail;  // the kernel operations after the failure
    } cases[] = {
        {"second of three fails to register",
         [] { kernel::fail_register_netdevice(2, -16); },
         -16,
         {"register_netdevice dummy%d -> -16", "free_netdev dummy%d", "cond_resched", "rtnl_unlock",
          "rtnl_link_unregister dummy", "unregister_netdevice dummy0"}},
        {"third allocation fails",
         [] { kernel::fail_alloc_netdev(3); },
         -12,
         {"alloc_netdev_mqs dummy%d", "cond_resched", "rtnl_unlock", "rtnl_link_unregister dummy",
          "unregister_netdevice dummy0", "unregister_netdevice dummy1"}},
        {"link kind cannot be registered",
         [] { kernel::fail_link_register(-17); },
         -17,
         {"rtnl_link_register dummy -> -17"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel::reset();
        c.inject();
        auto res = load("numdummies=3");
        // A failed load leaves nothing to unload, so TearDown must not try, even if the check of
        // res.module below fails.
        mod = nullptr;
        EXPECT_EQ(res.error, c.error);
        EXPECT_EQ(res.module, nullptr);
        EXPECT_TRUE(kernel::netdevs().empty());
        EXPECT_FALSE(kernel::link_kind_registered("dummy"));
        // The error path must also give back the lock it held while creating devices.
        EXPECT_FALSE(kernel::rtnl_is_held());
        const auto& t = kernel::trace();
        // Stops the test here if the trace is too short, since the subtraction below would then
        // start before its first entry.
        ASSERT_GE(t.size(), c.trace_tail.size());
        std::vector<std::string> tail(t.end() - static_cast<long>(c.trace_tail.size()), t.end());
        EXPECT_EQ(tail, c.trace_tail);
        EXPECT_TRUE(kernel::check_idle().empty()) << kernel::faults().front();
    }
}

TEST_F(Dummy, UnloadRemovesDevicesMadeAtLoadAndAtRunTime) {
    load_ok("numdummies=2");
    net_device* extra = nullptr;
    ASSERT_EQ(kernel::link_create("dummy", nullptr, 0, &extra), 0);
    // Numbers 0 and 1 were taken at load time, so the next free one is 2.
    EXPECT_STREQ(extra->name, "dummy2");
    EXPECT_EQ(extra->link_ops, sym<rtnl_link_ops>("dummy_link_ops"));
    // A removed unit number is handed out again.
    kernel::unregister_device(kernel::find_netdev("dummy0"));
    net_device* again = nullptr;
    ASSERT_EQ(kernel::link_create("dummy", nullptr, 0, &again), 0);
    EXPECT_STREQ(again->name, "dummy0");
    // dummy0 got its old number back but stands last, because the list follows the order of
    // registration and not the numbers.
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy1", "dummy2", "dummy0"}));
    // Opening the device and sending a packet means that the unload also has to deal with one that
    // is running and has counted traffic.
    kernel::dev_open(extra);
    kernel::dev_xmit(extra, kernel::skb_make(std::vector<u8>(64)));
    EXPECT_EQ(kernel::unload_module(mod), 0);
    mod = nullptr;
    EXPECT_TRUE(kernel::netdevs().empty());
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
    net_device* none = nullptr;
    // The link kind went away with the module, so the request must fail; which error it gives is
    // left open.
    EXPECT_NE(kernel::link_create("dummy", nullptr, 0, &none), 0);
}

}  // namespace
