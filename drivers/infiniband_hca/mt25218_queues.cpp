// MT25218 queues: the event queue, completion queues, queue pairs with their
// send and receive rings, the doorbell records that tell the adapter of new
// work, completion handling and multicast group attachment.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/mt25218.h"
#include "infiniband/ib_packet.h"
#include "infiniband/ib_smc.h"

namespace zuvo {

namespace {

// Work reaches the adapter through rings in DMA memory: a post fills the next ring entry, then
// raises a counter in a doorbell record, and sends also write a register. Finished work comes back
// through the completion ring, where mt_poll_cq takes entries whose owner bit is clear and
// complete matches each one to the buffer kept in the queue's iobufs slot. A non-null slot means
// the entry is in use, which is how a full ring is detected. Completion queues must exist before
// the queue pairs that name them, and a queue's memory is released only after the adapter has
// given the queue up.
constexpr uint32_t DB_RECORDS = 512;
constexpr uint32_t EMPTY_KEY = 0x00000100;
constexpr uint32_t QPN_RANDOM_MASK = 0xfff000;

// Driver state of one completion queue, kept in cq->drv_priv from a successful create until the
// adapter hands the queue back.
struct mt_cq {
  // Indices into the doorbell record area, not addresses; db_rec turns them into pointers.
  uint32_t ci_rec, arm_rec;
  uint8_t* ring;
  dma_mapping map;
  size_t ring_len;
};

// Driver state of one queue pair. It comes from zeroed memory, so a ring pointer is null until its
// allocation succeeds, and free_qp_memory relies on that.
struct mt_qp {
  uint32_t send_rec;
  uint8_t* send_ring;
  dma_mapping send_map;
  size_t send_len;
  uint32_t recv_rec;
  uint8_t* recv_ring;
  dma_mapping recv_map;
  size_t recv_len;
  // One header buffer per receive entry, or null for IB_QPT_RC; mt_post_recv tests it to choose
  // the entry layout.
  uint8_t* grh;
  dma_mapping grh_map;
  size_t grh_len;
  // Progress through the transitions: 1 after RST2INIT, 2 after INIT2RTR, 3 after RTR2RTS.
  uint32_t state;
};

uint8_t* db_rec(mt25218* h, uint32_t index) { return h->db_rec + index * 8; }

// A record is 8 bytes: a counter that starts at zero, then the queue number with a type code in
// its low byte.
void set_record(mt25218* h, uint32_t index, uint32_t type) {
  store_be32(db_rec(h, index), 0);
  store_be32(db_rec(h, index) + 4, type);
}

// Zeroing the second word detaches the record from its queue. The counter is left alone because
// set_record resets it on the next use.
void clear_record(mt25218* h, uint32_t index) {
  if (h->db_rec) store_be32(db_rec(h, index) + 4, 0);
}

// Codes 2 to 10 map to 7 to 15, and anything else gives 0. Code 3, for example, becomes 8.
uint32_t adapter_rate(uint32_t code) { return code >= 2 && code <= 10 ? code + 5 : 0; }

// Writes one 16-byte big-endian pointer: length, memory key, then the bus address with its high
// half first.
void data_segment(uint8_t* seg, uint32_t len, uint32_t key, uint64_t addr) {
  store_be32(seg, len);
  store_be32(seg + 4, key);
  store_be32(seg + 8, static_cast<uint32_t>(addr >> 32));
  store_be32(seg + 12, static_cast<uint32_t>(addr));
}

void empty_segment(uint8_t* seg) { data_segment(seg, 0, EMPTY_KEY, 0); }

// Takes the lowest clear bit, or returns -1 when the first count bits are all set. With a bitmap
// of 0b0101 and count 4 it returns 1 and leaves 0b0111. The bitmap is one byte, so count can't
// usefully exceed 8.
int take_index(uint8_t* bitmap, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (!(*bitmap & (1u << i))) {
      *bitmap = static_cast<uint8_t>(*bitmap | 1u << i);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void release_index(uint8_t* bitmap, uint32_t i) { *bitmap = static_cast<uint8_t>(*bitmap & ~(1u << i)); }

// --- Completion queues ---

int mt_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
  mt25218* h = mt_of(ibdev);
  int index = take_index(&h->cq_inuse, MT_NUM_CQS);
  if (index < 0) return mt_error(ZENFILE);
  // The adapter keeps the lowest numbers for itself, so the index counts from the end of the
  // reserved range.
  cq->cqn = h->lim.reserved_cqs + static_cast<uint32_t>(index);
  auto* m = static_cast<mt_cq*>(heap_zalloc(sizeof(mt_cq)));
  int rc = mt_error(ZENOMEM);
  if (!m) goto fail;
  m->ring_len = cq->num_cqes * MT_CQE_LEN;
  m->ring = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &m->map, m->ring_len, MT_CQE_LEN));
  if (!m->ring) goto fail;
  memset(m->ring, 0, m->ring_len);
  // The top bit of byte 0x1f marks an entry as the adapter's. Without this, the zeroed ring would
  // look full of completions to mt_poll_cq.
  for (uint32_t i = 0; i < cq->num_cqes; i++) m->ring[i * MT_CQE_LEN + 0x1f] = 0x80;
  // Arm records grow up from 0 and consumer records grow down from 511. Index 2, for example, gets
  // records 2 and 509.
  m->arm_rec = static_cast<uint32_t>(index);
  m->ci_rec = DB_RECORDS - 1 - static_cast<uint32_t>(index);
  // Both records are filled in before the command, because the adapter may use them as soon as it
  // owns the queue.
  set_record(h, m->arm_rec, static_cast<uint32_t>(cq->cqn << 8 | 0x40));
  set_record(h, m->ci_rec, static_cast<uint32_t>(cq->cqn << 8 | 0x20));
  {
    uint8_t ctx[64] = {};
    uint64_t a = dma_address(&m->map, m->ring);
    store_be32(ctx, 0x00000a00);
    store_be32(ctx + 0x04, static_cast<uint32_t>(a >> 32));
    store_be32(ctx + 0x08, static_cast<uint32_t>(a));
    store_be32(ctx + 0x0c, mt_bits(cq->num_cqes - 1) << 24 | h->lim.reserved_uars);
    store_be32(ctx + 0x14, h->eq.eqn);
    store_be32(ctx + 0x18, MT_PD);
    store_be32(ctx + 0x1c, h->mkey);
    store_be32(ctx + 0x30, static_cast<uint32_t>(cq->cqn));
    store_be32(ctx + 0x34, m->ci_rec);
    store_be32(ctx + 0x38, m->arm_rec);
    rc = mt_cmd(h, {MT_SW2HW_CQ, true, false, 64, 0}, 0, ctx, static_cast<uint32_t>(cq->cqn),
                nullptr);
  }
  // The records stop naming the queue before the shared failure path frees its ring and gives its
  // index back.
  if (rc) {
    clear_record(h, m->arm_rec);
    clear_record(h, m->ci_rec);
    goto fail;
  }
  cq->drv_priv = m;
  return 0;
// Reached with m null, with m but no ring, or with both, so each is tested before its release. The
// index was taken first and is always returned.
fail:
  if (m && m->ring) dma_free(&m->map, m->ring, m->ring_len);
  heap_free(m);
  release_index(&h->cq_inuse, static_cast<uint32_t>(index));
  return rc;
}

void mt_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_cq*>(cq->drv_priv);
  // The command returns the queue's context here; only its success matters, so the bytes are not
  // read.
  uint8_t out[64];
  if (mt_cmd(h, {MT_HW2SW_CQ, false, true, 0, 64}, 0, nullptr, static_cast<uint32_t>(cq->cqn),
             out))
    return;  // the adapter may still write the ring: leave it in place
  // From here on the adapter has given the queue up. On the early return above, the index and
  // drv_priv stay as they were too, so the number isn't handed to a new queue.
  clear_record(h, m->arm_rec);
  clear_record(h, m->ci_rec);
  dma_free(&m->map, m->ring, m->ring_len);
  heap_free(m);
  release_index(&h->cq_inuse, static_cast<uint32_t>(cq->cqn - h->lim.reserved_cqs));
  cq->drv_priv = nullptr;
}

// --- Queue pairs ---

bool has_grh_buffers(const ib_queue_pair* qp) { return qp->type != IB_QPT_RC; }

// Removes the random bits 12 to 23 that mt_create_qp may have added: 0xabc412 becomes 0x412.
// Record and table positions have to be computed from this value, not from the full number.
uint32_t qp_index(const ib_queue_pair* qp) {
  return static_cast<uint32_t>(qp->qpn) & ~QPN_RANDOM_MASK;
}

void free_qp_memory(mt_qp* m) {
  if (m->send_ring) dma_free(&m->send_map, m->send_ring, m->send_len);
  if (m->recv_ring) dma_free(&m->recv_map, m->recv_ring, m->recv_len);
  if (m->grh) dma_free(&m->grh_map, m->grh, m->grh_len);
  heap_free(m);
}

// Word 0 of each entry gets the low half of the next entry's bus address, and the last entry
// points back to the first. The low six bits are cleared because mt_post_send stores the opcode
// there, so entries must lie on 64-byte boundaries.
void link_ring(uint8_t* ring, const dma_mapping* map, uint32_t entries, size_t len) {
  for (uint32_t i = 0; i < entries; i++) {
    uint8_t* next = ring + ((i + 1) % entries) * len;
    store_be32(ring + i * len, static_cast<uint32_t>(dma_address(map, next)) & ~0x3fu);
  }
}

int mt_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25218* h = mt_of(ibdev);
  int index = -1;
  uint32_t service;
  switch (qp->type) {
    case IB_QPT_SMI:
      // The special numbers come in pairs, one per port: port 2 gets base + 1 here and base + 3
      // for IB_QPT_GSI.
      qp->qpn = h->special_qpn_base + ibdev->port - 1;
      service = 7;
      break;
    case IB_QPT_GSI:
      qp->qpn = h->special_qpn_base + 2 + ibdev->port - 1;
      service = 7;
      break;
    case IB_QPT_UD:
    case IB_QPT_RC:
      index = take_index(&h->qp_inuse, MT_NUM_QPS);
      if (index < 0) return mt_error(ZENFILE);
      // Bits 12 to 23 are random, so a number is unlikely to repeat when its index is reused; the
      // bits outside that range carry the index.
      qp->qpn = ((h->qpn_base + static_cast<uint32_t>(index)) & ~QPN_RANDOM_MASK) |
                (static_cast<uint32_t>(random()) << 12 & QPN_RANDOM_MASK);
      service = qp->type == IB_QPT_UD ? 3 : 0;
      break;
    default:
      return mt_error(ZENOTSUP);
  }
  // Distance from the first special queue pair, for special and ordinary ones alike, so both kinds
  // share one numbering of doorbell records.
  uint32_t offset = qp_index(qp) - h->special_qpn_base;
  auto* m = static_cast<mt_qp*>(heap_zalloc(sizeof(mt_qp)));
  int rc = mt_error(ZENOMEM);
  uint64_t send_addr = 0, recv_addr = 0;
  if (!m) goto fail;
  m->send_len = qp->send.num_wqes * MT_SEND_WQE_LEN;
  m->send_ring = static_cast<uint8_t*>(
      dma_alloc(&h->pci->dma, &m->send_map, m->send_len, MT_SEND_WQE_LEN));
  m->recv_len = qp->recv.num_wqes * MT_RECV_WQE_LEN;
  m->recv_ring = static_cast<uint8_t*>(
      dma_alloc(&h->pci->dma, &m->recv_map, m->recv_len, MT_RECV_WQE_LEN));
  // Both allocations are tried before the test; free_qp_memory releases whichever of them
  // succeeded.
  if (!m->send_ring || !m->recv_ring) goto fail;
  if (has_grh_buffers(qp)) {
    m->grh_len = qp->recv.num_wqes * MT_GRH_LEN;
    m->grh = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &m->grh_map, m->grh_len, 8));
    if (!m->grh) goto fail;
  }
  memset(m->send_ring, 0, m->send_len);
  memset(m->recv_ring, 0, m->recv_len);
  link_ring(m->send_ring, &m->send_map, qp->send.num_wqes, MT_SEND_WQE_LEN);
  link_ring(m->recv_ring, &m->recv_map, qp->recv.num_wqes, MT_RECV_WQE_LEN);
  // The size bits stay zero until mt_post_send links a following request and writes that request's
  // size here.
  for (uint32_t i = 0; i < qp->send.num_wqes; i++)
    store_be32(m->send_ring + i * MT_SEND_WQE_LEN + 4, 0x00000080);
  for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
    uint8_t* wqe = m->recv_ring + i * MT_RECV_WQE_LEN;
    store_be32(wqe + 4, 0x00000002);
    // Both scatter pointers start empty, so an entry that hasn't been posted names no host memory.
    empty_segment(wqe + 0x10);
    empty_segment(wqe + 0x20);
  }
  send_addr = dma_address(&m->send_map, m->send_ring);
  recv_addr = dma_address(&m->recv_map, m->recv_ring);
  // The context has a single word for the upper address half, at 0x70, so both rings must lie in
  // the same 4 GiB window.
  if (send_addr >> 32 != recv_addr >> 32) {
    rc = mt_error(ZENOTSUP);
    goto fail;
  }
  // Completion queues use at most eight records at each end, and queue pairs fill the space
  // between them. Offset 3 gives send record 11 and receive record 500.
  m->send_rec = 8 + offset;
  m->recv_rec = DB_RECORDS - 9 - offset;
  set_record(h, m->send_rec, static_cast<uint32_t>(qp->qpn << 8 | 0x60));
  set_record(h, m->recv_rec, static_cast<uint32_t>(qp->qpn << 8 | 0x80));
  {
    uint8_t ctx[512] = {};
    store_be32(ctx + 0x08, service << 16 | 0x1900);
    store_be32(ctx + 0x10, mt_bits(qp->recv.num_wqes - 1) << 19 |
                               mt_bits(qp->send.num_wqes - 1) << 11 | 0x20300);
    store_be32(ctx + 0x14, h->lim.reserved_uars);
    store_be32(ctx + 0x28, ibdev->port << 24);
    store_be32(ctx + 0x6c, MT_PD);
    store_be32(ctx + 0x70, static_cast<uint32_t>(send_addr >> 32));
    store_be32(ctx + 0x74, h->mkey);
    store_be32(ctx + 0x78, 0x00000008);
    store_be32(ctx + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
    store_be32(ctx + 0x88, static_cast<uint32_t>(send_addr) & ~0x3fu);
    store_be32(ctx + 0x8c, m->send_rec);
    store_be32(ctx + 0x98, 0x0000e008);
    store_be32(ctx + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
    store_be32(ctx + 0xa8, static_cast<uint32_t>(recv_addr) & ~0x3fu);
    store_be32(ctx + 0xac, m->recv_rec);
    rc = mt_cmd(h, {MT_RST2INIT_QP, true, false, 512, 0}, 0, ctx,
                static_cast<uint32_t>(qp->qpn), nullptr);
  }
  // As with completion queues, the records are detached before the rings are freed.
  if (rc) {
    clear_record(h, m->send_rec);
    clear_record(h, m->recv_rec);
    goto fail;
  }
  m->state = 1;
  qp->drv_priv = m;
  return 0;
fail:
  if (m) free_qp_memory(m);
  if (index >= 0) release_index(&h->qp_inuse, static_cast<uint32_t>(index));
  return rc;
}

const mt_command qp_transition(uint16_t opcode) { return {opcode, true, false, 512, 0}; }

// The first call takes the queue pair from state 1 to 3, using the peer address and both sequence
// numbers in qp. A later call sends just the queue key, so changes to the other values have no
// effect by then. Since state advances only after a successful command, a failed call can be
// repeated and resumes at the step that failed.
int mt_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_qp*>(qp->drv_priv);
  uint32_t qpn = static_cast<uint32_t>(qp->qpn);
  int rc;
  if (m->state == 1) {
    uint8_t ctx[512] = {};
    store_be32(ctx + 0x10, 0x9f000000);
    store_be32(ctx + 0x1c, static_cast<uint32_t>(qp->av.qpn));
    store_be32(ctx + 0x2c, 0xe0000000 | qp->av.lid);
    store_be32(ctx + 0x30, 0x70000000 | adapter_rate(qp->av.rate) << 8);
    memcpy(ctx + 0x38, qp->av.gid.bytes, 16);
    store_be32(ctx + 0x78, 0x00070000);
    store_be32(ctx + 0x9c, qp->recv.psn);
    // Position of this queue pair's 32-byte slot, placed after count_d earlier slots. With count_d
    // 64 and offset 3 this is (64 + 3) << 5 = 2144.
    store_be32(ctx + 0xa0, (qp_index(qp) + h->lim.count_d - h->special_qpn_base) << 5);
    if ((rc = mt_cmd(h, qp_transition(MT_INIT2RTR_QP), 0, ctx, qpn, nullptr))) return rc;
    m->state = 2;
  }
  if (m->state == 2) {
    uint8_t ctx[512] = {};
    store_be32(ctx + 0x2c, 0xe0000000);
    store_be32(ctx + 0x30, 0x70000000);
    store_be32(ctx + 0x78, 0x00070010);
    store_be32(ctx + 0x80, qp->send.psn);
    if ((rc = mt_cmd(h, qp_transition(MT_RTR2RTS_QP), 0, ctx, qpn, nullptr))) return rc;
    m->state = 3;
  }
  // A fresh block is used for each command, so fields from the earlier transitions are not sent
  // again.
  uint8_t ctx[512] = {};
  store_be32(ctx, 0x00000020);
  store_be32(ctx + 0xb0, static_cast<uint32_t>(qp->qkey));
  return mt_cmd(h, qp_transition(MT_RTS2RTS_QP), 0, ctx, qpn, nullptr);
}

// Undoes the DMA mappings only: the buffers stay in their slots, and no completion is reported for
// them here.
void unmap_slots(ib_work_queue* wq) {
  for (uint32_t i = 0; i < wq->num_wqes; i++)
    if (wq->iobufs[i]) dma_unmap(&wq->iobufs[i]->map);
}

void mt_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_qp*>(qp->drv_priv);
  if (mt_cmd(h, {MT_2RST_QP, false, false, 0, 0}, 3, nullptr, static_cast<uint32_t>(qp->qpn),
             nullptr))
    return;  // the adapter may still walk the rings: leave them in place
  // The reset has succeeded, so the adapter has stopped using the rings and buffers. Unmapping or
  // freeing them any earlier could let it touch memory that has a new owner.
  clear_record(h, m->send_rec);
  clear_record(h, m->recv_rec);
  unmap_slots(&qp->send);
  unmap_slots(&qp->recv);
  free_qp_memory(m);
  // Special queue pairs never took an index, so only these two types give one back.
  if (qp->type == IB_QPT_UD || qp->type == IB_QPT_RC)
    release_index(&h->qp_inuse, qp_index(qp) - h->qpn_base);
  qp->drv_priv = nullptr;
}

// --- Work requests ---

int map_buffer(mt25218* h, io_buffer* iobuf) {
  // A buffer that is already mapped keeps its mapping. Otherwise the whole range from head to end
  // is mapped in both directions, so data and tail addresses both fall inside it whichever way the
  // buffer is used.
  if (iobuf->map.dma) return 0;
  return dma_map(&h->pci->dma, &iobuf->map, iobuf->head,
                 static_cast<size_t>(iobuf->end - iobuf->head), DMA_BI);
}

int mt_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, io_buffer* iobuf) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_qp*>(qp->drv_priv);
  ib_work_queue* wq = &qp->send;
  uint32_t slot = static_cast<uint32_t>(wq->next_idx % wq->num_wqes);
  // The slot is still waiting for its completion, so the ring is full. Nothing has been changed
  // yet, and the buffer remains with the caller.
  if (wq->iobufs[slot]) return mt_error(ZENOBUFS);
  int rc = map_buffer(h, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* wqe = m->send_ring + slot * MT_SEND_WQE_LEN;
  // The first 8 bytes are spared: they hold the link and the control word, which describe the
  // following request, not this one.
  memset(wqe + 8, 0, MT_SEND_WQE_LEN - 8);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  uint64_t data = dma_address(&iobuf->map, iobuf->data);
  uint32_t size;
  if (qp->type == IB_QPT_UD) {
    store_be32(wqe + 0x08, 0x00000001);
    store_be32(wqe + 0x10, ibdev->port << 24 | MT_PD);
    store_be32(wqe + 0x14, (dest->gid_present ? 1u : 0u) << 23 | (dest->lid & 0xffff));
    store_be32(wqe + 0x18, 0x3000 | adapter_rate(dest->rate) << 8);
    store_be32(wqe + 0x1c, dest->sl << 28);
    // Without a GID, one byte inside the zeroed 16-byte GID field is set, giving the last word the
    // value 0x02000000.
    if (dest->gid_present)
      memcpy(wqe + 0x20, dest->gid.bytes, 16);
    else
      wqe[0x2c] = 0x02;
    store_be32(wqe + 0x30, static_cast<uint32_t>(dest->qpn));
    store_be32(wqe + 0x34, static_cast<uint32_t>(dest->qkey));
    data_segment(wqe + 0x40, len, h->mkey, data);
    // The size counts 16-byte units from the start of the entry. Here the data pointer ends at
    // 0x50, so 80 / 16 = 5; the other branches end at 0x20 and 0x30, giving 2 and 3.
    size = 5;
  } else if (qp->type == IB_QPT_RC) {
    store_be32(wqe + 0x08, 0x00000001);
    data_segment(wqe + 0x10, len, h->mkey, data);
    size = 2;
  } else {
    // Headers built in the request itself, ending at 0x74.
    io_buffer hdr = {};
    // The buffer starts empty, with all its room in front, so headers are added downward from
    // 0x74. The second data pointer ends at 0x30, which leaves 68 bytes before the headers would
    // overwrite it.
    hdr.head = wqe + 0x74 - IB_MAX_HEADER_LEN;
    hdr.data = hdr.tail = hdr.end = wqe + 0x74;
    ib_build_ud_headers(ibdev, &hdr, qp, len, dest);
    uint32_t hdr_len = static_cast<uint32_t>(io_buffer_length(&hdr));
    store_be32(wqe + 0x08, 0x8 | adapter_rate(dest->rate) << 12 |
                               (qp->type == IB_QPT_SMI ? 0x20000u : 0u));
    store_be32(wqe + 0x0c, (dest->lid & 0xffff) << 16);
    // The headers lie inside the ring, so their address comes from the ring's mapping and not from
    // the buffer's.
    data_segment(wqe + 0x10, hdr_len, h->mkey, dma_address(&m->send_map, hdr.data));
    data_segment(wqe + 0x20, len + 4, h->mkey, data);
    size = 3;
  }
  // Adding num_wqes - 1 steps back one entry without going below zero: at next_idx 0 the previous
  // entry is the last of the ring.
  uint32_t prev = static_cast<uint32_t>((wq->next_idx + wq->num_wqes - 1) % wq->num_wqes);
  uint8_t* pwqe = m->send_ring + prev * MT_SEND_WQE_LEN;
  // The previous entry tells the adapter how to fetch this one: the link is kept, the opcode goes
  // into its low six bits, and the next word gets the new request's size.
  store_be32(pwqe, (load_be32(pwqe) & ~0x3fu) | 0x0a);
  store_be32(pwqe + 4, 0x80 | size);
  // The request and its link must be visible before the counter announces them.
  wmb();
  // The record holds the number of requests posted so far, modulo 65536, so after 65535 it returns
  // to 0.
  store_be32(db_rec(h, m->send_rec), static_cast<uint32_t>((wq->next_idx + 1) & 0xffff));
  // The record must be up to date before the register write makes the adapter look at it.
  wmb();
  // Bits 8 to 23 carry the index of this request, taken before the increment: next_idx 5 gives
  // 0x0100050a.
  writel(to_be32(0x0100000a | (static_cast<uint32_t>(wq->next_idx << 8) & 0xffff00)),
         h->uar + 0x10);
  writel(to_be32(static_cast<uint32_t>(qp->qpn << 8) | size), h->uar + 0x14);
  wq->next_idx++;
  return 0;
}

int mt_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_qp*>(qp->drv_priv);
  ib_work_queue* wq = &qp->recv;
  uint32_t slot = static_cast<uint32_t>(wq->next_idx % wq->num_wqes);
  // A receive entry is likewise busy until complete empties its slot.
  if (wq->iobufs[slot]) return mt_error(ZENOBUFS);
  int rc = map_buffer(h, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* wqe = m->recv_ring + slot * MT_RECV_WQE_LEN;
  uint32_t room = static_cast<uint32_t>(io_buffer_tailroom(iobuf));
  uint64_t tail = dma_address(&iobuf->map, iobuf->tail);
  // The header goes to its own buffer, so the payload starts right at the tail of the posted
  // buffer. Without header buffers the payload pointer moves up into first place.
  if (m->grh) {
    data_segment(wqe + 0x10, MT_GRH_LEN, h->mkey,
                 dma_address(&m->grh_map, m->grh + slot * MT_GRH_LEN));
    data_segment(wqe + 0x20, room, h->mkey, tail);
  } else {
    data_segment(wqe + 0x10, room, h->mkey, tail);
    empty_segment(wqe + 0x20);
  }
  // The entry must be complete before the counter covers it. Receives are announced through the
  // record alone; no register is written.
  wmb();
  store_be32(db_rec(h, m->recv_rec), static_cast<uint32_t>((wq->next_idx + 1) & 0xffff));
  wq->next_idx++;
  return 0;
}

// --- Completions ---

void complete(ib_device* ibdev, ib_completion_queue* cq, const uint8_t* cqe) {
  uint8_t opcode = cqe[0x1c];
  bool is_send = cqe[0x1d] & 0x80;
  int rc = 0;
  // For the two error codes the direction comes from the code itself, 0xff for send and 0xfe for
  // receive, and replaces the bit read above.
  if (opcode == 0xfe || opcode == 0xff) {
    rc = mt_error(ZEIO);
    is_send = opcode == 0xff;
  }
  uint32_t qpn = load_be32(cqe) & 0xffffff;
  ib_work_queue* wq = ib_find_work_queue(cq, qpn, is_send);
  if (!wq) return;
  ib_queue_pair* qp = wq->qp;
  auto* m = static_cast<mt_qp*>(qp->drv_priv);
  const dma_mapping* map = is_send ? &m->send_map : &m->recv_map;
  uint8_t* ring = is_send ? m->send_ring : m->recv_ring;
  size_t wqe_len = is_send ? MT_SEND_WQE_LEN : MT_RECV_WQE_LEN;
  // An address outside the ring is the adapter's error: the entry is dropped.
  uint32_t offset = (load_be32(cqe + 0x18) & ~0x3fu) - static_cast<uint32_t>(dma_address(map, ring));
  uint32_t index = static_cast<uint32_t>(offset / wqe_len);
  // The subtraction is unsigned, so an address below the ring wraps to a very large offset and the
  // upper limit catches it as well.
  if (offset % wqe_len || index >= wq->num_wqes) return;
  io_buffer* iobuf = wq->iobufs[index];
  if (!iobuf) return;
  // The slot is emptied and the buffer unmapped before the completion handler runs, so a handler
  // that posts again can reuse both.
  wq->iobufs[index] = nullptr;
  dma_unmap(&iobuf->map);
  if (is_send) {
    ib_send_completed(ibdev, qp, iobuf, rc);
    return;
  }
  uint8_t* wqe = ring + index * MT_RECV_WQE_LEN;
  empty_segment(wqe + 0x10);
  uint32_t len = load_be32(cqe + 0x14);
  ib_address_vector dest = {}, source = {};
  // A connected queue pair has one fixed peer, so its stored address serves as the source and dest
  // stays zero.
  if (qp->type == IB_QPT_RC) {
    source = qp->av;
  } else {
    uint32_t w = load_be32(cqe + 0x0c);
    source.qpn = load_be32(cqe + 0x08) & 0xffffff;
    source.lid = w & 0xffff;
    source.sl = w >> 28;
    source.gid_present = (w >> 23) & 1;
    dest.qpn = qpn;
    dest.gid_present = source.gid_present;
    const uint8_t* grh = m->grh + index * MT_GRH_LEN;
    // In the 40-byte header the source GID starts at byte 8 and the destination GID at byte 24.
    // They mean something only when gid_present is set.
    memcpy(dest.gid.bytes, grh + 24, 16);
    memcpy(source.gid.bytes, grh + 8, 16);
    // A byte count shorter than the header buffer is the adapter's error.
    if (!rc && len < MT_GRH_LEN) rc = mt_error(ZEINVAL);
    // The byte count covers header buffer and payload together; only the payload part is passed
    // on.
    len = len >= MT_GRH_LEN ? len - static_cast<uint32_t>(MT_GRH_LEN) : 0;
  }
  // A failed receive still returns its buffer to the upper layer, but with no data added.
  if (rc) len = 0;
  if (len > io_buffer_tailroom(iobuf)) {
    // More than the posted buffer: never trusted past its end.
    rc = mt_error(ZEINVAL);
    len = 0;
  }
  io_buffer_put(iobuf, len);
  ib_receive_completed(ibdev, qp, &dest, &source, iobuf, rc);
}

void mt_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  mt25218* h = mt_of(ibdev);
  auto* m = static_cast<mt_cq*>(cq->drv_priv);
  for (;;) {
    uint8_t* cqe = m->ring + (cq->next_idx % cq->num_cqes) * MT_CQE_LEN;
    if (cqe[0x1f] & 0x80) break;
    // The rest of the entry may be read only after the owner bit was seen clear; otherwise old
    // contents could be taken for a new completion.
    rmb();
    complete(ibdev, cq, cqe);
    cqe[0x1f] |= 0x80;
    cq->next_idx++;
    // The entry must be marked as the adapter's again before the counter offers it for reuse.
    wmb();
    store_be32(db_rec(h, m->ci_rec), static_cast<uint32_t>(cq->next_idx));
  }
}

void mt_poll_eq(ib_device* ibdev) {
  mt25218* h = mt_of(ibdev);
  // While an open port is down its state is queried on each poll, so link-up is noticed even if no
  // event arrives or no event ring exists.
  if (ibdev->open_count && ibdev->port_state == IB_PORT_STATE_DOWN)
    ib_subnet_query_update(ibdev, mt_local_mad);
  mt_event_queue& eq = h->eq;
  if (!eq.ring) return;
  for (;;) {
    uint8_t* eqe = eq.ring + (eq.cons % MT_EQ_ENTRIES) * MT_EQE_LEN;
    if (eqe[31] & 0x80) break;
    rmb();
    uint32_t type = load_be32(eqe) >> 16 & 0xff;
    uint32_t port = load_be32(eqe + 12) >> 28 & 3;
    // Port values 0 and 3 also fit the two-bit field but have no device, so they are dropped
    // before the array is indexed.
    if (type == MT_PORT_STATE_EVENT && (port == 1 || port == 2))
      ib_subnet_query_update(h->ibdev[port - 1], mt_local_mad);
    eqe[31] |= 0x80;
    eq.cons++;
    wmb();
    if (eq.doorbell) writel(to_be32(eq.cons), eq.doorbell);
  }
}

// --- Multicast ---

int mgm_hash(mt25218* h, const ib_gid* gid, uint32_t* index) {
  uint8_t out[8];
  int rc = mt_cmd(h, {MT_MGID_HASH, true, false, 16, 8}, 0, gid->bytes, 0, out);
  if (rc) return rc;
  *index = load_be32(out + 4) & 0xffff;
  return 0;
}

const mt_command write_mgm = {MT_WRITE_MGM, true, false, 64, 0};

int mt_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  mt25218* h = mt_of(ibdev);
  uint32_t index;
  int rc = mgm_hash(h, gid, &index);
  if (rc) return rc;
  uint8_t mgm[64];
  if ((rc = mt_cmd(h, {MT_READ_MGM, false, true, 0, 64}, 0, nullptr, index, mgm))) return rc;
  // An entry serves one queue pair here. The top bit marks it taken, so a second attachment fails,
  // even for another group that hashes to the same index.
  if (load_be32(mgm + 0x20) & 0x80000000u) return mt_error(ZEBUSY);
  // The entry is read, changed and written back, so words not set here keep their values.
  store_be32(mgm + 0x20, static_cast<uint32_t>(qp->qpn) | 0x80000000u);
  memcpy(mgm + 0x10, gid->bytes, 16);
  return mt_cmd(h, write_mgm, 0, mgm, index, nullptr);
}

// Overwrites the group's entry with zeros, which also clears the taken bit so that mt_mcast_attach
// can use it again. If the hash command fails, the table is left as it is.
void mt_mcast_detach(ib_device* ibdev, ib_queue_pair*, const ib_gid* gid) {
  mt25218* h = mt_of(ibdev);
  uint32_t index;
  if (mgm_hash(h, gid, &index)) return;
  uint8_t mgm[64] = {};
  mt_cmd(h, write_mgm, 0, mgm, index, nullptr);
}

}  // namespace

// The initialiser is positional, so its order must follow the structure's members; mt_set_port
// fills the last two.
constinit const ib_device_operations mt25218_operations = {
    mt_create_cq,   mt_destroy_cq,   mt_create_qp, mt_modify_qp, mt_destroy_qp,
    mt_post_send,   mt_post_recv,    mt_poll_cq,   mt_poll_eq,   mt_open,
    mt_close,       mt_mcast_attach, mt_mcast_detach, mt_set_port, mt_set_port,
};

}  // namespace zuvo
