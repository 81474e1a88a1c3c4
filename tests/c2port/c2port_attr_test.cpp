// The port's files: formats, stores, the access switches, reset, identification, and flash
// programming against the microcontroller model.
#include "tests/c2port/c2port_harness.h"

#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/timer_jiffies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace c2test {
namespace {

// Compares whole lines after log_lines() has stripped the level prefix, so the expected text
// carries no prefix and a line with extra text does not match.
bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test gets a new bench with one port, c2port0, of 32 blocks of 512 bytes (16384 bytes). The
// helpers below go through the files of the class device, so their results are what a user of
// those files gets: a byte count or a negative errno.
class attrs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(b.loaded()) << b.load_message();
        cfg.dev_id = 0x0f;
        cfg.rev_id = 0xe3;
        p = b.add_port("attrtest", 512, 32, cfg);
        ASSERT_NE(p, nullptr);
        // Registration leaves records of its own, at least the log line with the geometry. They
        // are dropped here so that tests can compare the wire and the log with exact contents.
        p->clear_wire();
        kernel::clear_log();
    }
    void TearDown() override {
        // Runs while the bench still owns its ports. The streamed front() is evaluated only when
        // the expectation fails, so it is not called on an empty list.
        for (auto& q : b.ports)
            EXPECT_TRUE(q->chip.protocol_errors().empty()) << q->chip.protocol_errors().front();
    }

    // Folds both outcomes into one string so that a single comparison covers them: "15\n" on
    // success, or "error -16" when the file returns -EBUSY.
    std::string read(const std::string& file) {
        std::string out;
        long n = read_attr("c2port0", file, out);
        return n < 0 ? "error " + std::to_string(n) : out;
    }
    long write(const std::string& file, const std::string& text) {
        return write_attr("c2port0", file, text);
    }
    long bin_write(const std::vector<uint8_t>& data, loff_t offset) {
        return kernel::bin_write("c2port", "c2port0", "flash_data", data.data(), data.size(),
                                 offset);
    }
    // The vector keeps count elements even after a short read, so callers must go by the returned
    // length and not by out.size().
    long bin_read(std::vector<uint8_t>& out, size_t count, loff_t offset) {
        out.assign(count, 0);
        return kernel::bin_read("c2port", "c2port0", "flash_data", out.data(), count, offset);
    }
    // access on, flash programming on, chip and logs cleared.
    void enable_programming() {
        // The order matters: flash_access is refused with -EBUSY while access is off. The records
        // are cleared last so that the two unlock bytes do not show up in data_writes().
        ASSERT_EQ(write("access", "1"), 1);
        ASSERT_EQ(write("flash_access", "1"), 1);
        ASSERT_TRUE(p->chip.programming_unlocked());
        p->clear_wire();
        p->chip.clear_log();
        kernel::clear_log();
    }
    // The data bytes written to the chip (after FPDAT was selected), in order.
    std::vector<uint8_t> data_writes() const {
        std::vector<uint8_t> out;
        // Address frames and data reads are skipped, which leaves the command byte, its parameters
        // and the payload as one sequence.
        for (const auto& f : p->chip.frames())
            if (f.kind == c2model::frame_kind::data_write) out.push_back(f.value);
        return out;
    }

    bench b;
    c2model::config cfg;
    port* p = nullptr;
};

TEST_F(attrs, the_class_device_has_every_file_with_its_mode) {
    struct want {
        const char* name;
        umode_t mode;
        bool binary;
    };
    const want expected[] = {
        {"name", 0444, false},         {"flash_blocks_num", 0444, false},
        {"flash_block_size", 0444, false}, {"flash_size", 0444, false},
        {"access", 0644, false},       {"reset", 0200, false},
        {"dev_id", 0444, false},       {"rev_id", 0444, false},
        {"flash_access", 0644, false}, {"flash_erase", 0200, false},
        {"flash_data", 0644, true},
    };
    // The list is compared position by position, so a file that is added or moved needs the same
    // change at the same place in the table.
    auto files = kernel::device_files("c2port", "c2port0");
    ASSERT_EQ(files.size(), std::size(expected));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].name, expected[i].name);
        EXPECT_EQ(files[i].mode, expected[i].mode) << files[i].name;
        EXPECT_EQ(files[i].binary, expected[i].binary) << files[i].name;
    }
    // flash_data is the last file, and its size is that of the whole flash: 512 x 32 = 16384.
    EXPECT_EQ(files.back().size, 16384u);
}

TEST_F(attrs, shows_format_their_values_and_modes_are_enforced) {
    const std::pair<const char*, const char*> shows[] = {
        {"name", "attrtest\n"},     {"flash_blocks_num", "32\n"}, {"flash_block_size", "512\n"},
        {"flash_size", "16384\n"},  {"access", "0\n"},            {"flash_access", "0\n"},
    };
    for (const auto& [file, text] : shows) EXPECT_EQ(read(file), text) << file;

    // The flag picks the direction that must fail: true writes to a read-only file, false reads a
    // write-only one.
    const std::pair<const char*, bool> forbidden[] = {
        {"name", true}, {"flash_size", true}, {"dev_id", true}, {"rev_id", true},
        {"reset", false}, {"flash_erase", false},
    };
    for (const auto& [file, is_write] : forbidden) {
        std::string out;
        long r = is_write ? write(file, "1") : read_attr("c2port0", file, out);
        EXPECT_EQ(r, -EACCES) << file;
    }
    EXPECT_TRUE(p->wire().empty());
}

TEST_F(attrs, access_store_parses_a_number_and_hands_the_lines_over_in_order) {
    struct store_case {
        const char* text;
        long result;
        const char* wire;
        const char* shown;
    };
    // The rows share one port and build on each other: "abc" and "" still show 1 because the "7\n"
    // row left access on. A nonzero number, even "-3", switches access on and is shown as 1. The
    // result is the length of the whole text, so "7\n" gives 2. The last row also shows that the
    // lines are handed over again when access is already on.
    const store_case cases[] = {
        {"1", 1, "C1 A1 D1", "1\n"},  // clock high, lines to the core, data released
        {"0", 1, "A0", "0\n"},
        {"7\n", 2, "C1 A1 D1", "1\n"},
        {"abc", -EINVAL, "", "1\n"},  // unchanged
        {"", -EINVAL, "", "1\n"},
        {"-3", 2, "C1 A1 D1", "1\n"},
    };
    for (const store_case& c : cases) {
        p->clear_wire();
        EXPECT_EQ(write("access", c.text), c.result) << c.text;
        EXPECT_EQ(p->wire(), c.wire) << c.text;
        EXPECT_EQ(read("access"), c.shown) << c.text;
    }
    EXPECT_EQ(kernel::log(), "");
}

TEST_F(attrs, identification_and_reset_need_access) {
    // Access is off after registration, and -16 is -EBUSY.
    for (const char* file : {"dev_id", "rev_id"}) EXPECT_EQ(read(file), "error -16") << file;
    EXPECT_EQ(write("reset", "1"), -EBUSY);
    EXPECT_TRUE(p->wire().empty());
    EXPECT_EQ(kernel::log(), "");

    ASSERT_EQ(write("access", "1"), 1);
    EXPECT_EQ(read("dev_id"), "15\n");
    EXPECT_EQ(read("rev_id"), "227\n");  // decimal, 0-255
    // Each identification read takes two frames, an address write that selects the register and a
    // data read that fetches the byte, so the register numbers sit at indexes 0 and 2.
    auto frames = p->chip.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].value, c2model::kRegDevId);
    EXPECT_EQ(frames[2].value, c2model::kRegRevId);
}

TEST_F(attrs, failed_identification_read_reports_and_returns_eio) {
    ASSERT_EQ(write("access", "1"), 1);
    // With the device never ending WAIT, the data read frame gives up, and the file returns -5,
    // which is -EIO.
    p->chip.cfg().wait_ready_after = c2model::kNever;
    EXPECT_EQ(read("dev_id"), "error -5");
    EXPECT_TRUE(logged("c2port c2port0: cannot read from attrtest"));
}

TEST_F(attrs, reset_pulses_the_clock_low_for_25us_and_clears_flash_access) {
    enable_programming();
    // The counter is cumulative, so only the difference across the store says anything about the
    // reset.
    uint64_t busy = kernel::busy_wait_us();
    // The text is not parsed as a number: "anything" is accepted and counted in full, 8
    // characters.
    EXPECT_EQ(write("reset", "anything"), 8);
    // on_clock() folds a low phase into "P" only when it lasts exactly 1 us, so this longer one
    // keeps both of its edges in the record.
    EXPECT_EQ(p->wire(), "C0 C1");  // one long low phase, no frame
    EXPECT_EQ(kernel::busy_wait_us() - busy, 26u);
    EXPECT_EQ(p->chip.resets(), 1u);  // the chip saw a reset, with interrupts off throughout
    // A reset withdraws flash_access but keeps access, so flash_access has to be stored again
    // before the next flash operation.
    EXPECT_EQ(read("flash_access"), "0\n");
    EXPECT_EQ(read("access"), "1\n");
}

TEST_F(attrs, flash_access_store_switches_and_unlocks) {
    // Access off: refused with the message, flag unchanged.
    EXPECT_EQ(write("flash_access", "1"), -EBUSY);
    EXPECT_TRUE(logged("c2port c2port0: cannot enable attrtest flash programming"));
    EXPECT_EQ(read("flash_access"), "0\n");
    // Parsing comes before the access check: access is still off here, yet "on" gives -EINVAL and
    // not -EBUSY.
    EXPECT_EQ(write("flash_access", "on"), -EINVAL);

    ASSERT_EQ(write("access", "1"), 1);
    p->clear_wire();
    kernel::clear_log();
    uint64_t busy = kernel::busy_wait_us();
    EXPECT_EQ(write("flash_access", "1"), 1);
    EXPECT_TRUE(p->chip.programming_unlocked());
    // The register is selected once, and both data bytes follow without another address write.
    // Their order, 0x02 before 0x01, is part of what is checked.
    auto frames = p->chip.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].value, c2model::kRegFpctl);
    EXPECT_EQ(frames[1].value, 0x02);
    EXPECT_EQ(frames[2].value, 0x01);
    EXPECT_GE(kernel::busy_wait_us() - busy, 25000u);  // the device's settling time
    EXPECT_EQ(read("flash_access"), "1\n");
    // The record's flag byte: bit 0 access, bit 1 flash_access.
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(p->dev), 0x03);

    // "0" turns it off without a word on the wire.
    p->clear_wire();
    EXPECT_EQ(write("flash_access", "0"), 1);
    EXPECT_TRUE(p->wire().empty());
    EXPECT_EQ(read("flash_access"), "0\n");

    // access off leaves flash_access as it was.
    ASSERT_EQ(write("flash_access", "1"), 1);
    ASSERT_EQ(write("access", "0"), 1);
    EXPECT_EQ(read("flash_access"), "1\n");
    // The log was cleared after access went on, so this covers the successful stores and both ways
    // of switching off.
    EXPECT_EQ(kernel::log(), "");
}

TEST_F(attrs, failed_unlock_reports_eio_and_leaves_flash_access_on) {
    ASSERT_EQ(write("access", "1"), 1);
    p->chip.cfg().wait_ready_after = c2model::kNever;
    p->clear_wire();
    EXPECT_EQ(write("flash_access", "1"), -EIO);
    EXPECT_TRUE(logged("c2port c2port0: cannot enable attrtest flash programming"));
    // The flag is not taken back when the unlock fails, so the file shows 1 although the store
    // returned an error.
    EXPECT_EQ(read("flash_access"), "1\n");
    // The address write, then the first data write failing in WAIT (no STOP); the second
    // data write is never sent.
    EXPECT_EQ(p->pulses(), 12u + 33u);
}

TEST_F(attrs, erase_needs_both_flags_and_restores_erased_flash) {
    EXPECT_EQ(write("flash_erase", "1"), -EBUSY);
    ASSERT_EQ(write("access", "1"), 1);
    EXPECT_EQ(write("flash_erase", "1"), -EBUSY);
    // A refusal for a missing flag is silent, unlike one that comes from the device.
    EXPECT_EQ(kernel::log(), "");

    enable_programming();
    // Unwritten flash already reads 0xff, so it is filled with zeros first; otherwise an erase
    // that did nothing would pass.
    std::fill(p->chip.flash().begin(), p->chip.flash().end(), 0x00);
    EXPECT_EQ(write("flash_erase", "1\n"), 2);
    EXPECT_TRUE(std::all_of(p->chip.flash().begin(), p->chip.flash().end(),
                            [](uint8_t v) { return v == 0xff; }));
    // The command byte 0x03 goes first, and the three arming bytes follow once the device has
    // accepted it.
    EXPECT_EQ(data_writes(), (std::vector<uint8_t>{0x03, 0xDE, 0xAD, 0xA5}));
    EXPECT_TRUE(p->chip.device_notes().empty());
}

TEST_F(attrs, erase_refused_by_the_device_sends_no_arming_bytes) {
    enable_programming();
    // This response makes the erase stop after its command byte. The errno is the same -EBUSY as
    // for a missing flag, but here a message is logged.
    p->chip.cfg().command_response = 0x0C;
    EXPECT_EQ(write("flash_erase", "1"), -EBUSY);
    EXPECT_TRUE(logged("c2port c2port0: cannot erase attrtest flash"));
    EXPECT_EQ(data_writes(), std::vector<uint8_t>{0x03});
}

TEST_F(attrs, status_polls_give_up_after_exactly_their_bounds) {
    struct poll_case {
        const char* name;
        unsigned busy_reads, ready_reads;
        unsigned status_reads;  // address reads the erase makes in all
    };
    // The first row ends in the wait for InBusy, after 20 reads. In the second, one read finds
    // InBusy clear and 10000 more wait for OutReady, 10001 in all.
    const poll_case cases[] = {
        {"InBusy never clears", c2model::kNever, 0, 20},
        {"OutReady never sets", 0, c2model::kNever, 1 + 10000},
    };
    // One address read adds 24 tokens to the wire record, so 10001 polls would store about 240000
    // strings.
    p->record = false;
    for (const poll_case& c : cases) {
        enable_programming();
        p->chip.cfg().busy_reads = c.busy_reads;
        p->chip.cfg().ready_reads = c.ready_reads;
        EXPECT_EQ(write("flash_erase", "1"), -EIO) << c.name;
        EXPECT_EQ(p->chip.status_reads(), c.status_reads) << c.name;
        EXPECT_TRUE(logged("c2port c2port0: cannot erase attrtest flash")) << c.name;
        // The delays go back to zero and the reset ends the abandoned erase, so the next row
        // starts from an idle device. The reset also drops flash_access, which
        // enable_programming() stores again.
        p->chip.cfg().busy_reads = 0;
        p->chip.cfg().ready_reads = 0;
        ASSERT_EQ(write("reset", "1"), 1);
    }
}

TEST_F(attrs, flash_data_needs_both_flags) {
    std::vector<uint8_t> buf;
    EXPECT_EQ(bin_read(buf, 16, 0), -EBUSY);
    EXPECT_EQ(bin_write({1, 2, 3}, 0), -EBUSY);
    ASSERT_EQ(write("access", "1"), 1);
    EXPECT_EQ(bin_read(buf, 16, 0), -EBUSY);
    EXPECT_EQ(bin_write({1, 2, 3}, 0), -EBUSY);
    EXPECT_EQ(kernel::log(), "");
    // pulses() counts falling clock edges. Storing access only drives the clock high, so the count
    // stays zero although access was switched on in between.
    EXPECT_EQ(p->pulses(), 0u);
}

TEST_F(attrs, block_writes_are_cut_to_128_bytes_and_to_the_end_of_the_flash) {
    enable_programming();
    struct write_case {
        loff_t offset;
        size_t count;
        long result;
        std::vector<uint8_t> header;  // command, address high, address low, length
    };
    // The first row meets the 128-byte limit. The second meets the end of the flash: 16384 - 16380
    // = 4 bytes, with 16380 sent as 0x3F, 0xFC. The third fits and goes out whole.
    const write_case cases[] = {
        {0, 200, 128, {0x07, 0x00, 0x00, 128}},
        {16380, 10, 4, {0x07, 0x3F, 0xFC, 4}},
        {0x1234, 3, 3, {0x07, 0x12, 0x34, 3}},
    };
    for (const write_case& c : cases) {
        p->chip.clear_log();
        std::vector<uint8_t> data(c.count);
        // A running pattern makes a shifted or repeated byte visible; it wraps from 0xFF to 0x00
        // at i = 96.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
        EXPECT_EQ(bin_write(data, c.offset), c.result) << c.offset;
        auto sent = data_writes();
        // Four header bytes plus the payload. This is an ASSERT because the next check takes
        // sent.begin() + 4, which needs at least four elements.
        ASSERT_EQ(sent.size(), 4 + size_t(c.result)) << c.offset;
        EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 4), c.header) << c.offset;
        // The ranges of the three rows do not overlap, so each row programs bytes that no earlier
        // row has written.
        EXPECT_TRUE(std::equal(p->chip.flash().begin() + c.offset,
                               p->chip.flash().begin() + c.offset + c.result, data.begin()))
            << c.offset;
    }
    EXPECT_TRUE(p->chip.device_notes().empty());
    EXPECT_EQ(kernel::log(), "");
}

TEST_F(attrs, a_data_byte_the_device_does_not_take_ends_the_block_write) {
    enable_programming();
    // Command, two address bytes, length and the first data byte complete; the second hangs.
    p->chip.cfg().hang_after_data_writes = p->chip.data_writes_done() + 5;
    // The result is -EIO and not a short count, although the first byte is already programmed and
    // stays in the flash.
    EXPECT_EQ(bin_write({0x01, 0x02, 0x03, 0x04}, 0), -EIO);
    EXPECT_TRUE(logged("c2port c2port0: cannot write attrtest flash"));
    // The record holds completed frames, so the hung write of 0x02 is missing from it.
    EXPECT_EQ(data_writes(), (std::vector<uint8_t>{0x07, 0x00, 0x00, 4, 0x01}));
    EXPECT_EQ(p->chip.flash()[0], 0x01);
    EXPECT_EQ(p->chip.flash()[1], 0xff);
}

TEST_F(attrs, offsets_at_or_past_the_end_are_refused_without_wire_traffic) {
    enable_programming();
    struct end_case {
        bool is_write;
        loff_t offset;
        size_t count;
        long result;
        const char* message;  // "" when none
    };
    // The two directions differ past the end: a write is an error with a message, while a read
    // returns 0 in silence, as at the end of a file. A negative offset is treated the same way in
    // each direction.
    const end_case cases[] = {
        {true, 16384, 10, -EINVAL, "c2port c2port0: cannot write attrtest flash"},
        {true, 20000, 1, -EINVAL, "c2port c2port0: cannot write attrtest flash"},
        {true, -1, 1, -EINVAL, "c2port c2port0: cannot write attrtest flash"},
        {false, 16384, 10, 0, ""},
        {false, -1, 10, 0, ""},
        {false, 0, 0, 0, ""},
        {false, 100, 0, 0, ""},
    };
    for (const end_case& c : cases) {
        kernel::clear_log();
        std::vector<uint8_t> buf(c.count + 1, 0x55);
        long r = c.is_write ? bin_write(std::vector<uint8_t>(c.count, 0), c.offset)
                            : bin_read(buf, c.count, c.offset);
        EXPECT_EQ(r, c.result) << c.is_write << " " << c.offset;
        // Compares the raw log, prefix included, so an additional line or another level fails too.
        // In "\0013" the octal escape takes three digits, which leaves '3' as a character of its
        // own.
        EXPECT_EQ(kernel::log(), *c.message ? std::string("\0013") + c.message + "\n" : "")
            << c.offset;
        EXPECT_EQ(p->pulses(), 0u) << c.offset;
    }
}

TEST_F(attrs, block_reads_are_cut_and_read_back_the_flash) {
    enable_programming();
    // Since 7 is odd, i * 7 takes 256 different byte values before it repeats, so data read from a
    // nearby wrong address does not match.
    for (size_t i = 0; i < p->chip.flash().size(); ++i) p->chip.flash()[i] = uint8_t(i * 7);
    struct read_case {
        loff_t offset;
        size_t count;
        long result;
    };
    const read_case cases[] = {{0, 300, 128}, {16380, 10, 4}, {0x1234, 5, 5}};
    for (const read_case& c : cases) {
        p->chip.clear_log();
        std::vector<uint8_t> buf;
        ASSERT_EQ(bin_read(buf, c.count, c.offset), c.result) << c.offset;
        // The header is the command 0x06, the address high byte first, and the length after
        // cutting: offset 16380 with 10 bytes requested gives 0x06, 0x3F, 0xFC, 4.
        EXPECT_EQ(data_writes(), (std::vector<uint8_t>{0x06, uint8_t(c.offset >> 8),
                                                       uint8_t(c.offset), uint8_t(c.result)}));
        for (long i = 0; i < c.result; ++i)
            ASSERT_EQ(buf[i], p->chip.flash()[c.offset + i]) << c.offset << "+" << i;
    }
    EXPECT_TRUE(p->chip.device_notes().empty());
}

TEST_F(attrs, a_block_read_failing_on_the_wire_reports) {
    enable_programming();
    // The frames themselves still succeed; it is the wait for OutReady that runs out.
    p->chip.cfg().ready_reads = c2model::kNever;
    std::vector<uint8_t> buf;
    EXPECT_EQ(bin_read(buf, 16, 0), -EIO);
    EXPECT_TRUE(logged("c2port c2port0: cannot read attrtest flash"));
}

TEST_F(attrs, erase_then_write_the_whole_flash_in_blocks_reads_back_identical) {
    enable_programming();
    std::fill(p->chip.flash().begin(), p->chip.flash().end(), 0x00);  // programmed before
    ASSERT_EQ(write("flash_erase", "1"), 1);
    p->record = false;

    const size_t size = 16384;
    std::vector<uint8_t> image(size);
    uint32_t x = 12345;
    // A fixed seed gives the same image on each run. The unsigned arithmetic wraps by definition,
    // and bits 16 to 23 are used because the low bits of such a generator repeat after short
    // periods.
    for (uint8_t& v : image) v = uint8_t((x = x * 1103515245 + 12345) >> 16);
    for (size_t off = 0; off < size;) {
        // The whole remainder is offered each time and the handler cuts it to 128 bytes, so the
        // loop takes 16384 / 128 = 128 rounds.
        long n = bin_write(std::vector<uint8_t>(image.begin() + off, image.end()), loff_t(off));
        // Also keeps the loop finite, since a result of 0 would leave off unchanged.
        ASSERT_GT(n, 0) << off;
        off += size_t(n);
    }
    std::vector<uint8_t> back;
    for (size_t off = 0; off < size;) {
        std::vector<uint8_t> buf;
        long n = bin_read(buf, 4096, loff_t(off));
        ASSERT_GT(n, 0) << off;
        // buf has 4096 elements but a read returns at most 128 bytes, so only the first n belong
        // to the result.
        back.insert(back.end(), buf.begin(), buf.begin() + n);
        off += size_t(n);
    }
    std::vector<uint8_t> tail;
    EXPECT_EQ(bin_read(tail, 16, loff_t(size)), 0);
    EXPECT_EQ(back, image);
    // Comparing the model's own contents as well catches a write and a read that are wrong in the
    // same way.
    EXPECT_EQ(p->chip.flash(), image);
    EXPECT_TRUE(p->chip.device_notes().empty());
    EXPECT_EQ(kernel::log(), "");
}

// Flash addresses travel as 16 bits: a flash larger than 64 KiB is usable only below 64 KiB,
// and an offset there is refused rather than sent truncated to another address.
TEST(c2port_large_flash, offsets_from_64k_on_are_refused_with_the_handlers_message) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    c2model::config cfg;
    cfg.flash_size = 131072;
    port* p = b.add_port("big", 1024, 128, cfg);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(write_attr("c2port0", "access", "1"), 1);
    ASSERT_EQ(write_attr("c2port0", "flash_access", "1"), 1);

    struct case_ {
        bool is_write;
        loff_t offset;
        long result;
        const char* log;
    };
    // A block at 0xFF80 of 128 bytes ends exactly at 0x10000 and is still allowed. A read at
    // 0x10000 is an error because that offset lies inside the 131072-byte flash, whereas a read at
    // 131072 is past its end and returns 0.
    const case_ cases[] = {
        {true, 0xFF80, 128, ""},
        {false, 0xFF80, 128, ""},
        {true, 0x10000, -EINVAL, "\0013c2port c2port0: cannot write big flash\n"},
        {false, 0x10000, -EINVAL, "\0013c2port c2port0: cannot read big flash\n"},
        {true, 0x1FFFF, -EINVAL, "\0013c2port c2port0: cannot write big flash\n"},
        {false, 131072, 0, ""},
    };
    for (const case_& c : cases) {
        kernel::clear_log();
        p->clear_wire();
        p->chip.clear_log();
        std::vector<uint8_t> buf(200, 0x3C);
        long r = c.is_write ? kernel::bin_write("c2port", "c2port0", "flash_data", buf.data(),
                                                buf.size(), c.offset)
                            : kernel::bin_read("c2port", "c2port0", "flash_data", buf.data(),
                                               buf.size(), c.offset);
        EXPECT_EQ(r, c.result) << c.is_write << " " << c.offset;
        EXPECT_EQ(kernel::log(), c.log) << c.offset;
        // Rows that transfer data are checked for their header, the others for causing no clock
        // pulse.
        if (r > 0) {
            std::vector<uint8_t> sent;
            for (const auto& f : p->chip.frames())
                if (f.kind == c2model::frame_kind::data_write) sent.push_back(f.value);
            ASSERT_GE(sent.size(), 4u);
            // command, the address high byte first, the length
            EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 4),
                      (std::vector<uint8_t>{uint8_t(c.is_write ? 0x07 : 0x06), 0xFF, 0x80, 128}));
        } else {
            EXPECT_EQ(p->pulses(), 0u) << c.offset;
        }
    }
    // These tests do not use the fixture, so its check at teardown has to be made here.
    EXPECT_TRUE(p->chip.protocol_errors().empty());
}

TEST(c2port_large_flash, size_of_the_largest_geometry_does_not_overflow) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    c2model::config cfg;
    // The model's flash can be tiny because only registration and the files are exercised, and the
    // chip's flash is not accessed.
    cfg.flash_size = 16;
    kernel::clear_log();
    ASSERT_NE(b.add_port("huge", 65535, 65535, cfg), nullptr);
    std::string out;
    EXPECT_EQ(read_attr("c2port0", "flash_size", out), 11);
    // 65535 x 65535 = 4294836225 is just below 2^32 but above the largest signed 32-bit value,
    // which is the type two 16-bit operands are promoted to when multiplied.
    EXPECT_EQ(out, "4294836225\n");
    EXPECT_EQ(kernel::device_files("c2port", "c2port0").back().size, 4294836225u);
    EXPECT_EQ(log_lines().back(),
              "c2port c2port0: huge flash has 65535 blocks x 65535 bytes (4294836225 bytes total)");
}

}  // namespace
}  // namespace c2test
