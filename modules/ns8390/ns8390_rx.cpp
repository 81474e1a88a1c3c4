// The receive-ring walk, overrun recovery and the interrupt service.
#include "orvex/delay.h"
#include "orvex/skbuff.h"

#include "ns8390.h"

using namespace ns8390_reg;

// Header byte counts of acceptable frames: 60 to 1518 bytes of frame plus the 4-byte header.
static constexpr unsigned RX_MIN_COUNT = 64;
static constexpr unsigned RX_MAX_COUNT = 1522;
// One walk takes at most this many frames, so a flooded ring cannot hold the processor.
static constexpr int RX_WALK_LIMIT = 9;
// One interrupt runs at most this many passes.
static constexpr int MAX_SERVICE = 11;
// Allocation without sleeping, as interrupt context requires.
static constexpr gfp_t GFP_ATOMIC_RX = 0x820;
static constexpr unsigned long ONE_MS_LOOPS = 1000ul * 0x10C7;

static bool ring_next_consistent(const ei_state* ei, u8 this_frame, const ring_header& h) {
    // The frame covers (count >> 8) + 1 pages after rounding; the chip may start the
    // next one in the page after that, and both wrap by the ring size r.
    int n = (this_frame + 1 + (h.count >> 8)) & 0xff;
    int r = ei->rx_stop_page - ei->rx_first_page;
    int next = h.next;
    if (next != n && next != n + 1 && next != n - r && next != n - r + 1) return false;
    // A next page below the ring would walk the boundary pointer off the ring, and one equal
    // to this frame's page would make the walk read the same frame for ever. One at or past
    // the stop page is taken as the ring's first page after the frame is handed up.
    return next >= ei->rx_first_page && next != this_frame;
}

static void receive_frame(net_device* dev, const ring_header& h, u8 this_frame, bool* stop) {
    ei_state* ei = ei_priv(dev);
    unsigned pkt_len = h.count - sizeof(ring_header);
    sk_buff* skb = __netdev_alloc_skb(dev, pkt_len + 2, GFP_ATOMIC_RX);
    if (!skb) {
        if (ei->msg_enable & NETIF_MSG_RX_ERR)
            netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", static_cast<int>(pkt_len));
        dev->stats.rx_dropped++;
        *stop = true;  // the frame stays in the ring for the next walk
        return;
    }
    // Two bytes ahead of the 14-byte Ethernet header align what follows it.
    skb->data += 2;
    skb->tail += 2;
    skb_put(skb, pkt_len);
    ei->read_rx_block(dev, static_cast<int>(pkt_len), skb, this_frame * 256 + sizeof(ring_header));
    skb->protocol = eth_type_trans(skb, dev);
    if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += pkt_len;
    if (h.status & RSR_PHY) dev->stats.multicast++;
}

void ei_receive(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;

    for (int rx_pkt_count = 0; rx_pkt_count < RX_WALK_LIMIT; ++rx_pkt_count) {
        ei_outb(CR_PAGE1_NODMA, base + CR);
        u8 rxing_page = ei_inb(base + CURR);
        ei_outb(CR_PAGE0_NODMA, base + CR);

        u8 this_frame = static_cast<u8>(ei_inb(base + BNRY) + 1);
        if (this_frame >= ei->rx_stop_page) this_frame = ei->rx_first_page;

        if ((ei->msg_enable & NETIF_MSG_RX_STATUS) && this_frame != ei->next_read_page &&
            (this_frame != 0x0 || rxing_page != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei->next_read_page);

        if (this_frame == rxing_page) break;  // the ring is empty

        ring_header h;
        ei->read_ring_header(dev, &h, this_frame);

        if (!ring_next_consistent(ei, this_frame, h)) {
            // Out of step with the chip: drop everything up to CURR.
            ei->next_read_page = rxing_page;
            ei_outb(static_cast<u8>(rxing_page - 1), base + BNRY);
            dev->stats.rx_errors++;
            continue;
        }

        if (h.count < RX_MIN_COUNT || h.count > RX_MAX_COUNT) {
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((h.status & 0x0f) == RSR_PRX) {
            bool stop = false;
            receive_frame(dev, h, this_frame, &stop);
            if (stop) break;
        } else {
            if (ei->msg_enable & NETIF_MSG_RX_ERR)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", h.status, h.next,
                           h.count);
            dev->stats.rx_errors++;
            if (h.status & RSR_FO) dev->stats.rx_fifo_errors++;
        }

        u8 next_frame = h.next;
        if (next_frame >= ei->rx_stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei->rx_first_page;
        }
        ei->next_read_page = next_frame;
        ei_outb(static_cast<u8>(next_frame - 1), base + BNRY);
    }
    ei_outb(ISR_PRX | ISR_RXE, base + ISR);
}

static void rx_overrun_recover(net_device* dev) {
    const unsigned long base = dev->io_base;

    bool was_txing = ei_inb(base + CR) & CR_TXP;
    ei_outb(CR_PAGE0_STOP, base + CR);
    dev->stats.rx_over_errors++;

    // The chip needs time to finish a reception under way before it is really stopped.
    for (int i = 0; i < 10; ++i) __const_udelay(ONE_MS_LOOPS);

    ei_outb(0, base + RBCR0);
    ei_outb(0, base + RBCR1);

    // A transmission that the stop interrupted, neither finished nor failed, is sent again.
    bool must_resend = false;
    if (was_txing) must_resend = !(ei_inb(base + ISR) & (ISR_PTX | ISR_TXE));

    ei_outb(TCR_LOOPBACK, base + TCR);
    ei_outb(CR_PAGE0_START, base + CR);
    ei_receive(dev);
    ei_outb(ISR_OVW, base + ISR);
    ei_outb(TCR_NORMAL, base + TCR);
    if (must_resend) ei_outb(CR_PAGE0_START_TX, base + CR);
}

static void tx_error(net_device* dev) {
    const unsigned long base = dev->io_base;
    u8 txsr = ei_inb(base + TSR);
    ei_outb(ISR_TXE, base + ISR);
    if (txsr & (TSR_ABT | TSR_FU)) {
        ei_tx_intr(dev);  // the aborted frame is finished like a sent one
        return;
    }
    dev->stats.tx_errors++;
    if (txsr & TSR_CRS) dev->stats.tx_carrier_errors++;
    if (txsr & TSR_CDH) dev->stats.tx_heartbeat_errors++;
    if (txsr & TSR_OWC) dev->stats.tx_window_errors++;
}

irqreturn_t __ei_interrupt(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;

    spin_lock(&ei->page_lock);
    if (ei->flags & EI_IRQ_MASKED) {
        u8 isr = ei_inb(base + ISR);
        ei_outb(CR_PAGE2_NODMA, base + CR);
        u8 imr = ei_inb(base + IMR);
        ei_outb(CR_PAGE0_NODMA, base + CR);
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, imr);
        spin_unlock(&ei->page_lock);
        return IRQ_UNHANDLED;
    }

    ei_outb(CR_PAGE0_NODMA, base + CR);
    u8 status = ei_inb(base + ISR);
    if (status == 0) {  // someone else's interrupt on a shared line
        spin_unlock(&ei->page_lock);
        return IRQ_UNHANDLED;
    }

    for (int pass = 1;; ++pass) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb(status, base + ISR);
            break;
        }
        if (status & ISR_OVW)
            rx_overrun_recover(dev);
        else if (status & (ISR_PRX | ISR_RXE))
            ei_receive(dev);

        if (status & ISR_PTX)
            ei_tx_intr(dev);
        else if (status & ISR_TXE)
            tx_error(dev);

        if (status & ISR_CNT) {
            dev->stats.rx_frame_errors += ei_inb(base + CNTR0);
            dev->stats.rx_crc_errors += ei_inb(base + CNTR1);
            dev->stats.rx_missed_errors += ei_inb(base + CNTR2);
            ei_outb(ISR_CNT, base + ISR);
        }
        if (status & ISR_RDC) ei_outb(ISR_RDC, base + ISR);

        ei_outb(CR_PAGE0_START, base + CR);
        status = ei_inb(base + ISR);
        if (status == 0) break;

        if (pass == MAX_SERVICE) {
            if (ei->msg_enable & NETIF_MSG_INTR) {
                ei_outb(CR_PAGE0_START, base + CR);
                if (status != 0xff)
                    netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
                ei_outb(IMR_ALL, base + ISR);  // everything but RDC and RST
            }
            break;
        }
    }
    spin_unlock(&ei->page_lock);
    return IRQ_HANDLED;
}

extern "C" irqreturn_t ei_interrupt(int irq, void* dev_id) {
    (void)irq;
    return __ei_interrupt(static_cast<net_device*>(dev_id));
}

extern "C" void ei_poll(net_device* dev) {
    disable_irq(dev->irq);
    __ei_interrupt(dev);
    enable_irq(dev->irq);
}
