// VMware vmxnet3 network driver.
#include "drivers/ethernet/vmxnet3.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the adapter through one DMA area that holds the descriptor rings, the completion rings
// and the configuration block; open builds it and passes its bus address to the device. Transmit
// and receive refill write descriptors, then write a producer register in BAR 0, while commands go
// through BAR 1. Poll handles events, sent frames, received frames and refill in that order.
// Free-running counters give both the slot and the generation bit that tells fresh entries from
// stale ones, so open must clear area and counters together.
static int vmxnet3_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, VMXNET3_MODULE, disc);
}

static uint32_t vd_read(vmxnet3_nic* nic, uint32_t reg) { return readl(io_at(nic->bar1, reg)); }
static void vd_write(vmxnet3_nic* nic, uint32_t reg, uint32_t v) {
  writel(v, io_at(nic->bar1, reg));
}

// Slot and generation bit of a free-running counter.
static uint32_t slot_of(uint32_t counter) { return counter & (VMXNET3_NUM_DESC - 1); }
// The bit flips on each lap of the ring: counters 0 to 31 give true, 32 to 63 false, 64 to 95 true
// again. The first lap has to be true because a cleared area holds zero bits, which must not look
// like finished entries.
static bool gen_of(uint32_t counter) { return (counter & VMXNET3_NUM_DESC) == 0; }

static vmxnet3_desc* ring(vmxnet3_nic* nic, uint32_t off) {
  return reinterpret_cast<vmxnet3_desc*>(nic->area + off);
}
static volatile vmxnet3_comp* comp_ring(vmxnet3_nic* nic, uint32_t off) {
  return reinterpret_cast<volatile vmxnet3_comp*>(nic->area + off);
}

// The command register is also the reply register: writing the code starts the command and reading
// it back yields the result. Callers that need no answer drop the value.
uint32_t vmxnet3_command(vmxnet3_nic* nic, uint32_t code) {
  vd_write(nic, VMXNET3_VD_CMD, code);
  return vd_read(nic, VMXNET3_VD_CMD);
}

static void vmxnet3_update_link(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  if (vmxnet3_command(nic, VMXNET3_CMD_GET_LINK) & 1) {
    net_device_link_error(netdev, 0);
  } else {
    net_device_link_down(netdev);
  }
}

// Tops the ring up to 8 posted buffers and writes the producer register once for the batch. After
// a fresh open slots 0 to 7 are filled and the register gets 8, the slot after the last one.
static void vmxnet3_post_rx_buffers(vmxnet3_nic* nic) {
  uint32_t start = nic->rx_prod;
  while (nic->rx_fill < VMXNET3_RX_FILL) {
    io_buffer* iobuf = io_buffer_alloc_mapped(VMXNET3_RX_BUF_LEN, nic->dma);
    if (!iobuf) break;  // the next poll tries again
    uint32_t slot = slot_of(nic->rx_prod);
    uint32_t gen = gen_of(nic->rx_prod) ? VMXNET3_RXD_GEN : 0;
    nic->rx_prod++;
    nic->rx_fill++;
    nic->rx_iobuf[slot] = iobuf;
    // Two bytes of headroom put the data after the 14-byte Ethernet header at offset 16, a
    // multiple of 4. The buffer has 1524 bytes, so a full 1522 still fit.
    io_buffer_reserve(iobuf, VMXNET3_RX_ALIGN);
    vmxnet3_desc* d = &ring(nic, VMXNET3_AREA_RX_RING)[slot];
    d->address = dma_address(&iobuf->map, iobuf->data);
    d->flags[1] = 0;
    d->flags[0] = VMXNET3_MTU | gen;
  }
  if (nic->rx_prod != start) {
    // The descriptors must be visible in memory before the register write lets the device fetch
    // them.
    mb();
    writel(slot_of(nic->rx_prod), io_at(nic->bar0, VMXNET3_PT_RXPROD));
  }
}

// Hands back each frame still in flight with a cancelled status. The slot is emptied before the
// call, so the ring no longer refers to a buffer it has given up.
static void vmxnet3_cancel_tx(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  for (auto& iobuf : nic->tx_iobuf) {
    if (!iobuf) continue;
    io_buffer* b = iobuf;
    iobuf = nullptr;
    net_device_transmit_complete_error(netdev, b, vmxnet3_err(ZECANCELED, 1));
  }
}

static void vmxnet3_cancel_rx(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  for (auto& iobuf : nic->rx_iobuf) {
    if (!iobuf) continue;
    io_buffer* b = iobuf;
    iobuf = nullptr;
    net_device_receive_error(netdev, b, vmxnet3_err(ZECANCELED, 2));
  }
}

// Clearing the area first also sets the generation bits of all completion entries to 0, which
// marks them as not ready on the first lap.
static void vmxnet3_fill_area(vmxnet3_nic* nic) {
  uint8_t* a = nic->area;
  uint64_t base = dma_address(&nic->area_map, a);
  memset(a, 0, VMXNET3_AREA_LEN);
  uint8_t* ds = a + VMXNET3_AREA_SHARED;
  store_le32(ds + VMXNET3_DS_MAGIC, VMXNET3_MAGIC);
  store_le32(ds + VMXNET3_DS_VERSION, VMXNET3_DRIVER_VERSION);
  store_le32(ds + VMXNET3_DS_REV, 1);
  store_le32(ds + VMXNET3_DS_UPT, 1);
  store_le64(ds + VMXNET3_DS_QDESC, base + VMXNET3_AREA_TXQ);
  // Covers both queue descriptors, which sit 256 bytes apart: 0x800 for transmit and 0x900 for
  // receive, ending at 0xA00 where the shared block starts.
  store_le32(ds + VMXNET3_DS_QDESC_LEN, 512);
  store_le32(ds + VMXNET3_DS_MTU, VMXNET3_MTU);
  ds[VMXNET3_DS_NUM_TXQ] = 1;
  ds[VMXNET3_DS_NUM_RXQ] = 1;
  ds[VMXNET3_DS_NUM_INTRS] = 1;
  store_le32(ds + VMXNET3_DS_INTR_CTRL, 1);  // every interrupt disabled
  store_le32(ds + VMXNET3_DS_RX_MODE, VMXNET3_RX_MODE);
  uint8_t* tq = a + VMXNET3_AREA_TXQ;
  store_le64(tq + VMXNET3_QD_RING, base + VMXNET3_AREA_TX_RING);
  store_le64(tq + VMXNET3_QD_COMP, base + VMXNET3_AREA_TX_COMP);
  store_le32(tq + VMXNET3_QD_RING_SIZE, VMXNET3_NUM_DESC);
  store_le32(tq + VMXNET3_QD_COMP_SIZE, VMXNET3_NUM_DESC);
  uint8_t* rq = a + VMXNET3_AREA_RXQ;
  store_le64(rq + VMXNET3_QD_RING, base + VMXNET3_AREA_RX_RING);
  store_le64(rq + VMXNET3_QD_COMP, base + VMXNET3_AREA_RX_COMP);
  store_le32(rq + VMXNET3_QD_RING_SIZE, VMXNET3_NUM_DESC);
  store_le32(rq + VMXNET3_QD_COMP_SIZE, VMXNET3_NUM_DESC);
}

static void vmxnet3_free_area(vmxnet3_nic* nic) {
  if (!nic->area) return;
  dma_free(&nic->area_map, nic->area, VMXNET3_AREA_LEN);
  nic->area = nullptr;
}

static int vmxnet3_open(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  nic->area = static_cast<uint8_t*>(
      dma_alloc(nic->dma, &nic->area_map, VMXNET3_AREA_LEN, VMXNET3_AREA_ALIGN));
  if (!nic->area) return vmxnet3_err(ZENOMEM, 2);
  vmxnet3_fill_area(nic);
  // The counters restart with the cleared area. A leftover rx_cons of 40 would expect generation 0
  // and take the zeroed entries for completed ones.
  nic->tx_prod = nic->tx_cons = 0;
  nic->rx_prod = nic->rx_fill = nic->rx_cons = 0;

  const uint8_t* ll = netdev->ll_addr;
  // Address bytes 1, 2, 3, 4, 5, 6 are written as 0x04030201 and 0x0605.
  vd_write(nic, VMXNET3_VD_MACL, load_le32(ll));
  vd_write(nic, VMXNET3_VD_MACH, load_le16(ll + 4));
  uint64_t shared = dma_address(&nic->area_map, nic->area + VMXNET3_AREA_SHARED);
  vd_write(nic, VMXNET3_VD_DSAL, static_cast<uint32_t>(shared));
  vd_write(nic, VMXNET3_VD_DSAH, static_cast<uint32_t>(shared >> 32));

  if (vmxnet3_command(nic, VMXNET3_CMD_ACTIVATE_DEV) != 0) {
    // Stop the device before the area it was given goes back to the heap.
    vmxnet3_command(nic, VMXNET3_CMD_RESET_DEV);
    vmxnet3_cancel_tx(netdev);
    vmxnet3_cancel_rx(netdev);
    vmxnet3_free_area(nic);
    return vmxnet3_err(ZEIO, 1);
  }
  vmxnet3_post_rx_buffers(nic);
  return 0;
}

static void vmxnet3_close(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  // Quiesce and reset come before the buffers are returned and the area is freed, since the device
  // was using both.
  vmxnet3_command(nic, VMXNET3_CMD_QUIESCE_DEV);
  vmxnet3_command(nic, VMXNET3_CMD_RESET_DEV);
  vmxnet3_cancel_tx(netdev);
  vmxnet3_cancel_rx(netdev);
  vmxnet3_free_area(nic);
}

static int vmxnet3_transmit(net_device* netdev, io_buffer* iobuf) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  // The unsigned difference stays right when the counters wrap. At most 31 of the 32 slots are in
  // use, so the producer slot never equals the consumer slot while frames are pending. Both
  // refusals come before the buffer is stored, so the driver keeps no reference to it.
  if (nic->tx_prod - nic->tx_cons >= VMXNET3_TX_FILL) return vmxnet3_err(ZENOBUFS, 1);
  size_t len = io_buffer_length(iobuf);
  // A length of 0x4000 would set bit 14, which is the generation bit in the same word.
  if (len > 0x3fff) return vmxnet3_err(ZEMSGSIZE, 1);  // beyond the length field
  uint32_t slot = slot_of(nic->tx_prod);
  uint32_t gen = gen_of(nic->tx_prod) ? VMXNET3_TXD_GEN : 0;
  nic->tx_prod++;
  nic->tx_iobuf[slot] = iobuf;
  vmxnet3_desc* d = &ring(nic, VMXNET3_AREA_TX_RING)[slot];
  d->address = dma_address(&iobuf->map, iobuf->data);
  d->flags[1] = VMXNET3_TXD_EOP_CQ;
  d->flags[0] = static_cast<uint32_t>(len) | gen;
  mb();
  writel(slot_of(nic->tx_prod), io_at(nic->bar0, VMXNET3_PT_TXPROD));
  return 0;
}

static void vmxnet3_poll_events(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  uint32_t events = load_le32(nic->area + VMXNET3_AREA_SHARED + VMXNET3_DS_ECR);
  if (!events) return;
  // Acknowledges only the bits that were read, leaving any that came later for the next poll.
  vd_write(nic, VMXNET3_VD_ECR, events);
  if (events & VMXNET3_ECR_LINK) vmxnet3_update_link(netdev);
  if (events & (VMXNET3_ECR_TQERR | VMXNET3_ECR_RQERR)) {
    vmxnet3_command(nic, VMXNET3_CMD_GET_QUEUE_STATUS);
    if (events & VMXNET3_ECR_TQERR)
      net_device_transmit_finish(netdev, nullptr, vmxnet3_err(ZEPIPE, 1));
    if (events & VMXNET3_ECR_RQERR)
      net_device_receive_error(netdev, nullptr, vmxnet3_err(ZEPIPE, 2));
  }
  // Events of 0xC carry the link bit 4 and an unlisted bit 8, so the link is updated and this
  // error is reported as well.
  if (events & ~(VMXNET3_ECR_LINK | VMXNET3_ECR_TQERR | VMXNET3_ECR_RQERR))
    net_device_receive_error(netdev, nullptr, vmxnet3_err(ZENODEV, 2));
}

// An entry is finished when its bit matches the lap of the consumer. With the counter at 33, slot
// 1 is ready once its bit is 0; the 1 left from the previous lap means not yet.
static bool comp_ready(volatile vmxnet3_comp* c, uint32_t counter) {
  bool gen = (c->flags & VMXNET3_COMP_GEN) != 0;
  return gen == gen_of(counter);
}

static void vmxnet3_poll_tx(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  volatile vmxnet3_comp* comp = comp_ring(nic, VMXNET3_AREA_TX_COMP);
  // A completion with nothing in flight is not believed: the consumer
  // never passes the producer, so the in-flight count stays sound.
  while (nic->tx_cons != nic->tx_prod && comp_ready(&comp[slot_of(nic->tx_cons)], nic->tx_cons)) {
    rmb();
    // The device names the descriptor it finished; the mask keeps any value within the 32 slots.
    uint32_t slot = slot_of(comp[slot_of(nic->tx_cons)].index);
    nic->tx_cons++;
    io_buffer* iobuf = nic->tx_iobuf[slot];
    if (!iobuf) {
      net_device_transmit_finish(netdev, nullptr, vmxnet3_err(ZENOTTY, 1));
      continue;
    }
    nic->tx_iobuf[slot] = nullptr;
    net_device_transmit_complete_error(netdev, iobuf, 0);
  }
}

static void vmxnet3_poll_rx(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  volatile vmxnet3_comp* comp = comp_ring(nic, VMXNET3_AREA_RX_COMP);
  while (comp_ready(&comp[slot_of(nic->rx_cons)], nic->rx_cons)) {
    rmb();
    volatile vmxnet3_comp* c = &comp[slot_of(nic->rx_cons)];
    nic->rx_cons++;
    uint32_t slot = slot_of(c->index);
    uint32_t len = c->word2 & 0x3fff;
    io_buffer* iobuf = nic->rx_iobuf[slot];
    // rx_fill stays as it is here, since no posted buffer was taken from the ring.
    if (!iobuf) {
      net_device_receive_error(netdev, nullptr, vmxnet3_err(ZENOTTY, 2));
      continue;
    }
    nic->rx_iobuf[slot] = nullptr;
    nic->rx_fill--;
    // The length comes from the device: it must fit the posted buffer.
    if (len > VMXNET3_MTU) {
      net_device_receive_error(netdev, iobuf, vmxnet3_err(ZEIO, 2));
      continue;
    }
    io_buffer_put(iobuf, len);
    net_device_receive(netdev, iobuf);
  }
}

static void vmxnet3_poll(net_device* netdev) {
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  if (!nic->area) return;
  vmxnet3_poll_events(netdev);
  vmxnet3_poll_tx(netdev);
  vmxnet3_poll_rx(netdev);
  vmxnet3_post_rx_buffers(nic);
}

static void vmxnet3_irq(net_device*, int) {}

static constinit const net_device_operations vmxnet3_operations = {
    vmxnet3_open, vmxnet3_close, vmxnet3_transmit, vmxnet3_poll, vmxnet3_irq};

int vmxnet3_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(vmxnet3_nic));
  if (!netdev) return vmxnet3_err(ZENOMEM, 1);
  auto* nic = static_cast<vmxnet3_nic*>(netdev->priv);
  memset(nic, 0, sizeof(*nic));
  netdev->op = &vmxnet3_operations;
  netdev->rx_frames_held = VMXNET3_RX_FILL;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;

  pci_enable_device(pci);
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~static_cast<uint64_t>(0));
  netdev->dma = nic->dma;

  // Set beforehand as the result for a missing BAR or a failed mapping. The zeroed private data
  // keeps both pointers null until a mapping succeeds.
  int rc = vmxnet3_err(ZENODEV, 1);
  uint64_t bar0 = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  uint64_t bar1 = pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 4);
  if (bar0) nic->bar0 = pci_map_memory(pci, bar0, VMXNET3_BAR_SIZE);
  if (nic->bar0 && bar1) nic->bar1 = pci_map_memory(pci, bar1, VMXNET3_BAR_SIZE);
  if (!nic->bar0 || !nic->bar1) goto err;

  // Revision 1 and UPT version 1 are the ones this driver speaks.
  vd_read(nic, VMXNET3_VD_VRRS);
  vd_read(nic, VMXNET3_VD_UVRS);
  vd_write(nic, VMXNET3_VD_VRRS, 1);
  vd_write(nic, VMXNET3_VD_UVRS, 1);

  rc = static_cast<int>(vmxnet3_command(nic, VMXNET3_CMD_RESET_DEV));
  if (rc) goto err;
  {
    // The braces end the scope of lo and hi before the err label, since C++ forbids a goto that
    // jumps past initialized variables still in scope.
    uint32_t lo = vmxnet3_command(nic, VMXNET3_CMD_GET_PERM_MAC_LO);
    uint32_t hi = vmxnet3_command(nic, VMXNET3_CMD_GET_PERM_MAC_HI);
    store_le32(netdev->hw_addr, lo);
    store_le16(netdev->hw_addr + 4, static_cast<uint16_t>(hi));
  }
  rc = net_device_register(netdev);
  if (rc) goto err;
  // Sets the initial link state; later changes arrive through the link event.
  vmxnet3_update_link(netdev);
  return 0;

err:
  net_device_release(netdev);
  return rc;
}

void vmxnet3_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id vmxnet3_ids[] = {
    {"vmxnet3", 0x15ad, 0x07b0, 0},
};

static constinit pci_driver vmxnet3_driver = {
    vmxnet3_ids, array_size(vmxnet3_ids), 0, 0, vmxnet3_probe, vmxnet3_remove};
PCI_DRIVER(vmxnet3_driver, ZT_PCI_VMXNET3);

}  // namespace zuvo
