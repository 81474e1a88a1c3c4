// Core of the stand-in kernel: simulated processors and their interrupt state, per-CPU
// memory, the log, the trace of operations, rule checks for locks, and the build-support
// symbols that every module imports.

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "irq_lines.h"
#include "orvex/module.h"
#include "orvex/mutex.h"
#include "orvex/percpu.h"
#include "orvex/spinlock.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/kernel_state.h"

namespace kernel {

// The exported lock, interrupt and log functions all work on one process-wide sim_state, while the
// current processor number is kept per host thread. Taking a lock or disabling interrupts marks
// that state, and might_sleep reads the marks to judge calls that may block. A broken rule is
// recorded through record_fault and execution continues, so a test learns of it from faults() or,
// at its end, check_idle(). Enabling interrupts runs pending handlers at once, which is why locks
// are released before that step. reset() returns the shared state to its start between tests.
sim_state& state() {
    static sim_state s;
    return s;
}

// The reference lets set_cpu and reset assign through it; both change only the calling thread's
// number.
unsigned int& this_thread_cpu() {
    thread_local unsigned int cpu = 0;
    return cpu;
}

namespace {

// Per-CPU areas: one block per simulated processor, the first one is the "template" address
// range that per-CPU pointers point into.
constexpr std::size_t PERCPU_AREA = 1 << 20;
std::uint8_t* percpu_base = nullptr;
// Next free offset within a block. It only grows until no allocation is live, then goes back to 0.
std::size_t percpu_used = 0;
std::map<std::size_t, std::size_t> percpu_live;  // offset -> size

// Maps the blocks once and keeps them. With 1 MiB blocks, processor 2's copy of a variable lies
// 0x200000 bytes above the template address.
void percpu_setup() {
    if (percpu_base) return;
    void* p = mmap(nullptr, PERCPU_AREA * SIM_CPUS, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    percpu_base = static_cast<std::uint8_t*>(p);
    for (unsigned c = 0; c < SIM_CPUS; ++c) __per_cpu_offset[c] = c * PERCPU_AREA;
}

}  // namespace

// Leaves the echo setting and live per-CPU allocations as they are.
void reset() {
    sim_state& s = state();
    // The buffers must be released before the list is cleared, as the list holds the pointers
    // needed to do it.
    for (auto* skb : s.freed_skbs) skb_release_memory(skb);
    s.freed_skbs.clear();
    netdev_reset();
    s.log.clear();
    s.trace.clear();
    s.faults.clear();
    this_thread_cpu() = 0;
    // Written directly instead of through pv_irq_enable, so no pending interrupt handler runs
    // halfway through the reset.
    for (auto& d : s.irq_disabled) d = false;
    for (auto& d : s.spin_depth) d = 0;
    s.held_spinlocks.clear();
    s.held_mutexes.clear();
    s.rtnl_held = false;
    s.fail_register_nth = 0;
    s.fail_register_error = 0;
    s.fail_alloc_nth = 0;
    s.fail_link_register_error = 0;
    s.random_queue.clear();
    s.random_state = 0x2545f4914f6cdd1dull;
    s.skb_stamps.clear();
    s.skb_clones.clear();
    percpu_setup();
    // Rewinding while something is live would hand out memory that is still in use.
    if (percpu_live.empty()) percpu_used = 0;
}

void set_cpu(unsigned int cpu) {
    // The number indexes the per-processor arrays, so a bad one is recorded and the old processor
    // stays current.
    if (cpu >= SIM_CPUS) {
        record_fault("set_cpu: no processor " + std::to_string(cpu));
        return;
    }
    this_thread_cpu() = cpu;
}
unsigned int current_cpu() { return this_thread_cpu(); }
bool irqs_disabled(unsigned int cpu) { return cpu < SIM_CPUS && state().irq_disabled[cpu]; }

const std::string& log() { return state().log; }
void clear_log() { state().log.clear(); }
std::string log_for_display(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A level marker is the byte 1 plus one character: "\x01" "3" "text" is shown as
        // "<3>text". A marker byte at the very end has no partner and is copied unchanged.
        if (text[i] == '\x01' && i + 1 < text.size()) {
            out += '<';
            out += text[++i];
            out += '>';
        } else {
            out += text[i];
        }
    }
    return out;
}

// The stored log keeps the raw level bytes; only the echoed copy is made readable.
void log_append(const std::string& text) {
    state().log += text;
    if (state().echo) {
        std::fputs(log_for_display(text).c_str(), stdout);
        std::fflush(stdout);
    }
}
void set_log_echo(bool on) { state().echo = on; }

const std::vector<std::string>& trace() { return state().trace; }
void clear_trace() { state().trace.clear(); }
void trace_event(const std::string& event) { state().trace.push_back(event); }

const std::vector<std::string>& faults() { return state().faults; }
void record_fault(const std::string& what) {
    state().faults.push_back(what);
    if (state().echo) std::fprintf(stderr, "kernel fault: %s\n", what.c_str());
}

// Adds leftovers to the faults already recorded and returns the whole list, so a second call with
// the same lock still held records it again.
const std::vector<std::string>& check_idle() {
    sim_state& s = state();
    for (const auto& [lock, cpu] : s.held_spinlocks)
        record_fault("spinlock " + hex_ptr(lock) + " still held on cpu " + std::to_string(cpu));
    for (const auto* m : s.held_mutexes)
        record_fault(std::string("mutex ") + (m->name ? m->name : hex_ptr(m)) + " still held");
    if (s.rtnl_held) record_fault("rtnl_lock still held");
    for (unsigned c = 0; c < SIM_CPUS; ++c)
        if (s.irq_disabled[c]) record_fault("interrupts left disabled on cpu " + std::to_string(c));
    return s.faults;
}

// Looks only at the current processor. Inside a _raw_spin_lock_irqsave section both conditions
// hold, so one mutex_lock there records two faults and still goes on to take the mutex.
void might_sleep(const char* where) {
    sim_state& s = state();
    if (s.spin_depth[this_thread_cpu()] > 0)
        record_fault(std::string(where) + " may sleep but a spinlock is held");
    if (s.irq_disabled[this_thread_cpu()])
        record_fault(std::string(where) + " may sleep but interrupts are disabled");
}

bool rtnl_is_held() { return state().rtnl_held; }

void fail_register_netdevice(int nth, int error) {
    state().fail_register_nth = nth;
    state().fail_register_error = error;
}
void fail_alloc_netdev(int nth) { state().fail_alloc_nth = nth; }
void fail_link_register(int error) { state().fail_link_register_error = error; }

void queue_random_bytes(const std::vector<std::uint8_t>& bytes) {
    auto& q = state().random_queue;
    q.insert(q.end(), bytes.begin(), bytes.end());
}

// Hands out space from the template block and returns null when it is full. The caller reaches
// processor c's copy by adding __per_cpu_offset[c].
void* percpu_alloc(std::size_t size) {
    percpu_setup();
    // Rounds up to a multiple of 64: 100 becomes 163 & ~63 = 128.
    std::size_t aligned = (size + 63) & ~std::size_t{63};
    if (percpu_used + aligned > PERCPU_AREA) return nullptr;
    std::size_t off = percpu_used;
    percpu_used += aligned;
    percpu_live[off] = aligned;
    // Space is reused after a rewind, so every processor's copy has to be cleared here.
    for (unsigned c = 0; c < SIM_CPUS; ++c) std::memset(percpu_base + c * PERCPU_AREA + off, 0, aligned);
    return percpu_base + off;
}

void percpu_free(void* p) {
    if (!p) return;
    // Only the exact address percpu_alloc returned gives an offset found in the map.
    std::size_t off = static_cast<std::uint8_t*>(p) - percpu_base;
    if (!percpu_live.erase(off)) record_fault("percpu_free of memory not allocated: " + hex_ptr(p));
    // With blocks of 128 and 64 bytes live, freeing one leaves percpu_used at 192; freeing the
    // other makes it 0.
    if (percpu_live.empty()) percpu_used = 0;
}

std::string hex_ptr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace kernel

using kernel::record_fault;
using kernel::state;
using kernel::this_thread_cpu;

// ---- exports: build support ----------------------------------------------------------------
extern "C" {

// Read by module code as %gs:__ref_stack_chk_guard; GS base is 0 in a host process.
unsigned long __ref_stack_chk_guard = 0x5f3759df9e3779b9ul;

// Must not return, because the calling frame can no longer be relied on.
[[noreturn]] void kernel_stack_chk_fail() {
    std::fprintf(stderr, "kernel: stack protector: module stack corrupted\n");
    std::abort();
}

[[noreturn]] void BUG_func() {
    std::fprintf(stderr, "kernel: BUG in module code\n");
    std::abort();
}

// Zero until percpu_setup fills the first SIM_CPUS entries.
unsigned long __per_cpu_offset[NR_CPUS];

unsigned int debug_smp_processor_id(void) { return this_thread_cpu(); }

// No task switch takes place; the call only checks the sleeping rule and leaves a trace entry.
void __SCT__cond_resched(void) {
    kernel::might_sleep("cond_resched");
    kernel::trace_event("cond_resched");
}

int __preempt_count = 0;
void preempt_count_sub(int val) { __preempt_count -= val; }
void __SCT__preempt_schedule(void) {}

// ---- local interrupt state ---------------------------------------------------------------

static unsigned long pv_save_fl() { return state().irq_disabled[this_thread_cpu()] ? 0 : X86_EFLAGS_IF; }
static void pv_irq_disable() { state().irq_disabled[this_thread_cpu()] = true; }
static void pv_irq_enable() {
    bool was_disabled = state().irq_disabled[this_thread_cpu()];
    // Has to be cleared before delivery, since deliver() returns at once while local interrupts
    // are disabled.
    state().irq_disabled[this_thread_cpu()] = false;
    // An interrupt that came in meanwhile is taken as soon as the processor allows it.
    if (was_disabled) kernel::irq_deliver_pending();
}

// deliver() disables and enables interrupts around a handler through this table.
pv_ops_table pv_ops = {{}, {pv_save_fl, pv_irq_disable, pv_irq_enable}};

// ---- spinlocks -------------------------------------------------------------------------------

void _raw_spin_lock(spinlock_t* lock) {
    auto& s = state();
    if (lock->raw) {
        // Only one thread runs module code: a held lock can never be released while we spin.
        record_fault("spinlock " + kernel::hex_ptr(lock) + " taken while already held (deadlock)");
        // Nothing is counted for the second take, so the first unlock frees the lock and a second
        // unlock is a fault too.
        return;
    }
    lock->raw = 1;
    // The processor is remembered so that unlock lowers the right depth even if set_cpu was called
    // in between.
    s.held_spinlocks[lock] = this_thread_cpu();
    s.spin_depth[this_thread_cpu()]++;
}

void _raw_spin_unlock(spinlock_t* lock) {
    auto& s = state();
    auto it = s.held_spinlocks.find(lock);
    if (!lock->raw || it == s.held_spinlocks.end()) {
        record_fault("spinlock " + kernel::hex_ptr(lock) + " released while not held");
        return;
    }
    // Recorded as a fault, but the release still goes through.
    if (it->second != this_thread_cpu()) record_fault("spinlock released on another processor than it was taken");
    s.spin_depth[it->second]--;
    s.held_spinlocks.erase(it);
    lock->raw = 0;
}

// The flags are read before disabling, so nesting works: the outer call returns X86_EFLAGS_IF, the
// inner one 0, and only the outer restore enables interrupts again.
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock) {
    unsigned long flags = pv_save_fl();
    pv_irq_disable();
    _raw_spin_lock(lock);
    return flags;
}

void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    // Unlock comes first because enabling may run a handler immediately, and one that takes this
    // lock would find it held.
    _raw_spin_unlock(lock);
    if (flags & X86_EFLAGS_IF) pv_irq_enable();
}

void _raw_spin_lock_irq(spinlock_t* lock) {
    pv_irq_disable();
    _raw_spin_lock(lock);
}

// Enables interrupts whatever their state was before the lock, so it suits only callers that had
// them enabled.
void _raw_spin_unlock_irq(spinlock_t* lock) {
    _raw_spin_unlock(lock);
    pv_irq_enable();
}

// ---- mutexes and the link-configuration lock ---------------------------------------------

void __mutex_init(mutex* lock, const char* name, lock_class_key* key) {
    lock->owner = 0;
    lock->wait_lock = 0;
    lock->depth = 0;
    // Only the pointer is kept, so the name must outlive the mutex.
    lock->name = name;
    lock->key = key;
}

void mutex_lock(mutex* lock) {
    kernel::might_sleep("mutex_lock");
    if (lock->owner) {
        record_fault(std::string("mutex ") + (lock->name ? lock->name : "?") + " taken while already held (deadlock)");
        return;
    }
    // The added 1 keeps the owner nonzero on processor 0, as zero means unlocked.
    lock->owner = 1 + this_thread_cpu();
    state().held_mutexes.insert(lock);
}

void mutex_unlock(mutex* lock) {
    // The erase also does the removal, and is reached only when an owner is set.
    if (!lock->owner || !state().held_mutexes.erase(lock)) {
        record_fault(std::string("mutex ") + (lock->name ? lock->name : "?") + " released while not held");
        return;
    }
    lock->owner = 0;
}

void rtnl_lock(void) {
    kernel::might_sleep("rtnl_lock");
    // Traced before the check, so a refused attempt shows up in the trace as well.
    kernel::trace_event("rtnl_lock");
    if (state().rtnl_held) {
        record_fault("rtnl_lock taken while already held (deadlock)");
        return;
    }
    state().rtnl_held = true;
}

void rtnl_unlock(void) {
    kernel::trace_event("rtnl_unlock");
    if (!state().rtnl_held) {
        record_fault("rtnl_unlock without rtnl_lock");
        return;
    }
    state().rtnl_held = false;
}

// ---- printing and text -----------------------------------------------------------------------

static void vlog(const char* prefix, const char* fmt, va_list ap) {
    // Text beyond 1023 characters is cut off.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    kernel::log_append(std::string(prefix) + buf);
}

int _printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kernel::log_append(buf);
    // The length of the full text, even if the log got less: 1500 characters are logged as 1023
    // but return 1500.
    return n;
}

// There is no size limit, so the caller's buffer must hold the whole result and its terminator.
int kernel_sprintf(char* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

int kernel_sscanf(const char* in, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsscanf(in, fmt, ap);
    va_end(ap);
    return n;
}

// With size 4, "abc" is copied and returns 3, while "abcdef" leaves "abc" and returns -E2BIG. Size
// 0 writes nothing.
long sized_strscpy(char* dst, const char* src, std::size_t size) {
    if (size == 0) return -E2BIG;
    // Reads at most size bytes, so a longer source need not be terminated within them.
    std::size_t len = strnlen(src, size);
    if (len == size) {
        std::memcpy(dst, src, size - 1);
        dst[size - 1] = 0;
        return -E2BIG;
    }
    std::memcpy(dst, src, len + 1);
    return static_cast<long>(len);
}

void* kernel_memset(void* d, int c, std::size_t n) { return std::memset(d, c, n); }
void* kernel_memcpy(void* d, const void* s, std::size_t n) { return std::memcpy(d, s, n); }
void* kernel_memmove(void* d, const void* s, std::size_t n) { return std::memmove(d, s, n); }
int kernel_memcmp(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n); }
std::size_t kernel_strlen(const char* s) { return std::strlen(s); }

// Device-prefixed messages: level bytes, then "<device name>: ".
static void netdev_log(const char* level, const net_device* dev, const char* fmt, va_list ap) {
    std::string prefix = std::string(level) + (dev ? dev->name : "(no device)") + ": ";
    vlog(prefix.c_str(), fmt, ap);
}
// Each printer is a variadic function of its own, so it must start and end the argument list
// around the shared netdev_log.
#define NETDEV_PRINTER(fn, level)                             \
    void fn(const net_device* dev, const char* fmt, ...) {   \
        va_list ap;                                           \
        va_start(ap, fmt);                                    \
        netdev_log(level, dev, fmt, ap);                      \
        va_end(ap);                                           \
    }
NETDEV_PRINTER(netdev_err, KERN_ERR)
NETDEV_PRINTER(netdev_warn, KERN_WARNING)
NETDEV_PRINTER(netdev_notice, KERN_NOTICE)
NETDEV_PRINTER(netdev_info, KERN_INFO)

// ---- module parameters ---------------------------------------------------------------------

// Accepts what the kernel's integer parser accepts: optional sign, decimal, 0x hex or 0 octal,
// one trailing newline, nothing else, and a value in range.
static int param_set_int(const char* val, const kernel_param* kp) {
    if (!val || !*val) return -EINVAL;
    std::string text(val);
    if (text.back() == '\n') text.pop_back();
    // A lone newline is empty by now, and text[0] below needs a character to look at.
    if (text.empty()) return -EINVAL;
    char* end = nullptr;
    // strtoll sets errno only on failure, so an older value would look like a range error.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // strtoll skips leading spaces, hence the separate test. "5\n\n" fails on the newline left
    // over, "-" because nothing was converted.
    if (*end != 0 || std::isspace(static_cast<unsigned char>(text[0]))) return -EINVAL;
    // long long is wider than int, so 2147483648 parses without ERANGE and is caught by the
    // comparison. The parameter keeps its old value on every error.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -ERANGE;
    *static_cast<int*>(kp->arg) = static_cast<int>(v);
    return 0;
}

// Writes at most 13 bytes, terminator included, as for "-2147483648\n".
static int param_get_int(char* buffer, const kernel_param* kp) {
    return std::sprintf(buffer, "%d\n", *static_cast<int*>(kp->arg));
}

const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

}  // extern "C"
