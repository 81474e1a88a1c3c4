// Reception through the ring and the interrupt service.
#include <algorithm>

#include "ns8390_fixture.h"

namespace ns8390_test {
namespace {

using namespace ns8390_reg;

// Fixture whose device is already open when a test body starts. Frames reach the driver in two
// ways: rx() passes a well-formed frame to the chip model, while raw() followed by deliver()
// presents a ring header of the test's choosing. Results are then read from the kernel model
// (netrx_take, klog), the device counters and the chip's registers.
class Ns8390RxTest : public Ns8390Test {
  protected:
    // Reloads with a message mask parameter and opens the device.
    void reload(const std::string& core_params) {
        // The order matters: the old modules go first, then the chip model is replaced, so the new
        // load starts on a chip with no leftover registers, ring contents or log. Function
        // pointers fetched with core_export before a reload must be fetched again, because the
        // module they pointed into is gone.
        TearDown();
        chip_ = Chip();
        load_modules(core_params);
        open();
    }
    void SetUp() override {
        Ns8390Test::SetUp();
        open();
    }
    void reopen() {
        // Opening runs the chip initialisation, which puts the read pointer back at the ring's
        // first page. Table-driven tests use this to give each case an empty ring without loading
        // the modules again.
        kernel::dev_close(dev_);
        open();
    }
    std::vector<std::uint8_t> to_us(std::size_t len, std::uint8_t seed = 1) {
        return make_frame(kMac, len, seed);
    }
    // Writes the frame into the ring under a header of the test's choosing.
    void raw(std::uint8_t status, std::uint8_t next, std::uint16_t count, std::uint8_t new_curr) {
        // The header's byte count covers four bytes more than the frame, so count 100 stores a
        // 96-byte frame. A count of four or less stores an empty frame instead of wrapping below
        // zero.
        chip_.put_raw_entry(status, next, count, to_us(count > 4 ? count - 4u : 0u), new_curr);
    }
    std::uint8_t bnry() { return chip_.bnry(); }
};

// True when `want` appears in `log` in order (other accesses may come between).
::testing::AssertionResult in_order(const std::vector<RegAccess>& log,
                                    const std::vector<RegAccess>& want) {
    // One pass is enough: j moves on only when the wanted access at that position is met, and a
    // log entry can satisfy just one wanted access. An access listed twice must therefore occur
    // twice.
    std::size_t j = 0;
    for (std::size_t i = 0; i < log.size() && j < want.size(); ++i)
        if (log[i] == want[j]) ++j;
    if (j == want.size()) return ::testing::AssertionSuccess();
    // Here j is still below want.size(), so want[j] is the first access that was not found in its
    // place.
    return ::testing::AssertionFailure() << "missing " << ns8390_model::to_string(want[j])
                                         << " in\n" << seq_to_string(log);
}

// Sends four frames through one open device, so ring position and counters build up from case to
// case. The next_page column is cumulative: 60+4 bytes take one page from 0x46 to 0x47, 1518+4
// take six to 0x4d, 300+4 take two to 0x4f, and 100+4 take one to 0x50. Reordering the cases
// changes these values.
TEST_F(Ns8390RxTest, GoodFramesAreHandedUpByteExact) {
    const std::uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        bool defer;
        std::uint8_t next_page;
    } cases[] = {
        {"shortest", to_us(60), false, 0x47},
        {"longest", to_us(1518, 7), false, 0x4d},
        {"broadcast counts as multicast", make_frame(bcast, 300), false, 0x4f},
        {"kept by receive time-stamping", to_us(100, 3), true, 0x50},
    };
    // Expected totals are kept beside the driver's counters, since nothing resets dev_->stats
    // between the cases.
    std::uint64_t bytes = 0, packets = 0, multicast = 0;
    for (const auto& c : cases) {
        kernel::netrx_set_defer(c.defer);
        ASSERT_TRUE(rx(c.frame)) << c.name;
        auto got = kernel::netrx_take();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].bytes, c.frame) << c.name;
        EXPECT_EQ(got[0].deferred, c.defer) << c.name;
        EXPECT_EQ(got[0].dev, dev_);
        EXPECT_EQ(got[0].protocol, 0x0008) << "0x0800 in network order";
        // The buffer asked for is two bytes longer than the frame, for example 62 for the 60-byte
        // one, although the bytes handed up are exactly the frame.
        EXPECT_EQ(kernel::netrx_stats().last_length, c.frame.size() + 2) << c.name;
        EXPECT_EQ(kernel::netrx_stats().last_gfp, 0x820u);
        bytes += c.frame.size();
        ++packets;
        // The lowest bit of the first address byte marks a group address. Broadcast has it set
        // too, so that case raises the multicast counter.
        if (c.frame[0] & 1) ++multicast;
        EXPECT_EQ(dev_->stats.rx_packets, packets);
        EXPECT_EQ(dev_->stats.rx_bytes, bytes);
        EXPECT_EQ(dev_->stats.multicast, multicast);
        EXPECT_EQ(ei_->next_read_page, c.next_page) << c.name;
        // The boundary register trails the read pointer by one page: after the first frame the
        // driver reads on at 0x47 and the boundary is 0x46.
        EXPECT_EQ(bnry(), c.next_page - 1) << c.name;
        EXPECT_EQ(chip_.isr(), 0) << c.name;
    }
    // Checks that no receive buffer is still held after the last frame was taken, the deferred one
    // included.
    EXPECT_EQ(kernel::netrx_stats().live, 0u);
    EXPECT_EQ(dev_->stats.rx_errors, 0u);
    EXPECT_TRUE(kernel::check_idle().empty());
}

// Byte counts from 64 to 1522 are accepted, which means frames of 60 to 1518 bytes. The length is
// judged before the status: count 40 with status 0x02 is a length error and leaves no "bogus
// packet" message. Rejected frames raise rx_errors, but CRC and alignment errors seen in the
// header raise no counter of their own here.
TEST_F(Ns8390RxTest, HeaderStatusAndByteCountDecideWhatIsAccepted) {
    struct Case {
        const char* name;
        std::uint8_t status;
        std::uint16_t count;
        bool accepted;
        std::uint64_t length_errors, fifo_errors;
        // The \x01 and the digit after it are the kernel's log level prefix, where 3 is an error,
        // 4 a warning and 5 a notice.
        const char* message;  // with the rx_err class enabled
    } cases[] = {
        {"count 63", 0x01, 63, false, 1, 0, ""},
        {"count 64", 0x01, 64, true, 0, 0, ""},
        {"count 1522", 0x01, 1522, true, 0, 0, ""},
        {"count 1523", 0x01, 1523, false, 1, 0, ""},
        {"intact with PHY", 0x21, 100, true, 0, 0, ""},
        {"CRC error", 0x03, 100, false, 0, 0,
         "\x01" "3eth0: bogus packet: status=0x3 nxpg=0x47 size=100\n"},
        {"alignment error", 0x05, 100, false, 0, 0,
         "\x01" "3eth0: bogus packet: status=0x5 nxpg=0x47 size=100\n"},
        {"FIFO overrun", 0x09, 100, false, 0, 1,
         "\x01" "3eth0: bogus packet: status=0x9 nxpg=0x47 size=100\n"},
        {"not received", 0x00, 100, false, 0, 0,
         "\x01" "3eth0: bogus packet: status= 0 nxpg=0x47 size=100\n"},
        {"bad length wins over bad status", 0x02, 40, false, 1, 0, ""},
    };
    // The parameter is a number of low bits to set: 7 gives mask 0x7f, which includes the rx_err
    // bit 0x40, and 0 switches all messages off. The counters must come out the same in both runs.
    for (const char* params : {"msg_enable=7", "msg_enable=0"}) {
        reload(params);
        bool rx_err = std::string(params) == "msg_enable=7";
        for (const auto& c : cases) {
            reopen();
            dev_->stats = {};
            // One page for the start of the frame plus one per full 256 bytes: count 100 gives
            // 0x47 and count 1522 gives 0x4c. The same value is passed as the write pointer, so
            // the ring holds exactly this one frame.
            std::uint8_t next = static_cast<std::uint8_t>(kRxFirst + 1 + (c.count >> 8));
            raw(c.status, next, c.count, next);
            deliver();
            auto got = kernel::netrx_take();
            EXPECT_EQ(got.size(), c.accepted ? 1u : 0u) << c.name;
            if (c.accepted) {
                EXPECT_EQ(got[0].bytes, to_us(c.count - 4u)) << c.name;
            }
            EXPECT_EQ(dev_->stats.rx_packets, c.accepted ? 1u : 0u) << c.name;
            EXPECT_EQ(dev_->stats.rx_errors, c.accepted ? 0u : 1u) << c.name;
            EXPECT_EQ(dev_->stats.rx_length_errors, c.length_errors) << c.name;
            EXPECT_EQ(dev_->stats.rx_fifo_errors, c.fifo_errors) << c.name;
            // The multicast counter follows bit 0x20 of the header status, not the address: the
            // "intact with PHY" frame is addressed to kMac and is counted all the same.
            EXPECT_EQ(dev_->stats.multicast, c.status & 0x20 ? 1u : 0u) << c.name;
            // Skipped or not, the ring moves on.
            EXPECT_EQ(bnry(), next - 1) << c.name;
            EXPECT_EQ(klog(), rx_err ? c.message : "") << c.name << " " << params;
            kernel::clear_log();
        }
    }
}

// Twenty one-page frames wait when the interrupt is let through. Nine are taken, leaving eleven;
// one arrival makes twelve, of which nine are taken; another arrival makes four, and the last walk
// takes them all. That gives 9 + 9 + 4 = 22.
TEST_F(Ns8390RxTest, OneWalkTakesAtMostNineFrames) {
    // With the line disabled the frames pile up in the ring. Otherwise the first one could be
    // serviced before the others arrive.
    disable_irq(kIrq);
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 20; ++i) {
        // Each frame has its own length and seed, so a lost, repeated or swapped frame shows up in
        // the comparison at the end.
        sent.push_back(to_us(60 + i, static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(chip_.receive(sent.back()));
    }
    chip_.clear_log();
    enable_irq(kIrq);
    auto got = kernel::netrx_take();
    EXPECT_EQ(got.size(), 9u);
    auto log = chip_.chip_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), W(0, ISR, 0x05)), 1) << "one walk, one acknowledgement";
    // The event is acknowledged although eleven frames are still in the ring. Nothing is left to
    // raise another interrupt, so those frames wait for the next arrival.
    EXPECT_EQ(chip_.isr(), 0);
    EXPECT_EQ(kernel::irq_stats(kIrq).delivered, 1u);

    // The next arrival starts the next walk; the waiting frames come first, in order.
    sent.push_back(to_us(99, 99));
    ASSERT_TRUE(rx(sent.back()));
    auto more = kernel::netrx_take();
    EXPECT_EQ(more.size(), 9u);
    sent.push_back(to_us(98, 98));
    ASSERT_TRUE(rx(sent.back()));
    auto rest = kernel::netrx_take();
    EXPECT_EQ(rest.size(), 4u);
    // The three batches are joined so that order is checked across the walks as well as within
    // them.
    got.insert(got.end(), more.begin(), more.end());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].bytes, sent[i]) << i;
    EXPECT_EQ(dev_->stats.rx_packets, 22u);
}

// The frame needs 600 bytes with its header, so it starts on the last ring page and goes on at the
// first. Page 0x7f holds 252 frame bytes behind the four header bytes, and the other 344 come from
// 0x4600 onward.
TEST_F(Ns8390RxTest, FrameSpanningTheRingEndIsCopiedFromBothEnds) {
    // Ring 0x46..0x7f: put the next frame at the last page.
    chip_.out(BNRY, 0x7e);
    // Boundary 0x7e and write pointer 0x7f describe an empty ring whose next frame lands on page
    // 0x7f. The driver's own read pointer is moved along with them, so that it agrees with the
    // chip.
    chip_.set_curr(0x7f);
    ei_->next_read_page = 0x7f;
    auto frame = to_us(596, 5);  // byte count 600: pages 0x7f, 0x46, 0x47
    ASSERT_TRUE(rx(frame));
    auto got = kernel::netrx_take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(ei_->next_read_page, 0x48);
    EXPECT_EQ(bnry(), 0x47);
    EXPECT_EQ(dev_->stats.rx_errors, 0u);
    // The copy starts just behind the header at 0x7f04 and wraps to the first ring page.
    auto log = chip_.chip_log();
    // Registers 8 and 9 take the low and high byte of the remote DMA start address, so the pairs
    // stand for 0x7f04 and 0x4600.
    EXPECT_TRUE(in_order(log, {W(0, 8, 0x04), W(0, 9, 0x7f), W(0, 8, 0x00), W(0, 9, 0x46)}));
}

// The page after a frame is computed as its own page + 1 + count / 256. The header's next page is
// followed when it equals that value or one more, with the ring's length taken off after a wrap:
// page 0x7f with count 600 gives 0x82, less 0x3a ring pages is 0x48. A value can pass this check
// and still lie outside the ring, or point at the frame itself, and the last four cases cover
// that.
TEST_F(Ns8390RxTest, NextPageIsFollowedWrappedToTheRingStartOrResynchronised) {
    enum Outcome {
        kFollowed,  // the frame is handed up and reading goes on at its next page
        kWrapped,   // handed up, a notice, and reading goes on at the ring's first page
        kResync,    // dropped, and reading goes on at the chip's write pointer
    };
    struct Case {
        const char* name;
        // The stop page is the first page behind the ring, so 0x46 and 0x80 describe 58 pages, and
        // the two-page ring used below is 0x46 to 0x48.
        std::uint8_t first, stop;  // the ring
        std::uint8_t frame_page;
        std::uint16_t count;
        std::uint8_t next;
        // In the resync cases this differs from the header's next page, so the final read pointer
        // tells which of the two the driver used.
        std::uint8_t curr;  // where the chip's write pointer stands
        Outcome outcome;
    } cases[] = {
        {"next page as computed", 0x46, 0x80, 0x50, 100, 0x51, 0x51, kFollowed},
        {"next page one further", 0x46, 0x80, 0x50, 100, 0x52, 0x52, kFollowed},
        {"wrapped next page", 0x46, 0x80, 0x7f, 600, 0x48, 0x48, kFollowed},
        {"wrapped and one further", 0x46, 0x80, 0x7f, 600, 0x49, 0x49, kFollowed},
        {"wrapped to the ring's first page", 0x46, 0x80, 0x7f, 100, 0x46, 0x46, kFollowed},
        {"next page unrelated to the count", 0x46, 0x80, 0x50, 100, 0x60, 0x53, kResync},
        {"next page behind the frame", 0x46, 0x80, 0x50, 100, 0x4f, 0x53, kResync},
        // Values the count check alone lets through:
        {"next page past the stop page", 0x46, 0x80, 0x7e, 600, 0x81, 0x46, kWrapped},
        {"next page at the stop page", 0x46, 0x80, 0x7e, 300, 0x80, 0x46, kWrapped},
        {"next page below the first page", 0x46, 0x80, 0x46, 100, 0x0d, 0x49, kResync},
        {"next page is the frame's own page", 0x46, 0x48, 0x46, 300, 0x46, 0x47, kResync},
    };
    for (const auto& c : cases) {
        // The ring bounds are changed ahead of reopen, so that opening the device already works
        // with this case's ring.
        ei_->rx_first_page = c.first;
        ei_->rx_stop_page = c.stop;
        reopen();
        dev_->stats = {};
        // The page before the frame, which wraps at the ring start: a frame on page 0x46 of the
        // full ring gets boundary 0x7f. Together with the write pointer on the frame's page this
        // makes the ring empty until raw() fills it.
        std::uint8_t before = c.frame_page == c.first ? static_cast<std::uint8_t>(c.stop - 1)
                                                      : static_cast<std::uint8_t>(c.frame_page - 1);
        chip_.out(BNRY, before);
        chip_.set_curr(c.frame_page);
        ei_->next_read_page = c.frame_page;
        raw(0x01, c.next, c.count, c.curr);
        deliver();
        auto got = kernel::netrx_take();
        std::uint8_t read_on = c.outcome == kFollowed ? c.next
                               : c.outcome == kWrapped ? c.first
                                                       : c.curr;
        EXPECT_EQ(ei_->next_read_page, read_on) << c.name;
        EXPECT_EQ(bnry(), static_cast<std::uint8_t>(read_on - 1)) << c.name;
        // A resynchronised frame is dropped as a plain receive error and without a message. In the
        // other two outcomes the frame is intact and no error is counted, even where the next page
        // had to be corrected.
        if (c.outcome == kResync) {
            EXPECT_TRUE(got.empty()) << c.name;
            EXPECT_EQ(dev_->stats.rx_errors, 1u) << c.name;
        } else {
            EXPECT_EQ(got.size(), 1u) << c.name;
            if (!got.empty()) {
                EXPECT_EQ(got[0].bytes, to_us(c.count - 4u)) << c.name;
            }
            EXPECT_EQ(dev_->stats.rx_errors, 0u) << c.name;
        }
        char notice[64];
        snprintf(notice, sizeof notice, "\x01" "5eth0: next frame inconsistency, %#2x\n", c.next);
        EXPECT_EQ(klog(), c.outcome == kWrapped ? notice : "") << c.name;
        // Whichever way, the boundary stays in the ring and the walk is not stuck.
        EXPECT_GE(ei_->next_read_page, c.first) << c.name;
        EXPECT_LT(ei_->next_read_page, c.stop) << c.name;
        EXPECT_EQ(chip_.isr(), 0) << c.name;
    }
    // The bounds live in the device's private data and outlast the loop, so the fixture's ring is
    // put back.
    ei_->rx_first_page = kRxFirst;
    ei_->rx_stop_page = kRxStop;
}

// The driver compares its own read pointer with the page behind the chip's boundary. After
// opening, the boundary is 0x7f and the page behind it wraps to 0x46. The message needs the
// rx_status bit 0x800, which parameter 12 (mask 0xfff) sets and 11 (mask 0x7ff) does not.
TEST_F(Ns8390RxTest, MismatchedReadPointerIsReportedWithTheRxStatusClass) {
    struct Case {
        const char* params;
        std::uint8_t stale;
        const char* message;
    } cases[] = {
        {"msg_enable=12", 0x50, "\x01" "3eth0: mismatched read page pointers 46 vs 50\n"},
        {"msg_enable=12", 0x46, ""},
        {"msg_enable=11", 0x50, ""},
    };
    for (const auto& c : cases) {
        reload(c.params);
        ei_->next_read_page = c.stale;
        ASSERT_TRUE(rx(to_us(70)));
        // The frame lies at page 0x46 and arrives even with the stale 0x50, so the chip's boundary
        // decides where reading starts and the driver's pointer serves only the check.
        EXPECT_EQ(kernel::netrx_take().size(), 1u);
        EXPECT_EQ(klog(), c.message) << c.params;
    }
}

// When no buffer can be had, the walk ends without moving the boundary, so the frame keeps its
// place in the ring. It is counted in rx_dropped, yet the next arrival starts a walk that hands up
// both frames in order.
TEST_F(Ns8390RxTest, FailedAllocationLeavesTheFrameForTheNextWalk) {
    for (const char* params : {"msg_enable=7", "msg_enable=0"}) {
        reload(params);
        kernel::netrx_fail_next_allocs(1);
        auto first = to_us(100, 1), second = to_us(120, 2);
        ASSERT_TRUE(rx(first));
        EXPECT_TRUE(kernel::netrx_take().empty());
        EXPECT_EQ(dev_->stats.rx_dropped, 1u);
        EXPECT_EQ(bnry(), kRxStop - 1) << "the boundary did not move";
        // The message gives the frame length, 100, not the slightly larger size asked of the
        // allocator.
        EXPECT_EQ(klog(), std::string(params) == "msg_enable=7"
                              ? "\x01" "3eth0: Couldn't allocate a sk_buff of size 100\n"
                              : "");
        ASSERT_TRUE(rx(second));
        auto got = kernel::netrx_take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].bytes, first);
        EXPECT_EQ(got[1].bytes, second);
        EXPECT_EQ(dev_->stats.rx_packets, 2u);
    }
}

// Fills the ring until the chip reports an overrun, then lets the interrupt in. The driver must
// stop the chip, wait, restart it in loopback, empty part of the ring, acknowledge the overrun and
// only then return to normal transmission. A frame that was being sent when the chip was stopped
// has to be sent again.
TEST_F(Ns8390RxTest, OverrunStopsEmptiesAndRestartsTheChipResendingAnInterruptedFrame) {
    struct Case {
        const char* name;
        bool sending;
    } cases[] = {{"transmitter idle", false}, {"transmission under way", true}};
    for (const auto& c : cases) {
        reopen();
        dev_->stats = {};
        // Held completion keeps the transmission under way until complete_tx is called, so the
        // overrun is certain to interrupt it.
        chip_.set_tx_completion(Chip::TxCompletion::Held);
        auto out = make_frame(kMac, 70, 9);
        if (c.sending) {
            ASSERT_EQ(xmit(out), XMIT_OK);
        }
        disable_irq(kIrq);
        int stored = 0;
        while (chip_.receive(to_us(60, static_cast<std::uint8_t>(stored)))) ++stored;
        // Each frame takes one page, and the model refuses the next one after 56 of the ring's 58
        // pages.
        ASSERT_EQ(stored, 56);
        ASSERT_TRUE(chip_.isr() & 0x10);
        // Clearing the log here removes the transmit command of the original xmit. The count of
        // 0x26 writes further down therefore sees the resend alone.
        chip_.clear_log();
        std::uint64_t waited = kernel::busy_wait_us();
        enable_irq(kIrq);

        auto log = chip_.chip_log();
        // The command register is read before the stop, because bit 0x04 in it (0x26 against 0x22)
        // tells whether a transmission was running. Acknowledging the overrun comes after the ring
        // walk, and leaving loopback with TCR 0 comes last.
        EXPECT_TRUE(in_order(log, {R(0, CR, c.sending ? 0x26 : 0x22), W(0, CR, 0x21), W(0, RBCR0, 0),
                                   W(0, RBCR1, 0), W(0, TCR, 0x02), W(0, CR, 0x22),
                                   W(0, ISR, 0x05), W(0, ISR, 0x10), W(0, TCR, 0x00)}))
            << c.name;
        auto tcr0 = std::find(log.begin(), log.end(), W(0, TCR, 0x00));
        ASSERT_NE(tcr0, log.end());
        // The resend must directly follow the return to normal mode, since a frame started in
        // loopback would not reach the wire. The end test comes first so that the iterator is not
        // read past the log.
        bool resent = tcr0 + 1 != log.end() && *(tcr0 + 1) == W(0, CR, 0x26);
        EXPECT_EQ(resent, c.sending) << c.name;
        EXPECT_EQ(std::count(log.begin(), log.end(), W(0, CR, 0x26)), c.sending ? 1 : 0) << c.name;
        EXPECT_EQ(dev_->stats.rx_over_errors, 1u) << c.name;
        EXPECT_EQ(kernel::busy_wait_us() - waited, 10000u) << c.name << ": 10 ms with the chip stopped";
        // Overrun service makes one ordinary walk with its limit of nine frames. The other 47 stay
        // in the ring and are discarded when the next case reopens the device.
        EXPECT_EQ(kernel::netrx_take().size(), 9u) << c.name;
        EXPECT_EQ(chip_.cr() & 0x03, 0x02) << c.name << ": started again";
        EXPECT_EQ(chip_.tcr(), 0x00) << c.name;
        EXPECT_EQ(chip_.tx_in_progress(), c.sending) << c.name;
        if (c.sending) {
            chip_.complete_tx(0x01);
            deliver();
            // The interrupted attempt does not count as sent: a single frame leaves the chip, and
            // tx_packets rises once.
            ASSERT_EQ(chip_.sent().size(), 1u);
            EXPECT_EQ(chip_.sent()[0], out);
            EXPECT_EQ(dev_->stats.tx_packets, 1u);
        }
        EXPECT_TRUE(kernel::check_idle().empty()) << c.name;
    }
}

// The sticky bit comes back after each acknowledgement, so the service loop can end only at its
// work limit. Parameter 10 (mask 0x3ff) includes the intr bit 0x200 and 9 (mask 0x1ff) does not;
// without that bit both the warning and the closing register writes are absent.
TEST_F(Ns8390RxTest, WorkLimitEndsTheServiceAndWarnsWithTheIntrClass) {
    struct Case {
        const char* params;
        bool removed;
        bool acknowledged;
        const char* message;
    } cases[] = {
        {"msg_enable=10", false, true, "\x01" "4eth0: Too much work at interrupt, status 0x40\n"},
        {"msg_enable=9", false, false, ""},
        {"msg_enable=10", true, true, ""},
    };
    for (const auto& c : cases) {
        reload(c.params);
        // Fetched inside the loop because each reload brings in a new copy of the core module.
        auto poll = core_export<void (*)(net_device*)>("ei_poll");
        // Remote DMA completion is not in the interrupt mask: only polling finds it.
        chip_.set_sticky_isr(0x40);
        chip_.set_isr(0x40);
        chip_.set_removed(c.removed);
        chip_.clear_log();
        kernel::clear_log();
        poll(dev_);
        auto log = chip_.chip_log();
        if (!c.removed) {
            EXPECT_EQ(std::count(log.begin(), log.end(), W(0, ISR, 0x40)), 11) << c.params;
        }
        // The closing write of 0x3f acknowledges the sources enabled in the interrupt mask. Bit
        // 0x40 is outside them and is not part of this write.
        bool acked = !log.empty() && log.back() == W(0, ISR, 0x3f);
        EXPECT_EQ(acked, c.acknowledged) << c.params;
        if (c.acknowledged) {
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ(log[log.size() - 2], W(0, CR, 0x22));
        }
        // For a removed card the test only rules out the "Too much work" text; other messages
        // would not fail it.
        if (c.removed) {
            EXPECT_EQ(klog().find("Too much work"), std::string::npos);
        } else {
            EXPECT_EQ(klog(), c.message) << c.params;
        }
        // Polling has to leave the interrupt line as it found it, with each disable matched by an
        // enable.
        EXPECT_EQ(kernel::irq_stats(kIrq).depth, 0);
        EXPECT_TRUE(kernel::check_idle().empty()) << c.params;
    }
}

// Calls the handler directly and compares the whole access log, so an extra register access fails
// the test. With the mask flag set, the handler only looks at the status and, through page 2, the
// mask; it acknowledges nothing, and the event is still pending afterwards. A stopped card's event
// is acknowledged and dropped without walking the ring.
TEST_F(Ns8390RxTest, ServiceEntryCasesTouchOnlyWhatTheyMust) {
    auto handler = core_export<irqreturn_t (*)(int, void*)>("ei_interrupt");
    struct Case {
        const char* name;
        bool masked, running;
        std::uint8_t isr;
        irqreturn_t result;
        std::vector<RegAccess> log;
        const char* message;
        std::uint8_t isr_after;
    } cases[] = {
        {"not this card's interrupt", false, true, 0x00, IRQ_UNHANDLED,
         {W(0, CR, 0x20), R(0, ISR, 0x00)}, "", 0x00},
        {"masked by the transmit path", true, true, 0x01, IRQ_UNHANDLED,
         {R(0, ISR, 0x01), W(0, CR, 0xa0), R(2, IMR, 0x3f), W(2, CR, 0x20)},
         "\x01" "3eth0: Interrupted while interrupts are masked! isr=0x1 imr=0x3f\n", 0x01},
        {"stopped card", false, false, 0x05, IRQ_HANDLED,
         {W(0, CR, 0x20), R(0, ISR, 0x05), W(0, ISR, 0x05)},
         "\x01" "4eth0: interrupt from stopped card\n", 0x00},
    };
    for (const auto& c : cases) {
        reopen();
        // Bit 0 of the state word is the kernel's mark for a running device.
        if (!c.running) dev_->state &= ~1ul;
        ei_->flags = static_cast<std::uint8_t>(c.masked ? ei_->flags | EI_IRQ_MASKED
                                                       : ei_->flags & ~EI_IRQ_MASKED);
        disable_irq(kIrq);  // the test plays the kernel's dispatcher itself
        chip_.set_isr(c.isr);
        chip_.clear_log();
        kernel::clear_log();
        EXPECT_EQ(handler(static_cast<int>(kIrq), dev_), c.result) << c.name;
        EXPECT_EQ(seq_to_string(chip_.chip_log()), seq_to_string(c.log)) << c.name;
        EXPECT_EQ(klog(), c.message) << c.name;
        EXPECT_EQ(chip_.isr(), c.isr_after) << c.name;
        // The masked case leaves its event pending. It has to be cleared before the line is
        // enabled again, or the interrupt would be delivered after the case is over.
        chip_.set_isr(0);
        ei_->flags &= static_cast<std::uint8_t>(~EI_IRQ_MASKED);
        dev_->state |= 1ul;
        enable_irq(kIrq);
        EXPECT_TRUE(kernel::check_idle().empty()) << c.name;
    }
}

TEST_F(Ns8390RxTest, TallyInterruptAddsTheCountersAndAcknowledges) {
    chip_.add_tally(0, 1);
    // A tally counter asks for an interrupt once its top bit is set. 0x80 does that, while the 1
    // and 7 in the other counters would not, yet the service collects all three.
    chip_.add_tally(1, 0x80);
    chip_.add_tally(2, 7);
    deliver();
    EXPECT_EQ(dev_->stats.rx_frame_errors, 1u);
    EXPECT_EQ(dev_->stats.rx_crc_errors, 0x80u);
    EXPECT_EQ(dev_->stats.rx_missed_errors, 7u);
    EXPECT_EQ(chip_.isr(), 0);
    EXPECT_EQ(kernel::irq_stats(kIrq).delivered, 1u);
}

}  // namespace
}  // namespace ns8390_test

namespace ns8390_test {
namespace {

// Built on the base fixture, because the test has to set the flag and the pending event before it
// calls open itself.
TEST_F(Ns8390Test, OpenClearsTheMaskFlagBeforeInterruptsAreTakenAgain) {
    // The transmit path's flag left set, and a receive event that re-initialisation cannot
    // clear: the interrupt arrives the moment open releases the lock and re-enables
    // interrupts, and must find the flag already cleared.
    ei_->flags |= EI_IRQ_MASKED;
    chip_.set_sticky_isr(0x01);
    chip_.set_isr(0x01);
    kernel::clear_log();
    dev_->state |= 1ul;  // the kernel marks the device running before calling open
    ASSERT_EQ(core_export<int (*)(net_device*)>("ei_open")(dev_), 0);
    // The sticky bit is dropped before the acknowledgement, since otherwise the event would return
    // at once.
    chip_.set_sticky_isr(0);
    chip_.out(ns8390_reg::ISR, 0xff);
    auto stats = kernel::irq_stats(kIrq);
    // Shows that the interrupt really arrived during open; without it the checks below would pass
    // with nothing tested. The sticky event may be delivered more than once, so only a lower bound
    // is given.
    EXPECT_GE(stats.delivered, 1u);
    EXPECT_EQ(stats.unhandled, 0u);
    EXPECT_EQ(klog().find("Interrupted while interrupts are masked"), std::string::npos) << klog();
    EXPECT_FALSE(ei_->flags & EI_IRQ_MASKED);
    EXPECT_TRUE(kernel::check_idle().empty());
}

}  // namespace
}  // namespace ns8390_test
