// Falcon driver: register access, reset, controller set-up, the buffer
// table and the three one-page queues, the net-device operations, probe
// and remove.
#include "drivers/ethernet/falcon.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs a controller with one event, one transmit and one receive queue by polling its events. Open
// resets the chip, starts board and memory, gives the queues their pages through the buffer table,
// posts receive buffers and waits for link; close flushes the queues before freeing those pages.
// Transmit and refill write descriptors and ring a doorbell, and poll turns events back into
// completions and received frames. The transmit and receive counters run freely and are reduced
// modulo the ring size where they index, so producer minus consumer is the number of descriptors
// outstanding.
int falcon_err(uint32_t base) { return error(base, MC_DRIVER, FALCON_MODULE); }

static falcon_nic* falcon_of(net_device* netdev) { return static_cast<falcon_nic*>(netdev->priv); }

// Hands the controller plain pointer values, so it relies on memory having the same address for
// host and device.
static uint64_t falcon_bus(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool falcon_is_b0(const falcon_nic* nic) { return nic->revision == FALCON_B0; }

const falcon_offsets& falcon_offsets_of(uint32_t revision) {
  static constexpr falcon_offsets a1 = {0x11800, 0x11900, 0x11a00, 0x11b00, 0x18000};
  static constexpr falcon_offsets b0 = {0xf40000, 0xf50000, 0xf60000, 0xfa0000, 0x800000};
  return revision == FALCON_B0 ? b0 : a1;
}

// --- Register access ---

void falcon_write(falcon_nic* nic, uint32_t offset, const falcon_oword v) {
  // A register is 128 bits wide and goes out as four dwords. The barriers keep dword 3 last and
  // hold back whatever is written next.
  writel(v[0], io_at(nic->regs, offset));
  writel(v[1], io_at(nic->regs, offset + 4));
  writel(v[2], io_at(nic->regs, offset + 8));
  wmb();
  writel(v[3], io_at(nic->regs, offset + 12));
  wmb();
}

void falcon_read(falcon_nic* nic, uint32_t offset, falcon_oword v) {
  v[0] = readl(io_at(nic->regs, offset));
  rmb();
  v[1] = readl(io_at(nic->regs, offset + 4));
  v[2] = readl(io_at(nic->regs, offset + 8));
  v[3] = readl(io_at(nic->regs, offset + 12));
}

void falcon_writel(falcon_nic* nic, uint32_t offset, uint32_t value) {
  writel(value, io_at(nic->regs, offset));
}

uint32_t falcon_readl(falcon_nic* nic, uint32_t offset) { return readl(io_at(nic->regs, offset)); }

// Not a read-modify-write: dwords 1 to 3 of the register are written as 0. falcon_or_dword0 is the
// one to use when the rest must survive.
void falcon_write_dword0(falcon_nic* nic, uint32_t offset, uint32_t value) {
  falcon_oword v = {value, 0, 0, 0};
  falcon_write(nic, offset, v);
}

uint32_t falcon_read_dword0(falcon_nic* nic, uint32_t offset) {
  falcon_oword v;
  falcon_read(nic, offset, v);
  return v[0];
}

static void falcon_set_interrupts(falcon_nic* nic, uint32_t enable, uint32_t force) {
  falcon_write_dword0(nic, FALCON_INT_EN, enable | force << 3);
}

// --- Reset ---

int falcon_reset(falcon_nic* nic) {
  falcon_oword ctl = {0x0000000f, 0x26020000, 0, 0};
  falcon_write(nic, FALCON_GLB_CTL, ctl);
  mdelay(50);
  // Bit 0 was set by the write above; the controller must have cleared it after the 50 ms for the
  // reset to count as done.
  if (falcon_read_dword0(nic, FALCON_GLB_CTL) & 1) return falcon_err(ZETIMEDOUT);
  if (falcon_is_b0(nic) && !nic->is_asic) {
    // An FPGA build leaves its queue tables and buffer table uncleared.
    falcon_oword v = {0, 0x00010000, 0x00020000, 0x00030000};
    falcon_write(nic, 0x0000, v);
    falcon_oword zero = {};
    for (uint32_t at = 0xf00000; at < 0xfb0800; at += 16) falcon_write(nic, at, zero);
    for (uint32_t at = 0x2800000; at < 0x3000000; at += 8) {
      falcon_writel(nic, at, 0);
      falcon_writel(nic, at + 4, 0);
      wmb();
    }
  }
  return 0;
}

// --- Rings ---

static uint8_t* falcon_alloc_ring(falcon_nic* nic, falcon_ring* ring) {
  auto* mem = static_cast<uint8_t*>(heap_alloc_block(FALCON_RING_BYTES, FALCON_RING_BYTES, 0));
  if (!mem) return nullptr;
  ring->mem = mem;
  // The id picks the buffer-table entry, and falcon_open later puts it, not the address, in the
  // queue's register.
  ring->id = nic->next_buffer_id++;
  // Table entries hold the 4 KiB page number from bit 14 up. A page at 0x12345000 is number
  // 0x12345 and gives a low dword of 0x48d14000; the address shifted right by 30 is the upper half
  // of the same value.
  uint64_t entry = (falcon_bus(mem) >> 12) << 14;
  uint32_t at = falcon_offsets_of(nic->revision).buf_tbl + ring->id * 8;
  falcon_writel(nic, at, static_cast<uint32_t>(entry));
  falcon_writel(nic, at + 4, static_cast<uint32_t>(falcon_bus(mem) >> 30));
  wmb();
  return mem;
}

static int falcon_refill_rx(falcon_nic* nic) {
  falcon_rx_queue* q = &nic->rxq;
  bool added = false;
  while (q->prod - q->cons < FALCON_RX_FILL) {
    io_buffer* iobuf = io_buffer_alloc(FALCON_RX_BUF_LEN);
    if (!iobuf) break;
    q->buf[q->prod % FALCON_RX_SLOTS] = iobuf;
    uint64_t addr = falcon_bus(iobuf->data);
    uint8_t* d = q->ring + (q->prod % FALCON_RING_SIZE) * 8;
    store_le32(d, static_cast<uint32_t>(addr));
    // The length starts at bit 16, above the upper address bits, so the address has to stay below
    // 2^48.
    store_le32(d + 4, static_cast<uint32_t>(addr >> 32) | uint32_t(FALCON_RX_BUF_LEN) << 16);
    q->prod++;
    added = true;
  }
  if (added) {
    wmb();
    falcon_writel(nic, FALCON_RX_DB, q->prod % FALCON_RING_SIZE);
  }
  // A partial fill is good enough; having nothing outstanding is the error. falcon_open gives up
  // on it, while falcon_poll ignores it and tries again next time.
  return q->prod == q->cons ? falcon_err(ZENOMEM) : 0;
}

static void falcon_free_rings(falcon_nic* nic) {
  for (io_buffer*& iobuf : nic->rxq.buf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : nic->txq.buf) {
    if (iobuf) net_device_transmit_complete_error(nic->netdev, iobuf, 0);
    iobuf = nullptr;
  }
  uint8_t* pages[] = {nic->rxq.rec.mem, nic->txq.rec.mem, nic->evq.rec.mem};
  for (uint8_t* mem : pages)
    if (mem) heap_free_block(mem, FALCON_RING_BYTES);
  memset(&nic->rxq, 0, sizeof(nic->rxq));
  memset(&nic->txq, 0, sizeof(nic->txq));
  memset(&nic->evq, 0, sizeof(nic->evq));
  nic->next_buffer_id = 0;
}

// --- Open and close ---

static int falcon_setup_memory(falcon_nic* nic) {
  falcon_oword v;
  falcon_read(nic, FALCON_STATUS, v);
  v[0] |= 0x10000;
  falcon_write(nic, FALCON_STATUS, v);
  falcon_oword gpio = {0x02020000, 0, 0, 0};
  falcon_write(nic, FALCON_GPIO, gpio);
  falcon_write_dword0(nic, FALCON_MEM_SETUP, 8);
  // Waits up to 20 times 20 ms, 400 ms in all, for the controller to clear the bit 3 just written.
  for (int i = 0; i < 20; i++) {
    mdelay(20);
    if (!(falcon_read_dword0(nic, FALCON_MEM_SETUP) & 8)) return 0;
  }
  return falcon_err(ZETIMEDOUT);
}

static void falcon_or_dword0(falcon_nic* nic, uint32_t offset, uint32_t clear, uint32_t set,
                             unsigned int dword = 0) {
  falcon_oword v;
  falcon_read(nic, offset, v);
  v[dword] = (v[dword] & ~clear) | set;
  falcon_write(nic, offset, v);
}

static void falcon_setup_controller(falcon_nic* nic) {
  falcon_or_dword0(nic, FALCON_CTL_310, 0x300, 0, 2);
  falcon_write_dword0(nic, FALCON_CTL_620, 0x130000);
  falcon_write_dword0(nic, FALCON_CTL_A20, 1);
  falcon_write_dword0(nic, FALCON_CTL_610, 0x100000);
  falcon_write_dword0(nic, FALCON_CTL_840, 2);
  falcon_oword v810 = {0x00080808, 8, 0, 0};
  falcon_write(nic, FALCON_CTL_810, v810);
  udelay(1000);
  falcon_or_dword0(nic, FALCON_CTL_890, 0, 0x20300);
  falcon_or_dword0(nic, FALCON_CTL_A80, 0, 0x20000);

  falcon_oword v;
  falcon_read(nic, FALCON_CTL_800, v);
  if (falcon_is_b0(nic)) {
    uint32_t a = 0x6c00, b = 0xd400, f = 1;
    // The two sizes go in as multiples of 256: 0x6c00 becomes 0x6c at bit 10 and 0xd400 becomes
    // 0xd4 at bit 1, so the dword ends as 0x0c01b1a9 plus its old top four bits.
    v[0] = (((v[0] & 0xf00003ff) | (a / 256) << 10 | 0x0c000000) & 0xfffffc00) | (b / 256) << 1 | f;
    v[1] |= 0x8000;
  } else {
    uint32_t a = 0, b = 0, f = 0;
    if (!nic->phy_10g) a = 0x200, b = 0x800, f = 1;
    v[0] = (((v[0] & 0xfff0003f) | (a / 256) << 6 | 0xc0000) & 0xffffffc0) | (b / 256) << 1 | f;
  }
  falcon_write(nic, FALCON_CTL_800, v);
  falcon_writel(nic, FALCON_CTL_420, 0);
}

static int falcon_open(net_device* netdev) {
  falcon_nic* nic = falcon_of(netdev);
  const falcon_offsets& off = falcon_offsets_of(nic->revision);
  int rc = falcon_reset(nic);
  if (rc) return rc;
  if ((rc = nic->board_op->init(nic))) goto reset;
  if ((rc = falcon_setup_memory(nic))) goto fini;
  falcon_setup_controller(nic);

  nic->evq.ring = falcon_alloc_ring(nic, &nic->evq.rec);
  if (nic->evq.ring) {
    // All ones marks an event the controller has not written yet, which is where falcon_poll
    // stops.
    memset(nic->evq.ring, 0xff, FALCON_RING_BYTES);
    nic->txq.ring = falcon_alloc_ring(nic, &nic->txq.rec);
  }
  if (nic->txq.ring) nic->rxq.ring = falcon_alloc_ring(nic, &nic->rxq.rec);
  // One test covers all three pages, as a ring is allocated only if the one before it was.
  if (!nic->rxq.ring) {
    // Wanting a page leaves the buffer-id counter where it was.
    uint32_t next = nic->next_buffer_id;
    falcon_free_rings(nic);
    nic->next_buffer_id = next;
    rc = falcon_err(ZENOMEM);
    goto fini;
  }
  nic->txq.prod = nic->txq.cons = nic->rxq.prod = nic->rxq.cons = nic->evq.rptr = 0;
  {
    falcon_oword ev = {nic->evq.rec.id | 0x800000, 0, 0, 0};
    falcon_write(nic, off.ev_ptr, ev);
    falcon_oword tx = {0, nic->txq.rec.id << 4, 0x09000000, 0};
    falcon_write(nic, off.tx_ptr, tx);
    falcon_oword rx = {falcon_is_b0(nic) ? 1u : 3u, nic->rxq.rec.id << 4, 0, 0};
    falcon_write(nic, off.rx_ptr, rx);
    uint64_t area = falcon_bus(nic->int_area);
    falcon_oword ia = {static_cast<uint32_t>(area), static_cast<uint32_t>(area >> 32), 0, 0};
    falcon_write(nic, FALCON_INT_ADDR, ia);
    falcon_writel(nic, off.ev_rptr, 0);
  }
  if ((rc = falcon_refill_rx(nic))) goto free;
  // Each round starts the MAC and waits 2 s, so an open without link blocks for about 10 s before
  // it fails.
  for (int attempt = 0; attempt < 5; attempt++) {
    if ((rc = nic->mac_op->init(nic))) goto free;
    mdelay(2000);
    if (nic->link_up) {
      net_device_link_up(netdev);
      return 0;
    }
  }
  rc = falcon_err(ZETIMEDOUT);
// The labels fall through, undoing the steps in reverse. A board that failed to start enters at
// reset and so skips its fini.
free:
  falcon_free_rings(nic);
fini:
  nic->board_op->fini(nic);
reset:
  falcon_reset(nic);
  return rc;
}

static void falcon_close(net_device* netdev) {
  falcon_nic* nic = falcon_of(netdev);
  const falcon_offsets& off = falcon_offsets_of(nic->revision);
  falcon_set_interrupts(nic, 0, 0);
  falcon_write_dword0(nic, off.tx_ptr, 0x1000);     // flush
  falcon_write_dword0(nic, off.rx_ptr, 0x1000000);  // flush
  // The controller may still be using the rings, so the flush gets its time and the queue
  // registers are cleared before the pages are freed.
  mdelay(100);
  falcon_oword zero = {};
  falcon_write(nic, off.tx_ptr, zero);
  falcon_write(nic, off.rx_ptr, zero);
  falcon_write(nic, off.ev_ptr, zero);
  falcon_free_rings(nic);
  nic->board_op->fini(nic);
  falcon_reset(nic);
}

static int falcon_transmit(net_device* netdev, io_buffer* iobuf) {
  falcon_nic* nic = falcon_of(netdev);
  falcon_tx_queue* q = &nic->txq;
  // At most one less than the ring size may be outstanding. A full ring would otherwise have equal
  // producer and consumer indices and look empty.
  if (int32_t(FALCON_RING_SIZE - 1 - (q->prod - q->cons)) <= 0) return falcon_err(ZENOBUFS);
  uint32_t index = q->prod % FALCON_RING_SIZE;
  q->buf[index] = iobuf;
  uint64_t addr = falcon_bus(iobuf->data);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf)) & 0x3fff;
  uint8_t* d = q->ring + index * 8;
  store_le32(d, static_cast<uint32_t>(addr));
  store_le32(d + 4, static_cast<uint32_t>(addr >> 32) | len << 16);
  q->prod++;
  wmb();
  falcon_writel(nic, FALCON_TX_DB, q->prod % FALCON_RING_SIZE);
  return 0;
}

// A receive event. Its length comes from the controller: one past the
// buffer is dropped, and an event with no buffer outstanding takes none.
static void falcon_rx_event(falcon_nic* nic, uint32_t w0, uint32_t w1) {
  falcon_rx_queue* q = &nic->rxq;
  if (q->cons == q->prod) {
    net_device_receive_error(nic->netdev, nullptr, falcon_err(ZEINVAL));
    return;
  }
  uint32_t slot = q->cons % FALCON_RX_SLOTS;
  io_buffer* iobuf = q->buf[slot];
  q->buf[slot] = nullptr;
  q->cons++;
  // The length is in bits 16 to 29: a w0 of 0x05ea0000 reports 1514 bytes.
  size_t len = (w0 >> 16) & 0x3fff;
  // With bit 24 clear the frame is dropped without a report to the network stack, but its buffer
  // still counts as consumed.
  if (!(w1 & (1u << 24))) {
    io_buffer_free(iobuf);
  } else if (len > FALCON_RX_BUF_LEN) {
    net_device_receive_error(nic->netdev, iobuf, falcon_err(ZEINVAL));
  } else {
    io_buffer_put(iobuf, len);
    net_device_receive(nic->netdev, iobuf);
  }
}

// A transmit event: every descriptor up to and including its index is
// done; an index past what was handed over completes nothing.
static void falcon_tx_event(falcon_nic* nic, uint32_t w0) {
  falcon_tx_queue* q = &nic->txq;
  uint32_t end = ((w0 & 0x1ff) + 1) % FALCON_RING_SIZE;
  // With cons 7 and prod 10, index 8 gives end 9, a distance of 2, and completes 7 and 8. Index 12
  // gives a distance of 6, more than the 3 outstanding, and is ignored.
  if (((end - q->cons) % FALCON_RING_SIZE) > q->prod - q->cons) return;
  while (q->cons % FALCON_RING_SIZE != end) {
    uint32_t index = q->cons % FALCON_RING_SIZE;
    if (q->buf[index]) net_device_transmit_complete_error(nic->netdev, q->buf[index], 0);
    q->buf[index] = nullptr;
    q->cons++;
  }
}

static void falcon_poll(net_device* netdev) {
  falcon_nic* nic = falcon_of(netdev);
  falcon_event_queue* q = &nic->evq;
  for (;;) {
    uint8_t* ev = q->ring + q->rptr * 8;
    uint32_t w0 = load_le32(ev), w1 = load_le32(ev + 4);
    // An event counts as present only when neither dword is all ones, so a half-written one is
    // left for the next poll.
    if (w0 == 0xffffffff || w1 == 0xffffffff) break;
    rmb();
    switch (w1 >> 28) {
      case 0: falcon_rx_event(nic, w0, w1); break;
      case 2: falcon_tx_event(nic, w0); break;
      default: break;
    }
    // Marked empty again so that the poll after a full turn of the ring does not take it for a new
    // event.
    memset(ev, 0xff, 8);
    q->rptr = (q->rptr + 1) % FALCON_RING_SIZE;
  }
  falcon_refill_rx(nic);
  // How the interrupt is acknowledged depends on the revision: B0 takes a read alone, the others a
  // write and then a read, kept in order by the barrier. The values read are discarded.
  if (falcon_is_b0(nic)) {
    falcon_readl(nic, FALCON_B0_INT_ISR);
  } else {
    falcon_writel(nic, FALCON_A1_INT_ACK, 0);
    wmb();
    falcon_readl(nic, FALCON_A1_INT_ACK_READ);
  }
  falcon_writel(nic, falcon_offsets_of(nic->revision).ev_rptr, q->rptr);
}

static void falcon_irq(net_device* netdev, int enable) {
  falcon_nic* nic = falcon_of(netdev);
  if (enable) {
    falcon_set_interrupts(nic, 1, 0);
    falcon_writel(nic, falcon_offsets_of(nic->revision).ev_rptr, nic->evq.rptr);
  } else {
    falcon_set_interrupts(nic, 0, 0);
  }
}

static constinit const net_device_operations falcon_operations = {
    falcon_open, falcon_close, falcon_transmit, falcon_poll, falcon_irq};

// --- Probe and remove ---

static int falcon_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(falcon_nic));
  if (!netdev) return falcon_err(ZENOMEM);
  netdev->op = &falcon_operations;
  netdev->rx_frames_held = FALCON_RX_FILL;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  falcon_nic* nic = falcon_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->netdev = netdev;

  int rc = falcon_err(ZENODEV);
  nic->regs = pci_map_memory(pci, pci_bar_start(pci, 0x18), pci_bar_size(pci, 0x18));
  pci_enable_device(pci);
  if (!nic->regs) goto fail;
  {
    // The braces keep these variables in a block of their own, since C++ does not let a goto to
    // fail jump past an initialisation into its scope.
    uint8_t revision = 0xff;
    if (pci_read_config_byte(pci, 0x08, &revision)) revision = 0xff;
    nic->revision = revision;
  }
  {
    uint32_t id = falcon_read_dword0(nic, FALCON_FPGA_ID);
    nic->is_asic = id == 0;
    if (falcon_is_b0(nic) || nic->is_asic)
      nic->phy_10g = (falcon_read_dword0(nic, FALCON_STATUS) & FALCON_STATUS_XG_PHY) ? 1 : 0;
    else
      nic->phy_10g = ((id >> 16) & 0xff) == 0x14;
  }
  if ((rc = falcon_probe_storage(nic))) goto fail;
  memcpy(netdev->hw_addr, nic->mac, ETH_ALEN);
  if ((rc = net_device_register(netdev))) goto fail;
  net_device_link_up(netdev);
  if (nic->nvo.nvs && (rc = nvo_register(&nic->nvo, &netdev->settings.block))) {
    net_device_unregister(netdev);
    goto fail;
  }
  return 0;

fail:
  nic->regs = nullptr;
  // A null pointer here makes falcon_remove return without touching the released device.
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
  return rc;
}

static void falcon_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  if (!netdev) return;
  falcon_nic* nic = falcon_of(netdev);
  net_device_unregister(netdev);
  if (nic->regs) {
    falcon_reset(nic);
    nic->regs = nullptr;
  }
  if (nic->nvo.nvs) {
    nvo_unregister(&nic->nvo);
    nic->nvo.nvs = nullptr;
  }
  pci_set_drvdata(pci, nullptr);
  // nic is the net device's private data, so the release comes after the last use of it.
  net_device_release(netdev);
}

static const pci_device_id falcon_ids[] = {
    {"falcon", 0x1924, 0x0703, 0},
    {"falconb0", 0x1924, 0x0710, 0},
};

static constinit pci_driver falcon_driver = {falcon_ids, array_size(falcon_ids), 0, 0,
                                             falcon_probe, falcon_remove};
PCI_DRIVER(falcon_driver, ZT_PCI_FALCON);

}  // namespace zuvo
