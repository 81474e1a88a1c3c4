// A card driver for an NS8390 card with remote DMA (card memory reached through the chip's
// remote-DMA engine and a data port at io + 0x10, reset port at io + 0x1f). It stands in for
// the bus-specific drivers that use the 8390 core: it fills ei_state, allocates its device
// through the core and registers it.
#include "modules/ns8390/ns8390.h"
#include "orvex/module.h"
#include "orvex/netdevice.h"

extern "C" {

static int io KSYM_NAME(io) = 0x300;
static int irq KSYM_NAME(irq) = 5;
static int bus16 KSYM_NAME(bus16) = 0;
static int bigendian KSYM_NAME(bigendian) = 0;
static int watchdog KSYM_NAME(watchdog) = 0;

net_device* card_dev KSYM_NAME(card_dev);

static const char card_name[] KSYM_NAME(card_name) = "NS8390 stand-in card";

constexpr unsigned DATA_PORT = 0x10;
constexpr unsigned RESET_PORT = 0x1f;
constexpr u8 RSAR0 = 8, RSAR1 = 9, RBCR0 = 10, RBCR1 = 11;
// Page 0 with the remote-DMA command and the start/stop bits left as they are.
constexpr u8 CR_DMA_READ = 0x08, CR_DMA_WRITE = 0x10;
// Card memory: two transmit buffers of 6 pages from 0x3a, the receive ring 0x46..0x7f after them.
constexpr u8 TX_START = 0x3a, RX_START = 0x46, RX_STOP = 0x80;
// Polls of ISR for the end of a remote-DMA transfer before giving up.
constexpr int DMA_POLLS = 1000;

static void dma_setup(net_device* dev, unsigned addr, unsigned count, u8 command) {
    const unsigned long base = dev->io_base;
    ei_outb(static_cast<u8>(count), base + RBCR0);
    ei_outb(static_cast<u8>(count >> 8), base + RBCR1);
    ei_outb(static_cast<u8>(addr), base + RSAR0);
    ei_outb(static_cast<u8>(addr >> 8), base + RSAR1);
    ei_outb(command, base + ns8390_reg::CR);
}

static void dma_finish(net_device* dev) {
    const unsigned long base = dev->io_base;
    for (int i = 0; i < DMA_POLLS; ++i)
        if (ei_inb(base + ns8390_reg::ISR) & ISR_RDC) break;
    ei_outb(ISR_RDC, base + ns8390_reg::ISR);
}

static void dma_read(net_device* dev, unsigned addr, unsigned count, unsigned char* out) {
    if (!count) return;
    dma_setup(dev, addr, count, CR_DMA_READ);
    for (unsigned i = 0; i < count; ++i) out[i] = ei_inb(dev->io_base + DATA_PORT);
    dma_finish(dev);
}

static void card_reset(net_device* dev) {
    const unsigned long base = dev->io_base;
    ei_outb(ei_inb(base + RESET_PORT), base + RESET_PORT);
}

static void card_read_ring_header(net_device* dev, ring_header* hdr, int ring_page) {
    unsigned char b[4];
    dma_read(dev, static_cast<unsigned>(ring_page) << 8, 4, b);
    hdr->status = b[0];
    hdr->next = b[1];
    hdr->count = static_cast<u16>(b[2] | (b[3] << 8));
}

static void card_write_tx_block(net_device* dev, int count, const unsigned char* buf,
                                int start_page) {
    dma_setup(dev, static_cast<unsigned>(start_page) << 8, static_cast<unsigned>(count),
              CR_DMA_WRITE);
    for (int i = 0; i < count; ++i) ei_outb(buf[i], dev->io_base + DATA_PORT);
    dma_finish(dev);
}

static void card_read_rx_block(net_device* dev, int count, sk_buff* skb, int ring_offset) {
    const ei_state* ei = ei_priv(dev);
    unsigned start = static_cast<unsigned>(ring_offset);
    unsigned n = static_cast<unsigned>(count);
    unsigned ring_end = ei->rx_stop_page * 256u;
    // A frame that runs past the ring's last page continues at its first page.
    unsigned first = start + n > ring_end ? ring_end - start : n;
    dma_read(dev, start, first, skb->data);
    dma_read(dev, ei->rx_first_page * 256u, n - first, skb->data + first);
}

static int card_init(void) KSYM_NAME(card_init);
static void card_exit(void) KSYM_NAME(card_exit);

static int __init card_init(void) {
    net_device* dev = __alloc_ei_netdev(0);
    if (!dev) return -12;
    dev->io_base = static_cast<unsigned long>(io);
    dev->irq = irq;
    if (watchdog > 0) dev->watchdog_timeout = watchdog;

    // The station address sits in the first bytes of card memory (the address PROM).
    unsigned char mac[6];
    dma_read(dev, 0, 6, mac);
    dev_addr_mod(dev, 0, mac, 6);

    ei_state* ei = ei_priv(dev);
    ei->name = card_name;
    ei->chip_reset = card_reset;
    ei->read_ring_header = card_read_ring_header;
    ei->write_tx_block = card_write_tx_block;
    ei->read_rx_block = card_read_rx_block;
    ei->tx_first_page = TX_START;
    ei->rx_first_page = RX_START;
    ei->rx_stop_page = RX_STOP;
    if (bus16) ei->flags |= EI_BUS_16BIT;
    if (bus16 && bigendian) ei->flags |= EI_BIG_ENDIAN;
    NS8390_init(dev, 0);

    int err = request_irq(static_cast<unsigned>(irq), ei_interrupt, 0, card_name, dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    rtnl_lock();
    err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_irq(static_cast<unsigned>(irq), dev);
        free_netdev(dev);
        return err;
    }
    card_dev = dev;
    return 0;
}

// The device is unregistered by the kernel side before the driver goes away.
static void __exit card_exit(void) { free_irq(static_cast<unsigned>(irq), card_dev); }

}  // extern "C"

module_init(card_init);
module_exit(card_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NS8390 stand-in card driver for tests");
module_param(io, int, 0444);
module_param(irq, int, 0444);
module_param(bus16, int, 0444);
module_param(bigendian, int, 0444);
module_param(watchdog, int, 0444);
