// NS8390 Ethernet core: the per-device state shared with card drivers, the chip's
// register interface and the core's operations.
#pragma once

#include "orvex/compiler.h"
#include "orvex/delay.h"
#include "orvex/irq_lines.h"
#include "orvex/netdevice.h"
#include "orvex/spinlock.h"

// The 4-byte header the chip writes in front of every received frame.
struct ring_header {
    u8 status;
    u8 next;
    u16 count;  // frame length including this header, host order
};
static_assert(sizeof(ring_header) == 4);

// Bits of ei_state::flags. Bits 0 and 5-7 belong to the card driver.
constexpr u8 EI_BUS_16BIT = 0x02;
constexpr u8 EI_BIG_ENDIAN = 0x04;
constexpr u8 EI_TX_BUSY = 0x08;
constexpr u8 EI_IRQ_MASKED = 0x10;

// The first 128 bytes of a device's private area; the card driver's own data follows.
struct ei_state {
    const char* name;
    void (*chip_reset)(net_device* dev);
    void (*read_ring_header)(net_device* dev, ring_header* hdr, int ring_page);
    void (*write_tx_block)(net_device* dev, int count, const unsigned char* buf, int start_page);
    void (*read_rx_block)(net_device* dev, int count, sk_buff* skb, int ring_offset);
    unsigned long card_words[3];  // the card driver's
    u8 mc_filter[8];
    u8 flags;
    u8 tx_first_page;
    u8 rx_first_page;
    u8 rx_stop_page;
    u8 next_read_page;
    u8 interface_select;
    u8 tx_queue_count;
    s16 tx1;
    s16 tx2;
    s16 last_tx_buffer;
    u8 card_bytes1[18];  // the card driver's
    spinlock_t page_lock;
    u8 card_bytes2[12];  // the card driver's
    u32 msg_enable;
    u8 card_bytes3[4];  // the card driver's
};
static_assert(sizeof(ei_state) == 128);
static_assert(offsetof(ei_state, chip_reset) == 8);
static_assert(offsetof(ei_state, read_rx_block) == 32);
static_assert(offsetof(ei_state, mc_filter) == 64);
static_assert(offsetof(ei_state, flags) == 72);
static_assert(offsetof(ei_state, tx_first_page) == 73);
static_assert(offsetof(ei_state, rx_first_page) == 74);
static_assert(offsetof(ei_state, rx_stop_page) == 75);
static_assert(offsetof(ei_state, next_read_page) == 76);
static_assert(offsetof(ei_state, interface_select) == 77);
static_assert(offsetof(ei_state, tx_queue_count) == 78);
static_assert(offsetof(ei_state, tx1) == 80);
static_assert(offsetof(ei_state, tx2) == 82);
static_assert(offsetof(ei_state, last_tx_buffer) == 84);
static_assert(offsetof(ei_state, page_lock) == 104);
static_assert(offsetof(ei_state, msg_enable) == 120);

inline ei_state* ei_priv(const net_device* dev) { return static_cast<ei_state*>(netdev_priv(dev)); }

// Register numbers (offsets from io_base). Page 0 write / page 0 read / page 1.
namespace ns8390_reg {
constexpr unsigned CR = 0;
constexpr unsigned PSTART = 1, PAR0 = 1;
constexpr unsigned PSTOP = 2;
constexpr unsigned BNRY = 3;
constexpr unsigned TPSR = 4, TSR = 4;
constexpr unsigned TBCR0 = 5, TBCR1 = 6;
constexpr unsigned ISR = 7, CURR = 7;
constexpr unsigned MAR0 = 8;
constexpr unsigned RBCR0 = 10, RBCR1 = 11;
constexpr unsigned RCR = 12;
constexpr unsigned TCR = 13, CNTR0 = 13;
constexpr unsigned DCR = 14, CNTR1 = 14;
constexpr unsigned IMR = 15, CNTR2 = 15;
}  // namespace ns8390_reg

// Command register values and bits.
constexpr u8 CR_PAGE0_NODMA = 0x20;
constexpr u8 CR_PAGE0_STOP = 0x21;
constexpr u8 CR_PAGE0_START = 0x22;
constexpr u8 CR_PAGE0_START_TX = 0x26;
constexpr u8 CR_PAGE1_NODMA = 0x60;
constexpr u8 CR_PAGE1_STOP = 0x61;
constexpr u8 CR_PAGE2_NODMA = 0xa0;
constexpr u8 CR_TXP = 0x04;

// Interrupt status / mask bits.
constexpr u8 ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_RXE = 0x04, ISR_TXE = 0x08, ISR_OVW = 0x10,
             ISR_CNT = 0x20, ISR_RDC = 0x40;
constexpr u8 ISR_ALL = 0xff;
constexpr u8 IMR_ALL = 0x3f;  // everything but RDC

// Transmit status bits.
constexpr u8 TSR_PTX = 0x01, TSR_COL = 0x04, TSR_ABT = 0x08, TSR_CRS = 0x10, TSR_FU = 0x20,
             TSR_CDH = 0x40, TSR_OWC = 0x80;

// Receive status bits of a ring header.
constexpr u8 RSR_PRX = 0x01, RSR_FO = 0x08, RSR_PHY = 0x20;

constexpr u8 RCR_MONITOR = 0x20, RCR_AB = 0x04, RCR_AB_AM = 0x0c, RCR_PROMISC = 0x1c;
constexpr u8 TCR_LOOPBACK = 0x02, TCR_NORMAL = 0x00;
constexpr u8 DCR_BYTE = 0x48, DCR_WORD = 0x49, DCR_WORD_BE = 0x4b;

// A transmit buffer is 6 pages: room for a 1536-byte frame.
constexpr u8 TX_PAGES = 6;
constexpr int ETH_ZLEN = 60;

// Port access by the real instructions: the card's registers live in I/O space.
inline u8 ei_inb(unsigned long port) {
    u8 v;
    asm volatile("inb %w1, %0" : "=a"(v) : "d"(static_cast<u16>(port)));
    return v;
}
inline void ei_outb(u8 v, unsigned long port) {
    asm volatile("outb %0, %w1" : : "a"(v), "d"(static_cast<u16>(port)));
}

// Queue control of the device's single transmit queue.
inline void ei_start_queue(net_device* dev) {
    __atomic_fetch_and(&dev->tx_queues[0].state, ~(1ul << QUEUE_STATE_DRV_XOFF), __ATOMIC_SEQ_CST);
}
inline void ei_stop_queue(net_device* dev) {
    dev->tx_queues[0].trans_start = jiffies;  // the watchdog measures from here
    __atomic_fetch_or(&dev->tx_queues[0].state, 1ul << QUEUE_STATE_DRV_XOFF, __ATOMIC_SEQ_CST);
}

// Exported operations.
extern "C" {
extern const net_device_ops ei_netdev_ops;
net_device* __alloc_ei_netdev(int size);
void NS8390_init(net_device* dev, int startp);
int ei_open(net_device* dev);
int ei_close(net_device* dev);
void ei_set_multicast_list(net_device* dev);
net_device_stats* ei_get_stats(net_device* dev);
netdev_tx ei_start_xmit(sk_buff* skb, net_device* dev);
void ei_tx_timeout(net_device* dev, unsigned int txqueue);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(net_device* dev);
}

// Internal operations shared between the core's files.
#pragma GCC visibility push(hidden)
extern "C" {
void __NS8390_init(net_device* dev, int startp);
void do_set_multicast_list(net_device* dev);
void ei_tx_intr(net_device* dev);
void ei_receive(net_device* dev);
irqreturn_t __ei_interrupt(net_device* dev);
}
#pragma GCC visibility pop
