// AR9002-family DMA descriptors (one 96-byte layout for transmit and
// receive) and the interrupt status read from the MAC's primary and
// secondary status registers.
#include "drivers/wireless/ar9002_mac.h"

#include "core/byteorder.h"

namespace zuvo {

namespace {

// Packs transmit and receive requests into 24-word descriptors, unpacks transmit results, and
// turns the MAC's interrupt registers into driver-level bits. ar9002_mac_attach publishes the
// local functions through hw->ops. For a transmit frame set_tx_parameters must come first, because
// it overwrites control words 0 and 1, which fill_tx_descriptor and set_tx_rate_series then extend
// in place. read_tx_status later polls the done bit that fill_tx_descriptor cleared. Interrupt
// reading gathers the causes, decodes the primary one and finishes by acknowledging the
// synchronous one.
enum : unsigned {
  W_LINK = 0, W_DATA = 1, W_CTL0 = 2, W_CTL1 = 3, W_CTL2 = 4, W_CTL3 = 5, W_CTL4 = 6,
  W_CTL5 = 7, W_CTL6 = 8, W_CTL7 = 9, W_CTL8 = 10, W_STATUS0 = 14, W_STATUS1 = 15,
  W_STATUS2 = 16, W_STATUS3 = 17, W_STATUS4 = 18, W_STATUS5 = 19, W_STATUS6 = 20,
  W_STATUS7 = 21, W_STATUS8 = 22, W_STATUS9 = 23, DESC_WORDS = 24,
};

enum : uint32_t {
  AR_CR = 0x0008,
  AR_ISR = 0x0080,
  AR_ISR_S2 = 0x008c,
  AR_ISR_RAC = 0x00c0,
  AR_ISR_S0_S = 0x00c4,
  AR_ISR_S1_S = 0x00c8,
  AR_ISR_S5_S = 0x00d8,
  AR_RC = 0x4000,
  AR_INTR_SYNC_CAUSE = 0x4028,
  AR_INTR_ASYNC_CAUSE = 0x4038,
  AR_RTC_STATUS = 0x7044,

  AR_ISR_BCNMISC = 1u << 23,
  AR_ISR_GENTMR = 1u << 28,
  AR_ISR_RX_BITS = 0x81000005,
  AR_ISR_TX_BITS = 0x5c0,
  AR_INTR_SYNC_DEFAULT = 0x23f60,
  AR_INTR_SYNC_LOCAL_TIMEOUT = 1u << 12,
  AR_RC_HOSTIF = 0x100,
};

// Descriptors are little-endian in memory on any host, so access goes through this pair. The index
// counts 32-bit words, not bytes: W_STATUS9, word 23, starts at byte 92.
uint32_t get(const void* ds, unsigned w) { return load_le32(static_cast<const uint32_t*>(ds) + w); }
void put(void* ds, unsigned w, uint32_t v) { store_le32(static_cast<uint32_t*>(ds) + w, v); }

// Only the all-ones index means no key; index 0 is a real key.
bool has_key(uint32_t key_index) { return key_index != AR9XXX_TXKEYIX_NONE; }

// Each set bit of `from` in the table adds the driver-level bit beside it.
struct bit_map { uint32_t from, to; };
template <size_t N>
uint32_t map_bits(uint32_t v, const bit_map (&table)[N]) {
  uint32_t out = 0;
  for (const bit_map& m : table)
    if (v & m.from) out |= m.to;
  return out;
}

// Secondary status bits on the left, driver bits on the right. A status with bits 24 and 29 set
// maps to 0x600000.
constexpr bit_map isr_s2_bits[] = {
    {1u << 24, 0x200000}, {1u << 29, 0x400000}, {1u << 26, 0x800000},
    {1u << 25, 0x2000000}, {1u << 23, 0x20000000}, {1u << 22, 0x10000000},
    {1u << 30, 0x4000000},
};

// ---- hw_ops ----------------------------------------------------------------

void enable_receive(ar9xxx_hw* hw) { ar9xxx_reg_write(hw, AR_CR, 4); }

void set_descriptor_link(void* ds, uint32_t link) { put(ds, W_LINK, link); }

// Hands out a raw pointer into the descriptor. A store through it bypasses put, so the caller must
// convert the link to little-endian itself.
void descriptor_link_field(void* ds, uint32_t** link) {
  *link = static_cast<uint32_t*>(ds) + W_LINK;
}

void fill_tx_descriptor(ar9xxx_hw*, void* ds, uint32_t seglen, bool first, bool last,
                        const void* ds0, uint32_t buf_addr, uint32_t) {
  put(ds, W_DATA, buf_addr);
  // The length field has 12 bits, so a segment can hold at most 4095 bytes; 4096 would be stored
  // as 0.
  seglen &= 0xfff;
  if (first) {
    // The length is ORed in to keep the type, key and flag bits set_tx_parameters left here, so
    // filling the same first descriptor twice would mix two lengths. Bit 12 marks a segment with
    // more to follow. A single-segment frame is both first and last, takes this branch and leaves
    // the bit clear.
    put(ds, W_CTL1, get(ds, W_CTL1) | seglen | (last ? 0 : 1u << 12));
  } else if (last) {
    put(ds, W_CTL0, 0);
    put(ds, W_CTL1, seglen);
    // The last descriptor repeats the tries and rates of the first, so ds0 must hold them by now,
    // or set_tx_rate_series must write them through last_ds afterwards.
    put(ds, W_CTL2, get(ds0, W_CTL2));
    put(ds, W_CTL3, get(ds0, W_CTL3));
  } else {
    put(ds, W_CTL0, 0);
    put(ds, W_CTL1, seglen | 1u << 12);
    put(ds, W_CTL2, 0);
    put(ds, W_CTL3, 0);
  }
  // Clears the old done bit in status word 9; otherwise read_tx_status would take a reused
  // descriptor for a finished one.
  for (unsigned w = W_STATUS0; w <= W_STATUS9; w++) put(ds, w, 0);
}

void set_tx_parameters(ar9xxx_hw* hw, void* ds, uint32_t pkt_len, uint32_t type,
                       uint32_t tx_power, uint32_t key_index, uint32_t key_type,
                       uint32_t flags) {
  // Limits power to the six bits below the RTS enable at bit 22. A 1500-byte frame at power 70
  // gives 0x3f05dc before any flags.
  if (tx_power > 63) tx_power = 63;
  uint32_t ctl0 = (pkt_len & 0xfff) | tx_power << 16;
  if (flags & AR9XXX_TXF_VMF) ctl0 |= 1u << 12;
  if (flags & AR9XXX_TXF_VEOL) ctl0 |= 1u << 23;
  if (flags & AR9XXX_TXF_INTREQ) ctl0 |= 1u << 29;
  if (has_key(key_index)) ctl0 |= 1u << 30;
  uint32_t ctl1 = (type & 0xf) << 20;
  if (has_key(key_index)) ctl1 |= (key_index & 0x7f) << 13;
  if (flags & AR9XXX_TXF_NOACK) ctl1 |= 1u << 24;
  if (flags & AR9XXX_TXF_EXT_ONLY) ctl1 |= 1u << 27;
  if (flags & AR9XXX_TXF_EXT_AND_CTL) ctl1 |= 1u << 28;
  put(ds, W_CTL0, ctl0);
  put(ds, W_CTL1, ctl1);
  put(ds, W_CTL6, (key_type & 3) << 26);
  // Clears words 10 to 13 on these two chips, stopping just short of the first status word.
  if (ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9271(hw))
    for (unsigned w = W_CTL8; w < W_CTL8 + 4; w++) put(ds, w, 0);
}

void set_tx_rate_series(ar9xxx_hw*, void* ds, void* last_ds, uint32_t dur_update,
                        uint32_t rtscts_rate, uint32_t, const ar9xxx_rate_series series[4],
                        uint32_t, uint32_t flags) {
  put(ds, W_CTL0, ar9xxx_apply_rts_cts(get(ds, W_CTL0), flags));
  ar9xxx_series_words s = ar9xxx_build_series_words(series, dur_update, rtscts_rate);
  put(ds, W_CTL2, s.tries);
  put(ds, W_CTL3, s.rates);
  put(ds, W_CTL4, s.dur01);
  put(ds, W_CTL5, s.dur23);
  put(ds, W_CTL7, s.flags);
  // The last segment needs the same tries and rates. For a single-segment frame last_ds can equal
  // ds, and these writes merely repeat the ones above.
  put(last_ds, W_CTL2, s.tries);
  put(last_ds, W_CTL3, s.rates);
}

void set_clear_dest_mask(ar9xxx_hw*, void* ds, bool on) {
  uint32_t ctl0 = get(ds, W_CTL0);
  put(ds, W_CTL0, on ? ctl0 | 1u << 24 : ctl0 & ~(1u << 24));
}

int read_tx_status(ar9xxx_hw* hw, void* ds, ar9xxx_tx_status* ts) {
  uint32_t s9 = get(ds, W_STATUS9);
  // Until the done bit is set, ts is left untouched and the caller has to poll again.
  if (!(s9 & 1)) return AR9XXX_EINPROGRESS;
  ts->ts_tstamp = get(ds, W_STATUS2);
  ts->ts_seqnum = (s9 >> 1) & 0xfff;
  // Status and flags are assigned here because the code below, including
  // ar9xxx_decode_tx_failures, only ORs bits into them.
  ts->ts_status = (s9 & (1u << 17)) ? AR9XXX_TXERR_XTXOP : 0;
  ts->ts_rateindex = (s9 >> 21) & 3;
  ts->tid = (s9 >> 28) & 0xf;
  ts->ts_flags = 0;

  uint32_t s0 = get(ds, W_STATUS0);
  // Each byte is a signed reading: 0xd8 becomes -40.
  for (unsigned i = 0; i < 3; i++) ts->ts_rssi_ctl[i] = int8_t(s0 >> (8 * i));
  // The block-ack bitmap is copied only when bit 30 says it is present. Otherwise ba_low and
  // ba_high keep their old contents, so readers must check flag 0x01 first.
  if (s0 & (1u << 30)) {
    ts->ts_flags |= 0x01;
    ts->ba_low = get(ds, W_STATUS3);
    ts->ba_high = get(ds, W_STATUS4);
  }

  uint32_t s1 = get(ds, W_STATUS1);
  if (s1 & 1) {
    ts->ts_status |= AR9XXX_TX_ACKED;
    s1 &= ~0xeu;  // the failure bits mean nothing for an acknowledged frame
  }
  ar9xxx_decode_tx_failures(hw, s1, ts);

  uint32_t s5 = get(ds, W_STATUS5);
  for (unsigned i = 0; i < 3; i++) ts->ts_rssi_ext[i] = int8_t(s5 >> (8 * i));
  ts->ts_rssi = int8_t(s5 >> 24);
  ts->evm[0] = s5;
  ts->evm[1] = get(ds, W_STATUS6);
  ts->evm[2] = get(ds, W_STATUS7);
  return 0;
}

// False means there is nothing to handle, with *masked at 0. True does not promise a set bit: with
// interrupts disabled, the cause read succeeds even when no cause is pending.
bool read_interrupt_status(ar9xxx_hw* hw, uint32_t* masked) {
  uint32_t isr, sync;
  *masked = 0;
  if (!ar9xxx_read_interrupt_causes(hw, &isr, &sync)) return false;

  if (isr) {
    uint32_t secondary = 0;
    if (isr & AR_ISR_BCNMISC) secondary = map_bits(ar9xxx_reg_read(hw, AR_ISR_S2), isr_s2_bits);
    // The first value served only to decide whether to read AR_ISR_S2; everything below is decoded
    // from this second read.
    isr = ar9xxx_reg_read(hw, AR_ISR_RAC);
    // All ones is what reads return when a PCI device no longer responds, so no bit of it can be
    // believed.
    if (isr == 0xffffffff) {
      *masked = 0;
      return false;
    }
    *masked = isr & AR9XXX_INT_COMMON;
    if (isr & AR_ISR_RX_BITS) *masked |= AR9XXX_INT_RX;
    if (isr & AR_ISR_TX_BITS) {
      *masked |= AR9XXX_INT_TX;
      const uint32_t status_regs[] = {AR_ISR_S0_S, AR_ISR_S1_S};
      for (uint32_t reg : status_regs) {
        uint32_t s = ar9xxx_reg_read(hw, reg);
        // Each register carries two groups of ten queue bits, at 0 and at 16; 0x00040001 adds
        // queues 0 and 2. Bits accumulate across interrupts until the consumer clears them.
        hw->tx_interrupt_queues |= (s & 0x3ff) | ((s >> 16) & 0x3ff);
      }
    }
    *masked |= secondary;

    if (isr & AR_ISR_GENTMR) {
      uint32_t s5 = ar9xxx_reg_read(hw, AR_ISR_S5_S);
      // Trigger bits sit in the low half and threshold bits in the high half, for timers 7 to 15:
      // 0x01000080 gives trigger 0x80 and threshold 0x100. Only a trigger raises the timer
      // interrupt.
      hw->intr_gen_timer_trigger = s5 & 0xff80;
      hw->intr_gen_timer_thresh = (s5 >> 16) & 0xff80;
      if (hw->intr_gen_timer_trigger) *masked |= AR9XXX_INT_GENTIMER;
      if ((s5 & (1u << 4)) && !(hw->caps.hw_caps & AR9XXX_HW_CAP_AUTOSLEEP))
        *masked |= AR9XXX_INT_TIM_TIMER;
    }
  }
  ar9xxx_handle_sync_cause(hw, sync, 0x60, masked);
  return true;
}

// Aggregation operations: filled for completeness, never called.
void set_11n_aggr_first(ar9xxx_hw*, void*, uint32_t) {}
void set_11n_aggr_middle(ar9xxx_hw*, void*, uint32_t) {}
void set_11n_aggr_last(ar9xxx_hw*, void*) {}
void clr_11n_aggr(ar9xxx_hw*, void*) {}

}  // namespace

// ---- Shared with the AR9003 family ----------------------------------------

ar9xxx_series_words ar9xxx_build_series_words(const ar9xxx_rate_series series[4],
                                              uint32_t dur_update, uint32_t rtscts_rate) {
  ar9xxx_series_words w = {};
  if (dur_update) w.tries |= 1u << 15;
  uint32_t dur[2] = {};
  // Each series takes its own slot in every word. Series 1 with 2 tries, rate 0x8b, duration 300
  // and RTS/CTS adds 0x200000 to tries, 0x8b00 to rates and 0x812c0000 to dur01.
  for (unsigned s = 0; s < 4; s++) {
    const ar9xxx_rate_series& r = series[s];
    w.tries |= (r.tries & 0xf) << (16 + 4 * s);
    w.rates |= (r.rate & 0xff) << (8 * s);
    // Bit 15 of each half carries the RTS/CTS choice, so durations of 32768 and above lose their
    // upper bits.
    uint32_t half = (r.pkt_duration & 0x7fff) |
                    ((r.rate_flags & AR9XXX_RATESERIES_RTS_CTS) ? 1u << 15 : 0);
    dur[s / 2] |= half << (16 * (s % 2));
    uint32_t f = 0;
    if (r.rate_flags & AR9XXX_RATESERIES_2040) f |= 1;
    if (r.rate_flags & AR9XXX_RATESERIES_HALFGI) f |= 2;
    f |= (r.chain_sel & 7) << 2;
    // Five bits per series fill bits 0 to 19, leaving 20 to 27 for the RTS/CTS rate and 28 to 31
    // for STBC.
    w.flags |= f << (5 * s);
    if (r.rate_flags & AR9XXX_RATESERIES_STBC) w.flags |= 1u << (28 + s);
  }
  w.dur01 = dur[0];
  w.dur23 = dur[1];
  w.flags |= (rtscts_rate & 0xff) << 20;
  return w;
}

uint32_t ar9xxx_apply_rts_cts(uint32_t ctl, uint32_t flags) {
  constexpr uint32_t RTS = 1u << 22, CTS = 1u << 31;
  // Both enables are dropped first so that a repeated call cannot leave the two set together. RTS
  // wins when both are requested.
  ctl &= ~(RTS | CTS);
  if (flags & AR9XXX_TXF_RTSENA)
    ctl |= RTS;
  else if (flags & AR9XXX_TXF_CTSENA)
    ctl |= CTS;
  return ctl;
}

void ar9xxx_decode_tx_failures(ar9xxx_hw* hw, uint32_t word, ar9xxx_tx_status* ts) {
  bool raise = false;
  if (word & (1u << 1)) ts->ts_status |= AR9XXX_TXERR_XRETRY;
  if (word & (1u << 3)) ts->ts_status |= AR9XXX_TXERR_FILT;
  if (word & (1u << 2)) {
    ts->ts_status |= AR9XXX_TXERR_FIFO;
    raise = true;
  }
  if (word & (1u << 19)) ts->ts_status |= AR9XXX_TXERR_TIMER_EXPIRED;
  if (word & (1u << 18)) ts->ts_flags |= 0x04;
  if (word & (1u << 17)) {
    ts->ts_flags |= 0x08;
    raise = true;
  }
  if (word & (1u << 16)) {
    ts->ts_flags |= 0x10;
    raise = true;
  }
  // Raises the level once per status word, however many underrun bits it holds.
  if (raise) ar9xxx_update_tx_trigger_level(hw, true);
  ts->ts_shortretry = (word >> 4) & 0xf;
  ts->ts_longretry = (word >> 8) & 0xf;
  ts->ts_virtcol = (word >> 12) & 0xf;
}

bool ar9xxx_read_interrupt_causes(ar9xxx_hw* hw, uint32_t* isr, uint32_t* sync) {
  if (hw->intr_enable_word & 1) {
    // AR_ISR is read only if the asynchronous cause has bit 1 set and the low nibble of the RTC
    // status is 2; otherwise the primary cause counts as 0.
    bool mac_pending = (ar9xxx_reg_read(hw, AR_INTR_ASYNC_CAUSE) & 2) &&
                       (ar9xxx_reg_read(hw, AR_RTC_STATUS) & 0xf) == 2;
    *isr = mac_pending ? ar9xxx_reg_read(hw, AR_ISR) : 0;
    *sync = ar9xxx_reg_read(hw, AR_INTR_SYNC_CAUSE) & AR_INTR_SYNC_DEFAULT;
    return *isr || *sync;
  }
  *isr = ar9xxx_reg_read(hw, AR_ISR);
  *sync = 0;
  return true;
}

void ar9xxx_handle_sync_cause(ar9xxx_hw* hw, uint32_t sync, uint32_t fatal_bits, uint32_t* masked) {
  if (!sync) return;
  if (sync & fatal_bits) *masked |= AR9XXX_INT_FATAL;
  if (sync & AR_INTR_SYNC_LOCAL_TIMEOUT) {
    ar9xxx_reg_write(hw, AR_RC, AR_RC_HOSTIF);
    ar9xxx_reg_write(hw, AR_RC, 0);
    *masked |= AR9XXX_INT_FATAL;
  }
  // Writing the seen bits back clears them, and the read that follows pushes the posted write out
  // to the device before the handler returns.
  ar9xxx_reg_write(hw, AR_INTR_SYNC_CAUSE, sync);
  ar9xxx_reg_read(hw, AR_INTR_SYNC_CAUSE);
}

void ar9002_setup_rx_descriptor(ar9xxx_hw* hw, void* ds, uint32_t size, uint32_t flags) {
  // Sizes share the 12-bit limit of transmit segments, so 4096 would be stored as 0.
  put(ds, W_CTL1, (size & 0xfff) | ((flags & AR9XXX_RXDESC_INTREQ) ? 1u << 13 : 0));
  // Without autosleep, words 4 to 23 are wiped; with it, only the low bit of status word 8 is
  // cleared. Neither path touches the link or data address, which must be set separately.
  if (!(hw->caps.hw_caps & AR9XXX_HW_CAP_AUTOSLEEP)) {
    for (unsigned w = W_CTL2; w < DESC_WORDS; w++) put(ds, w, 0);
  } else {
    put(ds, W_STATUS8, get(ds, W_STATUS8) & ~1u);
  }
}

void ar9002_mac_attach(ar9xxx_hw* hw) {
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
