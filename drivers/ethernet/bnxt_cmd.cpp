// Broadcom bnxt firmware channel: requests written into the command window,
// responses polled in host memory by sequence number, type and valid byte,
// and the command step tables of bring-up, open, close and removal.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/bnxt.h"

namespace zuvo {

// Fills the 16-byte header that every request starts with. It zeroes all len bytes first, so a
// caller must store its own fields after this call, and a field it leaves out goes to the firmware
// as zero. Each call takes a new sequence number, which wraps after 65535, and bnxt_cmd_send
// matches the response against it.
void bnxt_cmd_header(bnxt_nic* n, uint8_t* req, uint16_t type, size_t len) {
  memset(req, 0, len);
  store_le16(req + 0, type);
  store_le16(req + 2, 0xffff);  // completion ring: none
  store_le16(req + 4, n->seq++);
  store_le16(req + 6, 0xffff);  // target: the firmware
  store_le64(req + 8, n->resp_addr);
}

// Copies whole 32-bit words only, so a length that is not a multiple of 4 would lose its last
// bytes; a 0x18-byte request becomes six writes at offsets 0 to 20.
static void bnxt_channel_write(bnxt_nic* n, const uint8_t* words, size_t len) {
  for (size_t i = 0; i + 4 <= len; i += 4)
    writel(load_le32(words + i), io_at(n->bar0, static_cast<uint32_t>(i)));
}

// Sends the request already built in n->req and waits for its answer. Returns 0 on success, the
// firmware's status on failure, or 0xffff when no valid response arrives in time, and leaves the
// same value in last_error. Response fields stay in n->resp only until the next command, so
// callers copy them out at once.
uint16_t bnxt_cmd_send(bnxt_nic* n, uint32_t timeout_ms, size_t len) {
  // A request longer than the window accepts stays in host memory, and only a 16-byte descriptor
  // with its type, length and bus address is written. With a limit of 128, the 0x100-byte backing
  // query takes this path, while the 0x70-byte driver registration is written directly.
  if (len > n->max_req_len) {
    uint8_t short_req[BNXT_SHORT_REQ_LEN] = {};
    store_le16(short_req + 0, load_le16(n->req));
    store_le16(short_req + 2, BNXT_SHORT_REQ_SIGNATURE);
    store_le16(short_req + 6, static_cast<uint16_t>(len));
    store_le64(short_req + 8, n->req_addr);
    mdelay(100);
    bnxt_channel_write(n, short_req, sizeof(short_req));
  } else {
    bnxt_channel_write(n, n->req, len);
  }
  // The request must be visible before the trigger write, or the firmware could start on an
  // incomplete one; in the short form it fetches the body from host memory itself.
  wmb();
  writel(1, io_at(n->bar0, BNXT_CMD_TRIGGER));
  uint16_t seq = load_le16(n->req + 4), type = load_le16(n->req);
  // Ten polls of 100 microseconds make one millisecond, so a timeout of 500 allows 5000 polls. The
  // 64-bit product keeps large timeouts from wrapping, and a timeout of 0 gives up without looking
  // at the response.
  for (uint64_t i = 0; i < uint64_t(timeout_ms) * 10; i++) {
    rmb();
    // The length comes from the firmware: a valid byte outside the
    // buffer never counts.
    uint16_t resp_len = load_le16(n->resp + 6);
    // Sequence number and type reject an answer left over from an earlier command. The nonzero
    // length test has to come before the valid byte is read, because a length of 0 would index in
    // front of the buffer.
    if (load_le16(n->resp + 4) == seq && load_le16(n->resp + 2) == type && resp_len &&
        resp_len <= BNXT_CMD_BUF_LEN && n->resp[resp_len - 1] == 1) {
      // Keeps the reads of the status and the response fields behind the read of the valid byte,
      // so they can't return data older than it.
      rmb();
      n->last_error = load_le16(n->resp);
      return n->last_error;
    }
    udelay(100);
  }
  n->last_error = BNXT_CMD_TIMEOUT_STATUS;
  return n->last_error;
}

// Asks for the variable to be placed in the buffer at data_addr, so a caller looks there after a
// return of 0. The wait is a hundred times the normal one: 500 ms becomes 50 seconds.
uint16_t bnxt_cmd_nvm_read(bnxt_nic* n, uint16_t bits, uint16_t option, uint16_t index) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_NVM_GET_VARIABLE, 0x28);
  store_le64(n->req + 16, n->data_addr);
  store_le16(n->req + 24, bits);
  store_le16(n->req + 26, option);
  store_le16(n->req + 28, 1);
  store_le16(n->req + 30, index);
  return bnxt_cmd_send(n, n->timeout * 100, 0x28);
}

// Translates the driver's receive request into the firmware's mask. Zero turns everything off; any
// other request sets at least 8. For example, 0xe gives 10 for bit 2, then adds 4, making 0xe,
// while 0x10001 gives 8 plus 0x10, making 0x18.
uint32_t bnxt_rx_mask_bits(uint32_t request) {
  if (!request) return 0;
  uint32_t bits = (request & 2) ? 10 : 8;
  if (request & 4) bits |= 4;
  if (request & 0x10000) bits |= 0x10;
  return bits;
}

// Runs a table up to its null entry and stops at the first step that fails. Nothing is undone
// here: the bits in n->records tell the close and removal tables what was obtained.
int bnxt_run_steps(const bnxt_step* steps, bnxt_nic* n) {
  for (; *steps; steps++) {
    memset(n->req, 0, BNXT_CMD_BUF_LEN);
    // A cleared response has length 0, which bnxt_cmd_send never accepts, so the previous step's
    // answer can't be taken for the new one.
    memset(n->resp, 0, BNXT_CMD_BUF_LEN);
    if ((*steps)(n)) return 1;
  }
  return 0;
}

// A command with nothing but the header and `fill`'s fields.
template <typename Fill>
static int bnxt_simple(bnxt_nic* n, uint16_t type, size_t len, Fill fill, uint32_t timeout = 0) {
  bnxt_cmd_header(n, n->req, type, len);
  fill(n->req);
  // A timeout of 0 selects the channel's current one. Every nonzero status, a timeout included,
  // becomes 1 for the step tables; the exact code remains in last_error.
  return bnxt_cmd_send(n, timeout ? timeout : n->timeout, len) ? 1 : 0;
}
static void no_fields(uint8_t*) {}

// --- Bring-up ---

static int bnxt_ver_get(bnxt_nic* n) {
  // Passes a fixed timeout because the firmware's own value is only learned from this response.
  if (bnxt_simple(
          n, BNXT_CMD_VER_GET, 0x18,
          [](uint8_t* r) {
            r[16] = 1;
            r[17] = 10;
            r[18] = 0;
          },
          BNXT_CMD_TIMEOUT))
    return 1;
  // When this byte is zero, the request limit and timeout already held in n stay in force. A
  // reported timeout of 0 falls back to 500 ms, since a zero wait would fail every later command.
  if (n->resp[8]) {
    n->max_req_len = load_le16(n->resp + 0x76);
    uint16_t timeout = load_le16(n->resp + 0x7a);
    n->timeout = timeout ? timeout : BNXT_CMD_TIMEOUT;
  }
  // Later steps choose their commands and fields by this flag, so the version query has to come
  // first in bring-up.
  n->p5 = load_le16(n->resp + 0x70) == BNXT_P5_CHIP;
  return 0;
}

static int bnxt_func_reset(bnxt_nic* n) {
  bool pf = !n->vf;
  // Reset gets six times the normal wait, for example 3000 ms instead of 500.
  return bnxt_simple(
      n, BNXT_CMD_FUNC_RESET, 0x18, [pf](uint8_t* r) { r[22] = pf ? 1 : 0; }, n->timeout * 6);
}

static int bnxt_drv_register(bnxt_nic* n) {
  if (bnxt_simple(n, BNXT_CMD_FUNC_DRV_RGTR, 0x70, [](uint8_t* r) {
        store_le32(r + 20, 0x13);
        store_le16(r + 24, 1);
        store_le32(r + 72, 1);  // forward link status changes
        store_le16(r + 104, 1);
        store_le16(r + 106, 0);
        store_le16(r + 108, 0);
      }))
    return 1;
  // Set only after the firmware accepted the registration, so removal unregisters only a driver
  // that is registered.
  n->records |= BNXT_HAS_DRIVER;
  return 0;
}

// A physical function learns its function id, port and MAC address here; a virtual function skips
// this and takes them from bnxt_func_qcfg.
static int bnxt_func_qcaps(bnxt_nic* n) {
  if (n->vf) return 0;
  if (bnxt_simple(n, BNXT_CMD_FUNC_QCAPS, 0x18, [](uint8_t* r) { store_le16(r + 16, 0xffff); }))
    return 1;
  n->fid = load_le16(n->resp + 8);
  n->port_id = n->resp[10];
  memcpy(n->mac, n->resp + 16, 6);
  return 0;
}

// Only the status matters: nothing in the response is kept.
static int bnxt_p5_backing_qcaps(bnxt_nic* n) {
  if (!n->p5) return 0;
  return bnxt_simple(
      n, BNXT_CMD_P5_BACKING_QCAPS, 0x100, [](uint8_t* r) { store_le64(r + 16, 1); },
      n->timeout * 6);
}

static int bnxt_p5_backing_cfg(bnxt_nic* n) {
  if (!n->p5) return 0;
  return bnxt_simple(n, BNXT_CMD_P5_BACKING_CFG, 0x10, no_fields);
}

static int bnxt_resource_qcaps(bnxt_nic* n) {
  // Cleared before asking, so a failed query leaves the capability off even if an earlier run had
  // set it.
  n->caps &= ~BNXT_CAP_RESOURCE_QCAPS;
  if (bnxt_simple(n, BNXT_CMD_RESOURCE_QCAPS, 0x18, [](uint8_t* r) { store_le16(r + 16, 0xffff); }))
    return 0;  // tolerated: the resources then go unconfigured
  n->caps |= BNXT_CAP_RESOURCE_QCAPS;
  n->min_cq = load_le16(n->resp + 18);
  n->min_tx = load_le16(n->resp + 22);
  n->min_rx = load_le16(n->resp + 26);
  n->min_stat = load_le16(n->resp + 38);
  n->min_grp = load_le16(n->resp + 42);
  return 0;
}

static int bnxt_func_qcfg(bnxt_nic* n) {
  if (bnxt_simple(n, BNXT_CMD_FUNC_QCFG, 0x18, [](uint8_t* r) { store_le16(r + 16, 0xffff); }))
    return 1;
  const uint8_t* r = n->resp;
  // Either flag marks the port as shared; otherwise the bit is cleared, so a repeated bring-up
  // doesn't keep an old answer.
  if ((r[14] & 0x20) || (r[42] & 2))
    n->caps |= BNXT_CAP_SHARED_PORT;
  else
    n->caps &= ~BNXT_CAP_SHARED_PORT;
  n->func_index = r[22] & 0xf;
  n->stat_ctx_id = load_le16(r + 40);
  // The virtual function's identity comes from this response, together with the boot VLAN that
  // bnxt_event_ring_cfg later sends back.
  if (n->vf) {
    n->fid = load_le16(r + 8);
    n->port_id = r[10];
    n->boot_vlan = load_le16(r + 12);
    memcpy(n->mac, r + 16, 6);
  }
  return 0;
}

static int bnxt_port_mac_cfg(bnxt_nic* n) {
  if (n->vf) return 0;
  return bnxt_simple(n, BNXT_CMD_PORT_MAC_CFG, 0x28, [](uint8_t* r) { r[27] = 0; });
}

// Requests one of each resource, because the driver runs a single ring of each kind. It relies on
// the minimums stored by bnxt_resource_qcaps, which must have run before.
static int bnxt_func_cfg_resources(bnxt_nic* n) {
  if (n->vf) return 0;
  bnxt_cmd_header(n, n->req, BNXT_CMD_FUNC_CFG, 0x58);
  uint8_t* r = n->req;
  store_le16(r + 16, 0xffff);
  if (n->caps & BNXT_CAP_RESOURCE_QCAPS) {
    // The reported minimum only decides between none and one: 8 becomes 1, and 0 stays 0.
    auto one = [](uint16_t min) -> uint16_t { return min ? 1 : 0; };
    n->cfg_cq = one(n->min_cq);
    n->cfg_tx = one(n->min_tx);
    n->cfg_rx = one(n->min_rx);
    n->cfg_stat = one(n->min_stat);
    n->cfg_grp = one(n->min_grp);
    uint32_t enables = 0x80138;
    // The P5 generation adds bits for the extra fields stored below, making the mask 0x2a01b8.
    if (n->p5) {
      enables |= 0x220080;
      store_le16(r + 18, 1);
      store_le16(r + 42, 1);
      r[84] = 0;
    }
    store_le32(r + 24, enables);
  } else {
    // Without the resource query the counts go out as zero, and the enables field keeps the zero
    // from the header.
    n->cfg_cq = n->cfg_tx = n->cfg_rx = n->cfg_stat = n->cfg_grp = 0;
  }
  store_le16(r + 34, n->cfg_cq);
  store_le16(r + 36, n->cfg_tx);
  store_le16(r + 38, n->cfg_rx);
  store_le16(r + 44, n->cfg_stat);
  store_le16(r + 46, n->cfg_grp);
  return bnxt_cmd_send(n, n->timeout, 0x58) ? 1 : 0;
}

// --- Open ---

static int bnxt_stat_ctx_alloc(bnxt_nic* n) {
  if (bnxt_simple(n, BNXT_CMD_STAT_CTX_ALLOC, 0x20, no_fields)) return 1;
  // Replaces the id read in bnxt_func_qcfg; the ring steps that follow pass this one on.
  n->stat_ctx_id = load_le16(n->resp + 8);
  n->records |= BNXT_HAS_STAT_CTX;
  return 0;
}

// The queue id is used by both P5 data rings; on older chips the transmit queue is derived from
// the port instead.
static int bnxt_queue_qportcfg(bnxt_nic* n) {
  if (!n->p5) return 0;
  if (bnxt_simple(n, BNXT_CMD_QUEUE_QPORTCFG, 0x18, [](uint8_t* r) {
        store_le32(r + 16, 0);
        store_le16(r + 20, 0);
      }))
    return 1;
  n->queue_id = n->resp[15];
  return 0;
}

// Uses the pointer value itself as the bus address, so ring memory must be mapped one to one for
// the device.
static uint64_t bnxt_bus(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Builds the request for one ring, sends it and stores the returned id under the matching record
// bit. The rings refer to each other by id, so the order is notification queue, completion ring,
// then transmit and receive; the statistics context must exist before those last two.
static int bnxt_ring_alloc(bnxt_nic* n, uint8_t type) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_RING_ALLOC, 0x58);
  uint8_t* r = n->req;
  r[20] = type;
  r[76] = 3;  // polled
  switch (type) {
    case BNXT_RING_NQ:
      store_le64(r + 24, bnxt_bus(n->nq.mem));
      r[36] = 12;
      store_le32(r + 40, BNXT_CQ_RING_SIZE);
      store_le16(r + 44, 0xffff);
      // Replaces the 3 stored above. Only notification and completion rings differ on a virtual
      // function; its transmit and receive rings keep 3.
      if (n->vf) r[76] = 2;
      break;
    case BNXT_RING_CQ:
      store_le64(r + 24, bnxt_bus(n->cq.mem));
      r[36] = 8;
      store_le32(r + 40, BNXT_CQ_RING_SIZE);
      // On P5 the completion ring reports to the notification queue, so nq_id must already be
      // valid.
      if (n->p5) {
        store_le32(r + 16, 0x80);
        store_le16(r + 54, n->nq_id);
        store_le64(r + 80, n->nq_id);
      }
      if (n->vf) r[76] = 2;
      break;
    case BNXT_RING_TX:
      store_le64(r + 24, bnxt_bus(n->tx_ring));
      r[36] = 8;
      store_le32(r + 40, BNXT_TX_RING_SIZE);
      store_le16(r + 46, n->cq_id);
      // Older chips compute the queue from the port number: port 0 gives 0 and port 1 gives 10.
      store_le16(r + 48, n->p5 ? n->queue_id : static_cast<uint16_t>(n->port_id * 10));
      store_le32(r + 64, n->stat_ctx_id);
      break;
    case BNXT_RING_RX:
      store_le64(r + 24, bnxt_bus(n->rx_ring));
      r[36] = 8;
      store_le32(r + 40, BNXT_RX_RING_SIZE);
      store_le16(r + 46, n->cq_id);
      // An older physical function leaves this field zero.
      if (n->p5 || n->vf) store_le32(r + 64, n->stat_ctx_id);
      if (n->p5) {
        store_le32(r + 16, 0x100);
        store_le16(r + 48, n->queue_id);
        store_le16(r + 50, 0x600);
      }
      break;
  }
  // On failure neither the id nor the record bit changes, so close won't try to free a ring that
  // was never granted.
  if (bnxt_cmd_send(n, n->timeout, 0x58)) return 1;
  uint16_t id = load_le16(n->resp + 8);
  switch (type) {
    case BNXT_RING_NQ:
      n->nq_id = id;
      n->records |= BNXT_HAS_NQ;
      break;
    case BNXT_RING_CQ:
      n->cq_id = id;
      n->records |= BNXT_HAS_CQ;
      break;
    case BNXT_RING_TX:
      n->tx_ring_id = id;
      n->records |= BNXT_HAS_TX_RING;
      break;
    case BNXT_RING_RX:
      n->rx_ring_id = id;
      n->records |= BNXT_HAS_RX_RING;
      break;
  }
  return 0;
}

// Succeeds without a command on older chips, which lets one open table serve both generations.
static int bnxt_nq_alloc(bnxt_nic* n) { return n->p5 ? bnxt_ring_alloc(n, BNXT_RING_NQ) : 0; }
static int bnxt_cq_alloc(bnxt_nic* n) { return bnxt_ring_alloc(n, BNXT_RING_CQ); }
static int bnxt_tx_ring_alloc(bnxt_nic* n) { return bnxt_ring_alloc(n, BNXT_RING_TX); }
static int bnxt_rx_ring_alloc(bnxt_nic* n) { return bnxt_ring_alloc(n, BNXT_RING_RX); }

// Ties the completion and receive rings together for the older chips. P5 has no group, since
// bnxt_vnic_cfg names its rings directly.
static int bnxt_ring_grp_alloc(bnxt_nic* n) {
  if (n->p5) return 0;
  bnxt_cmd_header(n, n->req, BNXT_CMD_RING_GRP_ALLOC, 0x18);
  store_le16(n->req + 16, n->cq_id);
  store_le16(n->req + 18, n->rx_ring_id);
  store_le16(n->req + 20, 0xffff);  // no aggregation ring
  if (n->vf) store_le16(n->req + 22, n->stat_ctx_id);
  if (bnxt_cmd_send(n, n->timeout, 0x18)) return 1;
  n->ring_grp_id = load_le16(n->resp + 8);
  n->records |= BNXT_HAS_RING_GRP;
  return 0;
}

static int bnxt_vnic_alloc(bnxt_nic* n) {
  if (bnxt_simple(n, BNXT_CMD_VNIC_ALLOC, 0x18, [](uint8_t* r) { store_le32(r + 16, 1); }))
    return 1;
  n->vnic_id = load_le16(n->resp + 8);
  n->records |= BNXT_HAS_VNIC;
  return 0;
}

// Tells the firmware which ring receives its asynchronous events: the notification queue on P5,
// the completion ring otherwise. A virtual function uses its own command, which also carries its
// MTU, boot VLAN and MAC address.
static int bnxt_event_ring_cfg(bnxt_nic* n) {
  uint16_t ring = n->p5 ? n->nq_id : n->cq_id;
  if (n->vf) {
    bnxt_cmd_header(n, n->req, BNXT_CMD_FUNC_VF_CFG, 0x38);
    store_le32(n->req + 16, 0xf);
    store_le16(n->req + 20, n->mtu);
    store_le16(n->req + 22, n->boot_vlan);
    store_le16(n->req + 24, ring);
    memcpy(n->req + 26, n->mac, 6);
    return bnxt_cmd_send(n, n->timeout, 0x38) ? 1 : 0;
  }
  bnxt_cmd_header(n, n->req, BNXT_CMD_FUNC_CFG, 0x58);
  store_le16(n->req + 16, 0xffff);
  store_le32(n->req + 24, 0x4000);
  store_le16(n->req + 80, ring);
  return bnxt_cmd_send(n, n->timeout, 0x58) ? 1 : 0;
}

// Binds the virtual NIC to its receive path, so the rings, and on older chips the group, must be
// allocated first. Close sends the same configuration again.
static int bnxt_vnic_cfg(bnxt_nic* n) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_VNIC_CFG, 0x28);
  uint8_t* r = n->req;
  store_le32(r + 16, 2);  // strip VLAN tags
  store_le16(r + 24, n->vnic_id);
  store_le16(r + 34, BNXT_MTU);
  if (n->p5) {
    store_le32(r + 20, 0x70);
    store_le16(r + 36, n->rx_ring_id);
    store_le16(r + 38, n->cq_id);
  } else {
    store_le32(r + 20, 0x11);
    store_le16(r + 26, n->ring_grp_id);
  }
  return bnxt_cmd_send(n, n->timeout, 0x28) ? 1 : 0;
}

static int bnxt_l2_filter_alloc(bnxt_nic* n) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_L2_FILTER_ALLOC, 0x60);
  uint8_t* r = n->req;
  store_le32(r + 16, n->vf ? 9 : 1);
  store_le32(r + 20, 0x8003);
  memcpy(r + 24, n->mac, 6);
  // A mask of all ones compares all six address bytes, so the filter matches only the device's own
  // MAC address.
  memset(r + 32, 0xff, 6);
  if (!n->vf) {
    memcpy(r + 48, n->mac, 6);
    memset(r + 56, 0xff, 6);
  }
  r[70] = 0;
  store_le32(r + 72, n->port_id);
  store_le16(r + 78, n->vnic_id);
  if (bnxt_cmd_send(n, n->timeout, 0x60)) return 1;
  n->l2_filter_id = load_le64(n->resp + 8);
  n->records |= BNXT_HAS_L2_FILTER;
  return 0;
}

static int bnxt_rx_mask(bnxt_nic* n, uint32_t request) {
  bnxt_cmd_header(n, n->req, BNXT_CMD_RX_MASK, 0x38);
  store_le32(n->req + 16, n->vnic_id);
  store_le32(n->req + 20, bnxt_rx_mask_bits(request));
  return bnxt_cmd_send(n, n->timeout, 0x38) ? 1 : 0;
}
// The request 0xe comes out of bnxt_rx_mask_bits unchanged as 0xe. This is the last open step, so
// reception is enabled once the rings, buffers and filter are in place.
static int bnxt_rx_mask_open(bnxt_nic* n) { return bnxt_rx_mask(n, 0xe); }

// --- Close and removal ---

// A free is sent only for a recorded resource; the record goes with its
// success.
template <typename Fill>
static int bnxt_free(bnxt_nic* n, uint32_t record, uint16_t type, Fill fill) {
  // Lets the close table run after an open that stopped halfway: resources never obtained are
  // skipped as successes.
  if (!(n->records & record)) return 0;
  // A failed free keeps its record and ends the table run, so another run skips what is already
  // released and resumes here.
  if (bnxt_simple(n, type, 0x18, fill)) return 1;
  n->records &= ~record;
  return 0;
}

static int bnxt_l2_filter_free(bnxt_nic* n) {
  // The id may be stale when no filter exists, but bnxt_free checks the record before sending it.
  uint64_t id = n->l2_filter_id;
  return bnxt_free(n, BNXT_HAS_L2_FILTER, BNXT_CMD_L2_FILTER_FREE,
                   [id](uint8_t* r) { store_le64(r + 16, id); });
}
// The virtual NIC's mask and configuration are put back only while it exists.
static int bnxt_rx_mask_close(bnxt_nic* n) {
  // Request 0 becomes mask 0, which stops reception before the buffers are taken back.
  return (n->records & BNXT_HAS_VNIC) ? bnxt_rx_mask(n, 0) : 0;
}
static int bnxt_vnic_cfg_close(bnxt_nic* n) {
  return (n->records & BNXT_HAS_VNIC) ? bnxt_vnic_cfg(n) : 0;
}
static int bnxt_vnic_free(bnxt_nic* n) {
  uint16_t id = n->vnic_id;
  return bnxt_free(n, BNXT_HAS_VNIC, BNXT_CMD_VNIC_FREE,
                   [id](uint8_t* r) { store_le32(r + 16, id); });
}
static int bnxt_ring_grp_free(bnxt_nic* n) {
  uint16_t id = n->ring_grp_id;
  return bnxt_free(n, BNXT_HAS_RING_GRP, BNXT_CMD_RING_GRP_FREE,
                   [id](uint8_t* r) { store_le32(r + 16, id); });
}
// All four ring kinds share one free command, so the type has to go along with the id.
static int bnxt_ring_free(bnxt_nic* n, uint32_t record, uint8_t type, uint16_t id) {
  return bnxt_free(n, record, BNXT_CMD_RING_FREE, [type, id](uint8_t* r) {
    r[16] = type;
    store_le16(r + 18, id);
  });
}
static int bnxt_rx_ring_free(bnxt_nic* n) {
  return bnxt_ring_free(n, BNXT_HAS_RX_RING, BNXT_RING_RX, n->rx_ring_id);
}
static int bnxt_tx_ring_free(bnxt_nic* n) {
  return bnxt_ring_free(n, BNXT_HAS_TX_RING, BNXT_RING_TX, n->tx_ring_id);
}
static int bnxt_cq_free(bnxt_nic* n) {
  return bnxt_ring_free(n, BNXT_HAS_CQ, BNXT_RING_CQ, n->cq_id);
}
static int bnxt_nq_free(bnxt_nic* n) {
  return n->p5 ? bnxt_ring_free(n, BNXT_HAS_NQ, BNXT_RING_NQ, n->nq_id) : 0;
}
static int bnxt_stat_ctx_free(bnxt_nic* n) {
  uint16_t id = n->stat_ctx_id;
  return bnxt_free(n, BNXT_HAS_STAT_CTX, BNXT_CMD_STAT_CTX_FREE,
                   [id](uint8_t* r) { store_le32(r + 16, id); });
}
static int bnxt_drv_unregister(bnxt_nic* n) {
  return bnxt_free(n, BNXT_HAS_DRIVER, BNXT_CMD_FUNC_DRV_UNRGTR,
                   [](uint8_t* r) { store_le32(r + 16, 1); });
}

// --- Tables ---

constinit const bnxt_step bnxt_bringup_steps[] = {bnxt_ver_get,
                                                  bnxt_func_reset,
                                                  bnxt_drv_register,
                                                  bnxt_func_qcaps,
                                                  bnxt_p5_backing_qcaps,
                                                  bnxt_p5_backing_cfg,
                                                  bnxt_resource_qcaps,
                                                  bnxt_func_qcfg,
                                                  bnxt_read_boot_vlan,
                                                  bnxt_port_mac_cfg,
                                                  bnxt_func_cfg_resources,
                                                  bnxt_setup_phy,
                                                  bnxt_set_hw_address,
                                                  nullptr};

// Each step uses ids returned by earlier ones: statistics context and rings first, then the group
// and virtual NIC, then the configuration and filter that point at them. Buffers are posted once
// the receive ring exists.
constinit const bnxt_step bnxt_open_steps[] = {
    bnxt_stat_ctx_alloc, bnxt_queue_qportcfg, bnxt_nq_alloc,
    bnxt_cq_alloc,       bnxt_tx_ring_alloc,  bnxt_rx_ring_alloc,
    bnxt_ring_grp_alloc, bnxt_vnic_alloc,     bnxt_post_rx,
    bnxt_event_ring_cfg, bnxt_vnic_cfg,       bnxt_l2_filter_alloc,
    bnxt_wait_link,      bnxt_rx_mask_open,   nullptr};

// Takes things down from the user to the used: the filter before its virtual NIC, the virtual NIC
// before its rings, and the data rings before the completion ring and notification queue they
// report to. The mask and configuration steps must precede bnxt_vnic_free, which clears the record
// they test.
constinit const bnxt_step bnxt_close_steps[] = {
    bnxt_l2_filter_free, bnxt_rx_mask_close, bnxt_vnic_cfg_close, bnxt_free_rx_buffers,
    bnxt_vnic_free,      bnxt_ring_grp_free, bnxt_rx_ring_free,   bnxt_tx_ring_free,
    bnxt_stat_ctx_free,  bnxt_cq_free,       bnxt_nq_free,        nullptr};

// Kept apart from close because registration belongs to bring-up, so the device can be closed and
// opened again without registering anew.
constinit const bnxt_step bnxt_removal_steps[] = {bnxt_drv_unregister, nullptr};

}  // namespace zuvo
