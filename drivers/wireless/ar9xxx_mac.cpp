// AR9xxx MAC: transmit queue (QCU/DCU) bookkeeping and programming, TX DMA
// abort and trigger level, the receive DMA and PCU controls, and the
// interrupt enable, disable and mask programming.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

namespace {

// Registers named Q0 or D0 belong to queue 0, and the code reaches queue q by adding 4 * q, so the
// TXDP of queue 3 is at 0x0800 + 12 = 0x080c. AR_Q_TXE and AR_Q_TXD are single registers with one
// bit per queue.
enum : uint32_t {
  AR_CR = 0x0008,
  AR_RXDP = 0x000c,
  AR_IER = 0x0024,
  AR_TXCFG = 0x0030,
  AR_MACMISC = 0x0058,
  AR_IMR = 0x00a0,
  AR_IMR_S0 = 0x00a4,
  AR_IMR_S1 = 0x00a8,
  AR_IMR_S2 = 0x00ac,
  AR_IMR_S5 = 0x00b8,
  AR_DMADBG_7 = 0x00fc,
  AR_Q0_TXDP = 0x0800,
  AR_Q_TXE = 0x0840,
  AR_Q_TXD = 0x0880,
  AR_Q0_CBRCFG = 0x08c0,
  AR_Q0_RDYTIMECFG = 0x0900,
  AR_Q0_MISC = 0x09c0,
  AR_Q0_STS = 0x0a00,
  AR_Q_DESC_CRCCHK = 0x0a44,
  AR_D0_LCL_IFS = 0x1040,
  AR_D0_RETRY_LIMIT = 0x1080,
  AR_D0_CHNTIME = 0x10c0,
  AR_D0_MISC = 0x1100,
  AR_D_GBL_IFS_MISC = 0x10f0,
  AR_INTR_SYNC_ENABLE = 0x402c,
  AR_INTR_ASYNC_MASK = 0x4030,
  AR_INTR_SYNC_MASK = 0x4034,
  AR_INTR_ASYNC_CAUSE = 0x4038,
  AR_INTR_ASYNC_ENABLE = 0x403c,
  AR_INTR_SYNC_CAUSE = 0x4028,
  AR_DIAG_SW = 0x8048,
  AR_OBS_BUS_1 = 0x806c,
  AR_PCU_MISC = 0x8120,

  AR_CR_RXD = 0x20,
  AR_DIAG_RX_DIS = 1u << 5,
  AR_DIAG_RX_ABORT = 1u << 25,
  AR_DIAG_FORCE_CH_IDLE_HIGH = 1u << 22,
  AR_PCU_FORCE_QUIET_COLL = 0x40000,
  AR_PCU_CLEAR_VMF = 0x1000000,
  AR_D_GBL_IFS_MISC_IGNORE_BACKOFF = 1u << 28,
  AR_INTR_MAC_IRQ = 2,
  AR_INTR_SYNC_DEFAULT = 0x23f60,
  AR_IMR_S2_QCU_TXURN = 0x3ff,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }

// The smallest 2^k - 1 (k >= 1) not below min(v, 1024).
uint32_t round_cw(uint32_t v) {
  // An input of 0 gives 1. 20 steps through 1, 3, 7, 15 and gives 31, while 1024 or more gives
  // 2047, which the 10-bit fields in ar9xxx_reset_tx_queue cut to 1023.
  uint32_t cw = v < 1024 ? v : 1024;
  uint32_t r = 1;
  while (r < cw) r = (r << 1) | 1;
  return r;
}

void set_queue_bit(uint32_t* mask, uint32_t q, bool on) {
  if (on)
    *mask |= 1u << q;
  else
    *mask &= ~(1u << q);
}

}  // namespace

// ---- Transmit queues -----------------------------------------------------------

bool ar9xxx_set_tx_queue_props(ar9xxx_hw* hw, int q, const ar9xxx_tx_queue_info* qinfo) {
  // Only the software copy changes here; ar9xxx_reset_tx_queue must run afterwards to put the
  // values in the registers. The queue must already have a type, and comp_buf and int_flags are
  // not copied.
  if (q < 0 || q >= int(AR9XXX_NUM_TX_QUEUES)) return false;
  ar9xxx_tx_queue_info* qi = &hw->txq[q];
  if (qi->type == AR9XXX_TX_QUEUE_INACTIVE) return false;
  qi->version = qinfo->version;
  qi->subtype = qinfo->subtype;
  qi->qflags = qinfo->qflags;
  qi->priority = qinfo->priority;
  // The register field for this value is 8 bits wide, so 300 is stored as 255 rather than wrapping
  // to 44.
  qi->aifs = qinfo->aifs == AR9XXX_TXQ_USEDEFAULT ? 2
                 : qinfo->aifs > 255               ? 255
                                                       : qinfo->aifs;
  // The default marker is kept as it is because the real minimum depends on the channel mode,
  // which is looked up at queue reset. The maximum has a fixed default and is resolved at once.
  qi->cwmin = qinfo->cwmin == AR9XXX_TXQ_USEDEFAULT ? AR9XXX_TXQ_USEDEFAULT
                                                            : round_cw(qinfo->cwmin);
  qi->cwmax = qinfo->cwmax == AR9XXX_TXQ_USEDEFAULT ? 0x3ff : round_cw(qinfo->cwmax);
  // Zero means "use 10". Larger requests stop at 15, the most that the 4-bit short retry field can
  // hold.
  auto retry = [](uint16_t v) -> uint16_t { return v == 0 ? 10 : v > 15 ? 15 : v; };
  qi->short_retry = retry(qinfo->short_retry);
  qi->long_retry = retry(qinfo->long_retry);
  qi->cbr_period = qinfo->cbr_period;
  qi->cbr_overflow_limit = qinfo->cbr_overflow_limit;
  qi->burst_time = qinfo->burst_time;
  qi->ready_time = qinfo->ready_time;
  return true;
}

// Claims queue 0, the one queue this function hands out, and returns its index, or -1 when it is
// already in use. Nothing reaches the hardware until ar9xxx_reset_tx_queue runs.
int ar9xxx_setup_tx_queue(ar9xxx_hw* hw, uint32_t type, const ar9xxx_tx_queue_info* qinfo) {
  ar9xxx_tx_queue_info* qi = &hw->txq[0];
  if (qi->type != AR9XXX_TX_QUEUE_INACTIVE) return -1;
  *qi = {};
  // The type must be set before ar9xxx_set_tx_queue_props is called, since that function refuses
  // an inactive queue.
  qi->type = type;
  if (!qinfo) {
    qi->qflags = AR9XXX_TXQ_FLAG_TXOK_ERR_INT | AR9XXX_TXQ_FLAG_TXDESC_INT |
                     AR9XXX_TXQ_FLAG_TXURN_INT;
    qi->aifs = 2;
    qi->cwmin = AR9XXX_TXQ_USEDEFAULT;
    qi->cwmax = 0x3ff;
    qi->short_retry = qi->long_retry = 10;
    qi->comp_buf = 0;
  } else {
    qi->comp_buf = qinfo->comp_buf;
    ar9xxx_set_tx_queue_props(hw, 0, qinfo);
  }
  return 0;
}

// Copies the five per-queue software masks to the hardware, so call it after changing any of them.
// Each register half takes ten queue bits.
void ar9xxx_set_txq_interrupts(ar9xxx_hw* hw) {
  wr(hw, AR_IMR_S0, (hw->txok_interrupt_mask & 0x3ff) | (hw->txdesc_interrupt_mask & 0x3ff) << 16);
  wr(hw, AR_IMR_S1, (hw->txerr_interrupt_mask & 0x3ff) | (hw->txeol_interrupt_mask & 0x3ff) << 16);
  // AR_IMR_S2 is shared with ar9xxx_set_interrupts, so only the low ten bits are replaced in the
  // cached copy. Writing the TXURN bits alone would drop the causes that function has enabled.
  hw->secondary_mask_s2 = (hw->secondary_mask_s2 & ~AR_IMR_S2_QCU_TXURN) | (hw->txurn_interrupt_mask & 0x3ff);
  wr(hw, AR_IMR_S2, hw->secondary_mask_s2);
}

bool ar9xxx_release_tx_queue(ar9xxx_hw* hw, uint32_t q) {
  if (q >= AR9XXX_NUM_TX_QUEUES) return false;
  ar9xxx_tx_queue_info* qi = &hw->txq[q];
  if (qi->type == AR9XXX_TX_QUEUE_INACTIVE) return false;
  qi->type = AR9XXX_TX_QUEUE_INACTIVE;
  // The queue's bit has to leave all five masks, or a released queue would keep its interrupts
  // enabled.
  uint32_t bit = ~(1u << q);
  hw->txok_interrupt_mask &= bit;
  hw->txerr_interrupt_mask &= bit;
  hw->txdesc_interrupt_mask &= bit;
  hw->txeol_interrupt_mask &= bit;
  hw->txurn_interrupt_mask &= bit;
  ar9xxx_set_txq_interrupts(hw);
  return true;
}

bool ar9xxx_reset_tx_queue(ar9xxx_hw* hw, uint32_t q) {
  if (q >= AR9XXX_NUM_TX_QUEUES) return false;
  ar9xxx_tx_queue_info* qi = &hw->txq[q];
  // An inactive queue has nothing to program and counts as success, whereas
  // ar9xxx_release_tx_queue reports it as a failure.
  if (qi->type == AR9XXX_TX_QUEUE_INACTIVE) return true;

  uint32_t cwmin = qi->cwmin;
  if (cwmin == AR9XXX_TXQ_USEDEFAULT) {
    bool b = hw->curchan && hw->curchan->chan_mode == AR9XXX_MODE_11B;
    cwmin = round_cw(b ? 31 : 15);
  }
  // Minimum window in bits 0-9, maximum in 10-19, AIFS in 20-27. A default queue outside 11B mode
  // has 15, 0x3ff and 2, which gives 0x2ffc0f.
  wr(hw, AR_D0_LCL_IFS + 4 * q,
     (cwmin & 0x3ff) | ((qi->cwmax << 10) & 0xffc00) | ((qi->aifs << 20) & 0xff00000));
  wr(hw, AR_D0_RETRY_LIMIT + 4 * q, (qi->short_retry & 0xf) | 32 << 8 | 32 << 14);

  uint32_t qmisc = 0x800;
  uint32_t dmisc = 0x1102;
  if (qi->cbr_period) {
    wr(hw, AR_Q0_CBRCFG + 4 * q,
       (qi->cbr_period & 0xffffff) | qi->cbr_overflow_limit << 24);
    qmisc |= 1;
    if (qi->cbr_overflow_limit) qmisc |= 0x100;
  }
  // With a ready time of 0 this register is left untouched, unlike the burst time register below,
  // which is explicitly written to 0.
  if (qi->ready_time)
    wr(hw, AR_Q0_RDYTIMECFG + 4 * q, (qi->ready_time & 0xffffff) | 0x1000000);
  wr(hw, AR_D0_CHNTIME + 4 * q,
     qi->burst_time ? (qi->burst_time & 0xfffff) | 0x100000 : 0);
  if (qi->burst_time && (qi->qflags & AR9XXX_TXQ_FLAG_RDYTIME_EXP_POLICY))
    qmisc |= 0x200;
  if (qi->qflags & AR9XXX_TXQ_FLAG_BACKOFF_DISABLE) dmisc |= 0x200000;
  if (qi->qflags & AR9XXX_TXQ_FLAG_FRAG_BURST_BACKOFF) dmisc |= 0x200;
  if (qi->int_flags & 1) dmisc |= 0x240000;
  wr(hw, AR_Q0_MISC + 4 * q, qmisc);
  wr(hw, AR_D0_MISC + 4 * q, dmisc);
  if (ar9xxx_is_ar9003(hw)) wr(hw, AR_Q_DESC_CRCCHK, 1);

  // The flags are turned into mask bits on every reset, and cleared flags remove their bits, so a
  // changed qflags takes effect here. One flag drives both the TXOK and TXERR masks.
  uint32_t f = qi->qflags;
  set_queue_bit(&hw->txok_interrupt_mask, q, f & AR9XXX_TXQ_FLAG_TXOK_ERR_INT);
  set_queue_bit(&hw->txerr_interrupt_mask, q, f & AR9XXX_TXQ_FLAG_TXOK_ERR_INT);
  set_queue_bit(&hw->txdesc_interrupt_mask, q, f & AR9XXX_TXQ_FLAG_TXDESC_INT);
  set_queue_bit(&hw->txeol_interrupt_mask, q, f & AR9XXX_TXQ_FLAG_TXEOL_INT);
  set_queue_bit(&hw->txurn_interrupt_mask, q, f & AR9XXX_TXQ_FLAG_TXURN_INT);
  ar9xxx_set_txq_interrupts(hw);
  return true;
}

void ar9xxx_put_tx_buf(ar9xxx_hw* hw, uint32_t q, uint32_t txdp) {
  wr(hw, AR_Q0_TXDP + 4 * q, txdp);
}

void ar9xxx_tx_start(ar9xxx_hw* hw, uint32_t q) { wr(hw, AR_Q_TXE, 1u << q); }

// The status count can read 0 while the queue is still enabled. That case is reported as 1, so
// that a caller waiting for 0 does not stop too early.
uint32_t ar9xxx_num_tx_pending(ar9xxx_hw* hw, uint32_t q) {
  uint32_t n = rd(hw, AR_Q0_STS + 4 * q) & 3;
  if (n == 0 && (rd(hw, AR_Q_TXE) & (1u << q))) n = 1;
  return n;
}

// Stops all queues and waits for them to drain. The forced quiet, idle-channel and ignore-backoff
// bits keep a busy channel from holding up the frames in progress, and they are removed again
// before the queues are released.
void ar9xxx_abort_tx_dma(ar9xxx_hw* hw) {
  wr(hw, AR_Q_TXD, 0x3ff);
  ar9xxx_set_bits(hw, AR_PCU_MISC, AR_PCU_FORCE_QUIET_COLL | AR_PCU_CLEAR_VMF);
  ar9xxx_set_bits(hw, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
  ar9xxx_set_bits(hw, AR_D_GBL_IFS_MISC, AR_D_GBL_IFS_MISC_IGNORE_BACKOFF);
  for (uint32_t q = 0; q < AR9XXX_NUM_TX_QUEUES; q++) {
    // Each queue gets at most 1000 polls of 5 us, about 5 ms. A queue that is still busy then is
    // passed over without an error, so callers cannot assume that it drained.
    for (unsigned i = 0; i < 1000 && ar9xxx_num_tx_pending(hw, q); i++) udelay(5);
  }
  ar9xxx_clear_bits(hw, AR_PCU_MISC, AR_PCU_FORCE_QUIET_COLL | AR_PCU_CLEAR_VMF);
  ar9xxx_clear_bits(hw, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
  ar9xxx_clear_bits(hw, AR_D_GBL_IFS_MISC, AR_D_GBL_IFS_MISC_IGNORE_BACKOFF);
  wr(hw, AR_Q_TXD, 0);
}

void ar9xxx_get_tx_interrupt_queues(ar9xxx_hw* hw, uint32_t* txqs) {
  *txqs &= hw->tx_interrupt_queues;
  // Only the queues being returned are cleared. If the caller asks for 0b0110 while 0b0011 is
  // pending, it gets 0b0010 and 0b0001 stays for a later call.
  hw->tx_interrupt_queues &= ~*txqs;
}

bool ar9xxx_update_tx_trigger_level(ar9xxx_hw* hw, bool increase) {
  uint32_t max = hw->config.max_txtrig_level;
  if (hw->tx_trig_level >= max) return false;
  // Interrupts stay off while the level, bits 4-9 of AR_TXCFG, is read, changed and written back.
  ar9xxx_disable_interrupts(hw);
  uint32_t txcfg = rd(hw, AR_TXCFG);
  uint32_t cur = (txcfg >> 4) & 0x3f;
  uint32_t nv = cur;
  if (increase) {
    if (cur < max) nv = cur + 1;
  } else if (cur > 1) {
    nv = cur - 1;
  }
  if (nv != cur) wr(hw, AR_TXCFG, (txcfg & ~(0x3fu << 4)) | nv << 4);
  ar9xxx_enable_interrupts(hw);
  // The cached level follows the register even when nothing changed. The return value tells the
  // caller whether the level really moved.
  hw->tx_trig_level = uint16_t(nv);
  return nv != cur;
}

// ---- Receive controls --------------------------------------------------------------

void ar9xxx_put_rx_buf(ar9xxx_hw* hw, uint32_t rxdp) { wr(hw, AR_RXDP, rxdp); }

// Blocks or restores reception. Blocking waits for the receive state bits to reach 0, and if they
// do not, both bits are taken back so that a failed call leaves reception enabled.
bool ar9xxx_set_rx_abort(ar9xxx_hw* hw, bool set) {
  if (set) {
    ar9xxx_set_bits(hw, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
    if (!ar9xxx_wait_register(hw, AR_OBS_BUS_1, 0x1f << 20, 0, 100000)) {
      ar9xxx_clear_bits(hw, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
      return false;
    }
  } else {
    ar9xxx_clear_bits(hw, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
  }
  return true;
}

void ar9xxx_start_pcu_receive(ar9xxx_hw* hw) {
  ar9xxx_ani_reset(hw);
  ar9xxx_clear_bits(hw, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
}

void ar9xxx_abort_pcu_receive(ar9xxx_hw* hw) {
  // Sets the same bits as ar9xxx_set_rx_abort but does not wait for the receiver to go idle.
  ar9xxx_set_bits(hw, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
}

// Asks receive DMA to stop and polls for up to 1000 * 10 us, about 10 ms. *reset is only ever set
// to true, so the caller must initialise it to false.
bool ar9xxx_stop_dma_receive(ar9xxx_hw* hw, bool* reset) {
  wr(hw, AR_MACMISC, 0x8100);
  wr(hw, AR_CR, AR_CR_RXD);
  uint32_t rxe = ar9xxx_is_ar9003(hw) ? 0xc : 0x4;
  bool last_hung = false;
  for (unsigned i = 0; i < 1000; i++) {
    if (!(rd(hw, AR_CR) & rxe)) return true;
    if (!ar9xxx_is_ar9003(hw)) {
      bool hung = (rd(hw, AR_DMADBG_7) & 0x7f0) == 0x1c0;
      // The stuck pattern must show in two polls in a row, since a single match may be a passing
      // state. The result is then true with *reset set, telling the caller that the chip needs a
      // reset.
      if (hung && last_hung) {
        *reset = true;
        return true;
      }
      last_hung = hung;
    }
    udelay(10);
  }
  return false;
}

// ---- Interrupts ------------------------------------------------------------------

bool ar9xxx_interrupt_pending(ar9xxx_hw* hw) {
  // With interrupts switched off by the irq operation, the cause registers are not consulted, and
  // the poll goes on to read the interrupt status itself.
  if (hw->intr_enable_word == 0) return true;
  uint32_t async = rd(hw, AR_INTR_ASYNC_CAUSE);
  // All ones is what a PCI read returns when the device does not answer, so it is not taken as a
  // cause.
  if (async != 0xffffffff && (async & AR_INTR_MAC_IRQ)) return true;
  uint32_t sync = rd(hw, AR_INTR_SYNC_CAUSE);
  return sync != 0xffffffff && (sync & AR_INTR_SYNC_DEFAULT);
}

void ar9xxx_disable_interrupts(ar9xxx_hw* hw) {
  wr(hw, AR_IER, hw->intr_enable_word);
  (void)rd(hw, AR_IER);
  // The read after each write pushes the posted write out to the chip before the code goes on.
  wr(hw, AR_INTR_ASYNC_ENABLE, 0);
  (void)rd(hw, AR_INTR_ASYNC_ENABLE);
  wr(hw, AR_INTR_SYNC_ENABLE, 0);
  (void)rd(hw, AR_INTR_SYNC_ENABLE);
}

void ar9xxx_enable_interrupts(ar9xxx_hw* hw) {
  // The test is on hw->imask, so clearing its GLOBAL bit keeps every later call, such as the one
  // ending the tasklet, from turning interrupts back on.
  if (!(hw->imask & AR9XXX_INT_GLOBAL)) return;
  wr(hw, AR_IER, hw->intr_enable_word);
  wr(hw, AR_INTR_ASYNC_ENABLE, AR_INTR_MAC_IRQ);
  wr(hw, AR_INTR_ASYNC_MASK, AR_INTR_MAC_IRQ);
  wr(hw, AR_INTR_SYNC_ENABLE, AR_INTR_SYNC_DEFAULT);
  wr(hw, AR_INTR_SYNC_MASK, AR_INTR_SYNC_DEFAULT);
}

// Translates the driver's interrupt bits into the primary and secondary hardware masks. It does
// not store ints, and the final enable tests hw->imask, so the caller must update imask first.
void ar9xxx_set_interrupts(ar9xxx_hw* hw, uint32_t ints) {
  if (!(ints & AR9XXX_INT_GLOBAL)) ar9xxx_disable_interrupts(hw);
  uint32_t mask = ints & AR9XXX_INT_COMMON;
  uint32_t mask2 = 0;
  if (ints & AR9XXX_INT_TX) {
    // With mitigation on, the two mitigation bits replace the per-queue TXOK and TXDESC causes.
    // Otherwise each cause is enabled only if some queue asks for it.
    if (hw->config.tx_intr_mitigation) {
      mask |= 0x40080000;
    } else {
      if (hw->txok_interrupt_mask) mask |= 0x40;
      if (hw->txdesc_interrupt_mask) mask |= 0x80;
    }
    if (hw->txerr_interrupt_mask) mask |= 0x100;
    if (hw->txeol_interrupt_mask) mask |= 0x400;
  }
  if (ints & AR9XXX_INT_RX) {
    if (ar9xxx_is_ar9003(hw)) {
      if (hw->config.rx_intr_mitigation)
        mask = (mask & ~2u) | 0x81000005;
      else
        mask |= 0x7;
    } else {
      mask |= hw->config.rx_intr_mitigation ? 0x81000000 : 0x3;
    }
  }
  mask |= 0x10000000;
  // These causes live in the secondary register, and mask bit 0x800000 is set whenever one of them
  // is wanted. For example, ints 0x200000 gives mask 0x800000 and mask2 0x1000000.
  if (ints & 0x6e00000) {
    mask |= 0x800000;
    if (ints & 0x200000) mask2 |= 0x1000000;
    if (ints & 0x400000) mask2 |= 0x20000000;
    if (ints & 0x800000) mask2 |= 0x4000000;
    if (ints & 0x2000000) mask2 |= 0x2000000;
    if (ints & 0x4000000) mask2 |= 0x40000000;
  }
  if (ints & 0x30000000) {
    mask |= 0x800000;
    if (ints & 0x20000000) mask2 |= 0x800000;
    if (ints & 0x10000000) mask2 |= 0x400000;
  }
  wr(hw, AR_IMR, mask);
  // Clears bits 22-26 and 28-30 before adding the new ones, so causes no longer wanted go away
  // while the TXURN bits in the low ten survive.
  hw->secondary_mask_s2 = (hw->secondary_mask_s2 & 0x883fffff) | mask2;
  wr(hw, AR_IMR_S2, hw->secondary_mask_s2);
  if (ints & AR9XXX_INT_TIM_TIMER)
    ar9xxx_set_bits(hw, AR_IMR_S5, 1u << 4);
  else
    ar9xxx_clear_bits(hw, AR_IMR_S5, 1u << 4);
  if (ints & AR9XXX_INT_GLOBAL) ar9xxx_enable_interrupts(hw);
}

}  // namespace zuvo
