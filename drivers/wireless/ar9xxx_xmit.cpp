// AR9xxx transmit path: one data queue, one descriptor per frame from a
// free list of 16, descriptors chained through their link words, the last
// completed descriptor held until the next completion, and a hang check.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "drivers/bus/io.h"
#include "drivers/wireless/ar9xxx.h"

namespace zuvo {

namespace {

// Needs a buffer that dma_map has already mapped.
uint32_t bus32(const io_buffer* iob) { return uint32_t(dma_address(&iob->map, iob->data)); }

ar9xxx_buf* first_of(list_links* head) {
  return list_empty(head) ? nullptr : list_entry(head->next, ar9xxx_buf, list);
}

// No crypto, or an algorithm not listed here, sends the frame with the clear key type.
uint32_t key_type_of(net80211_device* dev) {
  if (!dev->crypto) return AR9XXX_KEY_TYPE_CLEAR;
  switch (dev->crypto->algorithm) {
    case NET80211_CRYPT_WEP: return AR9XXX_KEY_TYPE_WEP;
    case NET80211_CRYPT_TKIP: return AR9XXX_KEY_TYPE_TKIP;
    case NET80211_CRYPT_CCMP: return AR9XXX_KEY_TYPE_AES;
    default: return AR9XXX_KEY_TYPE_CLEAR;
  }
}

// Moves the buffers from the head of `from` up to and including `last` to
// the tail of `to`.
void move_through(list_links* from, ar9xxx_buf* last, list_links* to) {
  // If `last` is not on the list, the whole list is moved.
  while (!list_empty(from)) {
    ar9xxx_buf* bf = first_of(from);
    list_del(&bf->list);
    // Inserting before the head of a circular list appends, so the order is kept.
    list_insert_before(&bf->list, to);
    if (bf == last) break;
  }
}

void splice_tail(list_links* from, list_links* to) {
  while (!list_empty(from)) {
    ar9xxx_buf* bf = first_of(from);
    list_del(&bf->list);
    list_insert_before(&bf->list, to);
  }
}

// The buffer forgets its frame before net80211 gets it back, so the same frame cannot be reported
// twice. Unmapping comes first because the frame belongs to net80211 afterwards.
void complete_frame(ar9xxx_device* sc, ar9xxx_buf* bf, int retries, int rc) {
  io_buffer* iob = bf->iob;
  bf->data_addr = 0;
  bf->iob = nullptr;
  if (iob) {
    dma_unmap(&iob->map);
    net80211_transmit_complete(sc->dev, iob, retries, rc);
  }
}

// The chip must have stopped transmitting first, as ar9xxx_drain_all arranges, because the
// descriptors go straight back to the free list.
void drain_queue(ar9xxx_device* sc, ar9xxx_txq* txq) {
  for (;;) {
    if (list_empty(&txq->queued)) {
      // With no link word the next send hands its descriptor to the queue register instead of
      // chaining it to a recycled one.
      txq->link = nullptr;
      txq->in_progress = 0;
      return;
    }
    ar9xxx_buf* bf = first_of(&txq->queued);
    // A stale head is the holding descriptor. Its frame has already been reported and taken off
    // `depth`, so it is only freed.
    if (bf->stale) {
      list_del(&bf->list);
      list_insert_before(&bf->list, &sc->tx_free);
      continue;
    }
    ar9xxx_buf* last = bf->last ? bf->last : bf;
    list_links local;
    list_init(&local);
    move_through(&txq->queued, last, &local);
    if (txq->depth) txq->depth--;
    complete_frame(sc, bf, 0, 0);
    splice_tail(&local, &sc->tx_free);
  }
}

}  // namespace

int ar9xxx_tx_init(ar9xxx_device* sc, uint32_t nbufs) {
  int rc = ar9xxx_descdma_setup(sc, &sc->tx_area, &sc->tx_free, nbufs, 1, true);
  if (rc) return rc;
  ar9xxx_hw* hw = sc->hw;
  if (ar9xxx_is_ar9003(hw)) {
    // The AR9003 family reports completions in a ring of its own.
    size_t len = AR9XXX_TXSTATUS_ENTRIES * AR9XXX_TXSTATUS_LEN;
    hw->ts_ring = dma_alloc32(&sc->pdev->dma, &sc->ts_map, len, 16);
    if (!hw->ts_ring) {
      // Gives the descriptors back so that a failed start leaves nothing allocated.
      ar9xxx_descdma_cleanup(sc, &sc->tx_area, &sc->tx_free);
      return AR9XXX_ENOMEM;
    }
    memset(hw->ts_ring, 0, len);
    hw->ts_paddr_start = uint32_t(dma_address(&sc->ts_map, hw->ts_ring));
    // The end address is exclusive, one byte past the last entry.
    hw->ts_paddr_end = hw->ts_paddr_start + uint32_t(len);
    hw->ts_size = AR9XXX_TXSTATUS_ENTRIES;
    hw->ts_tail = 0;
  }
  sc->tx_hang_work = ar9xxx_tx_hang_check;
  return 0;
}

// Can follow a partial ar9xxx_tx_init, since each part is released only if present. Clearing
// ts_ring prevents a second free.
void ar9xxx_tx_cleanup(ar9xxx_device* sc) {
  if (sc->tx_area.area) ar9xxx_descdma_cleanup(sc, &sc->tx_area, &sc->tx_free);
  ar9xxx_hw* hw = sc->hw;
  if (hw && hw->ts_ring) {
    dma_free(&sc->ts_map, hw->ts_ring, AR9XXX_TXSTATUS_ENTRIES * AR9XXX_TXSTATUS_LEN);
    hw->ts_ring = nullptr;
    hw->ts_size = 0;
  }
}

ar9xxx_txq* ar9xxx_txq_setup(ar9xxx_device* sc, uint32_t qtype, uint32_t subtype) {
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_tx_queue_info qi{};
  qi.subtype = subtype;  // access category 0 maps to 0
  qi.aifs = AR9XXX_TXQ_USEDEFAULT;
  qi.cwmin = AR9XXX_TXQ_USEDEFAULT;
  qi.cwmax = AR9XXX_TXQ_USEDEFAULT;
  qi.qflags = AR9XXX_TXQ_FLAG_TXDESC_INT | AR9XXX_TXQ_FLAG_TXEOL_INT;
  qi.comp_buf = 0;
  int q = ar9xxx_setup_tx_queue(hw, qtype, &qi);
  if (q == -1) return nullptr;
  // The driver runs hardware queue 0 alone; any other number is given back and counts as failure.
  // The -1 test has to come first, before the number is made unsigned.
  if (q != 0) {
    ar9xxx_release_tx_queue(hw, uint32_t(q));
    return nullptr;
  }
  // A repeated call keeps the existing state, as initialising the list again would lose the queued
  // buffers.
  if (!(sc->txq_setup_mask & 1)) {
    ar9xxx_txq* txq = &sc->txq;
    txq->qnum = 0;
    txq->link = nullptr;
    list_init(&txq->queued);
    txq->depth = 0;
    txq->in_progress = 0;
    sc->txq_setup_mask |= 1;
  }
  return &sc->txq;
}

void ar9xxx_txq_cleanup(ar9xxx_device* sc, ar9xxx_txq* txq) {
  ar9xxx_release_tx_queue(sc->hw, txq->qnum);
  // Completion, draining and the hang check all test this bit and then ignore the queue. Queued
  // buffers are not released here, so drain first.
  sc->txq_setup_mask &= ~(1u << txq->qnum);
}

// On 0 the frame stays with the driver until complete_frame hands it back. On an error it was not
// queued and remains the caller's.
int ar9xxx_tx_send(net80211_device* dev, io_buffer* iob, ar9xxx_txq* txq) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  ar9xxx_hw* hw = sc->hw;
  if (!txq) return AR9XXX_EIO;
  ar9xxx_buf* bf = first_of(&sc->tx_free);
  // The held descriptor is also missing from the free list, so this can fail with one frame fewer
  // in flight than there are buffers.
  if (!bf) return AR9XXX_ENOMEM;

  size_t len = io_buffer_length(iob);
  int rc = dma_map(&sc->pdev->dma, &iob->map, iob->data, len, DMA_TX);
  if (rc) return rc;
  // Taken only once mapping has succeeded, so the error returns above need no undo.
  list_del(&bf->list);

  // A buffer coming from the free list can still be marked stale, and ar9xxx_tx_process would then
  // skip its frame as a holding descriptor.
  bf->stale = false;
  bf->last = nullptr;
  bf->state = 0;
  bf->iob = iob;
  bf->data_addr = bus32(iob);
  bf->desc_flags = AR9XXX_TXDESC_INTREQ;

  uint16_t fc = len >= 2 ? uint16_t(iob->data[0] | iob->data[1] << 8) : 0;
  uint32_t type = AR9XXX_PKT_TYPE_NORMAL;
  // The mask keeps the 802.11 type and subtype and drops the version bits: 0x80 is a beacon, 0x50
  // a probe response.
  if ((fc & 0xfc) == 0x80)
    type = AR9XXX_PKT_TYPE_BEACON;
  else if ((fc & 0xfc) == 0x50)
    type = AR9XXX_PKT_TYPE_PROBE_RESP;

  void* ds = bf->desc;
  uint32_t frame_len = uint32_t(len) + 4;  // with the FCS the chip appends
  // A zero link ends the chain here until the next send fills it in.
  hw->ops.set_descriptor_link(ds, 0);
  hw->ops.set_tx_parameters(hw, ds, frame_len, type, 63, 0xffffffff, key_type_of(dev),
                            bf->desc_flags);
  // The chip reads `len` bytes from memory, without the four FCS bytes counted in frame_len.
  hw->ops.fill_tx_descriptor(hw, ds, uint32_t(len), true, true, ds, bf->data_addr,
                             txq->qnum);
  hw->ops.set_clear_dest_mask(hw, ds, true);

  // Rate series: four times the current rate.
  bf->last = bf;
  // A negative rate index falls back to the first rate.
  const ar9xxx_legacy_rate* r = &sc->rates[sc->rate_index < 0 ? 0 : sc->rate_index];
  bool short_pre = sc->op_flags & AR9XXX_OP_PREAMBLE_SHORT;
  uint32_t rate = r->hw_value;
  if (short_pre && r->short_preamble && r->hw_value_short) rate |= r->hw_value_short;
  uint32_t rtscts_rate = r->hw_value | (short_pre ? r->hw_value_short : 0);
  bool protect = sc->op_flags & AR9XXX_OP_PROTECT_ENABLE;
  bool five = hw->curchan && ar9xxx_chan_is_5ghz(hw->curchan);
  ar9xxx_rate_series series[4];
  // Four equal series of 13 tries allow up to 52 attempts at one rate.
  for (ar9xxx_rate_series& s : series) {
    s.tries = 13;
    s.rate = rate;
    s.rate_flags = protect ? AR9XXX_RATESERIES_RTS_CTS : 0;
    s.chain_sel = hw->common.tx_chainmask;
    s.pkt_duration = ar9xxx_compute_tx_time(hw, five ? AR9XXX_CHAN_OFDM : AR9XXX_CHAN_CCK,
                                            r->bitrate * 100u, frame_len, uint16_t(sc->rate_index),
                                            short_pre);
  }
  hw->ops.set_tx_rate_series(hw, ds, ds, 1, rtscts_rate, 0, series, 4,
                             protect ? AR9XXX_TXDESC_CTSENA : 0);

  // Append to the queue.
  list_insert_before(&bf->list, &txq->queued);
  // The descriptor must be complete in memory before the chip can learn its address.
  wmb();
  // Without a link word the address goes to the queue register. Otherwise it is written into the
  // link of the last descriptor, which may already have completed and is held for this purpose.
  if (!txq->link)
    ar9xxx_put_tx_buf(hw, txq->qnum, bf->desc_addr);
  else
    store_le32(txq->link, bf->desc_addr);
  // Remembers where this descriptor's own link word is, for the next send to fill.
  uint32_t* link = nullptr;
  hw->ops.descriptor_link_field(ds, &link);
  txq->link = link;
  // Makes the new link visible before the queue is started.
  wmb();
  ar9xxx_tx_start(hw, txq->qnum);
  txq->depth++;
  return 0;
}

// Reports finished frames in queue order. With A held and B and C waiting, B's completion frees A,
// leaves B at the head as the new held descriptor and moves on to C.
void ar9xxx_tx_process(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  // The AR9003 family reports completions through its status ring and
  // keeps no per-queue interrupt set: its transmit interrupt stands for the
  // one data queue.
  if (ar9xxx_is_ar9003(hw)) hw->tx_interrupt_queues |= 1;
  uint32_t qcumask = 1;
  ar9xxx_get_tx_interrupt_queues(hw, &qcumask);
  if (!(sc->txq_setup_mask & 1) || !(qcumask & 1)) return;
  ar9xxx_txq* txq = &sc->txq;

  // Bounded by the number of buffers: each pass completes a frame or stops.
  for (unsigned pass = 0; pass <= AR9XXX_NUM_TXBUF; pass++) {
    if (list_empty(&txq->queued)) {
      txq->link = nullptr;
      return;
    }
    ar9xxx_buf* bf = first_of(&txq->queued);
    ar9xxx_buf* holding = nullptr;
    if (bf->stale) {
      // The held descriptor stays even when alone, because txq->link still points into it and the
      // next send writes there.
      if (bf->list.next == &txq->queued) return;
      holding = bf;
      bf = list_entry(bf->list.next, ar9xxx_buf, list);
    }
    ar9xxx_buf* last = bf->last ? bf->last : bf;
    ar9xxx_tx_status ts{};
    // Keeps the status read from being satisfied with data loaded before the chip wrote it.
    rmb();
    int rc = hw->ops.read_tx_status(hw, last->desc, &ts);
    // Nothing has been changed yet, so an unfinished frame is simply looked at again on the next
    // call.
    if (rc == AR9XXX_EINPROGRESS) return;

    last->stale = true;
    list_links local;
    list_init(&local);
    // Everything in front of the completed descriptor leaves the queue; the
    // descriptor itself stays as the holding descriptor.
    if (last->list.prev != &txq->queued) {
      while (first_of(&txq->queued) != last) {
        ar9xxx_buf* b = first_of(&txq->queued);
        list_del(&b->list);
        list_insert_before(&b->list, &local);
      }
    }
    if (txq->depth) txq->depth--;
    // A completion proves progress and restarts the hang check's count.
    txq->in_progress = 0;
    if (holding) {
      // It was moved to the local list with the others in front of `last`.
      list_del(&holding->list);
      list_insert_before(&holding->list, &sc->tx_free);
    }
    // A status the chip could not deliver (a broken status entry) fails the frame.
    int status = (rc || (ts.ts_status & AR9XXX_TXERR_MASK)) ? AR9XXX_EIO : 0;
    complete_frame(sc, bf, ts.ts_longretry, status);
    splice_tail(&local, &sc->tx_free);
  }
}

// True means nothing was pending after the abort. The count is taken before draining, and the
// frames are completed even when the result is false. A device marked invalid is not touched and
// counts as drained.
bool ar9xxx_drain_all(ar9xxx_device* sc) {
  if (sc->op_flags & AR9XXX_OP_INVALID) return true;
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_abort_tx_dma(hw);
  uint32_t npend = 0;
  if (sc->txq_setup_mask & 1) {
    npend = ar9xxx_num_tx_pending(hw, sc->txq.qnum);
    drain_queue(sc, &sc->txq);
  }
  return npend == 0;
}

// The first check with frames queued sets in_progress and a completion clears it. If the next
// check finds it still set, no frame finished in between and the chip is reset.
void ar9xxx_tx_hang_check(ar9xxx_device* sc) {
  ar9xxx_txq* txq = &sc->txq;
  if ((sc->txq_setup_mask & 1) && txq->depth) {
    if (txq->in_progress) {
      ar9xxx_driver_reset(sc, true);
    } else {
      txq->in_progress = 1;
    }
  }
  sc->tx_hang_deadline = ar9xxx_now_ms() + 1000;
  // The clock sum can wrap to exactly 0, so 1 is stored and the deadline is never zero.
  if (!sc->tx_hang_deadline) sc->tx_hang_deadline = 1;
}

}  // namespace zuvo
