// Dummy network device: devices that count every packet handed to them and discard it.

#include "orvex/module.h"
#include "orvex/netdevice.h"
#include "orvex/percpu.h"
#include "orvex/random.h"

extern "C" {

// Offload features turned on for every dummy device (18 bits: scatter-gather, checksums,
// high DMA, fraglist and the segmentation offloads).
enum : u64 { DUMMY_FEATURES = 0xe4fdd0069ull };

// Number of devices created at load. Zero or a negative value creates none, yet the link kind is
// still registered and devices can be added on request.
static int numdummies KSYM_NAME(numdummies) = 1;

static lock_class_key qdisc_tx_busylock_key KSYM_NAME(qdisc_tx_busylock_key);

static int dummy_dev_init(net_device* dev);
static netdev_tx dummy_xmit(sk_buff* skb, net_device* dev);
static void set_multicast_list(net_device* dev);
static void dummy_get_stats64(net_device* dev, stats64* stats);
static int dummy_change_carrier(net_device* dev, bool new_carrier);
static void dummy_setup(net_device* dev);
static int dummy_validate(link_attribute** tb, link_attribute** data, void* extack);

static const net_device_ops dummy_netdev_ops KSYM_NAME(dummy_netdev_ops) = {
    .dev_init = dummy_dev_init,
    .start_xmit = dummy_xmit,
    .set_rx_mode = set_multicast_list,
    .set_mac_address = eth_mac_addr,
    .validate_addr = eth_validate_addr,
    .get_stats64 = dummy_get_stats64,
    .change_carrier = dummy_change_carrier,
};

// Reports software timestamping, which dummy_xmit() backs by calling skb_tx_timestamp().
static const ethtool_ops dummy_ethtool_ops KSYM_NAME(dummy_ethtool_ops) = {
    .get_ts_info = ethtool_op_get_ts_info,
};

// Writable: the kernel completes the record when the kind is registered.
static rtnl_link_ops dummy_link_ops KSYM_NAME(dummy_link_ops) __read_mostly = {
    .kind = "dummy",
    .private_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
};

// The receive filter of a device that never receives: every change is accepted.
static void set_multicast_list(net_device*) {}

// Runs during register_netdevice(). The statistics type tells the network core to allocate
// dev->lstats, which dummy_xmit() uses without a null check.
static int dummy_dev_init(net_device* dev) {
    dev->pcpu_stat_type = PCPU_LSTATS;
    dev->qdisc_busylock_key = &qdisc_tx_busylock_key;
    return 0;
}

// Runs on any processor at once without a lock: it touches only this processor's counters.
static netdev_tx dummy_xmit(sk_buff* skb, net_device* dev) {
    lstats_counters* counters = this_cpu_ptr(dev->lstats);
    // The length is read, and the timestamp taken, before consume_skb() gives up the buffer.
    counters->bytes += skb->len;
    counters->packets += 1;
    skb_tx_timestamp(skb);
    // Frees the packet as delivered rather than dropped, so drop monitoring stays quiet.
    consume_skb(skb);
    return XMIT_OK;
}

static void dummy_get_stats64(net_device* dev, stats64* stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_change_carrier(net_device* dev, bool new_carrier) {
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

// Called by the allocator before registration, for devices made at load and on request alike.
// ether_setup() must come first, because later lines override its defaults.
static void dummy_setup(net_device* dev) {
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->private_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->lockless_tx = 1;
    // The network core frees the device after unregistering it, so no code here does so on
    // removal.
    dev->free_on_unregister = 1;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;

    // Order matters: the next two masks copy the features gathered so far.
    dev->features |= DUMMY_FEATURES;
    dev->changeable_features |= dev->features;
    dev->encap_features |= dev->features;

    dev->tool_ops = &dummy_ethtool_ops;
    dev->ops_instance_lock = 1;

    // Random unicast (bit 0 clear), locally administered (bit 1 set) address.
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    // For example, 0x55 becomes 0x54 here and 0x56 after the next line.
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = ADDR_RANDOM;

    // Replaces the Ethernet limits; a maximum of 0 means no upper bound.
    dev->mtu_min = 0;
    dev->mtu_max = 0;
}

static int dummy_validate(link_attribute** tb, link_attribute**, void*) {
    link_attribute* address = tb[LINK_ATTR_ADDRESS];
    if (address) {
        // The length includes the attribute header, and is checked first so that the address test
        // cannot read past a short attribute.
        if (address->length != sizeof(link_attribute) + ETH_ALEN) return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8*>(link_attribute_data(address))))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

// Registers the kind, then creates the devices under the rtnl lock that register_netdevice()
// requires. The first failure ends the loop.
static int __init dummy_init_module(void) {
    int err = rtnl_link_register(&dummy_link_ops);
    if (err < 0) return err;

    rtnl_lock();
    for (int i = 0; i < numdummies && !err; i++) {
        net_device* dev = alloc_netdev_mqs(0, "dummy%d", NAME_ASSIGN_ENUM, dummy_setup, 1, 1);
        if (!dev) {
            err = -ENOMEM;
        } else {
            // Set before registration so that unregistering the kind finds this device.
            dev->link_ops = &dummy_link_ops;
            err = register_netdevice(dev);
            if (err < 0) free_netdev(dev);
        }
        cond_resched();
    }
    rtnl_unlock();

    // Also deletes devices already created: if the second of three fails, dummy0 goes too. It
    // takes the rtnl lock itself, hence the unlock above.
    if (err < 0) rtnl_link_unregister(&dummy_link_ops);
    return err;
}

static void __exit dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

// Lets the kernel load this module when a link of kind "dummy" is requested.
MODULE_ALIAS("rtnl-link-dummy");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
// Permission 0 keeps the parameter out of sysfs, so it is set only at load.
module_param(numdummies, int, 0);
