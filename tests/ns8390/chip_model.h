// A model of the NS8390 Ethernet controller as the card's I/O ports show it,
// with the card memory and the data/reset ports of a remote-DMA card around it.
// Written from the chip's published register interface; it is the hardware
// the 8390 core and the card-driver stand-in are tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ns8390_model {

// Port offsets from the card's I/O base.
inline constexpr uint16_t kPortCount = 0x20;
inline constexpr uint16_t kDataPort = 0x10;   // remote-DMA data window of the card
inline constexpr uint16_t kResetPort = 0x1f;  // reading it resets the card

// Command register bits.
inline constexpr uint8_t kCrStp = 0x01, kCrSta = 0x02, kCrTxp = 0x04;
inline constexpr uint8_t kCrRdMask = 0x38, kCrRdRead = 0x08, kCrRdWrite = 0x10,
                         kCrRdAbort = 0x20;
inline constexpr uint8_t kCrPsMask = 0xc0;

// Interrupt status bits.
inline constexpr uint8_t kIsrPrx = 0x01, kIsrPtx = 0x02, kIsrRxe = 0x04, kIsrTxe = 0x08,
                         kIsrOvw = 0x10, kIsrCnt = 0x20, kIsrRdc = 0x40, kIsrRst = 0x80;

// Receive configuration bits.
inline constexpr uint8_t kRcrAb = 0x04, kRcrAm = 0x08, kRcrPro = 0x10, kRcrMon = 0x20;

// Receive status bits written into a ring header.
inline constexpr uint8_t kRsrPrx = 0x01, kRsrPhy = 0x20;

// Transmit status bits.
inline constexpr uint8_t kTsrPtx = 0x01;

struct RegAccess {
  bool write;
  uint16_t port;  // offset from the I/O base
  uint8_t page;   // register page selected when the access was made
  uint16_t value;
  bool operator==(const RegAccess&) const = default;
};
std::string to_string(const RegAccess& a);

// Chip-register access helpers for building expected sequences.
inline RegAccess W(uint8_t page, uint16_t port, uint16_t v) { return {true, port, page, v}; }
inline RegAccess R(uint8_t page, uint16_t port, uint16_t v) { return {false, port, page, v}; }

// The hash filter index of a destination address, from the Ethernet CRC-32
// computed bit by bit in the chip's own order (most significant bit of the CRC
// register first): the top six register bits select one of the 64 MAR bits.
unsigned multicast_hash_index(const uint8_t addr[6]);

class Chip {
 public:
  Chip();

  // Port accesses as the card's bus delivers them (offset from the I/O base).
  uint16_t in(uint16_t port, unsigned width = 1);
  void out(uint16_t port, uint16_t value, unsigned width = 1);

  // Interrupt output: high while ISR & IMR is non-zero.
  bool irq_asserted() const;

  // ---- What the test sees and does on the wire ----
  enum class TxCompletion { Immediate, Held };
  void set_tx_completion(TxCompletion mode, uint8_t tsr = kTsrPtx);
  // Finish a held transmission with the given transmit status.
  void complete_tx(uint8_t tsr);
  bool tx_in_progress() const { return (cr_ & kCrTxp) != 0; }
  const std::vector<std::vector<uint8_t>>& sent() const { return sent_; }

  // A frame arriving from the wire (destination address first, no CRC).
  // Returns true when the address filter accepted it and it was stored.
  bool receive(const std::vector<uint8_t>& frame);
  // A ring entry with a header of the test's choosing, written at CURR;
  // CURR then moves to `new_curr`.
  void put_raw_entry(uint8_t status, uint8_t next, uint16_t count,
                     const std::vector<uint8_t>& payload, uint8_t new_curr);

  void add_tally(unsigned counter, uint8_t n);

  // ---- Fault knobs ----
  // PAR `index` has bit `bit` stuck at `level`.
  void set_stuck_address_bit(unsigned index, unsigned bit, bool level);
  // A removed card: every read gives 0xff (words 0xffff), writes are lost.
  void set_removed(bool removed) { removed_ = removed; }
  // ISR bits that writing 1 does not clear.
  void set_sticky_isr(uint8_t bits) { sticky_isr_ = bits; }

  // ---- Direct state for tests ----
  uint8_t* memory() { return mem_.data(); }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }
  uint8_t cr() const { return cr_; }
  uint8_t bnry() const { return bnry_; }
  uint8_t curr() const { return curr_; }
  uint8_t pstart() const { return pstart_; }
  uint8_t pstop() const { return pstop_; }
  uint8_t rcr() const { return rcr_; }
  uint8_t tcr() const { return tcr_; }
  uint8_t dcr() const { return dcr_; }
  uint8_t tpsr() const { return tpsr_; }
  uint16_t tbcr() const { return tbcr_; }
  const uint8_t* par() const { return par_; }
  const uint8_t* mar() const { return mar_; }
  void set_isr(uint8_t v) { isr_ = v; notify(); }
  void set_curr(uint8_t v) { curr_ = v; }
  unsigned resets() const { return resets_; }
  unsigned dropped_overrun() const { return dropped_overrun_; }

  // Every port access, in order.
  const std::vector<RegAccess>& log() const { return log_; }
  // Only the chip's own registers (offsets 0-15), without the card's ports.
  std::vector<RegAccess> chip_log() const;
  void clear_log() { log_.clear(); }

  // Called whenever the interrupt output may have changed.
  std::function<void(bool)> on_irq;

 private:
  uint8_t page() const { return cr_ >> 6; }
  uint8_t read_reg(uint8_t reg);
  void write_reg(uint8_t reg, uint8_t v);
  void write_cr(uint8_t v);
  void start_transmit();
  void finish_transmit(uint8_t tsr);
  bool address_accepted(const std::vector<uint8_t>& frame) const;
  bool store_frame(const std::vector<uint8_t>& frame, uint8_t status);
  uint8_t ring_pages_free() const;
  void ring_write(uint32_t& addr, uint8_t b);
  uint16_t dma_read(unsigned width);
  void dma_write(uint16_t v, unsigned width);
  void dma_advance(unsigned width);
  void reset();
  void notify();

  std::vector<uint8_t> mem_;  // 256 pages of 256 bytes
  uint8_t cr_ = kCrStp | kCrRdAbort;
  uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, isr_ = kIsrRst, imr_ = 0;
  uint16_t tbcr_ = 0, rsar_ = 0, rbcr_ = 0;
  uint8_t rcr_ = 0, tcr_ = 0, dcr_ = 0, tsr_ = 0;
  uint8_t par_[6] = {}, mar_[8] = {}, curr_ = 0;
  uint8_t cntr_[3] = {};
  TxCompletion tx_mode_ = TxCompletion::Immediate;
  uint8_t tx_tsr_ = kTsrPtx;
  std::vector<std::vector<uint8_t>> sent_;
  int stuck_index_ = -1;
  uint8_t stuck_mask_ = 0;
  bool stuck_level_ = false;
  bool removed_ = false;
  uint8_t sticky_isr_ = 0;
  unsigned resets_ = 0;
  unsigned dropped_overrun_ = 0;
  bool last_irq_ = false;
  std::vector<RegAccess> log_;
};

}  // namespace ns8390_model
