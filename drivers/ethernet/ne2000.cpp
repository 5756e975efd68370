// NE2000-compatible drivers (ISA and PCI).
#include "drivers/ethernet/ne2000.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

constinit ne_state ne_isa_state = {};
constinit ne_state ne_pci_state = {};

static ne_state* ne_of(legacy_nic* nic) { return static_cast<ne_state*>(nic->priv_data); }

static uint8_t ne_in(ne_state* ne, uint16_t reg) { return inb(static_cast<uint16_t>(ne->base + reg)); }
static void ne_out(ne_state* ne, uint16_t reg, uint8_t value) {
  outb(value, static_cast<uint16_t>(ne->base + reg));
}
// A 16-bit value into a pair of byte registers, low byte first.
static void ne_out_pair(ne_state* ne, uint16_t reg_low, uint16_t value) {
  uint8_t b[2];
  store_le16(b, value);
  ne_out(ne, reg_low, b[0]);
  ne_out(ne, static_cast<uint16_t>(reg_low + 1), b[1]);
}

static void ne_remote_setup(ne_state* ne, uint16_t addr, uint16_t count, uint8_t command) {
  ne_out_pair(ne, NE_RBCR0, count);
  ne_out_pair(ne, NE_RSAR0, addr);
  ne_out(ne, NE_CMD, command);
}

// Card memory to host memory through the data port. In 16-bit mode an odd
// count ends with one word of which only the first byte is kept, so
// nothing is written past the buffer.
static void ne_remote_read(ne_state* ne, uint16_t addr, uint8_t* buf, uint16_t count) {
  ne_out(ne, NE_CMD, NE_CMD_START);
  ne_remote_setup(ne, addr, count, NE_CMD_RREAD);
  if (ne->flags & NE_FLAG_16BIT) {
    uint16_t i = 0;
    for (; i + 1 < count; i += 2) store_le16(buf + i, inw(ne->data_port));
    if (i < count) {
      uint8_t last[2];
      store_le16(last, inw(ne->data_port));
      buf[i] = last[0];
    }
  } else {
    for (uint16_t i = 0; i < count; i++) buf[i] = inb(ne->data_port);
  }
}

// Wait bound for the PCI card's remote-DMA completion: 10 ms.
constexpr int NE_RDC_POLLS = 10000;

// Host memory to card memory. Returns false when the PCI card never
// reports the remote DMA complete.
static bool ne_remote_write(ne_state* ne, const uint8_t* buf, uint16_t addr, uint16_t count) {
  ne_out(ne, NE_CMD, NE_CMD_START);
  ne_out(ne, NE_ISR, NE_ISR_RDC);
  ne_remote_setup(ne, addr, count, NE_CMD_RWRITE);
  if (ne->flags & NE_FLAG_16BIT) {
    uint16_t i = 0;
    for (; i + 1 < count; i += 2) outw(load_le16(buf + i), ne->data_port);
    if (i < count) {
      const uint8_t last[2] = {buf[i], 0};
      outw(load_le16(last), ne->data_port);
    }
  } else {
    for (uint16_t i = 0; i < count; i++) outb(buf[i], ne->data_port);
  }
  if (!ne->pci) return true;
  for (int i = 0; i < NE_RDC_POLLS; i++) {
    if (ne_in(ne, NE_ISR) & NE_ISR_RDC) return true;
    udelay(1);
  }
  return false;
}

static constexpr char ne_test_pattern[] = "NE*000 memory";  // 14 bytes with the terminator

static bool ne_memory_test(ne_state* ne, uint16_t addr) {
  uint8_t back[sizeof(ne_test_pattern)];
  if (!ne_remote_write(ne, reinterpret_cast<const uint8_t*>(ne_test_pattern), addr,
                       sizeof(ne_test_pattern)))
    return false;
  ne_remote_read(ne, addr, back, sizeof(back));
  return memcmp(back, ne_test_pattern, sizeof(back)) == 0;
}

static void ne_reset(ne_state* ne, legacy_nic* nic) {
  bool wide = ne->flags & NE_FLAG_16BIT;
  ne_out(ne, NE_CMD, NE_CMD_STOP);
  ne_out(ne, NE_DCR, wide ? NE_DCR_WORD : NE_DCR_BYTE);
  ne_out_pair(ne, NE_RBCR0, 0);
  ne_out(ne, NE_RCR, NE_RCR_MONITOR);
  ne_out(ne, NE_TCR, NE_TCR_LOOPBACK);

  ne_out(ne, NE_TPSR, ne->tx_start);
  ne_out(ne, NE_PSTART, ne->rx_start);
  ne_out(ne, NE_PSTOP, ne->rx_stop);
  // Full-length frames the receive ring holds.
  nic->rx_frames = (static_cast<uint32_t>(ne->rx_stop - ne->rx_start) << 8) / (NE_HEADER_LEN + NE_MAX_LEN);
  ne_out(ne, NE_BNRY, static_cast<uint8_t>(ne->rx_stop - 1));
  ne_out(ne, NE_ISR, NE_ISR_ALL);
  ne_out(ne, NE_IMR, 0);

  ne_out(ne, NE_CMD, NE_CMD_PAGE1_STOP);
  for (uint16_t i = 0; i < ETH_ALEN; i++) ne_out(ne, NE_P1_PAR0 + i, nic->node_addr[i]);
  for (uint16_t i = 0; i < 6; i++) ne_out(ne, NE_P1_MAR0 + i, 0xff);
  ne_out(ne, NE_P1_CURR, ne->rx_start);

  ne_out(ne, NE_CMD, NE_CMD_START);
  ne_out(ne, NE_ISR, NE_ISR_ALL);
  ne_out(ne, NE_TCR, NE_TCR_NORMAL);
  ne_out(ne, NE_RCR, NE_RCR_BROADCAST);

  ne_out(ne, NE_CMD, NE_CMD_PAGE1_NODMA);
  for (uint16_t i = 0; i < 8; i++) {
    ne_out(ne, NE_P1_MAR0 + i, 0xff);
    if (ne_in(ne, NE_P1_MAR0 + i) != 0xff && ne->pci)
      printf("Error SMC 83C690 Multicast filter read/write mishap %d\n", i);
  }

  ne_out(ne, NE_CMD, NE_CMD_PAGE0_NODMA);
  ne_out(ne, NE_RCR, NE_RCR_NORMAL);
}

static uint8_t ne_ring_wrap(ne_state* ne, uint8_t page) {
  return page >= ne->rx_stop ? ne->rx_start : page;
}

static int ne_poll(legacy_nic* nic, int retrieve);

// After a ring overflow the controller is stopped, the ring emptied in
// loopback and the receiver started again; the frames in it are lost.
static void ne_recover_overflow(ne_state* ne, legacy_nic* nic) {
  ne_out(ne, NE_CMD, NE_CMD_STOP);
  mdelay(2);
  ne_out_pair(ne, NE_RBCR0, 0);
  ne_out(ne, NE_TCR, NE_TCR_LOOPBACK);
  ne_out(ne, NE_CMD, NE_CMD_START);
  ne->recovering = true;
  while (ne_poll(nic, 1)) {
  }
  ne->recovering = false;
  ne_out(ne, NE_ISR, NE_ISR_OVW);
  ne_out(ne, NE_TCR, NE_TCR_NORMAL);
}

static int ne_poll(legacy_nic* nic, int retrieve) {
  ne_state* ne = ne_of(nic);
  if (!ne->recovering && (ne_in(ne, NE_ISR) & NE_ISR_OVW)) {
    ne_recover_overflow(ne, nic);
    return 0;
  }
  if (!(ne_in(ne, NE_RSR) & NE_RSR_PRX)) return 0;

  uint8_t next = ne_ring_wrap(ne, static_cast<uint8_t>(ne_in(ne, NE_BNRY) + 1));
  ne_out(ne, NE_CMD, NE_CMD_PAGE1);
  uint8_t current = ne_ring_wrap(ne, ne_in(ne, NE_P1_CURR));
  ne_out(ne, NE_CMD, NE_CMD_PAGE0);
  if (current == next) return 0;
  if (!retrieve) return 1;

  uint8_t header[NE_HEADER_LEN];
  ne_remote_read(ne, static_cast<uint16_t>(next << 8), header, sizeof(header));
  uint16_t length = load_le16(header + 2);
  uint8_t next_page = header[1];
  if (!(header[0] & NE_RSR_PRX) || length < NE_MIN_LEN || length > NE_MAX_LEN ||
      next_page < ne->rx_start || next_page >= ne->rx_stop) {
    // A header that cannot be trusted says nothing about where the next
    // frame starts: everything received so far is dropped, so the ring
    // goes on with the frames that follow.
    if (ne->pci) printf("Bogus packet, ignoring\n");
    ne_out(ne, NE_BNRY,
           static_cast<uint8_t>((current == ne->rx_start ? ne->rx_stop : current) - 1));
    return 0;
  }

  uint16_t len = static_cast<uint16_t>(length - NE_HEADER_LEN);
  uint32_t start = (static_cast<uint32_t>(next) << 8) + NE_HEADER_LEN;
  uint32_t end = static_cast<uint32_t>(ne->rx_stop) << 8;
  uint8_t* packet = nic->packet;
  if (start + len > end) {
    uint16_t first = static_cast<uint16_t>(end - start);
    ne_remote_read(ne, static_cast<uint16_t>(start), packet, first);
    ne_remote_read(ne, static_cast<uint16_t>(ne->rx_start << 8), packet + first,
                   static_cast<uint16_t>(len - first));
  } else {
    ne_remote_read(ne, static_cast<uint16_t>(start), packet, len);
  }
  nic->packetlen = len;
  uint8_t boundary = next_page == ne->rx_start ? ne->rx_stop : next_page;
  ne_out(ne, NE_BNRY, static_cast<uint8_t>(boundary - 1));
  return 1;
}

static void ne_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                        const char* packet) {
  ne_state* ne = ne_of(nic);
  uint32_t area = static_cast<uint32_t>(ne->rx_start - ne->tx_start) << 8;
  // A frame larger than the transmit area would overwrite the receive ring.
  if (size + ETH_HLEN > area) return;
  uint8_t header[ETH_HLEN];
  memcpy(header, dest, ETH_ALEN);
  memcpy(header + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(header + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  uint16_t base = static_cast<uint16_t>(ne->tx_start << 8);
  if (!ne_remote_write(ne, header, base, ETH_HLEN)) return;
  if (!ne_remote_write(ne, reinterpret_cast<const uint8_t*>(packet),
                       static_cast<uint16_t>(base + ETH_HLEN), static_cast<uint16_t>(size)))
    return;
  uint16_t length = static_cast<uint16_t>(size + ETH_HLEN);
  if (length < LEGACY_MIN_FRAME) length = LEGACY_MIN_FRAME;
  ne_out(ne, NE_CMD, NE_CMD_START);
  ne_out(ne, NE_TPSR, ne->tx_start);
  ne_out_pair(ne, NE_TBCR0, length);
  ne_out(ne, NE_CMD, NE_CMD_TRANSMIT);
}

// The multicast filter, all eight bytes: an open card accepts every
// multicast, a closed one none.
static void ne_set_multicast(ne_state* ne, uint8_t value) {
  ne_out(ne, NE_CMD, NE_CMD_PAGE1_NODMA);
  for (uint16_t i = 0; i < 8; i++) ne_out(ne, NE_P1_MAR0 + i, value);
  ne_out(ne, NE_CMD, NE_CMD_PAGE0_NODMA);
}

static void ne_open(legacy_nic* nic) { ne_set_multicast(ne_of(nic), 0xff); }
static void ne_close(legacy_nic* nic) { ne_set_multicast(ne_of(nic), 0); }

static constinit legacy_nic_operations ne_operations = {
    legacy_nic_connect_dummy, ne_poll, ne_transmit, legacy_nic_irq_dummy, ne_open, ne_close};

static void ne_set_pages(ne_state* ne, bool wide) {
  ne->tx_start = wide ? NE_TX_START_16BIT : NE_TX_START_8BIT;
  ne->rx_start = wide ? NE_RX_START_16BIT : NE_RX_START_8BIT;
  ne->rx_stop = wide ? NE_RX_STOP_16BIT : NE_RX_STOP_8BIT;
}

// The probe both drivers share: 1 when a card answers at `base`.
static int ne_probe_card(ne_state* ne, legacy_nic* nic, uint64_t base) {
  if (!base || base > 0xffff - NE_RESET) return 0;
  ne->base = static_cast<uint16_t>(base);
  ne->data_port = static_cast<uint16_t>(base + NE_DATA);
  ne->flags = NE_FLAG_REMOTE_DMA;
  ne->shared_mem = nullptr;
  ne->recovering = false;
  ne_set_pages(ne, false);
  nic->irqno = 0;
  nic->ioaddr = ne->base;
  nic->priv_data = ne;

  uint16_t reset_port = static_cast<uint16_t>(ne->base + NE_RESET);
  outb(inb(reset_port), reset_port);
  inb(NE_DELAY_PORT);

  ne_out(ne, NE_CMD, NE_CMD_STOP);
  ne_out(ne, NE_RCR, NE_RCR_MONITOR);
  ne_out(ne, NE_DCR, NE_DCR_BYTE);
  ne_out(ne, NE_PSTART, NE_TX_START_8BIT);
  ne_out(ne, NE_PSTOP, NE_RX_STOP_8BIT);
  if (!ne_memory_test(ne, NE_MEMTEST_8BIT)) {
    ne->flags |= NE_FLAG_16BIT;
    ne_set_pages(ne, true);
    ne_out(ne, NE_DCR, NE_DCR_WORD);
    ne_out(ne, NE_PSTART, NE_TX_START_16BIT);
    ne_out(ne, NE_PSTOP, NE_RX_STOP_16BIT);
    if (!ne_memory_test(ne, NE_MEMTEST_16BIT) && ne->pci) return 0;
  }
  if (ne->base > 0x400) ne->flags |= NE_FLAG_16BIT;

  uint8_t prom[16];
  ne_remote_read(ne, 0, prom, sizeof(prom));
  bool wide = ne->flags & NE_FLAG_16BIT;
  for (size_t i = 0; i < ETH_ALEN; i++) nic->node_addr[i] = prom[wide ? 2 * i : i];

  ne_reset(ne, nic);
  ne_close(nic);  // registered closed
  nic->nic_op = &ne_operations;
  return 1;
}

static void ne_disable(legacy_nic* nic, void*) {
  ne_reset(ne_of(nic), nic);
  ne_close(nic);
}

// --- ISA ---

static int ne_isa_legacy_probe(legacy_nic* nic, void* hwdev) {
  ne_isa_state.pci = false;
  return ne_probe_card(&ne_isa_state, nic, static_cast<isa_device*>(hwdev)->ioaddr);
}
static void ne_isa_set_drvdata(void* hwdev, void* priv) {
  isa_set_drvdata(static_cast<isa_device*>(hwdev), priv);
}
static void* ne_isa_get_drvdata(void* hwdev) {
  return isa_get_drvdata(static_cast<isa_device*>(hwdev));
}

// Presence test: offset 0x0d is multicast filter byte 5 on page 1 and the
// frame-alignment tally on page 0, which clears when read. Something
// non-zero is written through page 1, then page 0 is read twice: an 8390
// answers 0 the second time whatever its filter held, while a floating bus
// or a plain latch gives back what it got. The filter byte is rewritten by
// the controller reset that follows.
int ne_isa_probe(isa_device* isa) {
  uint16_t base = isa->ioaddr;
  uint16_t probe_reg = static_cast<uint16_t>(base + NE_TCR);
  uint8_t saved_cmd = inb(base);
  outb(NE_CMD_PAGE1_STOP, base);
  uint8_t saved = inb(probe_reg);
  outb(0xff, probe_reg);
  outb(NE_CMD_STOP, base);
  inb(probe_reg);
  if (inb(probe_reg) != 0) {
    outb(saved_cmd, base);
    outb(saved, probe_reg);
    return error(ZENODEV, MC_DRIVER, NE2000_MODULE, 1);
  }
  return legacy_nic_probe(isa, ne_isa_set_drvdata, &isa->dev, ne_isa_legacy_probe, ne_disable);
}

void ne_isa_remove(isa_device* isa) { legacy_nic_remove(isa, ne_isa_get_drvdata, ne_disable); }

static constexpr uint16_t ne_isa_addresses[] = {0x300, 0x280, 0x320, 0x340, 0x380, 0x220};

static constinit isa_driver ne_isa_driver = {
    "ne", ne_isa_addresses, array_size(ne_isa_addresses), 0xd041, 0x0600, ne_isa_probe,
    ne_isa_remove};
ISA_DRIVER(ne_isa_driver, ZT_ISA_NE);

// --- PCI ---

static int ne_pci_legacy_probe(legacy_nic* nic, void* hwdev) {
  ne_pci_state.pci = true;
  return ne_probe_card(&ne_pci_state, nic, static_cast<pci_device*>(hwdev)->ioaddr);
}
static void ne_pci_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* ne_pci_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}

int ne_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, ne_pci_set_drvdata, &pci->dev, ne_pci_legacy_probe, ne_disable);
}

void ne_pci_remove(pci_device* pci) { legacy_nic_remove(pci, ne_pci_get_drvdata, ne_disable); }

static const pci_device_id ne_pci_ids[] = {
    {"rtl8029", 0x10ec, 0x8029, 0},      {"dlink-528", 0x1186, 0x0300, 0},
    {"winbond940", 0x1050, 0x0940, 0},   {"winbond940f", 0x1050, 0x5a5a, 0},
    {"compexrl2000", 0x11f6, 0x1401, 0}, {"ktiet32p2", 0x8e2e, 0x3000, 0},
    {"nv5000sc", 0x4a14, 0x5000, 0},     {"holtek80232", 0x12c3, 0x0058, 0},
    {"holtek80229", 0x12c3, 0x5598, 0},  {"surecom-ne34", 0x10bd, 0x0e34, 0},
    {"via86c926", 0x1106, 0x0926, 0},
};

static constinit pci_driver ne_pci_driver = {ne_pci_ids, array_size(ne_pci_ids), 0, 0,
                                             ne_pci_probe, ne_pci_remove};
PCI_DRIVER(ne_pci_driver, ZT_PCI_NE2K_PCI);

}  // namespace zuvo
