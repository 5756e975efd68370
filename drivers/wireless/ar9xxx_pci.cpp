// AR5416/AR9xxx PCI binding: probe and remove, the PCI bus operations of the
// hardware layer, the channel and rate lists the 802.11 layer sees, and the
// descriptor areas of both rings.
#include "core/lib/string.h"

#include "core/malloc.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx.h"

namespace zuvo {

namespace {

enum : uint32_t {
  AR_PCI_CACHE_LINE_SIZE = 0x0c,
  AR_PCI_LATENCY_TIMER = 0x0d,
  AR_PCI_SUBSYSTEM_ID = 0x2e,
  AR_PCI_RETRY_TIMEOUT = 0x40,
  AR_EEPROM_BASE = 0x2000,
  AR_EEPROM_STATUS_DATA = 0x407c,
  AR9003_EEPROM_STATUS_DATA = 0x4084,
  AR_EEPROM_STATUS_BUSY = 0x10000 | 0x40000,
  AR_DEF_ANTENNA = 0x8058,
};

constexpr uint8_t RF_MAX_POWER = 20;

struct chan_def {
  uint16_t freq;
  uint8_t nr;
};

// Position matters: add_channels turns it into hw_value, so these entries become 0 to 13 and those
// of the 5 GHz table 14 to 37, whether or not the chip has both bands.
constexpr chan_def chans_2ghz[14] = {
    {2412, 1}, {2417, 2}, {2422, 3}, {2427, 4},  {2432, 5},  {2437, 6},  {2442, 7},
    {2447, 8}, {2452, 9}, {2457, 10}, {2462, 11}, {2467, 12}, {2472, 13}, {2484, 14},
};
constexpr chan_def chans_5ghz[24] = {
    {5180, 36},  {5200, 40},  {5220, 44},  {5240, 48},  {5260, 52},  {5280, 56},
    {5300, 60},  {5320, 64},  {5500, 100}, {5520, 104}, {5540, 108}, {5560, 112},
    {5580, 116}, {5600, 120}, {5620, 124}, {5640, 128}, {5660, 132}, {5680, 136},
    {5700, 140}, {5745, 149}, {5765, 153}, {5785, 157}, {5805, 161}, {5825, 165},
};

ar9xxx_device* sc_of(ar9xxx_common* common) { return static_cast<ar9xxx_device*>(common->priv); }

// Config space gives the line size in 32-bit words, and init_device shifts it left by two to get
// bytes. A register that reads zero counts as 8 words, so cachelsz becomes 32 and not 0.
void pci_read_cachesize(ar9xxx_common* common, int* csz) {
  uint8_t v = 0;
  pci_read_config_byte(sc_of(common)->pdev, AR_PCI_CACHE_LINE_SIZE, &v);
  *csz = v ? v : 8;
}

// Reading the window at AR_EEPROM_BASE starts the access and that value is thrown away; the word
// itself comes from the status register once the busy bits clear. Offsets count words spaced four
// bytes apart, so word 3 is read through 0x200c. On a timeout *data is left untouched.
bool pci_eeprom_read(ar9xxx_common* common, uint32_t off, uint16_t* data) {
  ar9xxx_hw* hw = common->ah;
  (void)ar9xxx_reg_read(hw, AR_EEPROM_BASE + 4 * off);
  uint32_t status = ar9xxx_is_ar9003(hw) ? AR9003_EEPROM_STATUS_DATA : AR_EEPROM_STATUS_DATA;
  if (!ar9xxx_wait_register(hw, status, AR_EEPROM_STATUS_BUSY, 0, 100000)) return false;
  *data = uint16_t(ar9xxx_reg_read(hw, status) & 0xffff);
  return true;
}

void pci_extn_synch_en(ar9xxx_common* common) {
  ar9xxx_hw* hw = common->ah;
  pci_device* pdev = sc_of(common)->pdev;
  uint8_t lcr = 0;
  pci_read_config_byte(pdev, hw->caps.pcie_lcr_offset, &lcr);
  pci_write_config_byte(pdev, hw->caps.pcie_lcr_offset, uint8_t(lcr | 0x80));
}

// Appends, so a second call continues where the first stopped; channels beyond
// NET80211_MAX_CHANNELS are dropped silently. hw_value later serves as the index into
// hw->channels.
void add_channels(net80211_hardware_info* info, const chan_def* defs, unsigned n, uint8_t band,
                  uint16_t first_hw_value) {
  for (unsigned i = 0; i < n && info->nr_channels < NET80211_MAX_CHANNELS; i++) {
    net80211_channel* c = &info->channels[info->nr_channels++];
    c->band = band;
    c->channel_nr = defs[i].nr;
    c->center_freq = defs[i].freq;
    c->hw_value = uint16_t(first_hw_value + i);
    c->maxpower = RF_MAX_POWER;
  }
}

// The regulatory maximum of each channel, found by programming it once.
void init_channel_powers(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  net80211_hardware_info* info = sc->hwinfo;
  ar9xxx_channel* saved = hw->curchan;
  for (uint32_t i = 0; i < info->nr_channels; i++) {
    net80211_channel* c = &info->channels[i];
    if (c->hw_value >= AR9XXX_NR_CHANNELS) continue;
    ar9xxx_channel* ch = &hw->channels[c->hw_value];
    ar9xxx_make_channel(ch, c);
    hw->curchan = ch;
    ar9xxx_set_tx_power_limit(hw, 63, true);
    // The level counts half dB steps, the channel list whole ones: 41 becomes 20, and
    // ar9xxx_program_channel_tx_power doubles it again.
    c->maxpower = uint8_t(hw->common.regulatory.max_power_level / 2);
  }
  hw->curchan = saved;
}

// Shared by ar9xxx_remove and the failure path of init_device, so it can meet a receive ring that
// was never set up; ar9xxx_rx_cleanup tests for that. The memory behind hw is freed last, since
// the detach still needs it.
void deinit_hw(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_rx_cleanup(sc);
  ar9xxx_tx_cleanup(sc);
  if (sc->txq_setup_mask & 1) ar9xxx_txq_cleanup(sc, &sc->txq);
  ar9xxx_hw_detach(hw);
  heap_free(sc->hwinfo);
  sc->hwinfo = nullptr;
  heap_free(hw);
  sc->hw = nullptr;
}

// On a nonzero return hw and hwinfo are freed again and their pointers in sc are null; dev and sc
// stay with the caller. Register access, bus operations and back pointers are filled in before the
// attach so that it can reach the chip; capabilities and the MAC address are used only after it.
int init_device(ar9xxx_device* sc, uint16_t devid, uint16_t subsysid) {
  auto* hw = static_cast<ar9xxx_hw*>(heap_zalloc(sizeof(ar9xxx_hw)));
  if (!hw) return AR9XXX_ENOMEM;
  hw->hw_version.devid = devid;
  hw->hw_version.subsysid = subsysid;
  hw->reg_ops = ar9xxx_mmio_reg_ops;
  hw->regs = sc->mem;
  hw->dev = sc->dev;
  sc->hw = hw;
  ar9xxx_common* common = &hw->common;
  common->ah = hw;
  common->priv = sc;
  common->dev = sc->dev;
  common->ops = &hw->reg_ops;
  common->bus_ops = &ar9xxx_pci_bus_ops;

  sc->hwinfo = static_cast<net80211_hardware_info*>(heap_zalloc(sizeof(net80211_hardware_info)));
  if (!sc->hwinfo) {
    heap_free(hw);
    sc->hw = nullptr;
    return AR9XXX_ENOMEM;
  }
  net80211_hardware_info* info = sc->hwinfo;

  int csz = 0;
  common->bus_ops->read_cachesize(common, &csz);
  common->cachelsz = uint16_t(csz << 2);

  int rc = ar9xxx_hw_attach(hw);
  if (rc) {
    // Whatever attach allocated before failing is released with it.
    if (hw->private_ops.free_rf_banks) hw->private_ops.free_rf_banks(hw);
    heap_free(sc->hwinfo);
    sc->hwinfo = nullptr;
    heap_free(hw);
    sc->hw = nullptr;
    return rc;
  }
  memcpy(info->hwaddr, common->macaddr, 6);

  sc->data_txq = ar9xxx_txq_setup(sc, AR9XXX_TX_QUEUE_DATA, 0);

  memcpy(sc->rates, ar9xxx_legacy_rates, sizeof(ar9xxx_legacy_rates));

  if (hw->caps.hw_caps & AR9XXX_HW_CAP_2GHZ) {
    add_channels(info, chans_2ghz, 14, NET80211_BAND_2GHZ, 0);
    for (unsigned i = 0; i < AR9XXX_NR_LEGACY_RATES; i++)
      info->rates[NET80211_BAND_2GHZ][i] = ar9xxx_legacy_rates[i].bitrate;
    info->nr_rates[NET80211_BAND_2GHZ] = AR9XXX_NR_LEGACY_RATES;
  }
  if (hw->caps.hw_caps & AR9XXX_HW_CAP_5GHZ) {
    add_channels(info, chans_5ghz, 24, NET80211_BAND_5GHZ, 14);
    // The first four entries of the rate table, 1 to 11 Mb/s, are CCK rates that do not exist at 5
    // GHz, so 6 Mb/s lands at index 0.
    for (unsigned i = 4; i < AR9XXX_NR_LEGACY_RATES; i++)
      info->rates[NET80211_BAND_5GHZ][i - 4] = ar9xxx_legacy_rates[i].bitrate;
    info->nr_rates[NET80211_BAND_5GHZ] = AR9XXX_NR_LEGACY_RATES - 4;
  }

  common->keymax = 128;
  for (uint16_t i = 0; i < common->keymax; i++) ar9xxx_keycache_reset_entry(common, i);
  if (hw->misc_mode & 4) common->crypt_caps |= AR9XXX_CRYPT_CAP_MIC_COMBINED;

  common->ani.deadline = 0;
  sc->tx_power_limit = 100;
  common->tx_chainmask = hw->caps.tx_chainmask;
  common->rx_chainmask = hw->caps.rx_chainmask;
  hw->private_ops.set_diversity(hw, true);
  sc->default_antenna = uint8_t(ar9xxx_reg_read(hw, AR_DEF_ANTENNA) & 7);
  memset(common->bssidmask, 0xff, 6);

  info->flags = NET80211_HW_RX_HAS_FCS;
  info->signal_type = NET80211_SIGNAL_DB;
  info->signal_max = 40;
  info->channel_change_time = 5000;
  if (hw->caps.hw_caps & AR9XXX_HW_CAP_2GHZ) {
    info->modes |= NET80211_MODE_B | NET80211_MODE_G;
    info->bands |= NET80211_BAND_BIT_2GHZ;
  }
  if (hw->caps.hw_caps & AR9XXX_HW_CAP_5GHZ) {
    info->modes |= NET80211_MODE_A;
    info->bands |= NET80211_BAND_BIT_5GHZ;
  }

  // From here on a failure goes through deinit_hw. ar9xxx_rx_init may already have released its
  // ring by then; the second ar9xxx_rx_cleanup finds the area cleared and skips it.
  rc = ar9xxx_tx_init(sc, AR9XXX_NUM_TXBUF);
  if (rc) goto fail;
  rc = ar9xxx_rx_init(sc, AR9XXX_NUM_RXBUF);
  if (rc) goto fail;

  // Has to run after add_channels filled the list and before registration, which hands info to the
  // 802.11 layer.
  init_channel_powers(sc);

  rc = net80211_device_register(sc->dev, &ar9xxx_ops, info);
  if (rc) goto fail;
  hw->ani_avg_beacon_rssi = AR9XXX_RSSI_DUMMY_MARKER;
  sc->pll_work = ar9xxx_pll_check;
  return 0;

fail:
  deinit_hw(sc);
  return rc;
}

}  // namespace

// Multiplying before dividing keeps the fraction of a second. The 32-bit result wraps after about
// 49.7 days, so two times compare correctly only by their unsigned difference.
uint32_t ar9xxx_now_ms() { return uint32_t(current_ticks() * 1000 / TICKS_PER_SEC); }

constinit const ar9xxx_bus_ops ar9xxx_pci_bus_ops = {
    0, pci_read_cachesize, pci_eeprom_read, pci_extn_synch_en,
};

// Each row holds the bitrate in units of 100 kb/s, whether a short preamble exists, the normal
// hardware code and the short preamble code. The four CCK rows must stay in front, because the 5
// GHz paths skip them by index.
constinit const ar9xxx_legacy_rate ar9xxx_legacy_rates[AR9XXX_NR_LEGACY_RATES] = {
    {10, false, 0x1b, 0},    {20, true, 0x1a, 0x1e},  {55, true, 0x19, 0x1d},
    {110, true, 0x18, 0x1c}, {60, false, 0x0b, 0},    {90, false, 0x0f, 0},
    {120, false, 0x0a, 0},   {180, false, 0x0e, 0},   {240, false, 0x09, 0},
    {360, false, 0x0d, 0},   {480, false, 0x08, 0},   {540, false, 0x0c, 0},
};

// Carves one DMA area into nbuf groups of ndesc descriptors and links one ar9xxx_buf per group on
// head, in address order. On failure everything is released and *dd is zero, which
// ar9xxx_rx_cleanup takes as not set up.
int ar9xxx_descdma_setup(ar9xxx_device* sc, ar9xxx_descdma* dd, list_links* head, uint32_t nbuf,
                         uint32_t ndesc, bool is_tx) {
  ar9xxx_hw* hw = sc->hw;
  list_init(head);
  uint32_t desc_len = is_tx ? hw->caps.tx_desc_len : 96;
  if (desc_len == 0 || desc_len % 4) {
    *dd = {};
    return AR9XXX_ENOMEM;
  }
  bool split = hw->caps.hw_caps & AR9XXX_HW_CAP_4KB_SPLITTRANS;
  uint32_t len = desc_len * nbuf * ndesc;
  // Without split transactions a descriptor may not cross a 4 KiB page:
  // room for the one that has to skip to the next page.
  if (!split) len += desc_len;
  dd->area_len = len;
  dd->area = dma_alloc32(&sc->pdev->dma, &dd->map, len, 16);
  if (!dd->area) {
    *dd = {};
    return AR9XXX_ENOMEM;
  }
  memset(dd->area, 0, len);
  dd->area_addr = uint32_t(dma_address(&dd->map, dd->area));
  dd->bufs = static_cast<ar9xxx_buf*>(heap_zalloc(sizeof(ar9xxx_buf) * nbuf));
  if (!dd->bufs) {
    dma_free(&dd->map, dd->area, len);
    *dd = {};
    return AR9XXX_ENOMEM;
  }
  uint8_t* ds = static_cast<uint8_t*>(dd->area);
  uint8_t* end = ds + len;
  for (uint32_t i = 0; i < nbuf; i++) {
    ar9xxx_buf* bf = &dd->bufs[i];
    uint32_t paddr = dd->area_addr + uint32_t(ds - static_cast<uint8_t*>(dd->area));
    if (!split) {
      // With 96-byte descriptors the limit is 3999: one at page offset 3984 stays, as it ends at
      // 4080, while one at 4000 moves on by 96 bytes to the next page. ds and paddr must advance
      // together, or the CPU and bus addresses would drift apart.
      while ((paddr & 0xfff) > 0x1000 - desc_len - 1) {
        ds += desc_len;
        paddr += desc_len;
      }
    }
    // Skips can use up more than the one spare descriptor. The set-up then fails as a whole, and
    // head is emptied because the entries linked so far lie in the freed array.
    if (ds + desc_len * ndesc > end) {
      heap_free(dd->bufs);
      dma_free(&dd->map, dd->area, len);
      *dd = {};
      list_init(head);
      return AR9XXX_ENOMEM;
    }
    bf->desc = ds;
    bf->desc_addr = paddr;
    list_insert_before(&bf->list, head);
    ds += desc_len * ndesc;
  }
  return 0;
}

// Frees the descriptors and the buffer array only; I/O buffers hanging on the entries have to be
// released first, as ar9xxx_rx_cleanup does.
void ar9xxx_descdma_cleanup(ar9xxx_device* sc, ar9xxx_descdma* dd, list_links* head) {
  if (dd->area) dma_free(&dd->map, dd->area, dd->area_len);
  list_init(head);
  heap_free(dd->bufs);
  *dd = {};
}

// Config space is set up first, then the registers are mapped, then dev is allocated with sc in
// its private area. When init_device fails it has freed its own allocations, so only the driver
// data, the device link and dev are undone here.
int ar9xxx_probe(pci_device* pdev) {
  pci_enable_device(pdev);
  uint8_t csz = 0;
  pci_read_config_byte(pdev, AR_PCI_CACHE_LINE_SIZE, &csz);
  // 16 words are 64 bytes; init_device reads the register again through pci_read_cachesize.
  if (csz == 0) pci_write_config_byte(pdev, AR_PCI_CACHE_LINE_SIZE, 16);
  pci_write_config_byte(pdev, AR_PCI_LATENCY_TIMER, 0xa8);
  uint32_t val = 0;
  pci_read_config_dword(pdev, AR_PCI_RETRY_TIMEOUT, &val);
  if (val & 0xff00) pci_write_config_dword(pdev, AR_PCI_RETRY_TIMEOUT, val & ~0xff00u);

  void* mem = pdev->membase ? pci_map_memory(pdev, pdev->membase, AR9XXX_MAP_LEN) : nullptr;
  if (!mem) return AR9XXX_EIO;

  size_t priv_len = sizeof(ar9xxx_device) > AR9XXX_PRIV_LEN ? sizeof(ar9xxx_device)
                                                            : AR9XXX_PRIV_LEN;
  net80211_device* dev = net80211_device_alloc(priv_len);
  if (!dev) return AR9XXX_ENOMEM;
  ar9xxx_device* sc = ar9xxx_priv(dev);
  memset(sc, 0, sizeof(*sc));
  sc->dev = dev;
  sc->pdev = pdev;
  pci_set_drvdata(pdev, dev);
  dev->netdev->dev = &pdev->dev;
  sc->mem = mem;
  sc->op_flags |= AR9XXX_OP_INVALID;
  sc->irq = pdev->irq;

  uint16_t subsysid = 0;
  pci_read_config_word(pdev, AR_PCI_SUBSYSTEM_ID, &subsysid);

  int rc = init_device(sc, pdev->device, subsysid);
  if (rc) {
    pci_set_drvdata(pdev, nullptr);
    dev->netdev->dev = nullptr;
    net80211_device_free(dev);
    return rc;
  }
  return 0;
}

// Unregistering comes first, so the 802.11 layer lets go of the device before its rings and
// hardware state disappear. dev goes last because sc lies inside it.
void ar9xxx_remove(pci_device* pdev) {
  auto* dev = static_cast<net80211_device*>(pci_get_drvdata(pdev));
  ar9xxx_device* sc = ar9xxx_priv(dev);
  net80211_device_unregister(dev);
  deinit_hw(sc);
  net80211_device_free(dev);
}

namespace {

const pci_device_id ar9xxx_ids[] = {
    {"ar5416", 0x168c, 0x0023, 0}, {"ar5416", 0x168c, 0x0024, 0},
    {"ar9160", 0x168c, 0x0027, 0}, {"ar9280", 0x168c, 0x0029, 0},
    {"ar9280", 0x168c, 0x002a, 0}, {"ar9285", 0x168c, 0x002b, 0},
    {"ar2427", 0x168c, 0x002c, 0}, {"ar9287", 0x168c, 0x002d, 0},
    {"ar9287", 0x168c, 0x002e, 0}, {"ar9300", 0x168c, 0x0030, 0},
    {"ar9485", 0x168c, 0x0032, 0},
};

constinit pci_driver ar9xxx_driver = {ar9xxx_ids, sizeof(ar9xxx_ids) / sizeof(ar9xxx_ids[0]),
                                      0, 0, ar9xxx_probe, ar9xxx_remove};

}  // namespace

PCI_DRIVER(ar9xxx_driver, ZT_PCI_AR9XXX);

}  // namespace zuvo
