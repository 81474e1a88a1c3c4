// The stand-in kernel's own checks that catch module faults: sleeping under a spinlock or with
// interrupts off, locks left held or released twice, packet buffers used after free.

#include <gtest/gtest.h>

#include <functional>

#include "orvex/mutex.h"
#include "orvex/netdevice.h"
#include "orvex/spinlock.h"
#include "platform/kernel/host/kernel_sim.h"

namespace {

// Each case runs a short sequence of lock, interrupt or packet buffer calls against the simulated
// kernel, then asks kernel::check_idle for the recorded faults and looks for the expected text
// among them. The fixture resets the kernel and the shared locks around each case, because some
// cases end with a lock held or interrupts off on purpose. A separate test covers per-processor
// storage by writing as one processor at a time and reading the copies back.
struct check_case {
    const char* what;
    std::function<void()> act;
    // Matched as a substring of a recorded fault, so a case may give just the part of the message
    // that identifies it.
    const char* fault;  // nullptr: no fault
};

spinlock_t lock_a{0}, lock_b{0};
mutex mtx;

const check_case cases[] = {
    {"balanced spinlock", [] { _raw_spin_lock(&lock_a); _raw_spin_unlock(&lock_a); }, nullptr},
    {"sleep under a spinlock",
     [] { _raw_spin_lock(&lock_a); rtnl_lock(); rtnl_unlock(); _raw_spin_unlock(&lock_a); },
     "rtnl_lock may sleep but a spinlock is held"},
    {"sleep with interrupts disabled",
     [] { local_irq_disable(); mutex_lock(&mtx); mutex_unlock(&mtx); local_irq_enable(); },
     "mutex_lock may sleep but interrupts are disabled"},
    {"reschedule under an irqsave lock",
     [] { unsigned long f = _raw_spin_lock_irqsave(&lock_b); cond_resched(); _raw_spin_unlock_irqrestore(&lock_b, f); },
     "cond_resched may sleep but a spinlock is held"},
    {"spinlock left held", [] { _raw_spin_lock(&lock_b); }, "still held"},
    {"interrupts left disabled", [] { _raw_spin_lock_irq(&lock_a); _raw_spin_unlock(&lock_a); }, "interrupts left disabled on cpu 0"},
    {"spinlock released twice", [] { _raw_spin_lock(&lock_a); _raw_spin_unlock(&lock_a); _raw_spin_unlock(&lock_a); }, "released while not held"},
    {"spinlock taken twice", [] { _raw_spin_lock(&lock_a); _raw_spin_lock(&lock_a); _raw_spin_unlock(&lock_a); }, "deadlock"},
    {"mutex left held", [] { __mutex_init(&mtx, "&test->mutex", nullptr); mutex_lock(&mtx); }, "mutex &test->mutex still held"},
    {"rtnl left held", [] { rtnl_lock(); }, "rtnl_lock still held"},
    {"unlink a kind under rtnl",
     [] {
         // Static, so the address handed to rtnl_link_register stays valid after the lambda
         // returns.
         static rtnl_link_ops ops{};
         ops.kind = "check";
         rtnl_link_register(&ops);
         rtnl_lock();
         rtnl_link_unregister(&ops);
         rtnl_unlock();
     },
     "rtnl_link_unregister called with rtnl_lock held"},
    {"packet buffer freed twice",
     [] { sk_buff* s = kernel::skb_make({1, 2, 3}); consume_skb(s); consume_skb(s); }, "used after free"},
    {"packet buffer stamped after free",
     [] { sk_buff* s = kernel::skb_make({1}); consume_skb(s); skb_tstamp_tx(s, nullptr); }, "skb_tstamp_tx: packet buffer used after free"},
};

class KernelChecks : public ::testing::TestWithParam<check_case> {
protected:
    void SetUp() override {
        kernel::reset();
        lock_a.raw = 0;
        lock_b.raw = 0;
        // The "mutex left held" case initialises mtx again under another name, because the fault
        // it expects quotes that name.
        __mutex_init(&mtx, "mtx", nullptr);
    }
    void TearDown() override { kernel::reset(); }
};

TEST_P(KernelChecks, RecordsTheFault) {
    const auto& c = GetParam();
    c.act();
    const auto& faults = kernel::check_idle();
    if (!c.fault) {
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(faults.empty()) << faults.front();
        return;
    }
    ASSERT_FALSE(faults.empty());
    // One matching fault is enough; others recorded beside it do not fail the case.
    bool found = false;
    for (const auto& f : faults) found = found || f.find(c.fault) != std::string::npos;
    EXPECT_TRUE(found) << faults.front();
}

// Test names allow only letters, digits and underscores, so "sleep under a spinlock" becomes
// sleep_under_a_spinlock. Labels must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(Cases, KernelChecks, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(KernelPerCpu, EachProcessorHasItsOwnCopy) {
    kernel::reset();
    auto* p = static_cast<lstats_counters*>(kernel::percpu_alloc(sizeof(lstats_counters)));
    ASSERT_NE(p, nullptr);
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        // this_cpu_ptr follows the processor chosen here. All writes finish before the first read,
        // so if processors 0 and 1 shared a copy, processor 0 would read back at least 11 instead
        // of 10.
        kernel::set_cpu(c);
        this_cpu_ptr(p)->packets = 10 + c;
    }
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) EXPECT_EQ(per_cpu_ptr(p, c)->packets, 10u + c);
    EXPECT_NE(per_cpu_ptr(p, 0), per_cpu_ptr(p, 1));
    kernel::percpu_free(p);
    kernel::reset();
}

}  // namespace
