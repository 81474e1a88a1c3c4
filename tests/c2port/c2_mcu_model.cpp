/*
 * Turns calls on two simulated pins into decoded frames, register accesses and flash programming.
 * Each falling edge lets the device put a bit on the line, and each rising edge samples the host
 * and advances the frame decoder. A completed data frame reaches the register addressed by the
 * latest address write, and from there a second state machine that runs the flash commands. Status
 * reads are not passive: they count down the busy and ready delays that the flash commands set up.
 * Wire breaches are recorded as protocol errors and register slips as notes, and decoding carries
 * on after either.
 */
#include "tests/c2port/c2_mcu_model.h"

#include <utility>

namespace c2model {

namespace {

// A clock low phase this long or longer resets the chip; a strobe's low phase must stay at or
// below the strobe limit. Between the two the chip's behaviour is undefined.
constexpr uint64_t kResetLowNs = 20000;
// With these limits a 1000 ns low is a plain strobe, 10000 ns is reported but still clocks a slot,
// and 25000 ns resets.
constexpr uint64_t kStrobeLowMaxNs = 5000;
// Enough to show what went wrong without flooding a test's failure output.
constexpr size_t kMaxErrors = 64;

constexpr uint8_t kEraseArm[3] = {0xDE, 0xAD, 0xA5};

const char* kind_name(frame_kind k) {
    switch (k) {
    case frame_kind::address_write: return "address write";
    case frame_kind::address_read: return "address read";
    case frame_kind::data_write: return "data write";
    case frame_kind::data_read: return "data read";
    }
    return "?";
}

}  // namespace

// The flash starts out erased, and its size is fixed here: changing flash_size through cfg() later
// does not resize it.
mcu::mcu(config cfg, env e) : cfg_(cfg), env_(std::move(e)), flash_(cfg.flash_size, 0xff) {}

// Without a time probe every low phase measures 0 ns, so it can neither reset the chip nor be
// reported as too long.
uint64_t mcu::now() const { return env_.now_ns ? env_.now_ns() : 0; }

std::vector<frame> mcu::frames() const {
    std::vector<frame> out;
    for (const event& e : events_)
        if (!e.reset) out.push_back(e.f);
    return out;
}

// Clears only what was recorded. The chip's state, the reset count and data_writes_done_ carry on,
// so a configured hang still counts writes made before the call.
void mcu::clear_log() {
    events_.clear();
    errors_.clear();
    notes_.clear();
    status_reads_ = 0;
}

// Once the list is full, later errors are dropped, so the first breach is the one that stays
// visible.
void mcu::note_protocol_error(const std::string& what) {
    if (errors_.size() < kMaxErrors) errors_.push_back(what);
}

void mcu::check_lock(const char* what) {
    if (env_.port_lock_held && !env_.port_lock_held())
        note_protocol_error(std::string(what) + " without the port lock held");
}

bool mcu::device_slot() const { return phase_ == phase::wait || phase_ == phase::dev_bits; }

bool mcu::host_slot() const {
    return phase_ == phase::ins || phase_ == phase::length || phase_ == phase::host_bits;
}

void mcu::set_clock(int level) {
    check_lock("clock change");
    level = level ? 1 : 0;
    // Setting the level the line already has is no edge, so it clocks nothing, though the lock has
    // been checked by then.
    if (level == clock_) return;
    clock_ = level;
    if (level == 0) {
        if (env_.irqs_disabled && !env_.irqs_disabled())
            note_protocol_error("clock driven low with interrupts enabled");
        fall_ns_ = now();
        // Remembered so that the rising edge can tell whether interrupts were enabled at some
        // moment in between.
        fall_irq_enables_ = env_.irq_enable_count ? env_.irq_enable_count() : 0;
        begin_slot();
        return;
    }
    // Looking at the interrupt state on both edges is not enough: an enable followed by a disable
    // inside the low phase looks fine at each end. Only the changed count gives it away.
    if ((env_.irqs_disabled && !env_.irqs_disabled()) ||
        (env_.irq_enable_count && env_.irq_enable_count() != fall_irq_enables_))
        note_protocol_error("clock low phase not covered by disabled interrupts");
    uint64_t low = now() - fall_ns_;
    // A reset skips end_slot(), so the long pulse does not count as a START. begin_slot() has
    // already run for its falling edge.
    if (low >= kResetLowNs) {
        reset_chip();
        return;
    }
    if (low > kStrobeLowMaxNs)
        note_protocol_error("clock low for " + std::to_string(low) +
                            " ns: neither a strobe nor a reset");
    end_slot();
}

void mcu::set_data_dir(int dir) {
    check_lock("data direction change");
    host_dir_ = dir ? 1 : 0;
}

void mcu::set_data(int level) {
    check_lock("data change");
    host_level_ = level ? 1 : 0;
}

// The device's bit stays readable after the rising edge, because dev_drives_ is cleared only at
// the next falling edge or by a reset. A host that still drives the line reads back its own level.
int mcu::get_data() {
    check_lock("data sample");
    if (host_dir_ == 0) return host_level_;
    if (dev_drives_) return dev_level_;
    return 1;  // C2D is pulled up when nobody drives it
}

// Falling edge: the chip puts its bit on the line when the slot is its own.
void mcu::begin_slot() {
    dev_drives_ = false;
    if (phase_ == phase::wait) {
        // A START with the line released looks like one more WAIT slot, so giving up shows only
        // when the host drives the next slot. After 20 polls the START makes wait_count_ 21, and
        // 20 is recorded. The count must be at least 1, since a host driving in the very first
        // WAIT slot has not sent a START; end_slot() reports that one as a breach.
        if (host_dir_ == 0 && wait_count_ >= 1) {
            // The host gave up waiting: the slot before this one was its new frame's START,
            // and this is the first instruction bit.
            cur_.wait_samples = wait_count_ - 1;
            cur_.abandoned = true;
            events_.push_back(event{false, cur_});
            cur_ = frame{};
            phase_ = phase::ins;
            bit_ = 0;
            ins_ = 0;
            // The phase is now ins, so the rising edge of this same pulse samples the first
            // instruction bit.
            return;
        }
        ++wait_count_;
        cur_.wait_samples = wait_count_;
        // With a limit of 2, two data writes complete and the WAIT of the third stays low, as does
        // that of any data read after them.
        bool hung = cfg_.hang_after_data_writes != kNever &&
                    data_writes_done_ >= cfg_.hang_after_data_writes;
        wait_ready_ = !hung && cfg_.wait_ready_after != kNever &&
                      wait_count_ >= cfg_.wait_ready_after;
        dev_drives_ = true;
        dev_level_ = wait_ready_ ? 1 : 0;
    } else if (phase_ == phase::dev_bits) {
        dev_drives_ = true;
        dev_level_ = (out_byte_ >> bit_) & 1;
    }
}

// Rising edge: the chip samples the host's bit and moves to the next slot.
void mcu::end_slot() {
    // A released line is sampled as 1 because of the pull-up.
    int sample = host_dir_ == 0 ? host_level_ : 1;
    // These checks need the phase this slot belongs to, so they must come before the switch below
    // moves on.
    if (device_slot() && host_dir_ == 0)
        note_protocol_error(std::string("host drives C2D during a device slot of ") +
                            kind_name(cur_.kind));
    else if (host_slot() && host_dir_ == 1)
        note_protocol_error("host slot with C2D released");
    else if ((phase_ == phase::idle || phase_ == phase::stop) && host_dir_ == 0)
        note_protocol_error(phase_ == phase::idle ? "host drives C2D during START"
                                                  : "host drives C2D during STOP");

    switch (phase_) {
    case phase::idle:
        cur_ = frame{};
        phase_ = phase::ins;
        bit_ = 0;
        ins_ = 0;
        break;
    case phase::ins:
        // Bits arrive lowest first: a 1 followed by a 0 gives ins_ = 1, a data write.
        ins_ |= unsigned(sample) << bit_;
        if (++bit_ < 2) break;
        start_frame_ins();
        break;
    case phase::length:
        length_bits_ |= unsigned(sample) << bit_;
        if (++bit_ < 2) break;
        // The error is only recorded; the frame goes on as if one byte had been asked for.
        if (length_bits_ != 0) note_protocol_error("LENGTH other than one byte");
        bit_ = 0;
        shift_ = 0;
        wait_count_ = 0;
        // A write sends its byte before WAIT, while a read has to wait before the device can
        // answer.
        phase_ = cur_.kind == frame_kind::data_write ? phase::host_bits : phase::wait;
        break;
    case phase::host_bits:
        shift_ |= uint8_t(sample << bit_);
        if (++bit_ < 8) break;
        finish_host_byte();
        break;
    case phase::dev_bits:
        if (++bit_ < 8) break;
        cur_.value = out_byte_;
        phase_ = phase::stop;
        break;
    case phase::wait:
        // A low WAIT sample keeps the phase, so the host may poll as often as it likes. The slot
        // that showed the high level is the last WAIT slot.
        if (wait_ready_) finish_wait();
        break;
    case phase::stop:
        cur_.stopped = true;
        events_.push_back(event{false, cur_});
        phase_ = phase::idle;
        break;
    }
}

void mcu::start_frame_ins() {
    bit_ = 0;
    shift_ = 0;
    length_bits_ = 0;
    switch (ins_) {
    case 3:
        cur_.kind = frame_kind::address_write;
        phase_ = phase::host_bits;
        break;
    case 2:
        cur_.kind = frame_kind::address_read;
        // The status is taken once, before its first bit goes out, so all eight bits belong to the
        // same moment and the frame counts as one status read.
        out_byte_ = read_status();
        phase_ = phase::dev_bits;
        break;
    case 1:
        cur_.kind = frame_kind::data_write;
        phase_ = phase::length;
        break;
    default:
        cur_.kind = frame_kind::data_read;
        phase_ = phase::length;
        break;
    }
}

void mcu::finish_host_byte() {
    cur_.value = shift_;
    if (cur_.kind == frame_kind::address_write) {
        // The address takes effect with its eighth bit, without waiting for STOP.
        address_ = shift_;
        phase_ = phase::stop;
    } else {
        wait_count_ = 0;
        phase_ = phase::wait;
    }
}

void mcu::finish_wait() {
    if (cur_.kind == frame_kind::data_write) {
        ++data_writes_done_;
        // The register changes only now that WAIT has completed, so a data write abandoned in WAIT
        // has no effect on it.
        write_register(cur_.value);
        phase_ = phase::stop;
    } else {
        // Reading FPDAT consumes the pending byte here, before the host has clocked out a single
        // bit of it.
        out_byte_ = read_register();
        bit_ = 0;
        phase_ = phase::dev_bits;
    }
}

// Flash contents, address_ and data_writes_done_ survive, so a chip configured to hang after some
// number of writes still hangs after a reset.
void mcu::reset_chip() {
    ++resets_;
    events_.push_back(event{true, frame{}});
    phase_ = phase::idle;
    dev_drives_ = false;
    unlocked_ = false;
    fpctl_stage_ = 0;
    fp_ = fp_phase::command;
    busy_ = false;
    out_pending_ = false;
}

uint8_t mcu::read_status() {
    ++status_reads_;
    uint8_t s = 0;
    // The read that finds the countdown at 0 clears busy_ and goes on to the output check. With
    // busy_reads = 0, one status read is still needed before the chip counts as free.
    if (busy_) {
        if (busy_left_ > 0) {
            // kNever is left alone, so the bit stays set for good instead of slowly counting down.
            if (busy_left_ != kNever) --busy_left_;
            s |= kStatusInBusy;
        } else {
            busy_ = false;
        }
    }
    if (!busy_ && out_pending_) {
        if (ready_left_ > 0) {
            if (ready_left_ != kNever) --ready_left_;
        } else {
            s |= kStatusOutReady;
            out_seen_ = true;
        }
    }
    return s;
}

void mcu::mark_busy() {
    busy_ = true;
    busy_left_ = cfg_.busy_reads;
}

void mcu::set_output(uint8_t byte) {
    out_pending_ = true;
    // Each new byte needs its own status read showing OutReady before FPDAT may be read without a
    // note.
    out_seen_ = false;
    ready_left_ = cfg_.ready_reads;
    out_value_ = byte;
}

uint8_t mcu::read_register() {
    switch (address_) {
    case kRegDevId: return cfg_.dev_id;
    case kRegRevId: return cfg_.rev_id;
    case kRegFpdat: return read_fpdat();
    default:
        notes_.push_back("read of unmodelled register " + std::to_string(address_));
        return 0;
    }
}

void mcu::write_register(uint8_t value) {
    switch (address_) {
    case kRegFpctl:
        // The two unlock values must be consecutive FPCTL writes. A repeated 0x02 restarts the
        // sequence, so 0x02, 0x02, 0x01 still unlocks, while another value in between does not.
        if (fpctl_stage_ == 1 && value == 0x01) {
            unlocked_ = true;
            fp_ = fp_phase::command;
            fpctl_stage_ = 0;
        } else {
            fpctl_stage_ = value == 0x02 ? 1 : 0;
        }
        break;
    case kRegFpdat:
        write_fpdat(value);
        break;
    default:
        notes_.push_back("write to register " + std::to_string(address_));
        break;
    }
}

void mcu::write_fpdat(uint8_t v) {
    if (!unlocked_) {
        notes_.push_back("FPDAT written while flash programming is locked");
        return;
    }
    // A byte written before the chip has taken the previous one (InBusy not yet seen clear)
    // is lost on a real chip; here it is noted and still taken, so tests see the slip.
    if (busy_) notes_.push_back("FPDAT written while InBusy was not yet seen clear");
    mark_busy();
    switch (fp_) {
    case fp_phase::response:
    // The byte is then taken as a new command, and whatever the chip was about to send is
    // discarded.
    case fp_phase::read_data:
        notes_.push_back("FPDAT written while the chip has bytes to send");
        [[fallthrough]];
    case fp_phase::command:
        out_pending_ = false;
        fp_cmd_ = v;
        if (v == kCmdBlockRead || v == kCmdBlockWrite || v == kCmdDeviceErase) {
            set_output(cfg_.command_response);
            // An accepted command goes no further until the host reads the response; read_fpdat()
            // makes that step.
            fp_ = cfg_.command_response == kRespOk ? fp_phase::response : fp_phase::command;
        } else {
            set_output(kRespInvalid);
            fp_ = fp_phase::command;
        }
        break;
    case fp_phase::erase_arm:
        // A wrong byte ends the erase with the flash untouched and queues no response, so OutReady
        // does not set.
        if (v != kEraseArm[arm_stage_]) {
            notes_.push_back("wrong erase arming byte");
            fp_ = fp_phase::command;
            break;
        }
        if (++arm_stage_ == 3) {
            for (uint8_t& b : flash_) b = 0xff;
            set_output(kRespOk);
            fp_ = fp_phase::command;
        }
        break;
    case fp_phase::addr_hi:
        fp_addr_ = uint32_t(v) << 8;
        fp_ = fp_phase::addr_lo;
        break;
    case fp_phase::addr_lo:
        fp_addr_ |= v;
        fp_ = fp_phase::length;
        break;
    case fp_phase::length:
        fp_len_ = v ? v : 256;  // a length byte of 0 stands for 256
        fp_done_ = 0;
        // With 16384 bytes of flash, address 16382 and length 2 just fit; address 16383 gives
        // 16385 and is refused.
        if (fp_addr_ + fp_len_ > flash_.size()) {
            set_output(kRespInvalid);
            fp_ = fp_phase::command;
        } else {
            set_output(kRespOk);
            fp_ = fp_cmd_ == kCmdBlockWrite ? fp_phase::write_data : fp_phase::read_data;
            // The block's own bytes follow once the host has taken the response.
            fp_done_ = ~0u;
        }
        break;
    case fp_phase::write_data:
        if (fp_done_ == ~0u) {
            notes_.push_back("block data written before the response was read");
            fp_done_ = 0;
        }
        flash_[fp_addr_ + fp_done_] &= v;  // programming can only clear bits
        if (++fp_done_ == fp_len_) {
            set_output(kRespOk);
            fp_ = fp_phase::command;
        }
        break;
    }
}

uint8_t mcu::read_fpdat() {
    if (!unlocked_) {
        notes_.push_back("FPDAT read while flash programming is locked");
        return 0;
    }
    if (!out_pending_) {
        notes_.push_back("FPDAT read with no byte to send");
        return out_value_;
    }
    if (!out_seen_) notes_.push_back("FPDAT read before OutReady was seen");
    // Saved first, because set_output() below overwrites out_value_ with the next byte.
    uint8_t v = out_value_;
    out_pending_ = false;
    switch (fp_) {
    case fp_phase::response:
        arm_stage_ = 0;
        fp_ = fp_cmd_ == kCmdDeviceErase ? fp_phase::erase_arm : fp_phase::addr_hi;
        break;
    case fp_phase::write_data:
        if (fp_done_ == ~0u) fp_done_ = 0;
        break;
    case fp_phase::read_data:
        // Each read queues the next byte. For a length of 2, taking the response queues byte 0,
        // taking byte 0 queues byte 1, and taking byte 1 brings fp_done_ to 2 and ends the
        // command.
        fp_done_ = fp_done_ == ~0u ? 0 : fp_done_ + 1;
        if (fp_done_ < fp_len_)
            set_output(flash_[fp_addr_ + fp_done_]);
        else
            fp_ = fp_phase::command;
        break;
    default:
        break;
    }
    return v;
}

}  // namespace c2model
