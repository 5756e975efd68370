// 802.11 receive and transmit paths: duplicate filter, FCS removal,
// decryption, fragment reassembly, data delivery, the management frames
// that drive association, the management queue of the scan, and sending
// management frames.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "wireless/net80211.h"
#include "wireless/rc80211.h"

namespace zuvo {

// Takes raw 802.11 frames, filters and decrypts them, and hands data to the net device and replies
// to the association state; it also builds the header of outgoing management frames.
// net80211_receive is the way in: it owns the buffer it is given, and the paths below it free,
// queue or pass on that buffer. Fragments collect in dev->frags, and the joined frame goes through
// net80211_receive once more. Beacons and probe responses wait in two parallel lists, frames and
// signals, until net80211_management_dequeue takes one of each.
struct net80211_rx_info {
  int32_t signal;
  list_links list;
};

// Compared with differences of current_ticks values: a reassembly slot older than this may be
// taken over by a new fragment 0.
static constexpr uint32_t FRAG_TIMEOUT_TICKS = 2048;

void net80211_receive_error(net80211_device* dev, io_buffer* iobuf, int rc) {
  net_device_receive_error(dev->netdev, iobuf, rc);
}

// The rate control instance is created when an association completes, so frames sent before that,
// such as the first authentication request, may find none.
void net80211_transmit_complete(net80211_device* dev, io_buffer* iobuf, int retries, int rc) {
  if (dev->rctl) rate_control_tx_update(dev, retries, rc);
  net_device_transmit_complete_error(dev->netdev, iobuf, rc);
}

// Works on an unused slot too, where the pointers are null and just the memset has an effect.
// Zeroing the whole slot resets in_use, which is what offers it to receive_fragment again.
void net80211_free_frag_cache(net80211_device* dev, int slot) {
  net80211_fragment_slot* f = &dev->frags[slot];
  for (auto& iob : f->iob) {
    if (iob) io_buffer_free(iob);
  }
  memset(f, 0, sizeof(*f));
}

// Takes the oldest frame and its signal record together, because the two lists pair up by position
// alone: removing from one would give the later frames the wrong signal. The caller owns the
// returned buffer. With nothing queued the result is null and *signal stays unwritten.
io_buffer* net80211_management_dequeue(net80211_device* dev, int* signal) {
  if (list_empty(&dev->mgmt_queue) || list_empty(&dev->mgmt_info_queue)) return nullptr;
  io_buffer* iobuf = list_entry(dev->mgmt_queue.next, io_buffer, list);
  net80211_rx_info* info = list_entry(dev->mgmt_info_queue.next, net80211_rx_info, list);
  list_del(&iobuf->list);
  list_del(&info->list);
  if (signal) *signal = info->signal;
  heap_free(info);
  return iobuf;
}

// The caller gives up iobuf, which holds just the frame body and needs IEEE80211_HDR_LEN bytes of
// headroom, as the header is pushed in front here. dest fills both the receiver address and the
// BSSID field.
static int send_management(net80211_device* dev, uint16_t fc, const uint8_t* dest,
                           io_buffer* iobuf, bool closing) {
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, IEEE80211_HDR_LEN));
  store_le16(hdr, fc & ~IEEE80211_FC_PROTECTED);
  uint16_t rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
  store_le16(hdr + 2, net80211_duration(dev, 10, rate));
  memcpy(hdr + 4, dest, 6);
  memcpy(hdr + 10, dev->netdev->ll_addr, 6);
  memcpy(hdr + 16, dest, 6);
  dev->last_tx_seqnr++;
  // The upper 12 bits are the sequence number, the low 4 the fragment number, here 0. A counter of
  // 0x1001 gives 0x10010, cut to 0x0010, so the sequence number wraps at 4096 without a check.
  store_le16(hdr + 22, static_cast<uint16_t>(dev->last_tx_seqnr << 4));
  if (fc & IEEE80211_FC_PROTECTED) {
    if (!dev->crypto) {
      io_buffer_free(iobuf);
      return NET80211_EDECRYPT;
    }
    // The cipher gets the complete header with the protected bit in it and returns a separate
    // buffer, so the plain one is freed whether or not encryption worked.
    store_le16(hdr, fc);
    io_buffer* protected_frame = dev->crypto->encrypt(dev->crypto, iobuf);
    io_buffer_free(iobuf);
    if (!protected_frame) return error(ZENOMEM, MC_NET, NET80211_MODULE);
    iobuf = protected_frame;
  }
  if (!closing) return net_device_transmit(dev->netdev, iobuf);
  // The net device is already marked closed while its hardware still runs:
  // the frame goes to the driver directly, on the transmit queue that the
  // close flushes.
  list_insert_before(&iobuf->list, &dev->netdev->tx_queue);
  int rc = dev->op->transmit ? dev->op->transmit(dev, iobuf) : error(ZENOSYS, MC_NET, NET80211_MODULE);
  // The frame is on the transmit queue by now, so a missing or failing transmit operation has to
  // be completed here with its error.
  if (rc != 0) net_device_transmit_complete_error(dev->netdev, iobuf, rc);
  return rc;
}

int net80211_send_management(net80211_device* dev, uint16_t fc, const uint8_t* dest,
                             io_buffer* iobuf) {
  return send_management(dev, fc, dest, iobuf, false);
}

int net80211_send_management_closing(net80211_device* dev, uint16_t fc, const uint8_t* dest,
                                     io_buffer* iobuf) {
  return send_management(dev, fc, dest, iobuf, true);
}

// ---- Fragments -----------------------------------------------------------

static void receive_fragment(net80211_device* dev, io_buffer* iobuf, int signal) {
  uint8_t* hdr = iobuf->data;
  uint16_t fc = load_le16(hdr);
  uint16_t seq = load_le16(hdr + 22);
  // Sequence control 0x1232 is fragment 2 of frame 0x123. The fragments of one frame share the
  // upper part, which is what the slots are searched by.
  unsigned frag = seq & 0xf;
  uint16_t seqnr = seq >> 4;
  uint32_t now = static_cast<uint32_t>(current_ticks());

  if (frag == 0) {
    int slot = -1;
    for (unsigned i = 0; i < NET80211_NR_FRAG_SLOTS; i++) {
      net80211_fragment_slot* f = &dev->frags[i];
      // Unsigned subtraction keeps the age right when the 32-bit tick count wraps: started at
      // 0xfffffff0 and now 0x10 is an age of 0x20.
      if (!f->in_use || now - f->start_ticks > FRAG_TIMEOUT_TICKS) {
        slot = static_cast<int>(i);
        break;
      }
    }
    if (slot < 0) {
      // All live: the most recently started one gives way.
      slot = 0;
      for (unsigned i = 1; i < NET80211_NR_FRAG_SLOTS; i++) {
        if (static_cast<int32_t>(dev->frags[i].start_ticks - dev->frags[slot].start_ticks) > 0)
          slot = static_cast<int>(i);
      }
    }
    net80211_free_frag_cache(dev, slot);
    net80211_fragment_slot* f = &dev->frags[slot];
    f->in_use = 1;
    f->seqnr = seqnr;
    f->start_ticks = now;
    f->iob[0] = iobuf;
    return;
  }

  int slot = -1;
  for (unsigned i = 0; i < NET80211_NR_FRAG_SLOTS; i++) {
    if (dev->frags[i].in_use && dev->frags[i].seqnr == seqnr) {
      slot = static_cast<int>(i);
      break;
    }
  }
  // Without a slot opened by fragment 0 there is nothing to attach this one to.
  if (slot < 0) {
    io_buffer_free(iobuf);
    return;
  }
  net80211_fragment_slot* f = &dev->frags[slot];
  if (f->iob[frag]) io_buffer_free(f->iob[frag]);   // a repeated fragment replaces the old
  f->iob[frag] = iobuf;
  // Joining is tried when the fragment without the more-fragments bit arrives; a gap found then
  // drops the whole slot.
  if (fc & IEEE80211_FC_MORE_FRAG) return;

  // Last fragment: every earlier one must be there.
  size_t total = IEEE80211_HDR_LEN;
  for (unsigned i = 0; i <= frag; i++) {
    if (!f->iob[i]) {
      net80211_free_frag_cache(dev, slot);
      return;
    }
    // net80211_receive lets no frame shorter than a header through, so this cannot go below zero.
    // Fragments of 1024, 1024 and 524 bytes give 24 + 1000 + 1000 + 500 = 2524.
    total += io_buffer_length(f->iob[i]) - IEEE80211_HDR_LEN;
  }
  io_buffer* whole = io_buffer_alloc(total);
  if (!whole) {
    net80211_free_frag_cache(dev, slot);
    return;
  }
  memcpy(io_buffer_put(whole, IEEE80211_HDR_LEN), f->iob[0]->data, IEEE80211_HDR_LEN);
  for (unsigned i = 0; i <= frag; i++) {
    size_t len = io_buffer_length(f->iob[i]) - IEEE80211_HDR_LEN;
    memcpy(io_buffer_put(whole, len), f->iob[i]->data + IEEE80211_HDR_LEN, len);
  }
  // The header copied from fragment 0 has fragment number 0; with this bit cleared as well,
  // net80211_receive does not route the joined frame back here.
  store_le16(whole->data, load_le16(whole->data) & ~IEEE80211_FC_MORE_FRAG);
  net80211_free_frag_cache(dev, slot);
  net80211_receive(dev, whole, signal, 0);
}

// ---- Management frames ------------------------------------------------------

static void queue_management(net80211_device* dev, io_buffer* iobuf, int signal) {
  // net80211_scan_start sets keep_mgmt and the end of the scan restores it, so frames do not pile
  // up while nobody dequeues them.
  if (!dev->keep_mgmt) {
    io_buffer_free(iobuf);
    return;
  }
  auto* info = static_cast<net80211_rx_info*>(heap_zalloc(sizeof(net80211_rx_info)));
  if (!info) {
    io_buffer_free(iobuf);
    return;
  }
  info->signal = signal;
  // Inserting before the list head appends, which keeps both lists in arrival order.
  list_insert_before(&iobuf->list, &dev->mgmt_queue);
  list_insert_before(&info->list, &dev->mgmt_info_queue);
}

// Moves the state on from the reply; the buffer stays with receive_management, which has checked
// the BSSID and frees the frame afterwards. The minimum of 30 bytes is the 24-byte header plus
// algorithm, sequence and status.
static void receive_authentication(net80211_device* dev, io_buffer* iobuf) {
  size_t len = io_buffer_length(iobuf);
  uint8_t* hdr = iobuf->data;
  // Only an awaited reply counts: one to a request of an attempt that has
  // since started over must not mark the new attempt authenticated.
  if (dev->state & NET80211_AUTHENTICATED || !(dev->state & NET80211_WAITING) || len < 30) return;
  uint16_t algorithm = load_le16(hdr + 24);
  uint16_t seq = load_le16(hdr + 26);
  uint16_t status = load_le16(hdr + 28);
  uint16_t failure = 0;
  // The network's replies are numbered 2 and 4; an odd number belongs to a station's own message
  // and fails the attempt with status 1.
  if (seq & 1) {
    failure = 1;
  } else if (status != 0) {
    failure = status;
  } else if (algorithm == IEEE80211_AUTH_SHARED_KEY && !dev->crypto) {
    failure = 1;
  } else if (algorithm == IEEE80211_AUTH_SHARED_KEY && seq == 2) {
    // Answer the challenge with the same body, sequence 3, encrypted, in a
    // header of the station's own: its duration, its next sequence number
    // and no Retry bit, so that the network's duplicate filter keeps it.
    io_buffer* answer = io_buffer_alloc(len);
    // The wait stays set, so net80211_step_associate times out and sends the request again.
    if (!answer) return;
    io_buffer_reserve(answer, IEEE80211_HDR_LEN);
    uint8_t* body = static_cast<uint8_t*>(io_buffer_put(answer, len - IEEE80211_HDR_LEN));
    memcpy(body, hdr + IEEE80211_HDR_LEN, len - IEEE80211_HDR_LEN);
    store_le16(body + 2, 3);
    store_le16(body + 4, 0);
    // The wait stays set here too: the verdict comes as sequence 4 and passes through this
    // function again. The destination points into the received frame, which must therefore outlive
    // this call.
    send_management(dev, IEEE80211_STYPE_AUTH | IEEE80211_FC_PROTECTED, hdr + 16, answer, false);
    return;
  } else {
    net80211_set_state(dev, NET80211_WAITING, NET80211_AUTHENTICATED, 0);
    return;
  }
  net80211_set_state(dev, NET80211_WAITING, 0, failure);
}

static void receive_association(net80211_device* dev, io_buffer* iobuf) {
  size_t len = io_buffer_length(iobuf);
  const uint8_t* hdr = iobuf->data;
  if (dev->state & NET80211_ASSOCIATED || !(dev->state & NET80211_WAITING) || len < 30) return;
  // Only the network being joined answers our requests.
  if (memcmp(hdr + 16, dev->bssid, 6) != 0) return;
  // Capabilities and rates are applied before the state changes, so the configuration call made by
  // net80211_set_state already runs with them. A refusal applies them as well.
  net80211_process_capabilities(dev, load_le16(hdr + 24));
  net80211_process_ies(dev, hdr + 30, iobuf->tail);
  uint16_t status = load_le16(hdr + 26);
  if (status != 0) {
    net80211_set_state(dev, NET80211_WAITING, 0, status);
    return;
  }
  memcpy(dev->bssid, hdr + 16, 6);
  dev->aid = load_le16(hdr + 28);
  net80211_set_state(dev, NET80211_WAITING, NET80211_ASSOCIATED, 0);
}

// Cases that queue the frame return, since the queue then owns it; the ones that break reach the
// free at the end.
static void receive_management(net80211_device* dev, io_buffer* iobuf, int signal) {
  const uint8_t* hdr = iobuf->data;
  size_t len = io_buffer_length(iobuf);
  uint16_t stype = load_le16(hdr) & IEEE80211_FC_SUBTYPE;
  switch (stype) {
    case IEEE80211_STYPE_BEACON:
      // The header plus 8 bytes of timestamp, 2 of interval and 2 of capabilities.
      if (len < 36) break;
      if (dev->state & NET80211_ASSOCIATED && memcmp(hdr + 16, dev->bssid, 6) == 0) {
        uint64_t ts = load_le64(hdr + 24);
        // A running average that gives the newest gap a weight of one eighth: an average of 102400
        // and a gap of 104000 give (716800 + 104000) / 8 = 102600.
        dev->rx_beacon_interval = static_cast<uint32_t>(
            (7 * static_cast<uint64_t>(dev->rx_beacon_interval) - dev->last_beacon_timestamp + ts) >> 3);
        dev->last_beacon_timestamp = ts;
      }
      queue_management(dev, iobuf, signal);
      return;
    case IEEE80211_STYPE_PROBE_RESP:
      if (len < 36) break;
      queue_management(dev, iobuf, signal);
      return;
    case IEEE80211_STYPE_ACTION:
      queue_management(dev, iobuf, signal);
      return;
    case IEEE80211_STYPE_ASSOC_RESP:
    case IEEE80211_STYPE_REASSOC_RESP:
      receive_association(dev, iobuf);
      break;
    case IEEE80211_STYPE_AUTH:
      if (memcmp(hdr + 16, dev->bssid, 6) == 0) receive_authentication(dev, iobuf);
      break;
    case IEEE80211_STYPE_DEAUTH:
    case IEEE80211_STYPE_DISASSOC: {
      if (len < 26) break;
      // Only our own network can take us off it; an unrelated sender's
      // frames do not end an association with somebody else.
      if (memcmp(hdr + 16, dev->bssid, 6) != 0) break;
      uint16_t reason = load_le16(hdr + 24);
      uint16_t clear =
          stype == IEEE80211_STYPE_DEAUTH ? NET80211_AUTHENTICATED : NET80211_ASSOCIATED;
      // The marker lets net80211_status_error tell a reason from a status: reason 15 becomes
      // ZECONNRESET with detail 15. The restart below clears the status byte but leaves that error
      // in assoc_rc.
      net80211_set_state(dev, clear, 0, static_cast<uint16_t>((reason & 0x7f) | NET80211_IS_REASON));
      net80211_start_association(dev);
      break;
    }
    default:
      break;
  }
  io_buffer_free(iobuf);
}

// ---- Receive ----------------------------------------------------------------

// A frame is a repeat of one already accepted only when it is marked as a
// retry and its transmitter, sequence and fragment number match the last
// frame accepted from that transmitter. Every other frame becomes that
// transmitter's last; a transmitter not remembered takes over the oldest
// entry.
static bool net80211_rx_duplicate(net80211_device* dev, const uint8_t* transmitter, uint16_t seq,
                                  bool retry) {
  for (net80211_rx_seen& seen : dev->rx_seen) {
    if (!seen.in_use || memcmp(seen.transmitter, transmitter, 6) != 0) continue;
    // A second frame with sequence control 0x0120 is dropped if its Retry bit is set and accepted
    // if it is not.
    if (retry && seen.seq == seq) return true;
    seen.seq = seq;
    return false;
  }
  // Entries are taken over in turn, so the next index points at the one filled longest ago.
  net80211_rx_seen& seen = dev->rx_seen[dev->rx_seen_next % NET80211_NR_RX_SEEN];
  dev->rx_seen_next = (dev->rx_seen_next + 1) % NET80211_NR_RX_SEEN;
  memcpy(seen.transmitter, transmitter, 6);
  seen.seq = seq;
  seen.in_use = 1;
  return false;
}

// The order of steps matters: the checksum must go before the cipher sees the length, and
// decryption comes before reassembly because each fragment is encrypted by itself.
void net80211_receive(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate) {
  if (io_buffer_length(iobuf) < IEEE80211_HDR_LEN) {
    io_buffer_free(iobuf);
    return;
  }
  uint8_t* hdr = iobuf->data;
  uint16_t fc = load_le16(hdr);
  if (fc & IEEE80211_FC_VERSION || (fc & IEEE80211_FC_TYPE) == IEEE80211_TYPE_CTRL) {
    io_buffer_free(iobuf);
    return;
  }
  uint16_t seq = load_le16(hdr + 22);
  if (net80211_rx_duplicate(dev, hdr + 10, seq, fc & IEEE80211_FC_RETRY)) {
    io_buffer_free(iobuf);
    return;
  }

  if (dev->hw && dev->hw->flags & NET80211_HW_RX_HAS_FCS) {
    if (io_buffer_length(iobuf) < IEEE80211_HDR_LEN + 4) {
      io_buffer_free(iobuf);
      return;
    }
    io_buffer_unput(iobuf, 4);
  }

  if (fc & IEEE80211_FC_PROTECTED && memcmp(hdr + 10, dev->bssid, 6) == 0) {
    // The lowest bit of the first address byte marks group traffic, which takes the group key if
    // there is one and the pairwise instance otherwise.
    net80211_crypto* crypto = (hdr[4] & 0x01) && dev->gcrypto ? dev->gcrypto : dev->crypto;
    io_buffer* clear = crypto ? crypto->decrypt(crypto, iobuf) : nullptr;
    io_buffer_free(iobuf);
    if (!clear) {
      // The buffer is already freed, hence the null: just the error is reported.
      net_device_receive_error(dev->netdev, nullptr, NET80211_EDECRYPT);
      return;
    }
    iobuf = clear;
    // Decryption returns a new buffer with a length of its own, so the header check is repeated
    // before the header is read.
    if (io_buffer_length(iobuf) < IEEE80211_HDR_LEN) {
      io_buffer_free(iobuf);
      return;
    }
    hdr = iobuf->data;
    fc = load_le16(hdr);
  }

  dev->last_signal = signal;

  if ((seq & 0xf) != 0 || fc & IEEE80211_FC_MORE_FRAG) {
    receive_fragment(dev, iobuf, signal);
    return;
  }

  if ((fc & IEEE80211_FC_TYPE) == IEEE80211_TYPE_DATA) {
    // Other data subtypes, such as null and QoS data frames, end here.
    if ((fc & IEEE80211_FC_SUBTYPE) != IEEE80211_STYPE_DATA) {
      io_buffer_free(iobuf);
      return;
    }
    if (dev->rctl) rate_control_rx_update(dev, fc & IEEE80211_FC_RETRY ? 1 : 0, rate);
    // Only the joined network's own traffic goes up.
    if (dev->state & NET80211_ASSOCIATED && memcmp(hdr + 10, dev->bssid, 6) == 0) {
      net_device_receive(dev->netdev, iobuf);
    } else {
      io_buffer_free(iobuf);
    }
    return;
  }
  if ((fc & IEEE80211_FC_TYPE) == IEEE80211_TYPE_MGMT) {
    receive_management(dev, iobuf, signal);
    return;
  }
  // Control frames were dropped at the top, so what remains is the reserved frame type.
  io_buffer_free(iobuf);
}

}  // namespace zuvo
