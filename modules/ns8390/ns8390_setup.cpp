// Device allocation, chip initialisation, open/close, receive filter and statistics.
#include "orvex/crc32.h"
#include "orvex/module.h"
#include "orvex/printk.h"

#include "ns8390.h"

using namespace ns8390_reg;

// A count of low message classes, not a mask. ethdev_setup turns it into a mask for each device it
// sets up.
static int msg_enable KSYM_NAME(msg_enable);
static int version_printed KSYM_NAME(version_printed);
static const char version[] KSYM_NAME(version) =
    "ns8390 core v1.10 17 Dec 2026, by the Orvex network drivers team\n";

// A mask of every class used when the parameter is out of range.
static constexpr u32 DEFAULT_MSG_ENABLE =
    NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_RX_ERR | NETIF_MSG_TX_ERR;

// The value n switches on the n lowest classes: 5 gives (1 << 5) - 1 = 0x1f. The cast turns a
// negative value into a huge one, so it takes the default too, and the shift stays below the width
// of the type.
static u32 msg_mask_from_param(int v) {
    if (static_cast<unsigned>(v) > 31) return DEFAULT_MSG_ENABLE;
    if (v == 0) return 0;
    return (1u << v) - 1;
}

extern "C" {
static void ethdev_setup(net_device* dev);
}

static void ethdev_setup(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    ether_setup(dev);
    spin_lock_init(&ei->page_lock);
    ei->msg_enable = msg_mask_from_param(msg_enable);
    // The counter rises only when driver messages are enabled, so the banner comes with the first
    // device that has them on.
    if ((ei->msg_enable & NETIF_MSG_DRV) && version_printed++ == 0) _printk(KERN_INFO "%s", version);
}

// The private area holds ei_state followed by size extra bytes for the card driver. Returns null
// when the allocation fails.
extern "C" net_device* __alloc_ei_netdev(int size) {
    net_device* dev = alloc_netdev_mqs(static_cast<int>(sizeof(ei_state)) + size, "eth%d",
                                       NAME_ASSIGN_UNKNOWN, ethdev_setup, 1, 1);
    if (dev) dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

// Leaves the chip stopped and masked when startp is 0, running otherwise. It switches register
// pages, so ei_open, ei_close and ei_tx_timeout call it with page_lock held.
void __NS8390_init(net_device* dev, int startp) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;

    ei_outb(CR_PAGE0_STOP, base + CR);
    u8 dcr = DCR_BYTE;
    if (ei->flags & EI_BUS_16BIT) dcr = (ei->flags & EI_BIG_ENDIAN) ? DCR_WORD_BE : DCR_WORD;
    ei_outb(dcr, base + DCR);
    ei_outb(0, base + RBCR0);
    ei_outb(0, base + RBCR1);
    // Monitor mode and loopback keep frames out of the ring and off the wire while the page
    // registers are being set.
    ei_outb(RCR_MONITOR, base + RCR);
    ei_outb(TCR_LOOPBACK, base + TCR);
    ei_outb(ei->tx_first_page, base + TPSR);
    ei_outb(ei->rx_first_page, base + PSTART);
    // BNRY trails the next page to read by one, wrapped round the ring. With pages 0x4c up to 0x80
    // it becomes 0x7f; ei_receive adds one, reaches the stop page and wraps to 0x4c.
    ei_outb(static_cast<u8>(ei->rx_stop_page - 1), base + BNRY);
    ei->next_read_page = ei->rx_first_page;
    ei_outb(ei->rx_stop_page, base + PSTOP);
    // Old events are acknowledged and every source masked, so nothing is raised during the rest of
    // the set-up.
    ei_outb(ISR_ALL, base + ISR);
    ei_outb(0, base + IMR);

    ei_outb(CR_PAGE1_STOP, base + CR);
    for (unsigned i = 0; i < 6; ++i) {
        ei_outb(dev->dev_addr[i], base + PAR0 + i);
        // A station address byte that reads back wrong is only reported; initialisation carries
        // on.
        if ((ei->msg_enable & NETIF_MSG_PROBE) && ei_inb(base + PAR0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", static_cast<int>(i));
    }
    // With BNRY one page behind it, CURR at the first page makes the ring empty.
    ei_outb(ei->rx_first_page, base + CURR);
    ei_outb(CR_PAGE0_STOP, base + CR);

    // Both transmit buffers become free, so frames loaded but not yet sent are forgotten.
    ei->flags &= static_cast<u8>(~EI_TX_BUSY);
    ei->tx1 = 0;
    ei->tx2 = 0;
    if (startp) {
        ei_outb(ISR_ALL, base + ISR);
        ei_outb(IMR_ALL, base + IMR);
        // The chip starts while still in loopback; TCR then connects it to the wire, and reception
        // is opened last.
        ei_outb(CR_PAGE0_START, base + CR);
        ei_outb(TCR_NORMAL, base + TCR);
        ei_outb(RCR_AB, base + RCR);
        do_set_multicast_list(dev);
    }
}

// Takes no lock itself, so the caller must keep other users of the register pages out.
extern "C" void NS8390_init(net_device* dev, int startp) { __NS8390_init(dev, startp); }

// The chip hashes a destination address into one of 64 filter bits with the six
// low-order bits of the address's CRC, taken most significant first.
static void make_mc_bits(u8* bits, const u8* addr) {
    // The top three bits pick the byte and the next three the bit in it: 0x98000000 gives byte 4,
    // bit 6, so 0x40 is set there.
    u32 crc = bitrev32(crc32_le(0xffffffffu, addr, ETH_ALEN));
    bits[crc >> 29] |= static_cast<u8>(1u << ((crc >> 26) & 7));
}

// Needs page_lock held and leaves page 0 selected. The filter is rebuilt from nothing, so
// addresses taken off the list lose their bits.
void do_set_multicast_list(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;

    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        for (u8& b : ei->mc_filter) b = 0xff;
    } else {
        for (u8& b : ei->mc_filter) b = 0;
        if (dev->mc_count)
            for (netdev_hw_addr* ha = dev->mc_list; ha; ha = ha->next)
                make_mc_bits(ei->mc_filter, ha->addr);
    }
    // Keep multicast frames out while the filter registers are half written.
    if (netif_running(dev)) ei_outb(RCR_AB, base + RCR);
    ei_outb(CR_PAGE1_NODMA, base + CR);
    for (unsigned i = 0; i < 8; ++i) ei_outb(ei->mc_filter[i], base + MAR0 + i);
    ei_outb(CR_PAGE0_NODMA, base + CR);

    // Promiscuous mode is tested first because it must win when other flags or addresses are
    // present as well.
    if (dev->flags & IFF_PROMISC)
        ei_outb(RCR_PROMISC, base + RCR);
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc_count)
        ei_outb(RCR_AB_AM, base + RCR);
    else
        ei_outb(RCR_AB, base + RCR);
}

extern "C" void ei_set_multicast_list(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei->page_lock, flags);
}

extern "C" int ei_open(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    unsigned long flags;
    if (dev->watchdog_timeout <= 0) dev->watchdog_timeout = 200;  // 0.2 s at 1000 ticks/s

    // The interrupt service takes the same lock, so on another processor it waits until the chip,
    // queue and flag are all ready.
    spin_lock_irqsave(&ei->page_lock, flags);
    __NS8390_init(dev, 1);
    ei_start_queue(dev);
    // Cleared under the lock: the flag byte is shared with the transmit path's bits.
    ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    return 0;
}

extern "C" int ei_close(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    // A startp of 0 leaves the chip stopped with its interrupts masked.
    __NS8390_init(dev, 0);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    ei_stop_queue(dev);
    return 0;
}

extern "C" net_device_stats* ei_get_stats(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;
    if (!netif_running(dev)) return &dev->stats;

    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    // Reading a tally counter clears it, so each value is added to the totals, here as in the
    // interrupt service. The lock keeps page 0 selected during the reads.
    dev->stats.rx_frame_errors += ei_inb(base + CNTR0);
    dev->stats.rx_crc_errors += ei_inb(base + CNTR1);
    dev->stats.rx_missed_errors += ei_inb(base + CNTR2);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    return &dev->stats;
}

extern "C" const net_device_ops ei_netdev_ops = {
    .open = ei_open,
    .close = ei_close,
    .start_xmit = ei_start_xmit,
    .set_rx_mode = ei_set_multicast_list,
    .set_mac_address = eth_mac_addr,
    .validate_addr = eth_validate_addr,
    .tx_timeout = ei_tx_timeout,
    .get_stats = ei_get_stats,
    .poll = ei_poll,
};

static int ns8390_module_init(void) KSYM_NAME(ns8390_module_init);
static void ns8390_module_exit(void) KSYM_NAME(ns8390_module_exit);
// Loading sets up no hardware; devices come from __alloc_ei_netdev.
static int __init ns8390_module_init(void) { return 0; }
static void __exit ns8390_module_exit(void) {}
module_init(ns8390_module_init);
module_exit(ns8390_module_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("National Semiconductor 8390 core driver");
MODULE_PARM_DESC(msg_enable, "Debug message level (see orvex/netdevice.h for bitmap)");
module_param(msg_enable, int, 0444);
