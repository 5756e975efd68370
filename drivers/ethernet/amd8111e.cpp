// AMD 8111 Ethernet driver.
#include "drivers/ethernet/amd8111e.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// The rings and their buffers, handed to the controller as one block.
struct amd8111e_area {
  // Drives one controller through a register window and a DMA block holding both rings and their
  // buffers. Probe maps the window, allocates the block and runs init, which stops the chip, finds
  // the PHY, rebuilds the rings and starts it again. Poll and transmit then walk the rings by
  // index, and the ownership bit in each descriptor's flags says whether the driver or the
  // controller may touch that slot. A transmit slot that stays owned too long leads back to init,
  // and disable stops the chip before the block is freed.
  uint8_t tx_ring[AMD8111E_NUM_TX * AMD8111E_DESC_LEN];
  uint8_t rx_ring[AMD8111E_NUM_RX * AMD8111E_DESC_LEN];
  uint8_t tx_buf[AMD8111E_NUM_TX][AMD8111E_BUF_LEN];
  uint8_t rx_buf[AMD8111E_NUM_RX][AMD8111E_BUF_LEN];
};

struct amd8111e_private {
  // The next slot the driver will use in each ring. They must follow the controller's own
  // position, so init resets them together with the rings.
  unsigned int tx_index, rx_index;
  int initialised;
  int enabled;
  int link_up;
  int speed_100;
  int full_duplex;
  unsigned int phy_address;
  // The two 16-bit ID registers joined, the first in the upper half; 0 means that no PHY was
  // identified.
  uint32_t phy_id;
  pci_device* pci;
  legacy_nic* nic;
  void* regs;
};

// There is a single instance, so a second adapter would share this state, the DMA block and its
// mapping.
constinit amd8111e_private amd = {};
constinit amd8111e_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr int PHY_BUSY_CHECKS = 100;  // 30 µs apart
// At 10 ms each, these rounds bound the wait for a link to about 5 s.
constexpr int LINK_WAIT_ROUNDS = 500;  // 10 ms apart
constexpr int TX_WAIT_ROUNDS = 299;    // 10 ms apart
// Received lengths include the 4-byte frame check sequence, so 1518 is 14 bytes of header, 1500 of
// payload and 4 of check.
constexpr size_t MIN_MSG_LEN = 64, MAX_MSG_LEN = 1518, FCS_LEN = 4;

uint8_t rd8(uint32_t reg) { return readb(io_at(amd.regs, reg)); }
uint32_t rd32(uint32_t reg) { return readl(io_at(amd.regs, reg)); }
void wr8(uint32_t reg, uint8_t v) { writeb(v, io_at(amd.regs, reg)); }
void wr16(uint32_t reg, uint16_t v) { writew(v, io_at(amd.regs, reg)); }
void wr32(uint32_t reg, uint32_t v) { writel(v, io_at(amd.regs, reg)); }

// Ring registers and descriptor address fields are 32 bits wide, so only the low half of the DMA
// address is passed on.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }
uint8_t* tx_desc(unsigned int i) { return area->tx_ring + i * AMD8111E_DESC_LEN; }
uint8_t* rx_desc(unsigned int i) { return area->rx_ring + i * AMD8111E_DESC_LEN; }

// A flags word the controller writes in memory, read afresh.
uint16_t shared16(const uint8_t* p) {
  // The barrier keeps this load from being satisfied ahead of earlier reads.
  rmb();
  return load_le16(p);
}

// The register's value, or -1 when the PHY does not answer or the access
// register stays busy.
int phy_read(unsigned int phy, unsigned int reg) {
  int i = 0;
  // An earlier access must finish before the register is written again; 100 checks 30 µs apart
  // give it about 3 ms.
  for (; i < PHY_BUSY_CHECKS && (rd32(AMD8111E_PHY_ACCESS) & AMD8111E_PHY_BUSY); i++) udelay(30);
  if (i == PHY_BUSY_CHECKS) return -1;
  // The register number goes in from bit 16 and the PHY address from bit 21: PHY 1, register 2
  // gives 0x20220000 with the read bit.
  wr32(AMD8111E_PHY_ACCESS, reg << 16 | (phy & 0x1f) << 21 | AMD8111E_PHY_READ);
  uint32_t v = AMD8111E_PHY_BUSY;
  for (i = 0; i < 10 && (v & AMD8111E_PHY_BUSY); i++) {
    udelay(30);
    v = rd32(AMD8111E_PHY_ACCESS);
  }
  if ((v & AMD8111E_PHY_BUSY) || (v & AMD8111E_PHY_ERROR)) return -1;
  // Masking to 16 bits keeps a good value non-negative, so it cannot be confused with -1.
  return static_cast<int>(v & 0xffff);
}

void read_phy_status() {
  static constexpr unsigned int regs[] = {0, 1, 4, 5};
  // The values are dropped; callers take the link state from STAT0 after these reads.
  for (unsigned int reg : regs) phy_read(amd.phy_address, reg);
}

constexpr uint32_t stop_clear_rings[] = {0x120, 0x100, 0x108, 0x110, 0x118};
constexpr uint32_t stop_clear_a[] = {0xa8, 0xac, 0xc8};
constexpr uint32_t stop_clear_b[] = {0x144, 0x148, 0x14c};

// Besides halting the chip, this clears the ring addresses and lengths, so init has to program
// them again before a start.
void stop() {
  wr32(AMD8111E_CMD0, 2);
  wr32(AMD8111E_INTEN0, 0x1f7f7f1f);
  // Writing back the bits just read acknowledges the pending interrupts; the read that follows
  // pushes the write out to the device.
  wr32(AMD8111E_INT0, rd32(AMD8111E_INT0));
  rd32(AMD8111E_INT0);
  wr32(AMD8111E_CMD0, 1);
  for (uint32_t r : stop_clear_rings) wr32(r, 0);
  wr32(AMD8111E_CMD0, 0xf0f7f);
  wr32(AMD8111E_CMD2, 0x3f7f3f7f);
  wr32(AMD8111E_CMD7, 0x1b);
  for (uint32_t r : stop_clear_a) wr32(r, 0);
  wr32(AMD8111E_INT0, rd32(AMD8111E_INT0));
  wr32(0xd8, 0);
  wr32(AMD8111E_INTEN0, 0x1f7f7f1f);
  wr32(0x168, 0);
  wr32(0x178, 0x80010);
  wr16(AMD8111E_RX_RING_LEN, 0);
  wr16(AMD8111E_TX_RING_LEN, 0);
  for (uint32_t r : stop_clear_b) wr32(r, 0);
  wr32(0x7c, 0);
  wr16(0x14, 0x1000);
  wr32(0x168, 0);
  wr32(0x16c, 0);
  rd32(0x178);
  wr32(AMD8111E_CTRL1, 0x10111);
  // A read forces the posted writes before it to reach the controller, so the stop has been
  // delivered when this returns.
  rd32(AMD8111E_CMD2);
}

void check_link() {
  uint32_t status;
  // Speed and duplex are sampled only when the link goes from down to up, and messages appear only
  // on a change. While the link is down, each call also pays for four PHY reads with their delays.
  if (!amd.link_up) {
    read_phy_status();
    status = rd32(AMD8111E_STAT0);
    if (status & AMD8111E_STAT0_LINK) {
      amd.link_up = 1;
      // A status of 0x1e0 has the link and full-duplex bits set, and shifting by 7 leaves 3, which
      // means 100 Mbps. Other speed codes are reported as 10.
      amd.speed_100 = ((status >> AMD8111E_STAT0_SPEED_SHIFT) & AMD8111E_STAT0_SPEED_MASK) ==
                      AMD8111E_STAT0_SPEED_100;
      amd.full_duplex = (status & AMD8111E_STAT0_FULL_DUPLEX) != 0;
      printf("Link is up: %s Mbps %s duplex\n", amd.speed_100 ? "100" : "10",
             amd.full_duplex ? "full" : "half");
    }
  } else if (!(rd32(AMD8111E_STAT0) & AMD8111E_STAT0_LINK)) {
    amd.link_up = 0;
    printf("Link is down\n");
  }
}

void post_rx(unsigned int i) {
  uint8_t* d = rx_desc(i);
  store_le32(d + AMD8111E_RX_ADDR, bus(area->rx_buf[i]));
  store_le16(d + AMD8111E_RX_BUF_SIZE, AMD8111E_BUF_LEN);
  // The address and size must be in memory before the ownership bit, since the controller may use
  // the descriptor as soon as it sees that bit. The flags store also wipes the status of the
  // previous frame.
  wmb();
  store_le16(d + AMD8111E_RX_FLAGS, AMD8111E_OWN);
}

void init(legacy_nic* nic) {
  printf("\nStarting nic...\n");
  stop();

  // Address 1 is the fallback if no PHY answers. The scan runs from 30 down to 0 and stops at the
  // first address where both ID registers can be read.
  amd.phy_address = 1;
  amd.phy_id = 0;
  for (int phy = 30; phy >= 0; phy--) {
    int id1 = phy_read(static_cast<unsigned int>(phy), 2);
    if (id1 < 0) continue;
    int id2 = phy_read(static_cast<unsigned int>(phy), 3);
    if (id2 < 0) continue;
    amd.phy_address = static_cast<unsigned int>(phy);
    amd.phy_id = static_cast<uint32_t>(id1) << 16 | static_cast<uint32_t>(id2);
    break;
  }
  if (amd.phy_id)
    printf("Found MII PHY ID 0x%08x at address 0x%02x\n", amd.phy_id, amd.phy_address);
  else
    printf("Couldn't detect MII PHY, assuming address 0x01\n");

  // The station address is read from the chip here and written back before the start; transmit
  // also uses it as the source address.
  for (uint32_t i = 0; i < ETH_ALEN; i++) nic->node_addr[i] = rd8(AMD8111E_PADR + i);

  wr32(AMD8111E_CMD0, 1);
  wr16(AMD8111E_PHY_SELECT, static_cast<uint16_t>(amd.phy_address | 0x8100));
  wr32(AMD8111E_CMD3, 0xc000);
  wr32(AMD8111E_CTRL2, 0xc0);
  // Two bits are cleared before others are set: 0x10111, the value stop writes, would become
  // 0x10211.
  wr32(AMD8111E_CTRL1, (rd32(AMD8111E_CTRL1) & ~0x300u) | 0x210);

  // The stopped controller gives nothing back: descriptors it still owned
  // (a slot that timed out) return to the driver here, or every later
  // frame would wait on them again.
  amd.tx_index = 0;
  for (unsigned int i = 0; i < AMD8111E_NUM_TX; i++) {
    store_le16(tx_desc(i) + AMD8111E_TX_BCNT, 0);
    store_le16(tx_desc(i) + AMD8111E_TX_FLAGS, 0);
    store_le32(tx_desc(i) + AMD8111E_TX_ADDR, 0);
  }
  amd.rx_index = 0;
  for (unsigned int i = 0; i < AMD8111E_NUM_RX; i++) post_rx(i);

  // The rings are handed over only once their descriptors are filled in.
  wr32(AMD8111E_TX_RING, bus(area->tx_ring));
  wr32(AMD8111E_RX_RING, bus(area->rx_ring));
  wr16(AMD8111E_TX_RING_LEN, AMD8111E_NUM_TX);
  wr16(AMD8111E_RX_RING_LEN, AMD8111E_NUM_RX);
  wr16(0x18e, 0x60);
  wr16(0x18c, 0x3c);
  wr32(AMD8111E_CMD2, 0xc6);
  wr32(AMD8111E_CMD3, 0x200000);
  for (uint32_t i = 0; i < ETH_ALEN; i++) wr8(AMD8111E_PADR + i, nic->node_addr[i]);
  // The start comes last, because the controller may fetch descriptors from then on.
  wr32(AMD8111E_CMD0, AMD8111E_CMD0_START);
  rd32(AMD8111E_CMD0);
  amd.initialised = 1;

  // The wait for a ready link is bounded: a cable plugged in later is seen
  // by the link check at the next poll.
  printf("Waiting link up...\n");
  // Clearing this makes the check at the end sample speed and duplex afresh, also after a restart
  // from transmit.
  amd.link_up = 0;
  int round = 0;
  for (; round < LINK_WAIT_ROUNDS; round++) {
    read_phy_status();
    uint32_t s = rd32(AMD8111E_STAT0);
    if ((s & (AMD8111E_STAT0_READY | AMD8111E_STAT0_LINK)) ==
        (AMD8111E_STAT0_READY | AMD8111E_STAT0_LINK))
      break;
    mdelay(10);
  }
  if (round == LINK_WAIT_ROUNDS) printf("Link not up yet, going on\n");
  check_link();
}

int amd8111e_poll(legacy_nic* nic, int retrieve) {
  check_link();
  uint8_t* d = rx_desc(amd.rx_index);
  uint16_t flags = shared16(d + AMD8111E_RX_FLAGS);
  if (flags & AMD8111E_OWN) return 0;
  // The length is valid only once the ownership bit is seen clear, so it must be read after the
  // flags.
  rmb();
  size_t len = load_le16(d + AMD8111E_RX_MSG_LEN);
  // A frame must be free of errors, start and end in this one buffer, and have a length in range.
  // The upper limit also keeps the copy within the 1536-byte buffer.
  bool good = !(flags & AMD8111E_RX_ERROR) &&
              (flags & AMD8111E_RX_START_END) == AMD8111E_RX_START_END && len >= MIN_MSG_LEN &&
              len <= MAX_MSG_LEN;
  // Without retrieve the frame stays in its slot, so a later call can still fetch it.
  if (good && !retrieve) return 1;
  if (good) {
    // The check sequence is left out, so a 1518-byte frame yields 1514 bytes, which the packet
    // buffer has to hold.
    nic->packetlen = static_cast<uint32_t>(len - FCS_LEN);
    memcpy(nic->packet, area->rx_buf[amd.rx_index], nic->packetlen);
  }
  // The slot goes back only after the copy, since the controller may then overwrite it. Bad frames
  // are recycled the same way and reported as nothing received.
  post_rx(amd.rx_index);
  wr32(AMD8111E_CMD0, AMD8111E_CMD0_RX_DEMAND);
  rd32(AMD8111E_CMD0);
  amd.rx_index = (amd.rx_index + 1) % AMD8111E_NUM_RX;
  return good ? 1 : 0;
}

void amd8111e_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                       const char* data) {
  if (size > AMD8111E_MAX_PAYLOAD) {
    printf("amd8111e_transmit(): too large packet, drop\n");
    return;
  }
  uint8_t* d = tx_desc(amd.tx_index);
  int round = 0;
  // A slot still owned holds a frame not yet sent. The wait lasts about 3 s at most.
  for (; round < TX_WAIT_ROUNDS && (shared16(d + AMD8111E_TX_FLAGS) & AMD8111E_OWN); round++)
    mdelay(10);
  if (shared16(d + AMD8111E_TX_FLAGS) & AMD8111E_OWN) {
    printf("Error: tx slot %d timeout, stat = 0x%x\n", amd.tx_index,
           static_cast<unsigned int>(shared16(d + AMD8111E_TX_FLAGS)));
    // The restart reclaims both slots and resets the indexes. This frame is dropped, and received
    // frames not yet fetched are lost too.
    init(nic);
    return;
  }
  uint8_t* buf = area->tx_buf[amd.tx_index];
  // Clearing the whole payload area keeps bytes of an earlier, longer frame from remaining behind
  // a short one.
  memset(buf + ETH_HLEN, 0, AMD8111E_MAX_PAYLOAD);
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  // The count covers header and payload: 100 bytes of data give 114.
  store_le16(d + AMD8111E_TX_BCNT, static_cast<uint16_t>(size + ETH_HLEN));
  store_le32(d + AMD8111E_TX_ADDR, bus(buf));
  // Count and address must be visible before the flags, whose value includes the ownership bit.
  wmb();
  store_le16(d + AMD8111E_TX_FLAGS, AMD8111E_TX_POSTED);
  wr32(AMD8111E_CMD0, AMD8111E_CMD0_TX_DEMAND);
  rd32(AMD8111E_CMD0);
  // Completion is not awaited here; it is checked when the ring comes round to this slot again.
  amd.tx_index = (amd.tx_index + 1) % AMD8111E_NUM_TX;
}

void amd8111e_irq(legacy_nic*, legacy_irq_action action) {
  switch (action) {
    case LEGACY_IRQ_DISABLE:
      wr32(AMD8111E_CMD0, 2);
      wr32(AMD8111E_INTEN0, 0x1f7f7f1f);
      // Interrupts already pending are acknowledged as well, so that none is left over from before
      // the disable.
      wr32(AMD8111E_INT0, rd32(AMD8111E_INT0));
      break;
    case LEGACY_IRQ_ENABLE:
      wr32(AMD8111E_INTEN0, 0x88008181);
      wr32(AMD8111E_CMD0, 0x82);
      rd32(AMD8111E_CMD0);
      break;
    case LEGACY_IRQ_FORCE:
      wr32(AMD8111E_CMD0, 0xc0);
      rd32(AMD8111E_CMD0);
      break;
  }
}

constinit legacy_nic_operations amd8111e_operations = {legacy_nic_connect_dummy, amd8111e_poll,
                                                       amd8111e_transmit, amd8111e_irq};

}  // namespace

int amd8111e_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
  nic->irqno = pci->irq;
  uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  uint64_t size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  memset(&amd, 0, sizeof(amd));
  // The window must reach 0x200 bytes because init and stop use offsets up to 0x18e.
  amd.regs = start && size >= 0x200 ? pci_map_memory(pci, start, static_cast<size_t>(size)) : nullptr;
  if (!amd.regs) return 0;
  area = static_cast<amd8111e_area*>(dma_alloc(&pci->dma, &area_map, sizeof(amd8111e_area), 16));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));
  amd.pci = pci;
  amd.nic = nic;
  amd.enabled = 1;
  // This comes before init, which makes the first register accesses and starts DMA.
  pci_enable_device(pci);
  init(nic);
  nic->nic_op = &amd8111e_operations;
  nic->rx_frames = AMD8111E_NUM_RX;
  return 1;
}

void amd8111e_disable(legacy_nic*, void*) {
  // The controller must be stopped before the block is freed, or it could still write received
  // frames into that memory.
  if (amd.regs) stop();
  amd.enabled = 0;
  if (area) dma_free(&area_map, area, sizeof(*area));
  // A null pointer keeps a repeated call from freeing the block twice.
  area = nullptr;
}

// --- PCI binding ---

static void amd8111e_set_drvdata(void* hwdev, void* priv) {
  // The legacy wrapper passes the device as an untyped pointer, so these two helpers restore the
  // PCI type.
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* amd8111e_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}

static int amd8111e_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, amd8111e_set_drvdata, &pci->dev, amd8111e_probe, amd8111e_disable);
}

static void amd8111e_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, amd8111e_get_drvdata, amd8111e_disable);
}

static const pci_device_id amd8111e_ids[] = {
    {"amd8111e", 0x1022, 0x7462, 0},
};

static constinit pci_driver amd8111e_driver = {amd8111e_ids, array_size(amd8111e_ids), 0, 0,
                                               amd8111e_pci_probe, amd8111e_pci_remove};
PCI_DRIVER(amd8111e_driver, ZT_PCI_AMD8111);

}  // namespace zuvo
