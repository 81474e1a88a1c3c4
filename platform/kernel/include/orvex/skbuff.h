// Packet buffers.
#pragma once

#include "orvex/compiler.h"

struct net_device;

// Transmit time-stamp requests in the shared-information block: a software stamp is wanted
// when any of these bits is set.
inline constexpr u8 SKBTX_SW_TSTAMP_WANTED = 0x82;

// Shared-information block at the end of a packet's buffer (at head + end).
struct skb_shared_info {
    u8 flags;
    u8 tx_flags;
    u8 nr_frags;
    u8 reserved;
    u32 gso_size;
};

struct sk_buff {
    sk_buff* next;
    net_device* dev;
    unsigned int len;
    unsigned int data_len;
    u16 protocol;
    u16 reserved;
    u32 kernel_state;  // kernel-private: live/freed marker
    unsigned char* head;
    unsigned char* data;
    unsigned int tail;  // offset of the end of the data from head
    unsigned int end;   // offset of the shared-information block from head
};

inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
    return reinterpret_cast<skb_shared_info*>(skb->head + skb->end);
}

// Reasons handed to the freeing routine.
enum skb_drop_reason : int {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
};

extern "C" {
void consume_skb(sk_buff* skb);
void dev_kfree_skb_any_reason(sk_buff* skb, skb_drop_reason reason);
void skb_clone_tx_timestamp(sk_buff* skb);
void skb_tstamp_tx(sk_buff* skb, void* hwtstamps);
bool skb_defer_rx_timestamp(sk_buff* skb);
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp);
void* skb_put(sk_buff* skb, unsigned int len);
}

// Software transmit time-stamping, as both network modules do it before releasing a packet.
inline void skb_tx_timestamp(sk_buff* skb) {
    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP_WANTED) skb_tstamp_tx(skb, nullptr);
}
