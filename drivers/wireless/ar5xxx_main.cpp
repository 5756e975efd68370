// Atheros AR5210/AR5211/AR5212 802.11a/b/g adapters: PCI probe and
// remove, the receive and transmit descriptor rings, and the 802.11
// stack's operations over the hardware layer of ar5xxx.h.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/table_order.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/ar5xxx_main.h"

namespace zuvo {

// Joins the 802.11 stack to the hardware layer. Probe attaches the chip, lists its channels and
// rates, and cuts one descriptor block into a receive ring and a pool of transmit buffers. A
// transmit buffer moves from tx_free to txq_list and back, while receive buffers rotate from head
// to tail of rx_list. The stack drives all this by polling, which reads the interrupt status and
// runs the receive and transmit passes. The pointers rxlink and txq_link mark the last link word
// the chip will follow, so they must be cleared whenever a chain is abandoned.
const ar5xxx_rate ar5xxx_rates[AR5XXX_NR_RATES] = {
    {10, 3, 0x1B}, {20, 1, 0x1A}, {55, 1, 0x19}, {110, 1, 0x18}, {60, 3, 0x0B},
    {90, 3, 0x0F}, {120, 3, 0x0A}, {180, 3, 0x0E}, {240, 3, 0x09}, {360, 3, 0x0D},
    {480, 3, 0x08}, {540, 3, 0x0C}, {20, 2, 0x1E}, {55, 2, 0x1D}, {110, 2, 0x1C},
};

// The first match wins, so 20 yields the long-preamble code 0x1A and not 0x1E. An unknown rate
// falls back to 1 Mbit/s. The row order also matters to the probe, which takes the first 4 rows
// for b and the first 12 for g.
uint8_t ar5xxx_rate_code(uint16_t bitrate) {
  for (const auto& r : ar5xxx_rates)
    if (r.bitrate == bitrate) return r.code;
  return 0x1B;
}

namespace {

constexpr uint32_t AR5XXX_IMR_DEFAULT = 0x800804B5;
constexpr uint32_t AR5XXX_RX_FILTER_DEFAULT = 0x17;
constexpr size_t AR5XXX_PRIV_LEN = 240;
// The private area is never smaller than 240 bytes, even if the struct is.
constexpr size_t PRIV_ALLOC = sizeof(ar5xxx_priv) > AR5XXX_PRIV_LEN ? sizeof(ar5xxx_priv) : AR5XXX_PRIV_LEN;

ar5xxx_priv* priv_of(net80211_device* dev) { return static_cast<ar5xxx_priv*>(dev->priv); }
void ar5xxx_irq(net80211_device* dev, int enable);

// Walks to the end to append. The buffer must already be off its old list, because clearing next
// would cut that list short.
void list_append(ar5xxx_buf** head, ar5xxx_buf* b) {
  b->next = nullptr;
  while (*head) head = &(*head)->next;
  *head = b;
}
ar5xxx_buf* list_pop(ar5xxx_buf** head) {
  ar5xxx_buf* b = *head;
  if (b) *head = b->next, b->next = nullptr;
  return b;
}

// Hands an unsent frame back to the stack as cancelled. Buffers without a frame are skipped, so it
// can run over the whole free list.
void free_tx_buf(ar5xxx_priv* p, ar5xxx_buf* b) {
  if (!b->iob) return;
  net80211_transmit_complete(p->dev, b->iob, 0, ar5xxx_err(ZECANCELED, 1));
  b->iob = nullptr;
}

// Returns every queued frame to the stack and its buffer to tx_free. DMA is stopped first, since
// the chip could otherwise still be reading the frames being given back.
void drain_tx(ar5xxx_priv* p) {
  if (!p->txq_setup) return;
  if (!(p->status & AR5XXX_STATUS_INVALID)) ar5xxx_hw_stop_tx_dma(p->hw, p->txq_num);
  while (ar5xxx_buf* b = list_pop(&p->txq_list)) {
    free_tx_buf(p, b);
    list_append(&p->tx_free, b);
    p->tx_free_count++;
  }
  // Makes the next transmit start a new chain through the queue's address register.
  p->txq_link = nullptr;
}

// Quiets the chip in order: interrupts, transmit, receive, PHY. While the status is
// AR5XXX_STATUS_INVALID, as it is until the probe succeeds, those register steps are skipped and
// only the bookkeeping is done.
void stop_hw(ar5xxx_priv* p) {
  bool valid = !(p->status & AR5XXX_STATUS_INVALID);
  if (valid) ar5xxx_hw_set_imr(p->hw, 0);
  drain_tx(p);
  if (valid) {
    ar5xxx_hw_stop_rx_pcu(p->hw);
    ar5xxx_hw_set_rx_filter(p->hw, 0);
    ar5xxx_hw_stop_rx_dma(p->hw);
  }
  p->rxlink = nullptr;
  if (valid) ar5xxx_phy_disable(p->hw);
  ar5xxx_rfkill_stop(p->hw);
}

io_buffer* rx_alloc(ar5xxx_priv* p, uint32_t* bus) {
  // Asks for up to one cache line more than needed, so the start can be moved to a line boundary.
  io_buffer* iob = io_buffer_alloc(p->rxbufsize + p->cachelsz - 1);
  if (!iob) return nullptr;
  uintptr_t a = reinterpret_cast<uintptr_t>(iob->data);
  // With 64-byte lines an address ending in 0x10 needs 48 bytes of padding. The outer modulo turns
  // a full line into 0 for an address already aligned. Data and tail move together so the buffer
  // stays empty.
  size_t pad = (p->cachelsz - a % p->cachelsz) % p->cachelsz;
  iob->data += pad;
  iob->tail += pad;
  *bus = bus_address(iob->data);
  if (!*bus) {
    io_buffer_free(iob);
    return nullptr;
  }
  return iob;
}

int rx_buf_setup(ar5xxx_priv* p, ar5xxx_buf* b) {
  // A buffer that still has its memory is simply offered to the chip again; only an empty one
  // allocates.
  if (!b->iob) {
    b->iob = rx_alloc(p, &b->iobaddr);
    if (!b->iob) return ar5xxx_err(ZENOMEM, 5);
  }
  ar5xxx_desc* d = b->desc;
  // The new last descriptor points to itself, so the chip can't run off the end of the ring. The
  // former last one is linked to it only after setup has succeeded, so the chip never reaches a
  // half-filled descriptor.
  store_le32(&d->link, b->daddr);
  store_le32(&d->buf, b->iobaddr);
  size_t room = io_buffer_tailroom(b->iob);
  // Remembers what the chip was offered, which rx_pass uses to check the reported length.
  b->room = static_cast<uint32_t>(room);
  if (p->hw->setup_rx_desc(p->hw, d, static_cast<uint32_t>(room), 0)) return ar5xxx_err(ZEINVAL, 60);
  if (p->rxlink) store_le32(p->rxlink, b->daddr);
  p->rxlink = &d->link;
  return 0;
}

// A null chan means the caller has already stopped the hardware, as ar5xxx_open does, and
// p->channel is used. With a channel, transmit and receive are stopped here first and queued
// frames are cancelled.
int reset(ar5xxx_priv* p, net80211_channel* chan) {
  ar5xxx_hw* hw = p->hw;
  if (chan) {
    ar5xxx_hw_set_imr(hw, 0);
    drain_tx(p);
    ar5xxx_hw_stop_rx_pcu(hw);
    ar5xxx_hw_set_rx_filter(hw, 0);
    ar5xxx_hw_stop_rx_dma(hw);
    p->channel = chan;
    p->rxlink = nullptr;
  }
  int rc = ar5xxx_hw_reset(hw, p->dev, p->channel, 1);
  if (rc) return rc;
  // Rounds 2352 up to whole cache lines, which gives 2368 with 64-byte lines.
  p->rxbufsize = static_cast<uint32_t>((2352 + p->cachelsz - 1) / p->cachelsz * p->cachelsz);
  // Starts a fresh chain, so the first descriptor isn't linked behind the old tail. The chip gets
  // the head's address before receive DMA starts.
  p->rxlink = nullptr;
  for (ar5xxx_buf* b = p->rx_list; b; b = b->next)
    if ((rc = rx_buf_setup(p, b))) return rc;
  if (p->rx_list) ar5xxx_hw_set_rxdp(hw, p->rx_list->daddr);
  ar5xxx_hw_start_rx_dma(hw);
  ar5xxx_hw_set_rx_filter(hw, p->filter);
  if (ar5xxx_hw_get_capability(hw, 13, 0, nullptr) == 0) ar5xxx_hw_set_bssid_mask(hw, p->bssidmask);
  ar5xxx_hw_set_opmode(hw);
  ar5xxx_hw_set_mcast_filter(hw, 0, 0);
  ar5xxx_hw_start_rx_pcu(hw);
  // Interrupts were masked for the reset, so the stack's last choice is applied again.
  ar5xxx_irq(p->dev, p->irq_ena);
  return 0;
}

// ---- 802.11 operations ----

int ar5xxx_open(net80211_device* dev) {
  ar5xxx_priv* p = priv_of(dev);
  // Stops the hardware first, which is why the reset below can be given a null channel.
  stop_hw(p);
  p->channel = &dev->channels[dev->channel];
  p->imask = AR5XXX_IMR_DEFAULT;
  int rc = reset(p, nullptr);
  mb();
  if (rc) return rc;
  ar5xxx_rfkill_start(p->hw);
  // Clears the whole key table, 64 entries on AR5210 and 128 on the others, so no key from an
  // earlier use stays active.
  unsigned keys = p->hw->version == AR5XXX_AR5210 ? 64 : 128;
  for (unsigned i = 0; i < keys; i++) ar5xxx_hw_reset_key(p->hw, i);
  ar5xxx_hw_set_ack_bitrate_high(p->hw, 0);
  mb();
  p->assoc = 0;
  // The reset above still programmed the previous filter, so the default is written to the chip as
  // well as stored. Later resets take it from p->filter.
  p->filter = AR5XXX_RX_FILTER_DEFAULT;
  ar5xxx_hw_set_rx_filter(p->hw, p->filter);
  ar5xxx_hw_set_mcast_filter(p->hw, 0xFFFFFFFF, 0xFFFFFFFF);
  ar5xxx_hw_set_lladdr(p->hw, dev->netdev->ll_addr);
  return 0;
}

void ar5xxx_close(net80211_device* dev) {
  ar5xxx_priv* p = priv_of(dev);
  static constexpr uint8_t zero[6] = {};
  ar5xxx_hw_set_lladdr(p->hw, zero);
  stop_hw(p);
}

// Queues one frame. On an error the buffer goes back to tx_free and the frame stays with the
// caller; on success tx_pass or drain_tx completes it later.
int ar5xxx_transmit(net80211_device* dev, io_buffer* iob) {
  ar5xxx_priv* p = priv_of(dev);
  ar5xxx_buf* b = list_pop(&p->tx_free);
  if (!b) return ar5xxx_err(ZENOBUFS, 1);
  p->tx_free_count--;
  b->iob = iob;
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iob));
  uint32_t bus = bus_address(iob->data);
  uint32_t rts = 0, dur = 0, flags = AR5XXX_TXDESC_INTREQ | AR5XXX_TXDESC_CLRDMASK;
  if (dev->phy_flags & NET80211_PHY_USE_PROTECTION) {
    rts = p->hw_rtscts_rate;
    uint16_t rate = dev->rates[dev->rate < NET80211_MAX_RATES ? dev->rate : 0];
    uint16_t rrate = dev->rates[dev->rtscts_rate < NET80211_MAX_RATES ? dev->rtscts_rate : 0];
    // The protecting frame has to reserve the air for itself, 10 bytes at the RTS/CTS rate, and
    // for the data frame that follows.
    dur = net80211_duration(dev, 10, rrate) + net80211_duration(dev, len, rate);
    flags |= AR5XXX_TXDESC_CTSENA;
  }
  // A zero bus address means the chip can't reach the frame, so the descriptor isn't set up at
  // all. The 24 is the length of an 802.11 header with three addresses.
  int rc = bus ? p->hw->setup_tx_desc(p->hw, b->desc, len, 24, 0, 2u * p->power_level, p->hw_rate, 4,
                                      0xFFFFFFFF, 0, flags, rts, dur)
               : ar5xxx_err(ZENOMEM, 6);
  if (rc) {
    // Without this, a later walk over tx_free would complete a frame the caller still owns.
    b->iob = nullptr;
    list_append(&p->tx_free, b);
    p->tx_free_count++;
    return rc;
  }
  b->iobaddr = bus;
  store_le32(&b->desc->link, 0);
  store_le32(&b->desc->buf, bus);
  list_append(&p->txq_list, b);
  // The descriptor must be complete in memory before the chip can find it through the register or
  // the previous link.
  wmb();
  // An empty queue is started through the address register. Otherwise the last descriptor's link,
  // 0 until now, is pointed at the new one.
  if (!p->txq_link)
    ar5xxx_hw_set_txdp(p->hw, p->txq_num, b->daddr);
  else
    store_le32(p->txq_link, b->daddr);
  p->txq_link = &b->desc->link;
  wmb();
  // Started for every frame, because the engine may have come to the end of the chain before the
  // new link was written.
  ar5xxx_hw_start_tx_dma(p->hw, p->txq_num);
  mb();
  return 0;
}

// Takes finished receive buffers from the head, delivers good frames and puts the buffers back at
// the tail. The list never empties here, so the pass ends at the first descriptor the chip hasn't
// finished.
void rx_pass(ar5xxx_priv* p) {
  ar5xxx_hw* hw = p->hw;
  ar5xxx_buf* tail = p->rx_list;
  while (tail && tail->next) tail = tail->next;
  while (ar5xxx_buf* b = p->rx_list) {
    ar5xxx_rx_status rs{};
    int rc;
    // The tail as it was on entry links to itself, so the chip may write to it again. It is held
    // until the descriptor after it is done, and then only recycled without delivering its
    // contents.
    if (b == tail) b->flags |= AR5XXX_BUF_KEEP;
    if (b->flags & AR5XXX_BUF_KEEP) {
      ar5xxx_rx_status next{};
      if (!b->next || hw->proc_rx_desc(hw, b->next->desc, &next) != 0) break;
      b->flags &= ~AR5XXX_BUF_KEEP;
    } else {
      rc = hw->proc_rx_desc(hw, b->desc, &rs);
      if (rc == ar5xxx_err(ZEINPROGRESS, 2)) break;
      if (rc) {
        net80211_receive_error(p->dev, nullptr, rc);
        break;
      }
      // A frame spread over several descriptors isn't joined, so pieces marked with more are
      // dropped.
      bool accept = !rs.more;
      if (accept && rs.status) {
        if (rs.status & AR5XXX_RXERR_PHY) {
          net80211_receive_error(p->dev, nullptr, ar5xxx_err(ZEIO, 20));
          accept = false;
        } else if (rs.status & AR5XXX_RXERR_CRC) {
          // Of the receive errors, only a pure decrypt error with key index 0xFF lets the frame
          // through.
          accept = false;
        } else if (!(rs.status == AR5XXX_RXERR_DECRYPT && rs.keyix == 0xFF)) {
          accept = false;
        }
      }
      // A length past the buffer the descriptor offered is the chip's
      // fault: the frame is dropped and the buffer reused.
      if (accept && (rs.data_len > b->room || rs.data_len > io_buffer_tailroom(b->iob))) {
        net80211_receive_error(p->dev, nullptr, ar5xxx_err(ZEOVERFLOW, 1));
        accept = false;
      }
      if (accept) {
        uint32_t bus;
        // The replacement is obtained before the frame is given away. If there is none, the frame
        // is dropped and the old buffer goes round again, so the ring never shrinks.
        io_buffer* fresh = rx_alloc(p, &bus);
        if (fresh) {
          io_buffer_put(b->iob, rs.data_len);
          // An unknown rate code is reported as 1 Mbit/s.
          uint16_t rate = 10;
          for (const auto& r : ar5xxx_rates)
            if (r.code == rs.rate) {
              rate = r.bitrate;
              break;
            }
          net80211_receive(p->dev, b->iob, rs.rssi, rate);
          b->iob = fresh;
          b->iobaddr = bus;
        }
      }
    }
    list_pop(&p->rx_list);
    // Setting the buffer up again also links it behind the previous tail, so it must be last in
    // the list by then.
    list_append(&p->rx_list, b);
    if (rx_buf_setup(p, b)) break;
  }
}

void tx_pass(ar5xxx_priv* p) {
  ar5xxx_hw* hw = p->hw;
  while (ar5xxx_buf* b = p->txq_list) {
    ar5xxx_tx_status ts{};
    // Frames finish in queue order, so the first unfinished one ends the pass.
    if (hw->proc_tx_desc(hw, b->desc, &ts)) break;
    list_pop(&p->txq_list);
    io_buffer* iob = b->iob;
    // Cleared before completion because the stack owns the frame from then on, and draining must
    // not complete it twice.
    b->iob = nullptr;
    net80211_transmit_complete(p->dev, iob, ts.long_retries, ts.status ? ar5xxx_err(ZEIO, 21) : 0);
    list_append(&p->tx_free, b);
    p->tx_free_count++;
  }
  if (!p->txq_list) p->txq_link = nullptr;
}

void ar5xxx_poll(net80211_device* dev) {
  ar5xxx_priv* p = priv_of(dev);
  ar5xxx_hw* hw = p->hw;
  // Calibration is driven from the poll and runs even when no interrupt is pending. A gain change
  // needs a full reset, because the new radio settings are loaded only there.
  if (current_ticks() - p->last_calib_ticks > 10240) {
    if (ar5xxx_gain_opt_step(hw) == AR5XXX_GAIN_CHANGE) reset(p, p->channel);
    ar5xxx_phy_calibrate(hw, p->channel);
    p->last_calib_ticks = current_ticks();
  }
  if ((p->status & AR5XXX_STATUS_INVALID) || (p->irq_ena && !ar5xxx_hw_is_intr_pending(hw))) return;
  // The limit keeps an interrupt that never clears from holding the caller forever.
  for (int pass = 0; pass < 1001 && ar5xxx_hw_is_intr_pending(hw); pass++) {
    uint32_t status = 0;
    if (ar5xxx_hw_get_isr(hw, &status)) break;   // the card is gone
    if (status & (AR5XXX_INT_FATAL | AR5XXX_INT_RXORN)) {
      // Recovery restarts the chip on the same channel. Receive descriptors are rebuilt and queued
      // transmit frames come back to the stack as cancelled.
      reset(p, p->channel);
      continue;
    }
    if (status & AR5XXX_INT_RXEOL) p->rxlink = nullptr;
    if (status & AR5XXX_INT_TXURN) ar5xxx_hw_update_tx_triglevel(hw, 1);
    if (status & (AR5XXX_INT_RXOK | AR5XXX_INT_RXERR)) rx_pass(p);
    if (status & (AR5XXX_INT_TXOK | AR5XXX_INT_TXDESC | AR5XXX_INT_TXERR | AR5XXX_INT_TXEOL))
      tx_pass(p);
  }
}

// Stores the choice so that reset() can apply it again. The enable register is the gate, while
// imask still decides which causes are reported.
void ar5xxx_irq(net80211_device* dev, int enable) {
  ar5xxx_priv* p = priv_of(dev);
  p->irq_ena = enable;
  p->hw->ier = enable ? 1 : 0;
  ar5xxx_write(p->hw, 0x0024, p->hw->ier);
  ar5xxx_hw_set_imr(p->hw, p->imask);
}

// Applies only the settings named in changed. The channel comparison needs p->channel, which
// ar5xxx_open sets, so the device must have been opened before.
int ar5xxx_config(net80211_device* dev, int changed) {
  ar5xxx_priv* p = priv_of(dev);
  if (changed & NET80211_CFG_CHANNEL) {
    net80211_channel* c = &dev->channels[dev->channel];
    p->power_level = c->maxpower;
    if (c->center_freq != p->channel->center_freq || c->hw_value != p->channel->hw_value) {
      int rc = reset(p, c);
      if (rc) return rc;
    }
  }
  if (changed & (NET80211_CFG_RATE | NET80211_CFG_PHY_PARAMS)) {
    // The preamble picks between two codes for the same rate: 20 becomes 0x1E with a short
    // preamble and 0x1A with a long one. Rows with mask 3 serve both. An index outside the rate
    // table falls back to entry 0.
    uint8_t pre = dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE ? 2 : 1;
    uint16_t rate = dev->rates[dev->rate < NET80211_MAX_RATES ? dev->rate : 0];
    uint16_t rts = dev->rates[dev->rtscts_rate < NET80211_MAX_RATES ? dev->rtscts_rate : 0];
    for (const auto& r : ar5xxx_rates) {
      if (r.bitrate == rate && (r.mask & pre)) p->hw_rate = r.code;
      if (r.bitrate == rts && (r.mask & pre)) p->hw_rtscts_rate = r.code;
    }
  }
  if (changed & NET80211_CFG_ASSOC) {
    p->assoc = dev->state & NET80211_ASSOCIATED ? 1 : 0;
    // The BSSID is kept in the hardware record because ar5xxx_hw_reset programs it again from
    // there.
    if (p->assoc)
      memcpy(p->hw->bssid, dev->bssid, 6);
    else
      memset(p->hw->bssid, 0xFF, 6);
    ar5xxx_hw_set_associd(p->hw, p->hw->bssid, 0);
  }
  return 0;
}

constinit const net80211_device_operations ar5xxx_ops = {
    ar5xxx_open, ar5xxx_close, ar5xxx_transmit, ar5xxx_poll, ar5xxx_irq, ar5xxx_config};

// Also used after a partly failed setup. It looks at tx_free and rx_list only, so frames on the
// transmit queue must have been drained back beforehand.
void free_rings(ar5xxx_priv* p) {
  for (ar5xxx_buf* b = p->tx_free; b; b = b->next) free_tx_buf(p, b);
  for (ar5xxx_buf* b = p->rx_list; b; b = b->next) {
    io_buffer_free(b->iob);
    b->iob = nullptr;
  }
  if (p->desc) heap_free_block(p->desc, p->desc_len);
  p->desc = nullptr;
  heap_free(p->bufs);
  p->bufs = nullptr;
  p->rx_list = p->tx_free = p->txq_list = nullptr;
}

// On failure nothing is freed here; the probe does that through free_rings.
int setup_rings(ar5xxx_priv* p) {
  p->desc_len = AR5XXX_NR_BUFS * sizeof(ar5xxx_desc);
  p->desc = static_cast<ar5xxx_desc*>(heap_alloc_block(p->desc_len, 16, 0));
  p->bufs = static_cast<ar5xxx_buf*>(heap_zalloc(AR5XXX_NR_BUFS * sizeof(ar5xxx_buf)));
  if (!p->desc || !p->bufs) return ar5xxx_err(ZENOMEM, 7);
  memset(p->desc, 0, p->desc_len);
  p->desc_daddr = bus_address(p->desc);
  if (!p->desc_daddr) return ar5xxx_err(ZENOMEM, 8);
  // The first half of the buffers feeds the receive ring and the second half tx_free, so
  // AR5XXX_NR_TX has to equal AR5XXX_NR_RX for the count below to hold. Each bus address is an
  // offset from one base because the descriptors form a single block.
  for (unsigned i = 0; i < 2 * AR5XXX_NR_RX; i++) {
    ar5xxx_buf* b = &p->bufs[i];
    b->desc = &p->desc[i];
    b->daddr = p->desc_daddr + static_cast<uint32_t>(i * sizeof(ar5xxx_desc));
    list_append(i < AR5XXX_NR_RX ? &p->rx_list : &p->tx_free, b);
  }
  p->tx_free_count = AR5XXX_NR_TX;
  return 0;
}

// The 2.4 GHz channels a mode allows; the count written.
unsigned copy_channels(ar5xxx_hw* hw, net80211_channel* out, unsigned mode, unsigned room) {
  if (!(hw->cap_modes & (1u << mode))) return 0;
  unsigned n = 0;
  for (unsigned c = 1; c <= 26 && n < room; c++) {
    // Channels 1 to 13 are 5 MHz apart from 2412, channel 14 is at 2484, and numbers from 15 on
    // are 20 MHz apart, from 2512 up to 2732 for 26. Those outside the card's range are dropped
    // next.
    uint16_t f = static_cast<uint16_t>(c <= 13 ? 2407 + 5 * c : c == 14 ? 2484 : 2212 + 20 * c);
    if (!ar5xxx_channel_ok(hw, f, AR5XXX_CHAN_2GHZ)) continue;
    out[n] = {};
    out[n].band = NET80211_BAND_2GHZ;
    out[n].channel_nr = static_cast<uint8_t>(c);
    out[n].center_freq = f;
    out[n].hw_value = mode == 3 ? AR5XXX_CHAN_G : AR5XXX_CHAN_B;
    n++;
  }
  return n;
}

// The 5 GHz channels offered: the usual 20 MHz channel numbers inside
// the card's range.
unsigned copy_channels_5ghz(ar5xxx_hw* hw, net80211_channel* out, unsigned room) {
  static constexpr uint8_t nums[] = {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112,
                                     116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};
  unsigned n = 0;
  for (uint8_t c : nums) {
    if (n >= room) break;
    // Channel 36 gives 5180 MHz.
    uint16_t f = static_cast<uint16_t>(5000 + 5 * c);
    if (!ar5xxx_channel_ok(hw, f, AR5XXX_CHAN_5GHZ)) continue;
    out[n] = {};
    out[n].band = NET80211_BAND_5GHZ;
    out[n].channel_nr = c;
    out[n].center_freq = f;
    out[n].hw_value = AR5XXX_CHAN_A;
    n++;
  }
  return n;
}

}  // namespace

unsigned ar5xxx_copy_channels(ar5xxx_hw* hw, net80211_channel* out, unsigned mode, unsigned room) {
  return copy_channels(hw, out, mode, room);
}

// Builds the device in steps and undoes them in reverse at the labels below. The stack can't call
// in until registration, the last step that can fail.
int ar5xxx_probe(pci_device* pci) {
  pci_enable_device(pci);
  uint8_t cls = 0xFF;
  // This PCI register holds the cache line size in 32-bit words. A card reporting 0 is given 16,
  // which makes 64 bytes, and receive buffers are later aligned to that.
  pci_read_config_byte(pci, 0x0C, &cls);
  if (cls == 0) {
    pci_write_config_byte(pci, 0x0C, 0x10);
    cls = 0x10;
  }
  // Sets the PCI latency timer to 168 bus clocks.
  pci_write_config_byte(pci, 0x0D, 0xA8);
  pci_write_config_byte(pci, 0x41, 0);
  void* regs = pci->membase ? pci_map_memory(pci, pci->membase, 0x10000) : nullptr;
  if (!regs) return ar5xxx_err(ZEIO, 30);
  net80211_device* dev = net80211_device_alloc(PRIV_ALLOC);
  if (!dev) return ar5xxx_err(ZENOMEM, 9);
  auto* info = static_cast<net80211_hardware_info*>(heap_zalloc(sizeof(net80211_hardware_info)));
  if (!info) {
    net80211_device_free(dev);
    return ar5xxx_err(ZENOMEM, 9);
  }
  ar5xxx_priv* p = priv_of(dev);
  memset(p, 0, sizeof(*p));
  p->pci = pci;
  p->iobase = regs;
  p->dev = dev;
  p->info = info;
  // Stays set until the device is registered, which keeps draining and stopping off the registers.
  p->status = AR5XXX_STATUS_INVALID;
  p->cachelsz = cls ? 4u * cls : 64;
  // Until the stack names a rate, frames go at 1 Mbit/s.
  p->hw_rate = p->hw_rtscts_rate = ar5xxx_rates[0].code;
  info->flags = NET80211_HW_RX_HAS_FCS;
  info->signal_type = NET80211_SIGNAL_DB;
  info->signal_max = 40;
  info->channel_change_time = 5000;
  pci_set_drvdata(pci, dev);
  dev->netdev->dev = &pci->dev;

  int rc = ar5xxx_hw_attach(p, regs, pci, static_cast<uint32_t>(pci->id->driver_data), &p->hw);
  if (rc) goto fail_attach;
  {
    ar5xxx_hw* hw = p->hw;
    unsigned n = 0;
    // A g card also handles b, so it gets both modes, all 12 rates and one list of g channels. The
    // b branch is only for cards without g.
    if (hw->cap_modes & 8) {
      info->modes = NET80211_MODE_B | NET80211_MODE_G;
      info->bands = NET80211_BAND_BIT_2GHZ;
      for (unsigned i = 0; i < 12; i++) info->rates[NET80211_BAND_2GHZ][i] = ar5xxx_rates[i].bitrate;
      info->nr_rates[NET80211_BAND_2GHZ] = 12;
      n = copy_channels(hw, info->channels, 3, NET80211_MAX_CHANNELS);
    } else if (hw->cap_modes & 4) {
      info->modes = NET80211_MODE_B;
      info->bands = NET80211_BAND_BIT_2GHZ;
      for (unsigned i = 0; i < 4; i++) info->rates[NET80211_BAND_2GHZ][i] = ar5xxx_rates[i].bitrate;
      info->nr_rates[NET80211_BAND_2GHZ] = 4;
      n = copy_channels(hw, info->channels, 2, NET80211_MAX_CHANNELS);
    }
    // Adds to the modes and bands found above, and the 5 GHz channels go behind the 2.4 GHz ones
    // in whatever room is left.
    if (hw->cap_modes & 1) {
      info->modes |= NET80211_MODE_A;
      info->bands |= NET80211_BAND_BIT_5GHZ;
      static constexpr uint16_t a_rates[8] = {60, 90, 120, 180, 240, 360, 480, 540};
      for (unsigned i = 0; i < 8; i++) info->rates[NET80211_BAND_5GHZ][i] = a_rates[i];
      info->nr_rates[NET80211_BAND_5GHZ] = 8;
      n += copy_channels_5ghz(hw, info->channels + n, NET80211_MAX_CHANNELS - n);
    }
    info->nr_channels = n;
    if ((rc = setup_rings(p))) goto fail_rings;
    ar5xxx_txq_info qi{};
    qi.type = AR5XXX_TXQ_DATA;
    qi.subtype = 1;
    qi.flags = 0xC;
    qi.aifs = qi.cw_min = qi.cw_max = -1;
    rc = ar5xxx_hw_setup_tx_queue(hw, AR5XXX_TXQ_DATA, &qi);
    // A result of 0 or more is the queue number, not just success.
    if (rc < 0) {
      rc = ar5xxx_err(ZEIO, 31);
      goto fail_rings;
    }
    p->txq_num = static_cast<unsigned>(rc);
    p->txq_list = nullptr;
    // Set only once the queue exists, so the failure path doesn't release one that was never made.
    p->txq_setup = 1;
    p->last_calib_ticks = current_ticks();
    if ((rc = ar5xxx_eeprom_read_mac(hw, info->hwaddr))) goto fail_rings;
    memset(p->bssidmask, 0xFF, 6);
    ar5xxx_hw_set_bssid_mask(hw, p->bssidmask);
    if ((rc = net80211_device_register(dev, &ar5xxx_ops, info))) goto fail_rings;
  }
  p->status &= ~AR5XXX_STATUS_INVALID;
  return 0;

fail_rings:
  // The queue and the rings need the hardware record, so it is detached after them. Control then
  // falls through to release what was allocated before the attach.
  if (p->txq_setup) ar5xxx_hw_release_tx_queue(p->hw);
  free_rings(p);
  ar5xxx_hw_detach(p->hw);
fail_attach:
  pci_set_drvdata(pci, nullptr);
  dev->netdev->dev = nullptr;
  heap_free(info);
  net80211_device_free(dev);
  return rc;
}

void ar5xxx_remove(pci_device* pci) {
  auto* dev = static_cast<net80211_device*>(pci_get_drvdata(pci));
  ar5xxx_priv* p = priv_of(dev);
  // Comes first so that the stack stops calling in before the rings go away. The private data is
  // part of dev, so dev is freed last.
  net80211_device_unregister(dev);
  free_rings(p);
  if (p->txq_setup) ar5xxx_hw_release_tx_queue(p->hw);
  ar5xxx_hw_detach(p->hw);
  heap_free(p->info);
  net80211_device_free(dev);
}

// The last column reaches ar5xxx_hw_attach as the chip family. Many different cards share
// AR5XXX_AR5212, and identify_radio tells them apart at run time.
static const pci_device_id ar5xxx_ids[] = {
    {"ath5210e", 0x168c, 0x0207, AR5XXX_AR5210},
    {"ath5210", 0x168c, 0x0007, AR5XXX_AR5210},
    {"ath5311", 0x168c, 0x0011, AR5XXX_AR5211},
    {"ath5211", 0x168c, 0x0012, AR5XXX_AR5211},
    {"ath5212", 0x168c, 0x0013, AR5XXX_AR5212},
    {"ath5212c", 0xa727, 0x0013, AR5XXX_AR5212},
    {"rdag675", 0x10b7, 0x0013, AR5XXX_AR5212},
    {"ath5212m", 0x168c, 0x1014, AR5XXX_AR5212},
    {"ath5212x14", 0x168c, 0x0014, AR5XXX_AR5212},
    {"ath5212x15", 0x168c, 0x0015, AR5XXX_AR5212},
    {"ath5212x16", 0x168c, 0x0016, AR5XXX_AR5212},
    {"ath5212x17", 0x168c, 0x0017, AR5XXX_AR5212},
    {"ath5212x18", 0x168c, 0x0018, AR5XXX_AR5212},
    {"ath5212x19", 0x168c, 0x0019, AR5XXX_AR5212},
    {"ath2413", 0x168c, 0x001a, AR5XXX_AR5212},
    {"ath5413", 0x168c, 0x001b, AR5XXX_AR5212},
    {"ath5212e", 0x168c, 0x001c, AR5XXX_AR5212},
    {"ath2417", 0x168c, 0x001d, AR5XXX_AR5212},
};

static constinit pci_driver ar5xxx_driver = {ar5xxx_ids, array_size(ar5xxx_ids), 0, 0, ar5xxx_probe,
                                             ar5xxx_remove};
PCI_DRIVER(ar5xxx_driver, ZT_PCI_AR5XXX);

}  // namespace zuvo
