/*
 * Models an NS8390 Ethernet chip with its 64 KiB card memory, so that driver code can run against
 * it without hardware. Port accesses enter through in() and out(), which log them and pass them to
 * the registers, the remote-DMA engine or the reset. Command writes start transmissions, and
 * receive() filters frames and stores them in the ring between PSTART and PSTOP. These paths meet
 * in the interrupt status register, and notify() reports a change of the interrupt line to the
 * callback.
 */
#include "chip_model.h"

#include <algorithm>
#include <cstdio>

namespace ns8390_model {

// A write of 0x40 to register 7 on page 0 reads "W p0 r07=40".
std::string to_string(const RegAccess& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s p%u r%02x=%02x", a.write ? "W" : "R", a.page, a.port,
                a.value);
  return buf;
}

unsigned multicast_hash_index(const uint8_t addr[6]) {
  // CRC-32 with the generator 0x04C11DB7, register preset to all ones, bits
  // entering least significant bit of each byte first, as they leave the wire.
  uint32_t reg = 0xffffffffu;
  for (int i = 0; i < 6; ++i) {
    for (int b = 0; b < 8; ++b) {
      unsigned in = (addr[i] >> b) & 1u;
      unsigned top = reg >> 31;
      reg <<= 1;
      if (top ^ in) reg ^= 0x04c11db7u;
    }
  }
  return reg >> 26;  // the six most significant register bits
}

// 64 KiB covers every value of the 16-bit DMA address, so a DMA access cannot leave the vector.
Chip::Chip() : mem_(256 * 256, 0) {}

std::vector<RegAccess> Chip::chip_log() const {
  std::vector<RegAccess> out;
  for (const auto& a : log_)
    if (a.port < kDataPort) out.push_back(a);
  return out;
}

// Bit 7 cannot raise the line: write_reg keeps only seven mask bits, and the reset state therefore
// shows in the status alone.
bool Chip::irq_asserted() const { return (isr_ & imr_ & 0x7f) != 0; }

void Chip::notify() {
  bool now = irq_asserted();
  if (now != last_irq_) {
    // The new level is stored before the callback runs. A handler that accesses the chip comes
    // back into notify(), which must then compare against the current level.
    last_irq_ = now;
    if (on_irq) on_irq(now);
  }
}

uint16_t Chip::in(uint16_t port, unsigned width) {
  uint8_t pg = page();
  uint16_t v;
  if (removed_) {
    // A removed card answers with all bits set. Accesses are still logged, but writes no longer
    // change anything.
    v = width == 2 ? 0xffff : 0xff;
  } else if (port == kDataPort) {
    v = dma_read(width);
  } else if (port == kResetPort) {
    reset();
    v = 0;
  } else if (port < kDataPort) {
    v = read_reg(static_cast<uint8_t>(port));
  } else {
    v = 0xff;
  }
  log_.push_back({false, port, pg, v});
  notify();
  return v;
}

void Chip::out(uint16_t port, uint16_t value, unsigned width) {
  // Logged before the write takes effect, so a command that switches pages appears under the page
  // it was issued on.
  log_.push_back({true, port, page(), value});
  if (removed_) return;
  if (port == kDataPort) {
    dma_write(value, width);
  } else if (port == kResetPort) {
    // Writing the reset port ends the reset pulse that reading it started.
  } else if (port < kDataPort) {
    write_reg(static_cast<uint8_t>(port), static_cast<uint8_t>(value));
  }
  notify();
}

// Stops the chip and drops a transmission under way, but keeps the ring pointers, the masks and
// the card memory.
void Chip::reset() {
  ++resets_;
  cr_ = static_cast<uint8_t>((cr_ & ~(kCrSta | kCrTxp)) | kCrStp);
  isr_ |= kIsrRst;
}

uint8_t Chip::read_reg(uint8_t reg) {
  if (reg == 0) return cr_;
  switch (page()) {
    case 0:
      switch (reg) {
        case 3: return bnry_;
        case 4: return tsr_;
        case 7: return isr_;
        case 13: case 14: case 15: {
          uint8_t v = cntr_[reg - 13];
          cntr_[reg - 13] = 0;  // tallies clear when read; CNT stays latched until acknowledged
          return v;
        }
        default: return 0;
      }
    case 1:
      if (reg <= 6) return par_[reg - 1];
      if (reg == 7) return curr_;
      return mar_[reg - 8];
    case 2:
      switch (reg) {
        case 1: return pstart_;
        case 2: return pstop_;
        case 4: return tpsr_;
        // Bits that write_reg does not store read back as ones, here and in the next two
        // registers.
        case 12: return static_cast<uint8_t>(rcr_ | 0xc0);
        case 13: return static_cast<uint8_t>(tcr_ | 0xe0);
        case 14: return static_cast<uint8_t>(dcr_ | 0x80);
        case 15: return imr_;
        default: return 0;
      }
    default:
      return 0;
  }
}

void Chip::write_reg(uint8_t reg, uint8_t v) {
  if (reg == 0) {
    write_cr(v);
    return;
  }
  switch (page()) {
    case 0:
      switch (reg) {
        case 1: pstart_ = v; break;
        case 2: pstop_ = v; break;
        case 3: bnry_ = v; break;
        case 4: tpsr_ = v; break;
        case 5: tbcr_ = static_cast<uint16_t>((tbcr_ & 0xff00) | v); break;
        case 6: tbcr_ = static_cast<uint16_t>((tbcr_ & 0x00ff) | (v << 8)); break;
        // Writing a one clears a status bit, unless it is marked sticky. With status 0x41, writing
        // 0x01 leaves 0x40.
        case 7: isr_ = static_cast<uint8_t>(isr_ & ~(v & ~sticky_isr_)); break;
        case 8: rsar_ = static_cast<uint16_t>((rsar_ & 0xff00) | v); break;
        case 9: rsar_ = static_cast<uint16_t>((rsar_ & 0x00ff) | (v << 8)); break;
        case 10: rbcr_ = static_cast<uint16_t>((rbcr_ & 0xff00) | v); break;
        case 11: rbcr_ = static_cast<uint16_t>((rbcr_ & 0x00ff) | (v << 8)); break;
        case 12: rcr_ = v & 0x3f; break;
        case 13: tcr_ = v & 0x1f; break;
        case 14: dcr_ = v & 0x7f; break;
        case 15: imr_ = v & 0x7f; break;
      }
      break;
    case 1:
      if (reg <= 6) {
        unsigned i = reg - 1u;
        if (static_cast<int>(i) == stuck_index_)
          v = stuck_level_ ? static_cast<uint8_t>(v | stuck_mask_)
                           : static_cast<uint8_t>(v & ~stuck_mask_);
        par_[i] = v;
      } else if (reg == 7) {
        curr_ = v;
      } else {
        mar_[reg - 8] = v;
      }
      break;
    default:
      break;  // pages 2 and 3 are for diagnostics; writes there are not modelled
  }
}

void Chip::write_cr(uint8_t v) {
  bool was_sending = (cr_ & kCrTxp) != 0;
  // A zero in the transmit bit does not cancel a frame under way; only a stop or the end of the
  // transmission clears it.
  uint8_t next = static_cast<uint8_t>((v & (kCrPsMask | kCrRdMask)) | (cr_ & kCrTxp));
  if (v & kCrStp) {
    // Stopping abandons a transmission under way without a completion event.
    next = static_cast<uint8_t>((next & ~kCrTxp) | kCrStp);
    isr_ |= kIsrRst;
  } else if (v & kCrSta) {
    next |= kCrSta;
    isr_ &= static_cast<uint8_t>(~kIsrRst);
  } else {
    // With neither start nor stop set, the run state stays, so a driver can switch pages or start
    // DMA without touching it.
    next |= cr_ & (kCrStp | kCrSta);
  }
  cr_ = next;
  // A transmit request made while the chip is stopped is dropped, not held until the start.
  if ((v & kCrTxp) && (cr_ & kCrSta) && !was_sending) start_transmit();
}

void Chip::start_transmit() {
  cr_ |= kCrTxp;
  // In the other mode the transmit bit stays set until complete_tx() is called.
  if (tx_mode_ == TxCompletion::Immediate) finish_transmit(tx_tsr_);
}

void Chip::finish_transmit(uint8_t tsr) {
  std::vector<uint8_t> frame(mem_.begin() + tpsr_ * 256,
                             mem_.begin() + std::min<size_t>(mem_.size(), tpsr_ * 256u + tbcr_));
  // Cleared before notify(), so that an interrupt handler can start the next frame at once.
  cr_ &= static_cast<uint8_t>(~kCrTxp);
  tsr_ = tsr;
  if (tcr_ & 0x06) {
    // Loopback: the frame comes back to our own receiver and never reaches the wire.
    receive(frame);
  } else if (tsr & kTsrPtx) {
    sent_.push_back(std::move(frame));
  }
  isr_ |= (tsr & kTsrPtx) ? kIsrPtx : kIsrTxe;
  notify();
}

void Chip::set_tx_completion(TxCompletion mode, uint8_t tsr) {
  tx_mode_ = mode;
  tx_tsr_ = tsr;
}

void Chip::complete_tx(uint8_t tsr) {
  if (cr_ & kCrTxp) finish_transmit(tsr);
}

bool Chip::address_accepted(const std::vector<uint8_t>& f) const {
  if (f.size() < 6) return false;
  // The broadcast address also has the group bit set, so it is checked first and never reaches the
  // hash filter. Index 37 selects bit 5 of filter byte 4.
  if (f[0] & 1) {
    bool bcast = true;
    for (int i = 0; i < 6; ++i) bcast = bcast && f[i] == 0xff;
    if (bcast) return (rcr_ & kRcrAb) != 0;
    if (!(rcr_ & kRcrAm)) return false;
    unsigned idx = multicast_hash_index(f.data());
    return (mar_[idx >> 3] >> (idx & 7)) & 1u;
  }
  if (rcr_ & kRcrPro) return true;
  for (int i = 0; i < 6; ++i)
    if (f[i] != par_[i]) return false;
  return true;
}

uint8_t Chip::ring_pages_free() const {
  int ring = pstop_ - pstart_;
  if (ring <= 0) return 0;
  int ci = curr_ - pstart_, bi = bnry_ - pstart_;
  // The distance from CURR forward to BNRY. With a ring of 0x46 to 0x80 (58 pages), CURR 0x47 and
  // BNRY 0x46 give 57; equal pointers give 0.
  return static_cast<uint8_t>(((bi - ci) % ring + ring) % ring);
}

void Chip::ring_write(uint32_t& addr, uint8_t b) {
  if (addr >= pstop_ * 256u) addr = pstart_ * 256u;
  mem_[addr & 0xffff] = b;
  ++addr;
}

bool Chip::store_frame(const std::vector<uint8_t>& f, uint8_t status) {
  // The count includes the four header bytes: a 60-byte frame gives 64 and takes one page, a
  // 253-byte frame gives 257 and takes two.
  unsigned count = static_cast<unsigned>(f.size()) + 4;
  unsigned pages = (count + 255) / 256;
  if (pages >= ring_pages_free()) {
    // The next write would reach the page under BNRY: the ring is full.
    isr_ |= kIsrOvw;
    ++dropped_overrun_;
    if (cntr_[2] < 0xff) ++cntr_[2];
    if (cntr_[2] >= 0x80) isr_ |= kIsrCnt;
    notify();
    return false;
  }
  unsigned ring = pstop_ - pstart_;
  // Wraps at PSTOP: two pages from 0x7f in a ring of 0x46 to 0x80 lead to 0x47.
  uint8_t next = static_cast<uint8_t>(pstart_ + (curr_ - pstart_ + pages) % ring);
  put_raw_entry(status, next, static_cast<uint16_t>(count), f, next);
  return true;
}

bool Chip::receive(const std::vector<uint8_t>& frame) {
  if (cr_ & kCrStp) return false;
  if (!address_accepted(frame)) return false;
  if (rcr_ & kRcrMon) return false;  // monitor mode: examined, never stored
  uint8_t status = kRsrPrx;
  // frame[0] can be read here because address_accepted() refuses frames shorter than six bytes.
  if (frame[0] & 1) status |= kRsrPhy;
  return store_frame(frame, status);
}

// Writes the header exactly as given and does not look at BNRY, so a caller can also place entries
// whose link or count do not match.
void Chip::put_raw_entry(uint8_t status, uint8_t next, uint16_t count,
                         const std::vector<uint8_t>& payload, uint8_t new_curr) {
  uint32_t addr = curr_ * 256u;
  ring_write(addr, status);
  ring_write(addr, next);
  ring_write(addr, static_cast<uint8_t>(count));
  ring_write(addr, static_cast<uint8_t>(count >> 8));
  for (uint8_t b : payload) ring_write(addr, b);
  curr_ = new_curr;
  isr_ |= kIsrPrx;
  notify();
}

void Chip::add_tally(unsigned counter, uint8_t n) {
  unsigned v = cntr_[counter] + n;
  // Stops at 0xff instead of wrapping: 0xf0 plus 0x20 stays 0xff.
  cntr_[counter] = static_cast<uint8_t>(v > 0xff ? 0xff : v);
  if (cntr_[counter] >= 0x80) isr_ |= kIsrCnt;
  notify();
}

// Takes effect at the next write to that address byte; the stored value is not changed here. With
// bit 0 stuck high, writing 0x10 stores 0x11.
void Chip::set_stuck_address_bit(unsigned index, unsigned bit, bool level) {
  stuck_index_ = static_cast<int>(index);
  stuck_mask_ = static_cast<uint8_t>(1u << bit);
  stuck_level_ = level;
}

void Chip::dma_advance(unsigned width) {
  rsar_ = static_cast<uint16_t>(rsar_ + width);
  // A word access with one byte left ends at 0 instead of wrapping. At 0 the engine reports
  // completion and leaves its read or write mode, so later data-port accesses do nothing.
  rbcr_ = static_cast<uint16_t>(rbcr_ > width ? rbcr_ - width : 0);
  if (rbcr_ == 0) {
    isr_ |= kIsrRdc;
    cr_ = static_cast<uint8_t>((cr_ & ~kCrRdMask) | kCrRdAbort);
  }
}

uint16_t Chip::dma_read(unsigned width) {
  if ((cr_ & kCrRdMask) != kCrRdRead || rbcr_ == 0) return 0;
  uint16_t a = rsar_;
  uint16_t v = mem_[a];
  if (width == 2) {
    uint8_t hi = mem_[static_cast<uint16_t>(a + 1)];
    // For the bytes 12 34 in memory, the word is 0x1234 with the byte-order bit set and 0x3412
    // without it; dma_write() mirrors this.
    v = (dcr_ & 0x02) ? static_cast<uint16_t>((v << 8) | hi) : static_cast<uint16_t>(v | (hi << 8));
  }
  dma_advance(width);
  return v;
}

void Chip::dma_write(uint16_t v, unsigned width) {
  if ((cr_ & kCrRdMask) != kCrRdWrite || rbcr_ == 0) return;
  uint16_t a = rsar_;
  if (width == 2) {
    uint8_t lo = (dcr_ & 0x02) ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
    uint8_t hi = (dcr_ & 0x02) ? static_cast<uint8_t>(v) : static_cast<uint8_t>(v >> 8);
    mem_[a] = lo;
    mem_[static_cast<uint16_t>(a + 1)] = hi;
  } else {
    mem_[a] = static_cast<uint8_t>(v);
  }
  dma_advance(width);
}

}  // namespace ns8390_model
