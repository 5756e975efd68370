// Sundance/IC Plus driver.
#include "drivers/ethernet/sundance.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/mii.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives one PCI adapter through port I/O and a single DMA block holding descriptors and buffers.
// Probe reads the station address, finds the PHYs, settles the media, resets the chip, builds the
// rings and then matches the MAC's duplex to the link. Poll walks the receive ring, and transmit
// sends one frame and waits for it; both exchange descriptors with the chip through their status
// words, with barriers ordering the writes. All of them share sd, area and area_map, so probe must
// run first and disable last. This string selects the media, and the default matches no forced
// mode, so the link is negotiated.
constinit const char* sundance_media = "autosense";

namespace {

// One allocation holds everything the chip reads or writes by DMA, so a single mapping translates
// a pointer to any part of it.
struct sundance_area {
  uint8_t rx_desc[SUNDANCE_NUM_RX][SUNDANCE_DESC_LEN];
  uint8_t tx_desc[2][SUNDANCE_DESC_LEN];
  uint8_t rx_buf[SUNDANCE_NUM_RX][SUNDANCE_BUF_LEN];
  uint8_t tx_buf[SUNDANCE_TX_BUF_LEN];
};

struct sundance_state {
  const char* name;
  uint16_t ioaddr;
  // Next descriptor to examine; it must follow the order in which the chip fills the ring.
  unsigned int rx_index;
  unsigned int mtu;
  int speed;
  bool autoneg, flow_control, full_duplex;
  unsigned int phy_addr;
  uint16_t advertising;
  unsigned int phys[SUNDANCE_MAX_PHYS];
  unsigned int phy_count;
  // Nonzero makes each management frame start with a preamble; scan_phys works out the value.
  int preambles;
  uint8_t revision;
};

constinit sundance_state sd = {};
// Null when no DMA block is held, which is what free_area tests.
constinit sundance_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr unsigned int EEPROM_POLLS = 10000;
constexpr unsigned int RESET_POLLS = 10;
constexpr uint64_t TX_TICKS = 400;
constexpr uint32_t RX_ARMED = SUNDANCE_LAST_FRAG | SUNDANCE_BUF_LEN;

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(sd.ioaddr + reg); }

// The cast loses nothing because the block is allocated with 32-bit bus addresses.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }

uint32_t shared32(const uint8_t* p) {
  // The barrier keeps successive reads of a word the chip changes in order, so a polling loop sees
  // the update.
  rmb();
  return load_le32(p);
}

// --- EEPROM, through the chip's own reader ---

uint16_t eeprom_read(unsigned int address) {
  outw(static_cast<uint16_t>(SUNDANCE_EEPROM_READ | address), port(SUNDANCE_EEPROM_CTRL));
  for (unsigned int i = 0; i < EEPROM_POLLS; i++) {
    if (!(inw(port(SUNDANCE_EEPROM_CTRL)) & SUNDANCE_EEPROM_BUSY))
      return inw(port(SUNDANCE_EEPROM_DATA));
  }
  // A reader that stays busy for all the polls yields 0, which the caller cannot tell from a
  // stored zero.
  return 0;
}

// --- MII management, bit-bashed; each write is read back to let the lines settle ---

uint8_t mii_out(uint8_t v) {
  outb(v, port(SUNDANCE_MII_CTRL));
  return inb(port(SUNDANCE_MII_CTRL));
}

void mii_preamble() {
  // Thirty-two clocked ones let a PHY find the start of a frame. They are skipped once every PHY
  // found has said it can do without them.
  if (!sd.preambles) return;
  for (int i = 0; i < 32; i++) {
    mii_out(SUNDANCE_MII_DRIVE | SUNDANCE_MII_DATA);
    mii_out(SUNDANCE_MII_DRIVE | SUNDANCE_MII_DATA | SUNDANCE_MII_CLOCK);
  }
}

void mii_send(uint32_t bits, int count) {
  for (int i = count - 1; i >= 0; i--) {
    // Highest bit first: the data is set up while the clock is low, then held as the clock rises.
    uint8_t v = SUNDANCE_MII_DRIVE | ((bits >> i) & 1 ? SUNDANCE_MII_DATA : 0);
    mii_out(v);
    mii_out(v | SUNDANCE_MII_CLOCK);
  }
}

uint16_t sundance_mdio_read(unsigned int phy, unsigned int reg) {
  mii_preamble();
  // Two ones, start 01, read opcode 10, then the PHY and register numbers: PHY 1, register 1 sends
  // 0xd821.
  mii_send(0xd800 | (phy & 31) << 5 | (reg & 31), 16);
  // Turnaround, sixteen data bits and an idle bit.
  uint32_t bits = 0;
  for (int i = 0; i < 19; i++) {
    // Writing 0 stops driving the data line so that the PHY can answer, and the line is sampled
    // before the clock is raised.
    uint8_t v = mii_out(0);
    bits = bits << 1 | ((v & SUNDANCE_MII_DATA) ? 1 : 0);
    mii_out(SUNDANCE_MII_CLOCK);
  }
  // The shift drops the trailing idle bit and the cast to 16 bits drops the two turnaround bits.
  return static_cast<uint16_t>(bits >> 1);
}

void sundance_mdio_write(unsigned int phy, unsigned int reg, uint16_t value) {
  mii_preamble();
  // Start 01, write opcode 01, PHY, register, turnaround 10, then the value: PHY 1, register 0,
  // value 0x2100 sends 0x50822100.
  mii_send(0x50020000u | (phy & 31) << 23 | (reg & 31) << 18 | value, 32);
  mii_out(0);
  mii_out(SUNDANCE_MII_CLOCK);
  mii_out(0);
  mii_out(SUNDANCE_MII_CLOCK);
}

// --- Media ---

// Forced modes by name and by number; anything else autonegotiates.
void parse_media(const char* media) {
  static constexpr struct {
    const char* name;
    const char* number;
    int speed;
    bool full;
  } forced[] = {{"100mbps_fd", "4", 100, true},
                {"100mbps_hd", "3", 100, false},
                {"10mbps_fd", "2", 10, true},
                {"10mbps_hd", "1", 10, false}};
  // Set before the null test, so a missing string also means negotiation. Speed and duplex then
  // keep what the probe gave them.
  sd.autoneg = true;
  if (!media) return;
  for (const auto& f : forced) {
    if (!strcasecmp(media, f.name) || !strcmp(media, f.number)) {
      sd.autoneg = false;
      sd.speed = f.speed;
      sd.full_duplex = f.full;
    }
  }
}

// --- Data path ---

int sundance_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = area->rx_desc[sd.rx_index];
  uint32_t status = shared32(d + SUNDANCE_DESC_STATUS);
  if (!(status & SUNDANCE_RX_DONE)) return 0;
  // A check without retrieval leaves the descriptor and the index alone, so the next call finds
  // the same frame.
  if (!retrieve) return 1;
  outw(inw(port(SUNDANCE_INTR_STATUS)), port(SUNDANCE_INTR_STATUS));
  // The length comes from the chip: a frame shorter than a header or
  // longer than the buffers is dropped like an errored one.
  uint32_t len = status & SUNDANCE_RX_LENGTH_MASK;
  // Stays 0 for a dropped frame. Its descriptor is still recycled below, so one bad frame cannot
  // block the ring.
  int got = 0;
  if (!(status & SUNDANCE_RX_ERRORS) && len >= ETH_HLEN && len <= LEGACY_RX_BUFFER) {
    nic->packetlen = len;
    memcpy(nic->packet, area->rx_buf[sd.rx_index], len);
    got = 1;
  }
  // The buffer must be copied out before this point. Clearing the status returns the descriptor to
  // the chip, so the length is restored first and the barrier keeps that order.
  store_le32(d + SUNDANCE_DESC_LENGTH, RX_ARMED);
  wmb();
  store_le32(d + SUNDANCE_DESC_STATUS, 0);
  wmb();
  sd.rx_index = (sd.rx_index + 1) % SUNDANCE_NUM_RX;
  outw(SUNDANCE_INTR_RX_ACK, port(SUNDANCE_INTR_STATUS));
  return got;
}

void sundance_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                       const char* data) {
  // The old interface has no failure path: a frame larger than the
  // transmit buffer is not sent, so every length fits the 12-bit field.
  if (size > SUNDANCE_BUF_LEN - ETH_HLEN) return;
  // The transmitter is stopped while the single buffer and descriptor are rewritten.
  outw(SUNDANCE_MAC1_TX_DISABLE, port(SUNDANCE_MAC_CTRL1));
  uint32_t len = static_cast<uint32_t>(legacy_nic_frame(nic, area->tx_buf, dest, type, size, data));
  uint8_t* d = area->tx_desc[0];
  store_le32(d + SUNDANCE_DESC_LENGTH, len | SUNDANCE_LAST_FRAG);
  wmb();
  // Replaces the status left by the previous frame, so the wait below does not end on an old
  // completion.
  store_le32(d + SUNDANCE_DESC_STATUS, 1);
  wmb();
  // Points the chip at the descriptor, so its contents must already be visible in memory; the
  // barrier above ensures that.
  outl(bus(d), port(SUNDANCE_TX_LIST));
  outw(SUNDANCE_MAC1_TX_ENABLE, port(SUNDANCE_MAC_CTRL1));
  outw(0, port(SUNDANCE_TX_STATUS));

  uint64_t start = current_ticks();
  bool sent;
  // The call returns only after completion or a timeout because the next frame reuses the same
  // buffer. A timeout is reported and the frame is not retried.
  while (!(sent = shared32(d + SUNDANCE_DESC_STATUS) & SUNDANCE_TX_DONE) &&
         current_ticks() - start < TX_TICKS)
    udelay(100);
  if (!sent) printf("TX Time Out");
  outw(SUNDANCE_MAC1_TX_DISABLE, port(SUNDANCE_MAC_CTRL1));
}

void sundance_irq(legacy_nic*, legacy_irq_action action) {
  if (action == LEGACY_IRQ_DISABLE || action == LEGACY_IRQ_ENABLE) {
    uint16_t enable = inw(port(SUNDANCE_INTR_STATUS)) & SUNDANCE_INTR_MASK;
    if (action == LEGACY_IRQ_ENABLE) enable |= SUNDANCE_INTR_ENABLED;
    outw(enable, port(SUNDANCE_INTR_ENABLE));
  } else if (action == LEGACY_IRQ_FORCE) {
    outw(SUNDANCE_ASIC_FORCE_IRQ, port(SUNDANCE_ASIC_CTRL));
  }
}

constinit legacy_nic_operations sundance_operations = {legacy_nic_connect_dummy, sundance_poll,
                                                       sundance_transmit, sundance_irq};

void free_area() {
  if (area) dma_free(&area_map, area, sizeof(*area));
  // Cleared so that a second call does nothing.
  area = nullptr;
}

void scan_phys() {
  // Starts at 1 to force preambles during the scan, when the PHYs' needs are unknown. Each PHY
  // without the suppression bit adds one and the initial 1 is taken off at the end: two PHYs of
  // which one needs preambles leave 1, none needing them leaves 0.
  sd.preambles = 1;
  for (unsigned int addr = 1; addr < MII_MAX_PHY && sd.phy_count < SUNDANCE_MAX_PHYS; addr++) {
    uint16_t status = sundance_mdio_read(addr, MII_BMSR);
    // All zeros or all ones means that nothing answered at this address.
    if (status == 0 || status == 0xffff) continue;
    sd.phys[sd.phy_count++] = addr;
    sd.advertising = sundance_mdio_read(addr, 4);
    // A PHY that needs the preamble before every frame.
    if (!(status & 0x0040)) sd.preambles++;
  }
  sd.preambles--;
  if (!sd.phy_count) {
    printf("%s: No MII transceiver found!\n", sd.name);
    // Later code always needs an address, so 1 is assumed; phy_count stays 0.
    sd.phys[0] = 1;
  }
  sd.phy_addr = sd.phys[0];
}

void setup_rings(legacy_nic* nic) {
  for (unsigned int i = 0; i < SUNDANCE_NUM_RX; i++) {
    uint8_t* d = area->rx_desc[i];
    // The last descriptor links back to the first, closing the ring.
    store_le32(d + SUNDANCE_DESC_NEXT, bus(area->rx_desc[(i + 1) % SUNDANCE_NUM_RX]));
    store_le32(d + SUNDANCE_DESC_STATUS, 0);
    store_le32(d + SUNDANCE_DESC_ADDR, bus(area->rx_buf[i]));
    store_le32(d + SUNDANCE_DESC_LENGTH, RX_ARMED);
  }
  sd.rx_index = 0;
  uint8_t* t0 = area->tx_desc[0];
  // A zero link ends the transmit list after this one descriptor.
  store_le32(t0 + SUNDANCE_DESC_NEXT, 0);
  store_le32(t0 + SUNDANCE_DESC_STATUS, 0);
  store_le32(t0 + SUNDANCE_DESC_ADDR, bus(area->tx_buf));
  uint8_t* t1 = area->tx_desc[1];
  memset(t1, 0, SUNDANCE_DESC_LEN);
  store_le32(t1 + SUNDANCE_DESC_LENGTH, RX_ARMED);
  // The descriptors must be in memory before the chip learns where the ring starts.
  wmb();
  outl(bus(area->rx_desc[0]), port(SUNDANCE_RX_LIST));
  for (unsigned int i = 0; i < 3; i++)
    outw(load_le16(nic->node_addr + 2 * i), port(SUNDANCE_STATION_ADDR + 2 * i));
  outw(static_cast<uint16_t>(sd.mtu + ETH_HLEN), port(SUNDANCE_MAX_FRAME));
}

}  // namespace

int sundance_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  // Clears what an earlier adapter left behind. It must come before the I/O address is set, since
  // port() depends on it.
  memset(&sd, 0, sizeof(sd));
  sd.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  sd.name = pci->id ? pci->id->name : "sundance";
  printf(" sundance: Found %s Vendor=0x%hX Device=0x%hX\n", sd.name, pci->vendor, pci->device);

  for (unsigned int i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, eeprom_read(0x10 + i));

  pci_enable_device(pci);
  sd.mtu = SUNDANCE_MTU;
  pci_read_config_byte(pci, 0x08, &sd.revision);

  // The descriptors carry 32-bit bus addresses.
  area = static_cast<sundance_area*>(dma_alloc32(&pci->dma, &area_map, sizeof(sundance_area), 16));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));

  // Must precede the media setup, which writes a forced mode to the PHY address found here.
  scan_phys();

  sd.speed = 10;
  parse_media(sundance_media);
  sd.flow_control = true;
  // A fibre port is fixed at 100 Mbps full duplex, unless the media string already forced a mode.
  if ((inl(port(SUNDANCE_ASIC_CTRL)) & SUNDANCE_ASIC_FIBRE) && sd.autoneg) {
    sd.autoneg = false;
    sd.speed = 100;
    sd.full_duplex = true;
  }
  if (!sd.autoneg) {
    // 0x2000 selects 100 Mbps and 0x0100 full duplex, so 100 full writes 0x2100. The negotiation
    // enable bit stays clear, which holds the PHY in the forced mode.
    sundance_mdio_write(sd.phy_addr, MII_BMCR,
                        static_cast<uint16_t>((sd.speed == 100 ? 0x2000 : 0) | (sd.full_duplex ? 0x0100 : 0)));
    printf("Override speed=%d, %s duplex\n", sd.speed, sd.full_duplex ? "Full" : "Half");
  }

  // Reset, waiting a bounded time for the chip to finish it.
  outw(SUNDANCE_ASIC_RESET_ALL, port(SUNDANCE_ASIC_CTRL_HI));
  // At most ten waits of 100 microseconds. Setup continues even if the chip still reports busy.
  for (unsigned int i = 0; i < RESET_POLLS && (inl(port(SUNDANCE_ASIC_CTRL)) & SUNDANCE_ASIC_RESET_BUSY);
       i++)
    udelay(100);

  // Follows the reset, which would otherwise discard the ring pointer and station address written
  // here.
  setup_rings(nic);

  for (unsigned int i = 0; i < 4; i++) {
    uint16_t word = 0xffff;
    if (i == 3 && sd.full_duplex && sd.flow_control) word |= 0x0200;
    outw(word, port(SUNDANCE_MULTICAST + 2 * i));
  }
  outb(0x07, port(SUNDANCE_RX_MODE));
  outw(0, port(SUNDANCE_DOWN_COUNTER));
  outb(100, port(SUNDANCE_RX_POLL_PERIOD));
  if (sd.revision >= 0x14) outb(0x01, port(SUNDANCE_DEBUG_CTRL));
  outw(SUNDANCE_MAC1_TX_ENABLE | SUNDANCE_MAC1_RX_ENABLE, port(SUNDANCE_MAC_CTRL1));

  if (sd.autoneg) {
    // Modes offered by both ends: 0x0180 covers the 100 Mbps ones and 0x0060 the 10 Mbps ones.
    // 0x01e1 against 0x0061 leaves 0x0061, so 10. With none in common the speed keeps its earlier
    // value.
    uint16_t common = sundance_mdio_read(sd.phy_addr, 4) & sundance_mdio_read(sd.phy_addr, 5);
    if (common & 0x0180)
      sd.speed = 100;
    else if (common & 0x0060)
      sd.speed = 10;
  } else {
    uint16_t control = sundance_mdio_read(sd.phy_addr, MII_BMCR);
    sd.speed = (control & 0x2000) ? 100 : 10;
    printf("%s: Link changed: %dMbps ,", sd.name, sd.speed);
    printf("%s duplex.\n", (control & 0x0100) ? "full" : "half");
  }

  uint16_t partner = sundance_mdio_read(sd.phy_addr, 5);
  uint16_t mac0 = inw(port(SUNDANCE_MAC_CTRL0));
  // With a forced mode, or no readable partner word, there is nothing to resolve, so the duplex
  // already chosen is applied.
  if (!sd.autoneg || partner == 0xffff) {
    if (sd.full_duplex) outw(mac0 | SUNDANCE_MAC0_FULL_DUPLEX, port(SUNDANCE_MAC_CTRL0));
  } else {
    uint16_t common = partner & sd.advertising;
    // Full duplex if the best common mode is full. 0x00e0 is half, because 100 half outranks 10
    // full; 0x0060 is full, because 10 full is the best left.
    bool duplex = (common & 0x0100) || (common & 0x01c0) == 0x0040;
    if (duplex != sd.full_duplex) {
      sd.full_duplex = duplex;
      // Only the duplex bit follows the link; the others keep their values.
      mac0 = static_cast<uint16_t>((mac0 & ~SUNDANCE_MAC0_FULL_DUPLEX) |
                                   (duplex ? SUNDANCE_MAC0_FULL_DUPLEX : 0));
      outw(mac0, port(SUNDANCE_MAC_CTRL0));
    }
  }

  // Pause frames exist only on full-duplex links, so this waits until the duplex is settled.
  if (sd.flow_control && sd.full_duplex) {
    outw(inw(port(SUNDANCE_MULTICAST + 6)) | 0x0200, port(SUNDANCE_MULTICAST + 6));
    outw(inw(port(SUNDANCE_MAC_CTRL0)) | SUNDANCE_MAC0_FLOW_CONTROL, port(SUNDANCE_MAC_CTRL0));
  }
  printf("%dMbps, %s-Duplex\n", sd.speed, sd.full_duplex ? "Full" : "Half");

  nic->nic_op = &sundance_operations;
  nic->rx_frames = SUNDANCE_NUM_RX;
  nic->irqno = pci->irq;
  nic->ioaddr = sd.ioaddr;
  return 1;
}

void sundance_disable(legacy_nic*, void*) {
  outw(0, port(SUNDANCE_INTR_ENABLE));
  // The chip must stop before the block is freed, or it could still write received frames into
  // released memory.
  outw(SUNDANCE_MAC1_STOP_ALL, port(SUNDANCE_MAC_CTRL1));
  free_area();
}

// --- PCI binding ---

static constexpr auto sundance_set_drvdata = legacy_pci_set_drvdata;
static constexpr auto sundance_get_drvdata = legacy_pci_get_drvdata;

static int sundance_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, sundance_set_drvdata, &pci->dev, sundance_probe, sundance_disable);
}

static void sundance_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, sundance_get_drvdata, sundance_disable);
}

// The name given here is the one the probe prints in its messages, through pci->id.
static const pci_device_id sundance_ids[] = {
    {"sundance", 0x13f0, 0x0201, 0},
    {"dfe530txs", 0x1186, 0x1002, 0},
    {"ip100a", 0x13f0, 0x0200, 0},
};

static constinit pci_driver sundance_driver = {sundance_ids, array_size(sundance_ids), 0, 0,
                                               sundance_pci_probe, sundance_pci_remove};
PCI_DRIVER(sundance_driver, ZT_PCI_SUNDANCE);

}  // namespace zuvo
