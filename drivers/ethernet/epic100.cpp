// SMC EPIC/100 driver.
#include "drivers/ethernet/epic100.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Runs one adapter by polling: the probe allocates this struct as a single DMA block, resets the
// chip, reads the station address and starts both rings, and traffic then goes through epic_poll
// and eth_transmit in the operations table. The ownership bit in a descriptor's status word passes
// its slot between driver and controller, and frame data is copied to or from the fixed buffers
// here. The counts in epic pick the slot, so epic_reset restarts them together with the rings.
// Port helpers need epic.ioaddr and descriptor helpers need area, so the probe sets each before
// its first use.
struct epic100_area {
  uint8_t rx_ring[EPIC100_NUM_DESC * EPIC100_DESC_LEN];
  uint8_t tx_ring[EPIC100_NUM_DESC * EPIC100_DESC_LEN];
  uint8_t rx_buf[EPIC100_NUM_DESC][EPIC100_BUF_LEN];
  uint8_t tx_buf[EPIC100_NUM_DESC][EPIC100_BUF_LEN];
};

// Both counts run free and wrap at 2^32, a multiple of the ring size, so the slots keep
// alternating across the wrap.
struct epic100_state {
  uint16_t ioaddr;
  unsigned int phy_count;
  unsigned int phys[EPIC100_MAX_PHYS];
  unsigned int tx_count, rx_count;  // the ring index is the count mod 2
};

constinit epic100_state epic = {};
constinit epic100_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr int MII_POLLS = 4000;
constexpr uint64_t TX_WAIT_TICKS = 10000;
constexpr uint32_t FCS_LEN = 4;
constexpr unsigned int DEFAULT_PHY = 3;

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(epic.ioaddr + reg); }
uint32_t rd32(uint32_t reg) { return inl(port(reg)); }
void wr32(uint32_t reg, uint32_t v) { outl(v, port(reg)); }

// Takes only pointers into area, because area_map describes that block alone. The result is
// narrowed because descriptor and ring registers hold 32-bit addresses.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }
uint8_t* rx_desc(unsigned int i) { return area->rx_ring + i * EPIC100_DESC_LEN; }
uint8_t* tx_desc(unsigned int i) { return area->tx_ring + i * EPIC100_DESC_LEN; }

uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// The read bit starts the transfer and is polled until it clears, with a bound so that a stuck bit
// cannot hang the driver. PHY 3, register 5 gives 0x600 | 0x50 | 1 = 0x651.
uint16_t mii_read(unsigned int phy, unsigned int reg) {
  wr32(EPIC100_MIICTL, phy << 9 | reg << 4 | EPIC100_MII_READ);
  for (int i = 0; i < MII_POLLS && (rd32(EPIC100_MIICTL) & EPIC100_MII_READ); i++) {
  }
  return static_cast<uint16_t>(rd32(EPIC100_MIIDATA));
}

// Leaves at least one entry in phys, since epic_reset uses phys[0] unconditionally. A control
// register that reads all ones or zero counts as no PHY.
void find_phys() {
  epic.phy_count = 0;
  for (unsigned int phy = 0; phy < 32 && epic.phy_count < EPIC100_MAX_PHYS; phy++) {
    uint16_t bmcr = mii_read(phy, 0);
    if (bmcr != 0xffff && bmcr != 0) epic.phys[epic.phy_count++] = phy;
  }
  if (!epic.phy_count) epic.phys[epic.phy_count++] = DEFAULT_PHY;
}

void epic_reset() {
  epic.tx_count = epic.rx_count = 0;
  for (unsigned int i = 0; i < EPIC100_NUM_DESC; i++) {
    // Each descriptor links to the other one, 0 to 1 and 1 to 0, which closes the ring.
    unsigned int other = (i + 1) % EPIC100_NUM_DESC;
    uint8_t* r = rx_desc(i);
    store_le32(r + EPIC100_DESC_BUFFER, bus(area->rx_buf[i]));
    store_le32(r + EPIC100_DESC_CONTROL, EPIC100_BUF_LEN);
    store_le32(r + EPIC100_DESC_NEXT, bus(rx_desc(other)));
    // Receive slots start out owned by the controller, transmit slots by the driver.
    store_le32(r + EPIC100_DESC_STATUS, EPIC100_OWN);
    uint8_t* t = tx_desc(i);
    store_le32(t + EPIC100_DESC_STATUS, 0);
    store_le32(t + EPIC100_DESC_BUFFER, bus(area->tx_buf[i]));
    store_le32(t + EPIC100_DESC_CONTROL, EPIC100_TX_CONTROL);
    store_le32(t + EPIC100_DESC_NEXT, bus(tx_desc(other)));
  }
  // The descriptors must be in memory before the register writes below let the controller fetch
  // them.
  wmb();
  wr32(EPIC100_GENCTL, EPIC100_GENCTL_RUN);
  wr32(EPIC100_NVCTL, 0x80);
  uint16_t lpa = mii_read(epic.phys[0], 5);
  // Bit 8 of MII register 5 is the link partner's 100BASE-TX full-duplex ability; all ones means
  // that no PHY answered, so half duplex is used.
  if (lpa != 0xffff && (lpa & 0x100)) {
    printf(" full-duplex mode");
    wr32(EPIC100_TXCON, EPIC100_TXCON_FULL);
  } else {
    wr32(EPIC100_TXCON, EPIC100_TXCON_HALF);
  }
  wr32(EPIC100_PRCDAR, bus(rx_desc(0)));
  wr32(EPIC100_PTCDAR, bus(tx_desc(0)));
  wr32(EPIC100_RXCON, EPIC100_RXCON_ON);
  for (uint32_t i = 0; i < 4; i++) outw(0xffff, port(EPIC100_MC0 + 4 * i));
  wr32(EPIC100_COMMAND, EPIC100_COMMAND_RX_START);
  printf("\n");
}

int epic_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = rx_desc(epic.rx_count % EPIC100_NUM_DESC);
  uint32_t status = shared32(d + EPIC100_DESC_STATUS);
  if (status & EPIC100_OWN) return 0;
  // A mere check leaves the frame and the count alone, so the next retrieving call finds the same
  // slot.
  if (!retrieve) return 1;
  epic.rx_count++;
  int got = 0;
  // The length comes from the controller and holds the CRC: a frame
  // outside the buffers is dropped like a giant one.
  uint32_t len = status >> EPIC100_LENGTH_SHIFT;
  // The subtraction is unsigned: a length of 2 becomes 0xfffffffe and is dropped here too, so the
  // copy below never gets a wrapped length.
  if ((status & EPIC100_RX_GIANT) || len > EPIC100_BUF_LEN || len - FCS_LEN > LEGACY_RX_BUFFER) {
    printf("epic_poll: Giant packet\n");
  } else if ((status & EPIC100_RX_ERRORS) || len < ETH_HLEN + FCS_LEN) {
    printf("epic_poll: Frame received with errors\n");
  } else {
    nic->packetlen = len - FCS_LEN;
    // The count has already moved on, hence the minus one: with a count of 3 the slot was 1, and
    // (4 - 1) % 2 is 1 again.
    memcpy(nic->packet, area->rx_buf[(epic.rx_count - 1) % EPIC100_NUM_DESC], nic->packetlen);
    got = 1;
  }
  wr32(EPIC100_INTSTAT, status & EPIC100_INTSTAT_ACK_MASK);
  wmb();
  // Dropped frames reach this point too, so their slot returns to the ring. The copy must be
  // finished by now, as the controller may overwrite the buffer once it owns the slot.
  store_le32(d + EPIC100_DESC_STATUS, EPIC100_OWN);
  wmb();
  wr32(EPIC100_COMMAND, EPIC100_COMMAND_RX_START);
  return got;
}

void eth_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                  const char* data) {
  unsigned int slot = epic.tx_count % EPIC100_NUM_DESC;
  uint8_t* d = tx_desc(slot);
  uint32_t status = shared32(d + EPIC100_DESC_STATUS);
  // A slot still owned here was left by a send that timed out two frames ago. Both rings are
  // rebuilt and the current frame is dropped.
  if (status & EPIC100_OWN) {
    printf("eth_transmit: Unable to transmit. status=%04lx. Resetting...\n",
           static_cast<uint64_t>(status));
    epic_reset();
    return;
  }
  // The old interface has no failure path: a frame larger than the
  // buffer is not sent.
  if (size > EPIC100_BUF_LEN - ETH_HLEN) return;
  uint8_t* buf = area->tx_buf[slot];
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  // The size check keeps this at 1536 or less, so the mask removes nothing.
  uint32_t len = (size + ETH_HLEN) & 0xfff;
  if (len < LEGACY_MIN_FRAME) {
    memset(buf + len, 0, LEGACY_MIN_FRAME - len);
    len = LEGACY_MIN_FRAME;
  }
  epic.tx_count++;
  store_le32(d + EPIC100_DESC_CONTROL, EPIC100_TX_CONTROL | len);
  wmb();
  // Ownership is handed over last, after the barrier, so the controller cannot see the bit before
  // the buffer and control word. A 100-byte frame stores 0x00648000.
  store_le32(d + EPIC100_DESC_STATUS, len << EPIC100_LENGTH_SHIFT | EPIC100_OWN);
  wmb();
  wr32(EPIC100_COMMAND, EPIC100_COMMAND_TX_QUEUED);
  uint64_t start = current_ticks();
  // Sending is synchronous: the call waits for the controller to release the slot. The unsigned
  // tick difference stays right when the counter wraps.
  while ((shared32(d + EPIC100_DESC_STATUS) & EPIC100_OWN) && current_ticks() - start < TX_WAIT_TICKS)
    udelay(10);
  status = shared32(d + EPIC100_DESC_STATUS);
  if (status & EPIC100_OWN)
    printf("Oops, transmitter timeout, status=%04lX\n", static_cast<uint64_t>(status));
}

constinit legacy_nic_operations epic100_operations = {legacy_nic_connect_dummy, epic_poll,
                                                      eth_transmit, legacy_nic_irq_dummy};

}  // namespace

int epic100_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  memset(&epic, 0, sizeof(epic));
  // The low two bits of an I/O base address register are flags, not address.
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr & ~3ull);
  nic->irqno = 0;
  epic.ioaddr = static_cast<uint16_t>(nic->ioaddr);
  area = static_cast<epic100_area*>(dma_alloc(&pci->dma, &area_map, sizeof(epic100_area), 16));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));

  wr32(EPIC100_GENCTL, EPIC100_GENCTL_RESET);
  wr32(EPIC100_INTMASK, 0);
  for (int i = 0; i < 16; i++) wr32(EPIC100_EECTL, 8);
  // The low byte of each word comes first: 0x1234 yields the address bytes 34, 12.
  for (uint32_t i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, inw(port(EPIC100_LAN0 + 4 * i)));
  find_phys();
  epic_reset();
  nic->nic_op = &epic100_operations;
  nic->rx_frames = EPIC100_NUM_DESC;
  return 1;
}

// The chip is reset before the block is freed, or it could go on writing received frames into
// released memory. Clearing area keeps a repeated call from freeing it twice.
void epic100_disable(legacy_nic*, void*) {
  wr32(EPIC100_GENCTL, EPIC100_GENCTL_RESET);
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

// --- PCI binding ---

static void epic100_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* epic100_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}

static int epic100_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, epic100_set_drvdata, &pci->dev, epic100_probe, epic100_disable);
}

static void epic100_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, epic100_get_drvdata, epic100_disable);
}

static const pci_device_id epic100_ids[] = {
    {"epic100", 0x10b8, 0x0005, 0},
    {"smc-83c175", 0x10b8, 0x0006, 0},
};

static constinit pci_driver epic100_driver = {epic100_ids, array_size(epic100_ids), 0, 0,
                                              epic100_pci_probe, epic100_pci_remove};
PCI_DRIVER(epic100_driver, ZT_PCI_EPIC100);

}  // namespace zuvo
