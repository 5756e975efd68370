// Winbond W89C840 driver.
#include "drivers/ethernet/w89c840.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/mii.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Drives the chip by polling, over port I/O and one DMA area that holds both descriptor rings and
// their buffers. Probe reads the station address from the EEPROM, finds the PHYs, allocates the
// area and calls the reset, which rebuilds the rings and starts the chip; poll and transmit then
// pass descriptors back and forth through the own bit in their status word. One transmit buffer
// serves the whole ring, as a send waits, within a time limit, for the chip to finish. The state
// is in file-level variables, so one adapter is handled at a time.
struct w840_area {
  uint8_t rx_desc[W840_NUM_RX][W840_DESC_LEN];
  uint8_t tx_desc[W840_NUM_TX][W840_DESC_LEN];
  uint8_t rx_buf[W840_NUM_RX][W840_BUF_LEN];
  uint8_t tx_buf[W840_BUF_LEN];
};

struct w840_state {
  uint16_t ioaddr;
  uint16_t eeprom[W840_EEPROM_WORDS];
  unsigned int rx_head;   // free-running; the descriptor is rx_head mod 2
  unsigned int tx_index;  // free-running
  uint32_t net_config;
  bool full_duplex;
  uint16_t advertising;
  unsigned int phys[W840_MAX_PHYS];
  unsigned int phy_count;
};

constinit w840_state w840 = {};
constinit w840_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr uint64_t TX_TICKS = 10000;
// The end-of-ring flag sits in the second entry, so a ring of another size needs this table
// changed as well: entries left out would get a length of zero.
constexpr uint32_t RX_CONTROL[W840_NUM_RX] = {W840_BUF_LEN, W840_END_OF_RING | W840_BUF_LEN};

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(w840.ioaddr + reg); }
uint32_t reg_read(uint32_t reg) { return inl(port(reg)); }
void reg_write(uint32_t reg, uint32_t v) { outl(v, port(reg)); }

// p must point into the area, which is all that area_map covers. The cast loses nothing because
// the area comes from dma_alloc32.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }

uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// Every write to the EEPROM/MII register is followed by a read of it,
// which lets the lines settle and samples the data coming back.
uint32_t lines_out(uint32_t v) {
  reg_write(W840_EE_MII, v);
  return reg_read(W840_EE_MII);
}

// --- Serial EEPROM: read command 110, 6-bit address ---

uint16_t eeprom_read(unsigned int address) {
  lines_out(W840_EE_SELECT);
  // Eleven bits go out, highest first, though the command has nine, so two zeros lead: address 2
  // gives 0x182, sent as 00 110 000010.
  uint32_t command = 0x180 | (address & 0x3f);
  for (int bit = 10; bit >= 0; bit--) {
    uint32_t v = W840_EE_SELECT | ((command >> bit) & 1 ? W840_EE_WRITE : 0);
    lines_out(v);
    lines_out(v | W840_EE_CLOCK);
  }
  lines_out(W840_EE_SELECT);
  uint16_t value = 0;
  for (int bit = 0; bit < 16; bit++) {
    uint32_t v = lines_out(W840_EE_SELECT | W840_EE_CLOCK);
    value = static_cast<uint16_t>(value << 1 | ((v & W840_EE_READ) ? 1 : 0));
    lines_out(W840_EE_SELECT);
  }
  lines_out(0);
  return value;
}

// --- MII management: reads only ---

uint16_t w840_mdio_read(unsigned int phy, unsigned int reg) {
  for (int i = 0; i < 32; i++) {
    lines_out(W840_MII_DRIVE | W840_MII_WRITE);
    lines_out(W840_MII_DRIVE | W840_MII_WRITE | W840_MII_CLOCK);
  }
  // Two ones, start 01, read opcode 10, then five bits each of PHY and register: PHY 1, register 5
  // gives 0xd825.
  uint32_t command = 0xd800 | (phy & 31) << 5 | (reg & 31);
  for (int bit = 15; bit >= 0; bit--) {
    uint32_t v = W840_MII_DRIVE | ((command >> bit) & 1 ? W840_MII_WRITE : 0);
    lines_out(v);
    lines_out(v | W840_MII_CLOCK);
  }
  uint32_t bits = 0;
  for (int i = 0; i < 20; i++) {
    uint32_t v = lines_out(0);
    bits = bits << 1 | ((v & W840_MII_READ) ? 1 : 0);
    lines_out(W840_MII_CLOCK);
  }
  // Of the 20 samples the first three and the last are not data: the shift drops the last and the
  // cast drops the first three.
  return static_cast<uint16_t>(bits >> 1);
}

// --- Reset ---

void w840_reset(legacy_nic* nic) {
  // The chip must stop using the rings before they are rewritten. The area, the PHY list and
  // node_addr have to be set up before this call.
  reg_write(W840_BUS_CONFIG, W840_BUS_RESET);

  w840.rx_head = w840.tx_index = 0;
  for (unsigned int i = 0; i < W840_NUM_RX; i++) {
    uint8_t* d = area->rx_desc[i];
    store_le32(d + W840_DESC_CONTROL, RX_CONTROL[i]);
    store_le32(d + W840_DESC_BUFFER1, bus(area->rx_buf[i]));
    store_le32(d + W840_DESC_BUFFER2, bus(area->rx_desc[(i + 1) % W840_NUM_RX]));
    store_le32(d + W840_DESC_STATUS, W840_OWN);
  }
  for (unsigned int i = 0; i < W840_NUM_TX; i++) store_le32(area->tx_desc[i] + W840_DESC_STATUS, 0);
  wmb();
  reg_write(W840_RX_RING, bus(area->rx_desc[0]));
  reg_write(W840_TX_RING, bus(area->tx_desc[0]));

  for (unsigned int i = 0; i < ETH_ALEN; i++) outb(nic->node_addr[i], port(W840_STATION + i));
  reg_write(W840_BUS_CONFIG, W840_BUS_OPERATING);
  reg_write(W840_RX_DEMAND, 0);

  // The duplex follows the first PHY's partner; the configuration value
  // starts afresh at each reset, so the duplex known is applied every time
  // (also when it did not change, as after a receive error).
  w840.net_config = W840_NET_INITIAL;
  uint16_t partner = w840_mdio_read(w840.phys[0], 5);
  if (partner != 0xffff) {
    uint16_t common = partner & w840.advertising;
    // Full duplex needs a shared 100 Mbit/s full mode (0x0100), or 10 Mbit/s full (0x0040) with
    // neither 0x0080 nor 0x0100 shared: 0x0060 gives full, 0x00e0 gives half because 100 Mbit/s
    // half takes precedence.
    w840.full_duplex = (common & 0x0100) || (common & 0x01c0) == 0x0040;
  }
  if (w840.full_duplex)
    w840.net_config |= W840_NET_FULL_DUPLEX;
  else
    w840.net_config &= ~W840_NET_FULL_DUPLEX;

  reg_write(W840_MULTICAST0, 0xffffffff);
  reg_write(W840_MULTICAST1, 0xffffffff);
  w840.net_config = (w840.net_config & ~0xf8u) | 0x32;
  reg_write(W840_NET_CONFIG, w840.net_config);
}

// --- Data path ---

int w840_poll(legacy_nic* nic, int retrieve) {
  unsigned int entry = w840.rx_head % W840_NUM_RX;
  uint8_t* d = area->rx_desc[entry];
  uint32_t status = shared32(d + W840_DESC_STATUS);
  if (status & W840_OWN) return 0;
  // With retrieve zero the frame stays in the ring, so the caller can ask first and fetch it with
  // a second call.
  if (!retrieve) return 1;

  int got = 0;
  if ((status & (W840_RX_BAD | W840_RX_ERROR | W840_RX_FIRST_LAST)) == W840_RX_FIRST_LAST) {
    // One whole frame: the length comes from the chip and counts the CRC;
    // one shorter than a header or longer than the buffers is dropped.
    uint32_t size = (status >> W840_RX_LENGTH_SHIFT) & W840_RX_LENGTH_MASK;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. With a 4-byte CRC
    // the smallest size accepted is 18, a bare 14-byte header.
    if (size >= ETH_HLEN + W840_FCS_LEN && size - W840_FCS_LEN <= LEGACY_RX_BUFFER) {
      nic->packetlen = size - W840_FCS_LEN;
      memcpy(nic->packet, area->rx_buf[entry], nic->packetlen);
      got = 1;
    }
  } else if ((status & (W840_RX_BAD | W840_RX_FIRST_LAST)) == W840_RX_FIRST_LAST) {
    // A receive error: the chip and its rings start again.
    w840_reset(nic);
    // The reset has already set rx_head to 0 and given the descriptors back, so the steps below
    // must not run.
    return 0;
  } else if ((status & 0xffff) != 0x7fff) {
    printf("winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry %d status %X !\n",
           w840.rx_head, status);
  }
  // Every descriptor goes back to the chip, also one of a frame that was
  // dropped, so the ring never runs dry.
  wmb();
  store_le32(d + W840_DESC_STATUS, W840_OWN);
  wmb();
  w840.rx_head++;
  return got;
}

void w840_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* data) {
  // The old interface has no failure path: a frame larger than the
  // transmit buffer is not sent.
  if (size > W840_BUF_LEN - ETH_HLEN) return;
  unsigned int entry = w840.tx_index % W840_NUM_TX;
  uint32_t len = static_cast<uint32_t>(legacy_nic_frame(nic, area->tx_buf, dest, type, size, data));
  uint8_t* d = area->tx_desc[entry];
  store_le32(d + W840_DESC_BUFFER1, bus(area->tx_buf));
  uint32_t control = W840_FIRST_SEGMENT | W840_LAST_SEGMENT | len;
  // The last slot carries the end-of-ring flag, which sends the chip back to slot 0 in step with
  // tx_index.
  if (entry == W840_NUM_TX - 1) control |= W840_IRQ_ON_DONE | W840_END_OF_RING;
  store_le32(d + W840_DESC_CONTROL, control);
  w840.tx_index++;
  wmb();
  store_le32(d + W840_DESC_STATUS, W840_OWN);
  wmb();
  reg_write(W840_TX_DEMAND, 0);

  uint64_t start = current_ticks();
  uint32_t status;
  // The chip clears the own bit when it is done with the frame. A timeout is printed, but the
  // caller is not told.
  while (((status = shared32(d + W840_DESC_STATUS)) & W840_OWN) && current_ticks() - start < TX_TICKS)
    udelay(100);
  if (status & W840_OWN) printf("winbond-840 : transmission TIMEOUT : status %X\n", status);
}

void w840_irq(legacy_nic*, legacy_irq_action) {}

constinit legacy_nic_operations w840_operations = {legacy_nic_connect_dummy, w840_poll,
                                                   w840_transmit, w840_irq};

void free_area() {
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

}  // namespace

int w840_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  memset(&w840, 0, sizeof(w840));
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
  nic->irqno = 0;
  w840.ioaddr = static_cast<uint16_t>(pci->ioaddr & ~3ull);

  if (!((pci->vendor == 0x11f6 && pci->device == 0x2011) ||
        (pci->vendor == 0x1050 && pci->device == 0x0840))) {
    printf("device ID : %X - is not a Compex RL100ATX NIC.\n", pci->device);
    return 0;
  }
  printf(" %s\n", "driver Version 0.94 - December 12, 2003");

  pci_enable_device(pci);
  for (unsigned int i = 0; i < W840_EEPROM_WORDS; i++) w840.eeprom[i] = eeprom_read(i);
  // Each EEPROM word holds two address bytes, low byte first: 0x1234 is stored as 0x34, then 0x12.
  for (unsigned int i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, w840.eeprom[i]);
  reg_write(W840_BUS_CONFIG, W840_BUS_RESET);

  for (unsigned int addr = 1; addr < MII_MAX_PHY && w840.phy_count < W840_MAX_PHYS; addr++) {
    uint16_t status = w840_mdio_read(addr, MII_BMSR);
    // A missing PHY reads as all zeros or all ones. The scan starts at address 1, so address 0 is
    // not tried.
    if (status == 0 || status == 0xffff) continue;
    w840.phys[w840.phy_count++] = addr;
    w840.advertising = w840_mdio_read(addr, 4);
  }
  if (!w840.phy_count)
    printf("winbond-840 : MII PHY not found -- this device may not operate correctly.\n");

  // The descriptors carry 32-bit bus addresses.
  area = static_cast<w840_area*>(dma_alloc32(&pci->dma, &area_map, sizeof(w840_area), 16));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));
  nic->nic_op = &w840_operations;
  nic->rx_frames = W840_NUM_RX;
  w840_reset(nic);
  return 1;
}

// Works also with no area: the reset, which writes descriptors, is then skipped. The network
// configuration is written before the area is freed, because the chip must be stopped before its
// memory goes.
void w840_disable(legacy_nic* nic, void*) {
  if (area) w840_reset(nic);
  w840.net_config &= W840_NET_STOP;
  reg_write(W840_NET_CONFIG, w840.net_config);
  free_area();
}

// --- PCI binding ---

static constexpr auto w840_set_drvdata = legacy_pci_set_drvdata;
static constexpr auto w840_get_drvdata = legacy_pci_get_drvdata;

static int w840_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, w840_set_drvdata, &pci->dev, w840_probe, w840_disable);
}

static void w840_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, w840_get_drvdata, w840_disable);
}

// w840_probe tests the same two id pairs itself, so another adapter has to be added in both
// places.
static const pci_device_id w840_ids[] = {
    {"winbond840", 0x1050, 0x0840, 0},
    {"compexrl100atx", 0x11f6, 0x2011, 0},
};

static constinit pci_driver w840_driver = {w840_ids, array_size(w840_ids), 0, 0, w840_pci_probe,
                                           w840_pci_remove};
PCI_DRIVER(w840_driver, ZT_PCI_W89C840);

}  // namespace zuvo
