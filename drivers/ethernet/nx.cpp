// Multi-function 10-gigabit adapter driver: CRB window, firmware start,
// firmware contexts over host rings, and the "clp" settings block.
#include "drivers/ethernet/nx.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// The object's address is what matters: requests are matched by comparing their scope pointer with
// this one, so a scope with equal contents elsewhere does not match.
constinit const settings_scope nx_clp_scope = {0};

// Indexed by PCI function number, which is why there are eight entries; nx_poll writes all ones to
// the entry of its own function to acknowledge an interrupt.
constinit const uint32_t nx_int_target_status[8] = {0x110118, 0x110160, 0x110164, 0x110168,
                                                    0x110360, 0x110364, 0x110368, 0x11036c};
// Parallel to the status table and indexed the same way. nx_irq writes the mask value for its own
// function here.
constinit const uint32_t nx_int_target_mask[8] = {0x110128, 0x110170, 0x110174, 0x110178,
                                                  0x110370, 0x110374, 0x110378, 0x11037c};

// Builds a driver error code. The optional disc separates failures that share a base code, so a
// timeout reported by the firmware (1) differs from the driver giving up (2).
static int nx_err(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, NX_MODULE, disc);
}

static nx_nic* nx_of(net_device* netdev) { return static_cast<nx_nic*>(netdev->priv); }

// --- CRB window ---

static void nx_set_window(nx_nic* nic, uint32_t reg, uint32_t value) {
  // nic->window caches the last value written, so repeated accesses in one window cost no extra
  // register traffic. It holds only while window moves on this nic go through this function.
  if (nic->window == value) return;
  writel(value, io_at(nic->regs, reg));
  (void)readl(io_at(nic->regs, reg));  // the window moves before the next access
  nic->window = value;
}

// Bit 25 of the address selects the window and the low 25 bits are the offset. For 0x3300010 the
// window is 0x2000000 and the offset 0x1300010.
static uint32_t nx_crb_window_32m(nx_nic* nic, uint32_t address) {
  nx_set_window(nic, NX_WINDOW_32M, address & 0x2000000);
  return address & 0x1ffffff;
}

// Same split at bit 25 as the 32 MB variant, but with its own window register and with the offsets
// starting at NX_OFFSET_128M inside the mapping.
static uint32_t nx_crb_window_128m(nx_nic* nic, uint32_t address) {
  nx_set_window(nic, NX_WINDOW_128M, address & 0x2000000);
  return (address & 0x1ffffff) + NX_OFFSET_128M;
}

// Here a window covers only 64 KB, and the top bits of the address are translated through a table.
// Address 0x2234568 lies in block 34, so the window becomes 0x41630000 and the access goes to
// NX_OFFSET_2M + 0x4568.
static uint32_t nx_crb_window_2m(nx_nic* nic, uint32_t address) {
  static constexpr struct {
    uint32_t block, value;
  } blocks[] = {{1, 0x773},   {34, 0x416}, {51, 0x421}, {2, 0x295}, {17, 0x340},
                {18, 0x341}, {19, 0x342}, {20, 0x343}, {15, 0x34b}};
  uint32_t block = address >> 20;
  for (const auto& b : blocks) {
    if (b.block != block) continue;
    nx_set_window(nic, NX_WINDOW_2M, b.value << 20 | (address & 0xf0000));
    return NX_OFFSET_2M + (address & 0xffff);
  }
  return 0;
}

// The size of the memory BAR tells the register layouts apart: 32 MB, 128 MB or 2 MB. Any other
// size gives null, which nx_probe turns into a failure before a register is touched.
nx_window_routine nx_window_for(uint64_t len) {
  switch (len) {
    case 0x2000000: return nx_crb_window_32m;
    case 0x8000000: return nx_crb_window_128m;
    case 0x200000: return nx_crb_window_2m;
  }
  return nullptr;
}

// The window routine may write the window register before it returns the offset, so one access can
// be several bus operations. Another access on the same nic must not come between the two steps.
uint32_t nx_readl(nx_nic* nic, uint32_t address) {
  return readl(io_at(nic->regs, nic->window_routine(nic, address)));
}

// The offset is computed as an argument, so the window has already moved when the value is
// written.
void nx_writel(nx_nic* nic, uint32_t address, uint32_t value) {
  writel(value, io_at(nic->regs, nic->window_routine(nic, address)));
}

// --- Firmware commands ---

int nx_fw_command(nx_nic* nic, uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3) {
  // The signature and all three arguments go in before the command register, because writing the
  // command with the busy bit is what hands the request over.
  nx_writel(nic, NX_CRB_SIGNATURE, NX_SIGNATURE | nic->port);
  nx_writel(nic, NX_CRB_ARG1, a1);
  nx_writel(nic, NX_CRB_ARG2, a2);
  nx_writel(nic, NX_CRB_ARG3, a3);
  nx_writel(nic, NX_CRB_CMD, command | NX_CMD_BUSY);
  // Checks once per millisecond, sleeping first. While the busy bit stays set the response is not
  // there yet; once it clears, the same register holds the result code.
  for (unsigned int i = 0; i < NX_FW_CMD_WAIT; i++) {
    mdelay(1);
    uint32_t rsp = nx_readl(nic, NX_CRB_CMD);
    if (rsp & NX_CMD_BUSY) continue;
    switch (rsp) {
      case NX_RSP_OK: return 0;
      case NX_RSP_FAILED: return nx_err(ZEIO, 1);
      case NX_RSP_TIMEOUT: return nx_err(ZETIMEDOUT, 1);
      default: return nx_err(ZEPROTO, 1);
    }
  }
  return nx_err(ZETIMEDOUT, 2);
}

// Firmware arguments are 32 bits wide, so a bus address travels as two of them: 0x123456000
// becomes 0x1 and 0x23456000.
static uint32_t split_high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
static uint32_t split_low(uint64_t v) { return static_cast<uint32_t>(v); }

// A register offset the firmware reported, as a CRB address.
static uint32_t fw_reg(uint32_t offset) { return NX_CRB_FW_REG_BASE + offset; }

// Bus address of a ring inside the single DMA area. The area must already be allocated, so this
// works only between nx_open and nx_close.
static uint64_t area_address(nx_nic* nic, size_t offset) {
  return dma_address(&nic->area_map, nic->area + offset);
}

// Describes the receive and status rings to the firmware and learns which registers drive them.
// Request and reply share one temporary DMA block, with the reply at NX_RX_RSP_OFFSET. The caller
// must have allocated the area, since its ring addresses go into the request.
static int nx_create_rx_ctx(nx_nic* nic) {
  dma_mapping map{};
  auto* req = static_cast<uint8_t*>(dma_alloc(nic->dma, &map, NX_RX_REQ_LEN, 16));
  if (!req) return nx_err(ZENOMEM, 1);
  memset(req, 0, NX_RX_REQ_LEN);
  uint64_t req_addr = dma_address(&map, req);
  store_le64(req + 0x00, req_addr + NX_RX_RSP_OFFSET);
  store_le32(req + 0x08, 5);
  store_le64(req + 0x18, 1);
  store_le64(req + 0x20, 0x1800000000ull);
  store_le32(req + 0x28, 0x10001);
  store_le64(req + NX_RX_REQ_RING, area_address(nic, NX_AREA_RX));
  store_le64(req + NX_RX_REQ_BUF_SIZE, NX_RX_BUF_LEN);
  store_le64(req + NX_RX_REQ_RING_SIZE, NX_RX_RING);
  store_le64(req + NX_RX_REQ_STATUS_RING, area_address(nic, NX_AREA_STATUS));
  store_le32(req + NX_RX_REQ_STATUS_SIZE, NX_STATUS_RING);
  // The request must be complete in memory before the command register tells the firmware to read
  // it.
  wmb();
  int rc = nx_fw_command(nic, NX_CMD_CREATE_RX_CTX, split_high(req_addr), split_low(req_addr),
                         NX_RX_RSP_OFFSET);
  if (rc == 0) {
    rmb();
    // The reply is read only after success, and the values are copied into nic because the block
    // is freed below. The register fields are offsets and need fw_reg before nx_writel can use
    // them.
    nic->rx_id = load_le16(req + NX_RX_RSP_ID);
    nic->rx_producer_reg = fw_reg(load_le32(req + NX_RX_RSP_PRODUCER));
    nic->status_consumer_reg = fw_reg(load_le32(req + NX_RX_RSP_STATUS));
    nic->rx_int_reg = fw_reg(load_le32(req + NX_RX_RSP_INT));
    nic->have_rx_ctx = true;
  }
  dma_free(&map, req, NX_RX_REQ_LEN);
  return rc;
}

// Counterpart of nx_create_rx_ctx for the command ring. It also passes the address of a word in
// the area, from which nx_poll later reads how far the firmware has got.
static int nx_create_tx_ctx(nx_nic* nic) {
  dma_mapping map{};
  auto* req = static_cast<uint8_t*>(dma_alloc(nic->dma, &map, NX_TX_REQ_LEN, 16));
  if (!req) return nx_err(ZENOMEM, 2);
  memset(req, 0, NX_TX_REQ_LEN);
  uint64_t req_addr = dma_address(&map, req);
  store_le64(req + 0x00, req_addr + NX_TX_RSP_OFFSET);
  store_le64(req + NX_TX_REQ_CONSUMER, area_address(nic, NX_AREA_TX_CONSUMER));
  store_le32(req + 0x18, 5);
  store_le32(req + 0x28, 1);
  store_le64(req + NX_TX_REQ_RING, area_address(nic, NX_AREA_CMD));
  store_le32(req + NX_TX_REQ_RING_SIZE, NX_TX_RING);
  wmb();
  int rc = nx_fw_command(nic, NX_CMD_CREATE_TX_CTX, split_high(req_addr), split_low(req_addr),
                         NX_TX_RSP_OFFSET);
  if (rc == 0) {
    rmb();
    nic->tx_id = load_le16(req + NX_TX_RSP_ID);
    nic->tx_producer_reg = fw_reg(load_le32(req + NX_TX_RSP_PRODUCER));
    nic->have_tx_ctx = true;
  }
  dma_free(&map, req, NX_TX_REQ_LEN);
  return rc;
}

// Does nothing without a context, so error paths may call it at any stage. If the firmware
// refuses, the state is left as it was and the caller has to clear it.
static void nx_destroy_tx_ctx(nx_nic* nic) {
  if (!nic->have_tx_ctx) return;
  if (nx_fw_command(nic, NX_CMD_DESTROY_TX_CTX, nic->tx_id, 0, 0) != 0) return;
  nic->have_tx_ctx = false;
  nic->tx_id = 0;
  nic->tx_producer_reg = 0;
  nic->tx_producer = nic->tx_consumer = 0;
}

static void nx_destroy_rx_ctx(nx_nic* nic) {
  if (!nic->have_rx_ctx) return;
  if (nx_fw_command(nic, NX_CMD_DESTROY_RX_CTX, nic->rx_id, 0, 0) != 0) return;
  nic->have_rx_ctx = false;
  nic->rx_id = 0;
  nic->rx_producer_reg = nic->status_consumer_reg = nic->rx_int_reg = 0;
  // The indices return to zero together with the context, because a new context starts over a
  // freshly zeroed area.
  nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
}

// --- Command ring ---

static int nx_post_command(nx_nic* nic, const uint8_t* desc) {
  uint32_t next = (nic->tx_producer + 1) & (NX_TX_RING - 1);
  // One slot stays empty so that equal indices mean an empty ring and not a full one; at most
  // NX_TX_RING - 1 commands are outstanding. The mask requires a ring size that is a power of two.
  if (next == nic->tx_consumer) return nx_err(ZENOBUFS);
  memcpy(nic->area + NX_AREA_CMD + nic->tx_producer * NX_CMD_DESC_LEN, desc, NX_CMD_DESC_LEN);
  nic->tx_producer = next;
  // The descriptor must be visible in memory before the producer register announces it, or the
  // adapter could fetch a stale one.
  wmb();
  nx_writel(nic, nic->tx_producer_reg, nic->tx_producer);
  return 0;
}

// Adds or removes one address through the command ring, so a transmit context must exist. The
// return value only says that the command was queued, not that the firmware carried it out.
static int nx_mac_filter(nx_nic* nic, uint64_t operation, const uint8_t* mac) {
  uint8_t desc[NX_CMD_DESC_LEN] = {};
  store_le64(desc + 0x00, NX_MAC_REQUEST);
  store_le64(desc + 0x08, static_cast<uint64_t>(nic->port) << 16 | 1);
  uint64_t word = operation;
  // The operation sits in the low 16 bits and the address above it: mac[0] lands in bits 16 to 23
  // and mac[5] in bits 56 to 63, which in little-endian memory is the address in its usual byte
  // order.
  for (unsigned int i = 0; i < 6; i++) word |= static_cast<uint64_t>(mac[i]) << (16 + 8 * i);
  store_le64(desc + 0x10, word);
  return nx_post_command(nic, desc);
}

// --- Receive ---

static void nx_refill_rx(net_device* netdev) {
  nx_nic* nic = nx_of(netdev);
  for (unsigned int slot = 0; slot < NX_RX_BUFS; slot++) {
    if (nic->rx_iobuf[slot]) continue;
    io_buffer* iobuf = io_buffer_alloc_mapped(NX_RX_BUF_LEN, nic->dma);
    if (!iobuf) {
      // No buffer is attached to this error. The slot stays null, so the next refill tries it
      // again.
      net_device_receive_error(netdev, nullptr, nx_err(ZENOMEM, 3));
      return;
    }
    nic->rx_iobuf[slot] = iobuf;
    uint8_t* desc = nic->area + NX_AREA_RX + nic->rx_producer * NX_RX_DESC_LEN;
    // The slot number goes into the descriptor as the handle, and the status entry brings it back,
    // so completions need not arrive in posting order.
    store_le64(desc, static_cast<uint64_t>(io_buffer_length(iobuf)) << 32 | slot);
    store_le64(desc + 8, dma_address(&iobuf->map, iobuf->data));
    nic->rx_producer = (nic->rx_producer + 1) & (NX_RX_RING - 1);
    wmb();
    nx_writel(nic, nic->rx_producer_reg, nic->rx_producer);
  }
}

static void nx_free_rx(nx_nic* nic) {
  for (io_buffer*& iobuf : nic->rx_iobuf) {
    if (iobuf) io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
}

// One status entry, owned by the host. False when it must stay for later.
static bool nx_poll_status_entry(net_device* netdev, uint8_t* entry) {
  nx_nic* nic = nx_of(netdev);
  uint64_t word = load_le64(entry);
  uint32_t opcode = static_cast<uint32_t>(word >> NX_STS_OPCODE_SHIFT) & 0x3f;
  // Entries of other kinds are consumed without action; returning true lets the caller clear them
  // and move on.
  if (opcode != NX_STS_OPCODE_RX && opcode != NX_STS_OPCODE_RX_ALT) return true;
  size_t len = static_cast<size_t>(word >> NX_STS_LEN_SHIFT) & 0xffff;
  // A zero length leaves the entry in place and ends this pass, so the next poll looks at the same
  // entry again.
  if (len == 0) return false;
  uint32_t handle = static_cast<uint32_t>(word >> NX_STS_HANDLE_SHIFT) & 0xffff;
  size_t offset = static_cast<size_t>(word >> NX_STS_OFFSET_SHIFT) & NX_MAX_OFFSET;
  io_buffer* iobuf = handle < NX_RX_BUFS ? nic->rx_iobuf[handle] : nullptr;
  if (!iobuf) {
    // A handle the driver never posted: nothing to hand up.
    net_device_receive_error(netdev, nullptr, nx_err(ZEPROTO, 2));
    return true;
  }
  // The slot is emptied before the buffer is passed on. From here the network layer owns it, on
  // error paths too, and nx_free_rx cannot free it a second time.
  nic->rx_iobuf[handle] = nullptr;
  nic->rx_consumer = (nic->rx_consumer + 1) & (NX_RX_RING - 1);
  // The length counts from the start of the buffer and the frame begins at
  // the offset: it is length - offset bytes, never past the buffer the
  // firmware had.
  if (len > NX_RX_BUF_LEN || len > io_buffer_tailroom(iobuf)) {
    net_device_receive_error(netdev, iobuf, nx_err(ZEOVERFLOW));
    return true;
  }
  // Without this check the pull below would remove more than the buffer holds, or leave an empty
  // frame.
  if (offset >= len) {
    net_device_receive_error(netdev, iobuf, nx_err(ZEPROTO, 3));
    return true;
  }
  // Put first, then pull: with a length of 62 and an offset of 2, the buffer grows to 62 bytes and
  // then drops the first 2, leaving a 60-byte frame.
  io_buffer_put(iobuf, len);
  io_buffer_pull(iobuf, offset);
  net_device_receive(netdev, iobuf);
  return true;
}

// --- Net device operations ---

static void nx_link_check(net_device* netdev) {
  nx_nic* nic = nx_of(netdev);
  uint32_t states = nx_readl(nic, NX_CRB_LINK_STATE);
  // The register carries the states of several ports, so a change on another port also gets past
  // this test and merely reports this port's state again.
  if (states == nic->link_states) return;
  nic->link_states = states;
  // Four bits per port: with a value of 0x120, port 1 reads 2 (down) and port 2 reads 1 (up).
  // Other values leave the link as it was.
  uint32_t state = (states >> (4 * nic->port)) & 0xf;
  if (state == 1) net_device_link_up(netdev);
  else if (state == 2) net_device_link_down(netdev);
}

static void nx_poll(net_device* netdev) {
  nx_nic* nic = nx_of(netdev);
  // The link is read only once in NX_LINK_POLLS polls, to save register accesses. The count comes
  // before the interrupt test, so the link is followed even when no interrupt is pending.
  if (--nic->link_countdown == 0) {
    nic->link_countdown = NX_LINK_POLLS;
    nx_link_check(netdev);
  }
  // With interrupts on, a poll without a pending interrupt for this port ends here. With them off,
  // the rings are inspected on every poll.
  if (nic->irq_enabled) {
    uint32_t vector = nx_readl(nic, NX_CRB_INT_VECTOR);
    // Each port has its own bit, starting at bit 7: port 0 uses bit 7 and port 3 uses bit 10.
    if (!(vector & (1u << (nic->port + 7)))) return;
    if ((nx_readl(nic, NX_CRB_INT_STATE) & NX_INT_STATE_MASK) != NX_INT_STATE_PENDING) return;
    nx_writel(nic, nx_int_target_status[nic->port], 0xffffffff);
    (void)nx_readl(nic, NX_CRB_INT_VECTOR);
  }

  rmb();
  uint32_t fw_consumer = load_le32(nic->area + NX_AREA_TX_CONSUMER);
  // An index past the ring names no slot: nothing is taken back on its word.
  while (fw_consumer < NX_TX_RING && nic->tx_consumer != fw_consumer) {
    // Address filter commands occupy slots in the same ring but have no buffer, so a null entry is
    // normal and only the index advances.
    if (io_buffer* iobuf = nic->tx_iobuf[nic->tx_consumer]) {
      nic->tx_iobuf[nic->tx_consumer] = nullptr;
      net_device_transmit_complete(netdev, iobuf);
    }
    nic->tx_consumer = (nic->tx_consumer + 1) & (NX_TX_RING - 1);
  }

  for (;;) {
    uint8_t* entry = nic->area + NX_AREA_STATUS + nic->status_consumer * NX_STATUS_DESC_LEN;
    uint64_t word = load_le64(entry);
    if (((word >> NX_STS_OWNER_SHIFT) & 3) == 0) break;
    // The rest of the entry may be trusted only after the owner bits have been seen set, so later
    // reads must not move ahead of that one.
    rmb();
    if (!nx_poll_status_entry(netdev, entry)) break;
    // Clearing the entry resets its owner bits, so it is not taken for a new one when the ring
    // wraps. It must happen before the consumer register gives the slot back.
    store_le64(entry, 0);
    store_le64(entry + 8, 0);
    nic->status_consumer = (nic->status_consumer + 1) & (NX_STATUS_RING - 1);
    wmb();
    nx_writel(nic, nic->status_consumer_reg, nic->status_consumer);
  }

  nx_refill_rx(netdev);
}

static void nx_close(net_device* netdev);

// The order matters: area, contexts, buffers, filters. Refilling needs the producer register from
// the receive context, and the filters need the command ring from the transmit context.
static int nx_open(net_device* netdev) {
  nx_nic* nic = nx_of(netdev);
  nic->area = static_cast<uint8_t*>(dma_alloc(nic->dma, &nic->area_map, NX_AREA_LEN, NX_AREA_ALIGN));
  if (!nic->area) return nx_err(ZENOMEM, 4);
  // Zeroed owner bits mark every status entry as not yet delivered, which is what the first poll
  // relies on.
  memset(nic->area, 0, NX_AREA_LEN);
  int rc = nx_create_rx_ctx(nic);
  if (rc == 0) rc = nx_create_tx_ctx(nic);
  if (rc == 0) {
    nx_refill_rx(netdev);
    rc = nx_mac_filter(nic, NX_MAC_ADD, netdev->ll_broadcast);
    if (rc == 0 && (rc = nx_mac_filter(nic, NX_MAC_ADD, netdev->ll_addr)) != 0)
      nx_mac_filter(nic, NX_MAC_REMOVE, netdev->ll_broadcast);
  }
  // One exit for all failures after the allocation. The destroy calls skip contexts that were
  // never created, and the indices are reset so that a later open starts from zero.
  if (rc) {
    nx_destroy_tx_ctx(nic);
    nx_destroy_rx_ctx(nic);
    dma_free(&nic->area_map, nic->area, NX_AREA_LEN);
    nic->area = nullptr;
    nx_free_rx(nic);
    nic->have_rx_ctx = nic->have_tx_ctx = false;
    nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
    nic->tx_producer = nic->tx_consumer = 0;
    return rc;
  }
  return 0;
}

static void nx_close(net_device* netdev) {
  nx_nic* nic = nx_of(netdev);
  // The filters are removed first, because these commands still need the transmit context and the
  // ring.
  nx_mac_filter(nic, NX_MAC_REMOVE, netdev->ll_addr);
  nx_mac_filter(nic, NX_MAC_REMOVE, netdev->ll_broadcast);
  nx_destroy_tx_ctx(nic);
  nx_destroy_rx_ctx(nic);
  // A context the firmware would not destroy keeps no claim on the area
  // once it is freed: the next open starts over.
  nic->have_rx_ctx = nic->have_tx_ctx = false;
  nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
  nic->tx_producer = nic->tx_consumer = 0;
  dma_free(&nic->area_map, nic->area, NX_AREA_LEN);
  nic->area = nullptr;
  nx_free_rx(nic);
  // Frames still waiting for completion are given back with an error, so each buffer that was
  // accepted is returned to the network layer.
  for (io_buffer*& iobuf : nic->tx_iobuf) {
    if (iobuf) net_device_transmit_complete_error(netdev, iobuf, nx_err(ZECANCELED));
    iobuf = nullptr;
  }
}

static int nx_transmit(net_device* netdev, io_buffer* iobuf) {
  nx_nic* nic = nx_of(netdev);
  // Tested before the buffer is recorded. Otherwise a full ring would return an error while
  // tx_iobuf still held the buffer, and it would be completed later although the caller still owns
  // it.
  if (((nic->tx_producer + 1) & (NX_TX_RING - 1)) == nic->tx_consumer) return nx_err(ZENOBUFS);
  size_t len = io_buffer_length(iobuf);
  uint8_t desc[NX_CMD_DESC_LEN] = {};
  store_le64(desc + 0x00, static_cast<uint64_t>(len) << 40 | NX_TX_OPCODE);
  // The port number is stored twice, in two adjacent 4-bit fields: port 1 gives 0x11 in bits 32 to
  // 39.
  store_le64(desc + 0x10, static_cast<uint64_t>(nic->port) << 36 | static_cast<uint64_t>(nic->port) << 32);
  store_le64(desc + 0x20, dma_address(&iobuf->map, iobuf->data));
  store_le64(desc + 0x28, len);
  // Recorded under the index that nx_post_command is about to use, which is how nx_poll finds the
  // buffer when the consumer passes this slot.
  nic->tx_iobuf[nic->tx_producer] = iobuf;
  return nx_post_command(nic, desc);
}

// Needs an open device, as rx_int_reg comes from the receive context. The target mask gets the
// same value in both cases; what turns interrupts on or off is the receive register.
static void nx_irq(net_device* netdev, int enable) {
  nx_nic* nic = nx_of(netdev);
  nx_writel(nic, nic->rx_int_reg, enable ? 1 : 0);
  nx_writel(nic, nx_int_target_mask[nic->port], NX_INT_MASK_VALUE);
  nic->irq_enabled = enable != 0;
}

static constinit const net_device_operations nx_operations = {nx_open, nx_close, nx_transmit,
                                                              nx_poll, nx_irq};

// --- CLP settings ---

// Items and their fetch opcode (item + 1) must stay below the command
// word's "last" bit.
constexpr uint64_t NX_CLP_MAX_ITEM = 0x7e;

// Maps a setting to its item number: the MAC address setting is item 1, and tags in the clp scope
// are taken directly. Zero means not supported, so tag 0 cannot be used.
static uint32_t nx_clp_setting(const setting* request) {
  if (setting_compare(request, &mac_setting) == 0) return 1;
  if (request->scope == &nx_clp_scope && request->tag <= NX_CLP_MAX_ITEM)
    return static_cast<uint32_t>(request->tag);
  return 0;
}

static nx_nic* nx_of_clp(settings_block* block) { return container_of(block, nx_nic, clp); }

static bool nx_clp_applies(settings_block*, const setting* request) {
  return nx_clp_setting(request) != 0;
}

// Used both before a command, to see that the previous one is finished, and after it, to wait for
// the result.
static int nx_clp_wait(nx_nic* nic) {
  for (unsigned int i = 0; i < NX_CLP_WAIT; i++) {
    if (nx_readl(nic, NX_CRB_CLP_CONTROL) & NX_CLP_READY) return 0;
    mdelay(1);
  }
  return nx_err(ZETIMEDOUT, 3);
}

// Transfers one block of up to 8 bytes at offset; callers loop in steps of 8. A non-null out makes
// it a write. Returns the value's full length as reported by the card, or a negative error.
int nx_clp_rw(nx_nic* nic, uint32_t opcode, const uint8_t* out, uint8_t* in, size_t offset,
              size_t total) {
  // The total has only 8 bits in the command word.
  if (total > 255) return nx_err(ZEINVAL, 1);
  int rc = nx_clp_wait(nic);
  if (rc) return rc;
  uint8_t block[8] = {};
  bool last = total - offset <= 8;
  if (out) {
    size_t n = last ? total - offset : 8;
    // A short last block is right-aligned: for the final 4 bytes of a 20-byte value, n is 4, they
    // land in block[4..7], and the high word is zero.
    memcpy(block + 8 - n, out + offset, n);
    nx_writel(nic, NX_CRB_CLP_DATA_HIGH, load_be32(block));
    nx_writel(nic, NX_CRB_CLP_DATA_LOW, load_be32(block + 4));
  }
  // Opcode in bits 0 to 6, last flag in bit 7, port from bit 8, total from bit 16 and block number
  // from bit 24. Storing the third block of a 20-byte item 1 on port 0 gives 0x02140081.
  uint32_t command = opcode | nic->port << 8 | static_cast<uint32_t>(offset / 8) << 24 |
                     (last ? 1u : 0u) << 7;
  if (out) command |= static_cast<uint32_t>(total) << 16;
  nx_writel(nic, NX_CRB_CLP_COMMAND, command);
  wmb();
  nx_writel(nic, NX_CRB_CLP_CONTROL, 1);
  if ((rc = nx_clp_wait(nic)) != 0) return rc;
  uint32_t status = nx_readl(nic, NX_CRB_CLP_CONTROL);
  // Bits 8 to 15 hold an error code, zero for success, and bits 16 to 23 hold the length of the
  // value.
  if ((status >> 8) & 0xff) return nx_err(ZEIO, 2);
  size_t len = (status >> 16) & 0xff;
  if (in && len > offset && total > offset) {
    store_be32(block, nx_readl(nic, NX_CRB_CLP_DATA_HIGH));
    store_be32(block + 4, nx_readl(nic, NX_CRB_CLP_DATA_LOW));
    // The card right-aligns what is left of the value in the block.
    size_t chunk = len - offset < 8 ? len - offset : 8;
    // Two limits apply: what the card has left and what the caller's buffer has left. A 6-byte
    // value read into 4 bytes has chunk 6 and n 4, so block[2..5] is copied.
    size_t n = chunk < total - offset ? chunk : total - offset;
    memcpy(in + offset, block + 8 - chunk, n);
  }
  return static_cast<int>(len);
}

// Returns the full length of the value even when the buffer was shorter, so a caller can detect
// truncation.
static int nx_clp_fetch(settings_block* block, setting* request, void* data, size_t len) {
  nx_nic* nic = nx_of_clp(block);
  uint32_t item = nx_clp_setting(request);
  if (!item) return nx_err(ZENOTSUP, 1);
  // A value is at most 255 bytes long: a larger buffer only needs that much.
  size_t total = len < 255 ? len : 255;
  auto* in = static_cast<uint8_t*>(data);
  size_t length = 0;
  size_t offset = 0;
  // The length is known only after the first reply, so at least one block is always requested,
  // even for an empty buffer.
  do {
    int rc = nx_clp_rw(nic, item + 1, nullptr, in, offset, total);
    if (rc < 0) return rc;
    length = static_cast<size_t>(rc);
    offset += 8;
  } while (offset < length && offset < total);
  return static_cast<int>(length);
}

static int nx_clp_store(settings_block* block, const setting* request, const void* data,
                        size_t len) {
  nx_nic* nic = nx_of_clp(block);
  uint32_t item = nx_clp_setting(request);
  if (!item) return nx_err(ZENOTSUP, 2);
  if (len > 255) return nx_err(ZEINVAL, 1);
  auto* out = static_cast<const uint8_t*>(data);
  static const uint8_t empty[1] = {0};
  // nx_clp_rw takes a null out as a read, so a store without data needs some non-null pointer.
  // Null data must come with length 0, and then nothing is copied from it.
  if (!out) out = empty;
  size_t offset = 0;
  // Runs once even for length 0, so that an empty value is still sent to the card, as a single
  // block flagged as last.
  do {
    int rc = nx_clp_rw(nic, item, out, nullptr, offset, len);
    if (rc < 0) return rc;
    offset += 8;
  } while (offset < len);
  return 0;
}

static constinit const settings_operations nx_clp_operations = {
    nullptr, nx_clp_applies, nx_clp_store, nx_clp_fetch, nullptr, nullptr};

// --- Probe and remove ---

static int nx_start_firmware(nx_nic* nic) {
  if (nx_readl(nic, NX_CRB_CMDPEG_STATE) == NX_PEG_INITIALISED) {
    // Another function started it: only touch the agents' state.
    static constexpr uint32_t agents[] = {0x1100030, 0x1200030, 0x1300030, 0x1400030, 0xf00030};
    for (uint32_t reg : agents) nx_writel(nic, reg, nx_readl(nic, reg));
  } else {
    if (nx_readl(nic, NX_CRB_BOOT_LOADER) == NX_BOOT_LOADER_COLD &&
        nx_readl(nic, NX_CRB_ROM_STATUS) != NX_ROM_DONE)
      return nx_err(ZEIO, 3);
    nx_writel(nic, NX_CRB_BOOT_LOADER, 0);
    nx_writel(nic, NX_CRB_DMA_SHIFT, NX_DMA_SHIFT_VALUE);
    nx_writel(nic, NX_CRB_BOOT_0, 0);
    nx_writel(nic, NX_CRB_BOOT_1, 0);
    nx_writel(nic, NX_CRB_BOOT_2, 0);
    nx_writel(nic, NX_CRB_PEG_START, NX_PEG_START_VALUE);
    unsigned int i = 0;
    for (; i < NX_CMDPEG_WAIT; i++) {
      if (nx_readl(nic, NX_CRB_CMDPEG_STATE) == NX_PEG_READY) break;
      mdelay(1000);
    }
    if (i == NX_CMDPEG_WAIT) return nx_err(ZETIMEDOUT, 4);
    // Marks the start as done, so the next function to probe takes the short branch above and does
    // not restart running firmware.
    nx_writel(nic, NX_CRB_CMDPEG_STATE, NX_PEG_INITIALISED);
  }
  for (unsigned int i = 0; i < NX_RCVPEG_WAIT; i++) {
    // The first look costs no delay; only the repeats wait a second each.
    if (i) mdelay(1000);
    if (nx_readl(nic, NX_CRB_RCVPEG_STATE) == NX_PEG_READY) return 0;
  }
  return nx_err(ZETIMEDOUT, 5);
}

// Order of setup: BAR and window, firmware, MAC address, port check, registration. Each step that
// reads registers depends on the window routine chosen from the BAR size.
int nx_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(nx_nic));
  if (!netdev) return nx_err(ZENOMEM, 5);
  netdev->op = &nx_operations;
  netdev->rx_frames_held = NX_RX_BUFS;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nx_nic* nic = nx_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->dma = &pci->dma;
  netdev->dma = nic->dma;
  nic->port = pci_func(pci->busdevfn);
  // No window routine produces this value, so the first access always writes the window register
  // and does not rely on what was left there.
  nic->window = 0xffffffff;
  nic->link_states = 0xffffffff;
  // Makes the very first poll read the link state.
  nic->link_countdown = 1;
  // The block lives inside the device's private data, so it shares the device's reference count
  // and cannot outlive its memory.
  settings_init(&nic->clp, &nx_clp_operations, &netdev->refcnt, &nx_clp_scope);

  int rc;
  pci_enable_device(pci);
  uint64_t start = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  uint64_t size = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  nic->window_routine = nx_window_for(size);
  if (!start || !nic->window_routine) {
    rc = nx_err(ZEINVAL, 2);
    goto fail;
  }
  nic->regs = pci_map_memory(pci, start, size);
  if (!nic->regs) {
    rc = nx_err(ZEIO, 4);
    goto fail;
  }

  if (nic->port == 0) {
    // Every function of the card, through its own configuration space.
    for (uint32_t fn = 0; fn < 8; fn++) {
      // A copy with another function number redirects configuration accesses to that function; the
      // real pci_device is left unchanged.
      pci_device sibling = *pci;
      sibling.busdevfn = (pci->busdevfn & ~7u) | fn;
      uint32_t value;
      pci_read_config_dword(&sibling, NX_CONFIG_FUNC_REG, &value);
      pci_read_config_dword(&sibling, NX_CONFIG_FUNC_REG, &value);
      pci_write_config_dword(&sibling, NX_CONFIG_FUNC_REG, NX_CONFIG_FUNC_VALUE);
    }
  }

  if ((rc = nx_start_firmware(nic)) != 0) goto fail;

  {
    uint8_t pair[12];
    for (unsigned int i = 0; i < 3; i++)
      store_le32(pair + 4 * i, nx_readl(nic, NX_CRB_MAC_BASE + 12 * (nic->port >> 1) + 4 * i));
    // Two ports share 12 bytes, stored in reverse order. Port 3 reads the second group and takes
    // bytes 6 to 11, with byte 11 becoming hw_addr[0].
    const uint8_t* mac = pair + (nic->port & 1) * 6;
    for (unsigned int i = 0; i < 6; i++) netdev->hw_addr[i] = mac[5 - i];
  }

  if (!(nx_readl(nic, NX_CRB_PORTS_ENABLED) & (1u << nic->port))) {
    rc = nx_err(ZENOTSUP, 3);
    goto fail;
  }

  if ((rc = net_device_register(netdev)) != 0) goto fail;
  // Registered after the device because it is attached below the device's own settings block; a
  // failure here has to undo that registration.
  if ((rc = settings_register(&nic->clp, &netdev->settings.block, "clp")) != 0) {
    net_device_unregister(netdev);
    goto fail;
  }
  return 0;

fail:
  net_device_release(netdev);
  return rc;
}

// Undoes nx_probe in reverse: the settings go first, while their parent is still registered, and
// the device is released last because nic is part of it.
void nx_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  settings_unregister(&nx_of(netdev)->clp);
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id nx_ids[] = {
    {"nx", 0x4040, 0x0100, 0},
};

static constinit pci_driver nx_driver = {nx_ids, array_size(nx_ids), 0, 0, nx_probe, nx_remove};
PCI_DRIVER(nx_driver, ZT_PCI_NX);

}  // namespace zuvo
