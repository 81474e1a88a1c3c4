// A C2 microcontroller as seen from its two pins: C2CK (clock) and C2D (bidirectional data).
//
// The model decodes the wire one bit slot at a time, on the clock edges, exactly as the chip
// does: the device samples the host's data bit on the rising edge of a host slot and puts its
// own bit on the line at the falling edge of a device slot, so a host that reads "pulse, then
// sample" sees it. A clock low phase of 20 microseconds or more is a reset.
//
// Behind the frames sit the registers a programmer reaches: device ID (0x00), revision ID
// (0x01), the flash programming control register FPCTL (0x02) with its unlock sequence, and the
// flash programming data register FPDAT (0xB4) with the erase, block-write and block-read
// commands. The flash reads 0xff when erased and programming can only clear bits, so a block
// written without an erase shows.
//
// The model also watches the host's discipline and records each breach as a protocol error:
// the host driving C2D in a slot that belongs to the device (or leaving it released in its own
// slot), a clock low phase not covered by disabled interrupts, and wire traffic while the
// port's lock is not held. It learns about time, interrupts and the lock through `env`.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace c2model {

inline constexpr unsigned kNever = std::numeric_limits<unsigned>::max();

// C2 registers and flash-programming values, as the chip defines them.
inline constexpr uint8_t kRegDevId = 0x00;
inline constexpr uint8_t kRegRevId = 0x01;
inline constexpr uint8_t kRegFpctl = 0x02;
inline constexpr uint8_t kRegFpdat = 0xB4;
inline constexpr uint8_t kStatusInBusy = 0x02;
inline constexpr uint8_t kStatusOutReady = 0x01;
inline constexpr uint8_t kCmdBlockRead = 0x06;
inline constexpr uint8_t kCmdBlockWrite = 0x07;
inline constexpr uint8_t kCmdDeviceErase = 0x03;
inline constexpr uint8_t kRespOk = 0x0D;
// Answer to a command the chip does not know, or to a block beyond its flash.
inline constexpr uint8_t kRespInvalid = 0x02;

// What the model needs to know about its surroundings. Every member is optional: a missing
// probe disables the check that needs it (time defaults to a clock that never advances).
struct env {
    std::function<uint64_t()> now_ns;            // virtual time
    std::function<bool()> irqs_disabled;         // local interrupts off on this CPU?
    std::function<uint64_t()> irq_enable_count;  // bumps on every local enable
    std::function<bool()> port_lock_held;        // port's mutex held by the caller?
};

struct config {
    uint8_t dev_id = 0x0f;
    uint8_t rev_id = 0x02;
    uint32_t flash_size = 16384;
    // WAIT: the data line reads high from this WAIT sample on (1 = the first); kNever = never.
    unsigned wait_ready_after = 1;
    // After this many completed data writes, every later WAIT stays low (a chip that hangs
    // in the middle of a sequence).
    unsigned hang_after_data_writes = kNever;
    // InBusy reads set for this many status reads after a byte is written to FPDAT.
    unsigned busy_reads = 0;
    // OutReady reads clear for this many status reads (once InBusy is clear) before it sets.
    unsigned ready_reads = 0;
    // Response to a command byte (0x0D accepts it).
    uint8_t command_response = kRespOk;
};

enum class frame_kind { address_write, address_read, data_write, data_read };

// One decoded frame (or reset) as the chip saw it.
struct frame {
    frame_kind kind;
    uint8_t value = 0;          // address or data byte carried by the frame
    unsigned wait_samples = 0;  // WAIT slots of a data frame
    bool stopped = false;       // the STOP slot was seen
    bool abandoned = false;     // the host began a new frame during WAIT
};

struct event {
    bool reset = false;  // a long clock low; `f` is meaningless then
    frame f{};
};

class mcu {
public:
    mcu(config cfg, env e);

    // The pin callbacks, as a pin driver's line operations reach the chip.
    void set_clock(int level);
    void set_data_dir(int dir);  // 0 the host drives C2D, 1 the host releases it
    void set_data(int level);
    int get_data();

    // Observation and set-up for tests.
    const std::vector<event>& events() const { return events_; }
    std::vector<frame> frames() const;  // events without the resets
    const std::vector<std::string>& protocol_errors() const { return errors_; }
    std::vector<uint8_t>& flash() { return flash_; }
    config& cfg() { return cfg_; }
    bool programming_unlocked() const { return unlocked_; }
    unsigned resets() const { return resets_; }
    unsigned status_reads() const { return status_reads_; }
    unsigned data_writes_done() const { return data_writes_done_; }
    // Slip-ups of the host on the register level (locked FPDAT, read with nothing ready...).
    const std::vector<std::string>& device_notes() const { return notes_; }
    void clear_log();

private:
    enum class phase {
        idle,       // next slot is START
        ins,        // two instruction bits
        length,     // two length bits (data frames)
        host_bits,  // eight bits from the host
        dev_bits,   // eight bits from the device
        wait,       // WAIT slots (data frames)
        stop,       // STOP slot
    };
    enum class fp_phase {
        command, response, erase_arm, addr_hi, addr_lo, length, write_data, read_data,
    };

    bool device_slot() const;
    bool host_slot() const;
    void begin_slot();  // falling edge
    void end_slot();    // rising edge
    void note_protocol_error(const std::string& what);
    void check_lock(const char* what);
    void start_frame_ins();
    void finish_host_byte();
    void finish_wait();
    uint8_t read_status();
    uint8_t read_register();
    void write_register(uint8_t value);
    void write_fpdat(uint8_t value);
    uint8_t read_fpdat();
    void set_output(uint8_t byte);
    void mark_busy();
    void reset_chip();
    uint64_t now() const;

    config cfg_;
    env env_;
    std::vector<uint8_t> flash_;
    std::vector<event> events_;
    std::vector<std::string> errors_;
    std::vector<std::string> notes_;

    // Wire state.
    int clock_ = 1;
    int host_dir_ = 1;
    int host_level_ = 1;
    bool dev_drives_ = false;
    int dev_level_ = 1;
    uint64_t fall_ns_ = 0;
    uint64_t fall_irq_enables_ = 0;

    // Frame decoder.
    phase phase_ = phase::idle;
    unsigned bit_ = 0;
    unsigned ins_ = 0;
    unsigned length_bits_ = 0;
    uint8_t shift_ = 0;
    uint8_t out_byte_ = 0;
    unsigned wait_count_ = 0;
    bool wait_ready_ = false;
    frame cur_{};

    // Registers.
    uint8_t address_ = 0;
    bool unlocked_ = false;
    unsigned fpctl_stage_ = 0;
    fp_phase fp_ = fp_phase::command;
    uint8_t fp_cmd_ = 0;
    unsigned arm_stage_ = 0;
    uint32_t fp_addr_ = 0;
    unsigned fp_len_ = 0;
    unsigned fp_done_ = 0;
    bool busy_ = false;
    unsigned busy_left_ = 0;
    bool out_pending_ = false;
    bool out_seen_ = false;  // a status read has shown OutReady for the pending byte
    unsigned ready_left_ = 0;
    uint8_t out_value_ = 0;
    unsigned resets_ = 0;
    unsigned data_writes_done_ = 0;
    unsigned status_reads_ = 0;
};

}  // namespace c2model
