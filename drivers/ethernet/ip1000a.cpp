// IP1000A driver.
#include "drivers/ethernet/ip1000a.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives a gigabit controller through two small descriptor rings, by polling and not by
// interrupts. Probe maps the registers, connects the PHY's serial lines to a generic bit basher,
// reads the station address from EEPROM and registers the net device. Open builds the rings,
// programs their addresses and posts receive buffers; transmit and refill add at prod, and the
// poll routines retire at cons. The flags byte hands a descriptor over: software writes it last,
// behind a barrier, and the done bit marks it finished. A reset comes before ring memory is freed.
static int ip_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, IP1000A_MODULE, disc); }

static ip1000a_nic* ip_of(net_device* netdev) { return static_cast<ip1000a_nic*>(netdev->priv); }

static uint8_t rd8(ip1000a_nic* nic, uint32_t reg) { return readb(io_at(nic->regs, reg)); }
static uint16_t rd16(ip1000a_nic* nic, uint32_t reg) { return readw(io_at(nic->regs, reg)); }
static uint32_t rd32(ip1000a_nic* nic, uint32_t reg) { return readl(io_at(nic->regs, reg)); }
static void wr8(ip1000a_nic* nic, uint32_t reg, uint8_t v) { writeb(v, io_at(nic->regs, reg)); }
static void wr16(ip1000a_nic* nic, uint32_t reg, uint16_t v) { writew(v, io_at(nic->regs, reg)); }
static void wr32(ip1000a_nic* nic, uint32_t reg, uint32_t v) { writel(v, io_at(nic->regs, reg)); }

// Starts a reset and polls the busy bit up to 1000 times, 1 ms apart, so a stuck controller costs
// about a second and gives ZETIMEDOUT. The write replaces the whole register and does not merge
// with its old bits.
int ip1000a_reset(ip1000a_nic* nic) {
  wr32(nic, IP1000A_ASICCTRL, IP1000A_ASICCTRL_RESET);
  for (int i = 0; i < 1000; i++) {
    if (!(rd32(nic, IP1000A_ASICCTRL) & IP1000A_ASICCTRL_RESET_BUSY)) return 0;
    mdelay(1);
  }
  return ip_err(ZETIMEDOUT, 1);
}

// --- EEPROM ---

static int ip1000a_eeprom_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  ip1000a_nic* nic = container_of(nvs, ip1000a_nic, eeprom);
  auto* out = static_cast<uint8_t*>(data);
  // `address` counts 16-bit words while `len` counts bytes, so each pass stores two bytes and
  // advances the address by one. The six-byte station address at word 16 takes words 16, 17 and
  // 18. An odd last byte would be left unread.
  for (size_t done = 0; done + 2 <= len; done += 2, address++) {
    wr16(nic, IP1000A_EECTRL, static_cast<uint16_t>(address | IP1000A_EECTRL_READ));
    int i = 0;
    for (; i < 1000 && (rd16(nic, IP1000A_EECTRL) & IP1000A_EECTRL_BUSY); i++) mdelay(1);
    // Words read before the timeout have already been stored in the caller's buffer.
    if (i == 1000) return ip_err(ZETIMEDOUT, 2);
    store_le16(out + done, rd16(nic, IP1000A_EEDATA));
  }
  return 0;
}

static int ip1000a_eeprom_write(nvs_device*, uint32_t, const void*, size_t) {
  return ip_err(ZENOTSUP, 1);
}

// --- PHY control byte as MDIO lines ---

static constexpr uint8_t ip1000a_mdio_lines[] = {IP1000A_PHYCTRL_MDC, IP1000A_PHYCTRL_MDIO,
                                                 IP1000A_PHYCTRL_DRIVE};

static ip1000a_nic* ip_of_basher(bit_basher* basher) {
  return container_of(basher, ip1000a_nic, mdio.basher);
}

static void ip1000a_mdio_write_bit(bit_basher* basher, unsigned int line, unsigned long value) {
  if (line >= sizeof(ip1000a_mdio_lines)) return;
  ip1000a_nic* nic = ip_of_basher(basher);
  uint8_t mask = ip1000a_mdio_lines[line];
  uint8_t reg = rd8(nic, IP1000A_PHYCTRL);
  wr8(nic, IP1000A_PHYCTRL, static_cast<uint8_t>((reg & ~mask) | (value & mask)));
  // Reading back pushes the posted write out to the device before the caller goes on to the next
  // edge.
  rd8(nic, IP1000A_PHYCTRL);
}

// Returns the masked bit itself, so a high MDIO line reads as 2 and not 1. An unknown line reads
// as low.
static int ip1000a_mdio_read_bit(bit_basher* basher, unsigned int line) {
  if (line >= sizeof(ip1000a_mdio_lines)) return 0;
  return rd8(ip_of_basher(basher), IP1000A_PHYCTRL) & ip1000a_mdio_lines[line];
}

static constinit const bit_basher_operations ip1000a_basher_operations = {
    nullptr, nullptr, ip1000a_mdio_write_bit, ip1000a_mdio_read_bit};

static void ip1000a_check_link(net_device* netdev) {
  if (rd8(ip_of(netdev), IP1000A_PHYCTRL) & IP1000A_PHYCTRL_LINK)
    net_device_link_error(netdev, 0);
  else
    net_device_link_down(netdev);
}

// --- Rings ---

static uint8_t* desc_at(ip1000a_ring* ring, uint32_t index) {
  return ring->desc + (index % IP1000A_NUM_DESC) * IP1000A_DESC_LEN;
}

// A byte the controller writes in memory, read afresh.
static uint8_t shared8(const uint8_t* p) {
  rmb();
  return *static_cast<const volatile uint8_t*>(p);
}

// The descriptor has room for 48 address bits, so the top 16 of the 64 are dropped. The flags byte
// is left to the caller, because writing it hands the descriptor over.
static void set_buffer(uint8_t* desc, uint64_t address, uint16_t len) {
  store_le32(desc + IP1000A_DESC_ADDRESS, static_cast<uint32_t>(address));
  store_le16(desc + IP1000A_DESC_ADDRESS + 4, static_cast<uint16_t>(address >> 32));
  store_le16(desc + IP1000A_DESC_BUF_LEN, len);
}

static int ip1000a_create_ring(ip1000a_nic* nic, ip1000a_ring* ring) {
  ring->desc = static_cast<uint8_t*>(dma_alloc(nic->dma, &ring->map, IP1000A_RING_LEN, IP1000A_RING_ALIGN));
  if (!ring->desc) return ip_err(ZENOMEM, 1);
  memset(ring->desc, 0, IP1000A_RING_LEN);
  for (uint32_t i = 0; i < IP1000A_NUM_DESC; i++) {
    uint8_t* desc = desc_at(ring, i);
    // For the last entry i + 1 is 4, which desc_at wraps to slot 0, so the chain closes into a
    // circle.
    store_le64(desc + IP1000A_DESC_NEXT, dma_address(&ring->map, desc_at(ring, i + 1)));
    // Stored little-endian, this puts 0x41 in the error byte and 0x81 in the flags byte. The done
    // bit is thus set until refill or transmit rewrites the flags.
    store_le16(desc + IP1000A_DESC_ERRORS, IP1000A_DESC_INITIAL);
  }
  ring->prod = ring->cons = 0;
  return 0;
}

static void ip1000a_destroy_ring(ip1000a_ring* ring) {
  if (ring->desc) dma_free(&ring->map, ring->desc, IP1000A_RING_LEN);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

static void ip1000a_refill_rx(ip1000a_nic* nic) {
  ip1000a_ring* rx = &nic->rx;
  bool added = false;
  // prod and cons run freely and are reduced only to pick a slot. Their unsigned difference is the
  // number of posted buffers even across the wrap: prod 1 and cons 0xffffffff give 2.
  while (rx->prod - rx->cons < IP1000A_NUM_DESC) {
    io_buffer* iobuf = io_buffer_alloc_mapped(IP1000A_RX_BUF_LEN, nic->dma);
    if (!iobuf) break;  // retried at the next poll
    uint32_t slot = rx->prod % IP1000A_NUM_DESC;
    rx->prod++;
    uint8_t* desc = desc_at(rx, slot);
    set_buffer(desc, dma_address(&iobuf->map, iobuf->data), IP1000A_RX_BUF_LEN);
    // Address and length must be visible before the done bit is cleared, or the controller could
    // fetch a half-written descriptor.
    wmb();
    desc[IP1000A_DESC_FLAGS] = 0;
    nic->rx_iobuf[slot] = iobuf;
    added = true;
  }
  if (added) {
    wmb();
    wr16(nic, IP1000A_DMACTRL, IP1000A_DMACTRL_RX_POLL);
  }
}

// --- Net device operations ---

static void write_ring_address(ip1000a_nic* nic, ip1000a_ring* ring) {
  uint64_t address = dma_address(&ring->map, ring->desc);
  wr32(nic, ring->reg, static_cast<uint32_t>(address));
  wr32(nic, ring->reg + 4, static_cast<uint32_t>(address >> 32));
}

static int ip1000a_open(net_device* netdev) {
  ip1000a_nic* nic = ip_of(netdev);
  int rc = ip1000a_create_ring(nic, &nic->tx);
  if (rc) return rc;
  rc = ip1000a_create_ring(nic, &nic->rx);
  if (rc) {
    ip1000a_destroy_ring(&nic->tx);
    return rc;
  }
  // Both ring addresses go in before the refill below, whose poll request sends the controller to
  // the receive ring.
  write_ring_address(nic, &nic->tx);
  write_ring_address(nic, &nic->rx);
  wr16(nic, IP1000A_RXMODE, IP1000A_RXMODE_ON);
  wr32(nic, IP1000A_MACCTRL, IP1000A_MACCTRL_ON);
  ip1000a_refill_rx(nic);
  ip1000a_check_link(netdev);
  return 0;
}

static void ip1000a_close(net_device* netdev) {
  ip1000a_nic* nic = ip_of(netdev);
  ip1000a_reset(nic);  // the controller stops touching the rings either way
  ip1000a_destroy_ring(&nic->rx);
  ip1000a_destroy_ring(&nic->tx);
  // Receive buffers still posted belong to the driver and are freed here. Clearing the slots
  // leaves no stale pointers for a later open.
  for (io_buffer*& iobuf : nic->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : nic->tx_iobuf) {  // the net device owns them
    if (iobuf) dma_unmap(&iobuf->map);
    iobuf = nullptr;
  }
}

static int ip1000a_transmit(net_device* netdev, io_buffer* iobuf) {
  ip1000a_nic* nic = ip_of(netdev);
  ip1000a_ring* tx = &nic->tx;
  if (tx->prod - tx->cons >= IP1000A_NUM_DESC) return ip_err(ZENOBUFS, 1);
  size_t len = io_buffer_length(iobuf);
  // Mapping comes before prod moves, so a failure leaves the ring as it was.
  int rc = dma_map(nic->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  if (rc) return rc;
  uint32_t slot = tx->prod % IP1000A_NUM_DESC;
  tx->prod++;
  nic->tx_iobuf[slot] = iobuf;
  uint8_t* desc = desc_at(tx, slot);
  set_buffer(desc, dma_address(&iobuf->map, iobuf->data), static_cast<uint16_t>(len));
  wmb();
  // This store also clears the done bit, which is how ip1000a_poll_tx tells a frame in flight from
  // a finished one. The barrier after it keeps the poll request from overtaking it.
  desc[IP1000A_DESC_FLAGS] = IP1000A_TX_POSTED;
  wmb();
  wr16(nic, IP1000A_DMACTRL, IP1000A_DMACTRL_TX_POLL);
  return 0;
}

static void ip1000a_poll_tx(net_device* netdev) {
  ip1000a_nic* nic = ip_of(netdev);
  ip1000a_ring* tx = &nic->tx;
  while (tx->cons != tx->prod) {
    uint32_t slot = tx->cons % IP1000A_NUM_DESC;
    // The walk stops at the first unfinished descriptor, so frames are retired in the order they
    // were queued. The completion call below depends on that, as it names no buffer.
    if (!(shared8(desc_at(tx, slot) + IP1000A_DESC_FLAGS) & IP1000A_DESC_DONE)) break;
    tx->cons++;
    if (nic->tx_iobuf[slot]) dma_unmap(&nic->tx_iobuf[slot]->map);
    nic->tx_iobuf[slot] = nullptr;
    net_device_transmit_complete_next_error(netdev, 0);
  }
}

static void ip1000a_poll_rx(net_device* netdev) {
  ip1000a_nic* nic = ip_of(netdev);
  ip1000a_ring* rx = &nic->rx;
  while (rx->cons != rx->prod) {
    uint32_t slot = rx->cons % IP1000A_NUM_DESC;
    uint8_t* desc = desc_at(rx, slot);
    if (!(shared8(desc + IP1000A_DESC_FLAGS) & IP1000A_DESC_DONE)) break;
    // Length and error byte may be read only after the done bit; read earlier, they could be
    // values from before the controller's update.
    rmb();
    rx->cons++;
    io_buffer* iobuf = nic->rx_iobuf[slot];
    nic->rx_iobuf[slot] = nullptr;
    if (!iobuf) continue;
    dma_unmap(&iobuf->map);
    // The length comes from the controller: never past the buffer it was
    // given.
    size_t len = load_le16(desc + IP1000A_DESC_LENGTH);
    if (desc[IP1000A_DESC_ERRORS] & IP1000A_DESC_ERROR_MASK) {
      net_device_receive_error(netdev, iobuf, ip_err(ZEIO, 1));
    } else if (len > IP1000A_RX_BUF_LEN || len > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, ip_err(ZEIO, 2));
    } else {
      io_buffer_put(iobuf, len);
      net_device_receive(netdev, iobuf);
    }
  }
}

static void ip1000a_poll(net_device* netdev) {
  ip1000a_nic* nic = ip_of(netdev);
  uint16_t status = rd16(nic, IP1000A_INTSTATUS);
  if (status & IP1000A_INT_TX_DONE) {
    // The value is not used; the descriptors' done bits decide which frames are complete.
    rd32(nic, IP1000A_TXSTATUS);
    ip1000a_poll_tx(netdev);
  }
  if (status & IP1000A_INT_RX_DONE) {
    // Acknowledged before the ring is drained, so a frame that lands during the drain can raise
    // the bit again.
    wr16(nic, IP1000A_INTSTATUS, IP1000A_INT_RX_DONE);
    ip1000a_poll_rx(netdev);
  }
  if (status & IP1000A_INT_LINK) {
    wr16(nic, IP1000A_INTSTATUS, IP1000A_INT_LINK);
    ip1000a_check_link(netdev);
  }
  // Runs at each poll whatever the status, so slots left empty by a failed allocation are retried
  // even when no frame has arrived.
  ip1000a_refill_rx(nic);
}

// The controller's interrupts are never used.
static void ip1000a_irq(net_device*, int) {}

static constinit const net_device_operations ip1000a_operations = {
    ip1000a_open, ip1000a_close, ip1000a_transmit, ip1000a_poll, ip1000a_irq};

// --- Probe and remove ---

static int ip1000a_init(ip1000a_nic* nic, net_device* netdev) {
  int rc = ip1000a_reset(nic);
  if (rc) return rc;
  nic->eeprom = {1, IP1000A_EEPROM_WORDS, 1, ip1000a_eeprom_read, ip1000a_eeprom_write};
  rc = nvs_read(&nic->eeprom, IP1000A_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
  if (rc) return rc;
  rc = mii_find_phy(&nic->mii);
  if (rc) return rc;
  if (rd32(nic, IP1000A_ASICCTRL) & IP1000A_ASICCTRL_PHY_GIGABIT) {
    rc = mii_write(&nic->mii, IP1000A_PHY_GBCR, IP1000A_GBCR_1000FULL);
    if (rc) return rc;
  }
  rc = mii_reset(&nic->mii);
  if (rc) return rc;
  // Registration is the last step that can fail, so the error path in ip1000a_probe has nothing to
  // unregister.
  rc = net_device_register(netdev);
  if (rc) return rc;
  ip1000a_check_link(netdev);
  return 0;
}

int ip1000a_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(ip1000a_nic));
  if (!netdev) return ip_err(ZENOMEM, 2);
  netdev->op = &ip1000a_operations;
  netdev->rx_frames_held = IP1000A_NUM_DESC;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  ip1000a_nic* nic = ip_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->mdio.basher.op = &ip1000a_basher_operations;
  mii_bit_basher_init(&nic->mdio);
  mii_init(&nic->mii, &nic->mdio.mdio, 0);
  nic->tx.reg = IP1000A_TXLIST;
  nic->rx.reg = IP1000A_RXLIST;
  nic->dma = &pci->dma;

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, IP1000A_BAR_SIZE) : nullptr;
  // A zero BAR and a failed mapping both end here. No register can be reached, so this path
  // releases the device without a reset.
  if (!nic->regs) {
    net_device_release(netdev);
    return ip_err(ZENODEV, 1);
  }
  int rc = ip1000a_init(nic, netdev);
  if (rc) {
    ip1000a_reset(nic);
    net_device_release(netdev);
    return rc;
  }
  return 0;
}

void ip1000a_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Unregistering comes first, while the registers and private data still exist. Release comes
  // last because the nic structure is the net device's private area.
  net_device_unregister(netdev);
  ip1000a_reset(ip_of(netdev));
  net_device_release(netdev);
}

static const pci_device_id ip1000a_ids[] = {
    {"ip1000a", 0x13f0, 0x1023, 0},
};

static constinit pci_driver ip1000a_driver = {ip1000a_ids, array_size(ip1000a_ids), 0, 0,
                                              ip1000a_probe, ip1000a_remove};
PCI_DRIVER(ip1000a_driver, ZT_PCI_IP1000A);

}  // namespace zuvo
