// SFC register window and datapath: the receive, transmit and event rings
// the MC created queues over, receive refill, transmit, event processing
// with its interrupt priming, and emptying the rings at close.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/sfc.h"

namespace zuvo {

// Moves frames through three rings in host memory. sfc_rx_refill posts empty buffers and
// sfc_transmit posts filled ones, each ringing a doorbell, and sfc_process_events reads the
// completions from the event ring and hands the buffers on. The producer and consumer counters run
// freely and are masked only when they index a ring, so their difference is the number of entries
// outstanding. The rings must be allocated before sfc_dp_start, and sfc_dp_stop empties the buffer
// slots before the rings are freed.
static int sfc_dp_err(uint32_t base) { return error(base, MC_DRIVER, SFC_DP_MODULE); }

static sfc_nic* sfc_of(net_device* netdev) { return static_cast<sfc_nic*>(netdev->priv); }

static uint64_t sfc_bus(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// --- Registers ---

void sfc_map_registers(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  n->netdev = netdev;
  auto* pci = reinterpret_cast<pci_device*>(netdev->dev);
  uint32_t bar0 = 0;
  pci_read_config_dword(pci, PCI_BASE_ADDRESS_0, &bar0);
  uint32_t reg = (bar0 & 1) ? PCI_BASE_ADDRESS_0 + 8 : PCI_BASE_ADDRESS_0;  // I/O BAR 0: BAR 2
  n->bar_start = pci_bar_start(pci, reg);
  n->bar_size = pci_bar_size(pci, reg);
  n->regs = pci_map_memory(pci, n->bar_start, n->bar_size);
  pci_enable_device(pci);
}

void sfc_unmap_registers(net_device* netdev) { sfc_of(netdev)->regs = nullptr; }

void sfc_write_reg(sfc_nic* n, uint32_t value, uint32_t reg) { writel(value, io_at(n->regs, reg)); }

uint32_t sfc_read_reg(sfc_nic* n, uint32_t reg) { return readl(io_at(n->regs, reg)); }

// --- Rings ---

static int sfc_alloc_ring(uint8_t** ring, uint64_t* ring_bus, uint64_t* bus) {
  *ring = static_cast<uint8_t*>(heap_alloc_block(SFC_RING_BYTES, SFC_RING_BYTES, 0));
  if (!*ring) return sfc_dp_err(ZENOMEM);
  memset(*ring, 0, SFC_RING_BYTES);
  *ring_bus = sfc_bus(*ring);
  *bus = *ring_bus;
  return 0;
}

int sfc_alloc_event_ring(net_device* netdev, uint64_t* bus) {
  sfc_nic* n = sfc_of(netdev);
  int rc = sfc_alloc_ring(&n->ev_ring, &n->ev_ring_bus, bus);
  if (rc) return rc;
  // All ones marks an event slot as not yet written, which is what sfc_process_events tests for; a
  // zeroed slot would look like a receive event.
  memset(n->ev_ring, 0xff, SFC_RING_BYTES);
  n->ev_rptr = 0;
  return 0;
}

int sfc_alloc_rx_ring(net_device* netdev, uint64_t* bus) {
  sfc_nic* n = sfc_of(netdev);
  n->rx_prod = n->rx_cons = 0;
  n->rx_cont = 0;
  return sfc_alloc_ring(&n->rx_ring, &n->rx_ring_bus, bus);
}

int sfc_alloc_tx_ring(net_device* netdev, uint64_t* bus) {
  sfc_nic* n = sfc_of(netdev);
  n->tx_prod = n->tx_cons = 0;
  return sfc_alloc_ring(&n->tx_ring, &n->tx_ring_bus, bus);
}

void sfc_free_ring(uint8_t** ring, size_t size) {
  if (*ring) heap_free_block(*ring, size);
  *ring = nullptr;
}

// --- Receive and transmit ---

void sfc_rx_refill(sfc_nic* n) {
  // At most 63 buffers are outstanding. With rx_prod 70 and rx_cons 20, 50 are posted and 13 more
  // are added.
  uint32_t fill = SFC_RX_FILL - (n->rx_prod - n->rx_cons);
  bool added = false;
  for (uint32_t i = 0; i < fill; i++) {
    io_buffer* iobuf = io_buffer_alloc(SFC_RX_BUF_LEN);
    // A shortfall is not an error; the next sfc_process_events call tries again.
    if (!iobuf) break;
    n->rx_buf[n->rx_prod & SFC_RX_SLOT_MASK] = iobuf;
    uint64_t addr = sfc_bus(iobuf->data);
    // Descriptors wrap at 512 while buffer slots wrap at 64, so the same counter needs two
    // different masks.
    uint8_t* d = n->rx_ring + (n->rx_prod & SFC_RING_MASK) * 8;
    store_le32(d, static_cast<uint32_t>(addr));
    store_le32(d + 4, static_cast<uint32_t>(addr >> 32) | uint32_t(SFC_RX_BUF_LEN) << 16);
    n->rx_prod++;
    added = true;
  }
  if (added) {
    // The descriptors must be visible before the doorbell, which is rung once for the whole batch.
    wmb();
    sfc_write_reg(n, n->rx_prod & SFC_RING_MASK, SFC_REG_RX_PROD);
  }
}

int sfc_transmit(net_device* netdev, io_buffer* iobuf) {
  sfc_nic* n = sfc_of(netdev);
  // One entry stays unused, so at most 511 are outstanding. sfc_tx_event counts modulo 512 and
  // could not tell a full ring of 512 from an empty one. On this error the buffer is not stored
  // and stays with the caller.
  if (int32_t(SFC_TX_FILL - (n->tx_prod - n->tx_cons)) <= 0) return sfc_dp_err(ZENOBUFS);
  uint32_t index = n->tx_prod & SFC_RING_MASK;
  n->tx_buf[index] = iobuf;
  uint64_t addr = sfc_bus(iobuf->data);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf)) & 0x3fff;
  uint8_t* d = n->tx_ring + index * 8;
  store_le32(d, static_cast<uint32_t>(addr));
  store_le32(d + 4, len << 16 | static_cast<uint32_t>(addr >> 32));
  n->tx_prod++;
  wmb();
  sfc_write_reg(n, n->tx_prod & SFC_RING_MASK, SFC_REG_TX_PROD);
  return 0;
}

// A receive event. The byte count comes from the device: one outside the
// prefix and the buffer is refused as a bad event, and an event with no
// buffer posted takes nothing off the ring.
static void sfc_rx_event(sfc_nic* n, uint32_t lo) {
  if (n->rx_cons == n->rx_prod) {
    net_device_receive_error(n->netdev, nullptr, sfc_dp_err(ZEBADMSG));
    return;
  }
  uint32_t slot = n->rx_cons & SFC_RX_SLOT_MASK;
  io_buffer* iobuf = n->rx_buf[slot];
  n->rx_buf[slot] = nullptr;
  uint32_t bytes = lo & SFC_EV_RX_BYTES;
  uint32_t cont = lo & SFC_EV_RX_CONT;
  // A frame split over several events is dropped whole: cont rejects the pieces that announce
  // more, and the saved rx_cont rejects the piece after them.
  bool bad = bytes == 0 || cont || n->rx_cont || bytes < n->rx_prefix_len ||
             bytes > SFC_RX_BUF_LEN;
  if (bad) {
    net_device_receive_error(n->netdev, iobuf, sfc_dp_err(ZEBADMSG));
  } else {
    // The count includes the prefix, so 74 bytes become a 60-byte frame once 14 are pulled off the
    // front.
    io_buffer_put(iobuf, bytes);
    io_buffer_pull(iobuf, n->rx_prefix_len);
    net_device_receive(n->netdev, iobuf);
  }
  n->rx_cons++;
  n->rx_cont = cont;
}

// A transmit event: every descriptor up to and including its index is
// done. An index past what was handed over completes nothing.
static void sfc_tx_event(sfc_nic* n, uint32_t lo) {
  uint32_t end = ((lo & SFC_EV_TX_INDEX) + 1) & SFC_RING_MASK;
  // With tx_cons at 510 and an event index of 1, end is 2 and count is 4, covering entries 510,
  // 511, 0 and 1. The mask carries the count across the wrap.
  uint32_t count = (end - n->tx_cons) & SFC_RING_MASK;
  if (count > n->tx_prod - n->tx_cons) return;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t index = n->tx_cons & SFC_RING_MASK;
    io_buffer* iobuf = n->tx_buf[index];
    n->tx_buf[index] = nullptr;
    if (iobuf) net_device_transmit_complete_error(n->netdev, iobuf, 0);
    n->tx_cons++;
  }
}

// Tells the controller how far the events have been read. Under workaround 2 the pointer goes in
// two tagged halves through the transmit doorbell: 300 (0x12c) is written as 0x801 and then 0x92c.
void sfc_prime_events(sfc_nic* n) {
  if (n->workaround_2) {
    sfc_write_reg(n, (n->ev_rptr >> 8) | SFC_EVQ_RPTR_HI, SFC_REG_TX_PROD);
    sfc_write_reg(n, (n->ev_rptr & 0xff) | SFC_EVQ_RPTR_LO, SFC_REG_TX_PROD);
  } else {
    sfc_write_reg(n, n->ev_rptr, SFC_REG_EVQ_RPTR);
  }
}

void sfc_process_events(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  unsigned int budget = SFC_RX_BUDGET;
  while (budget) {
    uint8_t* ev = n->ev_ring + n->ev_rptr * 8;
    uint32_t lo = load_le32(ev), hi = load_le32(ev + 4);
    // Either half still at all ones means the event is not fully written, so it is left for a
    // later call.
    if (lo == 0xffffffff || hi == 0xffffffff) break;
    rmb();
    switch (hi >> 28) {
      case SFC_EV_RX:
        sfc_rx_event(n, lo);
        // Only receive events use up the budget, so one call hands up at most 10 frames while
        // transmit completions are not limited.
        budget--;
        break;
      case SFC_EV_TX: sfc_tx_event(n, lo); break;
      default: break;
    }
    // The slot must read as unwritten again, or the old event would be taken for a new one after
    // the ring wraps.
    memset(ev, 0xff, 8);
    n->ev_rptr = (n->ev_rptr + 1) & SFC_RING_MASK;
  }
  sfc_rx_refill(n);
  sfc_read_reg(n, SFC_REG_INT_STATUS);
  if (n->irq_enabled) sfc_prime_events(n);
}

void sfc_irq(net_device* netdev, int enable) {
  sfc_nic* n = sfc_of(netdev);
  n->irq_enabled = enable ? 1 : 0;
  if (enable)
    sfc_prime_events(n);
  else if (net_device_is_open(netdev))
    sfc_read_reg(n, SFC_REG_INT_STATUS);
}

int sfc_dp_start(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  sfc_write_reg(n, 0, SFC_REG_EVQ_TIMER);
  // Interrupts may have been enabled before the device was opened, so the event queue is primed
  // here as well.
  if (n->irq_enabled) sfc_prime_events(n);
  sfc_rx_refill(n);
  return 0;
}

void sfc_dp_stop(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  for (io_buffer*& iobuf : n->rx_buf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : n->tx_buf) {
    // Frames still queued are completed without an error, and clearing the slot keeps them from
    // being completed twice.
    if (iobuf) net_device_transmit_complete_error(netdev, iobuf, 0);
    iobuf = nullptr;
  }
  sfc_read_reg(n, SFC_REG_INT_STATUS);
}

}  // namespace zuvo
