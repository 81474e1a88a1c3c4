// Chip set-up, receive filter, open/close, statistics and the message mask.
#include "ns8390_fixture.h"

namespace ns8390_test {
namespace {

using namespace ns8390_reg;

// The exact writes of a chip initialisation, before the receive filter.
std::vector<RegAccess> init_sequence(std::uint8_t dcr, bool probe, bool start) {
    // The list begins by stopping the chip and ends its first block by switching to page 1, where
    // the station address and write pointer are set. Thirteen writes come before the address
    // bytes, and the read-back test indexes into the list by that number, so a write added or
    // removed here changes that index too. Boundary kRxStop - 1 with write pointer kRxFirst means
    // an empty ring.
    std::vector<RegAccess> s = {
        W(0, CR, 0x21),     W(0, DCR, dcr),  W(0, RBCR0, 0),    W(0, RBCR1, 0),
        W(0, RCR, 0x20),    W(0, TCR, 0x02), W(0, TPSR, kTxFirst), W(0, PSTART, kRxFirst),
        W(0, BNRY, kRxStop - 1), W(0, PSTOP, kRxStop), W(0, ISR, 0xff), W(0, IMR, 0x00),
        W(0, CR, 0x61),
    };
    for (unsigned i = 0; i < 6; ++i) {
        s.push_back(W(1, PAR0 + i, kMac[i]));
        // With the probe message class on, each address byte is read back right after it is
        // written, so each byte then takes two entries instead of one.
        if (probe) s.push_back(R(1, PAR0 + i, kMac[i]));
    }
    s.push_back(W(1, CURR, kRxFirst));
    s.push_back(W(1, CR, 0x21));
    // Only a started chip gets the interrupt mask and leaves loopback. Old events are cleared
    // before the mask is opened, so none of them can raise an interrupt at once.
    if (start) {
        for (auto a : {W(0, ISR, 0xff), W(0, IMR, 0x3f), W(0, CR, 0x22), W(0, TCR, 0x00),
                       W(0, RCR, 0x04)})
            s.push_back(a);
    }
    return s;
}

// The filter's writes: MAR0-7 in page 1, then the receive configuration.
void append_filter(std::vector<RegAccess>& s, bool running, const std::uint8_t* mar,
                   std::uint8_t rcr) {
    // On a running device the receive configuration is first set to 0x04, without the multicast
    // bit, while the hash registers are rewritten. The final mode is written last, when the new
    // filter is complete.
    if (running) s.push_back(W(0, RCR, 0x04));
    s.push_back(W(0, CR, 0x60));
    for (unsigned i = 0; i < 8; ++i) s.push_back(W(1, MAR0 + i, mar[i]));
    s.push_back(W(1, CR, 0x20));
    s.push_back(W(0, RCR, rcr));
}

// The data configuration starts at 0x48; a 16-bit bus adds bit 0, and big-endian order adds bit 1
// only together with the 16-bit bus, which gives 0x49 and 0x4b. The start flag decides whether the
// second half of the sequence and the receive filter follow.
TEST_F(Ns8390Test, InitWritesTheRegisterSequenceForEachBusAndStartFlag) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        int start;
        std::uint8_t dcr;
    } cases[] = {
        {"8-bit, stopped", 0, 0, 0x48},
        {"8-bit, started", 0, 1, 0x48},
        {"16-bit", EI_BUS_16BIT, 1, 0x49},
        {"16-bit big-endian", EI_BUS_16BIT | EI_BIG_ENDIAN, 0, 0x4b},
        {"big-endian alone is ignored", EI_BIG_ENDIAN, 0, 0x48},
        {"card bits 0 and 5-7 are kept", 0xe1, 1, 0x48},
    };
    auto init = core_export<void (*)(net_device*, int)>("NS8390_init");
    for (const auto& c : cases) {
        // The busy bit and the odd tx1 and tx2 values stand for an interrupted transmission, so
        // the checks below prove that initialisation resets them and does not merely find them
        // zero.
        ei_->flags = static_cast<std::uint8_t>(c.flags | EI_TX_BUSY);
        ei_->tx1 = 5;
        ei_->tx2 = -1;
        chip_.clear_log();
        init(dev_, c.start);
        auto expected = init_sequence(c.dcr, false, c.start);
        const std::uint8_t zeros[8] = {};
        // The device has no multicast list here, so the filter is all zeros. It is not marked
        // running either, so the extra receive configuration write is left out.
        if (c.start) append_filter(expected, false, zeros, 0x04);
        EXPECT_EQ(seq_to_string(chip_.chip_log()), seq_to_string(expected)) << c.name;
        EXPECT_EQ(ei_->flags, c.flags) << c.name;  // only the transmitter bit is cleared
        EXPECT_EQ(ei_->tx1, 0);
        EXPECT_EQ(ei_->tx2, 0);
        EXPECT_EQ(ei_->next_read_page, kRxFirst);
        // The top two bits of the command register select the register page. Code that runs
        // afterwards addresses page 0 registers directly and relies on this.
        EXPECT_EQ(chip_.cr() & 0xc0, 0) << "left in page 0";
    }
}

// Parameter 2 gives mask 0x3, which includes the probe bit 0x2, and parameter 1 gives mask 0x1,
// which does not. The last case has a faulty address register but no probe class, so the fault is
// neither looked for nor reported.
TEST_F(Ns8390Test, AddressReadBackIsCheckedOnlyWithTheProbeClass) {
    struct Case {
        const char* params;
        bool stuck;
        bool probe;
        const char* message;
    } cases[] = {
        {"msg_enable=2", false, true, ""},
        {"msg_enable=2", true, true, "\x01" "3eth0: Hw. address read/write mismap 3\n"},
        {"msg_enable=1", true, false, ""},
    };
    for (const auto& c : cases) {
        TearDown();
        chip_ = Chip();
        // Set on the fresh chip, because the assignment above discards settings made for an
        // earlier case.
        if (c.stuck) chip_.set_stuck_address_bit(3, 0, true);  // PAR3 reads 0x13 for 0x12
        load_modules(c.params);
        // Loading may print the banner, so the log is emptied to leave only what the
        // initialisation says.
        kernel::clear_log();
        core_export<void (*)(net_device*, int)>("NS8390_init")(dev_, 0);
        auto log = chip_.chip_log();
        auto expected = init_sequence(0x48, c.probe, false);
        // Entry 20 of the list: 13 writes come before the address, three bytes take a write and a
        // read each, and one more step leads from the write of byte 3 to its read.
        if (c.stuck && c.probe) expected[13 + 3 * 2 + 1].value = 0x13;
        EXPECT_EQ(seq_to_string(log), seq_to_string(expected)) << c.params;
        EXPECT_EQ(klog(), c.message) << c.params;
    }
}

// A parameter from 0 to 31 sets that many low bits, so 5 gives 0x1f. Values outside that range,
// here 32 and -1, fall back to 0xc3, and no parameter at all behaves like 0. The banner belongs to
// the message class in bit 0, which 0xc3 includes.
TEST_F(Ns8390Test, MessageMaskFollowsTheParameterAndTheBannerIsPrintedOnce) {
    struct Case {
        const char* param;
        std::uint32_t mask;
        bool banner;
    } cases[] = {
        {"msg_enable=0", 0, false},          {"msg_enable=1", 0x01, true},
        {"msg_enable=5", 0x1f, true},        {"msg_enable=31", 0x7fffffff, true},
        {"msg_enable=32", 0xc3, true},       {"msg_enable=-1", 0xc3, true},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        TearDown();
        chip_ = Chip();
        load_modules(c.param);
        EXPECT_EQ(ei_->msg_enable, c.mask) << c.param;
        // A second device of the same load: the banner does not come again.
        auto alloc = core_export<net_device* (*)(int)>("__alloc_ei_netdev");
        net_device* second = alloc(0);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(ei_priv(second)->msg_enable, c.mask);
        free_netdev(second);
        const std::string& log = klog();
        std::size_t banners = 0;
        // Searching again from p + 1 finds further copies of the banner, so a second one would be
        // counted.
        for (std::size_t p = log.find("\x01" "6ns8390 core v1.10"); p != std::string::npos;
             p = log.find("\x01" "6ns8390 core v1.10", p + 1))
            ++banners;
        EXPECT_EQ(banners, c.banner ? 1u : 0u) << c.param;
        auto* printed = static_cast<int*>(kernel::module_symbol(core_, "version_printed"));
        ASSERT_NE(printed, nullptr);
        // The counter moves once per allocated device while the class is on: one for the device
        // made by the load and one for the second, giving 2 with a single banner. With the class
        // off it is not touched.
        EXPECT_EQ(*printed, c.banner ? 2 : 0) << c.param;
    }
}

// The private area is the core's 128 bytes plus whatever size the card driver asks for, so 40
// gives 168. The name is still the kernel's "eth%d" pattern, because allocation alone assigns no
// number.
TEST_F(Ns8390Test, AllocationGivesA128BytePrivateAreaAndTheCoreOperations) {
    auto alloc = core_export<net_device* (*)(int)>("__alloc_ei_netdev");
    for (int size : {0, 40}) {
        net_device* d = alloc(size);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->private_size, 128u + static_cast<unsigned>(size));
        EXPECT_EQ(d->netdev_ops, core_export<const net_device_ops*>("ei_netdev_ops"));
        EXPECT_STREQ(d->name, "eth%d");
        EXPECT_EQ(d->name_assign_type, NAME_ASSIGN_UNKNOWN);
        free_netdev(d);
    }
    const net_device_ops* ops = dev_->netdev_ops;
    EXPECT_EQ(reinterpret_cast<void*>(ops->open), core_export<void*>("ei_open"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->poll), core_export<void*>("ei_poll"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->set_mac_address), reinterpret_cast<void*>(eth_mac_addr));
    // With this slot empty the kernel takes its statistics from get_stats.
    EXPECT_EQ(ops->get_stats64, nullptr);
    // Every slot of the table: the core's entries, the kernel's two address routines, and
    // nothing in the slots the core does not fill.
    const struct {
        const char* slot;
        void* entry;
        // A null here is a requirement too: the slot must stay empty.
        void* want;
    } slots[] = {
        {"dev_init", reinterpret_cast<void*>(ops->dev_init), nullptr},
        {"uninit", reinterpret_cast<void*>(ops->uninit), nullptr},
        {"open", reinterpret_cast<void*>(ops->open), core_export<void*>("ei_open")},
        {"close", reinterpret_cast<void*>(ops->close), core_export<void*>("ei_close")},
        {"start_xmit", reinterpret_cast<void*>(ops->start_xmit), core_export<void*>("ei_start_xmit")},
        {"change_rx_flags", reinterpret_cast<void*>(ops->change_rx_flags), nullptr},
        {"set_rx_mode", reinterpret_cast<void*>(ops->set_rx_mode),
         core_export<void*>("ei_set_multicast_list")},
        {"set_mac_address", reinterpret_cast<void*>(ops->set_mac_address),
         reinterpret_cast<void*>(eth_mac_addr)},
        {"validate_addr", reinterpret_cast<void*>(ops->validate_addr),
         reinterpret_cast<void*>(eth_validate_addr)},
        {"change_mtu", reinterpret_cast<void*>(ops->change_mtu), nullptr},
        {"tx_timeout", reinterpret_cast<void*>(ops->tx_timeout), core_export<void*>("ei_tx_timeout")},
        {"get_stats64", reinterpret_cast<void*>(ops->get_stats64), nullptr},
        {"get_stats", reinterpret_cast<void*>(ops->get_stats), core_export<void*>("ei_get_stats")},
        {"poll", reinterpret_cast<void*>(ops->poll), core_export<void*>("ei_poll")},
        {"change_carrier", reinterpret_cast<void*>(ops->change_carrier), nullptr},
    };
    for (const auto& s : slots) EXPECT_EQ(s.entry, s.want) << s.slot;
}

// Expected filter bytes computed by the chip model's own CRC.
void expected_mar(const std::vector<std::array<std::uint8_t, 6>>& list, std::uint8_t* mar) {
    std::memset(mar, 0, 8);
    for (const auto& a : list) {
        // The hash index runs from 0 to 63: the upper three bits choose the filter byte and the
        // lower three the bit in it. Index 31 is byte 3, bit 7 (0x80). Two addresses with the same
        // index share a bit, so the order of the list does not matter.
        unsigned idx = ns8390_model::multicast_hash_index(a.data());
        mar[idx >> 3] |= static_cast<std::uint8_t>(1u << (idx & 7));
    }
}

// Programs the filter on an open device for several lists and modes and compares each register
// write. The receive configuration is 0x04 for plain reception, 0x08 is added when multicast is
// wanted, and 0x10 when the device is promiscuous. Both special modes fill the hash with ones
// whatever the list holds.
TEST_F(Ns8390Test, ReceiveFilterProgramsHashBitsAndReceiveModes) {
    using addr = std::array<std::uint8_t, 6>;
    std::vector<addr> many;
    // Each address keeps bit 0 of its first byte set, which makes it a group address, and i varies
    // three of the bytes to spread the hash indexes.
    for (unsigned i = 0; i < 24; ++i)
        many.push_back({static_cast<std::uint8_t>(0x01 | (i << 2)), 0x00, 0x5e,
                        static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i ^ 0x5a), 0x07});
    struct Case {
        const char* name;
        unsigned flags;
        std::vector<addr> list;
        const std::uint8_t* fixed_mar;  // null: computed from the list
        std::uint8_t rcr;
    };
    static const std::uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // These two filters are written out by hand, so they check the driver's hash without relying
    // on the model's own calculation. They stand for the indexes 31 and 62.
    static const std::uint8_t only_mar3_bit7[8] = {0, 0, 0, 0x80, 0, 0, 0, 0};
    static const std::uint8_t only_mar7_bit6[8] = {0, 0, 0, 0, 0, 0, 0, 0x40};
    std::vector<Case> cases = {
        {"IPv4 all-hosts group", 0, {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}}, only_mar3_bit7, 0x0c},
        {"IPv6 all-nodes group", 0, {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}}, only_mar7_bit6, 0x0c},
        {"many groups", 0, many, nullptr, 0x0c},
        {"empty list", 0, {}, nullptr, 0x04},
        {"promiscuous", IFF_PROMISC, many, ones, 0x1c},
        {"all-multicast", IFF_ALLMULTI, {}, ones, 0x0c},
        {"promiscuous and all-multicast", IFF_PROMISC | IFF_ALLMULTI, {}, ones, 0x1c},
    };
    open();
    for (const auto& c : cases) {
        // The vector gets its full size up front, because the entries point to each other and
        // growing it later would move them. It has to outlive the set_rx_mode call that walks the
        // list.
        std::vector<netdev_hw_addr> entries(c.list.size());
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            std::memcpy(entries[i].addr, c.list[i].data(), 6);
            entries[i].next = i + 1 < c.list.size() ? &entries[i + 1] : nullptr;
        }
        dev_->mc_list = entries.empty() ? nullptr : entries.data();
        dev_->mc_count = static_cast<int>(entries.size());
        // Both mode bits are cleared first, so a mode from the previous case cannot leak into this
        // one.
        dev_->flags = (dev_->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | c.flags;
        chip_.clear_log();
        dev_->netdev_ops->set_rx_mode(dev_);

        std::uint8_t mar[8];
        if (c.fixed_mar)
            std::memcpy(mar, c.fixed_mar, 8);
        else
            expected_mar(c.list, mar);
        std::vector<RegAccess> expected;
        append_filter(expected, true, mar, c.rcr);
        EXPECT_EQ(seq_to_string(chip_.chip_log()), seq_to_string(expected)) << c.name;
        EXPECT_EQ(std::memcmp(ei_->mc_filter, mar, 8), 0) << c.name;
        EXPECT_TRUE(kernel::check_idle().empty()) << c.name;
    }
    // The list entries were local to the loop and are gone, so the device must not keep a pointer
    // to them when it is initialised again at teardown.
    dev_->mc_list = nullptr;
    dev_->mc_count = 0;
}

// Complements the register comparison by sending real frames. The group is on the list before
// open, so the filter under test is the one written during initialisation.
TEST_F(Ns8390Test, MulticastFramesPassTheChipFilterTheCoreProgrammed) {
    netdev_hw_addr group{};
    const std::uint8_t joined[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x0a};
    std::memcpy(group.addr, joined, 6);
    dev_->mc_list = &group;
    dev_->mc_count = 1;
    open();
    EXPECT_TRUE(rx(make_frame(joined, 80)));
    // A group that hashes elsewhere is kept out by the chip.
    std::uint8_t other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
    unsigned want = ns8390_model::multicast_hash_index(joined);
    // The filter cannot tell apart two groups with the same hash index, so the last byte is
    // advanced until the index differs from the joined group's. Without this the refused frame
    // might pass by coincidence.
    for (other[5] = 0; ns8390_model::multicast_hash_index(other) == want; ++other[5]) {}
    EXPECT_FALSE(rx(make_frame(other, 80)));
    auto got = kernel::netrx_take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, make_frame(joined, 80));
    EXPECT_EQ(dev_->stats.multicast, 1u);
    // The list entry is a local variable, so the device lets go of it before it goes out of scope.
    dev_->mc_list = nullptr;
    dev_->mc_count = 0;
}

// A timeout of zero or less is replaced by 200, while a positive one such as 750 is kept as the
// card driver set it.
TEST_F(Ns8390Test, OpenSetsTheWatchdogStartsTheQueueAndClearsTheMaskFlag) {
    struct Case {
        int timeout, expected;
    } cases[] = {{0, 200}, {-5, 200}, {750, 750}};
    for (const auto& c : cases) {
        kernel::dev_close(dev_);
        dev_->watchdog_timeout = c.timeout;
        // Bit 0 of the queue state means stopped. It is set beforehand so that the check after
        // opening shows that open itself started the queue.
        dev_->tx_queues[0].state = 1;
        // Bit 0x01 belongs to the card and has to survive, while the mask flag next to it must be
        // cleared.
        ei_->flags |= EI_IRQ_MASKED | 0x01;
        ASSERT_EQ(kernel::dev_open(dev_), 0);
        EXPECT_EQ(dev_->watchdog_timeout, c.expected);
        EXPECT_EQ(dev_->tx_queues[0].state & 1, 0u);
        EXPECT_EQ(ei_->flags, 0x01);
        EXPECT_EQ(chip_.imr(), 0x3f);
        EXPECT_EQ(chip_.cr(), 0x22);
        EXPECT_EQ(chip_.rcr(), 0x04);
        EXPECT_EQ(chip_.tcr(), 0x00);
        EXPECT_TRUE(kernel::check_idle().empty());
    }
    // The clock is moved on so that a trans_start left from opening would differ from the time of
    // closing.
    kernel::advance_time_ms(5);
    unsigned long now = jiffies;
    kernel::dev_close(dev_);
    EXPECT_EQ(dev_->tx_queues[0].state & 1, 1u);
    EXPECT_EQ(dev_->tx_queues[0].trans_start, now);
    // Closing leaves the chip as a stopped initialisation does: no interrupts enabled, receiver in
    // monitor mode, transmitter in loopback and the stop bit set.
    EXPECT_EQ(chip_.imr(), 0);
    EXPECT_EQ(chip_.rcr(), 0x20);
    EXPECT_EQ(chip_.tcr(), 0x02);
    EXPECT_TRUE(chip_.cr() & 0x01);
}

// The chip's tally counters clear when they are read, so the driver has to add each reading to its
// totals. The values are put in before opening: the closed device must leave them alone, and the
// first call after opening must still find 2, 3 and 4.
TEST_F(Ns8390Test, StatisticsReadTheTalliesOnlyWhileRunning) {
    auto get_stats = dev_->netdev_ops->get_stats;
    chip_.add_tally(0, 2);
    chip_.add_tally(1, 3);
    chip_.add_tally(2, 4);
    // The pointer refers to the device's own statistics and not to a copy, so the checks further
    // down can go on using it after later calls.
    net_device_stats* s = get_stats(dev_);
    EXPECT_EQ(s, &dev_->stats);
    EXPECT_TRUE(chip_.log().empty()) << "a closed device is not read";
    EXPECT_EQ(s->rx_frame_errors + s->rx_crc_errors + s->rx_missed_errors, 0u);

    open();
    get_stats(dev_);
    EXPECT_EQ(seq_to_string(chip_.chip_log()),
              seq_to_string({R(0, CNTR0, 2), R(0, CNTR1, 3), R(0, CNTR2, 4)}));
    get_stats(dev_);  // the tallies cleared on read; the totals keep what was added
    EXPECT_EQ(s->rx_frame_errors, 2u);
    EXPECT_EQ(s->rx_crc_errors, 3u);
    EXPECT_EQ(s->rx_missed_errors, 4u);
    EXPECT_TRUE(kernel::check_idle().empty());
}

// The CRCs are part of the interface to separately built card drivers: the kernel compares them
// when a module that uses versioned symbols is loaded. A changed value here means such modules no
// longer match.
TEST_F(Ns8390Test, ModuleFileCarriesTheExportsWithTheirVersionCrcs) {
    struct Case {
        const char* name;
        std::uint32_t crc;
    } cases[] = {
        {"NS8390_init", 0x2f744be5},      {"__alloc_ei_netdev", 0xe591c817},
        {"ei_close", 0x5cb2e071},         {"ei_get_stats", 0x22994773},
        {"ei_interrupt", 0x119721ac},     {"ei_netdev_ops", 0xd205e4fb},
        {"ei_open", 0x1c7ba4e8},          {"ei_poll", 0x7785fb00},
        {"ei_set_multicast_list", 0xc6071bb5}, {"ei_start_xmit", 0x230d0a57},
        {"ei_tx_timeout", 0x85f774a6},
    };
    for (const auto& c : cases) {
        kernel::export_info info;
        ASSERT_TRUE(kernel::find_export(c.name, info)) << c.name;
        EXPECT_EQ(info.owner, "8390");
        EXPECT_EQ(info.crc, c.crc) << c.name;
        // The exported address must be the symbol inside the loaded core, so that callers end up
        // in this module's code.
        EXPECT_EQ(info.address, kernel::module_symbol(core_, c.name)) << c.name;
    }
    // The card driver bound to them: its device runs on the core's operations.
    EXPECT_EQ(static_cast<const void*>(dev_->netdev_ops), kernel::module_symbol(core_, "ei_netdev_ops"));
    // While the card driver uses the exports the core cannot go.
    EXPECT_EQ(kernel::unload_module(core_), -16);
}

}  // namespace
}  // namespace ns8390_test
