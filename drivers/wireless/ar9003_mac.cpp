// AR9003-family DMA: self-describing, checksummed 23-word transmit
// descriptors, the ring of 9-word transmit status entries the chip fills in
// order, and the interrupt status with or without read-and-clear registers.
#include "drivers/wireless/ar9003_mac.h"

#include "core/lib/string.h"

#include "core/byteorder.h"
#include "drivers/wireless/ar9002_mac.h"

namespace zuvo {

namespace {

// Builds transmit descriptors in memory, reads back their completion from a separate status ring,
// and turns the chip's interrupt registers into the driver's interrupt mask. For a frame,
// set_tx_parameters writes the control words, fill_tx_descriptor adds buffer, length and checksum
// per segment, and set_tx_rate_series adds the rates to the first and last descriptors.
// Completions come through hw->ts_ring at hw->ts_tail, in ring order and not by descriptor.
// ar9003_reset_tx_status_ring has to put the ring and the tail in step before entries are read.
enum : unsigned {
  W_INFO = 0, W_LINK = 1, W_DATA0 = 2, W_CTL3 = 3, W_DATA1 = 4, W_DATA2 = 6, W_DATA3 = 8,
  W_CTL10 = 10, W_CTL11 = 11, W_CTL12 = 12, W_CTL13 = 13, W_CTL14 = 14, W_CTL15 = 15,
  W_CTL16 = 16, W_CTL17 = 17, W_CTL18 = 18, W_CTL19 = 19, W_CTL20 = 20,
};

enum : uint32_t {
  AR_CR = 0x0008,
  AR9003_RX_BUF_SIZE = 0x0060,
  AR_ISR = 0x0080,
  AR_ISR_S0 = 0x0084,
  AR_ISR_S1 = 0x0088,
  AR_ISR_S2 = 0x008c,
  AR_ISR_S5 = 0x0098,
  AR_ISR_RAC = 0x00c0,
  AR_ISR_S5_S = 0x00dc,
  AR_Q_STATUS_RING_START = 0x0830,
  AR_Q_STATUS_RING_END = 0x0834,

  AR_ISR_BCNMISC = 1u << 23,
  AR_ISR_GENTMR = 1u << 28,
  AR_ISR_TX_BITS = 0x540,
  AR_TXC_NOT_SOUNDING = 0x20000000,
  // The mask keeps the upper 16 bits and bit 15, so the queue number and other low bits do not
  // affect the match. For example, 0x168cc317 masks to 0x168c8000.
  TS_VENDOR_TX_MASK = 0xffff8000,
  TS_VENDOR_TX = 0x168c8000,
};

// Descriptors and status entries are little-endian in memory, so access goes through these two
// helpers to work on a host of either byte order.
uint32_t get(const void* ds, unsigned w) { return load_le32(static_cast<const uint32_t*>(ds) + w); }
void put(void* ds, unsigned w, uint32_t v) { store_le32(static_cast<uint32_t*>(ds) + w, v); }

bool has_key(uint32_t key_index) { return key_index != AR9XXX_TXKEYIX_NONE; }

// Pairs a bit of the secondary status register S2 with the bit it raises in the driver's interrupt
// mask.
struct bit_map { uint32_t from, to; };
constexpr bit_map isr_s2_bits[] = {
    {1u << 16, 0x400}, {1u << 24, 0x200000}, {1u << 29, 0x400000}, {1u << 25, 0x2000000},
    {1u << 26, 0x80000}, {1u << 22, 0x10000000}, {1u << 23, 0x20000000}, {1u << 30, 0x4000000},
};

void enable_receive(ar9xxx_hw* hw) { ar9xxx_reg_write(hw, AR_CR, 0); }

// The link is one of the ten checksummed words, so changing it makes the sum in the low half of
// word 10 stale. The sum is recomputed after the link is stored, and the upper half of word 10 is
// kept.
void set_descriptor_link(void* ds, uint32_t link) {
  put(ds, W_LINK, link);
  put(ds, W_CTL10, (get(ds, W_CTL10) & 0xffff0000) | ar9003_desc_checksum(ds));
}

// A store through this pointer changes a checksummed word without touching word 10;
// set_descriptor_link does both.
void descriptor_link_field(void* ds, uint32_t** link) {
  *link = static_cast<uint32_t*>(ds) + W_LINK;
}

// Call this after set_tx_parameters, which overwrites word 12 whole and would drop the bit 12 set
// here. The link word is not written but does count in the checksum, so a later link change needs
// set_descriptor_link.
void fill_tx_descriptor(ar9xxx_hw*, void* ds, uint32_t seglen, bool first, bool last,
                        const void* ds0, uint32_t buf_addr, uint32_t qcu) {
  put(ds, W_DATA1, 0);
  put(ds, W_DATA2, 0);
  put(ds, W_DATA3, 0);
  // The length field has 12 bits, so a segment can be at most 4095 bytes; 4096 would be stored as
  // 0.
  put(ds, W_CTL3, (seglen & 0xfff) << 16);
  put(ds, W_INFO, AR9003_TXC_INFO | (qcu & 0xf) << 8);
  put(ds, W_DATA0, buf_addr);
  // Must follow the stores to words 0 to 9 above, since it sums them. It also zeroes the upper
  // half of word 10.
  put(ds, W_CTL10, ar9003_desc_checksum(ds));
  // Bit 12 of word 12 marks a segment that has another one after it. The first segment keeps its
  // other control bits, and a single-segment frame needs no change.
  if (first) {
    if (!last) put(ds, W_CTL12, get(ds, W_CTL12) | 1u << 12);
  } else if (last) {
    put(ds, W_CTL11, 0);
    put(ds, W_CTL12, 0);
    // The last segment repeats the tries and rates of the first, so ds0 must already hold them, or
    // set_tx_rate_series must store them in both afterwards.
    put(ds, W_CTL13, get(ds0, W_CTL13));
    put(ds, W_CTL14, get(ds0, W_CTL14));
  } else {
    put(ds, W_CTL13, 0);
    put(ds, W_CTL14, 0);
    put(ds, W_CTL11, 0);
    put(ds, W_CTL12, 1u << 12);
  }
}

void set_tx_parameters(ar9xxx_hw* hw, void* ds, uint32_t pkt_len, uint32_t type,
                       uint32_t tx_power, uint32_t key_index, uint32_t key_type,
                       uint32_t flags) {
  // The power field starts at bit 16 and takes values up to 63. With a limit of 40, a request for
  // 70 is cut to 63 and then to 40.
  if (tx_power > 63) tx_power = 63;
  uint32_t limit = hw->txpower_limit & 0xff;
  if (tx_power > limit) tx_power = limit;
  uint32_t ctl11 = (pkt_len & 0xfff) | tx_power << 16;
  if (flags & AR9XXX_TXF_VMF) ctl11 |= 1u << 12;
  if (flags & AR9XXX_TXF_LOWRXCHAIN) ctl11 |= 1u << 14;
  if (flags & AR9XXX_TXF_VEOL) ctl11 |= 1u << 23;
  // The key-valid bit here and the key index in word 12 go together; without a key both stay zero.
  if (has_key(key_index)) ctl11 |= 1u << 30;
  uint32_t ctl12 = (type & 0xf) << 20;
  if (has_key(key_index)) ctl12 |= (key_index & 0x7f) << 13;
  if (flags & AR9XXX_TXF_NOACK) ctl12 |= 1u << 24;
  if (flags & AR9XXX_TXF_EXT_ONLY) ctl12 |= 1u << 27;
  if (flags & AR9XXX_TXF_EXT_AND_CTL) ctl12 |= 1u << 28;
  put(ds, W_CTL11, ctl11);
  put(ds, W_CTL12, ctl12);
  put(ds, W_CTL17, (key_type & 3) << 26 | ((flags & AR9XXX_TXF_LDPC) ? 1u << 31 : 0));
  put(ds, W_CTL18, 0);
  put(ds, W_CTL19, AR_TXC_NOT_SOUNDING);
  for (unsigned w = W_CTL20; w < AR9003_TXDESC_WORDS; w++) put(ds, w, 0);
}

// Run this after set_tx_parameters, which rebuilds word 11 and zeroes word 18. Word 11 is read,
// adjusted for RTS/CTS and stored again, so the length, power and key bits survive. last_ds may
// equal ds, in which case the final two stores repeat the same values.
void set_tx_rate_series(ar9xxx_hw*, void* ds, void* last_ds, uint32_t dur_update,
                        uint32_t rtscts_rate, uint32_t, const ar9xxx_rate_series series[4],
                        uint32_t, uint32_t flags) {
  put(ds, W_CTL11, ar9xxx_apply_rts_cts(get(ds, W_CTL11), flags));
  ar9xxx_series_words s = ar9xxx_build_series_words(series, dur_update, rtscts_rate);
  put(ds, W_CTL13, s.tries);
  put(ds, W_CTL14, s.rates);
  put(ds, W_CTL15, s.dur01);
  put(ds, W_CTL16, s.dur23);
  put(ds, W_CTL18, s.flags);
  put(ds, W_CTL19, AR_TXC_NOT_SOUNDING);
  put(last_ds, W_CTL13, s.tries);
  put(last_ds, W_CTL14, s.rates);
}

void set_clear_dest_mask(ar9xxx_hw*, void* ds, bool on) {
  uint32_t v = get(ds, W_CTL11);
  put(ds, W_CTL11, on ? v | 1u << 24 : v & ~(1u << 24));
}

// The next entry of the TX status ring; the descriptor is not consulted.
int read_tx_status(ar9xxx_hw* hw, void*, ar9xxx_tx_status* ts) {
  if (!hw->ts_ring || !hw->ts_size) return AR9XXX_EINPROGRESS;
  // Brings a tail left beyond the current ring size back to the start before it is used as an
  // index.
  if (hw->ts_tail >= hw->ts_size) hw->ts_tail = 0;
  uint32_t* e = static_cast<uint32_t*>(hw->ts_ring) + hw->ts_tail * AR9003_TXSTATUS_WORDS;
  uint32_t w8 = get(e, 8);
  // Bit 0 of word 8 is the done flag. Entries are zeroed once consumed, so a clear flag means the
  // chip has not filled this one yet.
  if (!(w8 & 1)) return AR9XXX_EINPROGRESS;
  // The tail moves before the entry is checked, so a malformed entry is consumed and cannot block
  // those behind it. In a ring of 512, tail 511 wraps to 0.
  hw->ts_tail = uint16_t((hw->ts_tail + 1) % hw->ts_size);

  uint32_t w0 = get(e, 0);
  if ((w0 & TS_VENDOR_TX_MASK) != TS_VENDOR_TX) {
    memset(e, 0, AR9003_TXSTATUS_WORDS * 4);
    return AR9XXX_EIO;
  }
  ts->qid = (w0 >> 8) & 0xf;
  ts->ts_rateindex = (w8 >> 21) & 3;
  ts->tid = (w8 >> 28) & 0xf;
  ts->desc_id = uint16_t(get(e, 1) >> 16);
  ts->ts_tstamp = get(e, 4);
  ts->ts_status = 0;
  ts->ts_flags = 0;
  ts->ts_seqnum = (w8 >> 1) & 0xfff;
  uint32_t w2 = get(e, 2);
  // Each byte is a signed value: 0xd8 becomes -40.
  for (unsigned i = 0; i < 3; i++) ts->ts_rssi_ctl[i] = int8_t(w2 >> (8 * i));
  // Without bit 30 there is no block-ack bitmap, and ba_low and ba_high keep whatever the caller
  // had in them.
  if (w2 & (1u << 30)) {
    ts->ts_flags |= 0x01;
    ts->ba_low = get(e, 5);
    ts->ba_high = get(e, 6);
  }
  ar9xxx_decode_tx_failures(hw, get(e, 3), ts);
  uint32_t w7 = get(e, 7);
  for (unsigned i = 0; i < 3; i++) ts->ts_rssi_ext[i] = int8_t(w7 >> (8 * i));
  ts->ts_rssi = int8_t(w7 >> 24);
  // Clears the done flag so that this entry is not taken as new when the tail comes round again.
  memset(e, 0, AR9003_TXSTATUS_WORDS * 4);
  return 0;
}

// Returns true with *masked at 0 when nothing is pending, and false when the causes cannot be
// read. Chips with read-and-clear registers are acknowledged by the read of AR_ISR_RAC; the others
// need the values written back.
bool read_interrupt_status(ar9xxx_hw* hw, uint32_t* masked) {
  bool rac = hw->caps.hw_caps & AR9XXX_HW_CAP_RAC;
  uint32_t isr, sync;
  *masked = 0;
  // With bit 0 of the enable word clear, the status register is read directly and no sync cause is
  // collected.
  if (!(hw->intr_enable_word & 1)) {
    isr = ar9xxx_reg_read(hw, AR_ISR);
    if (!isr) return true;
    sync = 0;
  } else if (!ar9xxx_read_interrupt_causes(hw, &isr, &sync)) {
    return false;
  }

  if (isr) {
    uint32_t secondary = 0;
    if (isr & AR_ISR_BCNMISC) {
      // S2 has to be read before AR_ISR_RAC below, because that read clears the pending status.
      uint32_t s2 = ar9xxx_reg_read(hw, AR_ISR_S2);
      for (const bit_map& m : isr_s2_bits)
        if (s2 & m.from) secondary |= m.to;
      if (!rac) {
        ar9xxx_reg_write(hw, AR_ISR_S2, s2);
        isr &= ~AR_ISR_BCNMISC;
      }
    }
    if (rac) {
      isr = ar9xxx_reg_read(hw, AR_ISR_RAC);
      // All ones is what a PCI read returns when the device no longer answers, so the value is not
      // taken as real causes.
      if (isr == 0xffffffff) {
        *masked = 0;
        return false;
      }
    }
    *masked = isr & AR9XXX_INT_COMMON;
    if (hw->config.rx_intr_mitigation && (isr & 0x81000000)) *masked |= 0x2;
    if (hw->config.tx_intr_mitigation && (isr & 0x40080000)) *masked |= AR9XXX_INT_TX;
    // Two hardware causes share one driver bit: 0x2, 0x4 or both give 0x2.
    if (isr & 0x6) *masked |= 0x2;
    if (isr & 0x1) *masked |= AR9XXX_INT_RX;
    if (isr & AR_ISR_TX_BITS) {
      *masked |= AR9XXX_INT_TX;
      if (!rac) {
        isr &= ~AR_ISR_TX_BITS;
        // Writing back the value just read acknowledges exactly the queue bits seen, leaving any
        // that arrive later pending.
        ar9xxx_reg_write(hw, AR_ISR_S0, ar9xxx_reg_read(hw, AR_ISR_S0));
        ar9xxx_reg_write(hw, AR_ISR_S1, ar9xxx_reg_read(hw, AR_ISR_S1));
      }
    }
    if (isr & AR_ISR_GENTMR) {
      // On read-and-clear chips the primary read has already happened, so the shadow copy is used.
      uint32_t s5 = ar9xxx_reg_read(hw, rac ? AR_ISR_S5_S : AR_ISR_S5);
      // The low half holds triggers and the high half thresholds: 0x01000080 gives trigger 0x80
      // and threshold 0x100. A threshold alone does not raise the timer interrupt.
      hw->intr_gen_timer_trigger = s5 & 0xff80;
      hw->intr_gen_timer_thresh = (s5 >> 16) & 0xff80;
      if (hw->intr_gen_timer_trigger) *masked |= AR9XXX_INT_GENTIMER;
      if (!rac) {
        ar9xxx_reg_write(hw, AR_ISR_S5, s5);
        isr &= ~AR_ISR_GENTMR;
      }
    }
    *masked |= secondary;
    if (!rac) {
      // Causes already acknowledged through their secondary registers have been removed from isr.
      // The read that follows pushes the posted write out to the chip.
      ar9xxx_reg_write(hw, AR_ISR, isr);
      ar9xxx_reg_read(hw, AR_ISR);
    }
  }
  ar9xxx_handle_sync_cause(hw, sync, 0, masked);
  return true;
}

void set_11n_aggr_first(ar9xxx_hw*, void*, uint32_t) {}
void set_11n_aggr_middle(ar9xxx_hw*, void*, uint32_t) {}
void set_11n_aggr_last(ar9xxx_hw*, void*) {}
void clr_11n_aggr(ar9xxx_hw*, void*) {}

}  // namespace

// Word 10 stays out of the sum because it holds the result. A sum of 0x00012345 folds to 0x2346;
// the carry of that one fold is dropped.
uint32_t ar9003_desc_checksum(const void* ds) {
  uint32_t s = 0;
  for (unsigned w = 0; w < 10; w++) s += get(ds, w);
  return (s + (s >> 16)) & 0xffff;
}

// The register takes 12 bits, so the largest size is 4095 and 4096 would be written as 0.
void ar9003_set_rx_buffer_size(ar9xxx_hw* hw, uint32_t size) {
  ar9xxx_reg_write(hw, AR9003_RX_BUF_SIZE, size & 0xfff);
}

// Zeroing the ring removes old done flags, and it happens before the chip is given the addresses
// so that no new entry is wiped. Tail 0 matches the start address.
void ar9003_reset_tx_status_ring(ar9xxx_hw* hw) {
  hw->ts_tail = 0;
  if (hw->ts_ring) memset(hw->ts_ring, 0, size_t(hw->ts_size) * AR9003_TXSTATUS_WORDS * 4);
  ar9xxx_reg_write(hw, AR_Q_STATUS_RING_START, hw->ts_paddr_start);
  ar9xxx_reg_write(hw, AR_Q_STATUS_RING_END, hw->ts_paddr_end);
}

void ar9003_mac_attach(ar9xxx_hw* hw) {
  ar9xxx_hw_ops& o = hw->ops;
  o.enable_receive = enable_receive;
  o.set_descriptor_link = set_descriptor_link;
  o.descriptor_link_field = descriptor_link_field;
  o.read_interrupt_status = read_interrupt_status;
  o.fill_tx_descriptor = fill_tx_descriptor;
  o.read_tx_status = read_tx_status;
  o.set_tx_parameters = set_tx_parameters;
  o.set_tx_rate_series = set_tx_rate_series;
  o.set_11n_aggr_first = set_11n_aggr_first;
  o.set_11n_aggr_middle = set_11n_aggr_middle;
  o.set_11n_aggr_last = set_11n_aggr_last;
  o.clr_11n_aggr = clr_11n_aggr;
  o.set_clear_dest_mask = set_clear_dest_mask;
}

}  // namespace zuvo
