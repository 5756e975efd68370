// MT25408 queues and Infiniband operations: completion queues and queue
// pairs in translated host memory, work-queue entries per queue-pair type,
// doorbells, completions and events walked by their owner bits, local
// management datagrams through the firmware, multicast group entries and
// the Infiniband port type.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/mt25408.h"
#include "infiniband/ib_packet.h"
#include "infiniband/ib_smc.h"

namespace zuvo {

namespace {

// Each ring is built in host memory and its address is given to the adapter in a firmware context
// block; after that, work changes hands through ownership bits and doorbells. A posted buffer sits
// in its work queue's iobufs slot until mt25408_poll_cq finds the completion, unmaps it and passes
// it up. Completion queues must exist before a queue pair is created, because the queue pair's
// context names both of them. Link changes arrive through the event queue or a timed poll, and for
// Infiniband ports they lead to a subnet query that runs through mt25408_mad.
constexpr uint32_t QPN_RANDOM_MASK = 0xfff000;
constexpr uint32_t OPCODE_SEND = 0x0a;
constexpr uint32_t EVENT_PORT_STATE = 0x09;
constexpr uint32_t EVENT_PORT_MGMT = 0x1d;
// Compared with "greater than", so a port that is down is queried again once at least 512 ticks
// have passed.
constexpr uint64_t LINK_POLL_TICKS = 511;

// Hangs off cq->drv_priv from a successful create until a successful destroy. The doorbell is an
// 8-byte record in host memory with a mapping of its own, separate from the entries.
struct mt25408_completion_queue {
  uint8_t* buf;
  dma_mapping map;
  size_t len;
  mt25408_mtt mtt;
  uint8_t* doorbell;
  dma_mapping doorbell_map;
};

// One DMA buffer holds the send entries, the receive entries and the route header area, in that
// order. The wqe and grh pointers point into buf and are never freed by themselves. The receive
// doorbell is host memory owned by this record, while the send doorbell is a register in the
// adapter's page.
struct mt25408_queue_pair {
  uint8_t* buf;
  dma_mapping map;
  size_t len;
  mt25408_mtt mtt;
  struct {
    // Size of the hardware send ring, which is larger than the num_wqes of the generic send queue.
    uint32_t num_wqes;
    uint8_t* wqe;
    size_t len;
    uint8_t* doorbell;
  } send;
  struct {
    uint8_t* wqe;
    size_t len;
    uint8_t* grh;
    size_t grh_len;
    uint8_t* doorbell;
    dma_mapping doorbell_map;
  } recv;
  // Last transition the adapter accepted: 0 when fresh, 1 after RST2INIT, 2 after INIT2RTR, 3
  // after RTR2RTS.
  uint32_t state;
};

// Rates 2 to 10 become 7 to 15, for example 3 gives 8; anything outside that range gives 0.
uint32_t static_rate(uint32_t rate) { return rate >= 2 && rate <= 10 ? rate + 5 : 0; }

// Writes one 16-byte big-endian segment: length, key, then the high and low halves of the bus
// address.
void data_segment(uint8_t* seg, uint32_t len, uint32_t key, uint64_t addr) {
  store_be32(seg, len);
  store_be32(seg + 4, key);
  store_be32(seg + 8, static_cast<uint32_t>(addr >> 32));
  store_be32(seg + 12, static_cast<uint32_t>(addr));
}

int map_iobuf(mt25408_hca* hca, io_buffer* iobuf) {
  // A buffer that arrives already mapped keeps its mapping. Otherwise the whole span from head to
  // end is mapped, so that the data address used for sending and the tail address used for
  // receiving both fall inside it.
  if (iobuf->map.dma) return 0;
  return dma_map(&hca->pci->dma, &iobuf->map, iobuf->head,
                 static_cast<size_t>(iobuf->end - iobuf->head), DMA_BI);
}

// --- Completion queues ---

int mt25408_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
  mt25408_hca* hca = mt25408_of(ibdev);
  int bit = mt25408_bitmask_alloc(&hca->cq_inuse, MT25408_NUM_CQS, 1);
  if (bit < 0) return bit;
  // The bitmask counts from 0 while the adapter's numbers start after the reserved queues; destroy
  // subtracts the same offset.
  cq->cqn = static_cast<uint32_t>(bit) + hca->lim.reserved_cqs;
  int rc = mt25408_error(ZENOMEM);
  auto* m = static_cast<mt25408_completion_queue*>(heap_zalloc(sizeof(mt25408_completion_queue)));
  if (!m) goto fail_bit;
  m->doorbell = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &m->doorbell_map, 8, 8));
  if (!m->doorbell) goto fail_rec;
  memset(m->doorbell, 0, 8);
  m->len = cq->num_cqes * MT25408_CQE_LEN;
  m->buf = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &m->map, m->len, MT25408_CQE_LEN));
  if (!m->buf) goto fail_db;
  memset(m->buf, 0, m->len);
  // Bit 7 of byte 31 is the owner bit. During the first pass the poller waits for it to be clear,
  // so setting it here marks every entry as not yet written.
  for (uint32_t i = 0; i < cq->num_cqes; i++) m->buf[i * MT25408_CQE_LEN + 31] = 0x80;
  if ((rc = mt25408_alloc_mtt(hca, m->buf, &m->map, m->len, &m->mtt))) goto fail_buf;
  {
    // The inner block ends the scope of ctx and db before the labels, since a goto may not jump
    // into the scope of an initialised variable.
    uint8_t ctx[64] = {};
    uint64_t db = dma_address(&m->doorbell_map, m->doorbell);
    store_be32(ctx, 0x00000a00);
    store_be32(ctx + 0x08, m->mtt.page_offset & ~0x1fu);
    // The size goes in as a power of two: 256 entries give fls(255) = 8. num_cqes must be a power
    // of two, as the poller also uses it as an index mask and as the pass bit.
    store_be32(ctx + 0x0c, mt25408_fls(cq->num_cqes - 1) << 24 | 0x80);
    store_be32(ctx + 0x14, hca->eq.eqn);
    store_be32(ctx + 0x1c, m->mtt.address & ~7u);
    store_be32(ctx + 0x38, static_cast<uint32_t>(db >> 32));
    store_be32(ctx + 0x3c, static_cast<uint32_t>(db) & ~7u);
    rc = mt25408_command(hca, mt25408_desc(MT25408_SW2HW_CQ, MT25408_IN_MBOX, 64, 0), 0, ctx,
                         static_cast<uint32_t>(cq->cqn), nullptr);
  }
  if (rc) goto fail_mtt;
  cq->drv_priv = m;
  return 0;

// The labels fall through, so a failure releases exactly what had been obtained by then, in
// reverse order.
fail_mtt:
  mt25408_free_mtt(hca, &m->mtt);
fail_buf:
  dma_free(&m->map, m->buf, m->len);
fail_db:
  dma_free(&m->doorbell_map, m->doorbell, 8);
fail_rec:
  heap_free(m);
fail_bit:
  mt25408_bitmask_free(&hca->cq_inuse, static_cast<uint32_t>(bit), 1);
  return rc;
}

void mt25408_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  mt25408_hca* hca = mt25408_of(ibdev);
  auto* m = static_cast<mt25408_completion_queue*>(cq->drv_priv);
  uint8_t out[64];
  // The adapter has to give the queue back before any memory is released. If it refuses, the
  // queue's number stays marked in use and drv_priv stays set, so the number cannot be handed out
  // again.
  if (mt25408_command(hca, mt25408_desc(MT25408_HW2SW_CQ, MT25408_OUT_MBOX, 0, 64), 0, nullptr,
                      static_cast<uint32_t>(cq->cqn), out))
    return;  // the adapter may still write the entries: leave them in place
  mt25408_free_mtt(hca, &m->mtt);
  dma_free(&m->map, m->buf, m->len);
  dma_free(&m->doorbell_map, m->doorbell, 8);
  heap_free(m);
  mt25408_bitmask_free(&hca->cq_inuse, static_cast<uint32_t>(cq->cqn - hca->lim.reserved_cqs), 1);
  cq->drv_priv = nullptr;
}

// --- Queue pairs ---

bool has_grh(const ib_queue_pair* qp) { return qp->type <= IB_QPT_UD; }

// Index of an ordinary queue pair's in-use bit; negative for the special ones.
int64_t qp_bit(mt25408_hca* hca, const ib_queue_pair* qp) {
  // The mask drops bits 12 to 23, which create fills with random bits. With a base of 0x400 and
  // bit 5, a number of 0xabc405 masks to 0x405 and yields 5. Base plus bit must leave those twelve
  // bits clear for this to work.
  return static_cast<int64_t>(qp->qpn & 0xff000fffull) - static_cast<int64_t>(hca->qpn_base);
}

// Accepts a partly built record: the null tests rely on heap_zalloc having cleared it. The
// translation entries are not released here, so the caller must free them first if they were
// allocated.
void free_qp(mt25408_hca* hca, ib_queue_pair* qp, mt25408_queue_pair* m) {
  if (m->buf) dma_free(&m->map, m->buf, m->len);
  if (m->recv.doorbell) dma_free(&m->recv.doorbell_map, m->recv.doorbell, 4);
  heap_free(m);
  int64_t bit = qp_bit(hca, qp);
  if (bit >= 0) mt25408_bitmask_free(&hca->qp_inuse, static_cast<uint32_t>(bit), 1);
}

int rst2init(mt25408_hca* hca, ib_queue_pair* qp, mt25408_queue_pair* m) {
  // Indexed by the numeric value of qp->type, so the table must follow the order of the enum.
  // Create has already turned away types without an entry.
  static const uint32_t service[] = {7, 7, 3, 0, 7};
  uint8_t ctx[512] = {};
  uint64_t db = dma_address(&m->recv.doorbell_map, m->recv.doorbell);
  store_be32(ctx + 0x08, service[qp->type] << 16 | 0x1800);
  store_be32(ctx + 0x0c, MT25408_PD);
  // Both ring sizes are stored as logarithms, the send ring at bit 11 and the receive ring at bit
  // 19. With 32 send and 16 receive entries that is 5 << 11 and 4 << 19, making the word 0x212b00.
  store_be32(ctx + 0x10, 0x10300 | mt25408_fls(m->send.num_wqes - 1) << 11 |
                             mt25408_fls(qp->recv.num_wqes - 1) << 19);
  store_be32(ctx + 0x14, 0x00000080);
  store_be32(ctx + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
  store_be32(ctx + 0x98, (m->mtt.page_offset & ~0x3fu) | 0xe000);
  store_be32(ctx + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
  store_be32(ctx + 0xa8, static_cast<uint32_t>(db >> 32));
  store_be32(ctx + 0xac, static_cast<uint32_t>(db) & ~3u);
  store_be32(ctx + 0xd4, m->mtt.address & ~7u);
  return mt25408_command(hca, mt25408_desc(MT25408_RST2INIT_QP, MT25408_IN_MBOX, 512, 0), 0, ctx,
                         static_cast<uint32_t>(qp->qpn), nullptr);
}

int mt25408_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25408_hca* hca = mt25408_of(ibdev);
  switch (qp->type) {
    case IB_QPT_SMI:
      // Special numbers are fixed per port and use no bitmask: ports 1 and 2 get base + 0 and + 1
      // here, and base + 2 and + 3 for the GSI type.
      qp->qpn = hca->special_qpn_base + ibdev->port - 1;
      break;
    case IB_QPT_GSI:
      qp->qpn = hca->special_qpn_base + 2 + ibdev->port - 1;
      break;
    case IB_QPT_UD:
    case IB_QPT_RC:
    case IB_QPT_ETH: {
      int bit = mt25408_bitmask_alloc(&hca->qp_inuse, MT25408_NUM_QPS, 1);
      if (bit < 0) return bit;
      // The low part identifies the bit and bits 12 to 23 are random, so a reused bit usually
      // comes back under a different number. qp_bit undoes this.
      qp->qpn = (static_cast<uint64_t>(bit) + hca->qpn_base) |
                (static_cast<uint32_t>(random()) & QPN_RANDOM_MASK);
      break;
    }
    default:
      return mt25408_error(ZENOTSUP);
  }
  int rc = mt25408_error(ZENOMEM);
  auto* m = static_cast<mt25408_queue_pair*>(heap_zalloc(sizeof(mt25408_queue_pair)));
  if (!m) {
    // Without a record free_qp cannot be used, so the bit is given back directly; special queue
    // pairs have a negative index and nothing to return.
    int64_t bit = qp_bit(hca, qp);
    if (bit >= 0) mt25408_bitmask_free(&hca->qp_inuse, static_cast<uint32_t>(bit), 1);
    return rc;
  }
  m->recv.doorbell = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &m->recv.doorbell_map, 4, 4));
  if (!m->recv.doorbell) goto fail;
  memset(m->recv.doorbell, 0, 4);
  m->send.doorbell = hca->uar + MT25408_SEND_DOORBELL;
  // Rounds up to a power of two above the requested count plus 16: a request for 4 gives fls(20) =
  // 5 and so 32 entries. Since iobufs limits the outstanding sends to the requested count, more
  // than 16 entries are always unused.
  m->send.num_wqes = 1u << mt25408_fls(qp->send.num_wqes + 16);
  m->send.len = m->send.num_wqes * MT25408_SEND_WQE_LEN;
  m->recv.len = qp->recv.num_wqes * MT25408_RECV_WQE_LEN;
  m->recv.grh_len = has_grh(qp) ? qp->recv.num_wqes * MT25408_GRH_LEN : 0;
  m->len = m->send.len + m->recv.len + m->recv.grh_len;
  m->buf = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &m->map, m->len, 128));
  if (!m->buf) goto fail;
  m->send.wqe = m->buf;
  m->recv.wqe = m->buf + m->send.len;
  m->recv.grh = m->recv.grh_len ? m->recv.wqe + m->recv.len : nullptr;
  // All ones sets the owner bit in each entry's first word. The first pass posts with that bit
  // clear, so an untouched entry does not look posted.
  memset(m->send.wqe, 0xff, m->send.len);
  memset(m->recv.wqe, 0, m->recv.len + m->recv.grh_len);
  // Each 16-byte segment starts with the empty key. Posting overwrites only the first one or two
  // segments of an entry, and any others keep this key.
  for (size_t off = 0; off < m->recv.len; off += 16) store_be32(m->recv.wqe + off + 4, MT25408_EMPTY_KEY);
  if ((rc = mt25408_alloc_mtt(hca, m->buf, &m->map, m->len, &m->mtt))) goto fail;
  if ((rc = rst2init(hca, qp, m))) {
    // free_qp leaves the translation entries alone, so they have to go here, before the jump.
    mt25408_free_mtt(hca, &m->mtt);
    goto fail;
  }
  m->state = 1;
  qp->drv_priv = m;
  return 0;

fail:
  free_qp(hca, qp, m);
  return rc;
}

int qp_command(mt25408_hca* hca, uint16_t opcode, ib_queue_pair* qp, const uint8_t* ctx) {
  return mt25408_command(hca, mt25408_desc(opcode, MT25408_IN_MBOX, 512, 0), 0, ctx,
                         static_cast<uint32_t>(qp->qpn), nullptr);
}

// Moves the queue pair forward from wherever it stands. The state advances only after a command
// succeeds, so a call after a failure resumes at the step that failed. Once state 3 is reached,
// later calls send only the queue key; changes to the address vector or the sequence numbers no
// longer reach the adapter.
int mt25408_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25408_hca* hca = mt25408_of(ibdev);
  auto* m = static_cast<mt25408_queue_pair*>(qp->drv_priv);
  int rc;
  if (m->state <= 1) {
    uint8_t ctx[512] = {};
    store_be32(ctx + 0x10, qp->type == IB_QPT_ETH ? 0xff000000 : 0x9f000000);
    store_be32(ctx + 0x1c, static_cast<uint32_t>(qp->av.qpn));
    store_be32(ctx + 0x24, qp->av.lid);
    store_be32(ctx + 0x28, static_rate(qp->av.rate) << 8);
    memcpy(ctx + 0x30, qp->av.gid.bytes, 16);
    // The port goes in from bit 6, counted from zero: port 2 gives 0x7f for the SMI type and 0xc3
    // for the others.
    ctx[0x40] = static_cast<uint8_t>((ibdev->port - 1) << 6 | (qp->type == IB_QPT_SMI ? 0x3f : 0x83));
    store_be32(ctx + 0x9c, qp->recv.psn);
    if ((rc = qp_command(hca, MT25408_INIT2RTR_QP, qp, ctx))) return rc;
    m->state = 2;
  }
  if (m->state == 2) {
    uint8_t ctx[512] = {};
    store_be32(ctx + 0x28, 0x70000000);
    store_be32(ctx + 0x78, 0x0007e000);
    store_be32(ctx + 0x80, qp->send.psn);
    if ((rc = qp_command(hca, MT25408_RTR2RTS_QP, qp, ctx))) return rc;
    m->state = 3;
  }
  uint8_t ctx[512] = {};
  store_be32(ctx, 0x00000020);
  store_be32(ctx + 0xb0, static_cast<uint32_t>(qp->qkey));
  return qp_command(hca, MT25408_RTS2RTS_QP, qp, ctx);
}

// Only the mappings are undone. The buffers stay in their slots and are neither completed nor
// freed here.
void unmap_slots(ib_work_queue* wq) {
  for (uint32_t i = 0; i < wq->num_wqes; i++)
    if (wq->iobufs[i]) dma_unmap(&wq->iobufs[i]->map);
}

void mt25408_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25408_hca* hca = mt25408_of(ibdev);
  auto* m = static_cast<mt25408_queue_pair*>(qp->drv_priv);
  // The reset must succeed before buffers are unmapped, as the adapter could otherwise still
  // transfer to or from them. On failure the number stays taken and drv_priv stays set.
  if (mt25408_simple_command(hca, MT25408_2RST_QP, 3, static_cast<uint32_t>(qp->qpn)))
    return;  // the adapter may still walk the queues: leave them in place
  unmap_slots(&qp->send);
  unmap_slots(&qp->recv);
  mt25408_free_mtt(hca, &m->mtt);
  free_qp(hca, qp, m);
  qp->drv_priv = nullptr;
}

// --- Work requests ---

int mt25408_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                      io_buffer* iobuf) {
  mt25408_hca* hca = mt25408_of(ibdev);
  auto* m = static_cast<mt25408_queue_pair*>(qp->drv_priv);
  ib_work_queue* wq = &qp->send;
  // Two indexes come from one counter: the entry in the larger hardware ring and the slot in
  // iobufs. With 32 entries and 4 slots, next_idx 37 gives entry 5 and slot 1. Both sizes must be
  // powers of two, so that the completion's counter leads back to the same slot.
  uint32_t index = static_cast<uint32_t>(wq->next_idx & (m->send.num_wqes - 1));
  uint32_t slot = index & (wq->num_wqes - 1);
  // An occupied slot means the send from one round earlier has not completed. The test precedes
  // the mapping, so a refused buffer is left untouched.
  if (wq->iobufs[slot]) return mt25408_error(ZENOBUFS);
  int rc = map_iobuf(hca, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* wqe = m->send.wqe + index * MT25408_SEND_WQE_LEN;
  // The first word is skipped because it holds the owner bit; it must keep its old value until the
  // rest of the entry is ready.
  memset(wqe + 4, 0, MT25408_SEND_WQE_LEN - 4);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  uint64_t data = dma_address(&iobuf->map, iobuf->data);
  switch (qp->type) {
    case IB_QPT_SMI:
    case IB_QPT_GSI: {
      // Headers built in the entry itself, ending at 0x74.
      io_buffer hdr = {};
      hdr.head = wqe + 0x30;
      // The header buffer starts empty at its end, so headers are pushed downwards from 0x74; 0x30
      // is the limit, leaving room for 68 bytes.
      hdr.data = hdr.tail = hdr.end = wqe + 0x74;
      ib_build_ud_headers(ibdev, &hdr, qp, len, dest);
      // This word counts the 16-byte units in use: the control unit and two data segments here,
      // five units up to 0x50 for UD, and two in the default case.
      store_be32(wqe + 0x04, 3);
      store_be32(wqe + 0x08, static_rate(dest->rate) << 12 |
                                 (qp->type == IB_QPT_SMI ? 0x20000u : 0u) | 0x0c);
      store_be32(wqe + 0x0c, (dest->lid & 0xffff) << 16);
      // The headers lie inside the ring, so their bus address comes from the queue pair's mapping
      // and not from the packet's.
      data_segment(wqe + 0x10, static_cast<uint32_t>(io_buffer_length(&hdr)), hca->lkey,
                   dma_address(&m->map, hdr.data));
      data_segment(wqe + 0x20, len + 4, hca->lkey, data);
      break;
    }
    case IB_QPT_UD:
      store_be32(wqe + 0x04, 5);
      store_be32(wqe + 0x08, 0x0c);
      store_be32(wqe + 0x10, ibdev->port << 24 | MT25408_PD);
      store_be32(wqe + 0x14, (dest->gid_present ? 1u : 0u) << 23 | (dest->lid & 0xffff));
      store_be32(wqe + 0x18, static_rate(dest->rate) << 8);
      store_be32(wqe + 0x1c, dest->sl << 28);
      memcpy(wqe + 0x20, dest->gid.bytes, 16);
      store_be32(wqe + 0x30, static_cast<uint32_t>(dest->qpn));
      store_be32(wqe + 0x34, static_cast<uint32_t>(dest->qkey));
      data_segment(wqe + 0x40, len, hca->lkey, data);
      break;
    default:  // RC and Ethernet
      store_be32(wqe + 0x04, 2);
      store_be32(wqe + 0x08, qp->type == IB_QPT_ETH ? 0x0e : 0x0c);
      data_segment(wqe + 0x10, len, hca->lkey, data);
      break;
  }
  // The body must be visible before the owner bit hands the entry over.
  wmb();
  // The owner value flips on each pass: with 32 entries it is clear for counts 0 to 31 and set for
  // 32 to 63.
  bool owner = wq->next_idx & m->send.num_wqes;
  store_be32(wqe, OPCODE_SEND | (owner ? 0x80000000u : 0));
  // The entry must be complete in memory before the register write makes the adapter fetch it.
  wmb();
  writel(to_be32(static_cast<uint32_t>(qp->qpn << 8)), m->send.doorbell);
  wq->next_idx++;
  return 0;
}

int mt25408_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  mt25408_hca* hca = mt25408_of(ibdev);
  auto* m = static_cast<mt25408_queue_pair*>(qp->drv_priv);
  ib_work_queue* wq = &qp->recv;
  uint32_t index = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
  if (wq->iobufs[index]) return mt25408_error(ZENOBUFS);
  int rc = map_iobuf(hca, iobuf);
  if (rc) return rc;
  wq->iobufs[index] = iobuf;
  uint8_t* wqe = m->recv.wqe + index * MT25408_RECV_WQE_LEN;
  uint8_t* seg = wqe;
  // Types with a route header receive it in a separate segment that points into the queue pair's
  // own buffer, so the packet buffer gets only what follows. The completion finds the header again
  // by the same index.
  if (m->recv.grh) {
    data_segment(seg, MT25408_GRH_LEN, hca->lkey,
                 dma_address(&m->map, m->recv.grh + index * MT25408_GRH_LEN));
    seg += 16;
  }
  data_segment(seg, static_cast<uint32_t>(io_buffer_tailroom(iobuf)), hca->lkey,
               dma_address(&iobuf->map, iobuf->tail));
  // The counter is advanced first because the doorbell record takes a count of posted entries, not
  // an index: it holds 1 after the first post, and wraps to 0 at 65536.
  wq->next_idx++;
  // The segments must be in memory before the doorbell record announces them.
  wmb();
  store_be32(m->recv.doorbell, static_cast<uint32_t>(wq->next_idx & 0xffff));
  return 0;
}

// --- Completions ---

void complete(ib_device* ibdev, ib_completion_queue* cq, const uint8_t* cqe) {
  uint32_t qpn = load_be32(cqe) & 0xffffff;
  bool is_send = cqe[0x1f] & 0x40;
  // An entry whose queue is not attached to this completion queue is ignored; the poller still
  // steps past it.
  ib_work_queue* wq = ib_find_work_queue(cq, qpn, is_send);
  if (!wq) return;
  ib_queue_pair* qp = wq->qp;
  auto* m = static_cast<mt25408_queue_pair*>(qp->drv_priv);
  // The upper half of this word is the entry counter, reduced to the slot that the post used.
  uint32_t slot = (load_be32(cqe + 0x18) >> 16) & (wq->num_wqes - 1);
  io_buffer* iobuf = wq->iobufs[slot];
  if (!iobuf) return;
  // The slot is emptied before the buffer is passed up, so a post made from within the handler can
  // already use it.
  wq->iobufs[slot] = nullptr;
  dma_unmap(&iobuf->map);
  if (is_send) {
    ib_send_completed(ibdev, qp, iobuf, 0);
    return;
  }
  ib_address_vector dest = {}, source = {};
  dest.qpn = qpn;
  uint32_t len = load_be32(cqe + 0x14);
  int rc = 0;
  switch (qp->type) {
    case IB_QPT_SMI:
    case IB_QPT_GSI:
    case IB_QPT_UD: {
      uint32_t w2 = load_be32(cqe + 0x08), w3 = load_be32(cqe + 0x0c);
      source.qpn = w2 & 0xffffff;
      source.lid = w3 & 0xffff;
      source.sl = w3 >> 28;
      source.gid_present = dest.gid_present = w2 >> 31;
      // The route header was written to the area beside the ring, at this slot. It carries the
      // source GID at byte 8 and the destination GID at byte 24.
      const uint8_t* grh = m->recv.grh + slot * MT25408_GRH_LEN;
      memcpy(source.gid.bytes, grh + 8, 16);
      memcpy(dest.gid.bytes, grh + 24, 16);
      // A count shorter than the route header is the adapter's error.
      if (len < MT25408_GRH_LEN) rc = mt25408_error(ZEINVAL);
      // The adapter's count includes the route header: with its 40 bytes, a count of 296 leaves
      // 256 bytes of payload.
      len = len < MT25408_GRH_LEN ? 0 : len - static_cast<uint32_t>(MT25408_GRH_LEN);
      break;
    }
    case IB_QPT_RC:
      // A connected queue pair has one fixed peer, so the source is the address vector it was set
      // up with.
      source = qp->av;
      break;
    case IB_QPT_ETH:
      source.vlan_present = (load_be32(cqe) >> 29) & 3;
      source.vlan = (load_be32(cqe + 0x0c) >> 16) & 0xfff;
      break;
    default:
      return;
  }
  // More than the posted buffer holds is never trusted past its end.
  if (len > io_buffer_tailroom(iobuf)) rc = mt25408_error(ZEINVAL);
  // On an error the buffer still goes up, empty and with the code, so the receiver gets it back
  // either way.
  if (rc) len = 0;
  io_buffer_put(iobuf, len);
  ib_receive_completed(ibdev, qp, &dest, &source, iobuf, rc);
}

void mt25408_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  auto* m = static_cast<mt25408_completion_queue*>(cq->drv_priv);
  for (;;) {
    const uint8_t* cqe = m->buf + (cq->next_idx & (cq->num_cqes - 1)) * MT25408_CQE_LEN;
    bool owner = cqe[0x1f] & 0x80;
    // The expected owner value changes each time the ring wraps. With 4 entries, counts 0 to 3
    // expect a clear bit and 4 to 7 a set one, so an entry left over from the previous pass stops
    // the loop.
    if (owner != ((cq->next_idx & cq->num_cqes) != 0)) break;
    // The rest of the entry may be read only after its owner bit has been seen.
    rmb();
    complete(ibdev, cq, cqe);
    cq->next_idx++;
    // Handling must be finished before the new count tells the adapter that the entry can be
    // reused.
    wmb();
    store_be32(m->doorbell, static_cast<uint32_t>(cq->next_idx & 0xffffff));
  }
}

// --- Events ---

void mt25408_poll_eq(ib_device* ibdev) {
  mt25408_hca* hca = mt25408_of(ibdev);
  // While an open port is down, the link is also queried on a timer, without waiting for an event.
  // last_poll belongs to the adapter, so its ports share one interval.
  if (ibdev->open_count && ibdev->port_state == IB_PORT_STATE_DOWN &&
      current_ticks() - hca->last_poll > LINK_POLL_TICKS) {
    hca->last_poll = current_ticks();
    ib_subnet_query_update(ibdev, mt25408_mad);
  }
  mt25408_event_queue& eq = hca->eq;
  if (!eq.buf) return;
  for (;;) {
    const uint8_t* eqe = eq.buf + (eq.next_idx & (MT25408_NUM_EQES - 1)) * MT25408_EQE_LEN;
    bool owner = eqe[31] & 0x80;
    if (owner != ((eq.next_idx & MT25408_NUM_EQES) != 0)) break;
    rmb();
    uint32_t w0 = load_be32(eqe);
    uint32_t type = w0 >> 16 & 0xff;
    if (type == EVENT_PORT_STATE) {
      uint32_t port = load_be32(eqe + 0x0c) >> 28 & 3;
      // Ports count from 1; an event that names 0 or a port beyond the limit is consumed without
      // action.
      if (port >= 1 && port <= hca->lim.num_ports) {
        mt25408_port* p = &hca->ports[port - 1];
        // The handler gets bit 2 of the low byte as it stands, so 4 or 0 and not 1 or 0.
        p->type->state_change(hca, p, (w0 & 0xff) & 4);
      }
    } else if (type == EVENT_PORT_MGMT) {
      uint32_t port = load_be32(eqe + 4) & 0xff;
      if (port >= 1 && port <= hca->lim.num_ports)
        ib_subnet_query_update(hca->ports[port - 1].ibdev, mt25408_mad);
    }
    eq.next_idx++;
    wmb();
    // Unlike the completion queue's record in host memory, this doorbell is a register; it takes
    // the low 24 bits of the count.
    writel(to_be32(static_cast<uint32_t>(eq.next_idx & 0xffffff)), eq.doorbell);
  }
}

// --- Ports ---

int mt25408_ib_open(ib_device* ibdev) {
  mt25408_hca* hca = mt25408_of(ibdev);
  int rc = mt25408_open(hca);
  if (rc) return rc;
  uint8_t block[1024] = {};
  store_be32(block, 0x10784012);
  store_be32(block + 0x28, 0x00010001);
  store_be32(block + 0x70, 0x00000010);
  rc = mt25408_command(hca, mt25408_desc(MT25408_SET_PORT, MT25408_IN_MBOX, 1024, 0), 0, block,
                       ibdev->port, nullptr);
  // The port is started only if its settings were accepted. If either command fails, mt25408_close
  // undoes the open above.
  if (!rc) rc = mt25408_simple_command(hca, MT25408_INIT_PORT, 0, ibdev->port);
  if (rc) {
    mt25408_close(hca);
    return rc;
  }
  ib_subnet_query_update(ibdev, mt25408_mad);
  return 0;
}

void mt25408_ib_close(ib_device* ibdev) {
  mt25408_hca* hca = mt25408_of(ibdev);
  // The result is ignored so that the adapter is closed even when the port command fails.
  mt25408_simple_command(hca, MT25408_CLOSE_PORT, 0, ibdev->port);
  mt25408_close(hca);
}

// --- Multicast ---

int mgid_hash(mt25408_hca* hca, const ib_gid* gid, uint32_t* index) {
  uint8_t out[8];
  int rc = mt25408_command(hca, mt25408_desc(MT25408_MGID_HASH, MT25408_IN_MBOX, 16, 8), 0,
                           gid->bytes, 0, out);
  // On failure *index is left unset, so callers must check the result before using it.
  if (rc) return rc;
  *index = load_be32(out + 4) & 0xffff;
  return 0;
}

int write_mcg(mt25408_hca* hca, uint32_t index, const uint8_t* entry) {
  return mt25408_command(hca, mt25408_desc(MT25408_WRITE_MCG, MT25408_IN_MBOX, 64, 0), 0, entry,
                         index, nullptr);
}

int mt25408_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  mt25408_hca* hca = mt25408_of(ibdev);
  uint32_t index;
  int rc = mgid_hash(hca, gid, &index);
  if (rc) return rc;
  uint8_t entry[64];
  rc = mt25408_command(hca, mt25408_desc(MT25408_READ_MCG, MT25408_OUT_MBOX, 0, 64), 0, nullptr,
                       index, entry);
  if (rc) return rc;
  // The low 24 bits hold the member count. An entry takes a single queue pair, so a second attach
  // to the same group, or to one with the same hash, is refused as busy.
  if (load_be32(entry + 4) & 0xffffff) return mt25408_error(ZEBUSY);
  store_be32(entry + 4, 1);
  memcpy(entry + 0x10, gid->bytes, 16);
  store_be32(entry + 0x20, static_cast<uint32_t>(qp->qpn));
  return write_mcg(hca, index, entry);
}

void mt25408_mcast_detach(ib_device* ibdev, ib_queue_pair*, const ib_gid* gid) {
  mt25408_hca* hca = mt25408_of(ibdev);
  uint32_t index;
  if (mgid_hash(hca, gid, &index)) return;
  // An all-zero entry has a member count of 0, which lets a later attach take it. The old entry is
  // not read first, so call this only for a group whose attach succeeded.
  uint8_t entry[64] = {};
  write_mcg(hca, index, entry);
}

int mt25408_inform_sma(ib_device* ibdev, ib_mad* mad) {
  int rc = mt25408_mad(ibdev, mad);
  // The firmware may have changed the port's settings, so the driver's copy is refreshed after a
  // successful datagram.
  if (!rc) ib_subnet_query_update(ibdev, mt25408_mad);
  return rc;
}

// --- Infiniband port type ---

int mt25408_register_ibdev(mt25408_hca*, mt25408_port* port) {
  memcpy(port->ibdev->mac, port->eth_mac, 6);
  ib_subnet_query_init(port->ibdev, mt25408_mad);
  return ib_device_register(port->ibdev);
}

// The reported state is not used; the subnet query asks the firmware for the port's current state.
void mt25408_state_change_ibdev(mt25408_hca*, mt25408_port* port, int) {
  ib_subnet_query_update(port->ibdev, mt25408_mad);
}

void mt25408_unregister_ibdev(mt25408_hca*, mt25408_port* port) {
  ib_device_unregister(port->ibdev);
}

}  // namespace

int mt25408_mad(ib_device* ibdev, ib_mad* mad) {
  mt25408_hca* hca = mt25408_of(ibdev);
  // The command takes a 512-byte mailbox, and whatever the datagram does not fill stays zero.
  uint8_t in[512] = {};
  memcpy(in, mad->bytes, IB_MAD_SIZE);
  uint8_t out[512];
  int rc = mt25408_command(hca, mt25408_desc(MT25408_MAD_IFC, MT25408_IN_MBOX | MT25408_OUT_MBOX,
                                             512, 512),
                           3, in, ibdev->port, out);
  if (rc) return rc;
  // The reply replaces the request before its status is examined, so the caller can read it even
  // when ZEIO is returned. If the command itself fails, the request is left unchanged.
  memcpy(mad->bytes, out, IB_MAD_SIZE);
  if (load_be16(mad->bytes + IB_MAD_STATUS)) return mt25408_error(ZEIO);
  return 0;
}

// Filled by position, so the order must match the members of ib_device_operations; the last two
// slots share one handler.
constinit const ib_device_operations mt25408_ib_operations = {
    mt25408_create_cq,  mt25408_destroy_cq,   mt25408_create_qp,    mt25408_modify_qp,
    mt25408_destroy_qp, mt25408_post_send,    mt25408_post_recv,    mt25408_poll_cq,
    mt25408_poll_eq,    mt25408_ib_open,      mt25408_ib_close,     mt25408_mcast_attach,
    mt25408_mcast_detach, mt25408_inform_sma, mt25408_inform_sma,
};

constinit const mt25408_port_type mt25408_ib_port_type = {
    mt25408_register_ibdev, mt25408_state_change_ibdev, mt25408_unregister_ibdev};

}  // namespace zuvo
