// IBA7220 receive contexts, PIO send buffers and the queue operations: whole
// packets go out through send buffers in the register window and come back
// as a header entry per packet plus the payload in an eager buffer.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/infiniband_hca/iba7220.h"
#include "infiniband/ib_packet.h"

namespace zuvo {

namespace {

constexpr uint32_t CTX_STRIDE = 0x10000;
constexpr uint64_t HEAD_VALID = 1ull << 32;
constexpr uint64_t EAGER_VALID = 1ull << 37;
constexpr uint64_t EAGER_ADDR_MASK = (1ull << 37) - 1;
constexpr uint64_t CONTROL_VL15 = 1ull << 63;
constexpr uint8_t TOKEN_GEN = 0x80;
constexpr size_t TAIL_OFFSET = IBA7220_HDRQ_LEN;  // tail word placed after the entries
constexpr size_t HDRQ_ALLOC = IBA7220_HDRQ_LEN + 64;

iba7220* of(ib_device* ibdev) { return static_cast<iba7220*>(ibdev->drv_priv); }

uint32_t ctx_reg(unsigned int ctx, uint32_t reg) {
  return IBA7220_CONTEXT_REGS + CTX_STRIDE * ctx + reg;
}

unsigned int ctx_of(ib_queue_pair* qp) { return static_cast<unsigned int>(qp->qpn / 2); }

void set_receive_enable(iba7220* hca, unsigned int ctx, bool on) {
  uint64_t bits = 1ull << ctx | 1ull << ((ctx + 17) % 64);
  uint64_t v = iba7220_read(hca, IBA7220_RCV_CONTROL);
  iba7220_write(hca, IBA7220_RCV_CONTROL, on ? (v | bits) : (v & ~bits));
  mb();
}

void release_context(iba7220* hca, unsigned int ctx) {
  set_receive_enable(hca, ctx, false);
  iba7220_recv_context* rc = &hca->recv[ctx];
  if (rc->hdrq) dma_free(&rc->hdrq_map, rc->hdrq, HDRQ_ALLOC);
  rc->hdrq = nullptr;
  rc->tail = nullptr;
  hca->used[ctx] = 0;
}

// Busy and generation bits of a send buffer in the availability block.
unsigned int send_avail(iba7220* hca, unsigned int buf) {
  uint64_t word = __atomic_load_n(&hca->send_avail[buf / 32], __ATOMIC_ACQUIRE);
  return static_cast<unsigned int>(word >> (2 * (buf % 32))) & 3;
}

void write_eager(iba7220* hca, iba7220_recv_context* rc, uint32_t index, uint64_t value) {
  iba7220_write(hca, rc->eager_array + 8 * index, value);
}

}  // namespace

void iba7220_contexts_init(iba7220* hca) {
  uint32_t base = static_cast<uint32_t>(iba7220_read(hca, IBA7220_EAGER_BASE));
  for (unsigned int ctx = 0; ctx < IBA7220_CONTEXTS; ctx++) {
    iba7220_recv_context* rc = &hca->recv[ctx];
    rc->eager_entries = ctx == 0 ? 2048 : 4096;
    rc->eager_array = base + (ctx == 0 ? 0 : 0x4000 + (ctx - 1) * 0x8000);
  }
}

int iba7220_create_cq(ib_device*, ib_completion_queue* cq) {
  static uint64_t counter;
  cq->cqn = ++counter;
  return 0;
}

void iba7220_destroy_cq(ib_device*, ib_completion_queue*) {}

int iba7220_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  unsigned int ctx = 0;
  while (ctx < IBA7220_CONTEXTS && hca->used[ctx]) ctx++;
  if (ctx == IBA7220_CONTEXTS) return iba7220_err(ZENOENT);
  hca->used[ctx] = 1;
  qp->qpn = 2 * ctx;

  iba7220_send_queue* sq = &hca->sendq[ctx];
  iba7220_recv_context* rc = &hca->recv[ctx];
  qp->send.drv_priv = sq;
  qp->recv.drv_priv = rc;
  sq->prod = sq->cons = 0;
  rc->head = rc->eager_prod = rc->eager_cons = 0;

  rc->hdrq = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &rc->hdrq_map, HDRQ_ALLOC, 64));
  if (!rc->hdrq) {
    release_context(hca, ctx);
    return iba7220_err(ZENOMEM);
  }
  memset(rc->hdrq, 0, HDRQ_ALLOC);
  rc->tail = reinterpret_cast<volatile uint32_t*>(rc->hdrq + TAIL_OFFSET);
  iba7220_write(hca, IBA7220_RCV_HDR_ADDR + 8 * ctx, dma_address(&rc->hdrq_map, rc->hdrq) & ~3ull);
  iba7220_write(hca, IBA7220_RCV_TAIL_ADDR + 8 * ctx,
                dma_address(&rc->hdrq_map, rc->hdrq + TAIL_OFFSET));
  iba7220_write(hca, ctx_reg(ctx, IBA7220_CTX_HDR_HEAD), HEAD_VALID);
  iba7220_write(hca, ctx_reg(ctx, IBA7220_CTX_EAGER_HEAD), 1);
  set_receive_enable(hca, ctx, true);

  if (hca->promised + qp->send.num_wqes > IBA7220_SEND_BUFS) {
    release_context(hca, ctx);
    return iba7220_err(ZENOBUFS);
  }
  sq->tokens = static_cast<uint8_t*>(heap_zalloc(qp->send.num_wqes ? qp->send.num_wqes : 1));
  if (!sq->tokens) {
    release_context(hca, ctx);
    return iba7220_err(ZENOBUFS);
  }
  hca->promised += qp->send.num_wqes;
  return 0;
}

int iba7220_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

void iba7220_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  unsigned int ctx = ctx_of(qp);
  iba7220_send_queue* sq = &hca->sendq[ctx];
  heap_free(sq->tokens);
  sq->tokens = nullptr;
  hca->promised -= qp->send.num_wqes;
  release_context(hca, ctx);
}

int iba7220_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest,
                      io_buffer* iobuf) {
  iba7220* hca = of(ibdev);
  iba7220_send_queue* sq = static_cast<iba7220_send_queue*>(qp->send.drv_priv);
  size_t payload = io_buffer_length(iobuf);
  // The packet must fit its send buffer, or it would spill into the next one.
  if (8 + IB_MAX_HEADER_LEN + payload > IBA7220_SEND_BUF_SIZE) return iba7220_err(ZEINVAL);
  uint8_t token = hca->send_free[hca->free_cons++ % IBA7220_SEND_BUFS];
  token ^= TOKEN_GEN;
  uint32_t slot = sq->prod;
  sq->tokens[slot] = token;
  qp->send.iobufs[slot] = iobuf;

  uint8_t headers[IB_MAX_HEADER_LEN + 4];
  io_buffer hdr{};
  hdr.head = headers;
  hdr.end = headers + sizeof(headers);
  hdr.data = hdr.tail = hdr.end;
  ib_build_ud_headers(ibdev, &hdr, qp, payload, dest);
  size_t hdr_len = io_buffer_length(&hdr);

  uint8_t* buf = hca->regs + hca->send_buf_base + (token & ~TOKEN_GEN) * IBA7220_SEND_BUF_SIZE;
  uint64_t control = ((hdr_len + payload + 8 + 3) / 4 - 1) | CONTROL_VL15;
  writeq(control, buf);
  size_t at = 8;
  for (size_t i = 0; i < hdr_len; i += 4, at += 4) {
    uint32_t w = 0;
    memcpy(&w, hdr.data + i, hdr_len - i < 4 ? hdr_len - i : 4);
    writel(w, buf + at);
  }
  for (size_t i = 0; i < payload; i += 4, at += 4) {
    uint32_t w = 0;
    memcpy(&w, iobuf->data + i, payload - i < 4 ? payload - i : 4);
    writel(w, buf + at);
  }
  sq->prod = (sq->prod + 1) % qp->send.num_wqes;
  return 0;
}

int iba7220_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  iba7220* hca = of(ibdev);
  iba7220_recv_context* rc = static_cast<iba7220_recv_context*>(qp->recv.drv_priv);
  if ((reinterpret_cast<uintptr_t>(iobuf->data) & (IBA7220_EAGER_SIZE - 1)) ||
      io_buffer_tailroom(iobuf) != IBA7220_EAGER_SIZE)
    return iba7220_err(ZEINVAL);
  if (!iobuf->map.dma) {
    int rc2 = dma_map(&hca->pci->dma, &iobuf->map, iobuf->data, IBA7220_EAGER_SIZE, DMA_RX);
    if (rc2) return rc2;
  }
  qp->recv.iobufs[rc->eager_prod % qp->recv.num_wqes] = iobuf;
  uint64_t addr = dma_address(&iobuf->map, iobuf->data);
  write_eager(hca, rc, rc->eager_prod, ((addr / IBA7220_EAGER_SIZE) & EAGER_ADDR_MASK) | EAGER_VALID);
  rc->eager_prod = (rc->eager_prod + 1) % rc->eager_entries;
  iba7220_write(hca, ctx_reg(ctx_of(qp), IBA7220_CTX_EAGER_HEAD),
                (rc->eager_prod + 1) % rc->eager_entries);
  return 0;
}

namespace {

void poll_send(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  iba7220_send_queue* sq = static_cast<iba7220_send_queue*>(qp->send.drv_priv);
  while (qp->send.fill) {
    uint8_t token = sq->tokens[sq->cons];
    unsigned int buf = token & ~TOKEN_GEN;
    unsigned int avail = send_avail(hca, buf);
    if ((avail & 2) || (avail & 1) != ((token & TOKEN_GEN) ? 1u : 0u)) break;
    io_buffer* iobuf = qp->send.iobufs[sq->cons];
    qp->send.iobufs[sq->cons] = nullptr;
    ib_send_completed(ibdev, qp, iobuf, 0);
    hca->send_free[hca->free_prod++ % IBA7220_SEND_BUFS] = token;
    sq->cons = (sq->cons + 1) % qp->send.num_wqes;
  }
}

void complete_packet(ib_device* ibdev, ib_queue_pair* qp, iba7220_recv_context* rc,
                     const uint8_t* entry) {
  iba7220* hca = of(ibdev);
  uint64_t flags = load_le64(entry + IBA7220_RCV_FLAGS_OFFSET);
  uint32_t eager = static_cast<uint32_t>(flags >> 16) & 0xfff;
  bool in_eager = flags & (1ull << 31);
  size_t hdr_len = 4 * ((flags >> 36) & 0x7ff);
  bool bad = (flags >> 55) != 0;

  ib_address_vector dest{}, source{};
  ib_queue_pair* target = qp;
  size_t payload = 0;
  if (hdr_len > IBA7220_RCV_FLAGS_OFFSET) {
    bad = true;
  } else {
    uint8_t copy[IBA7220_RCV_FLAGS_OFFSET];
    memcpy(copy, entry + IBA7220_RCV_FLAGS_OFFSET - hdr_len, hdr_len);
    io_buffer hdr{};
    hdr.head = hdr.data = copy;
    hdr.tail = hdr.end = copy + hdr_len;
    ib_queue_pair* found = nullptr;
    int prc = ib_parse_ud_headers(ibdev, &hdr, qp->qpn == 0 ? &found : nullptr, &payload, &dest,
                                  &source);
    if (prc) bad = true;
    else if (qp->qpn == 0) target = found;
  }
  if (bad || !target) target = qp;
  if (eager >= rc->eager_entries) {  // no such entry: fail only the oldest buffer
    eager = rc->eager_cons;
    bad = true;
  }

  while (rc->eager_cons != rc->eager_prod) {
    uint32_t index = rc->eager_cons;
    uint32_t slot = index % qp->recv.num_wqes;
    io_buffer* iobuf = qp->recv.iobufs[slot];
    qp->recv.iobufs[slot] = nullptr;
    write_eager(hca, rc, index, 0);
    rc->eager_cons = (rc->eager_cons + 1) % rc->eager_entries;
    if (index != eager) {
      if (iobuf) ib_receive_completed(ibdev, qp, nullptr, nullptr, iobuf, iba7220_err(ZECANCELED));
      continue;
    }
    if (!iobuf) break;
    int status;
    if (io_buffer_tailroom(iobuf) < payload) {
      status = iba7220_err(ZEPROTO);
    } else {
      io_buffer_put(iobuf, payload);
      status = bad ? iba7220_err(ZEIO) : in_eager ? 0 : iba7220_err(ZECANCELED);
    }
    if (target != qp) {
      qp->recv.fill--;
      target->recv.fill++;
    }
    ib_receive_completed(ibdev, target, &dest, &source, iobuf, status);
    break;
  }
}

void poll_recv(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  iba7220_recv_context* rc = static_cast<iba7220_recv_context*>(qp->recv.drv_priv);
  bool moved = false;
  while (true) {
    uint32_t tail = __atomic_load_n(rc->tail, __ATOMIC_ACQUIRE) * 4;
    if (tail >= IBA7220_HDRQ_LEN || tail % IBA7220_HDRQ_ENTRY) break;  // not a valid position
    if (rc->head == tail) break;
    complete_packet(ibdev, qp, rc, rc->hdrq + rc->head);
    rc->head = static_cast<uint32_t>((rc->head + IBA7220_HDRQ_ENTRY) % IBA7220_HDRQ_LEN);
    moved = true;
  }
  if (moved)
    iba7220_write(hca, ctx_reg(ctx_of(qp), IBA7220_CTX_HDR_HEAD), rc->head / 4 | HEAD_VALID);
}

}  // namespace

void iba7220_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (wq->is_send) poll_send(ibdev, wq->qp);
    else poll_recv(ibdev, wq->qp);
  }
}

}  // namespace zuvo
