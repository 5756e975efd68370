// AR9xxx receive path: a chain of 16 descriptors, each owning one I/O
// buffer; finished buffers are handed up with signal and rate, replaced and
// linked at the tail of the chain again.
#include "core/byteorder.h"
#include "drivers/bus/io.h"
#include "drivers/wireless/ar9xxx.h"

namespace zuvo {

namespace {

// Word offsets in a receive descriptor.
enum : unsigned {
  DS_LINK = 0,
  DS_DATA = 1,
  DS_STATUS0 = 4,
  DS_STATUS1 = 5,
  DS_STATUS2 = 6,
  DS_STATUS3 = 7,
  DS_STATUS4 = 8,
  DS_STATUS8 = 12,
};

uint32_t dsw(const void* ds, unsigned w) { return load_le32(static_cast<const uint8_t*>(ds) + 4 * w); }
void set_dsw(void* ds, unsigned w, uint32_t v) { store_le32(static_cast<uint8_t*>(ds) + 4 * w, v); }
uint32_t* link_word(void* ds) { return static_cast<uint32_t*>(ds) + DS_LINK; }

uint32_t bus32(const io_buffer* iob) { return uint32_t(dma_address(&iob->map, iob->data)); }

io_buffer* alloc_rx_iob(ar9xxx_device* sc) {
  return io_buffer_alloc_mapped(sc->hw->common.rx_bufsize, &sc->pdev->dma);
}

void setup_rx_descriptor(ar9xxx_hw* hw, void* ds, uint32_t size) {
  if (!ar9xxx_is_ar9003(hw)) {
    ar9002_setup_rx_descriptor(hw, ds, size, 0);
    return;
  }
  // The AR9003 family has no descriptor set-up of its own (its buffer size
  // is a register); the status words are cleared so that a requeued
  // descriptor never shows the done bit of the frame it carried before.
  for (unsigned w = DS_STATUS0; w <= DS_STATUS8; w++) set_dsw(ds, w, 0);
}

// Makes bf the new end of the chain: its own link is zero, and its address goes into the link word
// of the previous tail, or straight to the chip when rx_link is null. The first barrier keeps the
// chip from following a link to a half-written descriptor.
void link_rx_buf(ar9xxx_device* sc, ar9xxx_buf* bf) {
  ar9xxx_hw* hw = sc->hw;
  bf->stale = false;
  void* ds = bf->desc;
  set_dsw(ds, DS_LINK, 0);
  set_dsw(ds, DS_DATA, bf->data_addr);
  setup_rx_descriptor(hw, ds, hw->common.rx_bufsize);
  wmb();
  if (!sc->rx_link)
    ar9xxx_put_rx_buf(hw, bf->desc_addr);
  else
    store_le32(sc->rx_link, bf->desc_addr);
  wmb();
  sc->rx_link = link_word(ds);
}

ar9xxx_buf* first_buf(ar9xxx_device* sc) {
  return list_empty(&sc->rx_bufs) ? nullptr : list_entry(sc->rx_bufs.next, ar9xxx_buf, list);
}

// Matches both preamble codes: 0x1a and 0x1e each give 2 Mb/s. On a 5 GHz channel the four CCK
// entries are left out. An unknown code gives null, and ar9xxx_rx_loop then drops the frame.
const ar9xxx_legacy_rate* find_rate(ar9xxx_device* sc, uint8_t code) {
  ar9xxx_hw* hw = sc->hw;
  bool five = hw->curchan && ar9xxx_chan_is_5ghz(hw->curchan);
  for (unsigned i = five ? 4 : 0; i < AR9XXX_NR_LEGACY_RATES; i++) {
    const ar9xxx_legacy_rate* r = &sc->rates[i];
    if (r->hw_value == code || (r->short_preamble && r->hw_value_short == code)) return r;
  }
  return nullptr;
}

// Three delivered frames in a row from an antenna other than the default move the default to the
// antenna of the third; a frame from the default in between restarts the count.
void note_antenna(ar9xxx_device* sc, uint8_t antenna) {
  if (antenna != sc->default_antenna) {
    if (++sc->other_antenna_frames >= 3) {
      sc->default_antenna = antenna;
      ar9xxx_set_default_antenna(sc->hw, antenna);
      sc->other_antenna_frames = 0;
    }
  } else {
    sc->other_antenna_frames = 0;
  }
}

}  // namespace

// Leaves *rs untouched and returns AR9XXX_EINPROGRESS until the done bit, bit 0 of the last status
// word, is set; the other words are read only after that.
int ar9xxx_rx_read_status(ar9xxx_hw* hw, void* ds, ar9xxx_rx_status* rs) {
  uint32_t s8 = dsw(ds, DS_STATUS8);
  if (!(s8 & 1)) return AR9XXX_EINPROGRESS;
  uint32_t s0 = dsw(ds, DS_STATUS0), s1 = dsw(ds, DS_STATUS1), s3 = dsw(ds, DS_STATUS3),
           s4 = dsw(ds, DS_STATUS4);
  *rs = {};
  rs->tstamp = dsw(ds, DS_STATUS2);
  rs->datalen = uint16_t(s1 & 0xfff);
  rs->more = (s1 >> 12) & 1;
  for (unsigned i = 0; i < 3; i++) {
    rs->rssi_ctl[i] = int8_t(s0 >> (8 * i));
    rs->rssi_ext[i] = int8_t(s4 >> (8 * i));
  }
  rs->rssi = int8_t(s4 >> 24);
  bool old_rate = ar9xxx_is_ar5416(hw) && hw->hw_version.mac_rev == 0;
  rs->rate_code = old_rate ? uint8_t((s3 >> 2) & 0xff) : uint8_t(s0 >> 24);
  rs->antenna = uint8_t((s3 >> 8) & 0xff);
  if (s3 & 1) rs->flags |= AR9XXX_RX_SHORT_GI;
  if (s3 & 2) rs->flags |= AR9XXX_RX_2040;
  if (s8 & (1u << 6)) rs->flags |= AR9XXX_RX_DECRYPT_BUSY;
  if (s8 & (1u << 18)) rs->flags |= AR9XXX_RX_DELIM_CRC_POST;
  if (s8 & (1u << 30)) rs->flags |= AR9XXX_RX_DELIM_CRC_PRE;
  rs->more_aggregate = (s8 >> 16) & 1;
  rs->aggregate = (s8 >> 17) & 1;
  if (s8 & (1u << 18)) {
    rs->rssi = AR9XXX_RSSI_BAD;
    for (unsigned i = 0; i < 3; i++) rs->rssi_ctl[i] = rs->rssi_ext[i] = AR9XXX_RSSI_BAD;
  }
  // Bit 8 says whether the index is valid: bits 8 to 15 holding 0x0b give key 5. On a PHY error
  // the same byte is also read as the error code.
  rs->key_index = (s8 & (1u << 8)) ? uint8_t((s8 >> 9) & 0x7f) : AR9XXX_RXKEYIX_INVALID;
  // Errors are looked at only when bit 1 is clear, and the first match wins, so at most one error
  // flag gets set.
  if (!(s8 & 2)) {
    if (s8 & (1u << 2)) {
      rs->errors |= AR9XXX_RXERR_CRC;
    } else if (s8 & (1u << 4)) {
      rs->errors |= AR9XXX_RXERR_PHY;
      rs->phy_error = uint8_t((s8 >> 8) & 0xff);
    } else if (s8 & (1u << 3)) {
      rs->errors |= AR9XXX_RXERR_DECRYPT;
    } else if (s8 & (1u << 5)) {
      rs->errors |= AR9XXX_RXERR_MIC;
    } else if (s8 & (1u << 31)) {
      rs->errors |= AR9XXX_RXERR_DECRYPT;
    }
  }
  return 0;
}

int ar9xxx_rx_init(ar9xxx_device* sc, uint32_t nbufs) {
  ar9xxx_hw* hw = sc->hw;
  sc->op_flags &= ~AR9XXX_OP_RXFLUSH;
  // Must precede the allocations below, which use this size. The extra rx_status_len bytes are the
  // ones ar9xxx_rx_loop strips from the front of a frame.
  hw->common.rx_bufsize = AR9XXX_RX_BUF_BASE + hw->caps.rx_status_len;
  int rc = ar9xxx_descdma_setup(sc, &sc->rx_area, &sc->rx_bufs, nbufs, 1, false);
  if (rc) return rc;
  list_for_each_entry(bf, &sc->rx_bufs, ar9xxx_buf, list) {
    io_buffer* iob = alloc_rx_iob(sc);
    if (!iob) {
      ar9xxx_rx_cleanup(sc);
      return AR9XXX_ENOMEM;
    }
    bf->iob = iob;
    bf->data_addr = bus32(iob);
  }
  sc->rx_link = nullptr;
  return 0;
}

// I/O buffers go first, since the list entries that point to them are freed with the area. A ring
// that was never set up and a second call are both fine.
void ar9xxx_rx_cleanup(ar9xxx_device* sc) {
  if (sc->rx_area.bufs) {
    list_for_each_entry(bf, &sc->rx_bufs, ar9xxx_buf, list) {
      io_buffer_free_mapped(bf->iob);
      bf->iob = nullptr;
    }
  }
  if (sc->rx_area.area) ar9xxx_descdma_cleanup(sc, &sc->rx_area, &sc->rx_bufs);
  sc->rx_link = nullptr;
}

int ar9xxx_rx_start(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  if (sc->rx_area.bufs && !list_empty(&sc->rx_bufs)) {
    // A null rx_link makes the first link_rx_buf start a new chain, and the rest hang on behind
    // it. PCU receive starts last, once filter, BSSID mask and station mode are written.
    sc->rx_link = nullptr;
    list_for_each_entry(bf, &sc->rx_bufs, ar9xxx_buf, list) link_rx_buf(sc, bf);
    ar9xxx_put_rx_buf(hw, first_buf(sc)->desc_addr);
    hw->ops.enable_receive(hw);
  }
  ar9xxx_set_rx_filter(hw, (ar9xxx_get_rx_filter(hw) & 0x2100) | 0x17);
  ar9xxx_write_bssid_mask(&hw->common);
  ar9xxx_set_station_mode(hw);
  ar9xxx_set_mcast_filter(hw, 0xffffffff, 0xffffffff);
  ar9xxx_start_pcu_receive(hw);
  return 0;
}

// True only if the DMA engine stopped and reset stayed false. Dropping rx_link makes the next
// link_rx_buf start a new chain.
bool ar9xxx_rx_stop(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  bool reset = false;
  ar9xxx_abort_pcu_receive(hw);
  ar9xxx_set_rx_filter(hw, 0);
  bool stopped = ar9xxx_stop_dma_receive(hw, &reset);
  sc->rx_link = nullptr;
  return stopped && !reset;
}

// While the flag is set, a call of ar9xxx_rx_loop without flush returns at once; the flushing one
// requeues finished buffers without delivering them.
void ar9xxx_rx_flush(ar9xxx_device* sc) {
  sc->op_flags |= AR9XXX_OP_RXFLUSH;
  ar9xxx_rx_loop(sc, true);
  sc->op_flags &= ~AR9XXX_OP_RXFLUSH;
}

void ar9xxx_rx_loop(ar9xxx_device* sc, bool flush) {
  ar9xxx_hw* hw = sc->hw;
  uint32_t status_len = hw->caps.rx_status_len;
  uint32_t bufsize = hw->common.rx_bufsize;
  if ((sc->op_flags & AR9XXX_OP_RXFLUSH) && !flush) return;
  if (!sc->rx_area.bufs) return;

  // Each pass finishes or requeues one buffer: the loop is bounded by the
  // ring, so a device that keeps reporting done descriptors cannot hold
  // the poll forever.
  for (unsigned pass = 0; pass < 4 * AR9XXX_NUM_RXBUF; pass++) {
    ar9xxx_buf* bf = first_buf(sc);
    if (!bf) {
      sc->rx_link = nullptr;
      return;
    }
    ar9xxx_rx_status rs{};
    rmb();
    int rc = ar9xxx_rx_read_status(hw, bf->desc, &rs);
    if (rc == AR9XXX_EINPROGRESS) {
      if (bf->list.next == &sc->rx_bufs) {
        sc->rx_link = nullptr;
        return;
      }
      // An unfinished head normally means there is nothing more to do, but if the descriptor
      // behind it is finished the chip has passed this one over. With rs zeroed, the length check
      // below refuses it and it is only requeued.
      ar9xxx_buf* next = list_entry(bf->list.next, ar9xxx_buf, list);
      ar9xxx_rx_status rs2{};
      if (ar9xxx_rx_read_status(hw, next->desc, &rs2) == AR9XXX_EINPROGRESS) return;
      // The chip skipped this descriptor: drop it with its zeroed status.
      rs = {};
    }

    if (bf->iob) {
      bool deliver = !flush;
      if (deliver) {
        if (rs.datalen == 0 || rs.datalen > bufsize - status_len) deliver = false;
        // Error bits are judged on the last descriptor of a frame only. Decrypt and MIC failures
        // still go up; CRC and PHY errors do not.
        if (deliver && !rs.more && rs.errors) {
          if (rs.errors & AR9XXX_RXERR_PHY)
            deliver = false;
          else if (rs.errors & ~(AR9XXX_RXERR_DECRYPT | AR9XXX_RXERR_MIC))
            deliver = false;
        }
      }
      const ar9xxx_legacy_rate* rate = nullptr;
      if (deliver) {
        // A descriptor with more to follow takes the rate of the last delivered one; before the
        // first delivery that is null and the piece is dropped.
        rate = rs.more ? sc->last_rx_rate : find_rate(sc, rs.rate_code);
        if (!rate) deliver = false;
      }
      // The replacement is allocated before the full buffer is given away. If that fails, the
      // frame is lost but the old buffer stays, so the ring keeps its size.
      io_buffer* fresh = deliver ? alloc_rx_iob(sc) : nullptr;
      if (fresh) {
        io_buffer* iob = bf->iob;
        dma_unmap(&iob->map);
        // With 1500 data bytes and a 48-byte status, put adds 1548 bytes and pull takes 48 off the
        // front.
        io_buffer_put(iob, rs.datalen + status_len);
        io_buffer_pull(iob, status_len);
        bf->iob = fresh;
        bf->data_addr = bus32(fresh);
        sc->last_rx_rate = rate;
        note_antenna(sc, rs.antenna);
        net80211_receive(sc->dev, iob, rs.rssi, rate->bitrate);
      }
    }

    // Requeue at the tail of the chain.
    list_del(&bf->list);
    list_insert_before(&bf->list, &sc->rx_bufs);
    link_rx_buf(sc, bf);
    hw->ops.enable_receive(hw);
  }
}

}  // namespace zuvo
