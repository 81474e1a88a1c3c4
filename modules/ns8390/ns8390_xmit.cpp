// Transmission through the two card-memory buffers, completion and the time-out.
#include "orvex/printk.h"
#include "orvex/skbuff.h"

#include "ns8390.h"

using namespace ns8390_reg;

extern "C" {
static void trigger_send(net_device* dev, unsigned int length, int start_page);
}

// Starts sending a frame already in card memory. The caller holds page_lock, and page 0 is left
// selected.
static void trigger_send(net_device* dev, unsigned int length, int start_page) {
    const unsigned long base = dev->io_base;
    ei_outb(CR_PAGE0_NODMA, base + CR);
    if (ei_inb(base + CR) & CR_TXP) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // The length goes out in two halves: 1514 is 0x5ea, so 0xea and then 0x05. The start command
    // comes last because the chip then uses the length and page at once.
    ei_outb(static_cast<u8>(length & 0xff), base + TBCR0);
    ei_outb(static_cast<u8>(length >> 8), base + TBCR1);
    ei_outb(static_cast<u8>(start_page), base + TPSR);
    ei_outb(CR_PAGE0_START_TX, base + CR);
}

// Copies the frame into a free card buffer and starts it if the transmitter is idle. On XMIT_OK
// the packet has been freed; on XMIT_BUSY it is untouched and still the caller's.
extern "C" netdev_tx ei_start_xmit(sk_buff* skb, net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;
    int send_length = static_cast<int>(skb->len);
    const unsigned char* data = skb->data;
    unsigned char padded[ETH_ZLEN];
    unsigned long flags;

    // Short frames go out padded with zeros; the packet itself stays as it was.
    if (skb->len < ETH_ZLEN) {
        // A 42-byte packet gets zeros in bytes 42 to 59, so no stale stack contents reach the
        // wire.
        for (unsigned i = 0; i < ETH_ZLEN; ++i) padded[i] = i < skb->len ? skb->data[i] : 0;
        send_length = ETH_ZLEN;
        data = padded;
    }

    // Another processor's interrupt service may hold another register page: mask
    // the card's interrupts under the lock first.
    spin_lock_irqsave(&ei->page_lock, flags);
    ei_outb(0, base + IMR);
    spin_unlock_irqrestore(&ei->page_lock, flags);

    // The copy runs with local interrupts enabled; the card's line is kept quiet instead.
    disable_irq_nosync(dev->irq);
    spin_lock(&ei->page_lock);
    // While this bit is set, __ei_interrupt only reports the call and services nothing.
    ei->flags |= EI_IRQ_MASKED;

    int output_page;
    // tx1 and tx2 hold 0 for a free buffer, a positive length for a frame waiting in it, and -1
    // for one being sent. The second buffer lies TX_PAGES after the first.
    if (ei->tx1 == 0) {
        output_page = ei->tx_first_page;
        ei->tx1 = static_cast<s16>(send_length);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_first_page + TX_PAGES;
        ei->tx2 = static_cast<s16>(send_length);
    } else {
        // Both buffers are taken, so the masking is undone in full before returning. ei_tx_intr
        // wakes the queue once a buffer is free.
        ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
        ei_stop_queue(dev);
        ei_outb(IMR_ALL, base + IMR);
        spin_unlock(&ei->page_lock);
        enable_irq(dev->irq);
        dev->stats.tx_errors++;
        return XMIT_BUSY;
    }

    ei->write_tx_block(dev, send_length, data, output_page);

    // With a frame already on its way, this one keeps its positive length, by which ei_tx_intr
    // finds and starts it.
    if (!(ei->flags & EI_TX_BUSY)) {
        ei->flags |= EI_TX_BUSY;
        trigger_send(dev, static_cast<unsigned>(send_length), output_page);
        if (output_page == ei->tx_first_page) {
            ei->tx1 = -1;
            // Negative numbers mark a buffer started here, positive ones a buffer started by
            // ei_tx_intr, which checks them against the buffer that finished.
            ei->last_tx_buffer = -1;
        } else {
            ei->tx2 = -1;
            ei->last_tx_buffer = -2;
        }
    } else {
        ei->tx_queue_count++;
    }

    if (ei->tx1 && ei->tx2)
        ei_stop_queue(dev);
    else
        ei_start_queue(dev);

    ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
    ei_outb(IMR_ALL, base + IMR);
    spin_unlock(&ei->page_lock);
    enable_irq(dev->irq);

    skb_tx_timestamp(skb);
    // The frame now lives in card memory, so the packet can go before transmission ends.
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    // Padding is counted: a 42-byte packet adds 60.
    dev->stats.tx_bytes += static_cast<u64>(send_length);
    return XMIT_OK;
}

// Restarts the watchdog's clock for a frame sent from the interrupt service, and skips the write
// when the tick has not changed.
static void note_trans_start(net_device* dev) {
    tx_queue* q = &dev->tx_queues[0];
    if (q->trans_start != jiffies) q->trans_start = jiffies;
}

// Finishes the frame being sent and starts the one waiting in the other buffer. Runs with
// page_lock held and page 0 selected; tx_error also comes here for aborted frames.
void ei_tx_intr(net_device* dev) {
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;
    // Taken before the other buffer is started, as TSR would then describe the new frame.
    u8 status = ei_inb(base + TSR);

    // Acknowledged before the next start, so that the next completion raises a fresh event.
    ei_outb(ISR_PTX, base + ISR);
    ei->tx_queue_count--;

    // The negative buffer is the finished one. With tx1 = -1 and tx2 = 60, tx1 becomes 0, the
    // second buffer is started, and tx2 becomes -1.
    if (ei->tx1 < 0) {
        if (ei->last_tx_buffer != -1 && ei->last_tx_buffer != 1)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->last_tx_buffer,
                    ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->flags |= EI_TX_BUSY;
            trigger_send(dev, static_cast<unsigned>(ei->tx2), ei->tx_first_page + TX_PAGES);
            note_trans_start(dev);
            ei->tx2 = -1;
            ei->last_tx_buffer = 2;
        } else {
            // Nothing is waiting, so the next ei_start_xmit must start the transmitter itself.
            ei->flags &= static_cast<u8>(~EI_TX_BUSY);
            ei->last_tx_buffer = 20;
        }
    } else if (ei->tx2 < 0) {
        if (ei->last_tx_buffer != -2 && ei->last_tx_buffer != 2)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->last_tx_buffer,
                    ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->flags |= EI_TX_BUSY;
            trigger_send(dev, static_cast<unsigned>(ei->tx1), ei->tx_first_page);
            note_trans_start(dev);
            ei->tx1 = -1;
            ei->last_tx_buffer = 1;
        } else {
            ei->flags &= static_cast<u8>(~EI_TX_BUSY);
            ei->last_tx_buffer = 10;
        }
    }

    if (status & TSR_COL) dev->stats.collisions++;
    if (status & TSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & TSR_ABT) {
            dev->stats.tx_aborted_errors++;
            dev->stats.collisions += 16;  // the chip gave up after 16 attempts
        }
        if (status & TSR_CRS) dev->stats.tx_carrier_errors++;
        if (status & TSR_FU) dev->stats.tx_fifo_errors++;
        if (status & TSR_CDH) dev->stats.tx_heartbeat_errors++;
        if (status & TSR_OWC) dev->stats.tx_window_errors++;
    }
    netif_tx_wake_queue(&dev->tx_queues[0]);
}

// Resets the card and starts it afresh; frames still in the two buffers are dropped.
extern "C" void ei_tx_timeout(net_device* dev, unsigned int txqueue) {
    (void)txqueue;
    ei_state* ei = ei_priv(dev);
    const unsigned long base = dev->io_base;
    unsigned long flags;

    dev->stats.tx_errors++;
    spin_lock_irqsave(&ei->page_lock, flags);
    u8 isr = ei_inb(base + ISR);
    spin_unlock_irqrestore(&ei->page_lock, flags);

    // A card that never sent anything and raises nothing probably listens on the
    // wrong medium: let the card driver's reset try the other interface.
    if (isr == 0 && dev->stats.tx_packets == 0) ei->interface_select ^= 1;

    // The reset runs with local interrupts on. Keeping the card's line off stops its service from
    // interrupting this processor and spinning on the lock held here.
    disable_irq_nosync(dev->irq);
    spin_lock(&ei->page_lock);
    ei->chip_reset(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei->page_lock);
    enable_irq(dev->irq);
    netif_tx_wake_queue(&dev->tx_queues[0]);
}
