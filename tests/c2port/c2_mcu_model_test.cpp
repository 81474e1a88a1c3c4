// The microcontroller model on its own, driven by a minimal host written here: the model must
// decode what a correct host sends and catch what a careless one does, or the driver tests that
// rely on it prove nothing.
#include "tests/c2port/c2_mcu_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace c2model {
namespace {

// Stands in for the machine around the chip. Time moves only when a pulse advances t, so low
// phases have exact lengths.
struct bench {
    uint64_t t = 0;
    bool irq_off = false;
    uint64_t enables = 0;
    bool locked = true;
    // Set to break the host's discipline on purpose.
    bool pulse_with_irqs_on = false;
    // Bumps the enable count while irq_off stays true, a breach that only the model's count
    // comparison can catch.
    bool enable_inside_low = false;
    bool keep_driving = false;

    // The probes capture this, so the bench must outlive the model and stay where it is. Assigning
    // a new value to it in place is fine.
    env make_env() {
        return env{[this] { return t; }, [this] { return irq_off; },
                   [this] { return enables; }, [this] { return locked; }};
    }
};

// A host that bit-bangs frames the way the C2 interface asks for them.
struct host {
    mcu& m;
    bench& b;

    // The default low time is well inside the strobe limit. Interrupts come back, and the count
    // goes up, only after the rising edge, so a normal pulse leaves the low phase covered.
    void pulse(uint64_t low_ns = 1000) {
        if (!b.pulse_with_irqs_on) b.irq_off = true;
        m.set_clock(0);
        if (b.enable_inside_low) ++b.enables;
        b.t += low_ns;
        m.set_clock(1);
        if (!b.pulse_with_irqs_on) {
            b.irq_off = false;
            ++b.enables;
        }
        b.t += 1000;
    }
    void send(int bit) {
        // The level must be set before the pulse, as the model samples it on the rising edge.
        m.set_data(bit);
        pulse();
    }
    // Sampling after the pulse works because the device holds its bit until the next falling edge.
    int recv() {
        pulse();
        return m.get_data();
    }
    // START is clocked with the line released, and the host takes the line only afterwards. i0 is
    // the low instruction bit, so (1, 0) is a data write and (0, 0) a data read. The two zeros
    // sent for data frames ask for a length of one byte.
    void header(int i0, int i1, bool data) {
        pulse();  // START
        m.set_data_dir(0);
        send(i0);
        send(i1);
        if (data) {
            send(0);
            send(0);
        }
    }
    void release() {
        if (!b.keep_driving) m.set_data_dir(1);
    }
    void write_ar(uint8_t a) {
        header(1, 1, false);
        for (int i = 0; i < 8; ++i) send((a >> i) & 1);
        release();
        pulse();
    }
    uint8_t read_ar() {
        header(0, 1, false);
        release();
        uint8_t v = 0;
        // Each bit enters at the top and moves down, so after eight rounds the first one received
        // is bit 0.
        for (int i = 0; i < 8; ++i) v = uint8_t((v >> 1) | (recv() ? 0x80 : 0));
        pulse();
        return v;
    }
    // Stops on the first high sample, so the next pulse already belongs to the slot after WAIT. A
    // chip that becomes ready on sample 20 is still in time.
    bool wait(unsigned tries = 20) {
        for (unsigned i = 0; i < tries; ++i)
            if (recv()) return true;
        return false;
    }
    bool write_dr(uint8_t d) {
        header(1, 0, true);
        for (int i = 0; i < 8; ++i) send((d >> i) & 1);
        release();
        // Giving up sends no STOP, which leaves the model in WAIT; the next frame's header has to
        // get it out.
        if (!wait()) return false;
        pulse();
        return true;
    }
    bool read_dr(uint8_t& d) {
        header(0, 0, true);
        release();
        // On a timeout d keeps the caller's value.
        if (!wait()) return false;
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) v = uint8_t((v >> 1) | (recv() ? 0x80 : 0));
        pulse();
        d = v;
        return true;
    }
    void reset() { pulse(25000); }

    // Register-level helpers built on the frames.
    void poll_busy_clear() {
        for (int i = 0; i < 100; ++i)
            if (!(read_ar() & kStatusInBusy)) return;
        ADD_FAILURE() << "InBusy never cleared";
    }
    void poll_out_ready() {
        for (int i = 0; i < 100; ++i)
            if (read_ar() & kStatusOutReady) return;
        ADD_FAILURE() << "OutReady never set";
    }
    void put(uint8_t v) {
        // The poll is needed even with busy_reads = 0, because the model holds the chip busy until
        // a status read shows InBusy clear.
        write_dr(v);
        poll_busy_clear();
    }
    uint8_t response() {
        poll_out_ready();
        uint8_t r = 0;
        EXPECT_TRUE(read_dr(r));
        return r;
    }
    // Leaves FPDAT addressed, which put() and response() rely on since neither sets the address.
    void unlock() {
        write_ar(kRegFpctl);
        write_dr(0x02);
        write_dr(0x01);
        write_ar(kRegFpdat);
    }
    uint8_t command(uint8_t cmd) {
        put(cmd);
        return response();
    }
    // The address goes high byte first, then the length. The returned response says whether the
    // block fits the flash.
    uint8_t block_header(uint8_t cmd, uint16_t addr, uint8_t len) {
        EXPECT_EQ(command(cmd), kRespOk);
        put(uint8_t(addr >> 8));
        put(uint8_t(addr));
        put(len);
        return response();
    }
    void block_write(uint16_t addr, const std::vector<uint8_t>& bytes) {
        // bytes must hold 1 to 256 entries: 256 wraps to a length byte of 0, which the model takes
        // as 256.
        ASSERT_EQ(block_header(kCmdBlockWrite, addr, uint8_t(bytes.size())), kRespOk);
        for (uint8_t v : bytes) put(v);
        // The final response is awaited but not read; the next command byte discards it without a
        // note.
        poll_out_ready();
    }
    std::vector<uint8_t> block_read(uint16_t addr, uint8_t len) {
        std::vector<uint8_t> out;
        EXPECT_EQ(block_header(kCmdBlockRead, addr, len), kRespOk);
        for (unsigned i = 0; i < len; ++i) out.push_back(response());
        return out;
    }
    void erase() {
        ASSERT_EQ(command(kCmdDeviceErase), kRespOk);
        put(0xDE);
        put(0xAD);
        put(0xA5);
        poll_out_ready();
    }
};

// b is declared before m so that it is destroyed after the model whose probes point into it.
struct model_test : ::testing::Test {
    bench b;
    config cfg;
    std::unique_ptr<mcu> m;
    std::unique_ptr<host> h;
    // The model copies cfg, so a test that changes cfg has to call this again. It gives a fresh
    // chip and a host bound to it, while b keeps its time and flags.
    void make() {
        m = std::make_unique<mcu>(cfg, b.make_env());
        h = std::make_unique<host>(host{*m, b});
    }
    void SetUp() override { make(); }
};

TEST_F(model_test, decodes_each_frame_kind_and_answers_the_id_registers) {
    cfg.dev_id = 0x0f;
    cfg.rev_id = 0x27;
    make();
    uint8_t dev = 0, rev = 0;
    h->write_ar(kRegDevId);
    ASSERT_TRUE(h->read_dr(dev));
    h->write_ar(kRegRevId);
    ASSERT_TRUE(h->read_dr(rev));
    uint8_t status = h->read_ar();
    EXPECT_EQ(dev, 0x0f);
    EXPECT_EQ(rev, 0x27);
    EXPECT_EQ(status, 0);

    struct want { frame_kind kind; uint8_t value; };
    const want expected[] = {{frame_kind::address_write, kRegDevId},
                             {frame_kind::data_read, 0x0f},
                             {frame_kind::address_write, kRegRevId},
                             {frame_kind::data_read, 0x27},
                             {frame_kind::address_read, 0}};
    // STOP puts a frame in the log, so the frames appear in the order the host finished them.
    auto frames = m->frames();
    ASSERT_EQ(frames.size(), std::size(expected));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].kind, expected[i].kind) << i;
        EXPECT_EQ(frames[i].value, expected[i].value) << i;
        EXPECT_TRUE(frames[i].stopped) << i;
    }
    EXPECT_TRUE(m->protocol_errors().empty());
}

TEST_F(model_test, wait_completes_after_the_configured_number_of_samples) {
    // 20 is the edge case, being the last sample that host::wait() takes.
    for (unsigned n : {1u, 2u, 7u, 20u}) {
        cfg.wait_ready_after = n;
        make();
        h->write_ar(kRegDevId);
        uint8_t v = 0;
        ASSERT_TRUE(h->read_dr(v)) << n;
        ASSERT_EQ(m->frames().size(), 2u);
        EXPECT_EQ(m->frames()[1].wait_samples, n);
        EXPECT_TRUE(m->protocol_errors().empty()) << n;
    }
}

TEST_F(model_test, a_frame_abandoned_in_wait_lets_the_next_frame_decode) {
    cfg.wait_ready_after = kNever;
    make();
    h->write_ar(kRegFpctl);
    EXPECT_FALSE(h->write_dr(0x02));
    // This frame's START is first counted as a 21st WAIT slot. The model takes it back when the
    // host drives the first instruction bit, which is why 20 samples are expected below.
    h->write_ar(kRegRevId);
    auto frames = m->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[1].abandoned);
    EXPECT_FALSE(frames[1].stopped);
    EXPECT_EQ(frames[1].wait_samples, 20u);
    EXPECT_EQ(frames[2].kind, frame_kind::address_write);
    EXPECT_EQ(frames[2].value, kRegRevId);
    EXPECT_TRUE(m->protocol_errors().empty());
}

TEST_F(model_test, long_clock_low_resets_and_locks_programming_again) {
    h->unlock();
    ASSERT_TRUE(m->programming_unlocked());
    h->reset();
    EXPECT_EQ(m->resets(), 1u);
    EXPECT_FALSE(m->programming_unlocked());
    EXPECT_TRUE(m->protocol_errors().empty());
    h->pulse(10000);  // neither a strobe nor a reset
    // 10000 ns lies between the 5000 ns strobe limit and the 20000 ns reset limit, so it adds an
    // error but no reset.
    ASSERT_EQ(m->protocol_errors().size(), 1u);
    EXPECT_EQ(m->resets(), 1u);
}

TEST_F(model_test, flags_each_breach_of_host_discipline) {
    struct breach {
        const char* name;
        bool bench::*flag;
        const char* message_part;
    };
    const breach cases[] = {
        {"irqs on", &bench::pulse_with_irqs_on, "interrupts"},
        {"enable inside low", &bench::enable_inside_low, "not covered by disabled interrupts"},
        {"driving in device slot", &bench::keep_driving, "during a device slot"},
        {"no lock", nullptr, "without the port lock"},
    };
    for (const breach& c : cases) {
        // Clears the flag set by the previous case. The new model captures the same bench object,
        // so flags set after make() still reach it.
        b = bench{};
        make();
        if (c.flag)
            b.*c.flag = true;
        else
            b.locked = false;
        // An address read has both host and device slots, so this one frame can trigger every
        // breach in the table.
        h->read_ar();
        ASSERT_FALSE(m->protocol_errors().empty()) << c.name;
        EXPECT_NE(m->protocol_errors()[0].find(c.message_part), std::string::npos)
            << c.name << ": " << m->protocol_errors()[0];
    }
}

TEST_F(model_test, programming_clears_bits_only_and_erase_restores_ones) {
    h->unlock();
    h->block_write(0x0100, {0xF0, 0x3C});
    h->block_write(0x0100, {0x0F, 0xFF});  // no erase in between
    // The second write can only clear more bits: 0xF0 & 0x0F leaves 0x00, and 0x3C & 0xFF leaves
    // 0x3C. The byte just before the block must stay erased.
    EXPECT_EQ(h->block_read(0x0100, 2), (std::vector<uint8_t>{0x00, 0x3C}));
    EXPECT_EQ(m->flash()[0x00ff], 0xff);
    h->erase();
    EXPECT_EQ(h->block_read(0x0100, 2), (std::vector<uint8_t>{0xff, 0xff}));
    EXPECT_TRUE(m->device_notes().empty());
    EXPECT_TRUE(m->protocol_errors().empty());
}

TEST_F(model_test, refuses_locked_programming_unknown_commands_and_blocks_past_the_end) {
    h->write_ar(kRegFpdat);
    // The frame itself completes, but the locked chip drops the byte without becoming busy, so the
    // unlock that follows starts from a quiet state.
    h->write_dr(kCmdDeviceErase);
    ASSERT_EQ(m->device_notes().size(), 1u);  // locked: ignored
    h->unlock();
    EXPECT_EQ(h->command(0x55), kRespInvalid);
    // One byte too far: 16383 + 2 is 16385 against 16384 bytes of flash. The next line's 16382 + 2
    // fits exactly, and also shows that a refused block leaves the chip ready for a command.
    EXPECT_EQ(h->block_header(kCmdBlockRead, uint16_t(cfg.flash_size - 1), 2), kRespInvalid);
    EXPECT_EQ(h->block_header(kCmdBlockRead, uint16_t(cfg.flash_size - 2), 2), kRespOk);
}

TEST_F(model_test, status_bits_follow_the_configured_number_of_reads) {
    cfg.busy_reads = 3;
    cfg.ready_reads = 2;
    make();
    h->unlock();
    // Sent without put(), whose poll would use up some of the status reads counted here.
    h->write_dr(kCmdBlockRead);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 7; ++i) seen.push_back(h->read_ar());
    const uint8_t B = kStatusInBusy, R = kStatusOutReady;
    // Three reads show InBusy. The fourth finds it clear and already counts as the first of the
    // two not-ready reads, so OutReady appears on the sixth and stays until the byte is read.
    EXPECT_EQ(seen, (std::vector<uint8_t>{B, B, B, 0, 0, R, R}));
}

TEST_F(model_test, notes_register_level_slips_of_the_host) {
    struct slip {
        const char* note;
        void (*act)(host&);
    };
    const slip cases[] = {
        {"FPDAT written while InBusy was not yet seen clear",
         [](host& h) {
             EXPECT_EQ(h.block_header(kCmdBlockWrite, 0, 2), kRespOk);
             h.write_dr(0x11);
             h.write_dr(0x22);  // no InBusy poll in between
         }},
        {"FPDAT read before OutReady was seen",
         [](host& h) {
             // Changes the live model's copy, not the fixture's cfg. The poll inside put() uses
             // one of the three not-ready reads, so OutReady is still unseen at the read; with no
             // delay that poll would have shown it.
             h.m.cfg().ready_reads = 3;
             h.put(kCmdBlockRead);
             uint8_t r = 0;
             h.read_dr(r);  // no OutReady poll
         }},
    };
    for (const slip& c : cases) {
        make();
        h->unlock();
        c.act(*h);
        // Comparing the whole list also proves that unlocking and the steps before the slip leave
        // no notes of their own.
        EXPECT_EQ(m->device_notes(), std::vector<std::string>{c.note});
        EXPECT_TRUE(m->protocol_errors().empty()) << c.note;
    }
}

}  // namespace
}  // namespace c2model
