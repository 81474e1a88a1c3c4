// The chip model must answer like the chip before the core is judged against it.
#include "chip_model.h"

#include <gtest/gtest.h>

namespace ns8390_model {
namespace {

// Register numbers, page 0 (write side unless noted) and page 1.
enum : uint16_t { CR = 0, PSTART = 1, PSTOP = 2, BNRY = 3, TPSR = 4, TBCR0 = 5, TBCR1 = 6,
                  ISR = 7, RSAR0 = 8, RSAR1 = 9, RBCR0 = 10, RBCR1 = 11, RCR = 12, TCR = 13,
                  DCR = 14, IMR = 15, CURR = 7 };

// Brings the chip up the way a driver does: ring 0x46..0x80, station address set.
void bring_up(Chip& c, uint8_t rcr = kRcrAb) {
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Command values combine page, remote-DMA and run bits: 0x21 is page 0, DMA aborted, stopped.
  // The ring and the station address are set up while stopped; 0x22 below starts the chip.
  c.out(CR, 0x21);
  c.out(PSTART, 0x46);
  c.out(PSTOP, 0x80);
  // BNRY starts one page behind CURR. With CURR at 0x46 the page before it wraps to 0x7f, the last
  // one below PSTOP.
  c.out(BNRY, 0x7f);
  // Page 1 has to be selected first: offsets 1 to 6 are the station address there but PSTART to
  // TBCR1 in page 0, and offset 7 is CURR instead of ISR.
  c.out(CR, 0x61);
  for (int i = 0; i < 6; ++i) c.out(1 + i, mac[i]);
  c.out(CURR, 0x46);
  c.out(CR, 0x22);
  c.out(RCR, rcr);
  c.out(TCR, 0);
  c.out(ISR, 0xff);
}

// Puts the destination first and fills the rest with i * 7, so that misplaced bytes show up in a
// comparison. `dst` must not be longer than `len`, because the copy does not check.
std::vector<uint8_t> frame_to(std::initializer_list<uint8_t> dst, size_t len) {
  std::vector<uint8_t> f(len, 0);
  size_t i = 0;
  for (uint8_t b : dst) f[i++] = b;
  for (; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7);
  return f;
}

// Standard reflected CRC-32 (no final inversion), a second route to the hash.
uint32_t crc32_reflected(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c;
}

TEST(ChipModelHash, MatchesKnownAddressesAndTheReflectedCrc) {
  // An index splits into a MAR byte (index / 8) and a bit in it (index % 8): byte 3, bit 7 is
  // index 31, and byte 7, bit 6 is index 62.
  struct Case { uint8_t addr[6]; unsigned byte, bit; } cases[] = {
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 3, 7},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 7, 6},
  };
  for (const auto& k : cases) {
    unsigned idx = multicast_hash_index(k.addr);
    EXPECT_EQ(idx >> 3, k.byte);
    EXPECT_EQ(idx & 7, k.bit);
  }
  for (unsigned seed = 0; seed < 64; ++seed) {
    uint8_t a[6] = {static_cast<uint8_t>(seed * 37 | 1), static_cast<uint8_t>(seed),
                    0x5e, static_cast<uint8_t>(seed * 11), 0x10, static_cast<uint8_t>(~seed)};
    uint32_t c = crc32_reflected(a, 6);
    auto b = [&](int k) { return (c >> k) & 1u; };
    // The reflected register holds the same CRC in reverse bit order, so its bits 0 to 5 are the
    // top six bits of the chip's register, bit 0 being the most significant. The first three give
    // the MAR byte, the next three the bit within it.
    unsigned byte = 4 * b(0) + 2 * b(1) + b(2), within = 4 * b(3) + 2 * b(4) + b(5);
    EXPECT_EQ(multicast_hash_index(a), byte * 8 + within) << "seed " << seed;
  }
}

TEST(ChipModelFilter, AcceptsWhatTheReceiveConfigurationAndFiltersAllow) {
  const uint8_t mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  unsigned idx = multicast_hash_index(mc);
  // Two rows are easy to misjudge: PRO without AM still rejects a multicast frame even when its
  // hash bit is set, and monitor mode rejects a frame whose address matches.
  struct Case {
    const char* name;
    uint8_t rcr;
    bool set_hash_bit;
    std::initializer_list<uint8_t> dst;
    bool accepted;
  } cases[] = {
      {"own address", kRcrAb, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
      {"other address", kRcrAb, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, false},
      {"other address promiscuous", kRcrAb | kRcrPro, false, {0x02, 0, 0, 0, 0, 9}, true},
      {"broadcast with AB", kRcrAb, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true},
      {"broadcast without AB", 0, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
      {"multicast hashed with AM", kRcrAm, true, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, true},
      {"multicast hashed without AM", kRcrAb, true, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false},
      {"multicast not hashed", kRcrAm, false, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false},
      {"multicast promiscuous only", kRcrPro, true, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false},
      {"own address in monitor mode", kRcrMon, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
  };
  for (const auto& k : cases) {
    Chip c;
    bring_up(c, k.rcr);
    if (k.set_hash_bit) {
      c.out(CR, 0x62);
      // The MAR bytes sit at offsets 8 to 15 of page 1. This address has index 31, so 0x80 goes to
      // offset 11.
      c.out(8 + (idx >> 3), 1u << (idx & 7));
      c.out(CR, 0x22);
    }
    EXPECT_EQ(c.receive(frame_to(k.dst, 60)), k.accepted) << k.name;
    EXPECT_EQ((c.isr() & kIsrPrx) != 0, k.accepted) << k.name;
  }
}

TEST(ChipModelRing, StoresHeaderAndDataWrappingFromStopToStartPage) {
  Chip c;
  bring_up(c);
  // Move the write point to the last ring page; a 600-byte frame spills into 0x46, 0x47.
  c.out(BNRY, 0x7d);
  // BNRY was moved away from 0x7f because that page is about to be written.
  c.set_curr(0x7f);
  auto f = frame_to({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 596);
  ASSERT_TRUE(c.receive(f));
  const uint8_t* m = c.memory();
  EXPECT_EQ(m[0x7f00], kRsrPrx);
  // Four header bytes and 596 data bytes take 256 bytes in page 0x7f, 256 in 0x46 and 88 in 0x47,
  // so the next-page byte and CURR both become 0x48. The count is stored low byte first.
  EXPECT_EQ(m[0x7f01], 0x48);
  EXPECT_EQ(m[0x7f02] | m[0x7f03] << 8, 600);
  EXPECT_EQ(c.curr(), 0x48);
  for (size_t i = 0; i < f.size(); ++i) {
    size_t off = 4 + i;
    size_t addr = off < 256 ? 0x7f00 + off : 0x4600 + (off - 256);
    ASSERT_EQ(m[addr], f[i]) << i;
  }
  // Broadcast frames carry PHY in the header status.
  ASSERT_TRUE(c.receive(frame_to({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60)));
  EXPECT_EQ(m[0x4800], kRsrPrx | kRsrPhy);
  EXPECT_EQ(m[0x4801], 0x49);
}

TEST(ChipModelRing, OverrunsWhenTheNextFrameWouldReachTheBoundaryPage) {
  Chip c;
  bring_up(c);
  // With its four-byte header this frame fits in one page. After 56 of them CURR is 0x7e; another
  // would move it to 0x7f, where BNRY stands, so the chip drops that frame and counts it.
  auto f = frame_to({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 100);
  // 58 ring pages, BNRY one behind CURR: 56 one-page frames fit, the 57th overruns.
  for (int i = 0; i < 56; ++i) ASSERT_TRUE(c.receive(f)) << i;
  EXPECT_FALSE(c.receive(f));
  EXPECT_TRUE(c.isr() & kIsrOvw);
  EXPECT_EQ(c.dropped_overrun(), 1u);
  c.out(CR, 0x22);
  EXPECT_EQ(c.in(15), 1);  // missed-packet tally
  EXPECT_EQ(c.in(15), 0);  // cleared by the read
}

TEST(ChipModelRegisters, IsrClearsOnOneAndDrivesTheInterruptThroughImr) {
  Chip c;
  bring_up(c);
  int edges = 0;
  c.on_irq = [&](bool) { ++edges; };
  c.set_isr(kIsrPrx | kIsrPtx);
  EXPECT_FALSE(c.irq_asserted());
  c.out(IMR, 0x3f);
  EXPECT_TRUE(c.irq_asserted());
  c.out(ISR, kIsrPrx);
  EXPECT_EQ(c.isr(), kIsrPtx);
  c.set_sticky_isr(kIsrPtx);
  c.out(ISR, 0xff);
  EXPECT_EQ(c.isr(), kIsrPtx);
  EXPECT_TRUE(c.irq_asserted());
  c.set_sticky_isr(0);
  c.out(ISR, 0xff);
  EXPECT_FALSE(c.irq_asserted());
  // One rise when IMR was opened and one fall after the last clear. Clearing PRX while PTX was
  // still pending left the level as it was and made no call.
  EXPECT_EQ(edges, 2);
  // The mask reads back only in page 2.
  c.out(CR, 0xa2);
  EXPECT_EQ(c.in(15) & 0x7f, 0x3f);
  c.out(CR, 0x22);
}

TEST(ChipModelRegisters, TalliesClearOnReadAndRaiseCntAtTheirTopBit) {
  Chip c;
  bring_up(c);
  c.add_tally(0, 3);
  c.add_tally(1, 0x80);
  EXPECT_TRUE(c.isr() & kIsrCnt);
  EXPECT_EQ(c.in(13), 3);
  EXPECT_EQ(c.in(14), 0x80);
  EXPECT_EQ(c.in(13), 0);
  EXPECT_EQ(c.in(14), 0);
}

TEST(ChipModelTransmit, SendsFromTpsrAndTbcrImmediatelyOrWhenReleased) {
  Chip c;
  bring_up(c);
  for (int i = 0; i < 70; ++i) c.memory()[0x4000 + i] = static_cast<uint8_t>(i);
  c.out(TBCR0, 70);
  c.out(TBCR1, 0);
  c.out(TPSR, 0x40);
  // 0x26 is start plus transmit. TPSR holds a page number, so 0x40 sends from address 0x4000.
  c.out(CR, 0x26);
  ASSERT_EQ(c.sent().size(), 1u);
  EXPECT_EQ(c.sent()[0].size(), 70u);
  EXPECT_EQ(c.sent()[0][69], 69);
  EXPECT_FALSE(c.in(CR) & kCrTxp);
  EXPECT_EQ(c.in(ISR) & (kIsrPtx | kIsrTxe), kIsrPtx);
  c.out(ISR, 0xff);

  c.set_tx_completion(Chip::TxCompletion::Held);
  c.out(CR, 0x26);
  EXPECT_TRUE(c.in(CR) & kCrTxp);
  c.out(CR, 0x26);  // ignored while sending
  EXPECT_EQ(c.sent().size(), 1u);
  c.complete_tx(0x08);  // aborted: no frame on the wire, TXE instead of PTX
  EXPECT_EQ(c.sent().size(), 1u);
  EXPECT_EQ(c.isr() & (kIsrPtx | kIsrTxe), kIsrTxe);
  // In page 0, offset 4 is TPSR when written but the transmit status when read.
  EXPECT_EQ(c.in(TPSR), 0x08);  // TSR

  // Stopping the chip abandons a held transmission without an event.
  c.out(ISR, 0xff);
  c.out(CR, 0x26);
  c.out(CR, 0x21);
  EXPECT_FALSE(c.tx_in_progress());
  EXPECT_EQ(c.isr() & (kIsrPtx | kIsrTxe), 0);
}

TEST(ChipModelTransmit, LoopbackReturnsTheFrameToTheReceiverNotTheWire) {
  Chip c;
  bring_up(c);
  auto f = frame_to({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 64);
  std::copy(f.begin(), f.end(), c.memory() + 0x4000);
  c.out(TCR, 0x02);
  c.out(TBCR0, 64);
  c.out(TBCR1, 0);
  c.out(TPSR, 0x40);
  c.out(CR, 0x26);
  EXPECT_TRUE(c.sent().empty());
  EXPECT_EQ(c.curr(), 0x47);
  EXPECT_EQ(c.memory()[0x4604], 0x00);
  EXPECT_EQ(c.memory()[0x4609], 0x55);
}

TEST(ChipModelFaults, RemovedCardStuckBitAndRemoteDma) {
  Chip c;
  bring_up(c);
  c.set_stuck_address_bit(2, 0, true);
  c.out(CR, 0x61);
  c.out(3, 0x22);
  EXPECT_EQ(c.in(3), 0x23);
  // Page 0 is needed again, because offsets 8 and 9 are RSAR there but hash filter bytes in page
  // 1.
  c.out(CR, 0x21);

  // Remote DMA write then read through the data port, RDC at the end.
  c.out(RSAR0, 0x10);
  c.out(RSAR1, 0x40);
  c.out(RBCR0, 2);
  c.out(RBCR1, 0);
  c.out(CR, 0x12);
  c.out(kDataPort, 0xab);
  c.out(kDataPort, 0xcd);
  EXPECT_TRUE(c.isr() & kIsrRdc);
  EXPECT_EQ(c.memory()[0x4010], 0xab);
  EXPECT_EQ(c.memory()[0x4011], 0xcd);
  // The write used up the byte count and moved the address on, so both are loaded again before the
  // read command.
  c.out(RBCR0, 2);
  c.out(RSAR0, 0x10);
  c.out(RSAR1, 0x40);
  c.out(CR, 0x0a);
  // One 16-bit access takes both bytes, the first in the low half: 0xab then 0xcd reads as 0xcdab.
  EXPECT_EQ(c.in(kDataPort, 2), 0xcdab);

  c.set_removed(true);
  c.clear_log();
  EXPECT_EQ(c.in(ISR), 0xff);
  EXPECT_EQ(c.in(kDataPort, 2), 0xffff);
  c.out(IMR, 0x3f);
  EXPECT_EQ(c.imr(), 0);
  // Three accesses were made, but the data port is not a chip register, which leaves the ISR read
  // and the IMR write. The lost write is still logged although IMR did not change.
  ASSERT_EQ(c.chip_log().size(), 2u);
  EXPECT_EQ(c.chip_log()[1], W(0, IMR, 0x3f));
}

}  // namespace
}  // namespace ns8390_model
