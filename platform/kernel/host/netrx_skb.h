// The receive side of the stand-in kernel's networking core: packet buffers for received
// frames and what happens to them once a driver hands them up.
#pragma once

#include <cstdint>
#include <vector>

struct net_device;

namespace kernel {

struct received_frame {
    net_device* dev;
    std::uint16_t protocol;          // as eth_type_trans returned it (network order)
    std::vector<std::uint8_t> bytes;  // the whole frame, Ethernet header included
    bool deferred;                    // taken by receive time-stamping instead of netif_rx
};

// Frames handed up since the last call, in order; clears the list.
std::vector<received_frame> netrx_take();

// The next `n` receive allocations fail.
void netrx_fail_next_allocs(unsigned n);
// skb_defer_rx_timestamp claims every buffer while set.
void netrx_set_defer(bool defer);

struct netrx_counts {
    unsigned allocs;            // successful __netdev_alloc_skb calls
    unsigned failed_allocs;
    unsigned live;              // receive buffers not yet handed up or freed
    unsigned last_length;       // length asked for by the last allocation
    unsigned last_gfp;          // allocation flags of the last allocation
};
netrx_counts netrx_stats();

void netrx_reset();

}  // namespace kernel
