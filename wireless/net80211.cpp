// 802.11 devices: allocation and registration, the "802.11" link layer,
// the net-device operations the stack installs, and frame durations.
#include "wireless/net80211.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "net/ethernet.h"
#include "wireless/rc80211.h"

namespace zuvo {

// Connects wireless drivers to the generic net device layer. A driver allocates a record,
// registers its operations, and the net device's calls are then passed through to them. One
// allocation holds the net device, the 802.11 record and the driver's private data. Outgoing
// packets get a 32-byte data header and, once a cipher is installed, are encrypted on their way to
// the driver; incoming headers are checked and stripped. The order is allocate, register,
// unregister, free, and outside registration a null operations table makes open fail.
ZT_DEFINE(net80211_crypto_table);
ZT_DEFINE(net80211_handshakers);

static constinit list_links net80211_devices = LIST_HEAD_INIT(net80211_devices);

// The one slot filled in the null table; the other five operations are tested for null before they
// are called.
static int empty_config(net80211_device*, int) { return 0; }
// Installed before registration and after unregistration.
static constinit const net80211_device_operations net80211_null_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, empty_config};

static constexpr uint8_t llc_snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

// Searches the registered records instead of casting priv, so it can be asked about a net device
// of another kind and answers null.
net80211_device* net80211_device_of(net_device* netdev) {
  list_for_each_entry(dev, &net80211_devices, net80211_device, list) {
    if (dev->netdev == netdev) return dev;
  }
  return nullptr;
}

static net80211_device* dev_of(net_device* netdev) {
  return static_cast<net80211_device*>(netdev->priv);
}

// ---- Link layer ---------------------------------------------------------

uint16_t net80211_duration(net80211_device* dev, size_t bytes, uint16_t rate) {
  // Rates are in units of 100 kbit/s. current_rate gives zero for an index outside the rate table,
  // and the duration is then zero.
  if (rate == 0) return 0;
  bool band_2ghz = dev->nr_channels == 0 || dev->channel >= dev->nr_channels ||
                   dev->channels[dev->channel].band == NET80211_BAND_2GHZ;
  uint32_t bits = static_cast<uint32_t>(bytes) * 8;
  if (band_2ghz && (rate == 10 || rate == 20 || rate == 55 || rate == 110)) {
    uint32_t kbps = rate * 100u;
    // Rounded up to whole microseconds: 10 bytes at rate 10 take 80 + 106 = 186, or 282 without
    // the short preamble.
    uint32_t us = (bits * 1000 + kbps - 1) / kbps + 106;
    if (!(dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE)) us += 96;
    return static_cast<uint16_t>(us);
  }
  uint32_t bits_per_symbol = rate * 100u * 4 / 1000;
  if (bits_per_symbol == 0) return 0;
  // At rate 540 a symbol carries 216 bits, so 10 bytes need (80 + 22 + 215) / 216 = 1 symbol and
  // the result is 40.
  uint32_t symbols = (bits + 22 + bits_per_symbol - 1) / bits_per_symbol;
  return static_cast<uint16_t>(4 * symbols + 36);
}

static uint16_t current_rate(net80211_device* dev) {
  return dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
}

int net80211_push_header(net_device* netdev, io_buffer* iobuf, const void* ll_dest,
                         const void* ll_source, uint16_t net_proto) {
  net80211_device* dev = dev_of(netdev);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, IEEE80211_DATA_HDR_LEN));
  // A recorded association failure tells the sender more than the general unreachable error, so it
  // is returned first.
  if (!(dev->state & NET80211_ASSOCIATED)) {
    return dev->assoc_rc ? dev->assoc_rc : error(ZENETUNREACH, MC_NET, NET80211_MODULE);
  }
  store_le16(hdr, IEEE80211_TYPE_DATA | IEEE80211_STYPE_DATA | IEEE80211_FC_TODS);
  store_le16(hdr + 2, net80211_duration(dev, 10, current_rate(dev)));
  // Towards the access point the addresses run BSSID, source, destination, because the access
  // point is the immediate receiver.
  memcpy(hdr + 4, dev->bssid, 6);
  memcpy(hdr + 10, ll_source, 6);
  memcpy(hdr + 16, ll_dest, 6);
  dev->last_tx_seqnr++;
  // The low four bits are the fragment number, left at zero. The cast drops the counter's top four
  // bits, so the number sent wraps to 0 after 4095.
  store_le16(hdr + 22, static_cast<uint16_t>(dev->last_tx_seqnr << 4));
  memcpy(hdr + 24, llc_snap, sizeof(llc_snap));
  memcpy(hdr + 30, &net_proto, 2);
  return 0;
}

int net80211_pull_header(net_device*, io_buffer* iobuf, const void** ll_dest,
                         const void** ll_source, uint16_t* net_proto, uint32_t* flags) {
  if (io_buffer_length(iobuf) < IEEE80211_DATA_HDR_LEN)
    return error(ZEINVAL, MC_NET, NET80211_MODULE, 1);
  const uint8_t* hdr = iobuf->data;
  uint16_t fc = load_le16(hdr);
  if (fc & IEEE80211_FC_VERSION) return error(ZEINVAL, MC_NET, NET80211_MODULE, 2);
  // Type and subtype must both match, so QoS data (0x0088), whose header is longer, is refused as
  // well.
  if ((fc & (IEEE80211_FC_TYPE | IEEE80211_FC_SUBTYPE)) != IEEE80211_TYPE_DATA)
    return error(ZEINVAL, MC_NET, NET80211_MODULE, 3);
  if ((fc & (IEEE80211_FC_TODS | IEEE80211_FC_FROMDS)) != IEEE80211_FC_FROMDS)
    return error(ZEINVAL, MC_NET, NET80211_MODULE, 4);
  if (memcmp(hdr + 24, llc_snap, sizeof(llc_snap)) != 0)
    return error(ZEINVAL, MC_NET, NET80211_MODULE, 5);
  // Only the start of the data moves; the addresses returned still point into the stripped header
  // and are valid no longer than the buffer.
  io_buffer_pull(iobuf, IEEE80211_DATA_HDR_LEN);
  *ll_dest = hdr + 4;
  *ll_source = hdr + 16;
  memcpy(net_proto, hdr + 30, 2);
  bool broadcast = memcmp(hdr + 4, eth_broadcast, ETH_ALEN) == 0;
  *flags = (broadcast ? LL_BROADCAST : 0) | (hdr[4] & 0x01 ? LL_MULTICAST : 0);
  return 0;
}

LINK_LAYER_PROTOCOL(net80211_link_layer, ZT_LL_80211, "802.11", net80211_push_header,
                    net80211_pull_header, ethernet_init_address, ethernet_address_to_text,
                    ethernet_multicast_address, ethernet_mac_address, ethernet_eui64,
                    to_be16(1), ETH_ALEN, ETH_ALEN, IEEE80211_DATA_HDR_LEN, 0);

// ---- Net-device operations --------------------------------------------

static int net80211_netdev_open(net_device* netdev) {
  net80211_device* dev = dev_of(netdev);
  if (dev->op == &net80211_null_ops) return error(ZEFAULT, MC_NET, NET80211_MODULE);
  if (dev->op->open) {
    int rc = dev->op->open(dev);
    if (rc < 0) return rc;
  }
  if (!(dev->state & NET80211_NO_ASSOC)) net80211_start_association(dev);
  return 0;
}

void net80211_stop(net80211_device* dev);   // association side of close

static void net80211_netdev_close(net_device* netdev) {
  net80211_device* dev = dev_of(netdev);
  // Association ends first, while the hardware still runs and can send a parting management frame.
  net80211_stop(dev);
  if (dev->op->close) dev->op->close(dev);
}

static int net80211_netdev_transmit(net_device* netdev, io_buffer* iobuf) {
  net80211_device* dev = dev_of(netdev);
  // Only clear data frames are encrypted: 0x0108 is, while 0x4108 already has the protected bit
  // and management frames pass unchanged.
  if (dev->crypto && io_buffer_length(iobuf) >= IEEE80211_HDR_LEN) {
    uint16_t fc = load_le16(iobuf->data);
    if ((fc & IEEE80211_FC_TYPE) == IEEE80211_TYPE_DATA && !(fc & IEEE80211_FC_PROTECTED)) {
      // The cipher returns a new buffer. On null the clear frame is still pending and the error
      // reports it; on success it is completed at once and must not be used again.
      io_buffer* protected_frame = dev->crypto->encrypt(dev->crypto, iobuf);
      if (!protected_frame) return error(ZENOMEM, MC_NET, NET80211_MODULE);
      net_device_transmit_complete(netdev, iobuf);
      // The protected frame takes the clear one's place on the transmit
      // queue and goes to the driver here: the net device would refuse it
      // as busy while this transmission is still in progress.
      list_insert_before(&protected_frame->list, &netdev->tx_queue);
      int rc = 0;
      if (netdev->dma)
        rc = dma_map(netdev->dma, &protected_frame->map, protected_frame->data,
                     io_buffer_length(protected_frame), DMA_TX);
      if (rc == 0)
        rc = dev->op->transmit ? dev->op->transmit(dev, protected_frame)
                               : error(ZENOSYS, MC_NET, NET80211_MODULE);
      // The clear frame is already completed, so a failure is charged to the protected frame and
      // zero is returned to the caller.
      if (rc != 0) net_device_transmit_complete_error(netdev, protected_frame, rc);
      return 0;
    }
  }
  if (!dev->op->transmit) return error(ZENOSYS, MC_NET, NET80211_MODULE);
  return dev->op->transmit(dev, iobuf);
}

static void net80211_netdev_poll(net_device* netdev) {
  net80211_device* dev = dev_of(netdev);
  if (dev->op->poll) dev->op->poll(dev);
}

static void net80211_netdev_irq(net_device* netdev, int enable) {
  net80211_device* dev = dev_of(netdev);
  if (dev->op->irq) dev->op->irq(dev, enable);
}

static constinit const net_device_operations net80211_netdev_ops = {
    net80211_netdev_open, net80211_netdev_close, net80211_netdev_transmit,
    net80211_netdev_poll, net80211_netdev_irq};

// ---- Driver interface ---------------------------------------------------

void net80211_step_associate(net80211_device* dev);
// Stays queued until association ends and removes it.
static constinit const process_descriptor net80211_assoc_desc =
    PROC_DESC_PERMANENT(net80211_device, proc_assoc, net80211_step_associate);

net80211_device* net80211_device_alloc(size_t priv_size) {
  // Keeps the size sum below from wrapping round to a small allocation.
  if (priv_size > SIZE_MAX - sizeof(net80211_device)) return nullptr;
  net_device* netdev = net_device_alloc(sizeof(net80211_device) + priv_size);
  if (!netdev) return nullptr;
  netdev->max_pkt_len = IEEE80211_MAX_FRAME_LEN;
  netdev->ll_protocol = &net80211_link_layer;
  netdev->ll_broadcast = eth_broadcast;
  netdev->op = &net80211_netdev_ops;
  net80211_device* dev = dev_of(netdev);
  dev->netdev = netdev;
  dev->priv = reinterpret_cast<uint8_t*>(dev) + sizeof(*dev);
  dev->op = &net80211_null_ops;
  list_init(&dev->list);
  process_init_stopped(&dev->proc_assoc, &net80211_assoc_desc, &netdev->refcnt);
  list_init(&dev->mgmt_queue);
  list_init(&dev->mgmt_info_queue);
  return dev;
}

int net80211_device_register(net80211_device* dev, const net80211_device_operations* ops,
                             const net80211_hardware_info* hwinfo) {
  net_device* netdev = dev->netdev;
  // The hardware description is copied, so the driver's own may be temporary; ops is kept by
  // pointer and must stay valid while registered.
  dev->hw = static_cast<net80211_hardware_info*>(heap_zalloc(sizeof(*dev->hw)));
  if (!dev->hw) return error(ZENOMEM, MC_NET, NET80211_MODULE);
  dev->op = ops;
  memcpy(dev->hw, hwinfo, sizeof(*dev->hw));
  // The counts are cut to the array sizes, 40 channels and 16 rates per band, so loops bounded by
  // them stay inside the arrays.
  if (dev->hw->nr_channels > NET80211_MAX_CHANNELS) dev->hw->nr_channels = NET80211_MAX_CHANNELS;
  for (unsigned b = 0; b < NET80211_NR_BANDS; b++) {
    if (dev->hw->nr_rates[b] > NET80211_MAX_RATES) dev->hw->nr_rates[b] = NET80211_MAX_RATES;
  }
  memcpy(netdev->hw_addr, hwinfo->hwaddr, 6);
  memcpy(dev->channels, hwinfo->channels, sizeof(dev->channels));
  dev->nr_channels = 0;
  dev->channel = 0;
  if (!ops->irq) netdev->state |= NETDEV_IRQ_UNSUPPORTED;
  // If net device registration then fails, the record stays linked and keeps its hardware copy;
  // net80211_device_free undoes both.
  list_insert_before(&dev->list, &net80211_devices);
  return net_device_register(netdev);
}

void net80211_device_unregister(net80211_device* dev) {
  // Comes before the null table is restored, so a close made during it still reaches the driver.
  net_device_unregister(dev->netdev);
  if (!list_unlinked(&dev->list)) list_del(&dev->list);
  dev->op = &net80211_null_ops;
}

void net80211_device_free(net80211_device* dev) {
  heap_free(dev->hw);
  dev->hw = nullptr;
  rate_control_free(dev->rctl);
  dev->rctl = nullptr;
  if (!list_unlinked(&dev->list)) list_del(&dev->list);
  // Must come last, because dev itself lies in the net device's private area.
  net_device_release(dev->netdev);
}

// Empties only the list head; the records are neither unlinked one by one nor freed.
void net80211_reset_for_test() { list_init(&net80211_devices); }

}  // namespace zuvo
