// The Infiniband operations of a directly driven ConnectX-class port:
// completion queues and unreliable-datagram queue pairs in one 4 KiB block
// each, the send and receive data path, completion and event polling, port
// refresh and multicast.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/connectx.h"

namespace zuvo {

namespace {

constexpr size_t BLOCK = 4096;
// 64 entries of 64 bytes fill the 4096-byte block exactly.
constexpr uint32_t MAX_CQES = 64;
// A send entry spans two 64-byte units, which is why the send counter moves in twos. HDR is the
// room for the 40-byte global routing header in front of a datagram.
constexpr size_t CQE = 64, SEND_WQE = 128, RECV_WQE = 32, HDR = 40;
constexpr uint32_t END_OF_LIST = 0x00000100;

// Hangs from the completion queue's drv_priv. The adapter writes buf and reads dbr, an 8-byte
// record of how far the driver has read.
struct cx_cq {
  uint8_t* buf;
  dma_mapping map;
  uint32_t len;
  uint8_t* dbr;
  dma_mapping dbr_map;
};

// Hangs from the queue pair's drv_priv. One block holds the receive entries, the send entries and
// the header places, in that order, with recv, send and hdr pointing into it. send_counter counts
// 64-byte units, and state counts the transitions made, from 0 to 3.
struct cx_qp {
  uint8_t* buf;
  dma_mapping map;
  uint32_t total;
  uint8_t* recv;
  uint32_t recv_len;
  uint8_t* hdr;
  uint32_t hdr_len;
  uint8_t* send;
  uint32_t send_len;
  uint16_t send_counter;
  uint8_t* dbr;
  dma_mapping dbr_map;
  uint32_t send_word;
  uint32_t state;
};

connectx_hca* hca_of(ib_device* ibdev) { return static_cast<connectx_hca*>(ibdev->drv_priv); }

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }
// Rounds down, and gives 0 for 0; the callers pass powers of two, for which it is exact: 64 gives
// 6.
uint32_t log2_of(uint32_t v) {
  uint32_t l = 0;
  while ((1u << (l + 1)) <= v) l++;
  return l;
}

// Sends the command prepared in slot 1 and turns its status into an error code, so the operations
// here never return a raw status.
int run(connectx_hca* h, uint8_t* e, uint16_t in_block, uint16_t out_block) {
  return connectx_result(connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, in_block, out_block)));
}

int number_command(connectx_hca* h, uint16_t opcode, uint32_t number) {
  uint8_t* e = connectx_cmd_prepare(h, 1, opcode, 0, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK, 16, 16);
  store_be32(e + 0x18, number);
  return run(h, e, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK);
}

// Maps the whole buffer, not just its data, so that addresses at data and at tail can both be
// derived from one mapping. A buffer that is already mapped is left alone.
int map_buffer(connectx_hca* h, io_buffer* iobuf) {
  if (iobuf->map.dma) return 0;
  return dma_map(&h->pci->dma, &iobuf->map, iobuf->head, static_cast<size_t>(iobuf->end - iobuf->head),
                 DMA_BI);
}

void scatter(uint8_t* s, uint32_t len, uint32_t key, uint64_t addr) {
  store_be32(s, len);
  store_be32(s + 4, key);
  store_be64(s + 8, addr);
}

// Also used on a half-built queue, where either pointer may still be null.
void free_cq(cx_cq* c) {
  if (c->buf) dma_free(&c->map, c->buf, BLOCK);
  if (c->dbr) dma_free(&c->dbr_map, c->dbr, 8);
  heap_free(c);
}

void free_qp(cx_qp* q) {
  if (q->dbr) dma_free(&q->dbr_map, q->dbr, 8);
  if (q->buf) dma_free(&q->map, q->buf, BLOCK);
  heap_free(q);
}

int connectx_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
  connectx_hca* h = hca_of(ibdev);
  // The entries live in one 4 KiB block.
  if (cq->num_cqes > MAX_CQES || !power_of_two(cq->num_cqes)) return connectx_error(ZEINVAL);
  auto* c = static_cast<cx_cq*>(heap_zalloc(sizeof(cx_cq)));
  if (!c) return connectx_error(ZENOMEM);
  c->dbr = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &c->dbr_map, 8, 8));
  c->buf = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &c->map, BLOCK, BLOCK));
  if (!c->dbr || !c->buf) {
    free_cq(c);
    return connectx_error(ZENOMEM);
  }
  memset(c->dbr, 0, 8);
  memset(c->buf, 0, BLOCK);
  c->len = cq->num_cqes * CQE;
  // The high half marks the entry as empty and the low bit as owned by the other side, so polling
  // stops here until the adapter writes the entry.
  for (uint32_t i = 0; i < cq->num_cqes; i++) c->buf[i * CQE + 0x3f] = 0xf1;
  uint8_t* e = connectx_cmd_prepare(h, 1, CONNECTX_CREATE_CQ, 0, 1, CONNECTX_NO_BLOCK, 280, 16);
  uint8_t* d = connectx_in_data(h, 1);
  // The size goes in as a logarithm: 64 entries put 6 in the top byte.
  store_be32(d + 0x0c, log2_of(cq->num_cqes) << 24 | h->uar_index);
  store_be16(d + 0x16, h->eq.eqn);
  store_be64(d + 0x38, dma_address(&c->dbr_map, c->dbr));
  store_be64(d + 0x100, dma_address(&c->map, c->buf));
  int rc = run(h, e, 1, CONNECTX_NO_BLOCK);
  if (rc) {
    free_cq(c);
    return rc;
  }
  cq->cqn = load_be32(e + 0x28) & 0xffffff;
  // Set only on success, so a failed creation leaves nothing for connectx_destroy_cq to find.
  cq->drv_priv = c;
  return 0;
}

void connectx_destroy_cq(ib_device* ibdev, ib_completion_queue* cq) {
  auto* c = static_cast<cx_cq*>(cq->drv_priv);
  if (!c) return;
  // The command precedes the freeing, since the adapter may write into the ring until the queue is
  // destroyed.
  number_command(hca_of(ibdev), CONNECTX_DESTROY_CQ, static_cast<uint32_t>(cq->cqn));
  cq->cqn = 0;
  cq->drv_priv = nullptr;
  free_cq(c);
}

int connectx_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  connectx_hca* h = hca_of(ibdev);
  static constexpr uint32_t service[3] = {7, 8, 2};
  // The type indexes the three-element service table.
  if (qp->type > IB_QPT_UD) return connectx_error(ZEINVAL);
  uint32_t ns = qp->send.num_wqes, nr = qp->recv.num_wqes;
  // Both rings and the header places must share one block. With 16 send and 16 receive entries
  // that is 16 * 72 + 16 * 128 = 3200 bytes, which fits; 32 receive entries would make it 4352,
  // which is refused.
  if (load_be16(h->caps + 0x56) <= 31 || load_be16(h->caps + 0x52) <= 127 ||
      ns > (1u << (h->caps[0x11] & 31)) || !power_of_two(ns) || !power_of_two(nr) ||
      nr * (RECV_WQE + HDR) + ns * SEND_WQE > BLOCK)
    return connectx_error(ZEINVAL);
  auto* q = static_cast<cx_qp*>(heap_zalloc(sizeof(cx_qp)));
  if (!q) return connectx_error(ZENOMEM);
  q->recv_len = nr * RECV_WQE;
  q->send_len = ns * SEND_WQE;
  q->hdr_len = nr * HDR;
  q->total = q->recv_len + q->send_len;
  q->buf = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &q->map, BLOCK, BLOCK));
  if (!q->buf) {
    free_qp(q);
    return connectx_error(ZENOMEM);
  }
  memset(q->buf, 0, BLOCK);
  // With 16 entries each way, receive entries take bytes 0 to 511, send entries 512 to 2559, and
  // header places 2560 to 3199.
  q->recv = q->buf;
  q->send = q->buf + q->recv_len;
  q->hdr = q->buf + q->recv_len + q->send_len;
  // Every 16-byte scatter element starts out as an end of list, so an entry that has not been
  // posted offers the adapter no buffer.
  for (uint32_t off = 0; off < q->recv_len; off += 16) store_be32(q->recv + off + 4, END_OF_LIST);
  q->dbr = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &q->dbr_map, 8, 8));
  if (!q->dbr) {
    free_qp(q);
    return connectx_error(ZENOMEM);
  }
  memset(q->dbr, 0, 8);
  uint8_t* e = connectx_cmd_prepare(h, 1, CONNECTX_CREATE_QP, 0, 1, CONNECTX_NO_BLOCK, 280, 16);
  uint8_t* d = connectx_in_data(h, 1);
  store_be32(d + 0x08, service[qp->type] << 16 | 0x1800);
  store_be32(d + 0x0c, h->pd);
  // The logarithm of the receive count sits above the low three bits: 16 entries give 4 * 8 + 1 =
  // 33.
  d[0x11] = static_cast<uint8_t>(log2_of(nr) * 8 + 1);
  // The send ring is sized in 64-byte units: 16 entries make 32 units, logarithm 5, stored as
  // 0x2800.
  store_be16(d + 0x12, static_cast<uint16_t>(log2_of(q->send_len / 64) << 11));
  store_be32(d + 0x14, h->uar_index);
  store_be32(d + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
  store_be32(d + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
  store_be64(d + 0xa8, dma_address(&q->dbr_map, q->dbr));
  store_be64(d + 0x100, dma_address(&q->map, q->buf));
  int rc = run(h, e, 1, CONNECTX_NO_BLOCK);
  if (rc) {
    free_qp(q);
    return rc;
  }
  q->state = 0;
  qp->drv_priv = q;
  qp->qpn = load_be32(e + 0x28) & 0xffffff;
  // The number is shifted once here, so that posting only has to add the low bits.
  q->send_word = static_cast<uint32_t>(qp->qpn << 8);
  return 0;
}

// Walks the queue pair through the remaining transitions up to ready-to-send. The state moves on
// only after a command succeeds, so a call after a failure resumes at the failed step, and a call
// in state 3 sends nothing.
int connectx_modify_qp(ib_device* ibdev, ib_queue_pair* qp) {
  connectx_hca* h = hca_of(ibdev);
  auto* q = static_cast<cx_qp*>(qp->drv_priv);
  static constexpr uint16_t step[3] = {CONNECTX_RST2INIT_QP, CONNECTX_INIT2RTR_QP, CONNECTX_RTR2RTS_QP};
  while (q->state < 3) {
    uint8_t* e = connectx_cmd_prepare(h, 1, step[q->state], 0, 1, CONNECTX_NO_BLOCK, 256, 16);
    store_be32(e + 0x18, static_cast<uint32_t>(qp->qpn));
    // Only the first transition fills the block; the later ones send it as zeros, just as prepare
    // left it.
    if (q->state == 0) {
      uint8_t* d = connectx_in_data(h, 1);
      store_be32(d + 0x08, load_be32(d + 0x08) | 0x1800);
      d[0x45] = static_cast<uint8_t>(ibdev->port);
      store_be32(d + 0xb0, static_cast<uint32_t>(qp->qkey));
    }
    int rc = run(h, e, 1, CONNECTX_NO_BLOCK);
    if (rc) return rc;
    q->state++;
  }
  return 0;
}

// Ends the mappings but leaves the buffers in their slots; they are not freed or completed here.
void unmap_slots(ib_work_queue* wq) {
  for (uint32_t i = 0; i < wq->num_wqes; i++)
    if (wq->iobufs[i] && wq->iobufs[i]->map.dma) dma_unmap(&wq->iobufs[i]->map);
}

void connectx_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  connectx_hca* h = hca_of(ibdev);
  auto* q = static_cast<cx_qp*>(qp->drv_priv);
  if (!q) return;
  // A queue pair that never left reset needs no reset command. A failure does not stop the
  // destruction.
  if (q->state != 0) {
    uint8_t* e = connectx_cmd_prepare(h, 1, CONNECTX_2RST_QP, 0, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK, 256, 16);
    store_be32(e + 0x18, static_cast<uint32_t>(qp->qpn));
    if (!run(h, e, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK)) q->state = 0;
  }
  // Completions still in the rings are delivered first.
  ib_poll_cq(ibdev, qp->recv.cq);
  // A completion queue shared by both directions has just been polled and is not polled twice.
  if (qp->send.cq != qp->recv.cq) ib_poll_cq(ibdev, qp->send.cq);
  // After this command the adapter is done with the rings, so the buffers are unmapped and the
  // block freed only below it.
  number_command(h, CONNECTX_DESTROY_QP, static_cast<uint32_t>(qp->qpn));
  unmap_slots(&qp->send);
  unmap_slots(&qp->recv);
  qp->qpn = 0;
  qp->drv_priv = nullptr;
  free_qp(q);
}

// Rates 2 to 10 become 7 to 15; any other gives 0.
uint8_t static_rate(uint32_t rate) { return rate >= 2 && rate <= 10 ? static_cast<uint8_t>(rate + 5) : 0; }

int connectx_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av,
                       io_buffer* iobuf) {
  connectx_hca* h = hca_of(ibdev);
  auto* q = static_cast<cx_qp*>(qp->drv_priv);
  ib_work_queue* wq = &qp->send;
  uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
  // A slot is emptied only by its completion, so an occupied one means the ring is full. Nothing
  // has been changed yet, and the caller still has its buffer.
  if (wq->iobufs[slot]) return connectx_error(ZENOMEM);
  int rc = map_buffer(h, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* e = q->send + slot * SEND_WQE;
  // The entry uses 0x50 of its 128 bytes, five 16-byte units, which is the 5 in the next word but
  // one.
  memset(e, 0, 0x50);
  store_be32(e + 0x00, static_cast<uint32_t>(q->send_counter) << 8 | 0x0a);
  store_be32(e + 0x04, q->send_word | 5);
  e[0x0b] = 0x08;
  store_be32(e + 0x10, static_cast<uint32_t>(av->qkey));
  store_be32(e + 0x18, static_cast<uint32_t>(av->qpn) | 0x80000000);
  e[0x1c] = static_cast<uint8_t>(static_rate(av->rate) << 4 | (av->sl & 0xf));
  e[0x1d] = static_cast<uint8_t>(ibdev->lid & 0x7f);
  store_be16(e + 0x1e, static_cast<uint16_t>(av->lid));
  store_be32(e + 0x2c, (av->gid_present ? 1u : 0u) << 30);
  memcpy(e + 0x30, av->gid.bytes, 16);
  store_be32(e + 0x40, static_cast<uint32_t>(io_buffer_length(iobuf)));
  store_be32(e + 0x44, h->mkey);
  store_be64(e + 0x48, dma_address(&iobuf->map, iobuf->data));
  wq->next_idx++;
  // One entry is two 64-byte units. The entry carries the counter from before this step and the
  // doorbell record the one after it; the 16-bit value wraps from 65534 to 0.
  q->send_counter = static_cast<uint16_t>(q->send_counter + 2);
  store_be16(q->dbr + 6, q->send_counter);
  // The entry and the record must be in memory before the register write sends the adapter to
  // fetch them.
  wmb();
  // An even counter rings the register at 0x900, an odd one at 0x800.
  writeq(load_le64(e), h->uar + ((q->send_counter & 1) ? 0x800 : 0x900));
  return 0;
}

int connectx_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  connectx_hca* h = hca_of(ibdev);
  auto* q = static_cast<cx_qp*>(qp->drv_priv);
  ib_work_queue* wq = &qp->recv;
  uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
  if (wq->iobufs[slot]) return connectx_error(ZENOMEM);
  int rc = map_buffer(h, iobuf);
  if (rc) return rc;
  wq->iobufs[slot] = iobuf;
  uint8_t* e = q->recv + slot * RECV_WQE;
  memset(e, 0, RECV_WQE);
  // The first 40 bytes of a datagram land in the slot's header place and the rest in the buffer,
  // so the buffer receives payload only.
  scatter(e, HDR, h->mkey, dma_address(&q->map, q->hdr + slot * HDR));
  scatter(e + 16, static_cast<uint32_t>(io_buffer_tailroom(iobuf)), h->mkey,
          dma_address(&iobuf->map, iobuf->tail));
  wq->next_idx++;
  // The entry must be complete before the new count offers it to the adapter.
  wmb();
  store_be16(q->dbr + 2, static_cast<uint16_t>(wq->next_idx));
  return 0;
}

// Builds the record aside and copies all eight bytes: the low 24 bits of the index in the first
// word, zero in the second.
void write_cq_doorbell(cx_cq* c, uint64_t next_idx) {
  uint8_t rec[8] = {};
  store_be32(rec, static_cast<uint32_t>(next_idx & 0xffffff));
  memcpy(c->dbr, rec, 8);
}

void connectx_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  auto* c = static_cast<cx_cq*>(cq->drv_priv);
  uint32_t log = log2_of(cq->num_cqes);
  // One call handles at most one ring's worth, so a steady stream of completions cannot hold it
  // forever.
  for (uint32_t n = 0; n < cq->num_cqes; n++) {
    const uint8_t* e = c->buf + (cq->next_idx & (cq->num_cqes - 1)) * CQE;
    uint8_t opcode = e[0x3f] >> 4;
    // The owner bit the adapter writes flips on each pass. In a ring of 8 (log 3), indices 0 to 7
    // expect 0 and 8 to 15 expect 1, so an entry left from the previous pass is told from a new
    // one.
    if ((e[0x3f] & 1) != ((cq->next_idx >> log) & 1) || opcode == CONNECTX_CQE_EMPTY) break;
    // Keeps the other fields from being read before the owner bit that vouches for them.
    rmb();
    uint32_t qpn = load_be32(e + 0x38) & 0xffffff;
    bool is_send = opcode == CONNECTX_CQE_SEND || opcode == CONNECTX_CQE_SEND_ERROR;
    ib_work_queue* wq = ib_find_work_queue(cq, qpn, is_send);
    io_buffer* iobuf = nullptr;
    uint32_t slot = 0;
    // A completion for a number with no work queue is still consumed below, but delivers nothing.
    if (wq) {
      uint32_t counter = load_be16(e + 0x3c);
      // Send counters are in 64-byte units, two to an entry, and receive counters in entries. With
      // 16 entries, send counter 38 gives (38 & 31) / 2 = 3, and receive counter 19 gives 3.
      slot = is_send ? (counter & (2 * wq->num_wqes - 1)) / 2 : counter & (wq->num_wqes - 1);
      iobuf = wq->iobufs[slot];
    }
    if (iobuf) {
      // Emptied before the completion is delivered, so the slot is already free if its receiver
      // posts again.
      wq->iobufs[slot] = nullptr;
      dma_unmap(&iobuf->map);
      ib_queue_pair* qp = wq->qp;
      if (is_send) {
        ib_send_completed(ibdev, qp, iobuf, opcode == CONNECTX_CQE_SEND_ERROR ? connectx_error(ZEIO) : 0);
      } else {
        auto* q = static_cast<cx_qp*>(qp->drv_priv);
        ib_address_vector dest = {}, source = {};
        dest.qpn = qpn;
        uint32_t w = load_be32(e + 0x18);
        source.qpn = w & 0xffffff;
        source.sl = (w >> 24) & 0xf;
        source.lid = load_be16(e + 0x16);
        // The header place holds something only when these bits are set; the source address is at
        // byte 8 of it and the destination at byte 24.
        if ((w >> 28) & 3) {
          const uint8_t* hdr = q->hdr + slot * HDR;
          dest.gid_present = source.gid_present = 1;
          memcpy(source.gid.bytes, hdr + 8, 16);
          memcpy(dest.gid.bytes, hdr + 24, 16);
        }
        uint32_t bytes = load_be32(e + 0x2c);
        int rc = opcode == CONNECTX_CQE_RECV_ERROR ? connectx_error(ZEIO) : 0;
        // A length shorter than the header place or longer than the buffer
        // is the adapter's error: nothing of it is used.
        if (!rc && (bytes < HDR || bytes - HDR > io_buffer_tailroom(iobuf))) rc = connectx_error(ZEOVERFLOW);
        // The reported length includes the 40 header bytes, which went elsewhere: 140 reported
        // bytes add 100 to the buffer.
        if (!rc) io_buffer_put(iobuf, bytes - HDR);
        ib_receive_completed(ibdev, qp, &dest, &source, iobuf, rc);
      }
    }
    cq->next_idx++;
    write_cq_doorbell(c, cq->next_idx);
  }
}

void connectx_poll_eq(ib_device* ibdev) {
  connectx_hca* h = hca_of(ibdev);
  if (!h->eq.ring) return;
  for (int n = 0; n < 8; n++) {
    const uint8_t* e = h->eq.ring + (h->eq.consumer & 7) * 64;
    // The whole byte is compared, against 0 for indices 0 to 7 and 1 for 8 to 15, so the 1 stored
    // by create_eq stops the first pass at an unwritten entry.
    if (e[0x3f] != ((h->eq.consumer >> 3) & 1)) break;
    rmb();
    uint32_t port = e[0x28] >> 4;
    // Events for a port the adapter does not have are consumed unread.
    if (e[0x01] == 9 && port >= 1 && port <= h->port_count && h->ports[port - 1]) {
      ib_device* p = h->ports[port - 1];
      // A port that is not open is left alone, and the change is announced only once the fresh
      // state has been read.
      if (p->open_count && (e[0x03] == 4 || e[0x03] == 9) && connectx_ib_update(p) == 0)
        ib_port_state_changed(p);
    }
    h->eq.consumer++;
    connectx_write_eq_consumer(h);
  }
}

int connectx_ib_open(ib_device* ibdev) {
  if (!ibdev) return connectx_error(ZEINVAL);
  connectx_hca* h = hca_of(ibdev);
  // Without the command queue there is no port to refresh.
  int rc = connectx_bring_up(h);
  if (rc) return connectx_result(rc);
  // A failed refresh does not fail the open; the state change is just not announced.
  if (connectx_ib_update(ibdev) == 0) ib_port_state_changed(ibdev);
  return 0;
}

void connectx_ib_close(ib_device* ibdev) {
  if (ibdev) connectx_bring_down(hca_of(ibdev));
}

// Attach and detach differ only in the opcode: the queue pair's number goes in the entry and the
// group address in the block.
int mcast(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid, uint16_t opcode) {
  connectx_hca* h = hca_of(ibdev);
  uint8_t* e = connectx_cmd_prepare(h, 1, opcode, 0, 1, CONNECTX_NO_BLOCK, 32, 16);
  store_be32(e + 0x18, static_cast<uint32_t>(qp->qpn));
  memcpy(connectx_in_data(h, 1), gid->bytes, 16);
  return run(h, e, 1, CONNECTX_NO_BLOCK);
}

int connectx_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  if (!qp) return connectx_error(ZEFAULT);
  return mcast(ibdev, qp, gid, CONNECTX_ATTACH_MCG);
}

void connectx_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid) {
  if (qp) mcast(ibdev, qp, gid, CONNECTX_DETACH_MCG);
}

int connectx_set_port_info(ib_device*, ib_mad*) { return 0; }

// Prepares but does not send. Block 1 serves for input and for output, so each answer must be
// copied out before the next query clears it.
uint8_t* port_query(connectx_hca* h, ib_device* ibdev, uint16_t opcode, uint16_t field_1e,
                    uint32_t out_len) {
  uint8_t* e = connectx_cmd_prepare(h, 1, opcode, 0, 1, 1, 16, out_len);
  e[0x19] = static_cast<uint8_t>(ibdev->port & 0xf);
  store_be16(e + 0x1e, field_1e);
  return e;
}

}  // namespace

// Refreshes the device by three queries in turn. Each answer is stored as it arrives, so an error
// from a later query leaves the earlier fields already updated. Without a command queue it returns
// ZENODEV.
int connectx_ib_update(ib_device* ibdev) {
  connectx_hca* h = hca_of(ibdev);
  if (!(h->flags & CONNECTX_UP) && !h->cmdq) return connectx_error(ZENODEV);
  uint8_t* e = port_query(h, ibdev, CONNECTX_QUERY_PORT, 0, 224);
  int rc = run(h, e, 1, 1);
  if (rc) return rc;
  const uint8_t* d = connectx_out_data(h, 1);
  memcpy(ibdev->node_guid, d + 0x38, 8);
  ibdev->lid = load_be16(d + 0x60);
  ibdev->sm_lid = load_be16(d + 0x64);
  ibdev->sm_sl = d[0x66] & 0x0f;
  ibdev->port_state = d[0x23] & 0x0f;
  e = port_query(h, ibdev, CONNECTX_QUERY_GID, 0, 32);
  if ((rc = run(h, e, 1, 1))) return rc;
  memcpy(ibdev->gid.bytes, connectx_out_data(h, 1), 16);
  uint16_t s = 0;
  memcpy(&s, h->caps + 0x32, 2);  // in the processor's byte order
  // The remainder keeps the shift below 32. When s is 0 the length is 16 + 4 * 128 = 528, just
  // what one block can take; larger tables are cut to that.
  uint32_t len = (16 + 4 * (1u << ((7 + s) % 32))) & 0xffff;
  // The answer has one mailbox block to land in.
  if (len > 16 + CONNECTX_MBOX_DATA) len = 16 + CONNECTX_MBOX_DATA;
  e = port_query(h, ibdev, CONNECTX_QUERY_PKEY, 0xffff, len);
  return run(h, e, 1, 1);
}

constinit const ib_device_operations connectx_ib_operations = {
    connectx_create_cq,     connectx_destroy_cq,    connectx_create_qp,
    connectx_modify_qp,     connectx_destroy_qp,    connectx_post_send,
    connectx_post_recv,     connectx_poll_cq,       connectx_poll_eq,
    connectx_ib_open,       connectx_ib_close,      connectx_mcast_attach,
    connectx_mcast_detach,  connectx_set_port_info, connectx_set_port_info,
};

}  // namespace zuvo
