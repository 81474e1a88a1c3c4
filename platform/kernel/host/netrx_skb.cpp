/*
 * Hands drivers receive buffers and records the frames they pass up. A buffer is allocated, filled
 * through skb_put, stripped of its header by eth_type_trans, then offered to
 * skb_defer_rx_timestamp or given to netif_rx. Either taker copies the frame into one shared list,
 * which netrx_take empties, and frees the buffer. Counters and failure settings are shared by all
 * devices.
 */
#include "netrx_skb.h"

#include <cstring>

#include "orvex/netdevice.h"
#include "orvex/skbuff.h"

namespace kernel {
namespace {

// Room the kernel keeps in front of the data of every receive buffer.
constexpr unsigned RX_HEADROOM = 32;
constexpr std::uint32_t RX_SKB_MAGIC = 0x52584246;  // marks a live receive buffer

std::vector<received_frame>& frames() {
    static std::vector<received_frame> f;
    return f;
}
unsigned fail_next;
bool defer;
netrx_counts counts;

void free_rx_skb(sk_buff* skb) {
    // Clears the mark before the memory goes back, and the live count drops with it.
    skb->kernel_state = 0;
    --counts.live;
    delete[] skb->head;
    delete skb;
}

bool is_rx_skb(const sk_buff* skb) { return skb && skb->kernel_state == RX_SKB_MAGIC; }

// Needs eth_type_trans to have run: it steps back 14 bytes to recover the header. A 60-byte frame
// arrives with len 46 and is recorded with 60 bytes. The buffer is freed, so the driver must not
// touch it again.
void hand_up(sk_buff* skb, bool deferred) {
    // eth_type_trans moved data past the 14-byte header; the record keeps the whole frame.
    const unsigned char* start = skb->data - ETH_HLEN;
    frames().push_back({skb->dev, skb->protocol,
                        std::vector<std::uint8_t>(start, start + skb->len + ETH_HLEN), deferred});
    free_rx_skb(skb);
}

}  // namespace

std::vector<received_frame> netrx_take() {
    std::vector<received_frame> out;
    out.swap(frames());
    return out;
}
void netrx_fail_next_allocs(unsigned n) { fail_next = n; }
void netrx_set_defer(bool d) { defer = d; }
netrx_counts netrx_stats() { return counts; }
void netrx_reset() {
    frames().clear();
    fail_next = 0;
    defer = false;
    unsigned live = counts.live;
    counts = {};
    counts.live = live;  // buffers still out there keep being counted
}

}  // namespace kernel

using namespace kernel;

extern "C" sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp) {
    counts.last_length = length;
    counts.last_gfp = gfp;
    if (fail_next) {
        --fail_next;
        ++counts.failed_allocs;
        return nullptr;
    }
    unsigned size = RX_HEADROOM + length;
    auto* skb = new sk_buff{};
    // The shared information follows the data at end. For a length of 60, data starts at 32 and
    // end is 92.
    skb->head = new unsigned char[size + sizeof(skb_shared_info)]();
    skb->data = skb->head + RX_HEADROOM;
    skb->tail = RX_HEADROOM;
    skb->end = size;
    skb->dev = dev;
    skb->kernel_state = RX_SKB_MAGIC;
    ++counts.allocs;
    ++counts.live;
    return skb;
}

// Returns the start of the newly added area, which the caller then fills.
extern "C" void* skb_put(sk_buff* skb, unsigned int len) {
    unsigned char* tail = skb->head + skb->tail;
    if (skb->tail + len > skb->end) __builtin_trap();  // the kernel's over-panic
    skb->tail += len;
    skb->len += len;
    return tail;
}

extern "C" u16 eth_type_trans(sk_buff* skb, net_device* dev) {
    skb->dev = dev;
    u16 proto;
    std::memcpy(&proto, skb->data + 12, sizeof proto);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    return proto;
}

extern "C" bool skb_defer_rx_timestamp(sk_buff* skb) {
    // False leaves the buffer with the driver, which still has to pass it to netif_rx; true means
    // it has been taken.
    if (!defer) return false;
    if (is_rx_skb(skb)) hand_up(skb, true);
    return true;
}

extern "C" int netif_rx(sk_buff* skb) {
    if (!is_rx_skb(skb)) return 1;  // not a receive buffer of this kernel: dropped
    hand_up(skb, false);
    return 0;
}
