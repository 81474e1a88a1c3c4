// Waking a driver's transmit queue.
#include "orvex/netdevice.h"

extern "C" void netif_tx_wake_queue(tx_queue* queue) {
    // Clearing the stopped bit lets the networking core hand the driver packets again.
    __atomic_fetch_and(&queue->state, ~(1ul << QUEUE_STATE_DRV_XOFF), __ATOMIC_SEQ_CST);
}
