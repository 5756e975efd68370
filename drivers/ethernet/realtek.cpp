// Realtek 8129/8139/8169 driver.
#include "drivers/ethernet/realtek.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives three kinds of chip that probe tells apart by which registers hold a written value. The
// oldest, marked legacy, sends through four-byte register slots and receives into one ring buffer;
// the others use descriptor rings for both directions. Open sets up the memory and the receiver,
// transmit queues a frame, and poll acknowledges the interrupt status and calls the transmit,
// receive and link handlers it names. The prod and cons counters run freely, and their difference
// is the number of entries in flight. The station address comes from the ID registers or from an
// EEPROM read over bit-banged lines.
static int rtl_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, REALTEK_MODULE, disc);
}

static realtek_nic* rtl_of(net_device* netdev) { return static_cast<realtek_nic*>(netdev->priv); }

static uint8_t rd8(realtek_nic* rtl, uint32_t reg) { return readb(io_at(rtl->regs, reg)); }
static uint16_t rd16(realtek_nic* rtl, uint32_t reg) { return readw(io_at(rtl->regs, reg)); }
static uint32_t rd32(realtek_nic* rtl, uint32_t reg) { return readl(io_at(rtl->regs, reg)); }
static void wr8(realtek_nic* rtl, uint32_t reg, uint8_t v) { writeb(v, io_at(rtl->regs, reg)); }
static void wr16(realtek_nic* rtl, uint32_t reg, uint16_t v) { writew(v, io_at(rtl->regs, reg)); }
static void wr32(realtek_nic* rtl, uint32_t reg, uint32_t v) { writel(v, io_at(rtl->regs, reg)); }

// --- EEPROM lines ---

static constexpr uint8_t rtl_ee_lines[] = {RTL_EESK, RTL_EEDI, RTL_EEDO, RTL_EECS};

// The basher sits inside the SPI interface, which is itself a member of the private data, hence
// the nested member name.
static realtek_nic* rtl_of_basher(bit_basher* basher) {
  return container_of(basher, realtek_nic, spibit.basher);
}

// The EEPROM lines can be driven from the register only in this mode; closing writes 0 and leaves
// it again.
static void realtek_spi_open_bit(bit_basher* basher) {
  wr8(rtl_of_basher(basher), RTL_9346CR, RTL_9346CR_EEM_PROGRAM);
}

static void realtek_spi_close_bit(bit_basher* basher) { wr8(rtl_of_basher(basher), RTL_9346CR, 0); }

static void realtek_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long value) {
  // The line number indexes the mask table, so its order has to match the bit-bashing layer's
  // numbering. An unknown line is ignored.
  if (line >= sizeof(rtl_ee_lines)) return;
  realtek_nic* rtl = rtl_of_basher(basher);
  uint8_t mask = rtl_ee_lines[line];
  uint8_t reg = rd8(rtl, RTL_9346CR);
  // Only the named line changes. The value is masked with the line's own bit, so raising a line
  // takes a value with that bit set, such as all ones; a plain 1 would raise only a line at bit 0.
  reg = static_cast<uint8_t>((reg & ~mask) | (value & mask));
  wr8(rtl, RTL_9346CR, reg);
}

static int realtek_spi_read_bit(bit_basher* basher, unsigned int line) {
  if (line >= sizeof(rtl_ee_lines)) return 0;
  // A high line returns its mask bit, not 1; callers may test only for non-zero.
  return rd8(rtl_of_basher(basher), RTL_9346CR) & rtl_ee_lines[line];
}

static constinit const bit_basher_operations realtek_basher_operations = {
    realtek_spi_open_bit, realtek_spi_close_bit, realtek_spi_write_bit, realtek_spi_read_bit};

// --- PHY access (8169 mode) ---

int realtek_mii_read(mdio_bus* bus, unsigned int, unsigned int reg) {
  // The PHY number is ignored: the chip's PHY access register has no field filled from it here.
  realtek_nic* rtl = container_of(bus, realtek_nic, mdio);
  if (!rtl->have_phy_regs) return rtl_err(ZENOTSUP, 1);
  // Writing with the flag clear starts a read, and the chip sets the flag once the data is there.
  // Register 4 is written as 0x00040000. The wait covers 500 looks, 1 us apart.
  wr32(rtl, RTL_PHYAR, (reg & 0x1f) << 16);
  for (int i = 0; i < 500; i++) {
    uint32_t value = rd32(rtl, RTL_PHYAR);
    if (value & RTL_PHYAR_FLAG) return static_cast<int>(value & 0xffff);
    udelay(1);
  }
  return rtl_err(ZETIMEDOUT, 1);
}

int realtek_mii_write(mdio_bus* bus, unsigned int, unsigned int reg, unsigned int value) {
  realtek_nic* rtl = container_of(bus, realtek_nic, mdio);
  if (!rtl->have_phy_regs) return rtl_err(ZENOTSUP, 2);
  // The flag works the other way round for a write: it is set to start one and drops when the chip
  // is done. Value 0x0200 for register 9 adds 0x00090200 to the flag.
  wr32(rtl, RTL_PHYAR, RTL_PHYAR_FLAG | (reg & 0x1f) << 16 | (value & 0xffff));
  for (int i = 0; i < 500; i++) {
    if (!(rd32(rtl, RTL_PHYAR) & RTL_PHYAR_FLAG)) return 0;
    udelay(1);
  }
  return rtl_err(ZETIMEDOUT, 2);
}

static constinit const mdio_operations realtek_mii_operations = {realtek_mii_read,
                                                                 realtek_mii_write};

// --- Reset and link ---

int realtek_reset(realtek_nic* rtl) {
  // The bit clears itself when the reset is over; the wait gives it up to about 100 ms and looks
  // first after 1 ms.
  wr8(rtl, RTL_CR, RTL_CR_RST);
  for (int i = 0; i < 100; i++) {
    mdelay(1);
    if (!(rd8(rtl, RTL_CR) & RTL_CR_RST)) return 0;
  }
  return rtl_err(ZETIMEDOUT, 3);
}

void realtek_check_link(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  // The two sources have opposite senses: the PHY status bit is set when the link is up, the media
  // status bit is clear.
  bool up = rtl->have_phy_regs ? (rd8(rtl, RTL_PHYSTATUS) & RTL_PHYSTATUS_LINKSTS) != 0
                               : (rd8(rtl, RTL_MSR) & RTL_MSR_LINKB) == 0;
  if (up)
    net_device_link_error(netdev, 0);
  else
    net_device_link_down(netdev);
}

// --- Rings ---

static int realtek_create_ring(realtek_nic* rtl, realtek_ring* ring) {
  ring->desc = static_cast<realtek_descriptor*>(dma_alloc(rtl->dma, &ring->map, ring->len, RTL_RING_ALIGN));
  if (!ring->desc) return rtl_err(ZENOMEM, 1);
  // Zeroed descriptors carry no OWN bit, so the chip owns nothing until one is filled in.
  memset(ring->desc, 0, ring->len);
  uint64_t address = dma_address(&ring->map, ring->desc);
  // The 64-bit address is split over two registers: 0x123456000 puts 1 in the upper and 0x23456000
  // in the lower.
  wr32(rtl, ring->reg + 4, static_cast<uint32_t>(address >> 32));
  wr32(rtl, ring->reg, static_cast<uint32_t>(address));
  return 0;
}

static void realtek_destroy_ring(realtek_nic* rtl, realtek_ring* ring) {
  ring->prod = ring->cons = 0;
  // Legacy chips have no descriptor memory, so for them only the counters go back to zero.
  if (rtl->legacy) return;
  // The chip's pointer to the ring is cleared before the memory is freed.
  wr32(rtl, ring->reg, 0);
  wr32(rtl, ring->reg + 4, 0);
  if (ring->desc) dma_free(&ring->map, ring->desc, ring->len);
  ring->desc = nullptr;
}

// The chip changes this field behind the compiler's back; volatile makes each poll read memory
// again.
static volatile uint16_t& desc_flags(realtek_descriptor* desc) {
  return *reinterpret_cast<volatile uint16_t*>(&desc->flags);
}

// Fills the ring until it holds a buffer in each slot or memory runs out. Used only with
// descriptor rings.
static void realtek_refill_rx(realtek_nic* rtl) {
  realtek_ring* rx = &rtl->rx;
  while (rx->prod - rx->cons < RTL_NUM_RX_DESC) {
    io_buffer* iobuf = io_buffer_alloc_mapped(RTL_RX_MAX_LEN, rtl->dma);
    if (!iobuf) break;  // retried at the next poll with work
    uint32_t slot = rx->prod % RTL_NUM_RX_DESC;
    realtek_descriptor* desc = &rx->desc[slot];
    desc->address = dma_address(&iobuf->map, iobuf->data);
    desc->length = static_cast<uint16_t>(RTL_RX_MAX_LEN);
    desc->reserved = 0;
    // The address and length have to be visible before the OWN bit, which lets the chip use the
    // descriptor at once.
    wmb();
    // The flags are written whole each time, so the last slot needs its end-of-ring mark again on
    // every refill; without it the chip would run past the ring.
    desc_flags(desc) = slot == RTL_NUM_RX_DESC - 1 ? RTL_DESC_OWN | RTL_DESC_EOR : RTL_DESC_OWN;
    wmb();
    rtl->rx_iobuf[slot] = iobuf;
    rx->prod++;
  }
}

// --- Net device operations ---

static int realtek_open(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  int rc;
  if (!rtl->legacy) {
    if ((rc = realtek_create_ring(rtl, &rtl->tx)) != 0) return rc;
    if ((rc = realtek_create_ring(rtl, &rtl->rx)) != 0) {
      realtek_destroy_ring(rtl, &rtl->tx);
      return rc;
    }
  } else {
    // One buffer replaces the receive ring. It is allocated larger than the ring length so that a
    // frame starting near the end can run on past it.
    rtl->rx_buffer = dma_umalloc(rtl->dma, &rtl->rx_map, RTL_RXBUF_ALLOC, RTL_RXBUF_ALIGN);
    if (!rtl->rx_buffer) {
      realtek_destroy_ring(rtl, &rtl->rx);
      realtek_destroy_ring(rtl, &rtl->tx);
      return rtl_err(ZENOMEM, 2);
    }
    rtl->rx_offset = 0;
    wr32(rtl, RTL_RBSTART, static_cast<uint32_t>(dma_address(&rtl->rx_map, rtl->rx_buffer)));
  }
  // With all hash bits set, no multicast frame is filtered out.
  wr32(rtl, RTL_MAR0, 0xffffffff);
  wr32(rtl, RTL_MAR4, 0xffffffff);
  wr8(rtl, RTL_CR, RTL_CR_RE | RTL_CR_TE);
  wr32(rtl, RTL_TCR, rd32(rtl, RTL_TCR) | RTL_TCR_MXDMA_UNLIMITED);
  // The other bits of the register are kept. Clearing the buffer length field selects the 8 KiB
  // ring, and the WRAP bit lets a frame run past the ring's end in one piece, which the straight
  // copy in realtek_poll_rx_buffer relies on.
  wr32(rtl, RTL_RCR, (rd32(rtl, RTL_RCR) & ~(RTL_RCR_RBLEN_MASK | RTL_RCR_BIT24)) | RTL_RCR_AAP |
                         RTL_RCR_APM | RTL_RCR_AM | RTL_RCR_AB | RTL_RCR_WRAP |
                         RTL_RCR_MXDMA_UNLIMITED | RTL_RCR_RXFTH_NONE);
  if (!rtl->legacy) realtek_refill_rx(rtl);
  realtek_check_link(netdev);
  return 0;
}

static void realtek_close(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  // Receiver and transmitter stop before any memory they use is freed.
  wr8(rtl, RTL_CR, 0);
  if (rtl->legacy) {
    wr32(rtl, RTL_RBSTART, 0);
    if (rtl->rx_buffer) dma_ufree(&rtl->rx_map, rtl->rx_buffer, RTL_RXBUF_ALLOC);
    rtl->rx_buffer = nullptr;
    rtl->rx_offset = 0;
  }
  // The ring goes before its buffers, so the chip no longer has a descriptor pointing at a freed
  // one.
  realtek_destroy_ring(rtl, &rtl->rx);
  for (io_buffer*& iobuf : rtl->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  realtek_destroy_ring(rtl, &rtl->tx);
  // Legacy transmit slots live in chip registers, where zeroing the driver's counters does not
  // reach them; the reset brings the chip back to its start as well.
  if (rtl->legacy) realtek_reset(rtl);
}

static int realtek_transmit(net_device* netdev, io_buffer* iobuf) {
  realtek_nic* rtl = rtl_of(netdev);
  realtek_ring* tx = &rtl->tx;
  // A full ring is no error: the frame is handed back as deferred and the call returns 0.
  if (tx->prod - tx->cons >= RTL_NUM_TX_DESC) {
    net_device_transmit_defer(netdev, iobuf);
    return 0;
  }
  // Only legacy chips get padding from the driver: a 42-byte frame becomes 60 bytes before its
  // length is taken.
  if (rtl->legacy) io_buffer_pad(iobuf, 60);
  size_t len = io_buffer_length(iobuf);
  // Mapped before prod moves, so a failure leaves the ring as it was.
  int rc = dma_map(rtl->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  if (rc) return rc;
  uint64_t address = dma_address(&iobuf->map, iobuf->data);
  uint32_t slot = tx->prod % RTL_NUM_TX_DESC;
  tx->prod++;
  if (rtl->legacy) {
    // Each slot has its own pair of registers, four bytes apart: slot 2 uses offset 8. The address
    // goes first because the status write, with its OWN bit clear, starts the transmission.
    wr32(rtl, RTL_TSAD0 + 4 * slot, static_cast<uint32_t>(address));
    wr32(rtl, RTL_TSD0 + 4 * slot, static_cast<uint32_t>(len) | RTL_TSD_ERTXTH_8);
  } else {
    realtek_descriptor* desc = &tx->desc[slot];
    desc->address = address;
    desc->length = static_cast<uint16_t>(len);
    desc->reserved = 0;
    wmb();
    // First and last segment are both set because a frame fits one descriptor. The last slot also
    // carries the end-of-ring mark, which sends the chip back to slot 0.
    desc_flags(desc) = slot == RTL_NUM_TX_DESC - 1
                           ? RTL_DESC_OWN | RTL_DESC_EOR | RTL_DESC_FS | RTL_DESC_LS
                           : RTL_DESC_OWN | RTL_DESC_FS | RTL_DESC_LS;
    // The finished descriptor has to be in memory before the chip is told to look at the queue.
    // The register for that differs between the chips and was chosen at probe.
    wmb();
    wr8(rtl, rtl->tppoll, RTL_TPPOLL_NPQ);
  }
  return 0;
}

static void realtek_poll_tx(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  realtek_ring* tx = &rtl->tx;
  // Completes frames oldest first and stops at the first one still being sent.
  while (tx->cons != tx->prod) {
    uint32_t slot = tx->cons % RTL_NUM_TX_DESC;
    if (rtl->legacy) {
      // The sense is the reverse of a descriptor's: a legacy slot is finished when its OWN bit is
      // set, a descriptor when it is clear.
      if (!(rd32(rtl, RTL_TSD0 + 4 * slot) & RTL_TSD_OWN)) break;
    } else if (desc_flags(&tx->desc[slot]) & RTL_DESC_OWN) {
      break;
    }
    tx->cons++;
    net_device_transmit_complete_next_error(netdev, 0);
  }
}

// Restarts reception at the start of the ring buffer after the chip wrote
// a header that cannot be right.
static void realtek_restart_rx_buffer(realtek_nic* rtl) {
  // Switching the receiver off and on makes the chip start at the ring's beginning, while the
  // transmitter stays enabled. The driver's offset has to follow it to 0.
  wr8(rtl, RTL_CR, RTL_CR_TE);
  wr8(rtl, RTL_CR, RTL_CR_RE | RTL_CR_TE);
  rtl->rx_offset = 0;
  // The register takes the read position less 16, so offset 0 is written as 0xfff0. Reading it
  // back pushes the write out to the chip.
  wr16(rtl, RTL_CAPR, static_cast<uint16_t>(rtl->rx_offset - 16));
  rd16(rtl, RTL_CAPR);
}

static void realtek_poll_rx_buffer(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  if (!rtl->rx_buffer) return;
  auto* ring = static_cast<uint8_t*>(rtl->rx_buffer);
  while (!(rd8(rtl, RTL_CR) & RTL_CR_BUFE)) {
    // A four-byte header stands before each frame: status, then the length including the CRC, both
    // little-endian.
    uint32_t offset = rtl->rx_offset % RTL_RXBUF_LEN;
    uint16_t status = load_le16(ring + offset);
    uint16_t length = load_le16(ring + offset + 2);
    // The length comes from the chip: a frame holds at least its CRC and
    // never more than a maximum frame, which also keeps the copy inside
    // the buffer's overflow room.
    if (length < 4 || length > RTL_RX_MAX_LEN) {
      net_device_receive_error(netdev, nullptr, rtl_err(ZEIO, 2));
      realtek_restart_rx_buffer(rtl);
      return;
    }
    // Bit 0 marks a frame received without error.
    if (status & 1) {
      io_buffer* iobuf = io_buffer_alloc(length);
      if (!iobuf) {
        net_device_receive_error(netdev, nullptr, rtl_err(ZENOMEM, 3));
        // The read offset has not moved, so the frame stays in the ring and a later poll can take
        // it.
        return;
      }
      // The CRC is copied along and then cut off, so the buffer has to hold the full length for a
      // moment.
      memcpy(io_buffer_put(iobuf, length), ring + offset + 4, length);
      io_buffer_unput(iobuf, 4);
      net_device_receive(netdev, iobuf);
    } else {
      net_device_receive_error(netdev, nullptr, rtl_err(ZEIO, 1));
    }
    // Steps over header and frame, rounds up to four bytes and wraps at 8 KiB. Offset 8000 with
    // length 301 gives 8308, which wraps to 116.
    rtl->rx_offset = (offset + length + 4 + 3) & 0x1ffc;
    // Tells the chip how far the ring has been read: offset 116 is written as 100.
    wr16(rtl, RTL_CAPR, static_cast<uint16_t>(rtl->rx_offset - 16));
    rd16(rtl, RTL_CAPR);
  }
}

static void realtek_poll_rx_ring(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  realtek_ring* rx = &rtl->rx;
  while (rx->cons != rx->prod) {
    uint32_t slot = rx->cons % RTL_NUM_RX_DESC;
    realtek_descriptor* desc = &rx->desc[slot];
    uint16_t flags = desc_flags(desc);
    if (flags & RTL_DESC_OWN) break;
    // Length and data may be read only after the OWN bit was seen clear, or they could be older
    // than it.
    rmb();
    rx->cons++;
    io_buffer* iobuf = rtl->rx_iobuf[slot];
    // Clearing the slot passes the buffer on for good; close frees whatever is still listed.
    rtl->rx_iobuf[slot] = nullptr;
    if (!iobuf) continue;
    // Bounded by the buffer handed to the chip; a frame holds its CRC.
    size_t len = desc->length & 0x3fff;
    if (len < 4 || len - 4 > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, rtl_err(ZEIO, 3));
      continue;
    }
    // A length of 64 leaves 60 bytes without the CRC. This comes before the error bit is looked
    // at, so a bad frame is reported with its data in place.
    io_buffer_put(iobuf, len - 4);
    if (flags & RTL_DESC_RES)
      net_device_receive_error(netdev, iobuf, rtl_err(ZEIO, 4));
    else
      net_device_receive(netdev, iobuf);
  }
}

static void realtek_poll(net_device* netdev) {
  realtek_nic* rtl = rtl_of(netdev);
  uint16_t status = rd16(rtl, RTL_ISR);
  if (!status) return;
  // Acknowledged before the work is done: an event that comes in during the handling sets its bit
  // again and is found by the next poll.
  wr16(rtl, RTL_ISR, status);
  if (status & RTL_IRQ_TX) realtek_poll_tx(netdev);
  if (status & RTL_IRQ_RX) {
    if (rtl->legacy)
      realtek_poll_rx_buffer(netdev);
    else
      realtek_poll_rx_ring(netdev);
  }
  if (status & RTL_IRQ_LINK) realtek_check_link(netdev);
  // Reached only when some status bit was set, and after the receive walk has emptied its slots.
  if (!rtl->legacy) realtek_refill_rx(rtl);
}

static void realtek_irq(net_device* netdev, int enable) {
  wr16(rtl_of(netdev), RTL_IMR, enable ? RTL_IRQ_ALL : 0);
}

static constinit const net_device_operations realtek_operations = {
    realtek_open, realtek_close, realtek_transmit, realtek_poll, realtek_irq};

// --- Probe and remove ---

static void realtek_read_id_mac(realtek_nic* rtl, net_device* netdev) {
  for (uint32_t i = 0; i < ETH_ALEN; i++) netdev->hw_addr[i] = rd8(rtl, RTL_IDR0 + i);
}

// EEPROM address and option block; an EEPROM without the signature
// leaves the address in the ID registers.
static int realtek_init_eeprom(realtek_nic* rtl, net_device* netdev) {
  // The general setup goes first; the lines after it fill in mode, operations and bit order.
  spi_bit_basher_init(&rtl->spibit);
  rtl->spibit.bus.mode = SPI_MODE_SSPOL;
  rtl->spibit.basher.op = &realtek_basher_operations;
  rtl->spibit.endianness = SPI_BIT_BIG_ENDIAN;
  // The chip says which EEPROM is fitted. The smaller has 64 words and 6 address bits (2^6 = 64);
  // the larger has 128 words and takes 8 bits.
  bool big = rd32(rtl, RTL_RCR) & RTL_RCR_9356SEL;
  rtl->eeprom.nvs = {1, big ? 128u : 64u, 1, threewire_read, threewire_write};
  rtl->eeprom.bus = &rtl->spibit.bus;
  rtl->eeprom.command_len = 3;
  rtl->eeprom.address_len = big ? 8 : 6;

  uint16_t id = 0;
  // A failed read counts the same as a wrong signature: the address then comes from the ID
  // registers and probing goes on.
  if (nvs_read(&rtl->eeprom.nvs, RTL_EEPROM_ID, &id, sizeof(id)) != 0 || id != RTL_EEPROM_ID_MAGIC) {
    realtek_read_id_mac(rtl, netdev);
    return 0;
  }
  // The option block is set up only if the VPD bit is clear. Otherwise nvo stays zeroed, which is
  // what realtek_have_nvo tests.
  if (!(rd8(rtl, RTL_CONFIG1) & RTL_CONFIG1_VPD))
    nvo_init(&rtl->nvo, &rtl->eeprom.nvs, RTL_EEPROM_VPD, RTL_EEPROM_VPD_LEN, nullptr,
             &netdev->refcnt);
  // With a valid signature the address has to be readable; an error here makes the probe fail.
  return nvs_read(&rtl->eeprom.nvs, RTL_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
}

static int realtek_init_phy(realtek_nic* rtl) {
  int rc = mii_reset(&rtl->mii);
  if (rc) return rc;
  int gbcr = mii_read(&rtl->mii, RTL_PHY_GBCR);
  // If the gigabit register can't be read, it is skipped without an error. Otherwise the
  // advertisement is added to the bits already there.
  if (gbcr >= 0) {
    rc = mii_write(&rtl->mii, RTL_PHY_GBCR, static_cast<unsigned int>(gbcr) | RTL_PHY_GBCR_ADV_1000);
    if (rc) return rc;
  }
  rc = mii_write(&rtl->mii, RTL_PHY_REG14, 0);
  if (rc) return rc;
  // Comes last so that the new negotiation uses the advertisement written above.
  return mii_restart_autoneg(&rtl->mii);
}

static bool realtek_have_nvo(realtek_nic* rtl) { return rtl->nvo.nvs != nullptr; }

int realtek_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(realtek_nic));
  if (!netdev) return rtl_err(ZENOMEM, 4);
  netdev->op = &realtek_operations;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  realtek_nic* rtl = rtl_of(netdev);
  // Later code depends on the zeros: legacy and have_phy_regs are set only when detected, and a
  // null nvo.nvs means no option block.
  memset(rtl, 0, sizeof(*rtl));
  rtl->tx.len = RTL_NUM_TX_DESC * sizeof(realtek_descriptor);
  rtl->rx.len = RTL_NUM_RX_DESC * sizeof(realtek_descriptor);
  rtl->tx.reg = RTL_TNPDS;
  rtl->rx.reg = RTL_RDSAR;

  pci_enable_device(pci);
  rtl->regs = pci->membase ? pci_map_memory(pci, pci->membase, RTL_BAR_SIZE) : nullptr;
  if (!rtl->regs) {
    net_device_release(netdev);
    return rtl_err(ZENODEV, 1);
  }
  rtl->dma = &pci->dma;

  int rc = realtek_reset(rtl);
  // Set before the first jump to fail, which reads it to decide whether there is a registration to
  // undo.
  bool registered = false;
  if (rc) goto fail;

  // The chip is identified by what sticks. If this value reads back, it is the kind with PHY
  // registers; if only the CPCR value does, it has descriptor rings but no PHY registers; if
  // neither, it is legacy.
  wr16(rtl, RTL_RMS, RTL_RMS_MAGIC);
  {
    uint16_t rms = rd16(rtl, RTL_RMS);
    uint16_t cpcr = static_cast<uint16_t>(rd16(rtl, RTL_CPCR) | RTL_CPCR_MAGIC);
    wr16(rtl, RTL_CPCR, cpcr);
    // A value of 0xffff does not count as a match below, since a register that isn't there can
    // read as all ones.
    uint16_t cpcr_back = rd16(rtl, RTL_CPCR);
    if (rms == RTL_RMS_MAGIC) {
      rtl->have_phy_regs = 1;
      rtl->tppoll = RTL_TPPOLL_8169;
      // Descriptors hold 64-bit addresses, so no part of memory has to be avoided. The legacy
      // branch leaves the mask alone.
      dma_set_mask(rtl->dma, ~static_cast<uint64_t>(0));
    } else if (cpcr_back == cpcr && cpcr != 0xffff) {
      rtl->tppoll = RTL_TPPOLL;
      dma_set_mask(rtl->dma, ~static_cast<uint64_t>(0));
    } else {
      rtl->legacy = 1;
    }
  }
  // The 8139's 8 KiB ring buffer takes five full-length frames with their
  // headers; the later chips' descriptors one each.
  netdev->rx_frames_held = rtl->legacy ? RTL_RXBUF_LEN / 1536 : RTL_NUM_RX_DESC;

  if (rtl->have_phy_regs)
    realtek_read_id_mac(rtl, netdev);
  else if ((rc = realtek_init_eeprom(rtl, netdev)) != 0)
    goto fail;

  // Set up for each chip, but the access routines refuse to run without PHY registers, so only
  // chips with them get their PHY initialised.
  rtl->mdio.op = &realtek_mii_operations;
  mii_init(&rtl->mii, &rtl->mdio, 0);
  if (rtl->have_phy_regs && (rc = realtek_init_phy(rtl)) != 0) goto fail;

  if ((rc = net_device_register(netdev)) != 0) goto fail;
  registered = true;
  realtek_check_link(netdev);

  // The option block hangs below the device's settings, so the device has to be registered first.
  // If this fails, the registration is undone as well.
  if (realtek_have_nvo(rtl) && (rc = nvo_register(&rtl->nvo, &netdev->settings.block)) != 0)
    goto fail;
  return 0;

fail:
  if (registered) net_device_unregister(netdev);
  // Stops the chip while the mapping in the private data still exists; the release comes after it.
  realtek_reset(rtl);
  net_device_release(netdev);
  return rc;
}

// Undoes probe in reverse: the option block hangs on the device's settings and goes first, then
// the registration, and the private data last because the reset still uses it.
void realtek_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  realtek_nic* rtl = rtl_of(netdev);
  if (realtek_have_nvo(rtl)) nvo_unregister(&rtl->nvo);
  net_device_unregister(netdev);
  realtek_reset(rtl);
  net_device_release(netdev);
}

static const pci_device_id realtek_ids[] = {
    {"clone8169", 0x0001, 0x8168, 0},   {"fpc0106tx", 0x018a, 0x0106, 0},
    {"hne300", 0x021b, 0x8139, 0},      {"s1012", 0x02ac, 0x1012, 0},
    {"ttpmon", 0x0357, 0x000a, 0},      {"rtl8129", 0x10ec, 0x8129, 0},
    {"rtl8136", 0x10ec, 0x8136, 0},     {"rtl8138", 0x10ec, 0x8138, 0},
    {"rtl8139", 0x10ec, 0x8139, 0},     {"rtl8167", 0x10ec, 0x8167, 0},
    {"rtl8168", 0x10ec, 0x8168, 0},     {"rtl8169", 0x10ec, 0x8169, 0},
    {"smc1211", 0x1113, 0x1211, 0},     {"dfe538", 0x1186, 0x1300, 0},
    {"dfe690", 0x1186, 0x1340, 0},      {"dge528t", 0x1186, 0x4300, 0},
    {"sega8139", 0x11db, 0x1234, 0},    {"allied8139", 0x1259, 0xa117, 0},
    {"allied81xx", 0x1259, 0xa11e, 0},  {"allied8169", 0x1259, 0xc107, 0},
    {"northen8139", 0x126c, 0x1211, 0}, {"fe2000vx", 0x13d1, 0xab06, 0},
    {"edi8139", 0x1432, 0x9130, 0},     {"fnw3603tx", 0x14ea, 0xab06, 0},
    {"fnw3800tx", 0x14ea, 0xab07, 0},   {"delta8139", 0x1500, 0x1360, 0},
    {"usr997902", 0x16ec, 0x0116, 0},   {"linksys8169", 0x1737, 0x1032, 0},
    {"rolf100", 0x1743, 0x8139, 0},     {"addron8139", 0x4033, 0x1360, 0},
    {"clonse8139", 0xffff, 0x8139, 0},
};

static constinit pci_driver realtek_driver = {realtek_ids, array_size(realtek_ids), 0, 0,
                                              realtek_probe, realtek_remove};
PCI_DRIVER(realtek_driver, ZT_PCI_REALTEK);

}  // namespace zuvo
