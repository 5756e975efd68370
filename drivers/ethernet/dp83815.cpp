// DP83815/DP83820 Ethernet driver.
#include "drivers/ethernet/dp83815.h"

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

// Drives two PCI Ethernet controllers through memory-mapped registers and two four-slot descriptor
// rings; model flags pick the descriptor layout and some register offsets. Probing resets the
// chip, reads the station address from a bit-bashed serial EEPROM and registers the net device,
// and opening builds the rings and starts reception. From then on transmit queues frames, while
// poll reaps finished descriptors in both rings and refills the receive ring. Two free-running
// counters govern each ring: prod counts slots handed to the controller, cons counts slots taken
// back.
constexpr uint32_t RESET_POLLS = 100;
constexpr uint32_t PTSCR_BUSY = 0x4;
constexpr uint32_t CFG_GIGABIT_SPEED = 1u << 30, CFG_MODE_1000 = 1u << 22, CFG_BIT8 = 1u << 8,
                   CFG_BIT11 = 1u << 11, CFG_BIT12 = 1u << 12, CFG_BIT13 = 1u << 13;
constexpr uint32_t TXCFG_VALUE = 0xd0f01020, RXCFG_VALUE = 0x58700010, RFCR_ENABLE = 0xf0000000;
// A receive descriptor goes to the controller with the ownership bit clear and comes back with it
// set. Transmit is the reverse, which is why TX_POSTED includes the bit and this value does not.
constexpr uint32_t RX_POSTED = DP83815_CMDSTS_INTR | DP83815_RX_BUF_LEN;
constexpr uint32_t TX_POSTED = DP83815_CMDSTS_OWN | DP83815_CMDSTS_INTR;
constexpr uint32_t EEPROM_READ_LEN = 64;

// Descriptor layouts within a 32-byte slot.
constexpr size_t D64_LINK = 0, D64_BUF = 8, D_CMDSTS = 16, D32_LINK = 12, D32_BUF = 20,
                 D32_OFFSET = 12;

int dp_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, DP83815_MODULE, disc); }
dp83815_nic* nic_of(net_device* netdev) { return static_cast<dp83815_nic*>(netdev->priv); }
uint32_t rd(dp83815_nic* nic, uint32_t reg) { return readl(nic->regs + reg); }
void wr(dp83815_nic* nic, uint32_t reg, uint32_t v) { writel(v, nic->regs + reg); }
bool wide(const dp83815_nic* nic) { return nic->flags & DP83815_64BIT; }

// The device address of a memory location, 0 when the 32-bit model cannot
// reach it.
uint64_t dp_address(const dp83815_nic* nic, const void* p) {
  if (wide(nic)) return reinterpret_cast<uintptr_t>(p);
  return bus_address(p);
}

// Callers may pass raw counters or i + 1, because the index is reduced here: with four slots,
// index 4 is slot 0 again. The count has to divide 2^32, as 4 does, or the slot sequence would
// jump when a counter wraps to 0.
uint8_t* slot(dp83815_ring* ring, uint32_t i) { return ring->desc + (i % ring->count) * DP83815_SLOT_LEN; }

// The barrier keeps this load from moving ahead of earlier reads, such as poll's read of the
// interrupt status. One offset serves both models because the status word sits at byte 16 in
// either layout.
uint32_t cmdsts(uint8_t* s) {
  rmb();
  return load_le32(s + D_CMDSTS);
}

// --- EEPROM lines on register 0x08 ---

constexpr uint32_t eeprom_lines[] = {0x04, 0x01, 0x02, 0x08};  // clock, data out, data in, select

// This works only while eeprom_bus is embedded by value in dp83815_nic, since the address is found
// by subtracting the member's offset.
dp83815_nic* nic_of_basher(bit_basher* basher) {
  return container_of(basher, dp83815_nic, eeprom_bus.basher);
}

// The value is used as a mask, so it must be all ones to raise a line and 0 to lower it. A plain 1
// would raise only the line with mask 0x01. The read-modify-write leaves the other EEPROM lines as
// they were.
void dp_write_bit(bit_basher* basher, unsigned int line, unsigned long value) {
  if (line >= array_size(eeprom_lines)) return;
  dp83815_nic* nic = nic_of_basher(basher);
  uint32_t mask = eeprom_lines[line];
  wr(nic, DP83815_MEAR, (rd(nic, DP83815_MEAR) & ~mask) | (value & mask));
}

int dp_read_bit(bit_basher* basher, unsigned int line) {
  if (line >= array_size(eeprom_lines)) return 0;
  return (rd(nic_of_basher(basher), DP83815_MEAR) & eeprom_lines[line]) ? 1 : 0;
}

constinit const bit_basher_operations dp_basher_operations = {nullptr, nullptr, dp_write_bit,
                                                             dp_read_bit};

}  // namespace

// --- Controller ---

static int dp83815_reset(dp83815_nic* nic) {
  wr(nic, DP83815_CR, DP83815_CR_RESET);
  uint32_t i = 0;
  for (; i < RESET_POLLS && (rd(nic, DP83815_CR) & DP83815_CR_RESET); i++) mdelay(1);
  // The counter reaches RESET_POLLS only if the bit was still set in all 100 reads, about 100 ms.
  // A bit that clears at the last read ends the loop with i at 99.
  if (i == RESET_POLLS) return dp_err(ZETIMEDOUT, 1);
  wr(nic, DP83815_PTSCR, PTSCR_BUSY);
  for (i = 0; i < RESET_POLLS && (rd(nic, DP83815_PTSCR) & PTSCR_BUSY); i++) mdelay(1);
  if (i == RESET_POLLS) return dp_err(ZETIMEDOUT, 2);
  uint32_t cfg = rd(nic, DP83815_CFG);
  if (wide(nic)) {
    if (!(cfg & CFG_BIT13)) cfg &= ~CFG_BIT12;
    cfg |= CFG_BIT8 | CFG_BIT11;
  }
  wr(nic, DP83815_CFG, cfg);
  nic->cfg = ~cfg;  // the next link check reports
  return 0;
}

static void dp83815_check_link(net_device* netdev) {
  dp83815_nic* nic = nic_of(netdev);
  uint32_t cfg = rd(nic, DP83815_CFG);
  // A change in any configuration bit gets past this test, not just the link bit, so the same link
  // state may be reported more than once.
  if (cfg == nic->cfg) return;
  if (nic->flags & DP83815_GIGABIT_LINK) {
    // The mode bit is set to the inverse of the speed bit: bit 30 set gives bit 22 clear, and bit
    // 30 clear gives bit 22 set. The adjusted value is also the one cached below, so the next poll
    // compares with what was written.
    cfg = (cfg & ~CFG_MODE_1000) | ((cfg & CFG_GIGABIT_SPEED) ? 0 : CFG_MODE_1000);
    wr(nic, DP83815_CFG, cfg);
  }
  nic->cfg = cfg;
  if (cfg & DP83815_CFG_LINK)
    net_device_link_error(netdev, 0);
  else
    net_device_link_down(netdev);
}

static void dp83815_destroy_ring(dp83815_nic* nic, dp83815_ring* ring) {
  // The controller's pointer is cleared before the memory is freed, so it no longer refers to a
  // block the heap may hand out again.
  wr(nic, ring->reg, 0);
  if (wide(nic)) wr(nic, ring->reg + 4, 0);
  if (ring->desc) heap_free_block(ring->desc, ring->count * DP83815_SLOT_LEN);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

static int dp83815_create_ring(dp83815_nic* nic, dp83815_ring* ring) {
  size_t len = ring->count * DP83815_SLOT_LEN;
  ring->desc = static_cast<uint8_t*>(heap_alloc_block(len, len, 0));
  if (!ring->desc) return dp_err(ZENOMEM, 1);
  if (!dp_address(nic, ring->desc)) {
    heap_free_block(ring->desc, len);
    ring->desc = nullptr;
    return dp_err(ZENOTSUP, 1);
  }
  memset(ring->desc, 0, len);
  // The descriptors form a closed loop, as slot(4) is slot 0. The 32-bit layout starts 12 bytes
  // into its slot, so its links carry that offset: with the ring at 0x1000, slot 0 links to
  // 0x102c, slot 3 links back to 0x100c, and the pointer register gets 0x100c too.
  for (uint32_t i = 0; i < ring->count; i++) {
    uint8_t* s = slot(ring, i);
    uint64_t next = dp_address(nic, slot(ring, i + 1));
    if (wide(nic))
      store_le64(s + D64_LINK, next);
    else
      store_le32(s + D32_LINK, static_cast<uint32_t>(next + D32_OFFSET));
  }
  uint64_t first = dp_address(nic, ring->desc) + (wide(nic) ? 0 : D32_OFFSET);
  wr(nic, ring->reg, static_cast<uint32_t>(first));
  if (wide(nic)) wr(nic, ring->reg + 4, static_cast<uint32_t>(first >> 32));
  ring->prod = ring->cons = 0;
  return 0;
}

static void set_buffer(dp83815_nic* nic, uint8_t* s, uint64_t address) {
  if (wide(nic))
    store_le64(s + D64_BUF, address);
  else
    store_le32(s + D32_BUF, static_cast<uint32_t>(address));
}

// Fills free slots until four are posted or a buffer cannot be had. Running out of memory is not
// an error here: the ring stays partly filled, and a later poll that finds interrupt status tries
// again.
static void dp83815_refill_rx(net_device* netdev) {
  dp83815_nic* nic = nic_of(netdev);
  dp83815_ring* rx = &nic->rx;
  // The unsigned difference is the number of posted slots and stays right when prod has wrapped
  // and cons has not.
  while (rx->prod - rx->cons <= DP83815_RING_LEN - 1) {
    io_buffer* iobuf = io_buffer_alloc(DP83815_RX_BUF_LEN);
    if (!iobuf) return;
    uint64_t address = dp_address(nic, iobuf->data);
    if (!address) {
      net_device_receive_error(netdev, iobuf, dp_err(ZENOTSUP, 2));
      return;
    }
    uint32_t i = rx->prod++ % rx->count;
    uint8_t* s = slot(rx, i);
    set_buffer(nic, s, address);
    // The buffer address must be visible before the status word that gives the slot away, or the
    // controller could fetch a stale address. The second barrier does the same for the status word
    // and the register write that starts the receiver.
    wmb();
    store_le32(s + D_CMDSTS, RX_POSTED);
    wmb();
    nic->rx_iobuf[i] = iobuf;
    wr(nic, DP83815_CR, DP83815_CR_RXE);
  }
}

// --- Net device operations ---

static int dp83815_open(net_device* netdev) {
  dp83815_nic* nic = nic_of(netdev);
  for (uint32_t i = 0; i < 3; i++) {
    // The low ten bits select the filter offset, 0, 2 and 4 in turn, and the data register then
    // takes two address bytes. An address starting 52:54 is written as 0x35452 in the first round.
    wr(nic, DP83815_RFCR, (rd(nic, DP83815_RFCR) & 0xfffffc00) | 2 * i);
    wr(nic, DP83815_RFDR, load_le16(netdev->ll_addr + 2 * i) | 0x30000);
  }
  int rc = dp83815_create_ring(nic, &nic->tx);
  if (rc) return rc;
  wr(nic, wide(nic) ? DP83815_TXCFG + 4 : DP83815_TXCFG, TXCFG_VALUE);
  rc = dp83815_create_ring(nic, &nic->rx);
  if (rc) {
    dp83815_destroy_ring(nic, &nic->tx);
    return rc;
  }
  // Receive descriptors the refill has not filled stay the driver's: a
  // zeroed one would offer the controller a buffer at address 0.
  for (uint32_t i = 0; i < nic->rx.count; i++)
    store_le32(slot(&nic->rx, i) + D_CMDSTS, DP83815_CMDSTS_OWN);
  wr(nic, wide(nic) ? DP83815_RXCFG + 4 : DP83815_RXCFG, RXCFG_VALUE);
  // This replaces the whole register, offset bits included, so it comes after the station address
  // has been loaded.
  wr(nic, DP83815_RFCR, RFCR_ENABLE);
  dp83815_refill_rx(netdev);
  // This chooses the interrupt sources; dp83815_irq separately decides whether they are let
  // through.
  wr(nic, DP83815_IMR, DP83815_ISR_TX | DP83815_ISR_RX);
  dp83815_check_link(netdev);
  return 0;
}

static void dp83815_close(net_device* netdev) {
  dp83815_nic* nic = nic_of(netdev);
  wr(nic, DP83815_IMR, 0);
  // The controller is disabled before its receive buffers and rings are freed, since it could
  // otherwise still write into them.
  wr(nic, DP83815_CR, DP83815_CR_DISABLE);
  for (io_buffer*& iobuf : nic->rx_iobuf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  dp83815_destroy_ring(nic, &nic->rx);
  dp83815_destroy_ring(nic, &nic->tx);
}

static int dp83815_transmit(net_device* netdev, io_buffer* iobuf) {
  dp83815_nic* nic = nic_of(netdev);
  dp83815_ring* tx = &nic->tx;
  uint64_t address = dp_address(nic, iobuf->data);
  if (!address) return dp_err(ZENOTSUP, 3);
  // All the refusals come before prod moves, so a rejected frame leaves the ring untouched. Four
  // outstanding frames fill it.
  if (tx->prod - tx->cons >= DP83815_RING_LEN) return dp_err(ZENOBUFS, 1);
  size_t len = io_buffer_length(iobuf);
  // A length the size field cannot hold would go out cut short.
  if (len > DP83815_CMDSTS_SIZE) return dp_err(ZEMSGSIZE, 1);
  uint8_t* s = slot(tx, tx->prod++);
  set_buffer(nic, s, address);
  wmb();
  // Writing the ownership bit hands the slot over, so it follows the buffer address. A 1514-byte
  // frame is posted as 0xa00005ea.
  store_le32(s + D_CMDSTS, static_cast<uint32_t>(len) | TX_POSTED);
  wmb();
  wr(nic, DP83815_CR, DP83815_CR_TXE);
  return 0;
}

static void dp83815_poll(net_device* netdev) {
  dp83815_nic* nic = nic_of(netdev);
  dp83815_check_link(netdev);
  // The status is read once and both rings are served from that copy. With no bit set, poll ends
  // here without refilling.
  uint32_t s = rd(nic, DP83815_ISR);
  if (!s) return;

  dp83815_ring* tx = &nic->tx;
  if (s & DP83815_ISR_TX) {
    while (tx->cons != tx->prod) {
      uint32_t st = cmdsts(slot(tx, tx->cons));
      // A slot still owned by the controller ends the scan, because completions are reported
      // strictly in ring order.
      if (st & DP83815_CMDSTS_OWN) break;
      net_device_transmit_complete_next_error(netdev, (st & DP83815_CMDSTS_OK) ? 0 : dp_err(ZEIO, 1));
      tx->cons++;
    }
  }

  dp83815_ring* rx = &nic->rx;
  if (s & DP83815_ISR_RX) {
    while (rx->cons != rx->prod) {
      uint8_t* d = slot(rx, rx->cons);
      uint32_t st = cmdsts(d);
      if (!(st & DP83815_CMDSTS_OWN)) break;
      uint32_t i = rx->cons++ % rx->count;
      io_buffer* iobuf = nic->rx_iobuf[i];
      // The slot gives up its pointer before the buffer is passed on, so dp83815_close cannot free
      // a buffer that now belongs to the network stack.
      nic->rx_iobuf[i] = nullptr;
      // The length comes from the controller and holds the frame check
      // sequence: never past the buffer, never shorter than the sequence.
      size_t len = st & DP83815_CMDSTS_SIZE;
      if (!(st & DP83815_CMDSTS_OK)) {
        net_device_receive_error(netdev, iobuf, dp_err(ZEIO, 2));
      } else if (len < DP83815_FCS_LEN || len - DP83815_FCS_LEN > io_buffer_tailroom(iobuf)) {
        net_device_receive_error(netdev, iobuf, dp_err(ZEINVAL, 1));
      } else {
        // A reported size of 1518 yields a 1514-byte frame. The test for a size under four comes
        // first above, so the subtraction cannot wrap.
        io_buffer_put(iobuf, len - DP83815_FCS_LEN);
        net_device_receive(netdev, iobuf);
      }
    }
  }
  dp83815_refill_rx(netdev);
}

static void dp83815_irq(net_device* netdev, int enable) {
  wr(nic_of(netdev), DP83815_IER, enable ? 1 : 0);
}

static constinit const net_device_operations dp83815_operations = {
    dp83815_open, dp83815_close, dp83815_transmit, dp83815_poll, dp83815_irq};

// --- Probe and remove ---

static void dp83815_mac_address(dp83815_nic* nic, const uint8_t* ee, uint8_t* mac) {
  // The shifted layout has each address word straddling two EEPROM words: with word 6 at 0x8000
  // and word 7 at 0x1234, the first is 0x2468 | 1 = 0x2469, stored as bytes 69 24. The other
  // layout keeps whole words in reverse order, 12 down to 10.
  auto word = [ee](unsigned int n) { return load_le16(ee + 2 * n); };
  for (unsigned int i = 0; i < 3; i++) {
    uint16_t w = (nic->flags & DP83815_MAC_SHIFTED)
                     ? static_cast<uint16_t>(word(7 + i) << 1 | word(6 + i) >> 15)
                     : word(12 - i);
    store_le16(mac + 2 * i, w);
  }
}

int dp83815_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(dp83815_nic));
  if (!netdev) return dp_err(ZENOMEM, 2);
  netdev->op = &dp83815_operations;
  netdev->rx_frames_held = DP83815_RING_LEN;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  dp83815_nic* nic = nic_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->flags = static_cast<uint32_t>(pci->id->driver_data);
  nic->tx = {nullptr, 0, 0, DP83815_RING_LEN, DP83815_TXDP};
  nic->rx = {nullptr, 0, 0, DP83815_RING_LEN, DP83815_RXDP};
  pci_enable_device(pci);
  nic->regs = pci->membase ? static_cast<uint8_t*>(pci_map_memory(pci, pci->membase, DP83815_WINDOW))
                           : nullptr;
  // The reset also prepares nic->cfg, so the link check at the end of the probe sees a change and
  // reports the initial state.
  int rc = nic->regs ? dp83815_reset(nic) : dp_err(ZENODEV, 1);
  if (rc == 0) {
    spi_bit_basher_init(&nic->eeprom_bus);
    nic->eeprom_bus.bus.mode = SPI_MODE_SSPOL;
    nic->eeprom_bus.basher.op = &dp_basher_operations;
    nic->eeprom_bus.endianness =
        (nic->flags & DP83815_EEPROM_LSB_FIRST) ? SPI_BIT_LITTLE_ENDIAN : SPI_BIT_BIG_ENDIAN;
    nic->eeprom.nvs = {1, 16, 1, threewire_read, threewire_write};
    nic->eeprom.bus = &nic->eeprom_bus.bus;
    nic->eeprom.command_len = 3;
    nic->eeprom.address_len = 6;
    // 64 bytes are 32 words, and the highest one the address decoding uses is word 12.
    uint8_t ee[EEPROM_READ_LEN];
    rc = nvs_read(&nic->eeprom.nvs, 0, ee, sizeof(ee));
    if (rc == 0) {
      dp83815_mac_address(nic, ee, netdev->hw_addr);
      rc = net_device_register(netdev);
    }
    if (rc) dp83815_reset(nic);
  }
  if (rc) {
    // The operations are swapped for the null set before the reference is dropped, so anyone still
    // holding the device no longer calls into this driver.
    netdev->op = &net_device_null_operations;
    net_device_release(netdev);
    return rc;
  }
  dp83815_check_link(netdev);
  return 0;
}

// Unregistering comes first, while the driver's operations are still in place, and only then is
// the hardware reset and the device released.
void dp83815_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  dp83815_reset(nic_of(netdev));
  netdev->op = &net_device_null_operations;
  net_device_release(netdev);
}

// The flags reach the probe as driver data. Without the first two, the second entry reads its
// EEPROM most significant bit first and takes the unshifted address words.
static const pci_device_id dp83815_ids[] = {
    {"dp83815", 0x100b, 0x0020, DP83815_EEPROM_LSB_FIRST | DP83815_MAC_SHIFTED},
    {"dp83820", 0x100b, 0x0022, DP83815_64BIT | DP83815_GIGABIT_LINK},
};

static constinit pci_driver dp83815_driver = {dp83815_ids, array_size(dp83815_ids), 0, 0,
                                              dp83815_probe, dp83815_remove};
PCI_DRIVER(dp83815_driver, ZT_PCI_DP83815);

}  // namespace zuvo
