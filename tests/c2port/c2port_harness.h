// Test bench for the C2 port core: loads the `core` module file into the stand-in kernel,
// registers ports whose line callbacks reach a C2 microcontroller model, and records every
// callback as a compact wire trace.
//
// Wire trace tokens, separated by blanks:
//   P       a well-formed clock pulse: clock low with interrupts off, high again 1 us later
//           with interrupts still off and not re-enabled in between, then interrupts on;
//           and at least 1 us of high clock since the previous pulse
//   C0 C1   a clock edge that is not part of a well-formed pulse
//   d0 d1   data line driven low/high        D0 D1   data direction: drive / release
//   g0 g1   data line sampled (the value read)
//   A0 A1   the pin driver's set_access
#pragma once

#include "modules/c2port/c2port.h"
#include "platform/kernel/host/device_model.h"

#include <memory>
#include <string>
#include <vector>

#include "tests/c2port/c2_mcu_model.h"

namespace c2test {

// Typed entry points of the loaded module.
struct core_api {
    c2port_device* (*reg)(const char* name, c2port_pin_ops* ops);
    void (*unreg)(c2port_device* dev);
    void (*write_ar)(c2port_device* dev, u8 addr);
    void (*read_ar)(c2port_device* dev, u8* addr);
    int (*write_dr)(c2port_device* dev, u8 data);
    int (*read_dr)(c2port_device* dev, u8* data);
};

// One port: its operations record, the chip behind it and the trace of its lines.
class port {
public:
    port(c2model::config cfg, u16 block_size, u16 blocks_num);
    ~port();
    port(const port&) = delete;
    port& operator=(const port&) = delete;

    c2port_pin_ops ops{};
    c2port_device* dev = nullptr;  // set once registered
    c2model::mcu chip;

    // The wire trace since the last clear, as tokens.
    std::string wire() const;
    void clear_wire();
    // Clock pulses since the last clear (well-formed or not).
    unsigned pulses() const;
    // Off: only pulses are counted (long flash transfers would make huge traces).
    bool record = true;

    // What the callbacks record.
    void on_clock(int level);
    void on_data_dir(int dir);
    void on_data(int level);
    int on_get();
    void on_access(int on);

    bool lock_held() const;

private:
    void token(const std::string& t);
    std::vector<std::string> tokens_;
    bool low_ok_ = false;     // the current low phase began well
    bool low_pending_ = false;
    unsigned pulses_ = 0;
    uint64_t low_at_ = 0;     // ns
    uint64_t high_at_ = 0;    // ns of the last rising edge
    uint64_t enables_at_low_ = 0;
    bool had_pulse_ = false;
};

// Local interrupt enables since the bench started (pv_ops is wrapped to count them).
uint64_t irq_enables();
uint64_t now_ns();

// The bench: stand-in kernel reset, `core` loaded, ports registered through the module.
class bench {
public:
    bench();
    ~bench();
    bench(const bench&) = delete;
    bench& operator=(const bench&) = delete;

    bool loaded() const { return api.reg != nullptr; }
    const std::string& load_message() const { return load_message_; }

    // Registers a port with a model chip; returns null (and keeps the error) on failure.
    port* add_port(const char* name, u16 block_size = 512, u16 blocks_num = 32,
                   c2model::config cfg = {});
    // Unregisters through the module and forgets the port.
    void remove_port(port* p);

    core_api api{};
    int last_error = 0;
    std::vector<std::unique_ptr<port>> ports;

private:
    std::string load_message_;
};

// Path of a module file built beside the tests.
std::string module_path(const std::string& name);

// Attribute access on a port's class device.
long read_attr(const std::string& dev, const std::string& file, std::string& out);
long write_attr(const std::string& dev, const std::string& file, const std::string& text);

// Every line of the kernel log, level bytes removed.
std::vector<std::string> log_lines();

}  // namespace c2test
