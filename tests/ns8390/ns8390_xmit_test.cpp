// Transmission: padding, the double buffer, completion accounting and the time-out.
#include <algorithm>

#include "ns8390_fixture.h"

namespace ns8390_test {
namespace {

using namespace ns8390_reg;
using TxCompletion = Chip::TxCompletion;

// Destination address for the frames these tests transmit; the one frame that arrives from outside
// is addressed to kMac instead.
const std::uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The chip-register accesses without the card driver's remote-DMA transfers (count and
// address set-up, the DMA command, the wait for RDC and its acknowledgement).
std::vector<RegAccess> without_card_dma(const std::vector<RegAccess>& log) {
    std::vector<RegAccess> out;
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The comparison uses the entry's own value, so a page 0 write to RBCR0 matches whatever
        // count it carries. The bound i + 4 < log.size() must come first, because the following
        // tests look up to four entries ahead.
        if (i + 4 < log.size() && log[i] == W(0, RBCR0, log[i].value) && log[i + 2].port == 8 &&
            log[i + 4].port == CR && (log[i + 4].value == 0x08 || log[i + 4].value == 0x10)) {
            // Steps over the set-up and the command, then scans to the ISR write of 0x40 that
            // acknowledges the transfer. The loop's own ++i then drops that write too. If no
            // acknowledgement follows, the rest of the log is dropped.
            i += 5;
            while (i < log.size() && !(log[i].write && log[i].port == ISR && log[i].value == 0x40)) ++i;
            continue;
        }
        out.push_back(log[i]);
    }
    return out;
}

// Fixture for the transmit tests: the interface is already open when a test body starts. A test
// that holds completions in the chip ends each transmission itself with done(), which first makes
// the chip finish with a given status and then delivers the interrupt, so the driver's state can
// be checked as soon as it returns.
class Ns8390XmitTest : public Ns8390Test {
  protected:
    void SetUp() override {
        Ns8390Test::SetUp();
        open();
    }
    void done(std::uint8_t tsr) {
        chip_.complete_tx(tsr);
        deliver();
    }
    // Bit 0 of the queue state is the stopped flag; the stray-event test below sets the same bit
    // by hand.
    bool queue_stopped() const { return dev_->tx_queues[0].state & 1; }
};

// Each length runs through the whole transmit path, and both the bytes on the wire and the
// register writes are compared. The byte count is split low byte first: 1514 is 0x05ea, so TBCR0
// gets 0xea and TBCR1 gets 0x05. Lengths 59, 60 and 61 sit around the padding limit.
TEST_F(Ns8390XmitTest, ShortFramesArePaddedToSixtyBytesFromACopy) {
    struct Case {
        std::size_t len;
        std::size_t sent_len;
        std::uint8_t tbcr0, tbcr1;
    } cases[] = {{14, 60, 60, 0}, {59, 60, 60, 0}, {60, 60, 60, 0}, {61, 61, 61, 0},
                 {1514, 1514, 0xea, 0x05}};
    std::uint64_t bytes = 0;
    for (const auto& c : cases) {
        auto frame = make_frame(kPeer, c.len);
        // The buffer has room beyond the frame, filled with junk that must not be sent.
        sk_buff* skb = kernel::skb_alloc(static_cast<unsigned>(c.len + 64));
        // Junk goes in first and the frame over its start, so that only the 64 bytes behind the
        // frame keep the value 0xee.
        std::memset(skb->data, 0xee, c.len + 64);
        std::memcpy(skb->data, frame.data(), c.len);
        skb->len = static_cast<unsigned>(c.len);
        skb->tail = skb->len;
        // While the frame is being copied to the card the packet must still be as it was
        // handed over: same length, the room behind it untouched.
        bool untouched = true;
        // The ports are mapped anew for each case because the write hook refers to that case's
        // packet and length.
        kernel::portio_map(
            kIo, ns8390_model::kPortCount,
            [this](std::uint16_t off, unsigned width) { return chip_.in(off, width); },
            [&, this](std::uint16_t off, std::uint32_t v, unsigned width) {
                // The check runs before the word reaches the chip, on every data-port write, and
                // one failure sticks. Padding in place, by growing skb->len or zeroing the room
                // behind the frame, would be caught here even if it were undone later.
                if (off == ns8390_model::kDataPort) {
                    untouched = untouched && skb->len == c.len &&
                                std::all_of(skb->data + c.len, skb->data + c.len + 64,
                                            [](std::uint8_t b) { return b == 0xee; });
                }
                chip_.out(off, static_cast<std::uint16_t>(v), width);
            });
        chip_.clear_log();
        ASSERT_EQ(kernel::dev_xmit(dev_, skb), XMIT_OK);
        EXPECT_TRUE(untouched) << c.len;
        EXPECT_TRUE(kernel::skb_is_freed(skb));

        // The padding must be zeros: a 14-byte frame is followed by 46 of them. Bytes of 0xee here
        // would mean the packet's spare room had leaked onto the wire.
        auto expect = frame;
        expect.resize(c.sent_len, 0);
        ASSERT_FALSE(chip_.sent().empty());
        EXPECT_EQ(chip_.sent().back(), expect) << c.len;
        auto log = without_card_dma(chip_.chip_log());
        // Interrupts are masked first and unmasked last. The command register is read before the
        // start: 0x22 lacks the transmit bit 0x04, so count and page may be loaded, and 0x26 then
        // sets that bit.
        std::vector<RegAccess> head = {W(0, IMR, 0x00), W(0, CR, 0x20), R(0, CR, 0x22),
                                       W(0, TBCR0, c.tbcr0), W(0, TBCR1, c.tbcr1),
                                       W(0, TPSR, kTxFirst), W(0, CR, 0x26), W(0, IMR, 0x3f)};
        // Guards the slice below, which would run past the end of a shorter log. Only the
        // beginning is compared, as more accesses may follow.
        ASSERT_GE(log.size(), head.size());
        EXPECT_EQ(seq_to_string({log.begin(), log.begin() + static_cast<long>(head.size())}),
                  seq_to_string(head))
            << c.len;
        // The byte statistic counts padded lengths, so the 14-byte frame adds 60. The total over
        // the five cases is 1755.
        bytes += c.sent_len;
        EXPECT_EQ(dev_->stats.tx_bytes, bytes);
    }
    EXPECT_EQ(dev_->stats.tx_packets, std::size(cases));
    EXPECT_EQ(ei_->tx1, 0);
    EXPECT_FALSE(ei_->flags & EI_TX_BUSY);
    EXPECT_TRUE(kernel::check_idle().empty());
}

TEST_F(Ns8390XmitTest, DoubleBufferWalksItsStates) {
    // With completions held, a transmission stays in progress until done() ends it, which lets the
    // test stop in every state.
    chip_.set_tx_completion(TxCompletion::Held);
    enum Action { Send, Done };
    struct Step {
        const char* what;
        Action action;
        std::size_t len;
        int result;
        // For tx1 and tx2, -1 means being sent, a positive number is the length of a waiting frame
        // and 0 means free. The last value is -1 after a start from idle in buffer 1, 1 or 2 when
        // a completion starts that waiting buffer, and 20 or 10 when buffer 1 or 2 finishes with
        // nothing waiting.
        std::int16_t tx1, tx2, last;
        bool busy, stopped;
        // Goes up only for a frame that has to wait, but down at each completion. Two sends and
        // two completions thus give a net -1, and the unsigned byte wraps: 0 becomes 255, later
        // 254.
        std::uint8_t queue_count;
        std::uint8_t tpsr;  // page the chip sends from after the step
    } steps[] = {
        {"Idle -> Send1", Send, 100, XMIT_OK, -1, 0, -1, true, false, 0, kTxFirst},
        {"Send1 -> Send1Wait2", Send, 200, XMIT_OK, -1, 200, -1, true, true, 1, kTxFirst},
        {"both buffers in use", Send, 300, XMIT_BUSY, -1, 200, -1, true, true, 1, kTxFirst},
        {"Send1Wait2 -> Send2", Done, 0, 0, 0, -1, 2, true, false, 0, kTxFirst + 6},
        {"Send2 -> Send2Wait1", Send, 120, XMIT_OK, 120, -1, 2, true, true, 1, kTxFirst + 6},
        {"Send2Wait1 -> Send1", Done, 0, 0, -1, 0, 1, true, false, 0, kTxFirst},
        {"Send1 -> Idle", Done, 0, 0, 0, 0, 20, false, false, 255, kTxFirst},
        {"Idle -> Send1 again", Send, 64, XMIT_OK, -1, 0, -1, true, false, 255, kTxFirst},
        {"Send1 -> Send1Wait2 again", Send, 66, XMIT_OK, -1, 66, -1, true, true, 0, kTxFirst},
        {"Send1Wait2 -> Send2 again", Done, 0, 0, 0, -1, 2, true, false, 255, kTxFirst + 6},
        {"Send2 -> Idle", Done, 0, 0, 0, 0, 10, false, false, 254, kTxFirst + 6},
    };
    // Frames the driver accepted, in order. The refused 300-byte frame is left out, so the final
    // comparison shows both that it never went out and that the order was kept.
    std::vector<std::vector<std::uint8_t>> accepted;
    std::uint64_t errors = 0;
    for (const auto& s : steps) {
        if (s.action == Send) {
            auto frame = make_frame(kPeer, s.len, static_cast<std::uint8_t>(s.len));
            sk_buff* skb = nullptr;
            EXPECT_EQ(xmit(frame, &skb), s.result) << s.what;
            if (s.result == XMIT_OK) {
                accepted.push_back(frame);
                EXPECT_TRUE(kernel::skb_is_freed(skb)) << s.what;
            } else {
                ++errors;
                EXPECT_FALSE(kernel::skb_is_freed(skb)) << "a refused packet is kept";
                // After XMIT_BUSY the packet still belongs to the caller, so the test has to
                // release it.
                consume_skb(skb);
            }
        } else {
            done(0x01);
        }
        EXPECT_EQ(ei_->tx1, s.tx1) << s.what;
        EXPECT_EQ(ei_->tx2, s.tx2) << s.what;
        EXPECT_EQ(ei_->last_tx_buffer, s.last) << s.what;
        EXPECT_EQ((ei_->flags & EI_TX_BUSY) != 0, s.busy) << s.what;
        EXPECT_EQ(queue_stopped(), s.stopped) << s.what;
        EXPECT_EQ(ei_->tx_queue_count, s.queue_count) << s.what;
        // The second buffer starts six pages after the first; at 256 bytes a page that is 1536
        // bytes, enough for a 1514-byte frame. The register keeps its last value when the chip
        // goes idle.
        EXPECT_EQ(chip_.tpsr(), s.tpsr) << s.what;
        EXPECT_EQ(dev_->stats.tx_errors, errors) << s.what;
        EXPECT_FALSE(ei_->flags & EI_IRQ_MASKED) << s.what;
    }
    EXPECT_EQ(chip_.sent(), accepted);
    EXPECT_EQ(dev_->stats.tx_packets, accepted.size());
    EXPECT_TRUE(kernel::check_idle().empty());
    EXPECT_EQ(kernel::irq_stats(kIrq).depth, 0);
}

// The sent bit 0x01 decides between packet and error: 0x11 counts as sent, and its carrier bit is
// not counted. An abort adds 16 collisions, and the collision bit one more, so 0x0c gives 17.
TEST_F(Ns8390XmitTest, CompletionCountsEachTransmitStatusBit) {
    struct Case {
        const char* name;
        std::uint8_t tsr;
        std::uint64_t packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
        bool buffer_freed;
    } cases[] = {
        {"sent", 0x01, 1, 0, 0, 0, 0, 0, 0, 0, true},
        {"sent after a collision", 0x05, 1, 0, 1, 0, 0, 0, 0, 0, true},
        {"sent without carrier sense", 0x11, 1, 0, 0, 0, 0, 0, 0, 0, true},
        {"aborted", 0x08, 0, 1, 16, 1, 0, 0, 0, 0, true},
        {"aborted after a collision", 0x0c, 0, 1, 17, 1, 0, 0, 0, 0, true},
        {"FIFO underrun", 0x20, 0, 1, 0, 0, 0, 1, 0, 0, true},
        {"underrun with every other error", 0xf0, 0, 1, 0, 0, 1, 1, 1, 1, true},
        {"carrier lost", 0x10, 0, 1, 0, 0, 1, 0, 0, 0, false},
        {"no heartbeat", 0x40, 0, 1, 0, 0, 0, 0, 1, 0, false},
        {"late collision", 0x80, 0, 1, 0, 0, 0, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        dev_->stats = {};
        // Some cases leave buffer 1 marked as being sent. Without this reset the next frame would
        // go to buffer 2, and the tx1 check below would look at the wrong buffer.
        ei_->tx1 = ei_->tx2 = 0;
        ei_->flags &= static_cast<std::uint8_t>(~EI_TX_BUSY);
        // The chip finishes with this status during the transmit call, so the statistics are
        // complete when xmit returns.
        chip_.set_tx_completion(TxCompletion::Immediate, c.tsr);
        ASSERT_EQ(xmit(make_frame(kPeer, 70)), XMIT_OK) << c.name;
        const auto& s = dev_->stats;
        EXPECT_EQ(s.tx_packets, c.packets) << c.name;
        EXPECT_EQ(s.tx_errors, c.errors) << c.name;
        EXPECT_EQ(s.collisions, c.collisions) << c.name;
        EXPECT_EQ(s.tx_aborted_errors, c.aborted) << c.name;
        EXPECT_EQ(s.tx_carrier_errors, c.carrier) << c.name;
        EXPECT_EQ(s.tx_fifo_errors, c.fifo) << c.name;
        EXPECT_EQ(s.tx_heartbeat_errors, c.heartbeat) << c.name;
        EXPECT_EQ(s.tx_window_errors, c.window) << c.name;
        // Errors other than abort and underrun leave the buffer to the watchdog.
        EXPECT_EQ(ei_->tx1 == 0, c.buffer_freed) << c.name;
        // The mask covers the transmit-done bit 0x02 and the transmit-error bit 0x08; neither may
        // be left pending.
        EXPECT_EQ(chip_.isr() & 0x0a, 0) << c.name << ": acknowledged";
    }
}

// The interface bit flips only if no packet was ever counted as sent and the chip shows no pending
// event. Starting from 0x06 the expected values are 0x07, 0x06, 0x06 and 0x06.
TEST_F(Ns8390XmitTest, TimeOutResetsTheCardAndTogglesTheInterfaceOnlyWhenNothingWasSent) {
    struct Case {
        const char* name;
        std::uint64_t tx_packets;
        std::uint8_t isr;
        bool flips;
    } cases[] = {
        {"never sent, quiet chip", 0, 0x00, true},
        {"never sent, quiet chip again", 0, 0x00, true},
        {"has sent before", 3, 0x00, false},
        {"chip has an event pending", 0, 0x04, false},
    };
    chip_.set_tx_completion(TxCompletion::Held);
    std::uint8_t iface = ei_->interface_select = 0x06;
    unsigned resets = chip_.resets();
    for (const auto& c : cases) {
        dev_->stats.tx_packets = c.tx_packets;
        std::uint64_t errors = dev_->stats.tx_errors;
        ASSERT_EQ(xmit(make_frame(kPeer, 80)), XMIT_OK);
        // The second frame fills the other buffer, which stops the queue; the time-out is tested
        // from that state.
        ASSERT_EQ(xmit(make_frame(kPeer, 90)), XMIT_OK);
        ASSERT_TRUE(queue_stopped());
        // A pending event the service cannot take now: the line stays disabled.
        disable_irq(kIrq);
        chip_.set_isr(c.isr);
        unsigned before = kernel::watchdog_timeouts(dev_);
        // Exactly the time-out period must not fire the watchdog; one more millisecond must.
        kernel::advance_time_ms(static_cast<std::uint64_t>(dev_->watchdog_timeout));
        EXPECT_EQ(kernel::watchdog_timeouts(dev_), before) << c.name << ": not yet";
        kernel::advance_time_ms(1);
        EXPECT_EQ(kernel::watchdog_timeouts(dev_), before + 1) << c.name;
        // Balances the disable above, which the depth check further down relies on.
        enable_irq(kIrq);

        if (c.flips) iface ^= 1;
        EXPECT_EQ(ei_->interface_select, iface) << c.name;
        // One time-out is one error, although two frames were in the buffers.
        EXPECT_EQ(dev_->stats.tx_errors, errors + 1) << c.name;
        EXPECT_EQ(chip_.resets(), ++resets) << c.name;
        EXPECT_EQ(ei_->tx1, 0) << c.name;
        EXPECT_EQ(ei_->tx2, 0) << c.name;
        EXPECT_FALSE(ei_->flags & EI_TX_BUSY) << c.name;
        EXPECT_FALSE(queue_stopped()) << c.name;
        EXPECT_EQ(chip_.cr(), 0x22) << c.name << ": restarted";
        EXPECT_EQ(chip_.imr(), 0x3f) << c.name;
        EXPECT_EQ(kernel::irq_stats(kIrq).depth, 0) << c.name;
        EXPECT_TRUE(kernel::check_idle().empty()) << c.name;
    }
    EXPECT_EQ(klog(), "") << "the time-out prints nothing";
}

// The first frame holds buffer 1, so the second goes to buffer 2 and its start finds the chip
// busy.
TEST_F(Ns8390XmitTest, StartingABusyTransmitterWarnsAndStillMarksTheBuffer) {
    chip_.set_tx_completion(TxCompletion::Held);
    ASSERT_EQ(xmit(make_frame(kPeer, 80)), XMIT_OK);
    // The core believes the transmitter idle while the chip is still sending.
    ei_->flags &= static_cast<std::uint8_t>(~EI_TX_BUSY);
    chip_.clear_log();
    ASSERT_EQ(xmit(make_frame(kPeer, 90)), XMIT_OK);
    // The literal is split so that the hex escape ends after \x01; written together, the 4 would
    // be read as another hex digit.
    EXPECT_EQ(klog(), "\x01" "4eth0: trigger_send() called with the transmitter busy\n");
    auto log = without_card_dma(chip_.chip_log());
    // The command register reads 0x26, transmit bit set, so no count, page or start command is
    // written.
    EXPECT_EQ(seq_to_string(log), seq_to_string({W(0, IMR, 0x00), W(0, CR, 0x20), R(0, CR, 0x26),
                                                 W(0, IMR, 0x3f)}));
    EXPECT_EQ(ei_->tx2, -1);
    // A start from buffer 2 is recorded as -2, the counterpart of -1 for buffer 1.
    EXPECT_EQ(ei_->last_tx_buffer, -2);
    EXPECT_TRUE(queue_stopped());
}

// While buffer 1 is being sent, 1 is accepted as the last value, and while buffer 2 is, -2 is. The
// other values tried are reported, yet the buffer is still freed and the busy flag cleared.
TEST_F(Ns8390XmitTest, DoneEventWithAnInconsistentLastBufferIsReported) {
    struct Case {
        std::int16_t tx1, tx2, last;
        const char* message;
    } cases[] = {
        {-1, 0, 7, "\x01" "3NS8390 stand-in card: bogus last_tx_buffer 7, tx1=-1\n"},
        {-1, 0, -2, "\x01" "3NS8390 stand-in card: bogus last_tx_buffer -2, tx1=-1\n"},
        {0, -1, 1, "\x01" "3NS8390 stand-in card: bogus last_tx_buffer 1, tx2=-1\n"},
        {-1, 0, 1, ""},
        {0, -1, -2, ""},
    };
    for (const auto& c : cases) {
        ei_->tx1 = c.tx1;
        ei_->tx2 = c.tx2;
        ei_->last_tx_buffer = c.last;
        ei_->flags |= EI_TX_BUSY;
        kernel::clear_log();
        chip_.set_isr(0x02);
        deliver();
        EXPECT_EQ(klog(), c.message);
        EXPECT_EQ(ei_->tx1, 0);
        EXPECT_EQ(ei_->tx2, 0);
        EXPECT_FALSE(ei_->flags & EI_TX_BUSY);
    }
}

TEST_F(Ns8390XmitTest, DoneEventWithNoBufferBeingSentChangesNoBuffer) {
    // Idle: a stray transmit-done event finishes nothing and starts nothing, but still counts
    // down the frames-waiting tally (which wraps) and wakes the queue.
    ei_->last_tx_buffer = 20;
    ei_->tx_queue_count = 0;
    // Stops the queue by hand, so that the cleared bit afterwards proves the wake-up.
    dev_->tx_queues[0].state |= 1ul;
    chip_.clear_log();
    kernel::clear_log();
    chip_.set_isr(0x02);
    deliver();
    EXPECT_EQ(ei_->tx1, 0);
    EXPECT_EQ(ei_->tx2, 0);
    EXPECT_EQ(ei_->last_tx_buffer, 20);
    EXPECT_FALSE(ei_->flags & EI_TX_BUSY);
    EXPECT_EQ(ei_->tx_queue_count, 255);
    EXPECT_FALSE(queue_stopped());
    auto log = chip_.chip_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), W(0, CR, 0x26)), 0) << "nothing is sent";
    EXPECT_EQ(chip_.isr(), 0);
    EXPECT_EQ(klog(), "");
}

}  // namespace
}  // namespace ns8390_test

namespace ns8390_test {
namespace {

TEST_F(Ns8390XmitTest, FrameArrivingDuringTheCopyIsServicedOnceTheLineIsBack) {
    auto arriving = make_frame(kMac, 90, 4);
    bool injected = false;
    // The value -1 cannot be mistaken for a real depth, so a hook that never ran fails the check
    // below.
    int depth_seen = -1;
    kernel::portio_map(
        kIo, ns8390_model::kPortCount,
        [this](std::uint16_t off, unsigned width) { return chip_.in(off, width); },
        [&, this](std::uint16_t off, std::uint32_t v, unsigned width) {
            chip_.out(off, static_cast<std::uint16_t>(v), width);
            // Only the first data-port write injects the frame, which places its arrival inside
            // the copy.
            if (off == ns8390_model::kDataPort && !injected) {
                injected = true;
                depth_seen = kernel::irq_stats(kIrq).depth;
                ASSERT_TRUE(chip_.receive(arriving));
                kernel::irq_deliver_pending();  // the chip raises it; the kernel must hold it
                EXPECT_TRUE(kernel::netrx_take().empty()) << "serviced inside the copy";
            }
        });
    ASSERT_EQ(xmit(make_frame(kPeer, 100)), XMIT_OK);
    // A depth of 1 means the line was disabled exactly once, so a single enable after the copy
    // lets the held interrupt through.
    EXPECT_EQ(depth_seen, 1) << "the card's line is off during the copy";
    auto got = kernel::netrx_take();
    ASSERT_EQ(got.size(), 1u) << "serviced as soon as the line came back";
    EXPECT_EQ(got[0].bytes, arriving);
    EXPECT_EQ(dev_->stats.tx_packets, 1u);
    EXPECT_EQ(klog(), "");
}

}  // namespace
}  // namespace ns8390_test
