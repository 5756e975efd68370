// Broadcom bnxt driver: probe and the firmware-run bring-up, the rings and
// their doorbells, 802.1Q handling for the port's boot VLAN, and the
// completion and notification queues.
#include "drivers/ethernet/bnxt.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives one network port through command tables that bring it up, open, close and remove it, with
// all state in the bnxt_nic kept in the net device's priv area. Probe maps the BARs, allocates the
// command buffers and rings and runs the bring-up table; open clears the rings and runs its own
// table. Transmit fills one descriptor and rings a doorbell, and poll later walks the completion
// queue, which releases sent buffers, passes received frames up and posts fresh ones. Table steps
// return 0 or 1, while net device operations return codes built by bnxt_err.
static int bnxt_err(uint32_t base) { return error(base, MC_DRIVER, BNXT_MODULE); }

static bnxt_nic* bnxt_of(net_device* netdev) { return static_cast<bnxt_nic*>(netdev->priv); }

// The pointer value itself is given to the controller as the bus address, so buffers and rings
// must lie in memory where the two are equal.
static uint64_t bnxt_bus(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// --- Doorbells ---

static void bnxt_db_p5(bnxt_nic* n, uint32_t type, uint16_t id, uint16_t index) {
  uint32_t offset = n->vf ? BNXT_DB_P5_VF_OFFSET : BNXT_DB_P5_OFFSET;
  // Every P5 doorbell goes to this one address: the high half says which ring by type and id, the
  // low half carries the new index. One 64-bit write keeps the two together.
  writeq(uint64_t(type | id) << 32 | BNXT_DB_P5_VALID | index, io_at(n->bar2, offset));
}
static void bnxt_db_tx(bnxt_nic* n) {
  if (n->p5)
    bnxt_db_p5(n, BNXT_DB_P5_TX, n->tx_ring_id, n->tx_prod);
  else
    writel(n->tx_prod, io_at(n->bar2, 0));
}
// Without P5 the transmit, receive and completion doorbells share offset 0 of BAR 2 and are told
// apart by the bits ORed into the value; a transmit index goes out with none.
static void bnxt_db_rx(bnxt_nic* n) {
  if (n->p5)
    bnxt_db_p5(n, BNXT_DB_P5_RX, n->rx_ring_id, n->rx_prod);
  else
    writel(BNXT_DB_RX | n->rx_prod, io_at(n->bar2, 0));
}
static void bnxt_db_cq(bnxt_nic* n) {
  if (n->p5)
    bnxt_db_p5(n, BNXT_DB_P5_CQ, n->cq_id, n->cq.cons);
  else
    writel(BNXT_DB_CQ | n->cq.cons, io_at(n->bar2, 0));
}

// --- Steps of the command tables ---

int bnxt_phy_query(bnxt_nic* n) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_PORT_PHY_QCFG, 0x18);
  // A failed command leaves link and supported_speeds as they were.
  if (bnxt_cmd_send(n, n->timeout, 0x18)) return 1;
  n->link = n->resp[8] == 2 ? BNXT_LINK_UP : BNXT_LINK_DOWN;
  n->supported_speeds = load_le16(n->resp + 14);
  return 0;
}

// Reads one option into the shared data buffer and keeps its low bits: 4 bits give the mask 0xf,
// 16 give 0xffff. A width of 32 is handled apart because shifting a 32-bit value by 32 is
// undefined.
static int bnxt_nvm_value(bnxt_nic* n, uint16_t bits, uint16_t option, uint16_t index,
                          uint32_t* value) {
  if (bnxt_cmd_nvm_read(n, bits, option, index)) return 1;
  *value = load_le32(n->data) & ((bits >= 32) ? ~0u : ((1u << bits) - 1));
  return 0;
}

int bnxt_read_boot_vlan(bnxt_nic* n) {
  if (n->vf) return 0;
  uint32_t enabled = 0, vlan = 0;
  if (bnxt_nvm_value(n, 1, 0x166, n->func_index, &enabled)) return 1;
  if (bnxt_nvm_value(n, 16, 0x165, n->func_index, &vlan)) return 1;
  // Zero stands for no boot VLAN in the transmit and receive paths, so a stored id is dropped when
  // its enable bit is clear.
  n->boot_vlan = enabled ? static_cast<uint16_t>(vlan) : 0;
  return 0;
}

int bnxt_setup_phy(bnxt_nic* n) {
  if (bnxt_phy_query(n)) return 1;
  // A link that is already up, a virtual function or a shared port keeps its present PHY settings.
  if (n->link == BNXT_LINK_UP || n->vf || (n->caps & BNXT_CAP_SHARED_PORT)) return 0;
  static constexpr uint16_t options[4] = {0xcb, 0xcd, 0xd2, 0xd5};
  for (int i = 0; i < 4; i++)
    if (bnxt_nvm_value(n, i == 3 ? 1 : 4, options[i], n->port_id, &n->nvm_link[i])) return 1;
  // Indexed by the stored 4-bit setting: 3 writes 250 into the request. Settings 0 and 8 to 15
  // take the automatic branch, so entry 0 is never used.
  static constexpr uint16_t forced[8] = {0, 10, 100, 250, 400, 500, 1000, 2000};
  uint32_t speed = n->nvm_link[0];
  bnxt_cmd_header(n, n->req, BNXT_CMD_PORT_PHY_CFG, 0x38);
  uint8_t* r = n->req;
  store_le16(r + 24, n->port_id);
  if (speed >= 1 && speed <= 7) {
    store_le32(r + 16, 5);
    store_le32(r + 20, 0);
    store_le16(r + 26, forced[speed]);
  } else {
    store_le32(r + 16, 1);
    store_le32(r + 20, 0x17);
    store_le16(r + 26, 0);
    r[28] = 4;  // auto mode: the speeds given
    r[29] = 2;  // both duplexes
    r[30] = 3;  // both pause directions
    // These come from the query at the top of this function, which therefore has to run before the
    // request is built.
    store_le16(r + 34, n->supported_speeds);
  }
  bnxt_cmd_send(n, n->timeout, 0x38);  // its result is not looked at
  // Clears what the configuration command left in the response buffer before the query uses it
  // again. That query refreshes the link state and decides the result of this step.
  memset(n->resp, 0, BNXT_CMD_BUF_LEN);
  return bnxt_phy_query(n);
}

int bnxt_set_hw_address(bnxt_nic* n) {
  static constexpr uint8_t zero[6] = {};
  if ((n->mac[0] & 1) || memcmp(n->mac, zero, 6) == 0) return 1;  // a group or empty address
  memcpy(n->netdev->hw_addr, n->mac, 6);
  return 0;
}

// Fills the receive ring from rx_prod on until rx_max_posted buffers are out. Running out of
// memory is no failure: what was posted stays, and each later received frame calls this again.
int bnxt_post_rx(bnxt_nic* n) {
  uint16_t index = n->rx_prod % n->rx_size;
  uint16_t start = index;
  while (n->rx_posted < n->rx_max_posted) {
    // The slot number goes into the descriptor and comes back in the completion, which is how
    // bnxt_receive finds the buffer. With 8 slots, for example, ring index 11 uses slot 3.
    uint16_t slot = index % BNXT_RX_MAX_POSTED;
    if (n->rx_buf[slot]) break;  // still posted: never hand one buffer out twice
    io_buffer* iobuf = io_buffer_alloc(BNXT_RX_BUF_LEN);
    if (!iobuf) break;
    uint8_t* d = n->rx_ring + index * BNXT_DESC_LEN;
    store_le32(d, BNXT_RX_DESC);
    store_le32(d + 4, slot);
    store_le64(d + 8, bnxt_bus(iobuf->data));
    n->rx_buf[slot] = iobuf;
    index = (index + 1) % n->rx_size;
    n->rx_posted++;
  }
  if (index != start) {
    n->rx_prod = index;
    // The descriptors must be visible to the controller before the doorbell tells it to read them.
    wmb();
    bnxt_db_rx(n);
  }
  n->records |= BNXT_HAS_RX_BUFFERS;
  return 0;
}

// The ring descriptors still hold these addresses, so the controller must have stopped receiving
// before this runs. The record bit makes a second call do nothing.
int bnxt_free_rx_buffers(bnxt_nic* n) {
  if (!(n->records & BNXT_HAS_RX_BUFFERS)) return 0;
  for (io_buffer*& iobuf : n->rx_buf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  n->rx_posted = 0;
  n->records &= ~BNXT_HAS_RX_BUFFERS;
  return 0;
}

static void bnxt_report_link(bnxt_nic* n) {
  if (n->link == BNXT_LINK_UP)
    net_device_link_error(n->netdev, 0);
  else
    net_device_link_down(n->netdev);
}

// Queries every 100 ms, link_wait_ms / 100 times at most, and stops early on link up or a failed
// query. The step succeeds even without a link; the state is only reported, and a later event can
// change it.
int bnxt_wait_link(bnxt_nic* n) {
  for (uint32_t i = 0; i < n->link_wait_ms / 100; i++) {
    if (bnxt_phy_query(n) || n->link == BNXT_LINK_UP) break;
    mdelay(100);
  }
  bnxt_report_link(n);
  return 0;
}

// --- Memory ---

static void bnxt_free_mem(bnxt_nic* n) {
  // Each length must match the one used in bnxt_alloc_mem. Null entries are skipped and freed ones
  // set to null, so this serves a partial allocation and may be called twice, as happens when
  // probe fails on memory.
  struct {
    uint8_t** p;
    size_t len;
  } blocks[] = {{&n->req, BNXT_CMD_BUF_LEN},    {&n->resp, BNXT_CMD_BUF_LEN},
                {&n->data, BNXT_CMD_BUF_LEN},   {&n->tx_ring, BNXT_RING_BYTES},
                {&n->rx_ring, BNXT_RING_BYTES}, {&n->cq.mem, BNXT_CQ_BYTES},
                {&n->nq.mem, BNXT_CQ_BYTES}};
  for (auto& b : blocks) {
    if (*b.p) heap_free_block(*b.p, b.len);
    *b.p = nullptr;
  }
}

static int bnxt_alloc_mem(bnxt_nic* n) {
  n->req = static_cast<uint8_t*>(heap_alloc_block(BNXT_CMD_BUF_LEN, BNXT_CMD_BUF_ALIGN, 0));
  n->resp = static_cast<uint8_t*>(heap_alloc_block(BNXT_CMD_BUF_LEN, BNXT_CMD_BUF_ALIGN, 0));
  n->data = static_cast<uint8_t*>(heap_alloc_block(BNXT_CMD_BUF_LEN, BNXT_CMD_BUF_ALIGN, 0));
  n->tx_ring = static_cast<uint8_t*>(heap_alloc_block(BNXT_RING_BYTES, BNXT_RING_ALIGN, 0));
  n->rx_ring = static_cast<uint8_t*>(heap_alloc_block(BNXT_RING_BYTES, BNXT_RING_ALIGN, 0));
  n->cq.mem = static_cast<uint8_t*>(heap_alloc_block(BNXT_CQ_BYTES, BNXT_CMD_BUF_ALIGN, 0));
  n->nq.mem = static_cast<uint8_t*>(heap_alloc_block(BNXT_CQ_BYTES, BNXT_CMD_BUF_ALIGN, 0));
  if (!n->req || !n->resp || !n->data || !n->tx_ring || !n->rx_ring || !n->cq.mem || !n->nq.mem) {
    bnxt_free_mem(n);
    return bnxt_err(ZENOMEM);
  }
  // Only the command buffers are cleared here; the rings and queues are cleared by
  // bnxt_reset_rings at each open.
  memset(n->req, 0, BNXT_CMD_BUF_LEN);
  memset(n->resp, 0, BNXT_CMD_BUF_LEN);
  memset(n->data, 0, BNXT_CMD_BUF_LEN);
  n->req_addr = bnxt_bus(n->req);
  n->resp_addr = bnxt_bus(n->resp);
  n->data_addr = bnxt_bus(n->data);
  n->link = BNXT_LINK_DOWN;
  n->link_wait_ms = BNXT_LINK_WAIT_MS;
  n->mtu = BNXT_MTU;
  n->max_req_len = BNXT_MAX_REQ_LEN;
  n->timeout = BNXT_CMD_TIMEOUT;
  n->tx_size = BNXT_TX_RING_SIZE;
  n->rx_size = BNXT_RX_RING_SIZE;
  n->rx_max_posted = BNXT_RX_MAX_POSTED;
  n->cq.size = n->nq.size = BNXT_CQ_RING_SIZE;
  return 0;
}

static void bnxt_map_bars(bnxt_nic* n) {
  pci_device* pci = n->pci;
  n->bar0 = pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0),
                           pci_bar_size(pci, PCI_BASE_ADDRESS_0));
  // 0x18 and 0x20 are the configuration offsets of BARs 2 and 4.
  n->bar2 = pci_map_memory(pci, pci_bar_start(pci, 0x18), pci_bar_size(pci, 0x18));
  n->bar4 = pci_map_memory(pci, pci_bar_start(pci, 0x20), pci_bar_size(pci, 0x20));
}

// --- 802.1Q ---

// Puts a tag after the two addresses, moving the rest of the frame on.
static int bnxt_insert_tag(io_buffer* iobuf, uint16_t tci) {
  size_t len = io_buffer_length(iobuf);
  if (len < 2 * ETH_ALEN) return bnxt_err(ZEINVAL);
  uint8_t* p;
  // With room at the end, the part after the addresses moves up by 4: a 60-byte frame moves 48
  // bytes. Otherwise the 12 address bytes move down into the headroom, which changes iobuf->data,
  // so callers must read that pointer again afterwards.
  if (io_buffer_tailroom(iobuf) >= 4) {
    p = iobuf->data;
    io_buffer_put(iobuf, 4);
    memmove(p + 16, p + 12, len - 12);
  } else if (io_buffer_headroom(iobuf) >= 4) {
    p = static_cast<uint8_t*>(io_buffer_push(iobuf, 4));
    memmove(p, p + 4, 12);
  } else {
    return bnxt_err(ZENOBUFS);
  }
  store_be16(p + 12, 0x8100);
  store_be16(p + 14, tci);
  return 0;
}

// --- Net device operations ---

static void bnxt_reset_rings(bnxt_nic* n) {
  memset(n->cq.mem, 0, BNXT_CQ_BYTES);
  memset(n->nq.mem, 0, BNXT_CQ_BYTES);
  memset(n->tx_ring, 0, BNXT_RING_BYTES);
  memset(n->rx_ring, 0, BNXT_RING_BYTES);
  // Cleared entries have a valid bit of 0, so starting with phase 1 makes the whole queue read as
  // empty until the controller writes to it.
  n->cq.phase = n->nq.phase = 1;
  n->cq.cons = n->nq.cons = 0;
  n->tx_prod = n->tx_cons = 0;
  n->rx_prod = 0;
  n->rx_posted = 0;
  n->link = BNXT_LINK_DOWN;
  n->max_req_len = BNXT_MAX_REQ_LEN;
}

static int bnxt_net_open(net_device* netdev) {
  bnxt_nic* n = bnxt_of(netdev);
  bnxt_reset_rings(n);
  if (bnxt_run_steps(bnxt_open_steps, n)) return bnxt_err(ZEIO);
  return 0;
}

static void bnxt_net_close(net_device* netdev) {
  bnxt_nic* n = bnxt_of(netdev);
  bnxt_run_steps(bnxt_close_steps, n);
  bnxt_map_bars(n);
}

static int bnxt_net_transmit(net_device* netdev, io_buffer* iobuf) {
  bnxt_nic* n = bnxt_of(netdev);
  // One slot stays unused so that equal indices mean an empty ring. In a ring of 256, producer 3
  // and consumer 4 differ by 0xffff, which leaves 255 and counts as full; this wrap needs a
  // power-of-two size.
  if (uint16_t(n->tx_prod - n->tx_cons) % n->tx_size == n->tx_size - 1) return bnxt_err(ZENOBUFS);
  size_t len = io_buffer_length(iobuf);
  const uint8_t* f = iobuf->data;
  // Remembered for the receive side, where bnxt_vlan_wanted lets replies on the same VLAN through.
  // A tag of 0 counts as untagged.
  n->last_tx_tag = (len >= 16 && load_be16(f + 12) == 0x8100) ? load_be16(f + 14) : 0;
  if (!n->last_tx_tag && n->boot_vlan) {
    int rc = bnxt_insert_tag(iobuf, n->boot_vlan);
    if (rc) return rc;
  }
  // Padding follows tagging, so the tag counts towards the 60 bytes: a 42-byte frame becomes 46
  // with its tag, then 60.
  io_buffer_pad(iobuf, 60);
  len = io_buffer_length(iobuf);
  if (len > 0xffff) return bnxt_err(ZEINVAL);
  uint16_t slot = n->tx_prod;
  // The buffer stays here until its completion arrives; the slot number in the descriptor leads
  // back to it.
  n->tx_buf[slot] = iobuf;
  uint8_t* d = n->tx_ring + slot * BNXT_DESC_LEN;
  // The flags carry a length class: a 1514-byte frame falls below 2048 and gets 0x4000.
  uint16_t hint = len < 512 ? 0 : len < 1024 ? 0x2000 : len < 2048 ? 0x4000 : 0x6000;
  store_le16(d, static_cast<uint16_t>(BNXT_TX_FLAGS | hint));
  store_le16(d + 2, static_cast<uint16_t>(len));
  store_le32(d + 4, slot);
  store_le64(d + 8, bnxt_bus(iobuf->data));
  n->tx_prod = (slot + 1) % n->tx_size;
  wmb();
  bnxt_db_tx(n);
  return 0;
}

// The tag of the last transmitted frame takes precedence over the boot VLAN. With boot VLAN 5 and
// a last tag of 7, only tag 7 passes; with neither set, everything passes.
static bool bnxt_vlan_wanted(bnxt_nic* n, bool tagged, uint16_t tag) {
  if (!tagged) return !n->boot_vlan && !n->last_tx_tag;
  if (n->last_tx_tag) return tag == n->last_tx_tag;
  return !n->boot_vlan || tag == n->boot_vlan;
}

static void bnxt_receive(bnxt_nic* n, const uint8_t* first, const uint8_t* second) {
  net_device* netdev = n->netdev;
  n->rx_frames++;
  uint32_t slot = load_le32(first + 4);
  // The slot and the length come from the controller.
  if (slot >= BNXT_RX_MAX_POSTED || !n->rx_buf[slot]) {
    n->rx_drop_error++;
    net_device_receive_error(netdev, nullptr, bnxt_err(ZEINVAL));
    return;
  }
  io_buffer* iobuf = n->rx_buf[slot];
  // Emptying the slot before the refill at the end lets bnxt_post_rx use it again.
  n->rx_buf[slot] = nullptr;
  n->rx_posted--;
  size_t len = load_le16(first + 2);
  // Bits 0 and 5 are tolerated, alone or together; any other bit drops the frame.
  uint16_t errors = load_le16(second + 8);
  bool tagged = second[0] & 0x10;
  uint16_t tag = load_le32(second + 4) & 0xfff;
  uint32_t* drop = nullptr;
  if ((errors != 0 && errors != 1 && errors != 0x20 && errors != 0x21) || len < ETH_HLEN ||
      len > BNXT_RX_BUF_SIZE)
    drop = &n->rx_drop_error;
  else if (memcmp(iobuf->data + ETH_ALEN, n->mac, ETH_ALEN) == 0)
    drop = &n->rx_drop_own;
  else if (!bnxt_vlan_wanted(n, tagged, tag))
    drop = &n->rx_drop_vlan;
  if (drop) {
    (*drop)++;
    net_device_receive_error(netdev, iobuf, bnxt_err(ZEINVAL));
  } else {
    io_buffer_put(iobuf, len);
    // The tag arrives in the completion, apart from the data, so it is written back into the frame
    // for the layers above. Only its 12-bit id is kept.
    if (tagged) bnxt_insert_tag(iobuf, tag);
    n->rx_accepted++;
    net_device_receive(netdev, iobuf);
  }
  bnxt_post_rx(n);
}

static void bnxt_event(bnxt_nic* n, const uint8_t* e) {
  if (load_le16(e + 2) != 0) return;  // only link status changes
  n->link = (load_le32(e + 12) & 1) ? BNXT_LINK_UP : BNXT_LINK_DOWN;
  bnxt_report_link(n);
}

static uint8_t* bnxt_entry(bnxt_ring* ring, uint16_t index) {
  return ring->mem + index * BNXT_DESC_LEN;
}
// An entry is new when its valid bit equals the phase, which flips at each wrap. On the second lap
// the phase is 0, so entries left from the first lap, marked 1, read as not yet written and need
// no clearing.
static bool bnxt_valid(const uint8_t* e, uint8_t phase) { return (load_le32(e + 8) & 1) == phase; }
static void bnxt_advance(bnxt_ring* ring, unsigned int count) {
  for (unsigned int i = 0; i < count; i++)
    if (++ring->cons == ring->size) {
      ring->cons = 0;
      ring->phase ^= 1;
    }
}

static void bnxt_poll_cq(bnxt_nic* n) {
  bnxt_ring* cq = &n->cq;
  uint16_t start = cq->cons;
  uint8_t start_phase = cq->phase;
  for (;;) {
    uint8_t* e = bnxt_entry(cq, cq->cons);
    if (!bnxt_valid(e, cq->phase)) break;
    // The other fields may be read only after the valid bit has been seen, or they could be older
    // than it.
    rmb();
    uint8_t type = load_le16(e) & 0x3f;
    if (type == BNXT_CMPL_TX) {
      uint32_t slot = load_le32(e + 4);
      if (slot < n->tx_size && n->tx_buf[slot]) {  // an index from the controller
        net_device_transmit_complete_error(n->netdev, n->tx_buf[slot], 0);
        // An empty slot makes a repeated completion for the same index harmless to the buffer.
        n->tx_buf[slot] = nullptr;
        n->tx_cons = static_cast<uint16_t>((slot + 1) % n->tx_size);
      }
      bnxt_advance(cq, 1);
    } else if (type == BNXT_CMPL_RX) {
      // A receive completion takes two entries and may straddle the wrap: at the last index with
      // phase 1, the second is entry 0 with phase 0. If it has not arrived, nothing is consumed
      // and the next poll starts again from the first.
      uint16_t next = static_cast<uint16_t>((cq->cons + 1) % cq->size);
      uint8_t next_phase = next == 0 ? cq->phase ^ 1 : cq->phase;
      uint8_t* second = bnxt_entry(cq, next);
      if (!bnxt_valid(second, next_phase)) break;
      rmb();
      bnxt_receive(n, e, second);
      bnxt_advance(cq, 2);
    } else if (type == BNXT_CMPL_SKIP) {
      bnxt_advance(cq, 1);
    } else if (type == BNXT_CMPL_EVENT) {
      bnxt_event(n, e);
      bnxt_advance(cq, 1);
    } else {
      break;
    }
  }
  // One doorbell covers the whole batch. The phase is compared too, since a full lap brings the
  // index back to where it began.
  if (cq->cons != start || cq->phase != start_phase) bnxt_db_cq(n);
}

// Notifications are consumed without further action because bnxt_net_poll has already walked the
// completion queue. Only P5 controllers come here, hence the direct P5 doorbell.
static void bnxt_poll_nq(bnxt_nic* n) {
  bnxt_ring* nq = &n->nq;
  uint16_t start = nq->cons;
  uint8_t start_phase = nq->phase;
  for (;;) {
    uint8_t* e = bnxt_entry(nq, nq->cons);
    if (!bnxt_valid(e, nq->phase)) break;
    rmb();
    uint8_t type = load_le16(e) & 0x3f;
    if (type == BNXT_CMPL_EVENT)
      bnxt_event(n, e);
    else if (type != BNXT_CMPL_NOTIFY)
      break;
    bnxt_advance(nq, 1);
  }
  if (nq->cons != start || nq->phase != start_phase)
    bnxt_db_p5(n, BNXT_DB_P5_NQ, n->nq_id, nq->cons);
}

static void bnxt_net_poll(net_device* netdev) {
  bnxt_nic* n = bnxt_of(netdev);
  mb();
  bnxt_poll_cq(n);
  if (n->p5) bnxt_poll_nq(n);
}

// The driver works by polling alone, so requests to switch interrupts are ignored.
static void bnxt_no_irq(net_device*, int) {}

static constinit const net_device_operations bnxt_operations = {
    bnxt_net_open, bnxt_net_close, bnxt_net_transmit, bnxt_net_poll, bnxt_no_irq};

// --- Probe and remove ---

int bnxt_pci_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(bnxt_nic));
  if (!netdev) return bnxt_err(ZENOMEM);
  netdev->op = &bnxt_operations;
  netdev->rx_frames_held = BNXT_RX_MAX_POSTED;
  bnxt_nic* n = bnxt_of(netdev);
  // Null pointers and clear record bits are what the cleanup paths rely on if probe stops early.
  memset(n, 0, sizeof(*n));
  n->netdev = netdev;
  n->pci = pci;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  pci_enable_device(pci);
  pci_read_config_word(pci, PCI_COMMAND, &n->pci_command);
  n->pci_command |= 0x0400;  // legacy interrupts off
  pci_write_config_word(pci, PCI_COMMAND, n->pci_command);
  bnxt_map_bars(n);
  n->vf = pci->id && (pci->id->driver_data & BNXT_VF);

  // Becomes true once the command buffers exist, as the removal steps need them; a failure before
  // that skips those steps.
  bool ran = false;
  if (!n->bar0 || !n->bar2 || bnxt_alloc_mem(n)) goto fail;
  ran = true;
  if (bnxt_run_steps(bnxt_bringup_steps, n)) goto fail;
  if (net_device_register(netdev)) goto fail;
  return 0;

fail:
  // The device stays without a driver; the scan goes on.
  if (ran) bnxt_run_steps(bnxt_removal_steps, n);
  bnxt_free_mem(n);
  n->bar0 = n->bar2 = n->bar4 = nullptr;
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
  return 0;
}

void bnxt_pci_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  // Probe clears this pointer when it fails, yet still returns 0, so a device without a working
  // driver can arrive here.
  if (!netdev) return;
  bnxt_nic* n = bnxt_of(netdev);
  net_device_unregister(netdev);
  // Removal comes before the memory is freed because its commands use those buffers. The net
  // device goes last, since n lives inside it.
  bnxt_run_steps(bnxt_removal_steps, n);
  bnxt_free_mem(n);
  n->bar0 = n->bar2 = n->bar4 = nullptr;
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
}

// The bare hexadecimal digits make both the name and the number: BNXT_ID(16C1, BNXT_VF) gives
// "14e4-16C1", 0x14e4, 0x16C1 and the flag that probe reads to set vf.
#define BNXT_ID(dev, data) \
  { "14e4-" #dev, 0x14e4, 0x##dev, data }
static const pci_device_id bnxt_ids[] = {
    BNXT_ID(16C0, 0),       BNXT_ID(16C1, BNXT_VF), BNXT_ID(16C8, 0),       BNXT_ID(16C9, 0),
    BNXT_ID(16CA, 0),       BNXT_ID(16CC, 0),       BNXT_ID(16CD, 0),       BNXT_ID(16CE, 0),
    BNXT_ID(16CF, 0),       BNXT_ID(16D0, 0),       BNXT_ID(16D1, 0),       BNXT_ID(16D2, 0),
    BNXT_ID(16D4, 0),       BNXT_ID(16D5, 0),       BNXT_ID(16D6, 0),       BNXT_ID(16D7, 0),
    BNXT_ID(16D8, 0),       BNXT_ID(16D9, 0),       BNXT_ID(16DA, 0),       BNXT_ID(16DB, 0),
    BNXT_ID(16DC, BNXT_VF), BNXT_ID(16DE, 0),       BNXT_ID(16DF, 0),       BNXT_ID(16E0, 0),
    BNXT_ID(16E2, 0),       BNXT_ID(16E3, 0),       BNXT_ID(16E4, 0),       BNXT_ID(16E7, 0),
    BNXT_ID(16E8, 0),       BNXT_ID(16E9, 0),       BNXT_ID(16EA, 0),       BNXT_ID(16EB, 0),
    BNXT_ID(16EC, 0),       BNXT_ID(16ED, 0),       BNXT_ID(16EE, 0),       BNXT_ID(16EF, 0),
    BNXT_ID(16F0, 0),       BNXT_ID(16F1, 0),       BNXT_ID(1604, 0),       BNXT_ID(1605, 0),
    BNXT_ID(1606, 0),       BNXT_ID(1609, 0),       BNXT_ID(1614, 0),       BNXT_ID(D802, 0),
    BNXT_ID(D804, 0),       BNXT_ID(1750, 0),       BNXT_ID(1802, 0),       BNXT_ID(1805, 0),
    BNXT_ID(1751, 0),       BNXT_ID(1801, 0),       BNXT_ID(1804, 0),       BNXT_ID(1752, 0),
    BNXT_ID(1800, 0),       BNXT_ID(1803, 0),       BNXT_ID(1806, BNXT_VF), BNXT_ID(1807, BNXT_VF),
    BNXT_ID(1808, BNXT_VF), BNXT_ID(1809, BNXT_VF),
};
#undef BNXT_ID
// Catches an entry lost or added by accident; the number has to change together with the list.
static_assert(array_size(bnxt_ids) == 58);

static constinit pci_driver bnxt_driver = {bnxt_ids, array_size(bnxt_ids), 0,
                                           0,        bnxt_pci_probe,       bnxt_pci_remove};
PCI_DRIVER(bnxt_driver, ZT_PCI_BNXT);

}  // namespace zuvo
