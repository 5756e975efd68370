// 802.11 scanning, authentication and association: the association
// process, the scan, the information elements of beacons and association
// responses, the channel and rate lists, and the settings that steer it.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "wireless/net80211.h"
#include "wireless/sec80211.h"
#include "wireless/rc80211.h"

namespace zuvo {

// Error texts of the reason and status codes peers send most.
ERROR_MESSAGE(net80211_reason_1_msg, ZT_ERR_80211_REASON_1,
              error_code_value(ZECONNRESET, MC_NET, NET80211_MODULE, 1), "Unspecified reason");
ERROR_MESSAGE(net80211_reason_4_msg, ZT_ERR_80211_REASON_4,
              error_code_value(ZECONNRESET, MC_NET, NET80211_MODULE, 4),
              "Disassociated due to inactivity");
ERROR_MESSAGE(net80211_reason_15_msg, ZT_ERR_80211_REASON_15,
              error_code_value(ZECONNRESET, MC_NET, NET80211_MODULE, 15), "4-Way Handshake timeout");
ERROR_MESSAGE(net80211_reason_23_msg, ZT_ERR_80211_REASON_23,
              error_code_value(ZECONNRESET, MC_NET, NET80211_MODULE, 23),
              "IEEE 802.1X authentication failed");
// The low byte is replaced by 0x90, the value net80211_status_error passes for refusals, so that
// the text is registered under the code that function produces.
ERROR_MESSAGE(net80211_status_1_msg, ZT_ERR_80211_STATUS_1,
              error_code_value(ZECONNREFUSED, MC_NET, NET80211_MODULE, 1) & ~0xffu | 0x90,
              "Unspecified failure");
ERROR_MESSAGE(net80211_status_12_msg, ZT_ERR_80211_STATUS_12,
              error_code_value(ZECONNREFUSED, MC_NET, NET80211_MODULE, 12) & ~0xffu | 0x90,
              "Association denied for another reason");
ERROR_MESSAGE(net80211_status_13_msg, ZT_ERR_80211_STATUS_13,
              error_code_value(ZECONNREFUSED, MC_NET, NET80211_MODULE, 13) & ~0xffu | 0x90,
              "Authentication algorithm unsupported");
ERROR_MESSAGE(net80211_decrypt_msg, ZT_ERR_80211_DECRYPT,
              error_code_value(ZEINVAL, MC_NET, NET80211_MODULE, 6), "Packet decryption error");

// State of one scan, from net80211_scan_start until one of the two finish functions frees it. The
// network list is a separate allocation because net80211_scan_finish_all hands it to the caller
// while the context goes.
struct net80211_scan_context {
  net80211_device* dev;
  // The device's keep_mgmt from before the scan, put back by scan_end.
  uint32_t saved_keep_mgmt;
  // The next probe request to send, without its header; null in a passive scan.
  io_buffer* probe;
  // Empty when networks of any name are wanted.
  char essid[IEEE80211_MAX_SSID_LEN + 1];
  uint64_t ticks_start;
  // Time of the last recorded frame; 0 means that nothing has been recorded yet.
  uint64_t ticks_beacon;
  uint64_t ticks_channel;
  uint32_t hop_time;
  // How many list entries a hop advances, modulo the number of channels.
  uint32_t hop_step;
  list_links* beacons;
};

// Replaces the scan context in dev->ctx once a network is chosen. It is allocated zeroed, so the
// first attempt uses method 0, which is open system authentication in 802.11.
struct net80211_association_context {
  uint32_t method;
  uint64_t last_packet;
  // Grows by 2 with each timeout and is reset whenever the process moves on without one.
  uint32_t times_tried;
};

static constexpr uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Splits the 7-bit code in two: bit 0x20 chooses the base error and the low 5 bits become its
// detail. Status 45 (0x2d) gives ZEHOSTUNREACH with detail 13, reason 33 (0x21) gives ZENETRESET
// with detail 1.
int32_t net80211_status_error(uint16_t status) {
  uint32_t code = status & 0x7f;
  if (status & NET80211_IS_REASON) {
    uint32_t base = code & 0x20 ? ZENETRESET : ZECONNRESET;
    return error_with_status(base, MC_NET, NET80211_MODULE, code & 0x1f, 0x95);
  }
  uint32_t base = code & 0x20 ? ZEHOSTUNREACH : ZECONNREFUSED;
  return error_with_status(base, MC_NET, NET80211_MODULE, code & 0x1f, 0x90);
}

static int config(net80211_device* dev, int changed) { return dev->op->config(dev, changed); }

// ---- State ----------------------------------------------------------------

void net80211_set_state(net80211_device* dev, uint16_t clear, uint16_t set, uint16_t status) {
  // Each stage rests on the one before, so clearing one clears those after it. The tests must run
  // in this order for the effect to carry through: clearing PROBED drops all four, clearing
  // AUTHENTICATED leaves PROBED alone.
  if (clear & NET80211_PROBED) clear |= NET80211_AUTHENTICATED;
  if (clear & NET80211_AUTHENTICATED) clear |= NET80211_ASSOCIATED;
  if (clear & NET80211_ASSOCIATED) clear |= NET80211_CRYPTO_SYNCED;
  bool was_associated = dev->state & NET80211_ASSOCIATED;
  // Clearing comes first, so a bit named in both arguments ends up set.
  uint16_t state = static_cast<uint16_t>((dev->state & ~clear) | set);
  // The flags live in the high byte and the last status in the low one, which each call
  // overwrites; passing 0 thus erases the earlier status.
  dev->state = static_cast<uint16_t>((state & 0xff00) | (status & 0xff));
  if (was_associated && !(dev->state & NET80211_ASSOCIATED)) net_device_link_down(dev->netdev);
  if ((clear | set) & NET80211_ASSOCIATED) config(dev, NET80211_CFG_ASSOC);
  // A status of 0 leaves assoc_rc as it was, which lets an earlier failure stay visible through
  // later state changes.
  if (status != 0) {
    dev->assoc_rc = net80211_status_error(status);
    net_device_link_error(dev->netdev, dev->assoc_rc);
  }
}

// ---- Channels and rates ----------------------------------------------------

static void add_channels(net80211_device* dev, int first, int count, int power) {
  int nr = first;
  // A full table cuts the range short without an error.
  for (int i = 0; i < count && dev->nr_channels < NET80211_MAX_CHANNELS; i++) {
    net80211_channel* ch = &dev->channels[dev->nr_channels++];
    memset(ch, 0, sizeof(*ch));
    ch->channel_nr = static_cast<uint8_t>(nr);
    ch->maxpower = static_cast<uint8_t>(power);
    if (nr >= 1 && nr <= 14) {
      ch->band = NET80211_BAND_2GHZ;
      // Channel 6 is 2407 + 30 = 2437 MHz; channel 14 lies off the 5 MHz grid and needs its own
      // value.
      ch->center_freq = static_cast<uint16_t>(nr == 14 ? 2484 : 2407 + 5 * nr);
      nr += 1;
    } else {
      ch->band = NET80211_BAND_5GHZ;
      // Channel 36 is 5000 + 180 = 5180 MHz. Numbers advance by 4 here, so 8 channels from 36 run
      // up to 64.
      ch->center_freq = static_cast<uint16_t>(5000 + 5 * nr);
      nr += 4;
    }
  }
}

// Reduces the channel list in place to what the hardware lists, matching by frequency. Hardware
// that names no channels leaves the list as it is.
static void filter_hw_channels(net80211_device* dev) {
  const net80211_hardware_info* hw = dev->hw;
  if (!hw || hw->nr_channels == 0) return;
  uint16_t old_freq = dev->channel < dev->nr_channels ? dev->channels[dev->channel].center_freq : 0;
  unsigned out = 0;
  for (unsigned i = 0; i < dev->nr_channels; i++) {
    net80211_channel ch = dev->channels[i];
    bool found = false;
    for (unsigned j = 0; j < hw->nr_channels; j++) {
      if (hw->channels[j].center_freq != ch.center_freq) continue;
      ch.hw_value = hw->channels[j].hw_value;
      // The lower of the two power limits applies; a hardware limit of 0 counts as none given.
      if (hw->channels[j].maxpower && hw->channels[j].maxpower < ch.maxpower)
        ch.maxpower = hw->channels[j].maxpower;
      found = true;
      break;
    }
    if (found) dev->channels[out++] = ch;
  }
  dev->nr_channels = static_cast<uint8_t>(out);
  // Removing entries shifts the indexes, so the selected channel is found again by frequency: with
  // channels 1 to 14 cut down to 6 and 11, index 10 becomes index 1. If it is gone, the first
  // entry is selected.
  dev->channel = 0;
  for (unsigned i = 0; i < out; i++) {
    if (dev->channels[i].center_freq == old_freq) dev->channel = static_cast<uint8_t>(i);
  }
  uint16_t new_freq = out ? dev->channels[dev->channel].center_freq : 0;
  if (new_freq != old_freq) config(dev, NET80211_CFG_CHANNEL);
}

// Picks the fastest basic rate that does not exceed the current one. With rates 10, 20, 55 and
// 110, the first two basic and 110 current, the result is index 1. If none fits, index 0 stays.
static void set_basic_rate(net80211_device* dev) {
  dev->rtscts_rate = 0;
  if (dev->nr_rates == 0 || dev->rate >= dev->nr_rates) return;
  uint16_t limit = dev->rates[dev->rate];
  int best = -1;
  for (int i = 0; i < dev->nr_rates; i++) {
    if (!(dev->basic_rates & (1u << i)) || dev->rates[i] > limit) continue;
    if (best < 0 || dev->rates[i] > dev->rates[best]) best = i;
  }
  if (best >= 0) dev->rtscts_rate = static_cast<uint8_t>(best);
}

// Takes a channel number, while dev->channel is an index into the list. The hardware is left alone
// when that channel is already selected; a number not in the list gives ZENOENT and changes
// nothing.
int net80211_change_channel(net80211_device* dev, int channel_nr) {
  for (unsigned i = 0; i < dev->nr_channels; i++) {
    if (dev->channels[i].channel_nr != channel_nr) continue;
    if (i == dev->channel) return 0;
    dev->channel = static_cast<uint8_t>(i);
    return config(dev, NET80211_CFG_CHANNEL);
  }
  return error(ZENOENT, MC_NET, NET80211_MODULE);
}

// Out-of-range and unchanged indexes are ignored. The RTS/CTS rate is worked out before the driver
// is told, so that it sees both values in step.
void net80211_set_rate_index(net80211_device* dev, int index) {
  if (index < 0 || index >= dev->nr_rates || index == dev->rate) return;
  dev->rate = static_cast<uint8_t>(index);
  set_basic_rate(dev);
  config(dev, NET80211_CFG_RATE);
}

// ---- Information elements ----------------------------------------------------

int net80211_process_capabilities(net80211_device* dev, uint16_t capab) {
  // Only infrastructure networks are accepted; anything else is refused before a flag is touched.
  if (!(capab & IEEE80211_CAPAB_ESS) || capab & IEEE80211_CAPAB_IBSS)
    return error(ZENOSYS, MC_NET, NET80211_MODULE);
  uint32_t old = dev->phy_flags;
  dev->phy_flags &= ~(NET80211_PHY_USE_SHORT_PREAMBLE | NET80211_PHY_USE_SHORT_SLOT);
  if (capab & IEEE80211_CAPAB_SHORT_PMBL) dev->phy_flags |= NET80211_PHY_USE_SHORT_PREAMBLE;
  if (capab & IEEE80211_CAPAB_SHORT_SLOT) dev->phy_flags |= NET80211_PHY_USE_SHORT_SLOT;
  if (dev->phy_flags != old) config(dev, NET80211_CFG_PHY_PARAMS);
  return 0;
}

// Applies the elements between ie and end to the device. Most changes are gathered and reported in
// one config call at the end, for which the old rate and flags are saved first; a channel change
// is reported at once by the function that makes it.
int net80211_process_ies(net80211_device* dev, const uint8_t* ie, const uint8_t* end) {
  if (!net80211_ie_in_bounds(ie, end)) return 0;
  uint16_t old_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
  uint32_t old_phy = dev->phy_flags;
  unsigned band = dev->channel < dev->nr_channels ? dev->channels[dev->channel].band : 0;
  bool have_rates = false;
  int changed = 0;

  for (; net80211_ie_in_bounds(ie, end); ie = net80211_next_ie(ie)) {
    const uint8_t* body = ie + 2;
    uint8_t len = ie[1];
    switch (ie[0]) {
      case IEEE80211_IE_SSID:
        // A longer name is ignored, which keeps the copy and its terminator inside the buffer.
        if (len <= IEEE80211_MAX_SSID_LEN) {
          memcpy(dev->essid, body, len);
          dev->essid[len] = '\0';
        }
        break;
      case IEEE80211_IE_RATES:
      case IEEE80211_IE_EXT_RATES:
        // The first rate element of a frame discards the old list and further ones append to it,
        // so that the basic and extended elements add up to one list.
        if (!have_rates) {
          dev->nr_rates = 0;
          dev->basic_rates = 0;
          have_rates = true;
        }
        for (unsigned i = 0; i < len && dev->nr_rates < NET80211_MAX_RATES; i++) {
          // The top bit marks a basic rate and the rest counts units of 500 kb/s, stored here in
          // units of 100 kb/s: 0x96 is basic and 22 * 5 = 110, or 11 Mb/s.
          if (body[i] & 0x80) dev->basic_rates |= 1u << dev->nr_rates;
          dev->rates[dev->nr_rates++] = static_cast<uint16_t>((body[i] & 0x7f) * 5);
        }
        break;
      case IEEE80211_IE_DS_PARAM:
        if (len >= 1) net80211_change_channel(dev, body[0]);
        break;
      case IEEE80211_IE_ERP_INFO:
        if (len >= 1) {
          // This element decides the short preamble anew, over what the capabilities said: bit
          // 0x04 asks for long preambles, bit 0x02 for protection.
          dev->phy_flags &= ~(NET80211_PHY_USE_PROTECTION | NET80211_PHY_USE_SHORT_PREAMBLE);
          if (body[0] & 0x02) dev->phy_flags |= NET80211_PHY_USE_PROTECTION;
          if (!(body[0] & 0x04)) dev->phy_flags |= NET80211_PHY_USE_SHORT_PREAMBLE;
        }
        break;
      case IEEE80211_IE_COUNTRY:
        dev->nr_channels = 0;
        // After a 3-byte country string come triplets of first channel, number of channels and
        // maximum power; 1, 11, 20 adds channels 1 to 11. A first byte of 201 or more is not a
        // channel and its triplet is skipped. A cut-off last triplet is not read.
        for (unsigned off = 3; off + 3 <= len; off += 3) {
          if (body[off] < 201) add_channels(dev, body[off], body[off + 1], body[off + 2]);
        }
        filter_hw_channels(dev);
        break;
      default:
        break;
    }
  }

  if (have_rates) {
    const net80211_hardware_info* hw = dev->hw;
    // Rates the hardware lacks are squeezed out, and each basic bit moves to its rate's new index:
    // from 10, 20, 60 without 20, the bit of 60 goes from position 2 to 1. Without hardware
    // information no rate is left.
    unsigned out = 0;
    uint32_t basic = 0;
    for (unsigned i = 0; i < dev->nr_rates; i++) {
      bool supported = false;
      for (unsigned j = 0; hw && j < hw->nr_rates[band]; j++) {
        if (hw->rates[band][j] == dev->rates[i]) supported = true;
      }
      if (!supported) continue;
      if (dev->basic_rates & (1u << i)) basic |= 1u << out;
      dev->rates[out++] = dev->rates[i];
    }
    dev->nr_rates = static_cast<uint8_t>(out);
    dev->basic_rates = basic;
    // Ascending, each rate's basic bit moving with it.
    for (unsigned i = 1; i < out; i++) {
      uint16_t r = dev->rates[i];
      uint32_t b = (basic >> i) & 1;
      unsigned j = i;
      for (; j > 0 && dev->rates[j - 1] > r; j--) {
        dev->rates[j] = dev->rates[j - 1];
        // Bit j takes the value of bit j - 1, as the rate above it moves up by one place.
        basic = (basic & ~(1u << j)) | (((basic >> (j - 1)) & 1) << j);
      }
      dev->rates[j] = r;
      basic = (basic & ~(1u << j)) | (b << j);
    }
    dev->basic_rates = basic;
    dev->rate = 0;
    // The rate in use is kept if it survived, at its new index; otherwise the slowest one is
    // selected.
    for (unsigned i = 0; i < out; i++) {
      if (dev->rates[i] == old_rate) dev->rate = static_cast<uint8_t>(i);
    }
    set_basic_rate(dev);
    uint16_t new_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
    if (new_rate != old_rate) changed |= NET80211_CFG_RATE;
  }
  // The hardware limits come after the loop, since an element may have turned the short preamble
  // on.
  if (dev->hw && dev->hw->flags & NET80211_HW_NO_SHORT_PREAMBLE)
    dev->phy_flags &= ~NET80211_PHY_USE_SHORT_PREAMBLE;
  if (dev->hw && dev->hw->flags & NET80211_HW_NO_SHORT_SLOT)
    dev->phy_flags &= ~NET80211_PHY_USE_SHORT_SLOT;
  if (dev->phy_flags != old_phy) changed |= NET80211_CFG_PHY_PARAMS;
  if (changed) config(dev, changed);
  return 0;
}

// Request elements of probe and association requests; returns the end.
static uint8_t* build_request_ies(net80211_device* dev, uint8_t* p) {
  // Bounds the length even if the name fills its buffer without a terminator.
  size_t ssid_len = strnlen(dev->essid, IEEE80211_MAX_SSID_LEN);
  *p++ = IEEE80211_IE_SSID;
  *p++ = static_cast<uint8_t>(ssid_len);
  memcpy(p, dev->essid, ssid_len);
  p += ssid_len;
  // The basic rates element holds at most 8 rates; the remainder goes into the extended element
  // below.
  unsigned nr = dev->nr_rates < 8 ? dev->nr_rates : 8;
  *p++ = IEEE80211_IE_RATES;
  *p++ = static_cast<uint8_t>(nr);
  for (unsigned i = 0; i < nr; i++)
    *p++ = static_cast<uint8_t>(dev->rates[i] / 5 | (dev->basic_rates & (1u << i) ? 0x80 : 0));
  // An RSN element goes between the two rate elements, a vendor one to the end. Both tests read
  // the same byte, so at most one of them applies. The stored length excludes the two leading
  // bytes, hence the 2 added to it.
  if (dev->rsn_ie && dev->rsn_ie[0] == IEEE80211_IE_RSN) {
    memcpy(p, dev->rsn_ie, 2 + dev->rsn_ie[1]);
    p += 2 + dev->rsn_ie[1];
  }
  if (dev->nr_rates > 8) {
    *p++ = IEEE80211_IE_EXT_RATES;
    *p++ = static_cast<uint8_t>(dev->nr_rates - 8);
    for (unsigned i = 8; i < dev->nr_rates; i++)
      *p++ = static_cast<uint8_t>(dev->rates[i] / 5 | (dev->basic_rates & (1u << i) ? 0x80 : 0));
  }
  if (dev->rsn_ie && dev->rsn_ie[0] == IEEE80211_IE_VENDOR) {
    memcpy(p, dev->rsn_ie, 2 + dev->rsn_ie[1]);
    p += 2 + dev->rsn_ie[1];
  }
  return p;
}

// Room request elements can take: SSID, 8 + 8 rates, one RSN element.
static constexpr size_t REQUEST_IES_MAX = 2 + 32 + 2 + 8 + 2 + 8 + 2 + 255;

// ---- Scanning ----------------------------------------------------------------

int net80211_prepare_scan(net80211_device* dev, uint32_t bands, int active) {
  // An active scan of the 5 GHz band is refused, so callers have to mask that bit out first, as
  // net80211_step_associate does.
  if (bands == 0 || (active && bands & NET80211_BAND_BIT_5GHZ))
    return error(ZEINVAL, MC_NET, NET80211_MODULE, 7);
  dev->nr_channels = 0;
  if (active) {
    add_channels(dev, 1, 11, 20);
  } else {
    if (bands & NET80211_BAND_BIT_2GHZ) add_channels(dev, 1, 14, 20);
    if (bands & NET80211_BAND_BIT_5GHZ) add_channels(dev, 36, 8, 20);
  }
  filter_hw_channels(dev);
  dev->channel = 0;
  config(dev, NET80211_CFG_CHANNEL);
  unsigned band = dev->nr_channels ? dev->channels[0].band : 0;
  // Until a network's rates are known, a single rate is used: the first one of the hardware for
  // this band, or 10, which is 1 Mb/s.
  dev->rates[0] = dev->hw && dev->hw->nr_rates[band] ? dev->hw->rates[band][0] : 10;
  dev->nr_rates = 1;
  dev->rate = 0;
  dev->basic_rates = 0;
  config(dev, NET80211_CFG_RATE);
  return 0;
}

// Takes the name and rates from the device as they are now, so net80211_prepare_scan has to run
// first. The reserved headroom is where send_management later pushes the header.
static io_buffer* build_probe(net80211_device* dev) {
  io_buffer* probe = io_buffer_alloc(IEEE80211_HDR_LEN + REQUEST_IES_MAX);
  if (!probe) return nullptr;
  io_buffer_reserve(probe, IEEE80211_HDR_LEN);
  uint8_t* start = probe->data;
  uint8_t* end = build_request_ies(dev, start);
  io_buffer_put(probe, static_cast<size_t>(end - start));
  return probe;
}

// Everything that can fail comes before the device is touched, so a null return leaves its
// keep_mgmt and channel unchanged. The essid may be null or empty to accept any network.
net80211_scan_context* net80211_scan_start(net80211_device* dev, const char* essid, int active) {
  auto* ctx = static_cast<net80211_scan_context*>(heap_zalloc(sizeof(net80211_scan_context)));
  if (!ctx) return nullptr;
  ctx->beacons = static_cast<list_links*>(heap_zalloc(sizeof(list_links)));
  if (!ctx->beacons) {
    heap_free(ctx);
    return nullptr;
  }
  list_init(ctx->beacons);
  ctx->dev = dev;
  if (essid) strncpy(ctx->essid, essid, IEEE80211_MAX_SSID_LEN);
  ctx->essid[IEEE80211_MAX_SSID_LEN] = '\0';
  if (active) {
    ctx->probe = build_probe(dev);
    if (!ctx->probe) {
      heap_free(ctx->beacons);
      heap_free(ctx);
      return nullptr;
    }
  }
  ctx->saved_keep_mgmt = dev->keep_mgmt;
  // Makes queue_management hold on to beacons and probe responses, without which the scan would
  // find nothing.
  dev->keep_mgmt = 1;
  ctx->ticks_start = ctx->ticks_channel = current_ticks();
  ctx->ticks_beacon = 0;
  ctx->hop_time = active ? 512 : 170;
  ctx->hop_step = 1;
  static constexpr uint32_t steps[] = {5, 4, 3, 2};
  for (uint32_t step : steps) {
    // The first candidate that does not divide the channel count is taken. 14 channels give 5, so
    // the indexes run 0, 5, 10, 1, 6; 15 channels give 4. If all four divide it, the step stays 1.
    if (dev->nr_channels % step != 0) {
      ctx->hop_step = step;
      break;
    }
  }
  dev->channel = 0;
  config(dev, NET80211_CFG_CHANNEL);
  return ctx;
}

void net80211_free_network(net80211_network* net) {
  if (!net) return;
  if (net->beacon) io_buffer_free(net->beacon);
  heap_free(net);
}

// Frees the list head as well, so it must be one from the heap, such as net80211_scan_finish_all
// returns. The safe form of the loop is needed because each entry is freed inside it.
void net80211_free_network_list(list_links* list) {
  if (!list) return;
  list_for_each_entry_safe(net, tmp, list, net80211_network, list) {
    list_del(&net->list);
    net80211_free_network(net);
  }
  heap_free(list);
}

// Keeps one entry per network name, that of the strongest frame heard. The caller still owns
// iobuf, so the entry stores a copy.
static void record_frame(net80211_scan_context* ctx, io_buffer* iobuf, int signal) {
  net80211_device* dev = ctx->dev;
  const uint8_t* hdr = iobuf->data;
  size_t len = io_buffer_length(iobuf);
  if (len < 36) return;
  uint16_t stype = load_le16(hdr) & (IEEE80211_FC_TYPE | IEEE80211_FC_SUBTYPE);
  if (stype != IEEE80211_STYPE_BEACON && stype != IEEE80211_STYPE_PROBE_RESP) return;
  // Elements follow the 24-byte header and 12 bytes of fixed fields.
  const uint8_t* ie = hdr + 36;
  const uint8_t* ssid = nullptr;
  for (; net80211_ie_in_bounds(ie, iobuf->tail); ie = net80211_next_ie(ie)) {
    if (ie[0] == IEEE80211_IE_SSID) {
      ssid = ie;
      break;
    }
  }
  if (!ssid || ssid[1] > IEEE80211_MAX_SSID_LEN) return;
  char name[IEEE80211_MAX_SSID_LEN + 1];
  memcpy(name, ssid + 2, ssid[1]);
  name[ssid[1]] = '\0';
  if (ctx->essid[0] && strcmp(ctx->essid, name) != 0) return;

  net80211_network* net = nullptr;
  list_for_each_entry(n, ctx->beacons, net80211_network, list) {
    if (strcmp(n->essid, name) == 0) {
      net = n;
      break;
    }
  }
  // An equal signal replaces the entry, so repeated beacons refresh it.
  if (net && net->signal > signal) return;
  // Copied before the entry is created or changed, so running out of memory leaves the list as it
  // was.
  io_buffer* copy = io_buffer_alloc(len);
  if (!copy) return;
  memcpy(io_buffer_put(copy, len), hdr, len);
  if (!net) {
    net = static_cast<net80211_network*>(heap_zalloc(sizeof(net80211_network)));
    if (!net) {
      io_buffer_free(copy);
      return;
    }
    memcpy(net->essid, name, sizeof(name));
    list_insert_before(&net->list, ctx->beacons);
  }
  memcpy(net->bssid, hdr + 16, 6);
  net->signal = signal;
  net->channel = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
  if (net->beacon) io_buffer_free(net->beacon);
  net->beacon = copy;
  net80211_security_detect(copy, &net->handshaking, &net->crypto);
  ctx->ticks_beacon = current_ticks();
}

// Does one round of the scan: 0 means call again, 1 that a network was found and the time is up, a
// negative value that the scan failed. Must be called repeatedly, as it does not wait for frames.
int net80211_scan_step(net80211_scan_context* ctx) {
  net80211_device* dev = ctx->dev;
  uint64_t now = current_ticks();
  if (now >= ctx->ticks_start + 6144)
    return list_empty(ctx->beacons) ? error(ZETIMEDOUT, MC_NET, NET80211_MODULE) : 1;
  // Once something was recorded, a scan for a given name ends after 1024 ticks and an open one
  // after 2048, leaving more time to compare networks. Without a result it goes on to the 6144
  // above.
  if (ctx->ticks_beacon && now - ctx->ticks_start >= (ctx->essid[0] ? 1024u : 2048u)) return 1;
  if (now >= ctx->ticks_channel + ctx->hop_time && dev->nr_channels) {
    dev->channel = static_cast<uint8_t>((dev->channel + ctx->hop_step) % dev->nr_channels);
    config(dev, NET80211_CFG_CHANNEL);
    if (dev->hw && dev->hw->channel_change_time) delay_microseconds(dev->hw->channel_change_time);
    // Read again after the delay, so that settling time does not count as listening time.
    ctx->ticks_channel = current_ticks();
    if (ctx->probe) {
      // Sending gives the probe away, so the copy for the following hop is made first. If that
      // fails, the current probe still goes out before the error is returned.
      io_buffer* next = io_buffer_alloc(IEEE80211_HDR_LEN + REQUEST_IES_MAX);
      if (next) {
        io_buffer_reserve(next, IEEE80211_HDR_LEN);
        size_t len = io_buffer_length(ctx->probe);
        memcpy(io_buffer_put(next, len), ctx->probe->data, len);
      }
      io_buffer* probe = ctx->probe;
      ctx->probe = next;
      int rc = net80211_send_management(dev, IEEE80211_STYPE_PROBE_REQ, broadcast_addr, probe);
      if (rc < 0) return rc;
      if (!next) return error(ZENOMEM, MC_NET, NET80211_MODULE);
    }
  }
  int signal;
  // Empties the queue each round; record_frame copies what it keeps, so each buffer is freed here.
  while (io_buffer* iobuf = net80211_management_dequeue(dev, &signal)) {
    record_frame(ctx, iobuf, signal);
    io_buffer_free(iobuf);
  }
  return 0;
}

static void scan_end(net80211_scan_context* ctx) {
  ctx->dev->keep_mgmt = ctx->saved_keep_mgmt;
  if (ctx->probe) io_buffer_free(ctx->probe);
  heap_free(ctx);
}

// The list now belongs to the caller, who frees it with net80211_free_network_list.
list_links* net80211_scan_finish_all(net80211_scan_context* ctx) {
  list_links* list = ctx->beacons;
  scan_end(ctx);
  return list;
}

net80211_network* net80211_scan_finish_best(net80211_scan_context* ctx) {
  if (!ctx) return nullptr;
  net80211_network* best = nullptr;
  list_for_each_entry(net, ctx->beacons, net80211_network, list) {
    // On equal signals the network found first wins.
    if (!best || net->signal > best->signal) best = net;
  }
  // Unlinked first, or it would be freed together with the rest of the list.
  if (best) list_del(&best->list);
  net80211_free_network_list(ctx->beacons);
  scan_end(ctx);
  return best;
}

// ---- Association --------------------------------------------------------------

static net80211_association_context* assoc_ctx(net80211_device* dev) {
  // Valid only while PROBED is set, since dev->ctx holds a scan context before that.
  return static_cast<net80211_association_context*>(dev->ctx);
}

// stop is called just for a handshaker that was started. The private area lies in the same
// allocation, so one free releases both.
static void free_handshaker(net80211_device* dev) {
  if (dev->handshaker) {
    if (dev->handshaker->stop && dev->handshaker->started) dev->handshaker->stop(dev);
    heap_free(dev->handshaker);
    dev->handshaker = nullptr;
  }
}

// Wipes the keys with the instances.
static void free_ciphers(net80211_device* dev) {
  net80211_security_free(dev->crypto);
  dev->crypto = nullptr;
  net80211_security_free(dev->gcrypto);
  dev->gcrypto = nullptr;
}

// Drops the scan or association context, whichever the state says is held.
static void free_ctx(net80211_device* dev) {
  if (!dev->ctx) return;
  if (dev->state & NET80211_PROBED) {
    heap_free(dev->ctx);
  } else {
    // Ending the scan this way also restores keep_mgmt and frees the networks found so far.
    net80211_free_network(net80211_scan_finish_best(static_cast<net80211_scan_context*>(dev->ctx)));
  }
  dev->ctx = nullptr;
}

void net80211_start_association(net80211_device* dev) {
  // WORKING tells whether the process is already on the list, so a restart in the middle of an
  // attempt does not add it twice.
  if (!(dev->state & NET80211_WORKING)) process_add(&dev->proc_assoc);
  net80211_free_network(dev->associating);
  dev->associating = nullptr;
  // Has to come before PROBED is cleared below, because free_ctx reads that flag to know which
  // kind of context it holds.
  free_ctx(dev);
  char essid[IEEE80211_MAX_SSID_LEN + 1] = {};
  // With no SSID configured the buffer stays empty, and the scan accepts any network.
  setting_fetch_string(&dev->netdev->settings.block, &ssid_setting, essid, sizeof(essid));
  memcpy(dev->essid, essid, sizeof(essid));
  // The last failure stays in assoc_rc while association starts again, so
  // that senders keep seeing why there is no link. A reply still awaited
  // belongs to the attempt just dropped: without clearing the wait the
  // process would wait for it for ever, with no request to resend.
  net80211_set_state(dev, NET80211_PROBED | NET80211_WAITING, NET80211_WORKING, 0);
}

void net80211_stop(net80211_device* dev) {
  if (dev->state & NET80211_WORKING) process_remove(&dev->proc_assoc);
  if (dev->state & NET80211_ASSOCIATED) {
    // Leaving: reason 3, the station is leaving.
    net80211_set_state(dev, NET80211_ASSOCIATED, 0, 0);
    io_buffer* iobuf = io_buffer_alloc(IEEE80211_HDR_LEN + 2);
    if (iobuf) {
      io_buffer_reserve(iobuf, IEEE80211_HDR_LEN);
      store_le16(io_buffer_put(iobuf, 2), 3);
      // The closing variant bypasses the net device's open check; the BSSID is still intact at
      // this point.
      net80211_send_management_closing(dev, IEEE80211_STYPE_DISASSOC, dev->bssid, iobuf);
    }
  }
  // PROBED is still as it was, since clearing ASSOCIATED does not touch it.
  free_ctx(dev);
  net80211_free_network(dev->associating);
  dev->associating = nullptr;
  free_handshaker(dev);
  free_ciphers(dev);
  heap_free(dev->rsn_ie);
  dev->rsn_ie = nullptr;
  // Partial frames and beacons kept for a scan would otherwise be held
  // until the device goes, and then lost with it.
  for (unsigned i = 0; i < NET80211_NR_FRAG_SLOTS; i++) net80211_free_frag_cache(dev, static_cast<int>(i));
  while (io_buffer* iobuf = net80211_management_dequeue(dev, nullptr)) io_buffer_free(iobuf);
  net_device_link_down(dev->netdev);
  // Cleared last, as the steps above read the flags to decide what to release.
  dev->state = 0;
  dev->assoc_rc = 0;
}

// The association counts as ended even if the frame cannot be built or sent. Calling it while not
// associated gives ZEINVAL.
int net80211_send_disassociation(net80211_device* dev, int reason, int deauth) {
  if (!(dev->state & NET80211_ASSOCIATED)) return error(ZEINVAL, MC_NET, NET80211_MODULE);
  net80211_set_state(dev, NET80211_ASSOCIATED, 0, 0);
  io_buffer* iobuf = io_buffer_alloc(IEEE80211_HDR_LEN + 2);
  if (!iobuf) return error(ZENOMEM, MC_NET, NET80211_MODULE);
  io_buffer_reserve(iobuf, IEEE80211_HDR_LEN);
  store_le16(io_buffer_put(iobuf, 2), static_cast<uint16_t>(reason));
  return net80211_send_management(dev, deauth ? IEEE80211_STYPE_DEAUTH : IEEE80211_STYPE_DISASSOC,
                                  dev->bssid, iobuf);
}

void net80211_deauthenticate(net80211_device* dev, int rc) {
  net80211_send_disassociation(dev, 1, 1);
  // Set after the frame is sent and before the restart, which leaves assoc_rc alone, so rc is what
  // users of the link see in the meantime.
  dev->assoc_rc = rc;
  net_device_link_error(dev->netdev, rc);
  net80211_start_association(dev);
}

static int send_authentication(net80211_device* dev, net80211_network* net, uint16_t method) {
  // The wait is set before the request goes out, so that even an immediate reply counts;
  // receive_authentication ignores replies nobody waits for.
  net80211_set_state(dev, 0, NET80211_WAITING, 0);
  io_buffer* iobuf = io_buffer_alloc(64);
  if (!iobuf) return error(ZENOMEM, MC_NET, NET80211_MODULE);
  io_buffer_reserve(iobuf, IEEE80211_HDR_LEN);
  uint8_t* body = static_cast<uint8_t*>(io_buffer_put(iobuf, 6));
  store_le16(body, method);
  // Sequence number 1 opens the exchange, and the status after it is 0.
  store_le16(body + 2, 1);
  store_le16(body + 4, 0);
  return net80211_send_management(dev, IEEE80211_STYPE_AUTH, net->bssid, iobuf);
}

static int send_association(net80211_device* dev, net80211_network* net) {
  net80211_set_state(dev, 0, NET80211_WAITING, 0);
  io_buffer* iobuf = io_buffer_alloc(IEEE80211_HDR_LEN + 4 + REQUEST_IES_MAX);
  if (!iobuf) return error(ZENOMEM, MC_NET, NET80211_MODULE);
  io_buffer_reserve(iobuf, IEEE80211_HDR_LEN);
  uint16_t capab = IEEE80211_CAPAB_ESS;
  uint32_t hwflags = dev->hw ? dev->hw->flags : 0;
  if (!(hwflags & NET80211_HW_NO_SHORT_PREAMBLE)) capab |= IEEE80211_CAPAB_SHORT_PMBL;
  if (!(hwflags & NET80211_HW_NO_SHORT_SLOT)) capab |= IEEE80211_CAPAB_SHORT_SLOT;
  // Announces privacy when the scan detected encryption on this network.
  if (net->crypto) capab |= IEEE80211_CAPAB_PRIVACY;
  uint8_t* start = iobuf->data;
  store_le16(start, capab);
  store_le16(start + 2, 1);
  uint8_t* end = build_request_ies(dev, start + 4);
  io_buffer_put(iobuf, static_cast<size_t>(end - start));
  return net80211_send_management(dev, IEEE80211_STYPE_ASSOC_REQ, net->bssid, iobuf);
}

// Sets the device up for the chosen network from its stored beacon, before every authentication
// request including repeated ones. It must therefore replace, not add to, what an earlier run left
// behind.
static int prepare_association(net80211_device* dev, net80211_network* net) {
  net80211_set_state(dev, NET80211_ASSOCIATED, 0, 0);
  memcpy(dev->bssid, net->bssid, 6);
  memcpy(dev->essid, net->essid, sizeof(dev->essid));
  heap_free(dev->rsn_ie);
  dev->rsn_ie = nullptr;
  const uint8_t* hdr = net->beacon->data;
  dev->last_beacon_timestamp = load_le64(hdr + 24);
  // The beacon counts in units of 1024 microseconds: 100 becomes 102400.
  dev->tx_beacon_interval = static_cast<uint32_t>(load_le16(hdr + 32)) << 10;
  net80211_change_channel(dev, static_cast<int>(net->channel));
  int rc = net80211_process_capabilities(dev, load_le16(hdr + 34));
  if (rc < 0) return rc;
  rc = net80211_process_ies(dev, hdr + 36, net->beacon->tail);
  if (rc < 0) return rc;
  dev->rate = 0;
  config(dev, NET80211_CFG_RATE);

  free_handshaker(dev);
  free_ciphers(dev);
  const net80211_key_handshake* record = nullptr;
  for_each_table_entry(hs, net80211_handshakers) {
    if (hs->type == net->handshaking) {
      record = hs;
      break;
    }
  }
  // An open network needs no handshaker; any other type without an entry in the table cannot be
  // joined.
  if (!record) {
    return net->handshaking == NET80211_SECPROT_NONE
               ? 0
               : error(ZENOTSUP, MC_NET, NET80211_MODULE, net->handshaking);
  }
  // The table entry is a template. Each device gets a writable copy, followed in the same block by
  // priv_len zeroed bytes that priv points to.
  auto* hs = static_cast<net80211_key_handshake*>(heap_zalloc(sizeof(*record) + record->priv_len));
  if (!hs) return error(ZENOMEM, MC_NET, NET80211_MODULE);
  memcpy(hs, record, sizeof(*record));
  hs->started = 0;
  hs->priv = reinterpret_cast<uint8_t*>(hs) + sizeof(*record);
  dev->handshaker = hs;
  if (hs->init) {
    rc = hs->init(dev);
    // The handshaker stays in dev on failure and is released by the next free_handshaker.
    if (rc < 0) return rc;
  }
  return 0;
}

// Ends the attempt and begins the next one with a new scan. An rc of 0 means that assoc_rc already
// holds the cause.
static void association_failed(net80211_device* dev, int rc) {
  // WORKING has to be off before the restart, which adds the process back only if the flag is
  // clear; the removal below matches that.
  dev->state &= static_cast<uint16_t>(~(NET80211_WORKING | NET80211_WAITING));
  if (rc) dev->assoc_rc = rc;
  net_device_link_error(dev->netdev, dev->assoc_rc);
  if (dev->state & NET80211_PROBED) {
    heap_free(dev->ctx);
    dev->ctx = nullptr;
  }
  net80211_free_network(dev->associating);
  dev->associating = nullptr;
  process_remove(&dev->proc_assoc);
  net80211_start_association(dev);
}

// One pass of the association process: scan, authenticate, associate, then exchange keys. Each
// pass does one piece of work according to the state flags and returns; the receive path clears
// WAITING when a reply is in.
void net80211_step_associate(net80211_device* dev) {
  uint64_t now = current_ticks();
  int rc = 0;
  bool resend = false;
  if (dev->state & NET80211_WAITING) {
    net80211_association_context* actx = dev->state & NET80211_PROBED ? assoc_ctx(dev) : nullptr;
    if (!dev->associating || !actx || now - actx->last_packet <= 1024) return;
    // The first timeout brings the count to 2 and repeats the request, the second to 4 and gives
    // up, so each request is sent at most twice.
    actx->times_tried += 2;
    if (actx->times_tried > 2) {
      association_failed(dev, error(ZETIMEDOUT, MC_NET, NET80211_MODULE));
      return;
    }
    resend = true;
  }

  if (!resend) {
    if (!(dev->state & NET80211_PROBED)) {
      if (!dev->ctx) {
        int active = static_cast<int>(
            setting_fetch_signed_or_zero(nullptr, &active_scan_setting));
        uint32_t bands = dev->hw ? dev->hw->bands : NET80211_BAND_BIT_2GHZ;
        if (active) bands &= ~NET80211_BAND_BIT_5GHZ;
        rc = net80211_prepare_scan(dev, bands, active);
        if (rc < 0) {
          association_failed(dev, rc);
          return;
        }
        dev->ctx = net80211_scan_start(dev, dev->essid, active);
        if (!dev->ctx) {
          dev->assoc_rc = error(ZENOMEM, MC_NET, NET80211_MODULE);
          association_failed(dev, 0);
          return;
        }
      }
      auto* sctx = static_cast<net80211_scan_context*>(dev->ctx);
      rc = net80211_scan_step(sctx);
      if (rc == 0) return;
      // A network found before the scan failed is still used; the error matters only if there is
      // none.
      dev->associating = net80211_scan_finish_best(sctx);
      dev->ctx = nullptr;
      if (!dev->associating) {
        association_failed(dev, rc < 0 ? rc : error(ZETIMEDOUT, MC_NET, NET80211_MODULE));
        return;
      }
      // Remembers whether this network was picked without a configured SSID
      // (cleared again when one was configured).
      if (dev->essid[0]) {
        dev->state &= static_cast<uint16_t>(~NET80211_AUTO_SSID);
      } else {
        dev->state |= NET80211_AUTO_SSID;
      }
      dev->ctx = heap_zalloc(sizeof(net80211_association_context));
      if (!dev->ctx) {
        association_failed(dev, error(ZENOMEM, MC_NET, NET80211_MODULE));
        return;
      }
      // Set only once dev->ctx holds the new kind of context, because free_ctx goes by this flag.
      dev->state |= NET80211_PROBED;
      return;
    }
    assoc_ctx(dev)->times_tried = 0;
  }

  net80211_association_context* actx = assoc_ctx(dev);
  actx->last_packet = now;
  uint16_t s = dev->state & NET80211_STATUS_MASK;
  if (!(dev->state & NET80211_AUTHENTICATED)) {
    if (s != 0) {
      // The mask ignores bit 0x02, so both 13 and 15 lead to one more attempt with shared key
      // authentication. As the method has then changed, a second refusal fails.
      if (actx->method == IEEE80211_AUTH_OPEN_SYSTEM && (s & 0x7d) == 13) {
        actx->method = IEEE80211_AUTH_SHARED_KEY;
      } else {
        association_failed(dev, 0);
        return;
      }
    }
    rc = prepare_association(dev, dev->associating);
    if (rc >= 0) rc = send_authentication(dev, dev->associating, static_cast<uint16_t>(actx->method));
    if (rc < 0) association_failed(dev, rc);
    return;
  }
  if (!(dev->state & NET80211_ASSOCIATED)) {
    if (s != 0) {
      association_failed(dev, 0);
      return;
    }
    net80211_key_handshake* hs = dev->handshaker;
    // Started before the association request, so the handshaker is ready when the network's first
    // key message arrives. The started flag keeps a repeated request from starting it again.
    if (hs && hs->start && !hs->started) {
      rc = hs->start(dev);
      if (rc < 0) {
        association_failed(dev, rc);
        return;
      }
      hs->started = 1;
    }
    rc = send_association(dev, dev->associating);
    if (rc < 0) association_failed(dev, rc);
    return;
  }
  if (!(dev->state & NET80211_CRYPTO_SYNCED)) {
    net80211_key_handshake* hs = dev->handshaker;
    if (!hs || !hs->step) {
      dev->state |= NET80211_CRYPTO_SYNCED;
      return;
    }
    // 0 means the handshake is still going on, a positive value that the keys are in place.
    rc = hs->step(dev);
    if (rc == 0) return;
    if (rc > 0) {
      dev->assoc_rc = 0;
      dev->state |= NET80211_CRYPTO_SYNCED;
      return;
    }
    // If the association was lost meanwhile, assoc_rc already tells why and is not overwritten.
    if (dev->state & NET80211_ASSOCIATED) dev->assoc_rc = rc;
    association_failed(dev, 0);
    return;
  }
  net_device_link_error(dev->netdev, 0);
  dev->state &= static_cast<uint16_t>(~NET80211_WORKING);
  dev->assoc_rc = 0;
  heap_free(dev->ctx);
  dev->ctx = nullptr;
  net80211_free_network(dev->associating);
  dev->associating = nullptr;
  // Rate control is rebuilt because the rate list may differ from that of the previous network.
  rate_control_free(dev->rctl);
  dev->rctl = rate_control_init(dev);
  process_remove(&dev->proc_assoc);
}

// ---- Settings ------------------------------------------------------------------

void net80211_apply_settings() {
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    net80211_device* dev = net80211_device_of(netdev);
    // Net devices that are not wireless have no 802.11 device, and closed ones read the settings
    // when association starts.
    if (!dev || !net_device_is_open(netdev)) continue;
    // A key the handshake cannot take in place restarts association; a
    // changed SSID does too, whatever the handshake (else a device on an
    // open or WEP network would never follow a new "ssid").
    if (dev->handshaker && dev->handshaker->change_key && dev->handshaker->change_key(dev) < 0) {
      net80211_start_association(dev);
      continue;
    }
    char essid[IEEE80211_MAX_SSID_LEN + 1] = {};
    setting_fetch_string(&netdev->settings.block, &ssid_setting, essid, sizeof(essid));
    if (strcmp(essid, dev->essid) == 0) continue;
    // With no SSID configured, dev->essid holds the name of the network that was picked, so the
    // difference seen above is no change of the setting.
    if (!essid[0] && dev->state & NET80211_AUTO_SSID) continue;
    net80211_start_association(dev);
  }
}

SETTINGS_APPLICATOR(net80211_applicator, ZT_APPLICATOR_NET80211, net80211_apply_settings);

}  // namespace zuvo
