// AR9003-family descriptors, the TX status ring and the interrupt status
// against a register file.
#include <gtest/gtest.h>

#include <string.h>

#include "drivers/wireless/ar9002_mac.h"
#include "drivers/wireless/ar9003_mac.h"
#include "tests/host/fake_ar9xxx_regs.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;

// Raw words of a transmit descriptor. Its control words sit nine places later than in the AR9002
// layout: frame controls in 11 and 12, tries in 13, rates in 14, durations in 15 and 16.
// Completions arrive through the ring of ts_entry, not in the descriptor.
struct desc {
  uint32_t w[23];
};
struct ts_entry {
  uint32_t w[9];
};

// Adds words 0 to 9 modulo 2^32 and folds the upper half once into the lower: a sum of 0x00018005
// gives 0x8005 + 1 = 0x8006. Word 10, which stores the result, and the control words after it are
// outside the sum.
uint32_t checksum_of(const desc& d) {
  uint32_t s = 0;
  for (unsigned i = 0; i < 10; i++) s += d.w[i];
  return (s + (s >> 16)) & 0xffff;
}

// Attaches the AR9003 operations with a status ring of four 36-byte entries, so ts_paddr_end is
// 0x10090, one past the last entry.
class Ar9003Mac : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  ar9xxx_hw* hw = f.hw();
  ts_entry ring[4] = {};
  void SetUp() override {
    f.set_version(AR9XXX_SREV_AR9300, 2);
    hw->config.max_txtrig_level = 0x3f;
    hw->txpower_limit = 63;
    hw->ts_ring = ring;
    hw->ts_size = 4;
    hw->ts_paddr_start = 0x10000;
    hw->ts_paddr_end = 0x10000 + sizeof(ring);
    ar9003_mac_attach(hw);
  }
  // A completed status entry as the chip writes it.
  void complete(unsigned idx, uint32_t seq, uint32_t w3 = 0, uint32_t w0 = 0x168c8000) {
    // The default w0 carries the vendor half 0x168c and the transmit bit 15, without which the
    // reader rejects the entry. Word 8 holds the done bit, the sequence number from bit 1, rate
    // index 1 from bit 21 and TID 5 from bit 28. The index must match hw->ts_tail for the next
    // read to find the entry.
    ring[idx] = {};
    ring[idx].w[0] = w0 | 3u << 8;
    ring[idx].w[1] = 0x4321u << 16;
    ring[idx].w[3] = w3;
    ring[idx].w[4] = 1000 + seq;
    ring[idx].w[7] = 0xe0030201;
    ring[idx].w[8] = 1 | seq << 1 | 1u << 21 | 5u << 28;
  }
};

TEST_F(Ar9003Mac, DescriptorFillAndChecksum) {
  desc d[3];
  memset(d, 0xaa, sizeof(d));
  d[0].w[12] = 0;
  d[0].w[13] = 0x5555;
  d[0].w[14] = 0x6666;
  // Length 0x1100 keeps its low 12 bits, so 0x100 lands in the upper half of word 3. Queue 2 goes
  // into word 0 from bit 8.
  hw->ops.fill_tx_descriptor(hw, &d[0], 0x1100, true, false, &d[0], 0x1000, 2);
  hw->ops.fill_tx_descriptor(hw, &d[1], 200, false, false, &d[0], 0x2000, 2);
  hw->ops.fill_tx_descriptor(hw, &d[2], 300, false, true, &d[0], 0x3000, 2);
  EXPECT_EQ(d[0].w[0], 0x168cc017u | 2u << 8);
  EXPECT_EQ(d[0].w[3], 0x100u << 16) << "length masked to 12 bits";
  EXPECT_EQ(d[0].w[4] | d[0].w[6] | d[0].w[8], 0u);
  EXPECT_EQ(d[0].w[12], 1u << 12);
  EXPECT_EQ(d[1].w[12], 1u << 12);
  EXPECT_EQ(d[1].w[11] | d[1].w[13] | d[1].w[14], 0u);
  EXPECT_EQ(d[2].w[11] | d[2].w[12], 0u);
  EXPECT_EQ(d[2].w[13], 0x5555u);
  EXPECT_EQ(d[2].w[14], 0x6666u);
  for (auto& x : d) EXPECT_EQ(x.w[10], checksum_of(x));

  // Setting the link changes the checksum and keeps the upper half of word 10.
  desc& one = d[2];
  one.w[10] |= 0xbeef0000;
  uint32_t old = one.w[10] & 0xffff;
  // The link is word 1 and lies inside the sum, so changing it without a new checksum would leave
  // the descriptor inconsistent.
  hw->ops.set_descriptor_link(&one, 0x12345678);
  EXPECT_EQ(one.w[1], 0x12345678u);
  EXPECT_NE(one.w[10] & 0xffff, old);
  EXPECT_EQ(one.w[10], 0xbeef0000u | checksum_of(one));
  uint32_t* link = nullptr;
  hw->ops.descriptor_link_field(&one, &link);
  EXPECT_EQ(link, &one.w[1]);
}

TEST_F(Ar9003Mac, TxParametersAndRateSeries) {
  // The expected power is the smaller of request and limit: 70 against 63 gives 63, 40 against 20
  // gives 20, and the limit 0x120 leaves 30 alone.
  struct {
    uint32_t limit, power, expect;
  } powers[] = {{63, 70, 63}, {20, 40, 20}, {0x120, 30, 30}, {63, 10, 10}};
  desc d;
  for (auto& p : powers) {
    memset(&d, 0x55, sizeof(d));
    hw->txpower_limit = p.limit;
    hw->ops.set_tx_parameters(hw, &d, 1500, 4, p.power, AR9XXX_TXKEYIX_NONE, 0, 0);
    EXPECT_EQ(d.w[11], 1500u | p.expect << 16) << p.limit << " " << p.power;
    EXPECT_EQ(d.w[12], 4u << 20);
  }
  memset(&d, 0x55, sizeof(d));
  hw->txpower_limit = 63;
  hw->ops.set_tx_parameters(hw, &d, 100, 0, 10, 0x83, AR9XXX_KEY_TYPE_TKIP,
                            AR9XXX_TXF_VMF | AR9XXX_TXF_LOWRXCHAIN | AR9XXX_TXF_VEOL |
                                AR9XXX_TXF_NOACK | AR9XXX_TXF_EXT_ONLY | AR9XXX_TXF_LDPC);
  EXPECT_EQ(d.w[11], 100u | 10u << 16 | 1u << 12 | 1u << 14 | 1u << 23 | 1u << 30);
  EXPECT_EQ(d.w[12], 3u << 13 | 1u << 24 | 1u << 27);
  EXPECT_EQ(d.w[17], 3u << 26 | 1u << 31);
  EXPECT_EQ(d.w[18], 0u);
  EXPECT_EQ(d.w[19], 0x20000000u);
  EXPECT_EQ(d.w[20] | d.w[21] | d.w[22], 0u);

  // With the two middle series empty, only the outer fields are filled: tries 2 at bit 16 and 1 at
  // bit 28, rates in the lowest and highest byte.
  ar9xxx_rate_series s[4] = {{2, 0x0c, 100, 1, AR9XXX_RATESERIES_RTS_CTS}, {}, {}, {1, 0x1b, 50, 7, 0}};
  desc last = {};
  hw->ops.set_tx_rate_series(hw, &d, &last, 0, 0x0b, 0, s, 4, AR9XXX_TXF_CTSENA);
  EXPECT_EQ(d.w[11] & (1u << 22 | 1u << 31), 1u << 31);
  EXPECT_EQ(d.w[13], 2u << 16 | 1u << 28);
  EXPECT_EQ(d.w[14], 0x1b00000cu);
  EXPECT_EQ(d.w[15], 100u | 1u << 15);
  EXPECT_EQ(d.w[16], 50u << 16);
  EXPECT_EQ(d.w[18], 1u << 2 | 7u << 17 | 0x0bu << 20);
  EXPECT_EQ(last.w[13], d.w[13]);
  EXPECT_EQ(last.w[14], d.w[14]);
}

TEST_F(Ar9003Mac, StatusRingInOrderAndWrapping) {
  // The 0x99 pattern has the done bit set, so without the reset the first read would take entry 0
  // for a completion.
  memset(ring, 0x99, sizeof(ring));
  ar9003_reset_tx_status_ring(hw);
  for (auto& e : ring)
    for (uint32_t w : e.w) EXPECT_EQ(w, 0u);
  EXPECT_EQ(f[0x0830], 0x10000u);
  EXPECT_EQ(f[0x0834], 0x10000u + sizeof(ring));

  ar9xxx_tx_status ts = {};
  EXPECT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), AR9XXX_EINPROGRESS);
  EXPECT_EQ(hw->ts_tail, 0);
  // Five completions through four entries: the fifth is read from entry 0.
  for (uint32_t n = 0; n < 5; n++) {
    // At n = 4 this is entry 0 again. The reader must have zeroed it, or its old done bit would
    // pass for a new completion after the wrap. Five reads leave the tail at 5 mod 4 = 1.
    complete(n % 4, n);
    ASSERT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), 0) << n;
    EXPECT_EQ(ts.ts_seqnum, n);
    EXPECT_EQ(ts.ts_tstamp, 1000 + n);
    EXPECT_EQ(ring[n % 4].w[8], 0u) << "entry handed back";
  }
  EXPECT_EQ(hw->ts_tail, 1);
  EXPECT_EQ(ts.qid, 3);
  EXPECT_EQ(ts.desc_id, 0x4321);
  EXPECT_EQ(ts.ts_rateindex, 1);
  EXPECT_EQ(ts.tid, 5);
  EXPECT_EQ(ts.ts_status, 0) << "no acknowledged bit in this family";
  EXPECT_EQ(ts.ts_rssi_ext[1], 2);
  EXPECT_EQ(ts.ts_rssi, int8_t(0xe0));

  complete(1, 9, 1u << 2 | 1u << 1 | 2u << 8);
  ASSERT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), 0);
  EXPECT_EQ(ts.ts_status, AR9XXX_TXERR_XRETRY | AR9XXX_TXERR_FIFO);
  EXPECT_EQ(ts.ts_longretry, 2);
  EXPECT_FALSE(f.writes_to(0x0030).empty()) << "FIFO underrun raises the trigger level";
}

TEST_F(Ar9003Mac, BadStatusEntryIsConsumedAndReportedAsIo) {
  ar9003_reset_tx_status_ring(hw);
  const uint32_t bad_w0[] = {0x168c0000 /* transmit bit clear */, 0x10ec8000 /* vendor */};
  ar9xxx_tx_status ts;
  for (unsigned i = 0; i < 2; i++) {
    complete(i, 7, 0, bad_w0[i]);
    // complete() also puts the queue number into word 0, so the exact bad value is restored here.
    // The entry must still be cleared and passed over, or it would hold up the completions behind
    // it.
    ring[i].w[0] = bad_w0[i];
    memset(&ts, 0x33, sizeof(ts));
    ar9xxx_tx_status before = ts;
    EXPECT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), AR9XXX_EIO);
    EXPECT_EQ(hw->ts_tail, i + 1);
    for (uint32_t w : ring[i].w) EXPECT_EQ(w, 0u);
    EXPECT_EQ(memcmp(&ts, &before, sizeof(ts)), 0);
  }
  // A read index past the ring (never set by the driver) cannot walk off it.
  hw->ts_tail = 200;
  EXPECT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), AR9XXX_EINPROGRESS);
  // No ring at all: nothing to read.
  hw->ts_ring = nullptr;
  EXPECT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), AR9XXX_EINPROGRESS);
}

TEST_F(Ar9003Mac, RxBufferSizeAndEnable) {
  ar9003_set_rx_buffer_size(hw, 0x1f00 - 48);
  // 0x1f00 - 48 is 0x1ed0, of which the 12-bit field keeps 0xed0.
  EXPECT_EQ(f[0x0060], (0x1f00u - 48) & 0xfff);
  hw->ops.enable_receive(hw);
  EXPECT_EQ(f.writes_to(0x0008), std::vector<uint32_t>{0});
}

TEST_F(Ar9003Mac, InterruptStatusWithAndWithoutReadAndClear) {
  uint32_t masked;
  // Disabled and nothing pending: true with nothing to do.
  EXPECT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, 0u);

  hw->intr_enable_word = 1;
  hw->config.rx_intr_mitigation = true;
  f[0x4038] = 2;
  f[0x7044] = 2;
  // Bits 0x40, 23 and 28 have their details in 0x84, 0x8c and 0x98. They are acknowledged there
  // and left out of the value written back to 0x80, which keeps 0x1, 0x4 and 0x1000000.
  const uint32_t isr = 0x1 | 0x4 | 0x40 | 0x1000000 | 1u << 23 | 1u << 28;
  f[0x0080] = isr;
  f[0x008c] = 1u << 16 | 1u << 26;
  f[0x0098] = 0x0080;
  f[0x0084] = 0x1;
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  const uint32_t want = AR9XXX_INT_RX | 0x2 | AR9XXX_INT_TX | 0x400 | 0x80000 |
                        AR9XXX_INT_GENTIMER | (isr & AR9XXX_INT_COMMON);
  EXPECT_EQ(masked, want);
  // Without read-and-clear each layer is written back and the handled bits
  // are removed from the primary cause written back.
  EXPECT_EQ(f.writes_to(0x008c), std::vector<uint32_t>{1u << 16 | 1u << 26});
  EXPECT_EQ(f.writes_to(0x0098), std::vector<uint32_t>{0x0080});
  EXPECT_EQ(f.writes_to(0x0084), std::vector<uint32_t>{0x1});
  EXPECT_EQ(f.writes_to(0x0080), std::vector<uint32_t>{0x1 | 0x4 | 0x1000000});
  EXPECT_EQ(f.reads_of(0x00c0), 0u);

  // With read-and-clear the copy at 0xc0 is the cause; all ones is no interrupt.
  f.log.clear();
  hw->caps.hw_caps |= AR9XXX_HW_CAP_RAC;
  // Bit 23 is still taken from 0x80 and leads to 0x8c, whose bits 16 and 26 remain from the step
  // above and give 0x400 and 0x80000. The transmit cause comes from 0xc0.
  f[0x0080] = 1u << 23;
  f[0x00c0] = 0x40;
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, AR9XXX_INT_TX | 0x400 | 0x80000);
  EXPECT_TRUE(f.writes_to(0x0080).empty());
  f[0x00c0] = 0xffffffff;
  EXPECT_FALSE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, 0u);

  // Sync local timeout: host-interface reset pulse, fatal.
  f[0x0080] = 0;
  f[0x4028] = 1u << 12;
  f.log.clear();
  ASSERT_TRUE(hw->ops.read_interrupt_status(hw, &masked));
  EXPECT_EQ(masked, AR9XXX_INT_FATAL);
  EXPECT_EQ(f.writes_to(0x4000), (std::vector<uint32_t>{0x100, 0}));
}

}  // namespace
