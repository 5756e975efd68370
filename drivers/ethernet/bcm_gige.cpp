// Broadcom gigabit driver: PCI probe and remove, the standard receive ring,
// the return ring, the send ring and the status block, the DMA engine set-up
// with its write-boundary test, and the net-device operations.
#include "drivers/ethernet/bcm_gige.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {
// Each receive ring takes 512 * 32 = 16384 bytes and the send ring 512 * 16 = 8192. Allocation,
// clearing and freeing share these constants, so a ring is released with the length it was
// obtained with.
constexpr size_t STD_RING_LEN = BCM_RING_SIZE * BCM_RX_DESC_LEN;
constexpr size_t RET_RING_LEN = BCM_RING_SIZE * BCM_RX_DESC_LEN;
constexpr size_t TX_RING_LEN = BCM_RING_SIZE * BCM_TX_DESC_LEN;
constexpr size_t RING_ALIGN = 16;
// The boundary test walks this many bytes as 2048 little-endian words, so the value has to stay a
// multiple of four.
constexpr uint32_t DMA_TEST_LEN = 0x2000;
// The mask covers bits 11 to 13 of the DMA control word, and 0x800 is the value 1 in that field.
constexpr uint32_t WRITE_BOUNDARY_MASK = 0x3800, WRITE_BOUNDARY_16 = 0x800;
}  // namespace

// The cast holds because probe sizes the private area of the net device for exactly this
// structure.
static bcm_gige_nic* nic_of(net_device* netdev) { return static_cast<bcm_gige_nic*>(netdev->priv); }

// Masking lets callers pass an index past the end: 513 becomes 1, which is byte offset 32. The
// standard and return rings share this helper because their entry count and descriptor size are
// equal.
static uint8_t* rx_desc(uint8_t* ring, uint32_t index) {
  return ring + (index & BCM_RING_MASK) * BCM_RX_DESC_LEN;
}

// The high half comes first although each half is little-endian: 0x123456000 is stored as 0x1 at p
// and 0x23456000 at p + 4.
static void store_address(uint8_t* p, uint64_t bus) {
  store_le32(p, static_cast<uint32_t>(bus >> 32));
  store_le32(p + 4, static_cast<uint32_t>(bus));
}

void bcm_gige_fill_tx_desc(bcm_gige_nic* n, uint32_t index, uint64_t bus, uint32_t len, uint32_t flags) {
  uint8_t* d = n->tx_ring + (index & BCM_RING_MASK) * BCM_TX_DESC_LEN;
  store_address(d, bus);
  // The length sits in the upper 16 bits and must stay below 65536 to fit. A 60-byte frame with
  // BCM_BD_END gives 0x003c0004.
  store_le32(d + 8, len << 16 | flags);
  store_le32(d + 12, 0);
}

// --- Rings ---

static void* ring_alloc(bcm_gige_nic* n, dma_mapping* map, size_t len, uint64_t* bus) {
  void* p = dma_alloc(n->dma, map, len, RING_ALIGN);
  // On failure *bus keeps its old value, so callers must test the returned pointer and not the
  // address.
  if (!p) return nullptr;
  memset(p, 0, len);
  *bus = dma_address(map, p);
  return p;
}

// The pointer is taken by reference so that the owner's copy becomes null. A second call then
// skips dma_free, which lets a partly completed allocation go through the same release path as a
// full one.
template <typename T>
static void ring_free(dma_mapping* map, T*& p, size_t len, uint64_t* bus) {
  if (p) dma_free(map, p, len);
  p = nullptr;
  *bus = 0;
}

// Once the chip has been given these addresses it must be stopped before this runs, as both open
// and close do. Nulling the status pointer also makes bcm_gige_poll return at once until the next
// open.
void bcm_gige_free_rings(bcm_gige_nic* n) {
  ring_free(&n->status_map, n->status, BCM_STATUS_LEN, &n->status_dma);
  ring_free(&n->std.map, n->std.desc, STD_RING_LEN, &n->std.dma);
  ring_free(&n->tx_map, n->tx_ring, TX_RING_LEN, &n->tx_dma);
  ring_free(&n->ret_map, n->ret_ring, RET_RING_LEN, &n->ret_dma);
  heap_free(n->tx_iobuf);
  n->tx_iobuf = nullptr;
}

// Every allocation is attempted before a single check, so one failure leaves a mix of null and
// valid pointers for bcm_gige_free_rings to sort out. The caller gets either all five blocks or
// none.
int bcm_gige_alloc_rings(bcm_gige_nic* n) {
  n->status = static_cast<uint8_t*>(ring_alloc(n, &n->status_map, BCM_STATUS_LEN, &n->status_dma));
  n->std.desc = static_cast<uint8_t*>(ring_alloc(n, &n->std.map, STD_RING_LEN, &n->std.dma));
  // This table holds one pointer for each send descriptor and is read only by the driver, so it
  // comes from the heap and not from DMA memory. A null entry means no frame is waiting there.
  n->tx_iobuf = static_cast<io_buffer**>(heap_zalloc(BCM_RING_SIZE * sizeof(io_buffer*)));
  n->tx_ring = static_cast<uint8_t*>(ring_alloc(n, &n->tx_map, TX_RING_LEN, &n->tx_dma));
  n->ret_ring = static_cast<uint8_t*>(ring_alloc(n, &n->ret_map, RET_RING_LEN, &n->ret_dma));
  if (!n->status || !n->std.desc || !n->tx_iobuf || !n->tx_ring || !n->ret_ring) {
    bcm_gige_free_rings(n);
    return bcm_gige_err(ZENOMEM);
  }
  return 0;
}

// Puts the indices and the shared memory back to a common starting point. The status block and the
// standard ring must already be allocated, since they are written without a check.
void bcm_gige_init_rings(bcm_gige_nic* n) {
  n->last_tag = 0;
  memset(n->status, 0, BCM_STATUS_LEN);
  if (n->tx_ring) memset(n->tx_ring, 0, TX_RING_LEN);
  n->tx_prod = n->tx_cons = 0;
  n->ret_cons = 0;
  if (n->ret_ring) memset(n->ret_ring, 0, RET_RING_LEN);
  n->std.prod = 0;
  for (uint32_t i = 0; i < BCM_RING_SIZE; i++) {
    uint8_t* d = rx_desc(n->std.desc, i);
    // Each descriptor offers the same length whether or not a buffer is behind it; the buffer
    // address is filled in later by bcm_gige_rx_refill.
    store_le32(d + BCM_RXD_LEN_IDX, BCM_RX_ANNOUNCED);
    store_le32(d + BCM_RXD_FLAGS_TYPE, BCM_BD_END);
    // The opaque word is how poll_rx finds the buffer again: descriptor 5 carries 0x10005, which
    // splits into the cookie 0x10000 and the index 5.
    store_le32(d + BCM_RXD_OPAQUE, BCM_STD_RING_COOKIE | i);
  }
}

// Only call this with the chip stopped, since posted buffers are its receive targets. The producer
// index is left alone; the count returns to zero to match the emptied slots.
void bcm_gige_free_rx_buffers(bcm_gige_std_ring* std) {
  for (io_buffer*& iobuf : std->iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  std->posted = 0;
}

// Tops the standard ring up to eight posted buffers. It runs after a successful bring-up and at
// the end of each poll, so slots emptied by poll_rx are filled again in the same pass.
void bcm_gige_rx_refill(bcm_gige_nic* n) {
  bcm_gige_std_ring& std = n->std;
  uint32_t index = std.prod;
  while (std.posted < BCM_RX_POSTED) {
    // Eight slots serve 512 descriptors. Since 512 is a multiple of 8, the mapping stays
    // continuous across the wrap: descriptor 511 uses slot 7 and descriptor 0 uses slot 0, so
    // eight neighbouring descriptors never share a slot.
    io_buffer*& slot = std.iobuf[index % BCM_RX_POSTED];
    if (!slot) {
      io_buffer* iobuf = io_buffer_alloc_mapped(BCM_RX_BUF_LEN, n->dma);
      // Running out of memory is not an error here: what was posted so far is still announced
      // below, and the next poll tries again.
      if (!iobuf) break;
      slot = iobuf;
      store_address(rx_desc(std.desc, index), dma_address(&iobuf->map, iobuf->data));
    }
    std.posted++;
    index = (index + 1) & BCM_RING_MASK;
  }
  // The mailbox is written once for the whole batch, and not at all when nothing was added.
  if (index != std.prod) {
    std.prod = index;
    // The descriptors must reach memory before the chip learns of the new producer index, or it
    // could fetch a stale buffer address.
    wmb();
    n->rx_mbox_write(n, BCM_MBOX_STD_PROD, index);
  }
}

// --- Net-device operations ---

static int bcm_gige_open(net_device* netdev) {
  bcm_gige_nic* n = nic_of(netdev);
  bcm_gige_power_up(n);
  bcm_gige_set_mac_registers(n);
  // A failed allocation has already released its own pieces, so returning directly leaks no ring
  // memory.
  int rc = bcm_gige_alloc_rings(n);
  if (rc) return rc;
  n->std.posted = 0;
  rc = bcm_gige_bring_up(n, true);
  if (rc) {
    // The chip may hold the ring addresses: stop it before the memory goes.
    bcm_gige_shutdown(n);
    bcm_gige_free_rings(n);
    return rc;
  }
  // Buffers are posted only after bring-up has succeeded, so the failure path above has no receive
  // buffers to release.
  bcm_gige_rx_refill(n);
  return 0;
}

static void bcm_gige_close(net_device* netdev) {
  bcm_gige_nic* n = nic_of(netdev);
  // Stopping the chip comes first because the steps below unmap and free memory it may still be
  // reading or writing.
  bcm_gige_shutdown(n);
  bcm_gige_free_rx_buffers(&n->std);
  // Frames still in flight go back to the net device unmapped; it flushes them.
  for (uint32_t i = 0; n->tx_iobuf && i < BCM_RING_SIZE; i++) {
    // Only the mapping is dropped here; the frame itself is neither freed nor completed.
    if (n->tx_iobuf[i]) dma_unmap(&n->tx_iobuf[i]->map);
    n->tx_iobuf[i] = nullptr;
  }
  bcm_gige_free_rings(n);
}

static int bcm_gige_transmit(net_device* netdev, io_buffer* iobuf) {
  bcm_gige_nic* n = nic_of(netdev);
  // One descriptor always stays unused, so equal indices can only mean an empty ring. With tx_cons
  // at 11 and tx_prod at 10 the masked difference is 511 and the frame is refused; nothing has
  // been changed at that point.
  if (((n->tx_prod - n->tx_cons) & BCM_RING_MASK) == BCM_RING_MASK) return bcm_gige_err(ZENOBUFS);
  // Padding has to come before the length is read and the data mapped, so that both cover the
  // added bytes.
  io_buffer_pad(iobuf, BCM_MIN_FRAME);
  size_t len = io_buffer_length(iobuf);
  int rc = dma_map(n->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  // A mapping failure leaves the ring and tx_prod as they were, and the frame is not recorded in
  // tx_iobuf.
  if (rc) return rc;
  uint32_t index = n->tx_prod;
  // The frame is remembered under its descriptor index, which is where poll_tx looks for it on
  // completion.
  n->tx_iobuf[index] = iobuf;
  bcm_gige_fill_tx_desc(n, index, dma_address(&iobuf->map, iobuf->data), static_cast<uint32_t>(len),
                        BCM_BD_END);
  index = (index + 1) & BCM_RING_MASK;
  // The descriptor must be visible in memory before the mailbox write tells the chip to fetch it.
  wmb();
  // The mailbox takes the index after the last filled descriptor, so filling entry 511 announces
  // 0.
  n->tx_mbox_write(n, n->tx_mbox, index);
  n->tx_prod = index;
  mb();
  return 0;
}

static void poll_tx(bcm_gige_nic* n) {
  // The chip writes this index into the status block in host memory, so progress is learned
  // without a register read.
  uint32_t hw = load_le16(n->status + BCM_SB_TX_CONS);
  // For example, with tx_cons 510 and tx_prod 5 there are 7 frames in flight. A reported index of
  // 2 means 4 completions and is accepted, while 6 would mean 8 and is ignored.
  uint32_t in_flight = (n->tx_prod - n->tx_cons) & BCM_RING_MASK;
  // A consumer index outside the ring or past the producer is not the
  // chip's progress: nothing is completed on its word.
  if (hw >= BCM_RING_SIZE || ((hw - n->tx_cons) & BCM_RING_MASK) > in_flight) return;
  while (n->tx_cons != hw) {
    io_buffer* iobuf = n->tx_iobuf[n->tx_cons];
    // The entry is cleared before the completion call, so the table no longer refers to a frame
    // that has been handed back.
    n->tx_iobuf[n->tx_cons] = nullptr;
    if (iobuf) {
      dma_unmap(&iobuf->map);
      net_device_transmit_complete(n->netdev, iobuf);
    }
    n->tx_cons = (n->tx_cons + 1) & BCM_RING_MASK;
  }
}

static void poll_rx(bcm_gige_nic* n) {
  net_device* netdev = n->netdev;
  uint32_t hw = load_le16(n->status + BCM_SB_RX_PROD);
  // An index outside the ring could never equal cons, and the loop below would not end, so the
  // pass is abandoned with an error that carries no buffer.
  if (hw >= BCM_RING_SIZE) {
    net_device_receive_error(netdev, nullptr, bcm_gige_err(ZEIO));
    return;
  }
  uint32_t cons = n->ret_cons;
  while (cons != hw) {
    const uint8_t* d = rx_desc(n->ret_ring, cons);
    // Advancing before the checks means that a rejected descriptor is still consumed and each
    // continue moves on.
    cons = (cons + 1) & BCM_RING_MASK;
    uint32_t opaque = load_le32(d + BCM_RXD_OPAQUE);
    uint32_t len = load_le32(d + BCM_RXD_LEN_IDX) & 0xffff;
    uint32_t err = load_le32(d + BCM_RXD_VLAN_ERR);
    // The cookie names the standard descriptor the frame went into; one
    // that names no posted buffer is the chip's error, not a buffer to free.
    uint32_t index = opaque & BCM_RING_MASK;
    // The age counts how far the descriptor lies behind the producer, so posted ones have ages
    // from 1 to std.posted. With prod 3 and index 508 the age is 7, valid while at least seven
    // buffers are posted; index 3 gives 0 and is refused.
    uint32_t age = (n->std.prod - index) & BCM_RING_MASK;
    io_buffer*& slot = n->std.iobuf[index % BCM_RX_POSTED];
    if ((opaque & ~BCM_RING_MASK) != BCM_STD_RING_COOKIE || age == 0 || age > n->std.posted ||
        !slot) {
      net_device_receive_error(netdev, nullptr, bcm_gige_err(ZEIO));
      continue;
    }
    io_buffer* iobuf = slot;
    // Emptying the slot and lowering the count transfers the buffer to this function, and lets
    // bcm_gige_rx_refill put a new one there.
    slot = nullptr;
    n->std.posted--;
    // The mapping ends before the frame is passed on, whether it turns out good or bad.
    dma_unmap(&iobuf->map);
    // Only the upper 16 bits carry errors, so a non-zero lower half alone is accepted. The one
    // tolerated error must match the whole word, lower half included.
    bool good = !(err >> 16) || err == BCM_RX_ERR_TOLERATED;
    // The length comes from the chip: never past what the descriptor
    // offered, never shorter than the check sequence.
    if (!good || len <= BCM_FCS_LEN || len > BCM_RX_ANNOUNCED ||
        len - BCM_FCS_LEN > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, bcm_gige_err(ZEINVAL));
      continue;
    }
    // The check sequence is left out of the frame: a reported length of 64 yields 60 bytes of
    // data.
    io_buffer_put(iobuf, len - BCM_FCS_LEN);
    net_device_receive(netdev, iobuf);
  }
  // The chip gets the consumer index once after the batch, which returns all the handled entries
  // together.
  if (cons != n->ret_cons) {
    n->rx_mbox_write(n, n->ret_cons_mbox, cons);
    n->ret_cons = cons;
  }
}

static void bcm_gige_poll(net_device* netdev) {
  bcm_gige_nic* n = nic_of(netdev);
  // The status block exists only while the rings are allocated, so a poll on a closed device ends
  // here.
  if (!n->status) return;
  uint32_t word = load_le32(n->status + BCM_SB_STATUS);
  // The updated bit is cleared before the indices are read. A status block written after this
  // point sets it again, so later work is not mistaken for work already seen.
  store_le32(n->status + BCM_SB_STATUS, word & ~BCM_SB_UPDATED);
  mb();
  // The word is read again after the barrier so that the link test uses its current content and
  // not the copy from before the clear.
  word = load_le32(n->status + BCM_SB_STATUS);
  if (word & BCM_SB_LINK_CHANGED) {
    // The link bit is acknowledged before the link is set up, so a change arriving during that
    // work can raise it again.
    store_le32(n->status + BCM_SB_STATUS, word & ~BCM_SB_LINK_CHANGED);
    bcm_gige_link_setup(n, false);
  }
  poll_tx(n);
  poll_rx(n);
  bcm_gige_rx_refill(n);
}

static void bcm_gige_irq(net_device* netdev, int enable) {
  bcm_gige_nic* n = nic_of(netdev);
  if (enable)
    bcm_gige_irq_on(n);
  else
    bcm_gige_irq_off(n);
}

// The initialisers are positional, so their order must follow the members of
// net_device_operations.
static constinit const net_device_operations bcm_gige_operations = {
    bcm_gige_open, bcm_gige_close, bcm_gige_transmit, bcm_gige_poll, bcm_gige_irq};

// --- DMA engine set-up ---

static uint32_t dma_control_value(bcm_gige_nic* n) {
  // The bus type decides first and the chip second. A PCI-X chip with value 1 and clock 6 gets
  // 0x76000000 | 0x4000 | 0x980000 | 0x40000 = 0x769c4000.
  uint32_t a = bcm_asic(n);
  uint32_t v;
  if (bcm_has(n, BCM_PCI_EXPRESS)) {
    v = 0x76180000;
  } else if (!bcm_has(n, BCM_PCIX_MODE)) {
    v = (a == 3 || a == 4) ? 0x763f0000 : 0x763f000f;
  } else if (a == 1 || a == 2) {
    v = 0x76000000;
    uint32_t clock = bcm_gige_read_reg(n, BCM_CFG_CLOCK_CTRL) & 0x1f;
    if (clock == 6 || clock == 7) v |= 0x4000;
    v |= 0x980000 | (a == 1 ? 4u << 16 : 7u << 16);
  } else if (a == 8) {
    v = 0x76144000;
  } else if (a == 9) {
    v = 0x76148000;
  } else {
    v = 0x761b000f;
  }
  // This matters for chips 1 and 2 on plain PCI, where 0x763f000f becomes 0x763f0000.
  if (a == 1 || a == 2) v &= ~0xfu;
  // Chips 7 and 0 gain two more bits on top of the bus value: on plain PCI 0x763f000f turns into
  // 0x76ff000f.
  if (bcm_asic_old(n)) v |= 0x00c00000;
  return v;
}

// Replaces only the boundary field and keeps the stored copy and the register in step: 0x76ff000f
// with the 16-byte field becomes 0x76ff080f.
static void set_write_boundary(bcm_gige_nic* n, uint32_t field) {
  n->dma_rwctrl = (n->dma_rwctrl & ~WRITE_BOUNDARY_MASK) | field;
  bcm_gige_write_reg(n, BCM_CFG_DMA_RW_CTRL, n->dma_rwctrl);
}

// Writes a counting pattern through the DMA engines and back; a chip that
// corrupts it at its current write boundary gets the 16-byte boundary.
static int dma_boundary_test(bcm_gige_nic* n) {
  dma_mapping map{};
  auto* buf = static_cast<uint8_t*>(dma_alloc(n->dma, &map, DMA_TEST_LEN, RING_ALIGN));
  if (!buf) return bcm_gige_err(ZENOMEM);
  uint64_t bus = dma_address(&map, buf);
  // The first pass runs with the boundary field at zero. A mismatch allows one more pass at the
  // 16-byte setting, so the loop runs at most twice.
  set_write_boundary(n, 0);
  int rc;
  for (;;) {
    for (uint32_t i = 0; i < DMA_TEST_LEN / 4; i++) store_le32(buf + 4 * i, i);
    rc = bcm_gige_dma_test(n, bus, DMA_TEST_LEN, true);
    if (rc) break;
    for (uint32_t i = 0; i < DMA_TEST_LEN / 4; i++) {
      bcm_gige_read_mem(n, BCM_SRAM_DMA_BUF + 4 * i);
      // Clearing the host copy keeps the words left from the fill from passing as data the chip
      // brought back.
      store_le32(buf + 4 * i, 0);
    }
    rc = bcm_gige_dma_test(n, bus, DMA_TEST_LEN, false);
    if (rc) break;
    bool ok = true;
    for (uint32_t i = 0; i < DMA_TEST_LEN / 4 && ok; i++) ok = load_le32(buf + 4 * i) == i;
    if (ok) break;
    // Corruption at the 16-byte setting leaves nothing further to try, so the device is refused.
    if ((n->dma_rwctrl & WRITE_BOUNDARY_MASK) == WRITE_BOUNDARY_16) {
      rc = bcm_gige_err(ZENODEV);
      break;
    }
    set_write_boundary(n, WRITE_BOUNDARY_16);
  }
  // A pass at boundary zero still ends with the 16-byte boundary programmed, as does an early
  // transfer error.
  if ((n->dma_rwctrl & WRITE_BOUNDARY_MASK) != WRITE_BOUNDARY_16)
    set_write_boundary(n, WRITE_BOUNDARY_16);
  dma_free(&map, buf, DMA_TEST_LEN);
  return rc;
}

static int setup_dma(bcm_gige_nic* n) {
  // This class keeps a fixed value in the structure; no register is written here and no test is
  // run.
  if (bcm_has(n, BCM_CLASS_57785)) {
    n->dma_rwctrl = 0x00000001;
    return 0;
  }
  n->dma_rwctrl = dma_control_value(n);
  bcm_gige_write_reg(n, BCM_CFG_DMA_RW_CTRL, n->dma_rwctrl);
  // Only chips 7 and 0 go through the boundary test; the others keep the computed value as it is.
  if (!bcm_asic_old(n)) return 0;
  return dma_boundary_test(n);
}

// --- Probe and remove ---

static int probe_fail(pci_device* pci, net_device* netdev, int rc) {
  // The driver data is cleared before the release, so the PCI device does not keep a pointer to a
  // freed net device.
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
  return rc;
}

int bcm_gige_probe(pci_device* pci) {
  pci_enable_device(pci);
  net_device* netdev = ethernet_device_alloc(sizeof(bcm_gige_nic));
  if (!netdev) return bcm_gige_err(ZENOMEM);
  netdev->op = &bcm_gige_operations;
  // This matches the number of receive buffers that bcm_gige_rx_refill keeps posted.
  netdev->rx_frames_held = BCM_RX_POSTED;
  netdev->dev = &pci->dev;
  pci_set_drvdata(pci, netdev);
  bcm_gige_nic* n = nic_of(netdev);
  n->netdev = netdev;
  n->pci = pci;
  n->dma = &pci->dma;
  n->rx_mode = n->tx_mode = 0;
  // The mailboxes are known before anything can write them (a probe-time
  // halt masks interrupts through the interrupt mailbox).
  n->int_mbox = BCM_MBOX_INTERRUPT;
  n->ret_cons_mbox = BCM_MBOX_RET_CONS;
  n->tx_mbox = BCM_MBOX_TX_PROD;

  n->subsys_vendor = bcm_gige_cfg_read16(n, BCM_CFG_SUBSYS_VENDOR);
  n->subsys_device = bcm_gige_cfg_read16(n, BCM_CFG_SUBSYS_DEVICE);
  n->misc_host_ctrl = 0x9a;
  n->grc_mode = 0x34;

  uint64_t start = pci_bar_start(pci, 0x10);
  uint64_t size = pci_bar_size(pci, 0x10);
  // A BAR that reports no size is mapped with the default of 0x10000 bytes; one without a start
  // address fails the probe.
  n->regs = start ? pci_map_memory(pci, start, size ? size : BCM_BAR_SIZE) : nullptr;
  if (!n->regs) return probe_fail(pci, netdev, bcm_gige_err(ZENOENT));

  // Identification has to precede setup_dma, whose choices depend on the capability flags and the
  // chip id.
  int rc = bcm_gige_identify(n);
  if (rc) return probe_fail(pci, netdev, rc);
  bcm_gige_set_watermarks(n);
  rc = bcm_gige_find_mac(n);
  if (rc) return probe_fail(pci, netdev, rc);

  // If either mode register reads back with this bit set, the chip is shut down before the DMA
  // set-up changes its control word.
  if ((bcm_gige_read_reg(n, BCM_HC_MODE) & 2) || (bcm_gige_read_reg(n, BCM_WDMA_MODE) & 2)) {
    bcm_gige_write_reg(n, BCM_MEM_ARB_MODE, 2);
    bcm_gige_shutdown(n);
  }
  rc = setup_dma(n);
  if (rc) return probe_fail(pci, netdev, rc);

  rc = net_device_register(netdev);
  if (rc) return probe_fail(pci, netdev, rc);
  // The link is set up after registration, so a failure here has to unregister before the common
  // failure path releases the device.
  rc = bcm_gige_link_setup(n, false);
  if (rc) {
    net_device_unregister(netdev);
    return probe_fail(pci, netdev, rc);
  }
  return 0;
}

void bcm_gige_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id bcm_gige_ids[] = {
    {"14e4-1644", 0x14e4, 0x1644, 0}, {"14e4-1645", 0x14e4, 0x1645, 0},
    {"14e4-1646", 0x14e4, 0x1646, 0}, {"14e4-1647", 0x14e4, 0x1647, 0},
    {"14e4-1648", 0x14e4, 0x1648, 0}, {"14e4-164d", 0x14e4, 0x164d, 0},
    {"14e4-1653", 0x14e4, 0x1653, 0}, {"14e4-1654", 0x14e4, 0x1654, 0},
    {"14e4-165d", 0x14e4, 0x165d, 0}, {"14e4-165e", 0x14e4, 0x165e, 0},
    {"14e4-16a6", 0x14e4, 0x16a6, 0}, {"14e4-16a7", 0x14e4, 0x16a7, 0},
    {"14e4-16a8", 0x14e4, 0x16a8, 0}, {"14e4-16c6", 0x14e4, 0x16c6, 0},
    {"14e4-16c7", 0x14e4, 0x16c7, 0}, {"14e4-1696", 0x14e4, 0x1696, 0},
    {"14e4-169c", 0x14e4, 0x169c, 0}, {"14e4-169d", 0x14e4, 0x169d, 0},
    {"14e4-170d", 0x14e4, 0x170d, 0}, {"14e4-170e", 0x14e4, 0x170e, 0},
    {"14e4-1649", 0x14e4, 0x1649, 0}, {"14e4-166e", 0x14e4, 0x166e, 0},
    {"14e4-1659", 0x14e4, 0x1659, 0}, {"14e4-165a", 0x14e4, 0x165a, 0},
    {"14e4-1677", 0x14e4, 0x1677, 0}, {"14e4-167d", 0x14e4, 0x167d, 0},
    {"14e4-167e", 0x14e4, 0x167e, 0}, {"14e4-1600", 0x14e4, 0x1600, 0},
    {"14e4-1601", 0x14e4, 0x1601, 0}, {"14e4-16f7", 0x14e4, 0x16f7, 0},
    {"14e4-16fd", 0x14e4, 0x16fd, 0}, {"14e4-16fe", 0x14e4, 0x16fe, 0},
    {"14e4-167a", 0x14e4, 0x167a, 0}, {"14e4-1672", 0x14e4, 0x1672, 0},
    {"14e4-167b", 0x14e4, 0x167b, 0}, {"14e4-1673", 0x14e4, 0x1673, 0},
    {"14e4-1674", 0x14e4, 0x1674, 0}, {"14e4-169a", 0x14e4, 0x169a, 0},
    {"14e4-169b", 0x14e4, 0x169b, 0}, {"14e4-1693", 0x14e4, 0x1693, 0},
    {"14e4-167f", 0x14e4, 0x167f, 0}, {"14e4-1668", 0x14e4, 0x1668, 0},
    {"14e4-1669", 0x14e4, 0x1669, 0}, {"14e4-1678", 0x14e4, 0x1678, 0},
    {"14e4-1679", 0x14e4, 0x1679, 0}, {"14e4-166a", 0x14e4, 0x166a, 0},
    {"14e4-166b", 0x14e4, 0x166b, 0}, {"14e4-16dd", 0x14e4, 0x16dd, 0},
    {"14e4-1712", 0x14e4, 0x1712, 0}, {"14e4-1713", 0x14e4, 0x1713, 0},
    {"14e4-1698", 0x14e4, 0x1698, 0}, {"14e4-1684", 0x14e4, 0x1684, 0},
    {"14e4-165b", 0x14e4, 0x165b, 0}, {"14e4-1681", 0x14e4, 0x1681, 0},
    {"14e4-1682", 0x14e4, 0x1682, 0}, {"14e4-1680", 0x14e4, 0x1680, 0},
    {"14e4-1688", 0x14e4, 0x1688, 0}, {"14e4-1689", 0x14e4, 0x1689, 0},
    {"14e4-1699", 0x14e4, 0x1699, 0}, {"14e4-16a0", 0x14e4, 0x16a0, 0},
    {"14e4-1692", 0x14e4, 0x1692, 0}, {"14e4-1690", 0x14e4, 0x1690, 0},
    {"14e4-1694", 0x14e4, 0x1694, 0}, {"14e4-1691", 0x14e4, 0x1691, 0},
    {"14e4-1655", 0x14e4, 0x1655, 0}, {"14e4-1656", 0x14e4, 0x1656, 0},
    {"14e4-16b1", 0x14e4, 0x16b1, 0}, {"14e4-16b5", 0x14e4, 0x16b5, 0},
    {"14e4-16b0", 0x14e4, 0x16b0, 0}, {"14e4-16b4", 0x14e4, 0x16b4, 0},
    {"14e4-16b2", 0x14e4, 0x16b2, 0}, {"14e4-16b6", 0x14e4, 0x16b6, 0},
    {"14e4-1657", 0x14e4, 0x1657, 0}, {"14e4-165f", 0x14e4, 0x165f, 0},
    {"14e4-1686", 0x14e4, 0x1686, 0}, {"1148-4400", 0x1148, 0x4400, 0},
    {"1148-4500", 0x1148, 0x4500, 0}, {"173b-03e8", 0x173b, 0x03e8, 0},
    {"173b-03e9", 0x173b, 0x03e9, 0}, {"173b-03eb", 0x173b, 0x03eb, 0},
    {"173b-03ea", 0x173b, 0x03ea, 0}, {"106b-1645", 0x106b, 0x1645, 0},
};
// Adding or removing a table entry means changing this count as well, which catches an accidental
// edit at build time.
static_assert(array_size(bcm_gige_ids) == 82);

static constinit pci_driver bcm_gige_driver = {bcm_gige_ids, array_size(bcm_gige_ids), 0, 0,
                                               bcm_gige_probe, bcm_gige_remove};
PCI_DRIVER(bcm_gige_driver, ZT_PCI_BROADCOM_GIG);

}  // namespace zuvo
