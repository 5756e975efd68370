// AR5xxx descriptors (two- and four-word control formats), receive and
// transmit DMA, the interrupt status and mask, and the transmit trigger
// level.
#include "core/byteorder.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx.h"

namespace zuvo {

namespace {

// Builds and decodes descriptors in the format of the chip family, runs the receive and transmit
// engines, and translates interrupt bits between the driver's numbering and the chip's. To send, a
// caller builds a descriptor through the pointers in ar5xxx_hw, gives its address to
// ar5xxx_hw_set_txdp and then starts the queue; receive follows the same order with
// ar5xxx_hw_set_rxdp. Setup clears the status words, and the decoders report ZEINPROGRESS until
// the chip sets the done bit there. The interrupt functions share hw->imr, which ar5xxx_hw_set_imr
// stores and ar5xxx_hw_get_isr filters by.
enum : uint32_t {
  CR = 0x0008, RXDP = 0x000C, TXDP_5210 = 0x0000, QCU_TXE = 0x0840, QCU_TXD = 0x0880,
  QCU_TXDP = 0x0800, QCU_STS = 0x0A00, INTPEND = 0x4008, ISR_5210 = 0x001C, PISR = 0x00C0,
  SISR2 = 0x00CC, IER = 0x0024, IMR_5210 = 0x0020, PIMR = 0x00A0, SIMR2 = 0x00AC,
  RXNOFRM = 0x0048, TXCFG = 0x0030, TRIG_LVL_5210 = 0x8064,
};

// The index counts from word[0], past link and buf, so w = 0 is byte 8 of the descriptor. Going
// through get and put keeps the words little-endian on any host.
uint32_t get(const ar5xxx_desc* d, unsigned w) { return load_le32(&d->word[w]); }
void put(ar5xxx_desc* d, unsigned w, uint32_t v) { store_le32(&d->word[w], v); }

int setup_tx_2word(ar5xxx_hw* hw, ar5xxx_desc* d, uint32_t pkt_len, uint32_t hdr_len,
                   uint32_t type, uint32_t power, uint32_t rate, uint32_t tries, uint32_t key,
                   uint32_t antenna, uint32_t flags, uint32_t rts_rate, uint32_t rts_dur) {
  if (tries == 0 || rate == 0) return ar5xxx_err(ZEINVAL, 30);
  // Words 2 and 3 are the status words. Clearing them drops a done bit left from earlier use,
  // which proc_tx_2word would otherwise take for completion of the new frame.
  for (unsigned w = 0; w < 4; w++) put(d, w, 0);
  // The chip's frame length includes the 4-byte frame check sequence, while the buffer length does
  // not.
  uint32_t frame_len = pkt_len + 4;
  // The largest packet is 4091 bytes, as 4091 + 4 = 0xFFF. The second test catches wraparound: a
  // pkt_len of 0xFFFFFFFE gives a frame_len of 2, which would pass the first.
  if (frame_len > 0xFFF || pkt_len > 0xFFF) return ar5xxx_err(ZEINVAL, 31);
  uint32_t c0 = frame_len, c1 = pkt_len;
  if (hw->version == AR5XXX_AR5210) {
    // The header length has six bits (12-17); a larger value would run into the rate at bit 18.
    if (hdr_len > 63) return ar5xxx_err(ZEINVAL, 32);
    uint32_t ft = type == 3 || type == 4 ? 4 : type == 5 ? 0 : type;
    c0 |= hdr_len << 12 | (rate & 0xF) << 18 | (ft & 7) << 26;
  } else {
    c0 |= (rate & 0xF) << 18 | (antenna & 0xF) << 25;
    c1 |= (type & 7) << 20;
  }
  if (flags & AR5XXX_TXDESC_CLRDMASK) c0 |= 1u << 24;
  if (flags & AR5XXX_TXDESC_VEOL) c0 |= 1u << 23;
  if (flags & AR5XXX_TXDESC_INTREQ) c0 |= 1u << 29;
  if (flags & AR5XXX_TXDESC_RTSENA) c0 |= 1u << 22;
  if (flags & AR5XXX_TXDESC_NOACK) c1 |= 1u << 23;
  // The AR5210 carries the RTS/CTS duration (microseconds) in ctl1 bits
  // 19-31; a duration too wide for the field saturates it.
  if (hw->version == AR5XXX_AR5210 && (flags & (AR5XXX_TXDESC_RTSENA | AR5XXX_TXDESC_CTSENA)))
    c1 |= (rts_dur > 0x1FFF ? 0x1FFF : rts_dur) << 19;
  put(d, 0, c0);
  put(d, 1, c1);
  return 0;
}

int setup_tx_4word(ar5xxx_hw* hw, ar5xxx_desc* d, uint32_t pkt_len, uint32_t hdr_len,
                   uint32_t type, uint32_t power, uint32_t rate, uint32_t tries, uint32_t key,
                   uint32_t antenna, uint32_t flags, uint32_t rts_rate, uint32_t rts_dur) {
  if (tries == 0 || rate == 0) return ar5xxx_err(ZEINVAL, 30);
  // Signed arithmetic lets a negative offset work: power 10 with offset -20 gives -10, which
  // becomes 0, and 60 with offset 10 becomes 63. Without the clamp the value could spill from bits
  // 16-21 into the RTS flag at bit 22.
  int32_t p = static_cast<int32_t>(power) + hw->txpower.offset;
  if (p > 63) p = 63;
  if (p < 0) p = 0;
  // This format keeps its status in words 4 and 5, so all six are cleared.
  for (unsigned w = 0; w < 6; w++) put(d, w, 0);
  uint32_t frame_len = pkt_len + 4;
  if (frame_len > 0xFFF || pkt_len > 0xFFF) return ar5xxx_err(ZEINVAL, 31);
  uint32_t c0 = frame_len | static_cast<uint32_t>(p) << 16 | (antenna & 0xF) << 25;
  uint32_t c1 = pkt_len | (type & 0xF) << 20;
  uint32_t c2 = ((tries + 4) & 0xF) << 16, c3 = rate & 0x1F;
  if (flags & AR5XXX_TXDESC_CLRDMASK) c0 |= 1u << 24;
  if (flags & AR5XXX_TXDESC_VEOL) c0 |= 1u << 23;
  if (flags & AR5XXX_TXDESC_INTREQ) c0 |= 1u << 29;
  if (flags & AR5XXX_TXDESC_RTSENA) c0 |= 1u << 22;
  if (flags & AR5XXX_TXDESC_CTSENA) c0 |= 1u << 31;
  if (flags & AR5XXX_TXDESC_NOACK) c1 |= 1u << 24;
  if (flags & (AR5XXX_TXDESC_RTSENA | AR5XXX_TXDESC_CTSENA)) {
    // RTS and CTS exclude each other. The check runs before the control words are stored, so a
    // rejected call leaves them zero.
    if ((flags & AR5XXX_TXDESC_RTSENA) && (flags & AR5XXX_TXDESC_CTSENA))
      return ar5xxx_err(ZEINVAL, 33);
    c2 |= rts_dur & 0x7FFF;
    c3 |= (rts_rate & 0x1F) << 20;
  }
  put(d, 0, c0);
  put(d, 1, c1);
  put(d, 2, c2);
  put(d, 3, c3);
  return 0;
}

// Both transmit formats lay out their two status words alike; only the rate comes from elsewhere.
// For st0 = 0x12340322, bit 0 is clear and bit 1 set, giving XRETRY, with 2 short retries, 3 long
// retries and timestamp 0x1234.
void fill_tx_status(ar5xxx_tx_status* ts, uint32_t st0, uint32_t st1, uint32_t rate) {
  ts->seq = static_cast<uint16_t>((st1 >> 1) & 0xFFF);
  ts->tstamp = static_cast<uint16_t>(st0 >> 16);
  ts->rate = static_cast<uint8_t>(rate);
  ts->long_retries = ts->series0_retries = static_cast<uint8_t>((st0 >> 8) & 0xF);
  ts->short_retries = static_cast<uint8_t>((st0 >> 4) & 0xF);
  ts->ack_rssi = static_cast<uint8_t>((st1 >> 13) & 0xFF);
  ts->status = 0;
  // Bit 0 marks success, and the error bits are read only when it is clear.
  if (!(st0 & 1)) {
    if (st0 & 2) ts->status |= AR5XXX_TXERR_XRETRY;
    if (st0 & 4) ts->status |= AR5XXX_TXERR_FIFO;
    if (st0 & 8) ts->status |= AR5XXX_TXERR_FILT;
  }
}

int proc_tx_2word(ar5xxx_hw*, ar5xxx_desc* d, ar5xxx_tx_status* ts) {
  uint32_t st0 = get(d, 2), st1 = get(d, 3);
  if (!(st1 & 1)) return ar5xxx_err(ZEINPROGRESS, 1);
  // The rate is read back from the control word, so that word must stay unchanged until the
  // descriptor has been processed.
  fill_tx_status(ts, st0, st1, (get(d, 0) >> 18) & 0xF);
  ts->final_idx = 0;
  ts->antenna = 1;
  return 0;
}

int proc_tx_4word(ar5xxx_hw*, ar5xxx_desc* d, ar5xxx_tx_status* ts) {
  uint32_t st0 = get(d, 4), st1 = get(d, 5);
  if (!(st1 & 1)) return ar5xxx_err(ZEINPROGRESS, 1);
  fill_tx_status(ts, st0, st1, get(d, 3) & 0x1F);
  ts->final_idx = static_cast<uint8_t>((st1 >> 21) & 3);
  ts->antenna = st1 & (1u << 24) ? 2 : 1;
  return 0;
}

int setup_rx(ar5xxx_hw*, ar5xxx_desc* d, uint32_t size, uint32_t flags) {
  for (unsigned w = 0; w < 4; w++) put(d, w, 0);
  uint32_t c1 = size & 0xFFF;
  if (flags & 0x20) c1 |= 1u << 13;
  put(d, 1, c1);
  // The check follows the write, so a call that fails has still altered the descriptor. The size
  // field is 12 bits wide, which makes 4095 the limit.
  return size > 0xFFF ? ar5xxx_err(ZEINVAL, 34) : 0;
}

int proc_rx_2word(ar5xxx_hw*, ar5xxx_desc* d, ar5xxx_rx_status* rs) {
  uint32_t st0 = get(d, 2), st1 = get(d, 3);
  if (!(st1 & 1)) return ar5xxx_err(ZEINPROGRESS, 2);
  rs->status = 0;
  rs->phyerr = 0;
  rs->keyix = 0xFF;
  rs->data_len = static_cast<uint16_t>(st0 & 0xFFF);
  rs->more = (st0 >> 12) & 1;
  rs->rate = static_cast<uint8_t>((st0 >> 15) & 0xF);
  // The cast restores the sign: a raw 0xFB becomes -5.
  rs->rssi = static_cast<int8_t>((st0 >> 19) & 0xFF);
  rs->antenna = static_cast<uint8_t>((st0 >> 27) & 7);
  rs->tstamp = static_cast<uint16_t>((st1 >> 15) & 0x1FFF);
  if (!(st1 & 2)) {
    if (st1 & 4) rs->status |= AR5XXX_RXERR_CRC;
    if (st1 & 8) rs->status |= AR5XXX_RXERR_FIFO;
    // There is no separate PHY error flag here; a non-zero code in bits 5-7 is the sign. With st1
    // = 0x61 the frame is done but not good, and phyerr is 3.
    if (st1 & 0xE0) {
      rs->status |= AR5XXX_RXERR_PHY;
      rs->phyerr = static_cast<uint8_t>((st1 >> 5) & 7);
    }
    if (st1 & 0x10) rs->status |= AR5XXX_RXERR_DECRYPT;
  }
  return 0;
}

// Not interchangeable with proc_rx_2word. The rate has five bits, which moves the signal strength
// up to bit 20, and error bits change meaning: 8 is FIFO there but decrypt here, and 0x10 is
// decrypt there but PHY here.
int proc_rx_5212(ar5xxx_hw*, ar5xxx_desc* d, ar5xxx_rx_status* rs) {
  uint32_t st0 = get(d, 2), st1 = get(d, 3);
  if (!(st1 & 1)) return ar5xxx_err(ZEINPROGRESS, 2);
  rs->status = 0;
  rs->phyerr = 0;
  rs->keyix = 0xFF;
  rs->data_len = static_cast<uint16_t>(st0 & 0xFFF);
  rs->more = (st0 >> 12) & 1;
  rs->rate = static_cast<uint8_t>((st0 >> 15) & 0x1F);
  rs->rssi = static_cast<int8_t>((st0 >> 20) & 0xFF);
  rs->antenna = static_cast<uint8_t>((st0 >> 28) & 0xF);
  rs->tstamp = static_cast<uint16_t>((st1 >> 16) & 0x7FFF);
  if (!(st1 & 2)) {
    if (st1 & 4) rs->status |= AR5XXX_RXERR_CRC;
    if (st1 & 0x10) {
      rs->status |= AR5XXX_RXERR_PHY;
      rs->phyerr = static_cast<uint8_t>((st1 >> 8) & 0xFF);
    }
    if (st1 & 8) rs->status |= AR5XXX_RXERR_DECRYPT;
    if (st1 & 0x20) rs->status |= AR5XXX_RXERR_MIC;
  }
  return 0;
}

}  // namespace

int ar5xxx_hw_init_desc_functions(ar5xxx_hw* hw) {
  // An unknown family fails before any pointer is changed.
  if (hw->version > AR5XXX_AR5212) return ar5xxx_err(ZENOTSUP, 3);
  hw->setup_rx_desc = setup_rx;
  if (hw->version == AR5XXX_AR5212) {
    hw->setup_tx_desc = setup_tx_4word;
    hw->proc_tx_desc = proc_tx_4word;
    hw->proc_rx_desc = proc_rx_5212;
  } else {
    hw->setup_tx_desc = setup_tx_2word;
    hw->proc_tx_desc = proc_tx_2word;
    hw->proc_rx_desc = proc_rx_2word;
  }
  return 0;
}

void ar5xxx_hw_start_rx_dma(ar5xxx_hw* hw) {
  ar5xxx_write(hw, CR, 4);
  // Reading back pushes the posted PCI write out to the chip before returning.
  ar5xxx_read(hw, CR);
}

int ar5xxx_hw_stop_rx_dma(ar5xxx_hw* hw) {
  ar5xxx_write(hw, CR, 0x20);
  // Waits up to 1000 x 10 microseconds, about 10 ms, for the enable bit set by
  // ar5xxx_hw_start_rx_dma to drop. On ZEBUSY the chip may still write to receive buffers, so they
  // must not be freed or reused.
  for (int i = 0; i < 1000 && (ar5xxx_read(hw, CR) & 4); i++) udelay(10);
  return ar5xxx_read(hw, CR) & 4 ? ar5xxx_err(ZEBUSY, 1) : 0;
}

void ar5xxx_hw_set_rxdp(ar5xxx_hw* hw, uint32_t address) { ar5xxx_write(hw, RXDP, address); }

int ar5xxx_hw_start_tx_dma(ar5xxx_hw* hw, unsigned queue) {
  if (hw->txq.type == AR5XXX_TXQ_INACTIVE || queue != 0) return ar5xxx_err(ZEIO, 10);
  if (hw->version == AR5XXX_AR5210) {
    ar5xxx_set_bits(hw, CR, 1);
    return 0;
  }
  // A set bit means a stop request is still in force for this queue.
  if (ar5xxx_read(hw, QCU_TXD) & (1u << queue)) return ar5xxx_err(ZEIO, 11);
  ar5xxx_write(hw, QCU_TXE, 1u << queue);
  return 0;
}

int ar5xxx_hw_stop_tx_dma(ar5xxx_hw* hw, unsigned queue) {
  if (hw->txq.type == AR5XXX_TXQ_INACTIVE || queue != 0) return ar5xxx_err(ZEIO, 10);
  if (hw->version == AR5XXX_AR5210) {
    ar5xxx_set_bits(hw, CR, 8);
    return 0;
  }
  uint32_t sts = QCU_STS + 4 * queue;
  ar5xxx_write(hw, QCU_TXD, 1u << queue);
  // Allows about 4 ms for the two low status bits to clear; the quiet-time path below allows as
  // long again.
  for (int i = 0; i < 40 && (ar5xxx_read(hw, sts) & 3); i++) udelay(100);
  if (hw->mac_version > 6 && (ar5xxx_read(hw, sts) & 3)) {
    // Quiet time: hold the medium so the queue can drain.
    ar5xxx_write(hw, 0x8100, 0x000A0064);
    ar5xxx_write(hw, 0x80FC, ((ar5xxx_read(hw, 0x804C) >> 10) & 0xFFFF) | 0x10000);
    ar5xxx_set_bits(hw, 0x8048, 1u << 18);
    udelay(200);
    ar5xxx_clear_bits(hw, 0x80FC, 1u << 16);
    for (int i = 0; i < 40 && (ar5xxx_read(hw, sts) & 3); i++) udelay(100);
    ar5xxx_clear_bits(hw, 0x8048, 1u << 18);
  }
  // The stop request is withdrawn even after a timeout, because ar5xxx_hw_start_tx_dma refuses the
  // queue while the bit is set.
  ar5xxx_write(hw, QCU_TXD, 0);
  return ar5xxx_read(hw, sts) & 3 ? ar5xxx_err(ZEBUSY, 2) : 0;
}

int ar5xxx_hw_set_txdp(ar5xxx_hw* hw, unsigned queue, uint32_t address) {
  if (hw->version == AR5XXX_AR5210) {
    ar5xxx_write(hw, TXDP_5210, address);
    return 0;
  }
  // The address of an enabled queue must not change under the chip, so it has to be set before the
  // queue is started.
  if (ar5xxx_read(hw, QCU_TXE) & (1u << queue)) return ar5xxx_err(ZEIO, 12);
  ar5xxx_write(hw, QCU_TXDP + 4 * queue, address);
  return 0;
}

// Comparing with exactly 1 also makes the all-ones value of an absent device count as not pending.
int ar5xxx_hw_is_intr_pending(ar5xxx_hw* hw) { return ar5xxx_read(hw, INTPEND) == 1; }

int ar5xxx_hw_get_isr(ar5xxx_hw* hw, uint32_t* status) {
  uint32_t v = ar5xxx_read(hw, hw->version == AR5XXX_AR5210 ? ISR_5210 : PISR);
  // PCI reads from a device that has gone return all ones, so this is not taken as every interrupt
  // at once.
  if (v == 0xFFFFFFFF) {
    *status = 0xFFFFFFFF;
    return ar5xxx_err(ZENODEV, 1);
  }
  uint32_t s = v & hw->imr & AR5XXX_INT_COMMON;
  if (hw->version == AR5XXX_AR5210) {
    if (v & 0x780000) s |= AR5XXX_INT_FATAL;
  } else {
    uint32_t s2 = ar5xxx_read(hw, SISR2);
    if (v & (1u << 19)) s |= 0x80000;
    if (v & (1u << 20)) s |= 0x100000;
    if (s2 & 0x700000) s |= 0x80000;
    // Undoes the mapping in ar5xxx_hw_set_imr: primary bit 23 becomes driver bit 21, and driver
    // bit 22 is added when secondary bit 29 is set too, giving 0x600000.
    if (v & (1u << 23)) s |= s2 & (1u << 29) ? 0x600000 : 0x200000;
    if (s2 & (1u << 26)) s |= 0x800000;
    if (s2 & (1u << 27)) s |= 0x2000000;
    if (s2 & (1u << 28)) s |= 0x4000000;
    if (v & (1u << 22)) s |= 0x8000000;
    if (v & (1u << 25)) s |= 0x10000000;
    if (v & (1u << 26)) s |= 0x20000000;
    if (v & (1u << 27)) s |= 0x40000000;
  }
  *status = s;
  return 0;
}

uint32_t ar5xxx_hw_set_imr(ar5xxx_hw* hw, uint32_t mask) {
  uint32_t old = hw->imr;
  // Interrupts go off before the mask registers are rewritten, so none is raised while only some
  // of them hold the new mask.
  if (old & AR5XXX_INT_GLOBAL) ar5xxx_write(hw, IER, 0);
  uint32_t m = mask & AR5XXX_INT_COMMON;
  if (hw->version == AR5XXX_AR5210) {
    if (mask & AR5XXX_INT_FATAL) m |= 0x780000;
    ar5xxx_write(hw, IMR_5210, m);
  } else {
    // The low ten bits of this register are not derived from mask, so they are kept; the rest is
    // rebuilt from zero.
    uint32_t s = ar5xxx_read(hw, SIMR2) & 0x3FF;
    if (mask & AR5XXX_INT_FATAL) {
      m |= 0x80000;
      s |= 0x700000;
    }
    if (mask & (1u << 20)) m |= 0x100000;
    if (mask & (1u << 21)) {
      m |= 0x800000;
      s |= 0x1000000;
    }
    if (mask & (1u << 22)) s |= 0x20000000;
    if (mask & (1u << 23)) s |= 0x4000000;
    if (mask & (1u << 25)) s |= 0x8000000;
    if (mask & (1u << 26)) s |= 0x10000000;
    if (mask & (1u << 27)) m |= 0x400000;
    ar5xxx_write(hw, PIMR, m);
    ar5xxx_write(hw, SIMR2, s);
  }
  if (!(mask & 8)) ar5xxx_write(hw, RXNOFRM, 0);
  hw->imr = mask;
  if (mask & AR5XXX_INT_GLOBAL) ar5xxx_write(hw, IER, hw->ier);
  return old;
}

int ar5xxx_hw_update_tx_triglevel(ar5xxx_hw* hw, int increase) {
  // Interrupts stay off while the level is read and changed. The saved mask still has GLOBAL if it
  // was set, so the final call turns them on again.
  uint32_t saved = ar5xxx_hw_set_imr(hw, hw->imr & ~AR5XXX_INT_GLOBAL);
  uint32_t level = (ar5xxx_read(hw, TXCFG) >> 4) & 0x3F;
  int rc = 0;
  if (!increase) {
    // Level 1 is the floor: lowering it further returns ZEIO and leaves the register alone.
    if (level <= 1) {
      rc = ar5xxx_err(ZEIO, 13);
    } else {
      level--;
    }
  } else {
    // Each increase closes half the gap to 37, rounded down: 1 goes to 19, then 28, 32, 34, 35 and
    // 36, where it stays because (37 - 36) / 2 is 0.
    level += (37 - level) / 2;
  }
  if (rc == 0) {
    if (hw->version == AR5XXX_AR5210)
      ar5xxx_write(hw, TRIG_LVL_5210, level);
    else
      ar5xxx_write_bits(hw, TXCFG, 4, 9, level);
  }
  // Runs on the failure path too; returning early would leave interrupts off.
  ar5xxx_hw_set_imr(hw, saved);
  return rc;
}

}  // namespace zuvo
