// pcnet32 driver.
#include "drivers/ethernet/pcnet32.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

static int pcnet_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, PCNET32_MODULE, disc);
}

static pcnet32_private* pcnet_of(net_device* netdev) {
  return static_cast<pcnet32_private*>(netdev->priv);
}

static uint16_t at(uint16_t base, uint32_t offset) { return static_cast<uint16_t>(base + offset); }

// --- Register access, 16-bit ports ---

static uint16_t wio_read_csr(uint16_t base, uint32_t index) {
  outw(static_cast<uint16_t>(index), at(base, PCNET32_WIO_RAP));
  return inw(at(base, PCNET32_RDP));
}
static void wio_write_csr(uint16_t base, uint32_t index, uint16_t value) {
  outw(static_cast<uint16_t>(index), at(base, PCNET32_WIO_RAP));
  outw(value, at(base, PCNET32_RDP));
}
static uint16_t wio_read_bcr(uint16_t base, uint32_t index) {
  outw(static_cast<uint16_t>(index), at(base, PCNET32_WIO_RAP));
  return inw(at(base, PCNET32_WIO_BDP));
}
static void wio_write_bcr(uint16_t base, uint32_t index, uint16_t value) {
  outw(static_cast<uint16_t>(index), at(base, PCNET32_WIO_RAP));
  outw(value, at(base, PCNET32_WIO_BDP));
}
static uint16_t wio_read_rap(uint16_t base) { return inw(at(base, PCNET32_WIO_RAP)); }
static void wio_write_rap(uint16_t base, uint16_t value) { outw(value, at(base, PCNET32_WIO_RAP)); }
static uint16_t wio_reset(uint16_t base) { return inw(at(base, PCNET32_WIO_RESET)); }

constinit const pcnet32_access pcnet32_wio = {wio_read_csr,  wio_write_csr, wio_read_bcr,
                                              wio_write_bcr, wio_read_rap,  wio_write_rap,
                                              wio_reset};

// --- Register access, 32-bit ports ---

static uint16_t dwio_read_csr(uint16_t base, uint32_t index) {
  outl(index, at(base, PCNET32_DWIO_RAP));
  return static_cast<uint16_t>(inl(at(base, PCNET32_RDP)));
}
static void dwio_write_csr(uint16_t base, uint32_t index, uint16_t value) {
  outl(index, at(base, PCNET32_DWIO_RAP));
  outl(value, at(base, PCNET32_RDP));
}
static uint16_t dwio_read_bcr(uint16_t base, uint32_t index) {
  outl(index, at(base, PCNET32_DWIO_RAP));
  return static_cast<uint16_t>(inl(at(base, PCNET32_DWIO_BDP)));
}
static void dwio_write_bcr(uint16_t base, uint32_t index, uint16_t value) {
  outl(index, at(base, PCNET32_DWIO_RAP));
  outl(value, at(base, PCNET32_DWIO_BDP));
}
static uint16_t dwio_read_rap(uint16_t base) {
  return static_cast<uint16_t>(inl(at(base, PCNET32_DWIO_RAP)));
}
static void dwio_write_rap(uint16_t base, uint16_t value) { outl(value, at(base, PCNET32_DWIO_RAP)); }
static uint16_t dwio_reset(uint16_t base) {
  return static_cast<uint16_t>(inl(at(base, PCNET32_DWIO_RESET)));
}

constinit const pcnet32_access pcnet32_dwio = {dwio_read_csr,  dwio_write_csr, dwio_read_bcr,
                                               dwio_write_bcr, dwio_read_rap,  dwio_write_rap,
                                               dwio_reset};

static uint16_t csr(pcnet32_private* p, uint32_t index) { return p->access->read_csr(p->ioaddr, index); }
static void set_csr(pcnet32_private* p, uint32_t index, uint32_t value) {
  p->access->write_csr(p->ioaddr, index, static_cast<uint16_t>(value));
}
static uint16_t bcr(pcnet32_private* p, uint32_t index) { return p->access->read_bcr(p->ioaddr, index); }
static void set_bcr(pcnet32_private* p, uint32_t index, uint32_t value) {
  p->access->write_bcr(p->ioaddr, index, static_cast<uint16_t>(value));
}
static void chip_reset(pcnet32_private* p) { p->access->reset(p->ioaddr); }

// Which port width answers: after a reset CSR0 reads "stopped" and the
// address register holds what was written.
static const pcnet32_access* pcnet_detect_access(uint16_t base) {
  static constexpr const pcnet32_access* modes[] = {&pcnet32_wio, &pcnet32_dwio};
  for (const pcnet32_access* a : modes) {
    a->reset(base);
    a->write_rap(base, 0);
    if (a->read_csr(base, 0) != PCNET32_CSR0_STOP) continue;
    a->write_rap(base, 88);
    if (a->read_rap(base) == 88) return a;
  }
  return nullptr;
}

uint16_t pcnet32_mii_read(pcnet32_private* priv, unsigned int phy, unsigned int reg) {
  if (!(priv->flags & PCNET32_FLAG_MII)) return 0;
  set_bcr(priv, 33, ((phy << 5) & 0x3e0) | (reg & 0x1f));
  return bcr(priv, 34);
}

// A station address a frame can carry as its source.
static bool pcnet_valid_address(const uint8_t* mac) {
  if (mac[0] & 1) return false;
  for (size_t i = 0; i < ETH_ALEN; i++)
    if (mac[i]) return true;
  return false;
}

// A field the controller writes in memory, read afresh.
static uint16_t shared16(const uint8_t* p) {
  rmb();
  return load_le16(p);
}

static uint8_t* rx_desc(pcnet32_private* p, unsigned int i) { return p->rx_ring + i * PCNET32_DESC_LEN; }
static uint8_t* tx_desc(pcnet32_private* p, unsigned int i) { return p->tx_ring + i * PCNET32_DESC_LEN; }

// --- Rings ---

// In ring order from the current index, so the empty slots are given back
// oldest first: a controller that finds its current descriptor not owned
// moves on to the next one it owns, and a slot handed back ahead of it would
// take the next frame there, out of arrival order.
static void pcnet32_refill_rx(pcnet32_private* p) {
  for (unsigned int n = 0; n < PCNET32_NUM_RX; n++) {
    unsigned int i = (p->rx_current + n) % PCNET32_NUM_RX;
    uint8_t* desc = rx_desc(p, i);
    if (p->rx_iobuf[i] || (shared16(desc + PCNET32_DESC_STATUS) & PCNET32_DESC_OWN)) continue;
    io_buffer* iobuf = io_buffer_alloc(PCNET32_RX_BUF_LEN);
    if (!iobuf) break;
    uint32_t address = bus_address(iobuf->data);
    if (!address) {
      io_buffer_free(iobuf);
      break;
    }
    p->rx_iobuf[i] = iobuf;
    store_le16(desc + PCNET32_DESC_BCNT, PCNET32_RX_BCNT);
    store_le32(desc + PCNET32_DESC_MISC, 0);
    store_le32(desc + PCNET32_DESC_RESERVED, 0);
    store_le32(desc + PCNET32_DESC_ADDR, address);
    wmb();
    store_le16(desc + PCNET32_DESC_STATUS, PCNET32_DESC_OWN);
  }
}

static void pcnet_free_rings(pcnet32_private* p) {
  for (io_buffer*& iobuf : p->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : p->tx_iobuf) iobuf = nullptr;  // the net device owns them
  if (p->rx_ring) heap_free_block(p->rx_ring, PCNET32_NUM_RX * PCNET32_DESC_LEN);
  if (p->tx_ring) heap_free_block(p->tx_ring, PCNET32_NUM_TX * PCNET32_DESC_LEN);
  p->rx_ring = p->tx_ring = nullptr;
}

// --- Net device operations ---

static int pcnet32_open(net_device* netdev) {
  pcnet32_private* p = pcnet_of(netdev);
  size_t tx_len = PCNET32_NUM_TX * PCNET32_DESC_LEN, rx_len = PCNET32_NUM_RX * PCNET32_DESC_LEN;
  p->tx_ring = static_cast<uint8_t*>(heap_alloc_block(tx_len, PCNET32_RING_ALIGN, 0));
  p->rx_ring = p->tx_ring ? static_cast<uint8_t*>(heap_alloc_block(rx_len, PCNET32_RING_ALIGN, 0))
                          : nullptr;
  if (!p->rx_ring || !bus_address(p->rx_ring) || !bus_address(p->tx_ring) ||
      !bus_address(p->init_block)) {
    chip_reset(p);
    pcnet_free_rings(p);
    return pcnet_err(ZENOMEM, 1);
  }
  memset(p->tx_ring, 0, tx_len);
  memset(p->rx_ring, 0, rx_len);
  p->tx_current = p->tx_dirty = p->tx_fill = 0;
  for (io_buffer*& iobuf : p->tx_iobuf) iobuf = nullptr;

  p->rx_current = 0;
  p->rx_backlog = 0;
  pcnet32_refill_rx(p);
  chip_reset(p);

  set_bcr(p, 20, 2);  // 32-bit descriptors and initialisation block
  set_bcr(p, 2, (bcr(p, 2) & ~2u) | ((p->options & PCNET32_OPT_ASEL) ? 2 : 0));
  if (p->flags & PCNET32_FLAG_BCR9) {
    uint32_t v = bcr(p, 9) & ~3u;
    if (p->options == 0x80)
      v |= 3;
    else if (p->options & 0x80)
      v |= 1;
    if ((p->options & PCNET32_OPT_ASEL) && p->chip_version == 0x2627) v |= 3;
    set_bcr(p, 9, v);
  }
  set_csr(p, 124, (csr(p, 124) & ~0x10u) | ((p->options & PCNET32_OPT_PORT) == 2 ? 0x10 : 0));

  uint16_t sub_vendor = 0xffff, sub_device = 0xffff;
  pci_read_config_word(p->pci, 0x2c, &sub_vendor);
  pci_read_config_word(p->pci, 0x2e, &sub_device);
  if (sub_vendor == 0x1259 && (sub_device & ~2u) == 0x2701) p->options = 0xc0;

  if ((p->flags & PCNET32_FLAG_MII) && !(p->options & PCNET32_OPT_ASEL)) {
    set_bcr(p, 32, (bcr(p, 32) & ~0x38u) | ((p->options & 0x80) ? 0x10 : 0) |
                       ((p->options & 0x40) ? 0x08 : 0));
  } else if ((p->options & PCNET32_OPT_ASEL) && p->chip_version != 0x2420 &&
             p->chip_version != 0x2621) {
    set_bcr(p, 32, (bcr(p, 32) & 0xff67) | 0x20);
  }
  set_csr(p, 3, csr(p, 3) | 0x5700);

  uint8_t* ib = p->init_block;
  store_le16(ib + PCNET32_IB_MODE, static_cast<uint16_t>((p->options << 7) & 0x180));
  store_le16(ib + PCNET32_IB_RLEN_TLEN, PCNET32_RING_LENGTHS);
  memcpy(ib + PCNET32_IB_PADR, netdev->hw_addr, ETH_ALEN);
  store_le16(ib + PCNET32_IB_PADR + ETH_ALEN, 0);
  memset(ib + PCNET32_IB_LADRF, 0xff, 8);
  store_le32(ib + PCNET32_IB_RDRA, bus_address(p->rx_ring));
  store_le32(ib + PCNET32_IB_TDRA, bus_address(p->tx_ring));
  wmb();

  uint32_t address = bus_address(ib);
  set_csr(p, 1, address & 0xffff);
  set_csr(p, 2, address >> 16);
  set_csr(p, 4, 0x915);
  set_csr(p, 0, PCNET32_CSR0_INIT);
  for (int i = 0; i < 100; i++)
    if (csr(p, 0) & PCNET32_CSR0_IDON) break;
  set_csr(p, 0, PCNET32_CSR0_START);  // whether or not initialisation reported done
  return 0;
}

static void pcnet32_close(net_device* netdev) {
  pcnet32_private* p = pcnet_of(netdev);
  pcnet32_wio.reset(p->ioaddr);
  set_csr(p, 0, PCNET32_CSR0_STOP);
  set_bcr(p, 20, 0);
  pcnet_free_rings(p);
}

// Collected by the fill count: with the ring full the dirty and current
// indices meet, and every slot waits to be collected.
static void pcnet_collect_tx(net_device* netdev) {
  pcnet32_private* p = pcnet_of(netdev);
  while (p->tx_fill) {
    uint8_t* desc = tx_desc(p, p->tx_dirty);
    if (shared16(desc + PCNET32_DESC_STATUS) & PCNET32_DESC_OWN) break;
    io_buffer* iobuf = p->tx_iobuf[p->tx_dirty];
    p->tx_iobuf[p->tx_dirty] = nullptr;
    memset(desc, 0, PCNET32_DESC_LEN);
    p->tx_fill--;
    p->tx_dirty = (p->tx_dirty + 1) % PCNET32_NUM_TX;
    net_device_transmit_complete_error(netdev, iobuf, 0);
  }
}

static int pcnet32_transmit(net_device* netdev, io_buffer* iobuf) {
  pcnet32_private* p = pcnet_of(netdev);
  // A full ring first gives back what the controller has sent since the
  // last poll.
  if (p->tx_fill >= PCNET32_NUM_TX) pcnet_collect_tx(netdev);
  if (p->tx_fill >= PCNET32_NUM_TX) return pcnet_err(ZENOTSUP, 1);
  uint32_t address = bus_address(iobuf->data);
  if (!address) return pcnet_err(ZEINVAL, 1);
  unsigned int slot = p->tx_current;
  uint8_t* desc = tx_desc(p, slot);
  p->tx_iobuf[slot] = iobuf;
  store_le16(desc + PCNET32_DESC_BCNT, static_cast<uint16_t>(-static_cast<int>(io_buffer_length(iobuf))));
  store_le32(desc + PCNET32_DESC_MISC, 0);
  store_le32(desc + PCNET32_DESC_ADDR, address);
  wmb();
  store_le16(desc + PCNET32_DESC_STATUS, PCNET32_TX_POSTED);
  set_csr(p, 0, p->irq_enabled ? PCNET32_CSR0_INTEN | PCNET32_CSR0_TDMD : PCNET32_CSR0_TDMD);
  p->tx_current = (slot + 1) % PCNET32_NUM_TX;
  p->tx_fill++;
  return 0;
}

static void pcnet_receive_one(net_device* netdev, unsigned int slot, uint16_t rx_status) {
  pcnet32_private* p = pcnet_of(netdev);
  uint8_t* desc = rx_desc(p, slot);
  io_buffer* iobuf = p->rx_iobuf[slot];
  // The length comes from the controller and holds the frame check
  // sequence: never past the buffer, never shorter than the sequence.
  size_t len = load_le32(desc + PCNET32_DESC_MISC) & PCNET32_RX_MSG_LEN_MASK;
  if (rx_status & PCNET32_DESC_ERR) {
    net_device_receive_error(netdev, iobuf, pcnet_err(ZEINVAL, 2));
  } else if (len < PCNET32_FCS_LEN || len - PCNET32_FCS_LEN > io_buffer_tailroom(iobuf)) {
    net_device_receive_error(netdev, iobuf, pcnet_err(ZEINVAL, 3));
  } else {
    io_buffer_put(iobuf, len - PCNET32_FCS_LEN);
    net_device_receive(netdev, iobuf);
  }
  p->rx_iobuf[slot] = nullptr;
  memset(desc, 0, PCNET32_DESC_LEN);
}

// Filled descriptors in ring order from the current one, at most
// PCNET32_RX_BUDGET of them. A controller that found its current descriptor
// still ours may have moved on to the next one it owns, so filled
// descriptors can lie past one it still owns; stopping there would leave
// them waiting a whole ring.
static void pcnet_collect_rx(net_device* netdev) {
  pcnet32_private* p = pcnet_of(netdev);
  unsigned int next = p->rx_current, taken = 0;
  for (unsigned int n = 0; n < PCNET32_NUM_RX && taken < PCNET32_RX_BUDGET; n++) {
    unsigned int slot = (p->rx_current + n) % PCNET32_NUM_RX;
    if (!p->rx_iobuf[slot]) continue;
    uint16_t rx_status = shared16(rx_desc(p, slot) + PCNET32_DESC_STATUS);
    if (rx_status & PCNET32_DESC_OWN) continue;
    rmb();
    pcnet_receive_one(netdev, slot, rx_status);
    taken++;
    next = (slot + 1) % PCNET32_NUM_RX;
  }
  p->rx_current = next;
  p->rx_backlog = taken == PCNET32_RX_BUDGET;
}

static void pcnet32_poll(net_device* netdev) {
  pcnet32_private* p = pcnet_of(netdev);
  uint16_t status = csr(p, 0);
  set_csr(p, 0, status);
  // Transmit-done alone collects completions too, or a sender that
  // receives nothing fills the ring for good.
  // Frames a poll left at its budget are taken at the next one, whether or
  // not more arrived since.
  if ((status & (PCNET32_CSR0_IDON | PCNET32_CSR0_RINT | PCNET32_CSR0_TINT)) || p->rx_backlog) {
    pcnet_collect_tx(netdev);
    pcnet_collect_rx(netdev);
  }
  // Slots the heap could not fill before are retried whatever the status
  // says: a ring that ran dry receives nothing that would report itself.
  pcnet32_refill_rx(p);
}

static void pcnet32_irq(net_device* netdev, int enable) {
  pcnet32_private* p = pcnet_of(netdev);
  if (!enable) {
    set_csr(p, 0, 0);
    p->irq_enabled = 0;
    return;
  }
  set_csr(p, 3, csr(p, 3) & 0xf9ff);
  set_csr(p, 0, PCNET32_CSR0_INTEN);
  p->irq_enabled = 1;
}

static constinit const net_device_operations pcnet32_operations = {
    pcnet32_open, pcnet32_close, pcnet32_transmit, pcnet32_poll, pcnet32_irq};

// --- Probe and remove ---

// Chip set-up by version: returns false for an unknown chip.
static bool pcnet_identify(pcnet32_private* p) {
  switch (p->chip_version) {
    case 0x2420: case 0x2430:
      return true;
    case 0x2621:
      p->flags = PCNET32_FLAG_BCR9;
      return true;
    case 0x2623: case 0x2624:
      set_bcr(p, 18, bcr(p, 18) | 0x860);
      set_csr(p, 80, 0xc00);
      p->flags = PCNET32_FLAG_MII | PCNET32_FLAG_BCR9;
      return true;
    case 0x2625: case 0x2627: case 0x2628:
      p->flags = PCNET32_FLAG_MII | PCNET32_FLAG_BCR9;
      return true;
    case 0x2626:
      set_bcr(p, 49, bcr(p, 49));
      p->flags = PCNET32_FLAG_BCR9;
      return true;
    default:
      return false;
  }
}

static int pcnet_station_address(pcnet32_private* p, uint8_t* mac) {
  uint8_t prom[ETH_ALEN];
  for (unsigned int i = 0; i < 3; i++) store_le16(mac + 2 * i, csr(p, 12 + i));
  for (unsigned int i = 0; i < ETH_ALEN; i++) prom[i] = inb(at(p->ioaddr, PCNET32_APROM + i));
  if ((memcmp(mac, prom, ETH_ALEN) != 0 || !pcnet_valid_address(mac)) && pcnet_valid_address(prom))
    memcpy(mac, prom, ETH_ALEN);
  return pcnet_valid_address(mac) ? 0 : pcnet_err(ZEADDRNOTAVAIL, 1);
}

static void pcnet_scan_phys(pcnet32_private* p) {
  unsigned int current = (bcr(p, 33) >> 5) & 0x1f;
  unsigned int found = 0;
  for (unsigned int phy = 0; phy < 32; phy++) {
    if (phy == 31 && (p->chip_version == 0x2623 || p->chip_version == 0x2624)) continue;
    if (pcnet32_mii_read(p, phy, 2) == 0xffff || pcnet32_mii_read(p, phy, 3) == 0xffff) continue;
    found++;
    current = phy;
  }
  set_bcr(p, 33, current << 5);
  if (found > 1) p->options |= PCNET32_OPT_PORT;
}

int pcnet32_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(pcnet32_private));
  if (!netdev) return pcnet_err(ZENOMEM, 2);
  netdev->op = &pcnet32_operations;
  // Up to a poll's budget of slots wait empty between the frames it takes
  // and their refill.
  netdev->rx_frames_held = PCNET32_NUM_RX - PCNET32_RX_BUDGET;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  pcnet32_private* p = pcnet_of(netdev);
  memset(p, 0, sizeof(*p));
  p->pci = pci;
  p->netdev = netdev;
  p->ioaddr = static_cast<uint16_t>(pci->ioaddr);

  int rc = pcnet_err(ZENODEV, 1);
  p->access = p->ioaddr ? pcnet_detect_access(p->ioaddr) : nullptr;
  if (p->access) {
    uint32_t id = csr(p, 88) | static_cast<uint32_t>(csr(p, 89)) << 16;
    p->chip_version = static_cast<uint16_t>(id >> 12);
    rc = pcnet_err(ZENODEV, 2);
    if ((id & 0xfff) == 3 && pcnet_identify(p)) {
      pci_enable_device(pci);
      rc = pcnet_station_address(p, netdev->hw_addr);
    }
  }
  if (rc == 0) {
    p->options = PCNET32_OPT_ASEL;
    if (netdev->hw_addr[0] == 0x00 && netdev->hw_addr[1] == 0xe0 && netdev->hw_addr[2] == 0x75)
      p->options = 0x82;
    if (p->flags & PCNET32_FLAG_MII) pcnet_scan_phys(p);
    rc = net_device_register(netdev);
  }
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  net_device_link_error(netdev, 0);
  return 0;
}

void pcnet32_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  pcnet32_private* p = pcnet_of(netdev);
  pcnet32_wio.reset(p->ioaddr);
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id pcnet32_ids[] = {
    {"pcnet32", 0x1022, 0x2000, 0},
    {"pcnetfastiii", 0x1022, 0x2625, 0},
    {"amdhomepna", 0x1022, 0x2001, 0},
};

static constinit pci_driver pcnet32_driver = {pcnet32_ids, array_size(pcnet32_ids), 0, 0,
                                              pcnet32_probe, pcnet32_remove};
PCI_DRIVER(pcnet32_driver, ZT_PCI_PCNET32);

}  // namespace zuvo
