// Network devices, link kinds and packet buffers of the stand-in kernel.

#include <cstdlib>
#include <cstring>
#include <map>

#include "orvex/netdevice.h"
#include "orvex/random.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/kernel_state.h"

namespace kernel {
namespace {

// Feature the kernel turns on for every new device before its set-up runs.
constexpr u64 DEFAULT_NEW_DEVICE_FEATURES = 1ull << 1;
constexpr unsigned short ARPHRD_ETHER = 1;
constexpr unsigned int ETH_MIN_MTU = 68;
constexpr unsigned char ADDR_SET = 3;

// Marks stored in kernel_state. skb_check_live compares against both, so a buffer carrying neither
// value is reported as not being a packet buffer at all.
constexpr u32 SKB_LIVE = 0x5cb1a11e;
constexpr u32 SKB_FREED = 0xdeadf7ee;

// Bookkeeping kept outside the device structure and reached through kernel_private. It lives from
// alloc_netdev_mqs to release_device. The pattern stays as given, for example "dummy%d", after
// dev->name has received its unit number.
struct device_book {
    bool registered = false;
    std::string pattern;
    std::size_t alloc_size = 0;
};

std::vector<net_device*> registered;           // in registration order
// Holds the caller's pointers, not copies, so an ops structure must stay valid until
// rtnl_link_unregister or netdev_reset drops it.
std::map<std::string, rtnl_link_ops*> kinds;  // link kind registry
int register_calls = 0;
int alloc_calls = 0;

device_book* book(const net_device* dev) { return static_cast<device_book*>(dev->kernel_private); }

std::string dev_label(const net_device* dev) { return dev->name; }

// The smallest unit number not used by a registered device of the same pattern.
bool assign_name(net_device* dev) {
    std::string pattern = book(dev)->pattern;
    auto pos = pattern.find("%d");
    // Without "%d" the name is fixed. alloc_netdev_mqs has already copied it into dev->name, so
    // only a clash with a registered device has to be ruled out.
    if (pos == std::string::npos) {
        for (auto* d : registered)
            if (pattern == d->name) return false;
        return true;
    }
    // With dummy0 and dummy2 registered, "dummy%d" yields dummy1. A candidate that does not fit
    // IFNAMSIZ with its terminator is passed over, so a pattern with a long prefix can end in
    // failure before the unit limit.
    for (int unit = 0; unit < 32768; ++unit) {
        std::string name = pattern.substr(0, pos) + std::to_string(unit) + pattern.substr(pos + 2);
        bool used = false;
        for (auto* d : registered) used = used || name == d->name;
        if (!used && name.size() < IFNAMSIZ) {
            std::memcpy(dev->name, name.c_str(), name.size() + 1);
            return true;
        }
    }
    return false;
}

// Frees the book first, because the fill wipes the kernel_private pointer that leads to it. The
// 0x6b fill makes stale pointers in the structure recognisable to code that still holds dev.
void release_device(net_device* dev) {
    delete book(dev);
    std::free(dev->tx_queues);
    std::memset(dev, 0x6b, sizeof(net_device));
    std::free(dev);
}

// Shared removal path of netdev_reset, unregister_device and the default delete_link. The device
// is closed first and uninit runs while it is still listed. When free_on_unregister is set, dev is
// gone on return; otherwise the owner still has to call free_netdev.
void do_unregister(net_device* dev) {
    if (netif_running(dev)) dev_close(dev);
    if (dev->netdev_ops && dev->netdev_ops->uninit) dev->netdev_ops->uninit(dev);
    trace_event("unregister_netdevice " + dev_label(dev));
    for (auto it = registered.begin(); it != registered.end(); ++it)
        if (*it == dev) {
            // Erasing invalidates the iterator, so the loop must stop here.
            registered.erase(it);
            break;
        }
    book(dev)->registered = false;
    // Counterpart of the allocation in register_netdevice. Clearing the pointer makes a later
    // dev_lstats_read record a fault instead of reading freed counters.
    if (dev->pcpu_stat_type == PCPU_LSTATS) {
        percpu_free(dev->lstats);
        dev->lstats = nullptr;
    }
    // Must stay last, since nothing may read dev or its book afterwards.
    if (dev->free_on_unregister) release_device(dev);
}

// The kernel's own removal routine, put in a link kind's delete_link slot.
void kernel_delete_link(net_device* dev, void*) {
    if (!state().rtnl_held) record_fault("delete_link without rtnl_lock");
    do_unregister(dev);
}

}  // namespace

// Removes devices from newest to oldest. Forcing free_on_unregister releases even those whose
// driver meant to free them itself, so pointers to registered devices are dead after this call.
// Devices allocated but not registered are not in the list and are left alone.
void netdev_reset() {
    while (!registered.empty()) {
        net_device* dev = registered.back();
        dev->free_on_unregister = 1;
        do_unregister(dev);
    }
    kinds.clear();
    register_calls = 0;
    alloc_calls = 0;
}

// Returns a copy of the list, so a caller can unregister devices while walking it.
std::vector<net_device*> netdevs() { return registered; }

net_device* find_netdev(const std::string& name) {
    for (auto* d : registered)
        if (name == d->name) return d;
    return nullptr;
}

// Opening a running device succeeds without calling the driver again. An error from the driver's
// open is passed on and leaves both IFF_UP and the start bit clear.
int dev_open(net_device* dev) {
    if (netif_running(dev)) return 0;
    if (dev->netdev_ops && dev->netdev_ops->open) {
        int err = dev->netdev_ops->open(dev);
        if (err) return err;
    }
    dev->flags |= IFF_UP;
    dev->state |= 1ul << LINK_STATE_START;
    return 0;
}

int dev_close(net_device* dev) {
    if (!netif_running(dev)) return 0;
    // The start bit goes before the driver's close runs, so the driver already sees the device as
    // not running; IFF_UP follows only afterwards.
    dev->state &= ~(1ul << LINK_STATE_START);
    if (dev->netdev_ops && dev->netdev_ops->close) dev->netdev_ops->close(dev);
    dev->flags &= ~IFF_UP;
    return 0;
}

// Calls the driver directly, without checking that the device is up or its queue is stopped. An
// unregistered device records a fault but the call still goes through, so netdev_ops and
// start_xmit must be set.
int dev_xmit(net_device* dev, sk_buff* skb) {
    if (!book(dev)->registered) record_fault("transmit on unregistered device " + dev_label(dev));
    skb->dev = dev;
    // Without lockless_tx the kernel would hold the queue's lock around start_xmit; holding a
    // spinlock makes any sleep in the driver a fault, as it would be.
    spinlock_t queue_lock{0};
    if (!dev->lockless_tx) _raw_spin_lock(&queue_lock);
    int rc = dev->netdev_ops->start_xmit(skb, dev);
    if (!dev->lockless_tx) _raw_spin_unlock(&queue_lock);
    return rc;
}

void dev_get_stats64(net_device* dev, stats64* stats) {
    if (dev->netdev_ops && dev->netdev_ops->get_stats64) dev->netdev_ops->get_stats64(dev, stats);
}

int dev_set_mac_address(net_device* dev, const std::uint8_t* addr) {
    if (!dev->netdev_ops || !dev->netdev_ops->set_mac_address) return -EOPNOTSUPP;
    // The zeroed structure carries only the ETH_ALEN address bytes; its other fields reach the
    // driver as zero.
    sockaddr_hw sa{};
    std::memcpy(sa.data, addr, ETH_ALEN);
    return dev->netdev_ops->set_mac_address(dev, &sa);
}

int dev_change_carrier(net_device* dev, bool on) {
    if (!dev->netdev_ops || !dev->netdev_ops->change_carrier) return -EOPNOTSUPP;
    return dev->netdev_ops->change_carrier(dev, on);
}

// Takes the link lock only if the caller does not hold it and restores the previous state, so it
// works from both kinds of context.
void unregister_device(net_device* dev) {
    bool was_held = state().rtnl_held;
    if (!was_held) state().rtnl_held = true;
    do_unregister(dev);
    if (!was_held) state().rtnl_held = false;
}

bool link_kind_registered(const std::string& kind) { return kinds.count(kind) != 0; }

// Creates a device the way a link request would: validate, allocate with the kind's setup, set the
// address, register. The whole sequence runs with rtnl_held set, and the flag is cleared at the
// end, so callers must not hold it themselves. On an error *out stays null.
int link_create(const std::string& kind, const std::uint8_t* address, std::size_t address_len,
                net_device** out) {
    *out = nullptr;
    auto it = kinds.find(kind);
    if (it == kinds.end()) return -EOPNOTSUPP;
    rtnl_link_ops* ops = it->second;
    state().rtnl_held = true;
    // Indexed by attribute type; a null entry tells validate that the attribute was not given.
    link_attribute* tb[LINK_ATTR_MAX + 1] = {};
    std::vector<std::uint8_t> attr;
    if (address) {
        // The attribute is a header followed directly by the address bytes, and its length field
        // counts both. The vector has to outlive the validate call because tb points into it.
        attr.resize(sizeof(link_attribute) + address_len);
        link_attribute head{static_cast<u16>(attr.size()), LINK_ATTR_ADDRESS};
        std::memcpy(attr.data(), &head, sizeof head);
        std::memcpy(attr.data() + sizeof head, address, address_len);
        tb[LINK_ATTR_ADDRESS] = reinterpret_cast<link_attribute*>(attr.data());
    }
    int err = 0;
    if (ops->validate) err = ops->validate(tb, nullptr, nullptr);
    net_device* dev = nullptr;
    if (!err) {
        // The unit marker is added here, so kind "dummy" is allocated as "dummy%d" and gets its
        // number in register_netdevice.
        dev = alloc_netdev_mqs(static_cast<int>(ops->private_size), (kind + "%d").c_str(),
                               NAME_ASSIGN_ENUM, ops->setup, 1, 1);
        if (!dev) err = -ENOMEM;
    }
    if (!err) {
        // Set before registration, so that link_delete and rtnl_link_unregister can tie the device
        // to its kind once it is listed.
        dev->link_ops = ops;
        if (address) {
            // Runs after setup, so a given address replaces one that setup chose. It copies
            // ETH_ALEN bytes whatever address_len says; the length is visible to validate through
            // the attribute.
            dev_addr_mod(dev, 0, address, ETH_ALEN);
            dev->addr_assign_type = ADDR_SET;
        }
        err = register_netdevice(dev);
        // A failed registration leaves the device unlisted, so it can be freed directly.
        if (err) free_netdev(dev);
    }
    state().rtnl_held = false;
    if (!err) *out = dev;
    return err;
}

// delete_link may free the device, so dev must not be used after a successful return.
int link_delete(net_device* dev) {
    if (!dev->link_ops || !dev->link_ops->delete_link) return -EOPNOTSUPP;
    state().rtnl_held = true;
    dev->link_ops->delete_link(dev, nullptr);
    state().rtnl_held = false;
    return 0;
}

// ---- packet buffers ----------------------------------------------------------------------

sk_buff* skb_alloc(unsigned int size) {
    // Buffer: data, then the shared-information block at `end`.
    std::size_t end = (size + 63) & ~std::size_t{63};
    // sk_buff and its data are separate zeroed blocks. The data area is rounded up to 64 bytes: 60
    // gives an end of 64, and 65 gives 128. The shared information sits at that offset, beyond the
    // data.
    auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
    auto* head = static_cast<unsigned char*>(std::calloc(1, end + sizeof(skb_shared_info)));
    skb->head = head;
    skb->data = head;
    skb->tail = 0;
    skb->end = static_cast<unsigned int>(end);
    skb->kernel_state = SKB_LIVE;
    return skb;
}

// Builds a packet as a sender would hand it over: data starts at head, and len and tail both equal
// the byte count. An empty vector gives a valid packet of length 0.
sk_buff* skb_make(const std::vector<std::uint8_t>& bytes, std::uint8_t tx_flags) {
    sk_buff* skb = skb_alloc(static_cast<unsigned int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(skb->data, bytes.data(), bytes.size());
    skb->len = static_cast<unsigned int>(bytes.size());
    skb->tail = skb->len;
    skb_shinfo(skb)->tx_flags = tx_flags;
    return skb;
}

bool skb_is_freed(const sk_buff* skb) { return skb->kernel_state == SKB_FREED; }
int skb_tx_stamps(const sk_buff* skb) {
    std::lock_guard guard(state().skb_lock);
    auto it = state().skb_stamps.find(skb);
    return it == state().skb_stamps.end() ? 0 : it->second;
}
int skb_clone_tx_calls(const sk_buff* skb) {
    std::lock_guard guard(state().skb_lock);
    auto it = state().skb_clones.find(skb);
    return it == state().skb_clones.end() ? 0 : it->second;
}

// Takes no lock itself, because skb_free and the time-stamp functions call it with skb_lock
// already held. Each failure records a fault naming the caller and returns false, and the callers
// then leave the buffer alone.
bool skb_check_live(const sk_buff* skb, const char* where) {
    if (!skb) {
        record_fault(std::string(where) + ": no packet buffer");
        return false;
    }
    if (skb->kernel_state == SKB_FREED) {
        record_fault(std::string(where) + ": packet buffer used after free");
        return false;
    }
    if (skb->kernel_state != SKB_LIVE) {
        record_fault(std::string(where) + ": not a packet buffer");
        return false;
    }
    return true;
}

// Really returns the memory, unlike skb_free. The buffer must not be reachable from freed_skbs or
// anywhere else afterwards.
void skb_release_memory(sk_buff* skb) {
    std::free(skb->head);
    std::free(skb);
}

// Freed buffers keep their memory, poisoned, until reset(): a later use reads the poison and
// every kernel operation on it reports a use after free.
void skb_free(sk_buff* skb, const char* where) {
    std::lock_guard guard(state().skb_lock);
    if (!skb_check_live(skb, where)) return;
    // Poisons data and shared information but not the sk_buff, whose kernel_state must stay
    // readable to detect a second free.
    std::memset(skb->head, 0x6b, skb->end + sizeof(skb_shared_info));
    skb->kernel_state = SKB_FREED;
    state().freed_skbs.push_back(skb);
}

}  // namespace kernel

using kernel::record_fault;
using kernel::state;
using kernel::trace_event;

extern "C" {

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs) {
    kernel::might_sleep("alloc_netdev_mqs");
    trace_event(std::string("alloc_netdev_mqs ") + name);
    auto& s = state();
    // The counter advances only while fail_alloc_nth is positive, because of the short circuit.
    // With 2 set after a reset, the first call goes on and the second returns null.
    if (s.fail_alloc_nth > 0 && ++kernel::alloc_calls == s.fail_alloc_nth) return nullptr;
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || std::strlen(name) >= IFNAMSIZ) return nullptr;
    // Rounds the device structure up to NETDEV_ALIGN so that the driver's private area behind it
    // starts aligned. The total is rounded again below because aligned_alloc wants a multiple of
    // the alignment.
    std::size_t base = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);
    std::size_t total = base + static_cast<std::size_t>(sizeof_priv);
    void* mem = std::aligned_alloc(NETDEV_ALIGN, (total + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
    if (!mem) return nullptr;
    std::memset(mem, 0, total);
    auto* dev = static_cast<net_device*>(mem);
    auto* b = new kernel::device_book;
    b->pattern = name;
    b->alloc_size = total;
    dev->kernel_private = b;
    // Until registration the name still contains the raw "%d". The length check above guarantees
    // room for the terminator.
    std::memcpy(dev->name, name, std::strlen(name) + 1);
    dev->name_assign_type = name_assign_type;
    dev->private_size = static_cast<std::size_t>(sizeof_priv);
    dev->num_tx_queues = txqs;
    dev->tx_queues = static_cast<tx_queue*>(std::calloc(txqs, sizeof(tx_queue)));
    for (unsigned i = 0; i < txqs; ++i) dev->tx_queues[i].dev = dev;
    dev->dev_addr = dev->addr_storage;
    dev->features = kernel::DEFAULT_NEW_DEVICE_FEATURES;
    // Called last so that setup finds queues, address pointer and default features in place and
    // can override them.
    if (setup) setup(dev);
    return dev;
}

// Order matters: the name is assigned before dev_init so the driver sees the final one, and the
// counters come after it so dev_init can still choose pcpu_stat_type. The device is marked and
// listed only when everything has succeeded, which lets free_netdev accept it after an error.
int register_netdevice(net_device* dev) {
    auto& s = state();
    if (!s.rtnl_held) record_fault("register_netdevice without rtnl_lock");
    auto* b = kernel::book(dev);
    // Counts every call since the last reset, including failed ones, so fail_register_nth refers
    // to the position in that whole sequence.
    ++kernel::register_calls;
    if (s.fail_register_nth > 0 && kernel::register_calls == s.fail_register_nth) {
        trace_event("register_netdevice " + b->pattern + " -> " + std::to_string(s.fail_register_error));
        return s.fail_register_error;
    }
    if (b->registered) {
        record_fault("register_netdevice of a registered device");
        return -EEXIST;
    }
    if (!kernel::assign_name(dev)) return -EEXIST;
    if (dev->netdev_ops && dev->netdev_ops->dev_init) {
        int err = dev->netdev_ops->dev_init(dev);
        if (err) {
            trace_event("register_netdevice " + std::string(dev->name) + " -> " + std::to_string(err));
            return err;
        }
    }
    if (dev->pcpu_stat_type == PCPU_LSTATS) {
        dev->lstats = static_cast<lstats_counters*>(kernel::percpu_alloc(sizeof(lstats_counters)));
        if (!dev->lstats) return -ENOMEM;
    }
    b->registered = true;
    kernel::registered.push_back(dev);
    trace_event("register_netdevice " + std::string(dev->name) + " -> 0");
    return 0;
}

void free_netdev(net_device* dev) {
    if (!dev) return;
    trace_event("free_netdev " + kernel::book(dev)->pattern);
    // A registered device is kept, since freeing it would leave a dangling pointer in the
    // registered list.
    if (kernel::book(dev)->registered) {
        record_fault("free_netdev of a registered device");
        return;
    }
    kernel::release_device(dev);
}

void ether_setup(net_device* dev) {
    dev->type = kernel::ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->mtu_min = kernel::ETH_MIN_MTU;
    dev->mtu_max = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, std::size_t len) {
    // Compares by subtraction, so a huge len cannot wrap the sum of offset and len past the check.
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
        record_fault("dev_addr_mod beyond the address storage");
        return;
    }
    std::memcpy(dev->dev_addr + offset, addr, len);
}

int eth_validate_addr(net_device* dev) {
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

// Usable as a driver's set_mac_address. A running device answers -EBUSY unless it has
// IFF_LIVE_ADDR_CHANGE, and that test comes before the address is checked.
int eth_mac_addr(net_device* dev, void* p) {
    auto* sa = static_cast<sockaddr_hw*>(p);
    if (netif_running(dev) && !(dev->private_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
    if (!is_valid_ether_addr(sa->data)) return -EADDRNOTAVAIL;
    dev_addr_mod(dev, 0, sa->data, ETH_ALEN);
    return 0;
}

int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // An index of -1 tells ethtool that the device has no hardware clock.
    info->phc_index = -1;
    return 0;
}

// Sums the counters of all simulated CPUs. Both results are zeroed first, so a device without
// counters yields zeros along with the fault.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes) {
    *packets = 0;
    *bytes = 0;
    if (!dev->lstats) {
        record_fault("dev_lstats_read on a device without per-CPU counters");
        return;
    }
    for (unsigned c = 0; c < kernel::SIM_CPUS; ++c) {
        const lstats_counters* st = per_cpu_ptr(dev->lstats, c);
        *packets += st->packets;
        *bytes += st->bytes;
    }
}

void netif_carrier_on(net_device* dev) {
    trace_event("netif_carrier_on " + std::string(dev->name));
    // The bit means that there is no carrier, so turning the carrier on clears it; a freshly
    // zeroed device counts as having a carrier.
    dev->state &= ~(1ul << LINK_STATE_NOCARRIER);
}

void netif_carrier_off(net_device* dev) {
    trace_event("netif_carrier_off " + std::string(dev->name));
    dev->state |= 1ul << LINK_STATE_NOCARRIER;
}

int rtnl_link_register(rtnl_link_ops* ops) {
    kernel::might_sleep("rtnl_link_register");
    auto& s = state();
    if (s.fail_link_register_error) {
        trace_event(std::string("rtnl_link_register ") + ops->kind + " -> " +
                    std::to_string(s.fail_link_register_error));
        return s.fail_link_register_error;
    }
    if (kernel::kinds.count(ops->kind)) return -EEXIST;
    // Fills the empty slot in the caller's own structure, so the removal paths can call
    // delete_link without testing it for this kind.
    if (!ops->delete_link) ops->delete_link = kernel::kernel_delete_link;
    kernel::kinds[ops->kind] = ops;
    trace_event(std::string("rtnl_link_register ") + ops->kind + " -> 0");
    return 0;
}

// Takes the link-configuration lock itself: a caller that still holds it would deadlock.
void rtnl_link_unregister(rtnl_link_ops* ops) {
    kernel::might_sleep("rtnl_link_unregister");
    trace_event(std::string("rtnl_link_unregister ") + ops->kind);
    auto& s = state();
    if (s.rtnl_held) {
        record_fault("rtnl_link_unregister called with rtnl_lock held (deadlock)");
        return;
    }
    s.rtnl_held = true;
    // Collected first because delete_link normally erases from the registered list, which would
    // invalidate a loop running over it.
    std::vector<net_device*> doomed;
    for (auto* d : kernel::registered)
        if (d->link_ops == ops) doomed.push_back(d);
    for (auto* d : doomed) ops->delete_link(d, nullptr);
    auto it = kernel::kinds.find(ops->kind);
    // Compares the pointer too, so unregistering an ops structure that was refused as a duplicate
    // does not remove the kind's actual owner.
    if (it != kernel::kinds.end() && it->second == ops) kernel::kinds.erase(it);
    s.rtnl_held = false;
}

// Queued bytes are used up first, which lets a test dictate the values; the rest come from a
// xorshift generator and repeat for the same starting state. That state must not be zero, since
// the shifts and xors would then give only zeros.
void get_random_bytes(void* buf, std::size_t len) {
    auto& s = state();
    auto* out = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < len; ++i) {
        if (!s.random_queue.empty()) {
            out[i] = s.random_queue.front();
            s.random_queue.erase(s.random_queue.begin());
            continue;
        }
        s.random_state ^= s.random_state << 13;
        s.random_state ^= s.random_state >> 7;
        s.random_state ^= s.random_state << 17;
        out[i] = static_cast<std::uint8_t>(s.random_state >> 24);
    }
}

void skb_clone_tx_timestamp(sk_buff* skb) {
    std::lock_guard guard(state().skb_lock);
    if (kernel::skb_check_live(skb, "skb_clone_tx_timestamp")) state().skb_clones[skb]++;
}

// Only counts the stamp per buffer, for skb_tx_stamps to read. A freed or foreign buffer records a
// fault and is not counted.
void skb_tstamp_tx(sk_buff* skb, void*) {
    std::lock_guard guard(state().skb_lock);
    if (kernel::skb_check_live(skb, "skb_tstamp_tx")) state().skb_stamps[skb]++;
}

void consume_skb(sk_buff* skb) { kernel::skb_free(skb, "consume_skb"); }

void dev_kfree_skb_any_reason(sk_buff* skb, skb_drop_reason) {
    kernel::skb_free(skb, "dev_kfree_skb_any_reason");
}

}  // extern "C"
