// Elastic network adapter driver.
#include "drivers/ethernet/ena.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

static int ena_err(uint32_t base, uint32_t at) { return error(base, MC_DRIVER, ENA_MODULE, at); }

// A command the device answered with a non-zero status.
static constexpr int ENA_ADMIN_STATUS = error(ZEIO, MC_DRIVER, ENA_MODULE, ENA_AT_ADMIN);

static ena_nic* ena_of(net_device* netdev) { return static_cast<ena_nic*>(netdev->priv); }

static uint32_t rd32(ena_nic* n, uint32_t reg) { return readl(io_at(n->regs, reg)); }
static void wr32(ena_nic* n, uint32_t reg, uint32_t v) { writel(v, io_at(n->regs, reg)); }

// --- Reset ---

static int ena_wait_reset(ena_nic* n, bool in_progress) {
  for (unsigned int i = 0; i < ENA_RESET_WAIT; i++) {
    if (((rd32(n, ENA_STAT) & ENA_STAT_RESET) != 0) == in_progress) return 0;
    mdelay(1);
  }
  return ena_err(ZETIMEDOUT, ENA_AT_RESET);
}

static int ena_reset(ena_nic* n) {
  wr32(n, ENA_CTRL, ENA_CTRL_RESET);
  int rc = ena_wait_reset(n, true);
  if (rc) return rc;
  wr32(n, ENA_CTRL, 0);
  return ena_wait_reset(n, false);
}

// --- Admin queue ---

// Empty admin rings handed to the device: completion queue first.
static void ena_admin_program(ena_nic* n) {
  memset(n->aq, 0, ENA_ADMIN_COUNT * ENA_ADMIN_ENTRY_LEN);
  memset(n->acq, 0, ENA_ADMIN_COUNT * ENA_ADMIN_ENTRY_LEN);
  n->aq_prod = 0;
  n->acq_cons = 0;
  n->acq_phase = 1;
  uint64_t acq = dma_address(&n->acq_map, n->acq);
  uint64_t aq = dma_address(&n->aq_map, n->aq);
  wr32(n, ENA_ACQ_BASE_LO, static_cast<uint32_t>(acq));
  wr32(n, ENA_ACQ_BASE_HI, static_cast<uint32_t>(acq >> 32));
  wr32(n, ENA_ACQ_CAPS, ENA_ADMIN_CAPS);
  wr32(n, ENA_AQ_BASE_LO, static_cast<uint32_t>(aq));
  wr32(n, ENA_AQ_BASE_HI, static_cast<uint32_t>(aq >> 32));
  wr32(n, ENA_AQ_CAPS, ENA_ADMIN_CAPS);
}

static void ena_admin_free(ena_nic* n) {
  size_t len = ENA_ADMIN_COUNT * ENA_ADMIN_ENTRY_LEN;
  if (n->aq) dma_free(&n->aq_map, n->aq, len);
  if (n->acq) dma_free(&n->acq_map, n->acq, len);
  n->aq = n->acq = nullptr;
}

static int ena_admin_alloc(ena_nic* n) {
  size_t len = ENA_ADMIN_COUNT * ENA_ADMIN_ENTRY_LEN;
  n->aq = static_cast<uint8_t*>(dma_alloc(n->dma, &n->aq_map, len, ENA_ADMIN_ALIGN));
  n->acq = static_cast<uint8_t*>(dma_alloc(n->dma, &n->acq_map, len, ENA_ADMIN_ALIGN));
  if (!n->aq || !n->acq) {
    ena_admin_free(n);
    return ena_err(ZENOMEM, ENA_AT_ALLOC);
  }
  ena_admin_program(n);
  return 0;
}

// The next request slot, cleared past its id; the caller fills the opcode
// and the fields.
static uint8_t* ena_admin_next_request(ena_nic* n) {
  uint8_t* req = n->aq + (n->aq_prod & (ENA_ADMIN_COUNT - 1)) * ENA_ADMIN_ENTRY_LEN;
  memset(req + ENA_AQ_FIELDS, 0, ENA_ADMIN_ENTRY_LEN - ENA_AQ_FIELDS);
  req[ENA_AQ_ID] = static_cast<uint8_t>(n->aq_prod);
  n->aq_prod++;
  return req;
}

// Hands the request to the device and waits for its response, copied to
// `rsp` (64 bytes) so that the device cannot change it under the caller.
static int ena_admin_submit(ena_nic* n, uint8_t* req, uint8_t* rsp) {
  // After an unanswered or mismatched command the rings are out of step:
  // nothing more is asked until a restart.
  if (n->admin_lost) return ena_err(ZEPIPE, ENA_AT_ADMIN);
  req[ENA_AQ_FLAGS] ^= ENA_PHASE;  // each lap of the ring carries the other phase
  mb();
  wr32(n, ENA_AQ_DB, n->aq_prod);
  const uint8_t* cqe = n->acq + (n->acq_cons & (ENA_ADMIN_COUNT - 1)) * ENA_ADMIN_ENTRY_LEN;
  for (unsigned int i = 0;; i++) {
    if ((static_cast<volatile const uint8_t*>(cqe)[ENA_ACQ_FLAGS] & ENA_PHASE) == n->acq_phase)
      break;
    if (i == ENA_ADMIN_WAIT) {
      n->admin_lost = true;
      return ena_err(ZETIMEDOUT, ENA_AT_ADMIN);
    }
    mdelay(1);
  }
  rmb();
  memcpy(rsp, cqe, ENA_ADMIN_ENTRY_LEN);
  n->acq_cons++;
  if ((n->acq_cons & (ENA_ADMIN_COUNT - 1)) == 0) n->acq_phase ^= 1;
  if (rsp[ENA_ACQ_ID] != req[ENA_AQ_ID]) {
    n->admin_lost = true;
    return ena_err(ZEILSEQ, ENA_AT_ADMIN);
  }
  if (rsp[ENA_ACQ_STATUS] != 0) return ENA_ADMIN_STATUS;
  return 0;
}

// A device whose admin queue fell out of step (a command never answered, an
// answer to another command) or that still holds queues it would not give
// back is reset, which drops every queue, and gets fresh admin rings.
static int ena_restart(ena_nic* n) {
  int rc = ena_reset(n);
  if (rc) return rc;
  ena_admin_program(n);
  n->admin_lost = false;
  return 0;
}

// --- I/O queues ---

static void ena_queue_free(ena_queue* q) {
  if (q->entries) dma_free(&q->map, q->entries, q->len);
  q->entries = nullptr;
}

static int ena_queue_alloc(ena_nic* n, ena_queue* q) {
  q->entries = static_cast<uint8_t*>(dma_alloc(n->dma, &q->map, q->len, ENA_QUEUE_ALIGN));
  if (!q->entries) return ena_err(ZENOMEM, ENA_AT_ALLOC);
  memset(q->entries, 0, q->len);
  q->index = 0;
  q->phase = 1;
  return 0;
}

// Queue memory the device may still use stays allocated (and is given back
// by ena_settle); memory of a command the device refused or never saw is
// freed at once.
static void ena_queue_release(ena_queue* q, int rc) {
  if (rc == ENA_ADMIN_STATUS || rc == ena_err(ZEPIPE, ENA_AT_ADMIN)) ena_queue_free(q);
}

static int ena_destroy_sq(ena_nic* n, ena_queue* q) {
  uint8_t* req = ena_admin_next_request(n);
  req[ENA_AQ_OPCODE] = ENA_DESTROY_SQ;
  store_le16(req + ENA_DESTROY_SQ_ID, q->id);
  req[ENA_DESTROY_SQ_DIRECTION] = q->type;
  uint8_t rsp[ENA_ADMIN_ENTRY_LEN];
  int rc = ena_admin_submit(n, req, rsp);
  if (rc == 0) ena_queue_free(q);
  return rc;
}

static int ena_destroy_cq(ena_nic* n, ena_queue* q) {
  uint8_t* req = ena_admin_next_request(n);
  req[ENA_AQ_OPCODE] = ENA_DESTROY_CQ;
  store_le16(req + ENA_DESTROY_CQ_ID, q->id);
  uint8_t rsp[ENA_ADMIN_ENTRY_LEN];
  int rc = ena_admin_submit(n, req, rsp);
  if (rc == 0) ena_queue_free(q);
  return rc;
}

static bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

static int ena_create_cq(ena_nic* n, ena_queue* cq) {
  int rc = ena_queue_alloc(n, cq);
  if (rc) return rc;
  uint8_t* req = ena_admin_next_request(n);
  req[ENA_AQ_OPCODE] = ENA_CREATE_CQ;
  req[ENA_CREATE_CQ_ENTRY_WORDS] = cq->type;
  store_le16(req + ENA_CREATE_CQ_COUNT, cq->requested);
  store_le64(req + ENA_CREATE_CQ_ADDRESS, dma_address(&cq->map, cq->entries));
  uint8_t rsp[ENA_ADMIN_ENTRY_LEN];
  rc = ena_admin_submit(n, req, rsp);
  if (rc) {
    ena_queue_release(cq, rc);
    return rc;
  }
  cq->id = load_le16(rsp + ENA_CREATE_CQ_RSP_ID);
  cq->granted = load_le16(rsp + ENA_CREATE_CQ_RSP_COUNT);
  cq->mask = static_cast<uint16_t>(cq->granted - 1);
  // The ring is walked with the granted count: more entries than were
  // allocated, or a count that does not wrap as a mask, cannot be used.
  if (!power_of_two(cq->granted) || cq->granted > cq->requested) {
    ena_destroy_cq(n, cq);
    return ena_err(ZEPROTO, ENA_AT_QUEUE);
  }
  return 0;
}

static int ena_create_sq(ena_nic* n, ena_queue* sq, const ena_queue* cq) {
  int rc = ena_queue_alloc(n, sq);
  if (rc) return rc;
  uint8_t* req = ena_admin_next_request(n);
  req[ENA_AQ_OPCODE] = ENA_CREATE_SQ;
  req[ENA_CREATE_SQ_DIRECTION] = sq->type;
  store_le16(req + ENA_CREATE_SQ_POLICY, ENA_SQ_POLICY);
  store_le16(req + ENA_CREATE_SQ_CQ_ID, cq->id);
  store_le16(req + ENA_CREATE_SQ_COUNT, sq->requested);
  store_le64(req + ENA_CREATE_SQ_ADDRESS, dma_address(&sq->map, sq->entries));
  uint8_t rsp[ENA_ADMIN_ENTRY_LEN];
  rc = ena_admin_submit(n, req, rsp);
  if (rc) {
    ena_queue_release(sq, rc);
    return rc;
  }
  sq->id = load_le16(rsp + ENA_CREATE_SQ_RSP_ID);
  sq->doorbell = load_le32(rsp + ENA_CREATE_SQ_RSP_DOORBELL);
  sq->mask = static_cast<uint16_t>(sq->requested - 1);
  // The doorbell is written through the register window.
  if (sq->doorbell > ENA_BAR_SIZE - 4 || (sq->doorbell & 3)) {
    ena_destroy_sq(n, sq);
    return ena_err(ZEPROTO, ENA_AT_QUEUE);
  }
  return 0;
}

static int ena_create_qp(ena_nic* n, ena_qp* qp) {
  int rc = ena_create_cq(n, &qp->cq);
  if (rc) return rc;
  rc = ena_create_sq(n, &qp->sq, &qp->cq);
  if (rc) ena_destroy_cq(n, &qp->cq);
  return rc;
}

static int ena_destroy_qp(ena_nic* n, ena_qp* qp) {
  int rc = qp->sq.entries ? ena_destroy_sq(n, &qp->sq) : 0;
  int rc_cq = qp->cq.entries ? ena_destroy_cq(n, &qp->cq) : 0;
  return rc ? rc : rc_cq;
}

static ena_queue* ena_queues(ena_nic* n, unsigned int i) {
  ena_queue* all[] = {&n->tx.sq, &n->tx.cq, &n->rx.sq, &n->rx.cq};
  return all[i];
}

// Gives back the queue memory the device kept after a failed command, once
// a reset has made it let go. Non-zero when the device did not reset.
static int ena_settle(ena_nic* n) {
  bool held = n->admin_lost;
  for (unsigned int i = 0; i < 4; i++) held |= ena_queues(n, i)->entries != nullptr;
  if (!held) return 0;
  int rc = ena_restart(n);
  if (rc) return rc;
  for (unsigned int i = 0; i < 4; i++) ena_queue_free(ena_queues(n, i));
  return 0;
}

// --- Data path ---

// The phase a completion carries in its flags byte.
static bool ena_cqe_ready(const ena_queue* cq, size_t entry_len) {
  const volatile uint8_t* cqe = cq->entries + (cq->index & cq->mask) * entry_len;
  return (cqe[ENA_CQE_FLAGS] & ENA_PHASE) == cq->phase;
}

static void ena_cq_advance(ena_queue* cq) {
  cq->index++;
  if ((cq->index & cq->mask) == 0) cq->phase ^= 1;
}

static void ena_sq_advance(ena_queue* sq) {
  sq->index++;
  if ((sq->index & sq->mask) == 0) sq->phase ^= 1;
}

// No more is outstanding on a pair than its completion queue holds, so that
// no completion overwrites one not yet seen (16 when all was granted).
static void ena_refill_rx(ena_nic* n) {
  ena_queue* sq = &n->rx.sq;
  uint32_t start = sq->index;
  while (sq->index - n->rx.cq.index < n->rx.cq.granted) {
    io_buffer* iobuf = io_buffer_alloc_mapped(n->max_frame, n->dma);
    if (!iobuf) break;
    unsigned int slot = sq->index & sq->mask;
    uint8_t* desc = sq->entries + slot * ENA_DESC_SIZE;
    store_le16(desc + ENA_DESC_LEN, static_cast<uint16_t>(n->max_frame));
    store_le16(desc + ENA_RX_DESC_ID, static_cast<uint16_t>(sq->index));
    store_le64(desc + ENA_DESC_ADDRESS, dma_address(&iobuf->map, iobuf->data));
    wmb();
    desc[ENA_DESC_FLAGS] = static_cast<uint8_t>(sq->phase | ENA_DESC_FIRST_LAST_COMP);
    // The buffer belongs to the slot of its own descriptor, where the
    // completion of that descriptor finds it.
    n->rx_iobuf[slot] = iobuf;
    ena_sq_advance(sq);
  }
  if (sq->index != start) {
    wmb();
    wr32(n, sq->doorbell, sq->index);
  }
}

static void ena_free_rx(ena_nic* n) {
  for (io_buffer*& iobuf : n->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
}

static int ena_open(net_device* netdev) {
  ena_nic* n = ena_of(netdev);
  int rc = ena_settle(n);
  if (rc) return rc;
  rc = ena_create_qp(n, &n->tx);
  if (rc == 0) {
    rc = ena_create_qp(n, &n->rx);
    if (rc) ena_destroy_qp(n, &n->tx);
  }
  if (rc) {
    ena_settle(n);
    return rc;
  }
  // As many as the controller granted for the receive queue.
  netdev->rx_frames_held = n->rx.cq.granted;
  ena_refill_rx(n);
  return 0;
}

static void ena_close(net_device* netdev) {
  ena_nic* n = ena_of(netdev);
  ena_destroy_qp(n, &n->rx);
  ena_destroy_qp(n, &n->tx);
  // Receive buffers go back only once the device holds no queue that could
  // still write them.
  if (ena_settle(n) == 0) ena_free_rx(n);
}

static int ena_transmit(net_device* netdev, io_buffer* iobuf) {
  ena_nic* n = ena_of(netdev);
  ena_queue* sq = &n->tx.sq;
  if (sq->index - n->tx.cq.index >= n->tx.cq.granted) return ena_err(ZENOBUFS, ENA_AT_TX);
  uint8_t* desc = sq->entries + (sq->index & sq->mask) * ENA_DESC_SIZE;
  store_le16(desc + ENA_DESC_LEN, static_cast<uint16_t>(io_buffer_length(iobuf)));
  desc[ENA_TX_DESC_REQ_ID] = static_cast<uint8_t>(sq->index);
  store_le64(desc + ENA_DESC_ADDRESS, dma_address(&iobuf->map, iobuf->data));
  wmb();
  desc[ENA_DESC_FLAGS] = static_cast<uint8_t>(sq->phase | ENA_DESC_FIRST_LAST_COMP);
  wmb();
  ena_sq_advance(sq);
  wr32(n, sq->doorbell, sq->index);
  return 0;
}

static void ena_poll(net_device* netdev) {
  ena_nic* n = ena_of(netdev);
  ena_queue* cq = &n->tx.cq;
  while (n->tx.sq.index != cq->index && ena_cqe_ready(cq, 8)) {
    ena_cq_advance(cq);
    net_device_transmit_complete_next_error(netdev, 0);
  }
  cq = &n->rx.cq;
  while (n->rx.sq.index != cq->index && ena_cqe_ready(cq, 16)) {
    rmb();
    const uint8_t* cqe = cq->entries + (cq->index & cq->mask) * 16;
    size_t len = load_le16(cqe + ENA_RX_CQE_LEN);
    unsigned int slot = cq->index & n->rx.sq.mask;
    ena_cq_advance(cq);
    io_buffer* iobuf = n->rx_iobuf[slot];
    n->rx_iobuf[slot] = nullptr;
    if (!iobuf) {
      net_device_receive_error(netdev, nullptr, ena_err(ZENOTTY, ENA_AT_RX));
      continue;
    }
    // The length comes from the device: never past the posted buffer.
    if (len > n->max_frame || len > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, ena_err(ZEIO, ENA_AT_RX));
      continue;
    }
    io_buffer_put(iobuf, len);
    net_device_receive(netdev, iobuf);
  }
  ena_refill_rx(n);
}

static constinit const net_device_operations ena_operations = {ena_open, ena_close, ena_transmit,
                                                               ena_poll, nullptr};

// --- Probe and remove ---

static int ena_get_attributes(net_device* netdev) {
  ena_nic* n = ena_of(netdev);
  uint8_t* req = ena_admin_next_request(n);
  req[ENA_AQ_OPCODE] = ENA_GET_FEATURE;
  req[ENA_GET_FEATURE_ID] = ENA_FEATURE_DEVICE_ATTRIBUTES;
  uint8_t rsp[ENA_ADMIN_ENTRY_LEN];
  int rc = ena_admin_submit(n, req, rsp);
  if (rc) return rc;
  uint32_t max_frame = load_le32(rsp + ENA_FEATURE_RSP_MAX_FRAME);
  // Receive buffers are this long and their length field holds 16 bits;
  // the MTU is this less the Ethernet header.
  if (max_frame < ENA_MIN_FRAME || max_frame > ENA_MAX_FRAME)
    return ena_err(ZEPROTO, ENA_AT_ATTRIBUTES);
  memcpy(netdev->hw_addr, rsp + ENA_FEATURE_RSP_MAC, ETH_ALEN);
  n->max_frame = max_frame;
  netdev->max_pkt_len = max_frame;
  netdev->mtu = max_frame - ETH_HLEN;
  return 0;
}

static void ena_queue_init(ena_queue* q, size_t len, uint8_t type) {
  q->len = len;
  q->type = type;
  q->requested = ENA_QUEUE_COUNT;
  q->mask = ENA_QUEUE_COUNT - 1;
}

int ena_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(ena_nic));
  if (!netdev) return ena_err(ZENOMEM, ENA_AT_ALLOC);
  netdev->op = &ena_operations;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  ena_nic* n = ena_of(netdev);
  memset(n, 0, sizeof(*n));
  n->dma = &pci->dma;
  netdev->dma = n->dma;
  ena_queue_init(&n->tx.sq, ENA_SQ_LEN, ENA_SQ_TX);
  ena_queue_init(&n->tx.cq, ENA_TX_CQ_LEN, ENA_CQ_TX_WORDS);
  ena_queue_init(&n->rx.sq, ENA_SQ_LEN, ENA_SQ_RX);
  ena_queue_init(&n->rx.cq, ENA_RX_CQ_LEN, ENA_CQ_RX_WORDS);

  pci_enable_device(pci);
  dma_set_mask(n->dma, ~static_cast<uint64_t>(0));
  n->regs = pci->membase ? pci_map_memory(pci, pci->membase, ENA_BAR_SIZE) : nullptr;
  if (!n->regs) {
    net_device_release(netdev);
    return ena_err(ZENODEV, ENA_AT_ALLOC);
  }
  int rc = ena_reset(n);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  rc = ena_admin_alloc(n);
  if (rc) {
    ena_reset(n);
    net_device_release(netdev);
    return rc;
  }
  rc = ena_get_attributes(netdev);
  if (rc == 0) rc = net_device_register(netdev);
  if (rc) {
    wr32(n, ENA_AQ_CAPS, 0);
    wr32(n, ENA_ACQ_CAPS, 0);
    mb();
    ena_reset(n);
    ena_admin_free(n);
    net_device_release(netdev);
    return rc;
  }
  net_device_link_error(netdev, 0);  // never reported down
  return 0;
}

void ena_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  ena_nic* n = ena_of(netdev);
  net_device_unregister(netdev);
  wr32(n, ENA_AQ_CAPS, 0);
  wr32(n, ENA_ACQ_CAPS, 0);
  mb();
  ena_reset(n);
  ena_admin_free(n);
  // Whatever a device that lost its admin queue still held: it is reset.
  for (unsigned int i = 0; i < 4; i++) ena_queue_free(ena_queues(n, i));
  ena_free_rx(n);
  net_device_release(netdev);
}

static const pci_device_id ena_ids[] = {
    {"ena-vf", 0x1d0f, 0xec20, 0},
    {"ena-vf-llq", 0x1d0f, 0xec21, 0},
};

static constinit pci_driver ena_driver = {ena_ids, array_size(ena_ids), 0, 0, ena_probe,
                                          ena_remove};
PCI_DRIVER(ena_driver, ZT_PCI_ENA);

}  // namespace zuvo
