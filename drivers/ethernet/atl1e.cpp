// atl1e gigabit Ethernet driver.
#include "drivers/ethernet/atl1e.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Moves Ethernet frames between the net device layer and a memory-mapped controller, and follows
// the link through its PHY. Probing maps the registers, resets the controller, reads the station
// address and registers the device; opening lays out the rings and then configures the controller,
// which needs their bus addresses. Transmit fills a descriptor and advances the producer index,
// while the poll reads the interrupt status and completes sends, delivers frames or handles a link
// event. Ring indices, page offsets and the sequence count live in the adapter and must agree with
// the controller, so a fatal error resets both sides together.
constexpr size_t ATL1E_BAR_SIZE = 0x2000;
// These count rounds, and the delay sits in the loop that uses each: 10 rounds of 2 us for MDIO,
// 10 of 1 ms for reset, 100 of 10 ms (one second) for the EEPROM and 25 of 1 ms for the PHY reset.
constexpr uint32_t MDIO_POLLS = 10;
constexpr uint32_t RESET_POLLS = 10;
constexpr uint32_t EEPROM_POLLS = 100;
constexpr uint32_t COMMIT_POLLS = 25;
// Indexed by hw->dma_read, which starts at 3 and is only ever lowered, so 1024 is the largest
// entry picked.
constexpr uint16_t TX_SIZES[] = {128, 256, 512, 1024, 2048, 4096};

// Transmit packet descriptor fields.
constexpr size_t TPD_ADDR = 0, TPD_LEN = 8, TPD_FLAGS = 12;
constexpr uint32_t TPD_LEN_MASK = 0x3fff, TPD_EOP = 1;

// Receive status header fields.
constexpr size_t RRS_SEQ = 0, RRS_LEN = 6, RRS_ERR = 9, RRS_ERR_KIND = 10;
constexpr uint16_t RRS_LEN_MASK = 0x3fff;
constexpr uint8_t RRS_ERR_SUMMARY = 0x02, RRS_ERR_KINDS = 0x27;

// PHY registers and bits.
constexpr uint32_t PHY_BMCR = 0, PHY_BMSR = 1, PHY_ADVERTISE = 4, PHY_GBCR = 9, PHY_INT_ENABLE = 0x12,
                   PHY_INT_STATUS = 0x13, PHY_STATUS = 0x11, PHY_DBG_ADDR = 0x1d,
                   PHY_DBG_DATA = 0x1e;
constexpr uint16_t BMCR_RESET_ANEG = 0x9200, BMSR_LINK = 0x0004, STATUS_RESOLVED = 0x0800,
                   STATUS_FULL = 0x2000, ADVERTISE_ALL = 0xde0, GBCR_1000FULL = 0x200,
                   INT_LINK = 0xc00;
// SPEED_UNKNOWN equals no speed the PHY can report, so the next resolved link always differs from
// it and gets reported.
constexpr uint16_t SPEED_UNKNOWN = 0xffff, DUPLEX_HALF = 1, DUPLEX_FULL = 2;

// disc tells apart failures that share a base code: ZEIO with 1 is an MDIO timeout, ZEIO with 5 a
// reset that did not go idle.
int atl1e_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, ATL1E_MODULE, disc); }

atl1e_adapter* adapter_of(net_device* netdev) { return static_cast<atl1e_adapter*>(netdev->priv); }

uint32_t rd32(atl1e_hw* hw, uint32_t reg) { return readl(hw->regs + reg); }
uint16_t rd16(atl1e_hw* hw, uint32_t reg) { return readw(hw->regs + reg); }
void wr32(atl1e_hw* hw, uint32_t reg, uint32_t v) { writel(v, hw->regs + reg); }
void wr16(atl1e_hw* hw, uint32_t reg, uint16_t v) { writew(v, hw->regs + reg); }
void wr8(atl1e_hw* hw, uint32_t reg, uint8_t v) { writeb(v, hw->regs + reg); }

// A word the controller writes in memory, read afresh.
uint32_t shared32(const uint32_t* p) {
  // Orders this load after the reads made before it, so the word is not taken from an earlier
  // moment than they were.
  rmb();
  return load_le32(p);
}

}  // namespace

// --- PHY ---

static int mdio_wait(atl1e_hw* hw, uint32_t* value) {
  for (uint32_t i = 0; i < MDIO_POLLS; i++) {
    udelay(2);
    uint32_t v = rd32(hw, ATL1E_MDIO);
    // ATL1E_MDIO_BUSY covers two bits, and one of them, 0x800000, is also set in the read and
    // write commands. A command therefore counts as pending from the moment it is written until
    // the controller clears both bits.
    if (!(v & ATL1E_MDIO_BUSY)) {
      if (value) *value = v;
      return 0;
    }
  }
  return atl1e_err(ZEIO, 1);
}

// On a timeout *value is left as it was, so callers preset it. The result is the low 16 bits of
// the same register that took the command.
int atl1e_read_phy_reg(atl1e_hw* hw, uint32_t reg, uint16_t* value) {
  wr32(hw, ATL1E_MDIO, (reg & 0x1f) << 16 | ATL1E_MDIO_READ);
  mb();
  uint32_t v = 0;
  int rc = mdio_wait(hw, &v);
  if (rc == 0) *value = static_cast<uint16_t>(v);
  return rc;
}

int atl1e_write_phy_reg(atl1e_hw* hw, uint32_t reg, uint16_t value) {
  // Register number, data and command share one word: writing 0xde0 to register 4 gives 0x40000 |
  // 0xde0 | 0xc00000 = 0xc40de0.
  wr32(hw, ATL1E_MDIO, (reg & 0x1f) << 16 | value | ATL1E_MDIO_WRITE);
  mb();
  return mdio_wait(hw, nullptr);
}

// Type 1 still gets the gigabit control register written, but with 0; only type 2 skips it.
static bool has_gbit_control(const atl1e_hw* hw) { return hw->type != 2; }

// The abilities are written before the restart because negotiation offers what these registers
// hold when it begins.
static int atl1e_restart_autoneg(atl1e_hw* hw) {
  int rc = atl1e_write_phy_reg(hw, PHY_ADVERTISE, hw->advertise);
  if (rc == 0 && has_gbit_control(hw)) rc = atl1e_write_phy_reg(hw, PHY_GBCR, hw->gbit_control);
  if (rc == 0) rc = atl1e_write_phy_reg(hw, PHY_BMCR, BMCR_RESET_ANEG);
  return rc;
}

// The full bring-up runs until it has succeeded once. phy_configured is set only at the very end,
// so a failure part way makes the next atl1e_configure go through it again.
static int atl1e_phy_init(atl1e_hw* hw) {
  if (hw->phy_configured) {
    if (!hw->reautoneg) return 0;
    // One restart for each atl1e_down; other calls on a configured PHY leave the link alone.
    hw->reautoneg = 0;
    return atl1e_restart_autoneg(hw);
  }
  wr16(hw, ATL1E_PHY_CONTROL, 0x3c00);
  mdelay(2);
  wr16(hw, ATL1E_PHY_CONTROL, 0x3c01);
  mdelay(2);

  static constexpr uint16_t debug_writes[][2] = {
      {0xb, 0xbc00}, {0, 0x2ef}, {0x12, 0x4c04}, {4, 0x8bbb}, {5, 0x2c46}};
  int rc = 0;
  // Debug registers are reached indirectly: the first write selects one and the second fills it,
  // so the two must stay paired and in this order.
  for (const auto& w : debug_writes) {
    if ((rc = atl1e_write_phy_reg(hw, PHY_DBG_ADDR, w[0])) != 0) return rc;
    if ((rc = atl1e_write_phy_reg(hw, PHY_DBG_DATA, w[1])) != 0) return rc;
  }
  mdelay(1);
  if ((rc = atl1e_write_phy_reg(hw, PHY_INT_ENABLE, INT_LINK)) != 0) return rc;

  // A zero advertise marks abilities not chosen yet. Type 0 offers 1000 Mb/s full duplex on top of
  // ADVERTISE_ALL, the other types do not.
  if (hw->advertise == 0) {
    hw->advertise = ADVERTISE_ALL;
    hw->gbit_control = hw->type == 0 ? GBCR_1000FULL : 0;
    if ((rc = atl1e_write_phy_reg(hw, PHY_ADVERTISE, hw->advertise)) != 0) return rc;
    if (has_gbit_control(hw) && (rc = atl1e_write_phy_reg(hw, PHY_GBCR, hw->gbit_control)) != 0)
      return rc;
  }

  // The PHY resets itself on this write and may hold the bus meanwhile.
  if (atl1e_write_phy_reg(hw, PHY_BMCR, BMCR_RESET_ANEG) != 0) {
    // mdio_wait has already given up after some 20 us; this allows up to 25 ms more for the busy
    // bits to clear before the PHY counts as failed.
    uint32_t i = 0;
    for (; i < COMMIT_POLLS; i++) {
      mdelay(1);
      if (!(rd32(hw, ATL1E_MDIO) & ATL1E_MDIO_BUSY)) break;
    }
    if (i == COMMIT_POLLS) return atl1e_err(ZEIO, 2);
  }
  hw->phy_configured = 1;
  return 0;
}

// Both outputs are set on success only. A status of 0xa800 has the resolved bit 0x0800, 2 in its
// top two bits and the duplex bit 0x2000, so it yields 1000 and DUPLEX_FULL.
static int atl1e_get_speed_and_duplex(atl1e_hw* hw, uint16_t* speed, uint16_t* duplex) {
  uint16_t v = 0;
  int rc = atl1e_read_phy_reg(hw, PHY_STATUS, &v);
  if (rc) return rc;
  if (!(v & STATUS_RESOLVED)) return atl1e_err(ZEIO, 3);
  switch (v >> 14) {
    case 0: *speed = 10; break;
    case 1: *speed = 100; break;
    case 2: *speed = 1000; break;
    default: return atl1e_err(ZEIO, 4);
  }
  *duplex = (v & STATUS_FULL) ? DUPLEX_FULL : DUPLEX_HALF;
  return 0;
}

// --- Controller ---

static int atl1e_reset_hw(atl1e_hw* hw) {
  pci_device* pci = hw->adapter->pci;
  uint16_t cmd = 0;
  pci_read_config_word(pci, 0x04, &cmd);
  // I/O, memory and bus-master access must be on before the registers are used; config space is
  // written only when one of them is missing.
  if ((cmd & 7) != 7) pci_write_config_word(pci, 0x04, static_cast<uint16_t>(cmd | 7));
  wr32(hw, ATL1E_CONTROL, ATL1E_CONTROL_RESET);
  mb();
  mdelay(1);
  for (uint32_t i = 0; i < RESET_POLLS; i++) {
    // The reset is finished when the idle register reads 0. A nonzero value means some part is
    // still busy, and configuring it then could be lost.
    if (rd32(hw, ATL1E_IDLE) == 0) return 0;
    mdelay(1);
  }
  return atl1e_err(ZEIO, 5);
}

static int atl1e_read_mac_addr(atl1e_hw* hw) {
  uint32_t spi = rd32(hw, ATL1E_SPI_CTRL);
  if (spi & (1u << 13)) wr32(hw, ATL1E_SPI_CTRL, spi & ~(1u << 13));
  // With no EEPROM there is nothing to load, and the address registers are read as they stand.
  if ((rd16(hw, ATL1E_EEPROM_PRESENT) >> 8) != 0x6c) {
    // Setting 0x800 starts the load and the controller clears it when done, so the loop waits for
    // the bit to drop before the address registers are read.
    wr32(hw, ATL1E_TWSI_CTRL, rd32(hw, ATL1E_TWSI_CTRL) | 0x800);
    uint32_t i = 0;
    for (; i < EEPROM_POLLS; i++) {
      mdelay(10);
      if (!(rd32(hw, ATL1E_TWSI_CTRL) & 0x800)) break;
    }
    if (i == EEPROM_POLLS) return atl1e_err(ZEIO, 6);
  }
  uint8_t low[4];
  // The high register holds the first two bytes and the low one the other four, most significant
  // first: 00:11:22:33:44:55 is 0x0011 and 0x22334455.
  store_be32(low, rd32(hw, ATL1E_MAC_LOW));
  uint32_t high = rd32(hw, ATL1E_MAC_HIGH);
  hw->perm_mac[0] = static_cast<uint8_t>(high >> 8);
  hw->perm_mac[1] = static_cast<uint8_t>(high);
  memcpy(hw->perm_mac + 2, low, 4);
  memcpy(hw->mac, hw->perm_mac, ETH_ALEN);
  return 0;
}

// Packs hw->mac the way atl1e_read_mac_addr unpacks it, so the two must change together.
static void atl1e_write_mac_addr(atl1e_hw* hw) {
  wr32(hw, ATL1E_MAC_LOW, load_be32(hw->mac + 2));
  wr32(hw, ATL1E_MAC_HIGH, static_cast<uint32_t>(hw->mac[0]) << 8 | hw->mac[1]);
}

// Starts a reset controller on rings already laid out, for open and again for each atl1e_reinit.
// It ends with IMR at 0, so interrupts stay off until atl1e_irq enables them.
static int atl1e_configure(atl1e_adapter* a) {
  atl1e_hw* hw = &a->hw;
  wr32(hw, ATL1E_PHY_MISC, rd32(hw, ATL1E_PHY_MISC) | 0x8000);
  wr32(hw, ATL1E_HASH_0, 0);
  wr32(hw, ATL1E_HASH_1, 0);
  if (atl1e_phy_init(hw) != 0) return atl1e_err(ZEIO, 7);

  // After a reset the controller starts at descriptor 0, page 0 and sequence 0, and the driver
  // must match. The write-back words need clearing here because atl1e_down wipes the pages but not
  // these counts; a leftover one would make atl1e_clean_rx walk an empty page.
  a->next_to_use = a->next_to_clean = 0;
  a->current_page = 0;
  a->expected_seq = 0;
  for (atl1e_rx_page& page : a->rx_page) {
    page.read_offset = 0;
    store_le32(page.wb, 0);
  }

  // The net device's address may have changed since the last set-up, so it is taken over afresh
  // each time.
  memcpy(hw->mac, a->netdev->ll_addr, ETH_ALEN);
  wr32(hw, ATL1E_ISR, 0xffffffff);
  atl1e_write_mac_addr(hw);

  wr32(hw, ATL1E_HASH_0, 0);
  wr32(hw, ATL1E_HASH_1, 0);
  wr32(hw, ATL1E_WOL, 0);
  // Ring addresses are 32-bit, so the upper half is 0.
  wr32(hw, ATL1E_DESC_HIGH, 0);
  wr32(hw, ATL1E_TX_RING, a->tx_ring_dma);
  wr32(hw, ATL1E_TX_RING_LEN, a->tx_count);
  wr32(hw, ATL1E_TX_WB, a->tx_wb_dma);
  wr32(hw, ATL1E_DESC_HIGH, 0);
  wr32(hw, ATL1E_RX_PAGE0, a->rx_page[0].dma);
  wr32(hw, ATL1E_RX_PAGE0_WB, a->rx_page[0].wb_dma);
  // The valid byte gives a page to the controller; atl1e_clean_rx sets it again once it has
  // emptied the page.
  wr8(hw, ATL1E_RX_PAGE0_VALID, 1);
  wr32(hw, ATL1E_RX_PAGE1, a->rx_page[1].dma);
  wr32(hw, ATL1E_RX_PAGE1_WB, a->rx_page[1].wb_dma);
  wr8(hw, ATL1E_RX_PAGE1_VALID, 1);
  // The controller is told the nominal length, not the larger real_page_size. The difference takes
  // the tail of a frame that starts just before the end.
  wr32(hw, ATL1E_RX_PAGE_LEN, a->rx_page_size);
  wr32(hw, ATL1E_LOAD_PTR, 1);

  wr16(hw, ATL1E_IPG_A, 0x64);
  wr16(hw, ATL1E_IPG_B, 0x64);
  wr32(hw, ATL1E_CONTROL, ATL1E_CONTROL_CONFIG);
  wr16(hw, ATL1E_IMT_CTRL, 1);
  wr16(hw, ATL1E_IMT_INIT, 0x10);
  wr16(hw, ATL1E_IMT_RX, 4);
  wr16(hw, ATL1E_IMT_TX, 0x85);
  wr16(hw, ATL1E_LED_TIMER, 0xc350);
  wr32(hw, ATL1E_MAX_FRAME, 0x5f2);
  if (hw->type != 2) wr32(hw, ATL1E_TXQ_THRESH, 0xbf);

  // Both fields are size codes capped at what the device allows. A read limit of 2 lowers dma_read
  // from 3 to 2 and the burst from 1024 to 512. Since values only go down, running this again
  // changes nothing.
  uint32_t caps = rd32(hw, ATL1E_DMA_CAPS);
  uint32_t max_write = (caps >> 5) & 7, max_read = (caps >> 12) & 7;
  if (max_write < hw->dma_write) hw->dma_write = max_write;
  if (max_read < hw->dma_read) hw->dma_read = max_read;
  if (hw->type != 2 && hw->dma_read < array_size(TX_SIZES))
    wr16(hw, ATL1E_TXQ_BURST, TX_SIZES[hw->dma_read]);
  wr16(hw, ATL1E_TXQ_CTRL, 0x65);
  if (hw->type != 2) {
    wr32(hw, ATL1E_RXQ_JUMBO, 0x8bf);
    uint32_t f = rd32(hw, ATL1E_SRAM_RXF);
    // Two 12-bit thresholds at one fifth and four fifths of the receive FIFO size: 1000 gives 200
    // and 800, stored as 0xc80320.
    wr32(hw, ATL1E_RXQ_FLOW, (((f / 5) << 16) & 0xfff0000) | ((4 * f / 5) & 0xfff));
  }

  wr32(hw, ATL1E_SMB_TIMER, 0);
  wr32(hw, ATL1E_TX_JUMBO, 0);
  wr32(hw, ATL1E_RXQ_CTRL, 0xc0000000);
  // The write code goes to bits 7-9 and the read code to bits 4-6; with both at 3 the word is
  // 0x247db4.
  wr32(hw, ATL1E_DMA_CTRL,
       0x247c04 | ((hw->dma_write << 7) & 0x380) | ((hw->dma_read << 4) & 0x70));
  wr32(hw, ATL1E_SMB_STAT, 0x30d40);

  // Earlier causes were acknowledged at the start, so this bit can only come from the set-up just
  // done.
  if (rd32(hw, ATL1E_ISR) & ATL1E_ISR_FATAL_CONFIG) return atl1e_err(ZEIO, 8);
  // Acknowledges every bit but ATL1E_ISR_HOLD, which the 0xffffffff written earlier had set.
  wr32(hw, ATL1E_ISR, 0x7fffffff);
  wr32(hw, ATL1E_IMR, 0);
  // Reading a register pushes the posted writes out to the device before it is enabled.
  rd32(hw, 0);
  // Comes last: from here on the controller may write to the pages, so addresses, counts and valid
  // bytes must already be in place.
  wr32(hw, ATL1E_CONTROL, rd32(hw, ATL1E_CONTROL) | ATL1E_CONTROL_ENABLE);
  return 0;
}

// Buffers still in the ring were not sent (the controller was reset), so
// they complete with an error rather than as sent. The link is reported
// down here, so the next set-up restarts autonegotiation: its link
// interrupt is what reports the link up again.
static void atl1e_down(atl1e_adapter* a) {
  // Reset before anything is handed back or cleared, since a running controller could still read
  // those buffers and write those pages.
  atl1e_reset_hw(&a->hw);
  a->hw.reautoneg = 1;
  mdelay(1);
  net_device_link_down(a->netdev);
  // Without this, a link that comes back at the old speed would look unchanged to atl1e_link_event
  // and not be reported up.
  a->speed = a->duplex = SPEED_UNKNOWN;
  if (a->tx_buffers) {
    for (uint16_t i = 0; i < a->tx_count; i++) {
      atl1e_tx_buffer& b = a->tx_buffers[i];
      if (b.iobuf) net_device_transmit_complete_error(a->netdev, b.iobuf, atl1e_err(ZECANCELED, 1));
      b = {};
    }
  }
  if (a->tx_ring) memset(a->tx_ring, 0, a->tx_count * ATL1E_TPD_LEN);
  for (atl1e_rx_page& page : a->rx_page)
    if (page.addr) memset(page.addr, 0, a->real_page_size);
}

// Also cleans up after a partly failed atl1e_setup_rings. The pointers are nulled so that a remove
// after a close does not free the block twice.
static void atl1e_free_rings(atl1e_adapter* a) {
  if (a->ring) heap_free_block(a->ring, a->ring_size);
  heap_free(a->tx_buffers);
  a->ring = nullptr;
  a->tx_buffers = nullptr;
  a->tx_ring = nullptr;
  a->tx_wb = nullptr;
  for (atl1e_rx_page& page : a->rx_page) page = {};
}

// --- Net device operations ---

static uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// Splits one block into transmit ring, two receive pages and three write-back words. With 32
// descriptors and a 32-byte aligned bus address, the ring is at 0, the pages at 512 and 10240, and
// the words at 19968, 19972 and 19976, ending at 19980 of 20021 bytes.
static int atl1e_setup_rings(atl1e_adapter* a) {
  // 8192 + 1553 rounded down to a multiple of 32 is 9728. Frames start on 32-byte steps, the last
  // possible one at 8160, so a 1518-byte frame behind its 16-byte header ends at 9694 and still
  // fits.
  a->real_page_size = (a->rx_page_size + ATL1E_RX_PAGE_SLACK) & ~31u;
  a->ring_size = 2 * (a->real_page_size + 25 + 8 * a->tx_count) + 3;
  a->ring = static_cast<uint8_t*>(heap_alloc_block(a->ring_size, 32, 0));
  if (!a->ring) return atl1e_err(ZENOMEM, 1);
  a->ring_dma = bus_address(a->ring);
  if (!a->ring_dma) return atl1e_err(ZENOMEM, 2);  // the controller takes 32-bit addresses
  memset(a->ring, 0, a->ring_size);
  a->tx_buffers = static_cast<atl1e_tx_buffer*>(heap_zalloc(a->tx_count * sizeof(atl1e_tx_buffer)));
  if (!a->tx_buffers) return atl1e_err(ZENOMEM, 3);

  // Alignment is worked out on the bus address, because that is what the controller sees; the same
  // offset then serves the pointer and the bus address.
  uint32_t offset = align_up(a->ring_dma, 8) - a->ring_dma;
  a->tx_ring = a->ring + offset;
  a->tx_ring_dma = a->ring_dma + offset;
  offset += a->tx_count * ATL1E_TPD_LEN;
  offset = align_up(a->ring_dma + offset, 32) - a->ring_dma;
  for (atl1e_rx_page& page : a->rx_page) {
    page.addr = a->ring + offset;
    page.dma = a->ring_dma + offset;
    offset += a->real_page_size;
  }
  offset = align_up(a->ring_dma + offset, 4) - a->ring_dma;
  a->tx_wb = reinterpret_cast<uint32_t*>(a->ring + offset);
  a->tx_wb_dma = a->ring_dma + offset;
  offset += 4;
  for (atl1e_rx_page& page : a->rx_page) {
    page.wb = reinterpret_cast<uint32_t*>(a->ring + offset);
    page.wb_dma = a->ring_dma + offset;
    offset += 4;
  }
  if (offset > a->ring_size) return atl1e_err(ZEINVAL, 1);
  return 0;
}

// On failure no ring memory stays allocated, so a later open starts from nothing.
static int atl1e_open(net_device* netdev) {
  atl1e_adapter* a = adapter_of(netdev);
  int rc = atl1e_setup_rings(a);
  if (rc) {
    atl1e_free_rings(a);
    return rc;
  }
  rc = atl1e_configure(a);
  if (rc) {
    atl1e_free_rings(a);
    atl1e_reset_hw(&a->hw);
  }
  return rc;
}

static void atl1e_close(net_device* netdev) {
  atl1e_adapter* a = adapter_of(netdev);
  // Must precede the freeing: it stops the controller and hands back the buffers still queued,
  // which are found through tx_buffers.
  atl1e_down(a);
  atl1e_free_rings(a);
}

// Queues one frame in one descriptor. Once 0 is returned the slot holds the buffer until
// atl1e_clean_tx or atl1e_down completes it; on an error the buffer was not taken.
static int atl1e_transmit(net_device* netdev, io_buffer* iobuf) {
  atl1e_adapter* a = adapter_of(netdev);
  if (!net_device_link_ok(netdev)) return atl1e_err(ZEINVAL, 2);
  uint16_t ntc = a->next_to_clean, ntu = a->next_to_use;
  // One slot stays unused so that equal indices can only mean an empty ring. With both at 0 there
  // are 31 free slots; with next_to_use 5 and next_to_clean 6 there are none.
  uint16_t free_slots = static_cast<uint16_t>((ntc > ntu ? ntc : ntc + a->tx_count) - ntu - 1);
  if (free_slots == 0) return atl1e_err(ZEBUSY, 1);
  size_t len = io_buffer_length(iobuf);
  uint32_t dma = bus_address(iobuf->data);
  // A length the descriptor cannot hold would go out cut short.
  if (len > TPD_LEN_MASK) return atl1e_err(ZEMSGSIZE, 1);
  if (!dma) return atl1e_err(ZEINVAL, 3);

  uint16_t slot = ntu;
  a->next_to_use = static_cast<uint16_t>(ntu + 1 == a->tx_count ? 0 : ntu + 1);
  uint8_t* tpd = a->tx_ring + slot * ATL1E_TPD_LEN;
  memset(tpd, 0, ATL1E_TPD_LEN);
  atl1e_tx_buffer& b = a->tx_buffers[slot];
  b.iobuf = iobuf;
  b.length = static_cast<uint16_t>(len);
  b.dma = dma;
  store_le64(tpd + TPD_ADDR, dma);
  store_le32(tpd + TPD_LEN, static_cast<uint32_t>(len) & TPD_LEN_MASK);
  store_le32(tpd + TPD_FLAGS, load_le32(tpd + TPD_FLAGS) | TPD_EOP);
  // The descriptor must be in memory before the producer index tells the controller to fetch it.
  wmb();
  wr32(&a->hw, ATL1E_TX_PRODUCER, a->next_to_use);
  return 0;
}

// Completes descriptors up to the controller's consumer index. An index
// outside the ring is not the controller's to give: nothing is completed.
static void atl1e_clean_tx(atl1e_adapter* a) {
  uint16_t hw_consumer = rd16(&a->hw, ATL1E_TX_CONSUMER);
  if (hw_consumer >= a->tx_count) return;
  // The second test stops at slots never handed over, even when the controller's index lies beyond
  // them.
  while (a->next_to_clean != hw_consumer && a->next_to_clean != a->next_to_use) {
    atl1e_tx_buffer& b = a->tx_buffers[a->next_to_clean];
    b.flags = 0;
    // A status of 0 completes the buffer as sent.
    if (b.iobuf) net_device_transmit_complete_error(a->netdev, b.iobuf, 0);
    b.iobuf = nullptr;
    a->next_to_clean = static_cast<uint16_t>(a->next_to_clean + 1 == a->tx_count ? 0 : a->next_to_clean + 1);
  }
}

// Keeps the ring memory and starts over on it. atl1e_down has to run first, because
// atl1e_configure resets the indices and would otherwise lose the queued buffers.
static void atl1e_reinit(atl1e_adapter* a) {
  atl1e_down(a);
  atl1e_configure(a);
}

// Frames from the current page. Returns false when the controller was
// reset and reconfigured, so the caller stops this poll.
static bool atl1e_clean_rx(atl1e_adapter* a) {
  net_device* netdev = a->netdev;
  for (;;) {
    atl1e_rx_page& page = a->rx_page[a->current_page];
    // Read again for each frame, so frames that arrive during the walk are delivered in the same
    // call.
    uint32_t written = shared32(page.wb);
    if (written <= page.read_offset) return true;
    uint8_t* hdr = page.addr + page.read_offset;
    // Every length and offset the controller reports stays inside the
    // page: a header or frame past what it says it wrote, or past the
    // page, means the pages cannot be walked any further.
    uint32_t len = 0;
    // The order of the tests matters: the count is bounded by the page, then the header by the
    // count, and only then is the length loaded from the header. At offset 0 a length of 64 needs
    // at least 80 bytes written.
    if (written > a->real_page_size || page.read_offset + ATL1E_RX_HEADER_LEN > written ||
        (len = load_le16(hdr + RRS_LEN) & RRS_LEN_MASK) <= ATL1E_FCS_LEN ||
        page.read_offset + ATL1E_RX_HEADER_LEN + len > written) {
      net_device_receive_error(netdev, nullptr, atl1e_err(ZEINVAL, 4));
      atl1e_reinit(a);
      return false;
    }
    uint16_t seq = load_le16(hdr + RRS_SEQ);
    uint16_t expected = a->expected_seq++;
    if (seq != expected) {
      if (!net_device_link_ok(netdev)) {
        atl1e_reinit(a);
        return false;
      }
      return true;
    }
    // A frame is dropped only when the summary bit and one of the listed kinds are both set. The
    // walk still steps over it below.
    if ((hdr[RRS_ERR] & RRS_ERR_SUMMARY) && (hdr[RRS_ERR_KIND] & RRS_ERR_KINDS)) {
      net_device_receive_error(netdev, nullptr, atl1e_err(ZEIO, 9));
    } else if (io_buffer* iobuf = io_buffer_alloc(len - 2)) {
      // Two bytes in front put what follows the 14-byte Ethernet header on a 4-byte boundary. A
      // length of 64 allocates 62 bytes: 2 reserved and 60 copied, without the check sequence.
      // When no buffer can be had, the frame is skipped and the walk goes on.
      io_buffer_reserve(iobuf, 2);
      memcpy(io_buffer_put(iobuf, len - ATL1E_FCS_LEN), hdr + ATL1E_RX_HEADER_LEN, len - ATL1E_FCS_LEN);
      net_device_receive(netdev, iobuf);
    }
    // Frames begin on 32-byte steps: 64 bytes plus the 16-byte header advance the offset by 96.
    page.read_offset += (len + ATL1E_RX_HEADER_LEN + 31) & ~31u;
    if (page.read_offset >= a->rx_page_size) {
      // The count is zeroed before the valid byte is set, because from then on the controller may
      // write it again.
      store_le32(page.wb, 0);
      page.read_offset = 0;
      wr8(&a->hw, a->current_page ? ATL1E_RX_PAGE1_VALID : ATL1E_RX_PAGE0_VALID, 1);
      a->current_page ^= 1;
    }
  }
}

// A link event; the poll ends after it, leaving completions and frames
// for the next one.
static void atl1e_link_event(atl1e_adapter* a) {
  atl1e_hw* hw = &a->hw;
  uint16_t bmsr = 0;
  // The link bit latches a loss until it is read. The first read clears that old state and the
  // second gives the present one.
  atl1e_read_phy_reg(hw, PHY_BMSR, &bmsr);
  if (atl1e_read_phy_reg(hw, PHY_BMSR, &bmsr) != 0) return;
  if (!(bmsr & BMSR_LINK)) {
    if (net_device_link_ok(a->netdev)) {
      wr32(hw, ATL1E_MAC_CTRL, rd32(hw, ATL1E_MAC_CTRL) & ~2u);
      // Makes the next link count as a change even at the same speed and duplex.
      a->speed = SPEED_UNKNOWN;
      net_device_link_down(a->netdev);
    }
    return;
  }
  uint16_t speed = 0, duplex = 0;
  if (atl1e_get_speed_and_duplex(hw, &speed, &duplex) != 0) return;
  if (speed == a->speed && duplex == a->duplex) return;
  a->speed = speed;
  a->duplex = duplex;
  // The MAC is set to the negotiated mode before the link is reported up, since that report lets
  // atl1e_transmit queue frames. 1000 full gives 0x6201cef, 100 half 0x6101ccf.
  wr32(hw, ATL1E_MAC_CTRL, 0x6001ccc | (duplex == DUPLEX_FULL ? 0x23 : 3) |
                               (speed == 1000 ? 0x200000 : 0x100000));
  net_device_link_error(a->netdev, 0);
}

static void atl1e_poll(net_device* netdev) {
  atl1e_adapter* a = adapter_of(netdev);
  atl1e_hw* hw = &a->hw;
  // The bound keeps a steady stream of causes from holding the caller here; what is left waits for
  // the next poll.
  for (unsigned int pass = 0; pass < ATL1E_POLL_PASSES; pass++) {
    uint32_t s = rd32(hw, ATL1E_ISR);
    if (!(s & ATL1E_IMR_ENABLED)) break;
    if (s & ATL1E_ISR_PHY) {
      uint16_t ignored = 0;
      // The value is of no interest; the read itself is what matters. The PHY bit is also part of
      // ATL1E_ISR_LINK, so the pass goes on to atl1e_link_event.
      atl1e_read_phy_reg(hw, PHY_INT_STATUS, &ignored);
    }
    // A pass that ends at a link event leaves the transmit and receive
    // causes standing, so the next poll serves them.
    uint32_t ack = s;
    if (!(s & ATL1E_ISR_FATAL) && (s & ATL1E_ISR_LINK)) ack &= ~(ATL1E_ISR_TX | ATL1E_ISR_RX);
    // Causes are acknowledged before they are served, so one raised meanwhile shows up in the next
    // pass. The hold bit stays set until 0 is written on the way out.
    wr32(hw, ATL1E_ISR, ack | ATL1E_ISR_HOLD);
    // The configuration error counts only while the link is up, the other fatal causes at any
    // time.
    if (((s & ATL1E_ISR_FATAL_CONFIG) && net_device_link_ok(netdev)) || (s & ATL1E_ISR_FATAL)) {
      wr32(hw, ATL1E_ISR, 0);
      wr32(hw, ATL1E_IMR, 0);
      rd32(hw, 0);
      atl1e_reinit(a);
      break;
    }
    if (s & ATL1E_ISR_LINK) {
      atl1e_link_event(a);
      break;
    }
    if (s & ATL1E_ISR_TX) atl1e_clean_tx(a);
    // After a reset inside atl1e_clean_rx the status in s describes the old state, so the loop
    // ends.
    if ((s & ATL1E_ISR_RX) && !atl1e_clean_rx(a)) break;
  }
  wr32(hw, ATL1E_ISR, 0);
}

static void atl1e_irq(net_device* netdev, int enable) {
  atl1e_hw* hw = &adapter_of(netdev)->hw;
  if (enable) {
    wr32(hw, ATL1E_ISR, 0);
    wr32(hw, ATL1E_IMR, ATL1E_IMR_ENABLED);
  } else {
    wr32(hw, ATL1E_IMR, 0);
  }
  // Reads back so that the mask has reached the device when this returns.
  rd32(hw, 0);
}

static constinit const net_device_operations atl1e_operations = {
    atl1e_open, atl1e_close, atl1e_transmit, atl1e_poll, atl1e_irq};

// --- Probe and remove ---

int atl1e_probe(pci_device* pci) {
  pci_enable_device(pci);
  net_device* netdev = ethernet_device_alloc(sizeof(atl1e_adapter));
  if (!netdev) return atl1e_err(ZENOMEM, 4);
  netdev->op = &atl1e_operations;
  // Two pages, each taking full-length frames in 1536-byte slots until it is full.
  netdev->rx_frames_held = 2 * ((ATL1E_RX_PAGE_SIZE + 1535) / 1536);
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  atl1e_adapter* a = adapter_of(netdev);
  memset(a, 0, sizeof(*a));
  a->netdev = netdev;
  a->pci = pci;
  atl1e_hw* hw = &a->hw;
  hw->adapter = a;

  // Stands as the result when the registers cannot be mapped.
  int rc = atl1e_err(ZEIO, 10);
  hw->regs = pci->membase ? static_cast<uint8_t*>(pci_map_memory(pci, pci->membase, ATL1E_BAR_SIZE))
                          : nullptr;
  if (hw->regs) {
    a->tx_count = ATL1E_TX_COUNT;
    a->rx_page_size = ATL1E_RX_PAGE_SIZE;
    uint16_t cmd = 0;
    pci_read_config_word(pci, 0x04, &cmd);
    // Memory access and bus mastering are needed before the first register read below.
    pci_write_config_word(pci, 0x04, static_cast<uint16_t>(cmd | 6));
    pci_write_config_dword(pci, 0x44, 0);
    mdelay(1);

    a->speed = SPEED_UNKNOWN;
    a->duplex = DUPLEX_FULL;
    uint8_t revision = 0;
    // The revision alone settles type 2; below 0xf0 a bit of the master register separates type 0
    // from type 1.
    pci_read_config_byte(pci, 0x08, &revision);
    if (revision > 0xef)
      hw->type = 2;
    else
      hw->type = (rd32(hw, ATL1E_MASTER) & (1u << 17)) ? 0 : 1;
    hw->dma_read = hw->dma_write = 3;

    // The result is not needed here: after a failure phy_configured stays 0 and atl1e_configure
    // tries again on open.
    atl1e_phy_init(hw);
    rc = atl1e_reset_hw(hw);
    if (rc == 0) {
      atl1e_restart_autoneg(hw);
      rc = atl1e_read_mac_addr(hw);
    }
    if (rc == 0) {
      // hw_addr keeps the permanent address, while ll_addr is the one in use, which
      // atl1e_configure programs.
      memcpy(netdev->hw_addr, hw->perm_mac, ETH_ALEN);
      memcpy(netdev->ll_addr, hw->mac, ETH_ALEN);
      rc = net_device_register(netdev);
    }
  }
  if (rc) {
    // The null operations replace the driver's before the release, so whoever still holds the
    // device no longer calls in here.
    netdev->op = &net_device_null_operations;
    net_device_release(netdev);
  }
  return rc;
}

void atl1e_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  atl1e_adapter* a = adapter_of(netdev);
  // Unregistered before the rings go, so the net layer does not start work on freed memory.
  net_device_unregister(netdev);
  atl1e_free_rings(a);
  wr16(&a->hw, ATL1E_PHY_CONTROL, 0x7e81);
  netdev->op = &net_device_null_operations;
  net_device_release(netdev);
}

// Both ids share one probe; the variant is found from the revision and a register, not from the
// id.
static const pci_device_id atl1e_ids[] = {
    {"atl1e_26", 0x1969, 0x1026, 0},
    {"atl1e_66", 0x1969, 0x1066, 0},
};

static constinit pci_driver atl1e_driver = {atl1e_ids, array_size(atl1e_ids), 0, 0, atl1e_probe,
                                            atl1e_remove};
PCI_DRIVER(atl1e_driver, ZT_PCI_ATL1E);

}  // namespace zuvo
