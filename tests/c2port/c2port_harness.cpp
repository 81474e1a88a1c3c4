/*
 * Gives the tests a simulated board: it loads the core module, hands it ports whose pin callbacks
 * drive a microcontroller model, and records the line changes as short tokens. A callback receives
 * only the device, so a map keyed by the address of the port's ops leads back to the port.
 * Interrupt state, a count of interrupt enables and the virtual clock decide whether a clock pulse
 * is recorded as well formed. A bench must exist before ports are added, and it removes them
 * before unloading the module.
 */
#include "tests/c2port/c2port_harness.h"

#include "orvex/spinlock.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"
#include "platform/kernel/host/timer_jiffies.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace c2test {
namespace {

// Keyed by ops and not by device, because port::dev is filled in only after registration returns,
// and a callback made before that must still find its port.
std::map<const c2port_pin_ops*, port*>& port_by_ops() {
    static std::map<const c2port_pin_ops*, port*> m;
    return m;
}

port* owner(c2port_device* dev) {
    auto it = port_by_ops().find(dev->ops);
    if (it == port_by_ops().end()) {
        ADD_FAILURE() << "callback for a port the bench does not know";
        return nullptr;
    }
    return it->second;
}

void cb_set_access(c2port_device* dev, int on) {
    if (port* p = owner(dev)) p->on_access(on);
}
void cb_set_data_dir(c2port_device* dev, int dir) {
    if (port* p = owner(dev)) p->on_data_dir(dir);
}
int cb_get_data(c2port_device* dev) {
    port* p = owner(dev);
    // For an unknown port the line reads high, which a data frame takes as the end of WAIT.
    return p ? p->on_get() : 1;
}
void cb_set_data(c2port_device* dev, int level) {
    if (port* p = owner(dev)) p->on_data(level);
}
void cb_set_clock(c2port_device* dev, int level) {
    if (port* p = owner(dev)) p->on_clock(level);
}

// pv_ops is wrapped so that the bench sees every local interrupt enable.
uint64_t g_enables;
void (*g_kernel_irq_enable)(void);
void counting_irq_enable(void) {
    ++g_enables;
    g_kernel_irq_enable();
}

bool irqs_off() { return kernel::irqs_disabled(kernel::current_cpu()); }

c2model::env model_env(port* p) {
    return c2model::env{now_ns, irqs_off, irq_enables, [p] { return p->lock_held(); }};
}

// F comes from the api member that receives the symbol. The cast checks nothing, so that member's
// type must match the module's function.
template <typename F>
void lookup(kernel::loaded_module* m, const char* name, F& out) {
    out = reinterpret_cast<F>(kernel::module_symbol(m, name));
    EXPECT_NE(reinterpret_cast<void*>(out), nullptr) << name;
}

}  // namespace

uint64_t irq_enables() { return g_enables; }
uint64_t now_ns() { return kernel::virtual_time_us() * 1000; }

// Both the map and the chip's callback keep addresses inside this object, so a port must stay
// where it was built; the bench holds it through a unique_ptr.
port::port(c2model::config cfg, u16 block_size, u16 blocks_num)
    : chip(cfg, model_env(this)) {
    ops = c2port_pin_ops{block_size,  blocks_num,  cb_set_access, cb_set_data_dir,
                         cb_get_data, cb_set_data, cb_set_clock};
    port_by_ops()[&ops] = this;
}

port::~port() { port_by_ops().erase(&ops); }

bool port::lock_held() const { return dev && dev->mutex.owner != 0; }

void port::token(const std::string& t) {
    if (record) tokens_.push_back(t);
}

void port::on_clock(int level) {
    chip.set_clock(level);
    uint64_t t = now_ns();
    if (level == 0) {
        // A pulse begins well when interrupts are off and the clock has been high at least
        // 1 us since the previous pulse.
        low_ok_ = irqs_off() && (!had_pulse_ || t - high_at_ >= 1000);
        low_at_ = t;
        // Comparing this count at the rising edge finds interrupts that were enabled and disabled
        // again during the low phase, which a look at the two edges alone would miss.
        enables_at_low_ = g_enables;
        low_pending_ = true;
        ++pulses_;
        token("C0");
        return;
    }
    if (!low_pending_) {
        token("C1");  // no falling edge before it: the clock was already high
        return;
    }
    low_pending_ = false;
    // Time advances in steps of 1000 ns, so a good low phase is exactly one step. A 25 us phase
    // gives 25000 and is recorded as "C0 C1". A good pulse with another token between its edges
    // keeps its "C0" and does not become "P".
    bool ok = low_ok_ && irqs_off() && g_enables == enables_at_low_ && t - low_at_ == 1000;
    if (ok && record && !tokens_.empty() && tokens_.back() == "C0")
        tokens_.back() = "P";
    else if (!ok)
        token("C1");
    high_at_ = t;
    had_pulse_ = true;
}

void port::on_data_dir(int dir) {
    chip.set_data_dir(dir);
    token(dir ? "D1" : "D0");
}

void port::on_data(int level) {
    chip.set_data(level);
    token(level ? "d1" : "d0");
}

int port::on_get() {
    int v = chip.get_data();
    token(v ? "g1" : "g0");
    return v;
}

void port::on_access(int on) { token(on ? "A1" : "A0"); }

std::string port::wire() const {
    std::string out;
    for (const std::string& t : tokens_) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

// The time of the last rising edge is kept, so the spacing check still covers the first pulse
// after clearing.
void port::clear_wire() {
    tokens_.clear();
    pulses_ = 0;
}

unsigned port::pulses() const { return pulses_; }

bench::bench() {
    kernel::unload_all_modules();
    kernel::reset();
    kernel::device_model_reset();
    kernel::timer_reset();
    // Wrapping a second time would save the wrapper as the kernel's function, and it would then
    // call itself without end.
    if (pv_ops.irq.irq_enable != counting_irq_enable) {
        g_kernel_irq_enable = pv_ops.irq.irq_enable;
        pv_ops.irq.irq_enable = counting_irq_enable;
    }
    kernel::load_result r = kernel::load_module_file(module_path("core"));
    load_message_ = r.message;
    EXPECT_EQ(r.error, 0) << r.message;
    if (r.error) return;
    lookup(r.module, "c2port_device_register", api.reg);
    lookup(r.module, "c2port_device_unregister", api.unreg);
    lookup(r.module, "c2port_write_ar", api.write_ar);
    lookup(r.module, "c2port_read_ar", api.read_ar);
    lookup(r.module, "c2port_write_dr", api.write_dr);
    lookup(r.module, "c2port_read_dr", api.read_dr);
}

// Unregistering runs code of the module, so the ports go before the unload, and the idle check
// comes after both.
bench::~bench() {
    while (!ports.empty()) remove_port(ports.back().get());
    kernel::unload_all_modules();
    EXPECT_TRUE(kernel::check_idle().empty()) << kernel::check_idle().front();
    kernel::device_model_reset();
}

port* bench::add_port(const char* name, u16 block_size, u16 blocks_num, c2model::config cfg) {
    auto p = std::make_unique<port>(cfg, block_size, blocks_num);
    c2port_device* dev = api.reg(name, &p->ops);
    // On failure the unique_ptr destroys the port, which also takes its ops out of the map;
    // last_error keeps the negative errno.
    if (IS_ERR(dev)) {
        last_error = int(PTR_ERR(dev));
        return nullptr;
    }
    last_error = 0;
    p->dev = dev;
    ports.push_back(std::move(p));
    return ports.back().get();
}

void bench::remove_port(port* p) {
    // The core uses the port's ops until it is unregistered, so this precedes the erase, after
    // which p is dangling.
    api.unreg(p->dev);
    for (auto it = ports.begin(); it != ports.end(); ++it)
        if (it->get() == p) {
            ports.erase(it);
            return;
        }
}

std::string module_path(const std::string& name) { return std::string(KMOD_DIR) + "/" + name + ".ko"; }

long read_attr(const std::string& dev, const std::string& file, std::string& out) {
    return kernel::attr_read("c2port", dev, file, out);
}

long write_attr(const std::string& dev, const std::string& file, const std::string& text) {
    return kernel::attr_write("c2port", dev, file, text);
}

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(kernel::log());
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is two characters, the byte 1 and a level digit; lines without it are kept
        // whole.
        if (line.size() >= 2 && line[0] == '\001') line.erase(0, 2);
        out.push_back(line);
    }
    return out;
}

}  // namespace c2test
