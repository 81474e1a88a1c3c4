// Internal state of the stand-in kernel, shared by its host sources.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvex/mutex.h"
#include "orvex/netdevice.h"
#include "orvex/spinlock.h"
#include "platform/kernel/host/kernel_sim.h"

namespace kernel {


struct sim_state {
    std::array<bool, SIM_CPUS> irq_disabled{};
    std::array<int, SIM_CPUS> spin_depth{};
    std::map<const spinlock_t*, unsigned int> held_spinlocks;
    std::set<const mutex*> held_mutexes;
    bool rtnl_held = false;

    std::string log;
    bool echo = false;
    std::vector<std::string> trace;
    std::vector<std::string> faults;

    int fail_register_nth = 0;
    int fail_register_error = 0;
    int fail_alloc_nth = 0;
    int fail_link_register_error = 0;

    std::vector<std::uint8_t> random_queue;
    std::uint64_t random_state = 0x2545f4914f6cdd1dull;

    // Transmit may run on several threads at once (one per simulated processor): the packet
    // bookkeeping it touches is guarded.
    std::mutex skb_lock;
    std::vector<sk_buff*> freed_skbs;
    std::map<const sk_buff*, int> skb_stamps;
    std::map<const sk_buff*, int> skb_clones;
};

sim_state& state();
// The simulated processor of the calling thread.
unsigned int& this_thread_cpu();
std::string hex_ptr(const void* p);
void netdev_reset();
void skb_release_memory(sk_buff* skb);
void skb_free(sk_buff* skb, const char* where);
// Destroys every number allocator whose record lies in [begin, begin + size) (the memory of a
// module being unloaded), freeing its table.
void idr_destroy_within(const void* begin, std::size_t size);

}  // namespace kernel
