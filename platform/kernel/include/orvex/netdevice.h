// Network devices, their operation tables, link kinds and statistics.
#pragma once

#include "orvex/compiler.h"
#include "orvex/percpu.h"
#include "orvex/skbuff.h"

// Interface flags (`flags`).
inline constexpr unsigned int IFF_UP = 0x1;
inline constexpr unsigned int IFF_BROADCAST = 0x2;
inline constexpr unsigned int IFF_NOARP = 0x80;
inline constexpr unsigned int IFF_PROMISC = 0x100;
inline constexpr unsigned int IFF_ALLMULTI = 0x200;
inline constexpr unsigned int IFF_MULTICAST = 0x1000;

// Kernel-private flags (`private_flags`).
inline constexpr unsigned int IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr unsigned int IFF_NO_QUEUE = 0x80000;

// Bits of `state`.
inline constexpr unsigned int LINK_STATE_START = 0;      // up and running
// Set means the link is down, so a state of zero reads as carrier present but device not running.
inline constexpr unsigned int LINK_STATE_NOCARRIER = 1;  // carrier down

// Message classes of a driver's message mask.
inline constexpr u32 NETIF_MSG_DRV = 0x0001;
// Each class is a separate bit, so a mask ORs them together: DRV, PROBE and LINK give 0x0007.
inline constexpr u32 NETIF_MSG_PROBE = 0x0002;
inline constexpr u32 NETIF_MSG_LINK = 0x0004;
inline constexpr u32 NETIF_MSG_TIMER = 0x0008;
inline constexpr u32 NETIF_MSG_IFDOWN = 0x0010;
inline constexpr u32 NETIF_MSG_IFUP = 0x0020;
inline constexpr u32 NETIF_MSG_RX_ERR = 0x0040;
inline constexpr u32 NETIF_MSG_TX_ERR = 0x0080;
inline constexpr u32 NETIF_MSG_TX_QUEUED = 0x0100;
inline constexpr u32 NETIF_MSG_INTR = 0x0200;
inline constexpr u32 NETIF_MSG_TX_DONE = 0x0400;
inline constexpr u32 NETIF_MSG_RX_STATUS = 0x0800;

// XMIT_OK means the driver has taken the packet, even if it then drops it. With XMIT_BUSY the
// packet still belongs to the caller, so the driver must not have freed it.
enum netdev_tx : int {
    XMIT_OK = 0,
    XMIT_BUSY = 0x10,
};

// How a device name was chosen.
inline constexpr unsigned char NAME_ASSIGN_UNKNOWN = 0;
inline constexpr unsigned char NAME_ASSIGN_ENUM = 1;

// How the address was assigned.
inline constexpr unsigned char ADDR_PERM = 0;
inline constexpr unsigned char ADDR_RANDOM = 1;

// Kinds of per-CPU statistics the kernel provides (`pcpu_stat_type`).
inline constexpr u8 PCPU_NONE = 0;
inline constexpr u8 PCPU_LSTATS = 1;

inline constexpr unsigned int ETH_ALEN = 6;
inline constexpr unsigned int ETH_HLEN = 14;
inline constexpr unsigned int ETH_DATA_LEN = 1500;
inline constexpr unsigned int MAX_ADDR_LEN = 32;
inline constexpr unsigned int IFNAMSIZ = 16;

// Per-CPU counters of PCPU_LSTATS.
struct lstats_counters {
    u64 packets;
    u64 bytes;
    u32 syncp;
    // Fills the four bytes that 8-byte alignment would otherwise leave as padding: 8 + 8 + 4 + 4 =
    // 24 bytes per copy.
    u32 reserved;
};

// Device statistics, 23 counters in this order.
struct net_device_stats {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
        tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
        rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
        tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors,
        rx_compressed, tx_compressed;
};
// Catches a counter added or removed, but not two that changed places.
static_assert(sizeof(net_device_stats) == 23 * 8);

// 64-bit statistics record handed to `get_stats64`.
struct stats64 {
    // The first 23 counters repeat the order of net_device_stats, so they sit at the same offsets;
    // rx_nohandler comes after them.
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
        tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
        rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
        tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors,
        rx_compressed, tx_compressed, rx_nohandler;
};

// Attribute of a link request: 16-bit length (header included), 16-bit number, payload.
struct link_attribute {
    // Counts the 4-byte header too: an attribute with a 6-byte Ethernet address has length 10.
    u16 length;
    u16 type;
};
inline constexpr u16 LINK_ATTR_ADDRESS = 1;
inline constexpr unsigned int LINK_ATTR_MAX = 64;
// Steps over the header without looking at the length, so the caller must first check that the
// payload is long enough. The result is writable even though the attribute comes in as const.
inline void* link_attribute_data(const link_attribute* a) {
    return const_cast<u8*>(reinterpret_cast<const u8*>(a) + sizeof(link_attribute));
}

// Transmit queue.
struct tx_queue {
    unsigned long state;  // bit 0: stopped by the driver
    // In ticks of jiffies. It matters while the queue is stopped: the watchdog measures the age of
    // the stall from here.
    unsigned long trans_start;
    struct net_device* dev;
};
// A bit number, not a mask: users shift it, as netif_tx_wake_queue does with 1ul << 0. That
// routine clears the bit atomically, so code that sets it must be atomic too or an update can be
// lost.
inline constexpr unsigned int QUEUE_STATE_DRV_XOFF = 0;

// One multicast address of the receive list.
struct netdev_hw_addr {
    netdev_hw_addr* next;
    unsigned char addr[MAX_ADDR_LEN];
};

struct net_device;
struct ethtool_ts_info;

// The empty initializers make every callback a driver leaves out null, so code calling through the
// table must test optional entries first.
struct net_device_ops {
    int (*dev_init)(net_device* dev){};
    void (*uninit)(net_device* dev){};
    int (*open)(net_device* dev){};
    int (*close)(net_device* dev){};
    netdev_tx (*start_xmit)(sk_buff* skb, net_device* dev){};
    void (*change_rx_flags)(net_device* dev, int flags){};
    void (*set_rx_mode)(net_device* dev){};
    int (*set_mac_address)(net_device* dev, void* addr){};
    int (*validate_addr)(net_device* dev){};
    int (*change_mtu)(net_device* dev, int new_mtu){};
    void (*tx_timeout)(net_device* dev, unsigned int txqueue){};
    void (*get_stats64)(net_device* dev, stats64* stats){};
    net_device_stats* (*get_stats)(net_device* dev){};
    void (*poll)(net_device* dev){};
    int (*change_carrier)(net_device* dev, bool new_carrier){};
};

struct ethtool_ops {
    u32 supported_coalesce_params{};
    void (*get_drvinfo)(net_device* dev, void* info){};
    u32 (*get_link)(net_device* dev){};
    int (*get_ts_info)(net_device* dev, ethtool_ts_info* info){};
};

// Time-stamping capabilities reported by `get_ts_info`.
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 rx_filters;
};
inline constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1;
inline constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3;
inline constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1u << 4;

// A link kind that devices can be created and deleted by at run time.
struct rtnl_link_ops {
    const char* kind{};
    std::size_t private_size{};
    void (*setup)(net_device* dev){};
    // Has no device argument because it judges the request alone. The tables are indexed by
    // attribute number, and an attribute missing from the request is a null entry, so test
    // tb[LINK_ATTR_ADDRESS] before reading it.
    int (*validate)(link_attribute** tb, link_attribute** data, void* extack){};
    int (*newlink)(net_device* dev, link_attribute** tb, void* extack){};
    void (*delete_link)(net_device* dev, void* head){};  // filled by the kernel at registration
    unsigned int maxtype{};
};

struct net_device {
    // Holds at most 15 characters, since the terminating zero takes one of the 16 bytes.
    char name[IFNAMSIZ];
    const net_device_ops* netdev_ops;
    const ethtool_ops* tool_ops;
    const rtnl_link_ops* link_ops;
    unsigned int flags;
    unsigned int private_flags;
    unsigned long state;
    u64 features;
    u64 hw_features;
    u64 changeable_features;
    u64 encap_features;
    unsigned int mtu;
    unsigned int mtu_min;
    unsigned int mtu_max;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned int tx_queue_len;
    unsigned char addr_len;
    unsigned char addr_assign_type;
    unsigned char name_assign_type;
    unsigned char lockless_tx : 1;
    u8 pcpu_stat_type;
    u8 free_on_unregister;
    u8 ops_instance_lock;
    // Not an address to dereference directly: per_cpu_ptr or this_cpu_ptr must add a processor's
    // offset to reach its copy.
    lstats_counters __percpu* lstats;
    const lock_class_key* qdisc_busylock_key;
    unsigned char* dev_addr;
    unsigned char broadcast[MAX_ADDR_LEN];
    unsigned long io_base;
    int irq;
    // In ticks, so at HZ = 1000 a value of 5000 means five seconds.
    int watchdog_timeout;
    netdev_hw_addr* mc_list;
    int mc_count;
    unsigned int num_tx_queues;
    tx_queue* tx_queues;
    net_device_stats stats;
    void* kernel_private;  // the kernel's own bookkeeping of the device
    std::size_t private_size;
    unsigned char addr_storage[MAX_ADDR_LEN];
};

// The driver's private area follows the record at this alignment.
inline constexpr std::size_t NETDEV_ALIGN = 32;
// Computes the address from the record's size rounded up to 32; a 100-byte record would give (100
// + 31) & ~31 = 128. No pointer is stored, so record and private area must be one allocation, and
// code sharing a device must be built with the same net_device layout.
inline void* netdev_priv(const net_device* dev) {
    return reinterpret_cast<char*>(const_cast<net_device*>(dev)) +
           ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}

inline bool netif_running(const net_device* dev) { return dev->state & (1ul << LINK_STATE_START); }
inline bool netif_carrier_ok(const net_device* dev) {
    return !(dev->state & (1ul << LINK_STATE_NOCARRIER));
}

extern "C" {
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs);
// Call with rtnl_lock held. Returns 0 or a negative error number; after a failure the caller still
// has to release the device.
int register_netdevice(net_device* dev);
void free_netdev(net_device* dev);
void ether_setup(net_device* dev);
void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, std::size_t len);
int eth_mac_addr(net_device* dev, void* addr);
int eth_validate_addr(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void netif_tx_wake_queue(tx_queue* queue);
// Moves the data start past the 14-byte Ethernet header and returns the protocol in network byte
// order; the caller stores it in skb->protocol.
u16 eth_type_trans(sk_buff* skb, net_device* dev);
// Takes over the packet, so read skb->len for statistics before the call, not after.
int netif_rx(sk_buff* skb);

int rtnl_link_register(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
// A sleeping lock that does not nest: a task that already holds it deadlocks on taking it again.
void rtnl_lock(void);
void rtnl_unlock(void);

// Device messages are cold paths: the compiler moves the code around them out of line.
void netdev_err(const net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 2, 3), cold));
void netdev_warn(const net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 2, 3), cold));
void netdev_notice(const net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 2, 3), cold));
void netdev_info(const net_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 2, 3), cold));
}

// Address checks of a 6-byte station address.
inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 0x01; }
inline bool is_zero_ether_addr(const u8* a) {
    return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}
// The AND stays 0xff only if all six bytes are 0xff; a single cleared bit anywhere makes it
// smaller.
inline bool is_broadcast_ether_addr(const u8* a) {
    return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}
// Broadcast needs no test of its own, because its first byte 0xff has the multicast bit set. So
// 02:00:00:00:00:01 passes, while 01:00:00:00:00:01 fails.
inline bool is_valid_ether_addr(const u8* a) {
    return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a);
}

// Ethernet address attribute of `eth_mac_addr`.
struct sockaddr_hw {
    u16 family;
    // An Ethernet address fills only the first 6 of these 14 bytes.
    unsigned char data[14];
};
