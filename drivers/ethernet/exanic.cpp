// Low-latency multi-port adapter driver.
#include "drivers/ethernet/exanic.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Turns the ports of a card into Ethernet net devices that share its registers, transmit window
// and feedback page. Probe resets the card, reads the MAC address, maps the transmit window and
// then sets up the ports. Sending copies a frame into card memory and triggers it; poll later
// compares the card's feedback count with the port's own counters to complete sends, then drains
// received chunks. A generation byte checked against the current lap tells new chunks from old
// ones, so open must prefill the receive region before it enables the port.
static int exanic_err(uint32_t base, uint32_t at) {
  return error(base, MC_DRIVER, EXANIC_MODULE, at);
}

static uint32_t card_rd(exanic_card* c, uint32_t reg) { return readl(io_at(c->regs, reg)); }
static void card_wr(exanic_card* c, uint32_t reg, uint32_t v) { writel(v, io_at(c->regs, reg)); }
static uint32_t port_rd(exanic_port* p, uint32_t reg) { return readl(io_at(p->regs, reg)); }
static void port_wr(exanic_port* p, uint32_t reg, uint32_t v) { writel(v, io_at(p->regs, reg)); }

// A host address into a high and a low register.
static void write_address(void* regs, uint32_t hi, uint32_t lo, uint64_t address) {
  uint32_t high = static_cast<uint32_t>(address >> 32);
  writel(high, io_at(regs, hi));
  // Bit 0 is free to carry the flag because both addresses passed here are page aligned:
  // 0x12345000 is written as high 0 and low 0x12345001.
  writel(static_cast<uint32_t>(address) | (high ? 0 : EXANIC_ADDR_32BIT), io_at(regs, lo));
}

// --- I2C lines: writing a line high releases it (clears its bit) ---

static exanic_card* card_of_basher(bit_basher* basher) {
  return container_of(container_of(basher, i2c_bit_basher, basher), exanic_card, basher);
}

static void exanic_i2c_write(bit_basher* basher, unsigned int line, unsigned long value) {
  exanic_card* c = card_of_basher(basher);
  uint32_t bit = 1u << c->i2c_bits[line == I2C_BIT_SCL ? 0 : 1];
  uint32_t v = card_rd(c, EXANIC_I2C);
  // With wiring {7, 4, 12}, driving SCL low sets bit 7 and driving data low sets bit 4. The
  // register is read first so that the other line keeps its state.
  card_wr(c, EXANIC_I2C, value ? v & ~bit : v | bit);
}

static int exanic_i2c_read(bit_basher* basher, unsigned int) {
  exanic_card* c = card_of_basher(basher);
  return (card_rd(c, EXANIC_I2C) >> c->i2c_bits[2]) & 1;
}

static constinit const bit_basher_operations exanic_i2c_operations = {
    nullptr, nullptr, exanic_i2c_write, exanic_i2c_read};

static const uint8_t exanic_i2c_wirings[][3] = {{7, 4, 12}, {7, 5, 13}};

// Tries the wirings in turn until an EEPROM answers at its address, and leaves that wiring in
// i2c_bits. A failed read after that is returned at once, without trying the next wiring.
static int exanic_read_mac(exanic_card* c) {
  c->eeprom = {EXANIC_EEPROM_ADDRESS, 1, 1};
  for (const auto& wiring : exanic_i2c_wirings) {
    memcpy(c->i2c_bits, wiring, sizeof(c->i2c_bits));
    if (i2c_bit_basher_init(&c->basher, &exanic_i2c_operations) != 0) continue;
    i2c_interface* i2c = &c->basher.i2c;
    if (i2c->write(i2c, &c->eeprom, 0, nullptr, 0) != 0) continue;  // nobody at the address
    return i2c->read(i2c, &c->eeprom, 0, c->mac, sizeof(c->mac));
  }
  return exanic_err(ZENODEV, EXANIC_AT_EEPROM);
}

// --- Card reset and link ---

static void exanic_reset(exanic_card* c) {
  for (unsigned int i = 0; i < EXANIC_MAX_PORTS; i++) {
    uint32_t block = EXANIC_PORTS + i * EXANIC_PORT_STRIDE;
    static const uint32_t cleared[] = {EXANIC_PORT_ENABLE, EXANIC_PORT_CLEAR, EXANIC_PORT_RX_HI,
                                       EXANIC_PORT_RX_LO};
    for (uint32_t reg : cleared) card_wr(c, block + reg, 0);
  }
  card_wr(c, EXANIC_TXF_HI, 0);
  card_wr(c, EXANIC_TXF_LO, 0);
}

static void exanic_check_link(exanic_port* p) {
  uint32_t status = port_rd(p, EXANIC_PORT_STATUS);
  // The whole word is compared, so an unchanged status is not reported again. exanic_open zeroes
  // the saved copy, which makes the next nonzero status count as a change.
  if (status == p->status) return;
  if (status & EXANIC_STATUS_LINK)
    net_device_link_up(p->netdev);
  else
    net_device_link_down(p->netdev);
  p->status = status;
}

static uint32_t exanic_speed_of(uint32_t bit) {
  switch (bit) {
    case 1u << 24: return 100;
    case 1u << 25: return 1000;
    case 1u << 26: return 10000;
    case 1u << 27: return 40000;
    default: return 100000;
  }
}

// While the link is down, the port tries each supported speed in turn, one
// a second, from the fastest down.
static void exanic_link_timer_fired(retry_timer* timer, int) {
  exanic_port* p = container_of(timer, exanic_port, link_timer);
  retry_timer_start_fixed(timer, EXANIC_LINK_INTERVAL);
  exanic_check_link(p);
  // An empty speed mask must stop here, because the loop below would never find a matching bit.
  if (net_device_link_ok(p->netdev) || !p->speeds) return;
  uint32_t bit = p->speed_bit;
  do {
    // speed_bit starts at 0, which restarts the search from bit 31. With speeds 0x06000000 the
    // trials are bit 26 (10000), then bit 25 (1000), then past bit 0 and round to bit 26 again.
    bit >>= 1;
    if (!bit) bit = 0x80000000u;
  } while (!(bit & p->speeds));
  p->speed_bit = bit;
  port_wr(p, EXANIC_PORT_SPEED, exanic_speed_of(bit));
}

// --- Net device operations ---

static exanic_port* port_of(net_device* netdev) { return static_cast<exanic_port*>(netdev->priv); }

static volatile void* tx_chunk(exanic_port* p, unsigned int chunk, uint32_t field) {
  return io_at(p->tx_base, static_cast<uint32_t>(chunk * EXANIC_TX_CHUNK + field));
}

static int exanic_open(net_device* netdev) {
  exanic_port* p = port_of(netdev);
  for (unsigned int i = 0; i < p->tx_count; i++) {
    writew(p->type, tx_chunk(p, i, EXANIC_TX_TYPE));
    writeb(1, tx_chunk(p, i, EXANIC_TX_FLAGS));
    writeb(0, tx_chunk(p, i, EXANIC_TX_FLAGS + 1));
    writew(0, tx_chunk(p, i, EXANIC_TX_RESERVED));
  }
  // Generation 0xff is what lap 0 takes as old, being 0 - 1 in eight bits, so a filled region
  // reads as empty until the card writes to it.
  memset(p->rx, 0xff, EXANIC_RX_REGION);
  store_le16(const_cast<uint8_t*>(p->feedback), 0);
  p->tx_prod = p->tx_cons = 0;
  p->rx_index = 0;
  write_address(p->regs, EXANIC_PORT_RX_HI, EXANIC_PORT_RX_LO, dma_address(&p->rx_map, p->rx));
  port_wr(p, EXANIC_PORT_RX_ON, 1);
  // The speed found at probe is restored, since the link timer may have changed the register
  // during an earlier open.
  port_wr(p, EXANIC_PORT_SPEED, p->speed);
  p->speed_bit = 0;
  p->status = 0;
  wmb();
  port_wr(p, EXANIC_PORT_ENABLE, 1);
  retry_timer_start_fixed(&p->link_timer, EXANIC_LINK_INTERVAL);
  return 0;
}

static void exanic_close(net_device* netdev) {
  exanic_port* p = port_of(netdev);
  retry_timer_stop(&p->link_timer);
  port_wr(p, EXANIC_PORT_ENABLE, 0);
  wmb();
  port_wr(p, EXANIC_PORT_RX_HI, 0);
  port_wr(p, EXANIC_PORT_RX_LO, 0);
  // The port still owns a half-received frame here. exanic_open does not reset rx_partial, so one
  // left behind would have the next session's first chunk appended to it.
  if (p->rx_partial) {
    net_device_receive_error(netdev, p->rx_partial, exanic_err(ZECANCELED, EXANIC_AT_RX));
    p->rx_partial = nullptr;
  }
}

static int exanic_transmit(net_device* netdev, io_buffer* iobuf) {
  exanic_port* p = port_of(netdev);
  size_t len = io_buffer_length(iobuf);
  if (len > EXANIC_TX_MAX_LEN) return exanic_err(ZENOTSUP, EXANIC_AT_TX);
  // The counters run freely in 16 bits and the cast keeps their difference right across the wrap:
  // 2 - 0xfffe gives 4 in flight. A tx_count of 0 is refused here too, before it could form a
  // mask.
  if (p->tx_count <= static_cast<uint16_t>(p->tx_prod - p->tx_cons))
    return exanic_err(ZENOBUFS, EXANIC_AT_TX);
  unsigned int chunk = p->tx_prod & (p->tx_count - 1);
  p->tx_prod++;
  // The counter is raised first, so the first frame carries 1, and a feedback count of 1 then
  // completes one frame in exanic_poll.
  writew(p->tx_prod, tx_chunk(p, chunk, EXANIC_TX_SEQ));
  writew(static_cast<uint16_t>(len + 2), tx_chunk(p, chunk, EXANIC_TX_LEN));
  const uint8_t* data = static_cast<const uint8_t*>(iobuf->data);
  for (size_t i = 0; i < len; i++)
    writeb(data[i], tx_chunk(p, chunk, static_cast<uint32_t>(EXANIC_TX_DATA + i)));
  wmb();
  // The offset is relative to the card's transmit region, not to this port's area: with tx_offset
  // 0x80000, chunk 3 is sent by writing 0x81800.
  port_wr(p, EXANIC_PORT_TX_TRIGGER, static_cast<uint32_t>(p->tx_offset + chunk * EXANIC_TX_CHUNK));
  return 0;
}

// One received chunk; false when it holds nothing new (or no buffer can
// be had for it yet).
static bool exanic_poll_chunk(net_device* netdev, exanic_port* p) {
  uint8_t* chunk = p->rx + (p->rx_index & (EXANIC_RX_CHUNKS - 1)) * EXANIC_RX_CHUNK;
  volatile uint8_t* gen = chunk + EXANIC_RX_GEN;
  // rx_index does not wrap at the region's end, so its upper bits give the lap. Index 16384 is
  // chunk 0 on lap 1; a generation of 0 there is still the old one, 1 the new.
  uint8_t lap = static_cast<uint8_t>(p->rx_index >> EXANIC_RX_LAP_SHIFT);
  if (*gen == static_cast<uint8_t>(lap - 1)) return false;
  if (!p->rx_partial) {
    p->rx_partial = io_buffer_alloc(EXANIC_RX_BUF_LEN);
    // rx_index has not moved, so the same chunk is tried again on the next poll.
    if (!p->rx_partial) return false;
    p->rx_error = 0;
  }
  rmb();
  // A count of 0 means 120 bytes with more chunks to follow; a nonzero count ends the frame. A
  // 1518-byte frame arrives as twelve full chunks and a thirteenth with count 78.
  uint8_t count = chunk[EXANIC_RX_COUNT];
  size_t len = count ? count : EXANIC_RX_DATA;
  // A count past the chunk's data area would copy from the next chunk, or
  // from past the region at its end.
  if (len > EXANIC_RX_DATA)
    p->rx_error = exanic_err(ZEPROTO, EXANIC_AT_RX);
  else if (io_buffer_length(p->rx_partial) + len <= EXANIC_RX_BUF_LEN)
    memcpy(io_buffer_put(p->rx_partial, len), chunk, len);
  else
    p->rx_error = exanic_err(ZERANGE, EXANIC_AT_RX);
  // The copy must finish before the generation is read again, as the second reading is what shows
  // whether the copied bytes belong to this lap.
  rmb();
  p->rx_index++;
  // The partial buffer and its error are kept, so chunks are consumed up to the next one with a
  // nonzero count and then reported as one failed receive.
  if (*gen != lap) {
    p->rx_error = exanic_err(ZENOBUFS, EXANIC_AT_RX);  // overwritten while copying
    return true;
  }
  if (!count) return true;
  if (uint8_t bits = chunk[EXANIC_RX_ERRORS] & 0xf)
    p->rx_error = error(ZEIO, MC_DRIVER, EXANIC_MODULE, bits);
  io_buffer* iobuf = p->rx_partial;
  p->rx_partial = nullptr;
  if (!p->rx_error && io_buffer_length(iobuf) < EXANIC_FCS_LEN)
    p->rx_error = exanic_err(ZEPROTO, EXANIC_AT_RX);
  if (p->rx_error) {
    net_device_receive_error(netdev, iobuf, p->rx_error);
    return true;
  }
  io_buffer_unput(iobuf, EXANIC_FCS_LEN);
  net_device_receive(netdev, iobuf);
  return true;
}

static void exanic_poll(net_device* netdev) {
  exanic_port* p = port_of(netdev);
  // Completions never pass what was sent, whatever count the card reports.
  uint16_t done = load_le16(const_cast<const uint8_t*>(p->feedback));
  while (p->tx_cons != done && p->tx_cons != p->tx_prod) {
    net_device_transmit_complete_next_error(netdev, 0);
    p->tx_cons++;
  }
  while (exanic_poll_chunk(netdev, p)) {
  }
}

static constinit const net_device_operations exanic_operations = {
    exanic_open, exanic_close, exanic_transmit, exanic_poll, nullptr};

// --- Probe and remove ---

static void exanic_remove_port(exanic_card* c, unsigned int i) {
  exanic_port* p = c->ports[i];
  if (!p) return;
  net_device* netdev = p->netdev;
  net_device_unregister(netdev);
  // p is the net device's private data, so its region is freed while the net device is still held.
  dma_ufree(&p->rx_map, p->rx, EXANIC_RX_REGION);
  net_device_release(netdev);
  c->ports[i] = nullptr;
}

static void exanic_free(exanic_card* c) {
  for (unsigned int i = EXANIC_MAX_PORTS; i-- > 0;) exanic_remove_port(c, i);
  // Clears the feedback address on the card before the page behind it is freed. This needs mapped
  // registers, which is why a probe that could not map them frees the card directly.
  exanic_reset(c);
  if (c->feedback) dma_free(&c->feedback_map, c->feedback, EXANIC_FEEDBACK_LEN);
  heap_free(c);
}

// The largest power of two not above v (0 for 0): chunk indices wrap as a
// mask, so a count that is not a power of two would reuse a chunk in flight.
static uint16_t floor_power_of_two(uint32_t v) {
  uint32_t p = 1;
  if (!v) return 0;
  while (p * 2 <= v) p *= 2;
  return static_cast<uint16_t>(p);
}

static int exanic_probe_port(pci_device* pci, exanic_card* c, unsigned int i) {
  void* regs = const_cast<void*>(
      static_cast<volatile const void*>(io_at(c->regs, EXANIC_PORTS + i * EXANIC_PORT_STRIDE)));
  uint32_t size = readl(io_at(regs, EXANIC_PORT_TX_SIZE));
  // An absent port is no failure: returning 0 leaves its slot null and lets the probe go on to the
  // next.
  if ((readl(io_at(regs, EXANIC_PORT_STATUS)) & EXANIC_STATUS_ABSENT) || !size) return 0;
  uint32_t offset = readl(io_at(regs, EXANIC_PORT_TX_OFFSET));
  uint32_t used = size < EXANIC_TX_AREA_MAX ? size : EXANIC_TX_AREA_MAX;
  uint16_t count = floor_power_of_two(used / EXANIC_TX_CHUNK);
  // The port's chunks are written through the transmit region's window.
  if (offset > c->tx_region_len || count * EXANIC_TX_CHUNK > c->tx_region_len - offset)
    return exanic_err(ZERANGE, EXANIC_AT_AREA);

  net_device* netdev = ethernet_device_alloc(sizeof(exanic_port));
  if (!netdev) return exanic_err(ZENOMEM, EXANIC_AT_ALLOC);
  netdev->op = &exanic_operations;
  // The receive region is overwritten in turn, 120 bytes of frame a chunk.
  netdev->rx_frames_held = EXANIC_RX_CHUNKS / ((ETH_FRAME_LEN + EXANIC_RX_DATA - 1) / EXANIC_RX_DATA);
  netdev->dev = &pci->dev;
  exanic_port* p = port_of(netdev);
  memset(p, 0, sizeof(*p));
  p->netdev = netdev;
  p->regs = regs;
  p->tx_offset = offset;
  p->tx_base = static_cast<uint8_t*>(c->tx_region) + offset;
  p->tx_count = count;
  p->type = static_cast<uint16_t>(i << 6);
  p->feedback = c->feedback + i * EXANIC_FEEDBACK_STRIDE;
  p->speed = readl(io_at(regs, EXANIC_PORT_SPEED));
  p->speeds = c->caps & EXANIC_CAPS_SPEEDS;
  retry_timer_init(&p->link_timer, exanic_link_timer_fired, &netdev->refcnt);
  p->rx = static_cast<uint8_t*>(dma_umalloc(c->dma, &p->rx_map, EXANIC_RX_REGION, 4096));
  if (!p->rx) {
    net_device_release(netdev);
    return exanic_err(ZENOMEM, EXANIC_AT_ALLOC);
  }
  memcpy(netdev->hw_addr, c->mac, ETH_ALEN);
  netdev->hw_addr[5] = static_cast<uint8_t>(netdev->hw_addr[5] + i);
  int rc = net_device_register(netdev);
  // ports[i] is not set yet, so exanic_free would not find this port and it has to be undone here.
  if (rc) {
    dma_ufree(&p->rx_map, p->rx, EXANIC_RX_REGION);
    net_device_release(netdev);
    return rc;
  }
  c->ports[i] = p;
  exanic_check_link(p);
  return 0;
}

int exanic_probe(pci_device* pci) {
  auto* c = static_cast<exanic_card*>(heap_zalloc(sizeof(exanic_card)));
  if (!c) return exanic_err(ZENOMEM, EXANIC_AT_ALLOC);
  c->dma = &pci->dma;
  pci_set_drvdata(pci, c);
  pci_enable_device(pci);
  uint64_t bar0 = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  c->regs = bar0 ? pci_map_memory(pci, bar0, EXANIC_REGS_LEN) : nullptr;
  if (!c->regs) {
    heap_free(c);
    return exanic_err(ZENODEV, EXANIC_AT_MAP);
  }
  exanic_reset(c);
  c->caps = card_rd(c, EXANIC_CAPS);
  card_wr(c, EXANIC_FEEDBACK_CTRL, EXANIC_FEEDBACK_CTRL_VALUE);

  int rc = exanic_read_mac(c);
  if (rc == 0) {
    uint64_t bar2 = pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 8);
    c->tx_region_len = pci_bar_size(pci, PCI_BASE_ADDRESS_0 + 8);
    c->tx_region = bar2 && c->tx_region_len ? pci_map_memory(pci, bar2, c->tx_region_len) : nullptr;
    if (!c->tx_region) rc = exanic_err(ZENODEV, EXANIC_AT_MAP);
  }
  if (rc == 0) {
    c->feedback = static_cast<uint8_t*>(
        dma_alloc(c->dma, &c->feedback_map, EXANIC_FEEDBACK_LEN, EXANIC_FEEDBACK_LEN));
    if (!c->feedback) rc = exanic_err(ZENOMEM, EXANIC_AT_ALLOC);
  }
  if (rc == 0) {
    memset(c->feedback, 0, EXANIC_FEEDBACK_LEN);
    write_address(c->regs, EXANIC_TXF_HI, EXANIC_TXF_LO,
                  dma_address(&c->feedback_map, c->feedback));
    // The first failing port ends the loop, and exanic_free then also removes the ports already
    // registered.
    for (unsigned int i = 0; i < EXANIC_MAX_PORTS && rc == 0; i++) rc = exanic_probe_port(pci, c, i);
  }
  if (rc) {
    exanic_free(c);
    return rc;
  }
  return 0;
}

void exanic_remove(pci_device* pci) { exanic_free(static_cast<exanic_card*>(pci_get_drvdata(pci))); }

static const pci_device_id exanic_ids[] = {
    {"exanic-old", 0x10ee, 0x2b00, 0},   {"exanic-x4", 0x1ce4, 0x0001, 0},
    {"exanic-x2", 0x1ce4, 0x0002, 0},    {"exanic-x10", 0x1ce4, 0x0003, 0},
    {"exanic-x10gm", 0x1ce4, 0x0004, 0}, {"exanic-x40", 0x1ce4, 0x0005, 0},
    {"exanic-x10hpt", 0x1ce4, 0x0006, 0}, {"exanic-x40g", 0x1ce4, 0x0007, 0},
};

static constinit pci_driver exanic_driver = {exanic_ids, array_size(exanic_ids), 0, 0,
                                             exanic_probe, exanic_remove};
PCI_DRIVER(exanic_driver, ZT_PCI_EXANIC);

}  // namespace zuvo
