// Intel 40-gigabit physical-function driver.
#include "drivers/ethernet/fortygig.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"
#include "net/vlan.h"

namespace zuvo {

// Firmware that keeps returning a continuation is cut off after this many
// rounds of the switch configuration.
constexpr unsigned int FORTYGIG_SWITCH_ROUNDS = 256;

// The private area is allocated with the net device and has the same lifetime, so the pointer is
// invalid after net_device_release.
static fortygig_nic* fortygig_of(net_device* netdev) { return static_cast<fortygig_nic*>(netdev->priv); }

// The queue number in the device-wide numbering. Contexts and the pre-disable registers use it,
// while the enable, tail and interrupt registers take the function-relative nic->queue.
static uint32_t absolute_queue(fortygig_nic* nic) { return nic->base + nic->queue; }

// --- Admin commands ---

static uint8_t* command(fortygig_nic* nic, uint16_t opcode) {
  // The caller fills in parameters and runs fortygig_admin_command; the reply is then read from
  // this same descriptor, as fortygig_link_check does.
  uint8_t* desc = fortygig_admin_descriptor(nic);
  store_le16(desc + FORTYGIG_AQ_OPCODE, opcode);
  return desc;
}

// A command with a buffer of `len` bytes the firmware fills.
static uint8_t* command_with_buffer(fortygig_nic* nic, uint16_t opcode, size_t len, uint8_t** buf) {
  uint8_t* desc = command(nic, opcode);
  *buf = fortygig_admin_buffer(nic);
  store_le16(desc + FORTYGIG_AQ_FLAGS, FORTYGIG_AQ_FLAG_BUF);
  store_le16(desc + FORTYGIG_AQ_DATALEN, static_cast<uint16_t>(len));
  return desc;
}

// The return value tells whether the command worked, not whether there is a link: the link state
// goes to the net device, where an error code of 0 means up.
int fortygig_link_check(net_device* netdev) {
  fortygig_nic* nic = fortygig_of(netdev);
  uint8_t* desc = command(nic, FORTYGIG_AQC_LINK_STATUS);
  desc[FORTYGIG_AQ_PARAMS] = 3;  // enable link-status events
  int rc = fortygig_admin_command(nic);
  if (rc) return rc;
  if (desc[FORTYGIG_AQ_PARAMS + 4] & 1)
    net_device_link_error(netdev, 0);
  else
    net_device_link_down(netdev);
  return 0;
}

static int fortygig_restart_an(fortygig_nic* nic) {
  uint8_t* desc = command(nic, FORTYGIG_AQC_RESTART_AN);
  desc[FORTYGIG_AQ_PARAMS] = 6;  // restart, link enable
  return fortygig_admin_command(nic);
}

static int fortygig_clear_pxe(fortygig_nic* nic) {
  uint8_t* desc = command(nic, FORTYGIG_AQC_CLEAR_PXE);
  desc[FORTYGIG_AQ_PARAMS] = 2;
  return fortygig_admin_command(nic);
}

// Walks the switch configuration and keeps the VSI number; if several replies start with a VSI,
// the last one wins. The continuation value returned by one round is the argument of the next, and
// 0 ends the walk.
static int fortygig_find_vsi(fortygig_nic* nic) {
  bool found = false;
  uint16_t next = 0;
  for (unsigned int round = 0;; round++) {
    if (round == FORTYGIG_SWITCH_ROUNDS) return fortygig_err(ZEPROTO);
    uint8_t* buf;
    uint8_t* desc = command_with_buffer(nic, FORTYGIG_AQC_SWITCH_CONFIG, FORTYGIG_SWITCH_CONFIG_LEN, &buf);
    store_le16(desc + FORTYGIG_AQ_PARAMS, next);
    int rc = fortygig_admin_command(nic);
    if (rc) return rc;
    // Looks at the first element of each reply: its type is at byte 16 and its number at byte 18.
    if (buf[16] == FORTYGIG_ELEMENT_VSI) {
      nic->vsi = load_le16(buf + 18);
      found = true;
    }
    next = load_le16(desc + FORTYGIG_AQ_PARAMS);
    if (!next) break;
  }
  return found ? 0 : fortygig_err(ZENOENT);
}

// Needs nic->vsi from fortygig_find_vsi. The queue found here fixes the register offsets computed
// in fortygig_setup, and the queue set goes into the transmit context.
static int fortygig_vsi_params(fortygig_nic* nic) {
  uint8_t* buf;
  uint8_t* desc = command_with_buffer(nic, FORTYGIG_AQC_VSI_PARAMS, FORTYGIG_VSI_PARAMS_LEN, &buf);
  store_le16(desc + FORTYGIG_AQ_PARAMS, static_cast<uint16_t>(nic->vsi));
  int rc = fortygig_admin_command(nic);
  if (rc) return rc;
  nic->queue = load_le16(buf + 30);
  nic->qset = load_le16(buf + 96);
  return 0;
}

static int fortygig_promisc(fortygig_nic* nic) {
  uint8_t* desc = command(nic, FORTYGIG_AQC_PROMISC);
  store_le16(desc + FORTYGIG_AQ_PARAMS, FORTYGIG_PROMISC_ALL);
  store_le16(desc + FORTYGIG_AQ_PARAMS + 2, FORTYGIG_PROMISC_ALL);
  store_le16(desc + FORTYGIG_AQ_PARAMS + 4, static_cast<uint16_t>(nic->vsi));
  return fortygig_admin_command(nic);
}

// --- Queue contexts ---

// Stores `width` bits of `value` at bit `bit` of a little-endian context.
static void set_bits(uint8_t* ctx, unsigned int bit, unsigned int width, uint64_t value) {
  // Goes bit by bit because fields cross byte boundaries: a 13-bit field at bit 89 starts at bit 1
  // of byte 11 and ends at bit 5 of byte 12. Zero bits are cleared as well, so a field can be
  // overwritten, and value bits beyond the width are dropped.
  for (unsigned int i = 0; i < width; i++, bit++) {
    uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1)
      ctx[bit / 8] |= mask;
    else
      ctx[bit / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Writes one 16-byte line of a context. The four data registers go first, because the control
// write names the queue and line and starts the transfer. Completion is polled once per
// millisecond, up to FORTYGIG_CONTEXT_WAIT times.
static int fortygig_context_write(fortygig_nic* nic, const uint8_t* line, unsigned int sub,
                                  uint32_t type) {
  for (unsigned int n = 0; n < 4; n++)
    fortygig_write(nic, FORTYGIG_CONTEXT_DATA + 0x80 * n, load_le32(line + 4 * n));
  fortygig_write(nic, FORTYGIG_CONTEXT_CTL,
                 (absolute_queue(nic) & 0x7ff) | type | sub << 12 | FORTYGIG_CONTEXT_WRITE);
  for (unsigned int i = 0; i < FORTYGIG_CONTEXT_WAIT; i++) {
    if (fortygig_read(nic, FORTYGIG_CONTEXT_STAT) & FORTYGIG_CONTEXT_DONE) return 0;
    mdelay(1);
  }
  return fortygig_err(ZETIMEDOUT);
}

// Stops at the first line that fails, which leaves the context partly written;
// fortygig_ring_enable then gives up before it enables the queue.
static int fortygig_context_lines(fortygig_nic* nic, const uint8_t* ctx, unsigned int lines,
                                  uint32_t type) {
  for (unsigned int sub = 0; sub < lines; sub++) {
    int rc = fortygig_context_write(nic, ctx + 16 * sub, sub, type);
    if (rc) return rc;
  }
  return 0;
}

static int fortygig_context_rx(fortygig_nic* nic, uint64_t address) {
  uint8_t ctx[32] = {};
  // The base is stored in units of 128 bytes, so the ring must be aligned to at least that. The
  // buffer length uses the same unit: 1536 bytes are stored as 12. rx_buf_len must be set by
  // fortygig_open before this runs.
  set_bits(ctx, 32, 57, address / 128);
  set_bits(ctx, 89, 13, FORTYGIG_NUM_RX);
  set_bits(ctx, 102, 7, nic->rx_buf_len / 128);
  set_bits(ctx, 116, 1, 1);  // 32-byte descriptors
  set_bits(ctx, 117, 1, 1);  // strip the CRC
  set_bits(ctx, 174, 14, nic->rx_buf_len);
  return fortygig_context_lines(nic, ctx, 2, 0);
}

static int fortygig_context_tx(fortygig_nic* nic, uint64_t address) {
  uint8_t ctx[128] = {};
  set_bits(ctx, 30, 1, 1);  // new context
  set_bits(ctx, 32, 57, address / 128);
  set_bits(ctx, 161, 13, FORTYGIG_NUM_TX);
  // This field lies in bytes 122 and 123, in the last of the eight lines, which is why all 128
  // bytes are written.
  set_bits(ctx, 980, 10, nic->qset);
  return fortygig_context_lines(nic, ctx, 8, FORTYGIG_CONTEXT_TX);
}

// --- Rings ---

int fortygig_ring_create(fortygig_nic* nic, fortygig_ring* ring) {
  ring->desc = static_cast<uint8_t*>(dma_alloc(nic->dma, &ring->map, ring->len, FORTYGIG_RING_ALIGN));
  if (!ring->desc) return fortygig_err(ZENOMEM);
  // Clears stale contents, so that no descriptor can look completed before the device has used it.
  // The tail register and both counters start from 0 together.
  memset(ring->desc, 0, ring->len);
  fortygig_write(nic, ring->tail_reg, 0);
  ring->prod = ring->cons = 0;
  return 0;
}

void fortygig_ring_free(fortygig_nic*, fortygig_ring* ring) {
  if (ring->desc) dma_free(&ring->map, ring->desc, ring->len);
  // Makes a second call harmless, since the null pointer is tested first.
  ring->desc = nullptr;
}

// The context must be in place before the enable request. On failure the ring is freed here, so
// fortygig_ring_up leaves its caller nothing to undo.
static int fortygig_ring_enable(fortygig_nic* nic, fortygig_ring* ring) {
  int rc = ring->context(nic, dma_address(&ring->map, ring->desc));
  if (rc) {
    fortygig_ring_free(nic, ring);
    return rc;
  }
  fortygig_write(nic, ring->enable_reg, FORTYGIG_QENA_REQ);
  udelay(20);
  if (!(fortygig_read(nic, ring->enable_reg) & FORTYGIG_QENA_STAT)) {
    fortygig_ring_free(nic, ring);
    return fortygig_err(ZEIO);
  }
  return 0;
}

// Drops the request and polls the status bit once per millisecond, up to FORTYGIG_DISABLE_WAIT
// times, before the ring memory is released.
static void fortygig_ring_disable(fortygig_nic* nic, fortygig_ring* ring) {
  fortygig_write(nic, ring->enable_reg, 0);
  for (unsigned int i = 0; i < FORTYGIG_DISABLE_WAIT; i++) {
    if (!(fortygig_read(nic, ring->enable_reg) & FORTYGIG_QENA_STAT)) break;
    mdelay(1);
  }
  fortygig_ring_free(nic, ring);
}

static int fortygig_ring_up(fortygig_nic* nic, fortygig_ring* ring) {
  int rc = fortygig_ring_create(nic, ring);
  return rc ? rc : fortygig_ring_enable(nic, ring);
}

// Tops the ring up to FORTYGIG_RX_FILL buffers. The counters run freely and are reduced to a slot
// on use, so their difference is the number outstanding. If allocation fails, what was posted so
// far is still announced and the next poll tries again.
void fortygig_refill_rx(fortygig_nic* nic) {
  fortygig_ring* ring = &nic->rx;
  bool posted = false;
  while (ring->prod - ring->cons <= FORTYGIG_RX_FILL - 1) {
    io_buffer* iobuf = io_buffer_alloc_mapped(nic->rx_buf_len, nic->dma);
    if (!iobuf) break;
    unsigned int slot = ring->prod++ % FORTYGIG_NUM_RX;
    uint8_t* desc = ring->desc + slot * FORTYGIG_RX_DESC_LEN;
    store_le64(desc, dma_address(&iobuf->map, iobuf->data));
    // Clears the status left by the slot's previous use; otherwise fortygig_poll_rx would take the
    // new buffer for a received packet.
    store_le32(desc + 8, 0);
    nic->rx_iobuf[slot] = iobuf;
    posted = true;
  }
  if (posted) {
    // The descriptors must be visible in memory before the tail write lets the device fetch them.
    // One tail write covers the whole batch.
    wmb();
    fortygig_write(nic, ring->tail_reg, ring->prod % FORTYGIG_NUM_RX);
  }
}

void fortygig_empty_rx(fortygig_nic* nic) {
  for (io_buffer*& iobuf : nic->rx_iobuf) {
    if (iobuf) io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
}

// --- Data path ---

int fortygig_transmit(net_device* netdev, io_buffer* iobuf) {
  fortygig_nic* nic = fortygig_of(netdev);
  fortygig_ring* ring = &nic->tx;
  // Refused before anything is changed: no slot is taken and the buffer is not touched.
  if (ring->prod - ring->cons >= FORTYGIG_TX_MAX_FILL) return fortygig_err(ZENOBUFS);
  size_t len = io_buffer_length(iobuf);  // mapped by the net device layer
  unsigned int slot = ring->prod++ % FORTYGIG_NUM_TX;
  uint8_t* desc = ring->desc + slot * FORTYGIG_TX_DESC_LEN;
  store_le64(desc, dma_address(&iobuf->map, iobuf->data));
  store_le32(desc + 8, FORTYGIG_TX_CMD);
  // The length starts at bit 2 of this word: 60 bytes are stored as 240.
  store_le32(desc + 12, static_cast<uint32_t>(len << 2));
  wmb();
  fortygig_write(nic, ring->tail_reg, ring->prod % FORTYGIG_NUM_TX);
  return 0;
}

static void fortygig_poll_tx(net_device* netdev) {
  fortygig_ring* ring = &fortygig_of(netdev)->tx;
  // Completes packets in the order they were queued and stops at the first one the device has not
  // finished.
  while (ring->cons != ring->prod) {
    uint8_t* desc = ring->desc + (ring->cons % FORTYGIG_NUM_TX) * FORTYGIG_TX_DESC_LEN;
    rmb();
    if (!(desc[8] & FORTYGIG_TX_DONE)) break;
    net_device_transmit_complete_next(netdev);
    ring->cons++;
  }
}

static void fortygig_poll_rx(net_device* netdev) {
  fortygig_nic* nic = fortygig_of(netdev);
  fortygig_ring* ring = &nic->rx;
  while (ring->cons != ring->prod) {
    unsigned int slot = ring->cons % FORTYGIG_NUM_RX;
    uint8_t* desc = ring->desc + slot * FORTYGIG_RX_DESC_LEN;
    rmb();
    uint32_t status = load_le32(desc + 8);
    if (!(status & FORTYGIG_RX_DONE)) break;
    // Keeps the reads of length and tag from being done ahead of the status check, when they might
    // still hold old contents.
    rmb();
    io_buffer* iobuf = nic->rx_iobuf[slot];
    // The buffer leaves the ring here and goes to the network stack on both paths below, so
    // fortygig_empty_rx must not find it again.
    nic->rx_iobuf[slot] = nullptr;
    ring->cons++;
    // A 14-bit field starting at bit 6: a word of 0x1000 means 64 bytes. A tag of 0 is passed on
    // for packets without VLAN information.
    size_t len = (load_le32(desc + 12) >> 6) & 0x3fff;
    unsigned int tag = (status & FORTYGIG_RX_VLAN) ? (load_le16(desc + 2) & 0xfff) : 0;
    // The length comes from the device: never past the buffer it was given.
    if (!iobuf || (status & FORTYGIG_RX_ERROR) || len > nic->rx_buf_len ||
        len > io_buffer_tailroom(iobuf)) {
      vlan_offload_receive_error(netdev, tag, iobuf, fortygig_err(ZEIO));
      continue;
    }
    io_buffer_put(iobuf, len);
    vlan_offload_receive(netdev, tag, iobuf);
  }
}

// Refilling comes after reception so that slots just emptied are reused in the same poll. The
// interrupt is enabled again last, after the queues have been served.
void fortygig_poll(net_device* netdev) {
  fortygig_nic* nic = fortygig_of(netdev);
  fortygig_poll_tx(netdev);
  fortygig_poll_rx(netdev);
  fortygig_admin_poll(netdev);
  fortygig_refill_rx(nic);
  fortygig_write(nic, nic->intr, FORTYGIG_INT_DYN_ENABLE);
}

// --- Net device operations ---

static uint32_t preq_reg(uint32_t a) { return FORTYGIG_PREQ_DIS + 4 * (a >> 7); }

static int fortygig_open(net_device* netdev) {
  fortygig_nic* nic = fortygig_of(netdev);
  uint32_t a = absolute_queue(nic);
  // 18 bytes cover the Ethernet header and CRC, and the sum is rounded up to a multiple of 256: an
  // MTU of 1500 gives 1518 and then 1536. Both the receive context and refill depend on this
  // value.
  nic->rx_buf_len = (netdev->mtu + 18 + 255) & ~size_t{255};
  fortygig_write(nic, FORTYGIG_PORT_SAL, load_le32(netdev->ll_addr));
  fortygig_write(nic, FORTYGIG_PORT_SAH,
                 load_le16(netdev->ll_addr + 4) | static_cast<uint32_t>(nic->rx_buf_len << 16));
  fortygig_write(nic, FORTYGIG_QTX_CTL + 4 * nic->queue, nic->pf << 2 | FORTYGIG_QTX_CTL_PF);
  // Withdraws the pre-disable that fortygig_close sets, before the queues are enabled. There is
  // one register per 128 queues, so queue 200 uses the second.
  fortygig_write(nic, preq_reg(a), a | FORTYGIG_PREQ_CLEAR);
  fortygig_write(nic, FORTYGIG_QTX_HEAD + 4 * nic->queue, 0);
  int rc = fortygig_ring_up(nic, &nic->rx);
  if (rc) return rc;
  rc = fortygig_ring_up(nic, &nic->tx);
  if (rc) {
    // No receive buffers have been posted yet, so disabling and freeing the ring is enough.
    fortygig_ring_disable(nic, &nic->rx);
    return rc;
  }
  fortygig_refill_rx(nic);
  // The results of this and the link check are ignored: the device opens without a link, which may
  // come up later.
  fortygig_restart_an(nic);
  fortygig_link_check(netdev);
  return 0;
}

static void fortygig_close(net_device* netdev) {
  fortygig_nic* nic = fortygig_of(netdev);
  uint32_t a = absolute_queue(nic);
  // Announces the shutdown and gives the device 400 us before the queues are switched off. The
  // receive buffers are freed last, after their ring has been disabled.
  fortygig_write(nic, preq_reg(a), a | FORTYGIG_PREQ_SET);
  udelay(400);
  fortygig_ring_disable(nic, &nic->tx);
  fortygig_ring_disable(nic, &nic->rx);
  fortygig_empty_rx(nic);
}

static constinit const net_device_operations fortygig_operations = {
    fortygig_open, fortygig_close, fortygig_transmit, fortygig_poll, nullptr};

// --- Probe and remove ---

static void fortygig_pf_reset(fortygig_nic* nic) {
  fortygig_write(nic, FORTYGIG_PFGEN_CTRL, fortygig_read(nic, FORTYGIG_PFGEN_CTRL) | FORTYGIG_PFGEN_CTRL_RESET);
  mdelay(FORTYGIG_RESET_DELAY_MS);
}

static bool valid_station_address(const uint8_t* mac) {
  // Bit 0 of the first byte marks multicast and broadcast. An all-zero address is refused as well,
  // since it shows that none was stored.
  if (mac[0] & 1) return false;  // a group address
  for (unsigned int i = 0; i < 6; i++)
    if (mac[i]) return true;
  return false;
}

// Probe after the admin queue is open: the VSI, its queue and interrupts.
static int fortygig_setup(net_device* netdev, fortygig_nic* nic) {
  // Each step runs if the previous ones succeeded, and the order matters: the VSI number is needed
  // for its parameters and for the promiscuous setting. On failure nothing is undone here;
  // fortygig_probe closes the admin queue.
  int rc = 0;
  if (fortygig_read(nic, FORTYGIG_RXCTL0) & FORTYGIG_RXCTL0_PXE) rc = fortygig_clear_pxe(nic);
  if (rc == 0) rc = fortygig_find_vsi(nic);
  if (rc == 0) rc = fortygig_vsi_params(nic);
  if (rc == 0) rc = fortygig_promisc(nic);
  if (rc) return rc;
  uint32_t q = nic->queue;
  // The queue number is known from this point. The offsets must be filled in before registration,
  // after which the device can be opened.
  nic->tx.enable_reg = FORTYGIG_QTX_ENA + 4 * q;
  nic->tx.tail_reg = FORTYGIG_QTX_TAIL + 4 * q;
  nic->rx.enable_reg = FORTYGIG_QRX_ENA + 4 * q;
  nic->rx.tail_reg = FORTYGIG_QRX_TAIL + 4 * q;
  fortygig_write(nic, FORTYGIG_QINT_TQCTL + 4 * q, FORTYGIG_QINT_TQCTL_VALUE);
  fortygig_write(nic, FORTYGIG_QINT_RQCTL + 4 * q, q << 16 | FORTYGIG_QINT_RQCTL_VALUE);
  fortygig_write(nic, FORTYGIG_INT_LNKLST0, q);
  fortygig_write(nic, FORTYGIG_INT_ICR0_ENA, FORTYGIG_ICR0_ADMINQ);
  rc = net_device_register(netdev);
  if (rc) return rc;
  fortygig_link_check(netdev);
  return 0;
}

int fortygig_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(FORTYGIG_PRIV_LEN);
  if (!netdev) return fortygig_err(ZENOMEM);
  netdev->op = &fortygig_operations;
  netdev->rx_frames_held = FORTYGIG_RX_FILL;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  fortygig_nic* nic = fortygig_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->intr = FORTYGIG_INT_DYN_CTL0;
  nic->send.base = FORTYGIG_PF_SEND_BASE;
  nic->send.regs = &fortygig_pf_aq_regs;
  nic->recv.base = FORTYGIG_PF_RECV_BASE;
  nic->recv.regs = &fortygig_pf_aq_regs;
  nic->tx.len = FORTYGIG_RING_LEN;
  // The ring code is shared by both directions; this pointer selects the context layout that
  // fortygig_ring_enable writes.
  nic->tx.context = fortygig_context_tx;
  nic->rx.len = FORTYGIG_RING_LEN;
  nic->rx.context = fortygig_context_rx;

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, FORTYGIG_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    // No registers are mapped, so this path skips the function reset that later failures perform.
    net_device_release(netdev);
    return fortygig_err(ZENODEV);
  }
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~0ull);
  netdev->dma = nic->dma;

  // Starts from a known state before the function number, port, queue base and address are read.
  fortygig_pf_reset(nic);
  nic->pf = fortygig_read(nic, FORTYGIG_PF_FUNC_RID) & 3;
  nic->port = fortygig_read(nic, FORTYGIG_PF_PORT) & 3;
  nic->base = fortygig_read(nic, FORTYGIG_PF_LAN_QALLOC) & 0x7ff;

  int rc = 0;
  store_le32(netdev->hw_addr, fortygig_read(nic, FORTYGIG_PERM_SAL));
  store_le16(netdev->hw_addr + 4, static_cast<uint16_t>(fortygig_read(nic, FORTYGIG_PERM_SAH)));
  if (!valid_station_address(netdev->hw_addr)) rc = fortygig_err(ZENOENT);
  if (rc == 0) {
    uint32_t max_frame = fortygig_read(nic, FORTYGIG_PORT_SAH) >> 16;
    // Removes the 4-byte CRC: 1522 becomes 1518. The test keeps a small or zero register value
    // from wrapping around, and the default limit then stays.
    if (max_frame > 4) netdev->max_pkt_len = max_frame - 4;
    rc = fortygig_msix_enable(nic, pci);
    if (rc == 0) {
      rc = fortygig_admin_open(nic);
      if (rc == 0) {
        rc = fortygig_setup(netdev, nic);
        if (rc == 0) return 0;
        // Each nesting level undoes its own step on the way out: admin queue, then MSI-X, then the
        // common reset and release below.
        fortygig_admin_close(nic);
      }
      fortygig_msix_disable(nic, pci);
    }
  }
  fortygig_pf_reset(nic);
  net_device_release(netdev);
  return rc;
}

void fortygig_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  fortygig_nic* nic = fortygig_of(netdev);
  // Unregistering comes first so that the network stack stops using the device; the rest reverses
  // fortygig_probe, and the private area goes last because nic lies inside it.
  net_device_unregister(netdev);
  fortygig_admin_close(nic);
  fortygig_msix_disable(nic, pci);
  fortygig_pf_reset(nic);
  net_device_release(netdev);
}

static const pci_device_id fortygig_ids[] = {
    {"x710-sfp", 0x8086, 0x1572, 0},     {"xl710-qemu", 0x8086, 0x1574, 0},
    {"xl710-kx-b", 0x8086, 0x1580, 0},   {"xl710-kx-c", 0x8086, 0x1581, 0},
    {"xl710-qda2", 0x8086, 0x1583, 0},   {"xl710-qda1", 0x8086, 0x1584, 0},
    {"x710-qsfp", 0x8086, 0x1585, 0},    {"x710-10gt", 0x8086, 0x1586, 0},
    {"x710-kr2", 0x8086, 0x1587, 0},     {"x710-kr2-a", 0x8086, 0x1588, 0},
    {"x710-10gt4", 0x8086, 0x1589, 0},   {"xxv710", 0x8086, 0x158a, 0},
    {"xxv710-sfp28", 0x8086, 0x158b, 0}, {"x722-kx", 0x8086, 0x37ce, 0},
    {"x722-qsfp", 0x8086, 0x37cf, 0},    {"x722-sfp", 0x8086, 0x37d0, 0},
    {"x722-1gt", 0x8086, 0x37d1, 0},     {"x722-10gt", 0x8086, 0x37d2, 0},
    {"x722-sfp-i", 0x8086, 0x37d3, 0},
};

static constinit pci_driver fortygig_driver = {fortygig_ids, array_size(fortygig_ids), 0, 0,
                                               fortygig_probe, fortygig_remove};
PCI_DRIVER(fortygig_driver, ZT_PCI_INTEL_40G);

}  // namespace zuvo
