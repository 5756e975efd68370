// IBA7220/IBA7322 receive contexts, PIO send buffers and queue operations.
#include "drivers/infiniband_hca/iba_queues.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "infiniband/ib_packet.h"

namespace zuvo {

namespace {

constexpr uint32_t CTX_STRIDE = 0x10000;
constexpr uint64_t HEAD_VALID = 1ull << 32;
constexpr uint64_t EAGER_VALID = 1ull << 37;
constexpr uint64_t EAGER_ADDR_MASK = (1ull << 37) - 1;
constexpr size_t TAIL_OFFSET = IBA_HDRQ_LEN;  // tail word placed after the entries
// The extra 64 bytes hold the tail word, so one mapping covers both the entries and the tail.
constexpr size_t HDRQ_ALLOC = IBA_HDRQ_LEN + 64;
constexpr size_t CONTROL_LEN = 8;

// Context 2's header head, for example, is at 0x200000 + 0x20000 + 0x08 = 0x220008.
uint32_t ctx_reg(unsigned int ctx, uint32_t reg) {
  return IBA_CONTEXT_REGS + CTX_STRIDE * ctx + reg;
}

// Busy and generation bits of a send buffer in the availability block.
unsigned int send_avail(iba_hca* hca, unsigned int buf) {
  // Each 64-bit word covers 32 buffers with two bits each: buffer 37 is in word 1, bits 10 and 11.
  // The adapter updates the block in memory, hence the atomic load.
  uint64_t word = __atomic_load_n(&hca->send_avail[buf / 32], __ATOMIC_ACQUIRE);
  return static_cast<unsigned int>(word >> (2 * (buf % 32))) & 3;
}

void write_eager(iba_hca* hca, iba_recv_context* rc, uint32_t index, uint64_t value) {
  iba_write(hca, rc->eager_array + 8 * index, value);
}

// Copies `len` bytes into the send buffer at `at` as 32-bit words.
size_t copy_words(uint8_t* buf, size_t at, const uint8_t* data, size_t len) {
  // A short last word is padded with zeros, and the returned offset counts whole words: 6 bytes
  // advance it by 8. Data that another copy is to follow without a gap must therefore be a
  // multiple of 4 long.
  for (size_t i = 0; i < len; i += 4, at += 4) {
    uint32_t w = 0;
    memcpy(&w, data + i, len - i < 4 ? len - i : 4);
    writel(w, buf + at);
  }
  return at;
}

}  // namespace

void iba_pool_init(iba_send_pool* pool, uint32_t base, uint32_t size, uint16_t first,
                   uint16_t count) {
  pool->base = base;
  pool->size = size;
  pool->first = first;
  pool->count = count;
  // Both counters run freely and are reduced modulo count on use; taken - returned is the number
  // of buffers in flight. A power-of-two count keeps the ring position right when they wrap at 32
  // bits.
  pool->returned = pool->taken = 0;
  for (uint16_t i = 0; i < count; i++) pool->free[i] = static_cast<uint16_t>(first + i);
}

int iba_send_avail_alloc(iba_hca* hca, size_t len) {
  hca->send_avail = static_cast<uint64_t*>(dma_alloc(&hca->pci->dma, &hca->send_avail_map, len, 64));
  if (!hca->send_avail) return iba_err(hca, ZENOMEM);
  memset(hca->send_avail, 0, len);
  iba_write(hca, IBA_SEND_AVAIL_ADDR, dma_address(&hca->send_avail_map, hca->send_avail));
  return 0;
}

// Does nothing for a block that was not allocated. No register is written here, so the adapter
// must have stopped updating the block beforehand.
void iba_send_avail_free(iba_hca* hca, size_t len) {
  if (hca->send_avail) dma_free(&hca->send_avail_map, hca->send_avail, len);
  hca->send_avail = nullptr;
}

// The context number and eager array fields of rc must already be set. Reception is enabled last,
// once the adapter has the addresses of the header queue and tail word.
int iba_context_open(iba_hca* hca, ib_device* ibdev, ib_queue_pair* qp, iba_recv_context* rc) {
  qp->recv.drv_priv = rc;
  rc->head = rc->eager_prod = rc->eager_cons = 0;
  rc->hdrq = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &rc->hdrq_map, HDRQ_ALLOC, 64));
  if (!rc->hdrq) return iba_err(hca, ZENOMEM);
  memset(rc->hdrq, 0, HDRQ_ALLOC);
  rc->tail = reinterpret_cast<volatile uint32_t*>(rc->hdrq + TAIL_OFFSET);
  unsigned int ctx = rc->ctx;
  iba_write(hca, hca->chip->hdr_addr_reg + 8 * ctx, dma_address(&rc->hdrq_map, rc->hdrq) & ~3ull);
  iba_write(hca, hca->chip->tail_addr_reg + 8 * ctx,
            dma_address(&rc->hdrq_map, rc->hdrq + TAIL_OFFSET));
  iba_write(hca, ctx_reg(ctx, IBA_CTX_HDR_HEAD), HEAD_VALID);
  // This register runs one ahead of eager_prod, as in iba_post_recv: 1 stands for an empty ring
  // with eager_prod 0.
  iba_write(hca, ctx_reg(ctx, IBA_CTX_EAGER_HEAD), 1);
  hca->chip->receive_enable(hca, ibdev, ctx, true);
  return 0;
}

// Reception is switched off before the header queue is freed, or the adapter could still write
// into released memory. A context whose open failed has a null queue and is accepted.
void iba_context_close(iba_hca* hca, ib_device* ibdev, iba_recv_context* rc) {
  hca->chip->receive_enable(hca, ibdev, rc->ctx, false);
  mb();
  if (rc->hdrq) dma_free(&rc->hdrq_map, rc->hdrq, HDRQ_ALLOC);
  rc->hdrq = nullptr;
  rc->tail = nullptr;
}

int iba_check_qp_type(ib_device* ibdev, const ib_queue_pair* qp) {
  if (qp->type == IB_QPT_SMI || qp->type == IB_QPT_GSI || qp->type == IB_QPT_UD) return 0;
  return iba_err(iba_of(ibdev), ZENOTSUP);
}

// Numbers start at 1 and come from one counter shared by all devices.
int iba_create_cq(ib_device*, ib_completion_queue* cq) {
  static uint64_t counter;
  cq->cqn = ++counter;
  return 0;
}

void iba_destroy_cq(ib_device*, ib_completion_queue*) {}

int iba_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

int iba_mcast_attach(ib_device*, ib_queue_pair*, const ib_gid*) { return 0; }
void iba_mcast_detach(ib_device*, ib_queue_pair*, const ib_gid*) {}
int iba_set_pkey_table(ib_device*, ib_mad*) { return 0; }

int iba_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, io_buffer* iobuf) {
  iba_hca* hca = iba_of(ibdev);
  auto* sq = static_cast<iba_send_queue*>(qp->send.drv_priv);
  iba_send_pool* pool = sq->pool;
  size_t payload = io_buffer_length(iobuf);
  // The packet must fit its send buffer, or it would spill into the next one.
  if (CONTROL_LEN + IB_MAX_HEADER_LEN + payload > pool->size) return iba_err(hca, ZEINVAL);
  // The unsigned difference stays right across a wrap: with 8 buffers, taken 10 and returned 2
  // mean the pool is exhausted.
  if (pool->taken - pool->returned >= pool->count) return iba_err(hca, ZENOBUFS);
  uint16_t gen = hca->chip->token_gen;
  // Flips the generation bit at each use of a buffer, so poll_send can tell this use from the
  // previous one: with generation bit 0x8000, token 0x0005 goes out as 0x8005 and next time as
  // 0x0005.
  uint16_t token = pool->free[pool->taken++ % pool->count] ^ gen;
  uint32_t slot = sq->prod;
  // The slot is not checked for being in use; the caller must keep no more than num_wqes sends
  // outstanding.
  sq->tokens[slot] = token;
  qp->send.iobufs[slot] = iobuf;

  uint8_t headers[IB_MAX_HEADER_LEN + 4];
  io_buffer hdr{};
  hdr.head = headers;
  hdr.end = headers + sizeof(headers);
  // Starts empty at the end of the array, leaving all the room in front for headers to be
  // prepended.
  hdr.data = hdr.tail = hdr.end;
  ib_build_ud_headers(ibdev, &hdr, qp, payload, dest);
  size_t hdr_len = io_buffer_length(&hdr);

  // The address counts from the pool's first buffer, whereas send_avail takes the number
  // unreduced.
  uint32_t buf_no = static_cast<uint16_t>(token & ~gen);
  uint8_t* buf = hca->regs + pool->base + (buf_no - pool->first) * pool->size;
  // The length is in 32-bit words, rounded up, control word included, less one: 28 header and 256
  // payload bytes give 295 / 4 - 1 = 72.
  uint64_t control = ((hdr_len + payload + CONTROL_LEN + 3) / 4 - 1) |
                     hca->chip->control_bits(ibdev, qp);
  writeq(control, buf);
  size_t at = copy_words(buf, CONTROL_LEN, hdr.data, hdr_len);
  copy_words(buf, at, iobuf->data, payload);
  sq->prod = (sq->prod + 1) % qp->send.num_wqes;
  return 0;
}

int iba_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
  iba_hca* hca = iba_of(ibdev);
  auto* rc = static_cast<iba_recv_context*>(qp->recv.drv_priv);
  // The eager entry carries the address in units of 2048 bytes and no length, so the buffer must
  // be aligned to that size and offer exactly that much room.
  if ((reinterpret_cast<uintptr_t>(iobuf->data) & (IBA_EAGER_SIZE - 1)) ||
      io_buffer_tailroom(iobuf) != IBA_EAGER_SIZE)
    return iba_err(hca, ZEINVAL);
  if (!iobuf->map.dma) {
    int mrc = dma_map(&hca->pci->dma, &iobuf->map, iobuf->data, IBA_EAGER_SIZE, DMA_RX);
    if (mrc) return mrc;
  }
  // For slots to stay distinct when the eager index wraps, num_wqes must divide eager_entries.
  qp->recv.iobufs[rc->eager_prod % qp->recv.num_wqes] = iobuf;
  uint64_t addr = dma_address(&iobuf->map, iobuf->data);
  // The entry is written before the head register moves past it. An address of 0x12345000 is
  // stored as 0x2468a plus the valid bit.
  write_eager(hca, rc, rc->eager_prod, ((addr / IBA_EAGER_SIZE) & EAGER_ADDR_MASK) | EAGER_VALID);
  rc->eager_prod = (rc->eager_prod + 1) % rc->eager_entries;
  iba_write(hca, ctx_reg(rc->ctx, IBA_CTX_EAGER_HEAD), (rc->eager_prod + 1) % rc->eager_entries);
  return 0;
}

namespace {

void poll_send(ib_device* ibdev, ib_queue_pair* qp) {
  iba_hca* hca = iba_of(ibdev);
  auto* sq = static_cast<iba_send_queue*>(qp->send.drv_priv);
  uint16_t gen = hca->chip->token_gen;
  while (qp->send.fill) {
    uint16_t token = sq->tokens[sq->cons];
    unsigned int buf = static_cast<uint16_t>(token & ~gen);
    unsigned int avail = send_avail(hca, buf);
    // A send is finished when its busy bit is clear and the generation bit matches its token. The
    // loop stops at the first unfinished one, so sends complete in posting order.
    if ((avail & 2) || (avail & 1) != ((token & gen) ? 1u : 0u)) break;
    io_buffer* iobuf = qp->send.iobufs[sq->cons];
    // Cleared before the completion call, because a handler that posts again on a full ring would
    // reuse this very slot.
    qp->send.iobufs[sq->cons] = nullptr;
    ib_send_completed(ibdev, qp, iobuf, 0);
    // The token goes back with its generation bit, which the next post flips.
    sq->pool->free[sq->pool->returned++ % sq->pool->count] = token;
    sq->cons = (sq->cons + 1) % qp->send.num_wqes;
  }
}

void complete_packet(ib_device* ibdev, ib_queue_pair* qp, iba_recv_context* rc,
                     const uint8_t* entry) {
  iba_hca* hca = iba_of(ibdev);
  uint64_t flags = load_le64(entry + IBA_RCV_FLAGS_OFFSET);
  uint32_t eager = static_cast<uint32_t>(flags >> 16) & 0xfff;
  bool in_eager = flags & (1ull << 31);
  // The headers end where the flags begin: a field of 17 means 68 bytes, starting at offset 88 -
  // 68 = 20. The field can reach 2047 words, so the length is checked before the copy.
  size_t hdr_len = 4 * ((flags >> 36) & 0x7ff);
  bool bad = (flags >> 55) != 0;

  ib_address_vector dest{}, source{};
  ib_queue_pair* target = qp;
  size_t payload = 0;
  if (hdr_len > IBA_RCV_FLAGS_OFFSET) {
    bad = true;  // headers said to start before the entry
  } else {
    uint8_t copy[IBA_RCV_FLAGS_OFFSET];
    memcpy(copy, entry + IBA_RCV_FLAGS_OFFSET - hdr_len, hdr_len);
    io_buffer hdr{};
    hdr.head = hdr.data = copy;
    hdr.tail = hdr.end = copy + hdr_len;
    ib_queue_pair* found = nullptr;
    // Only queue pair 0 asks for the destination queue pair, as its context also takes packets
    // meant for others. If none is found, the packet is completed on qp.
    int prc = ib_parse_ud_headers(ibdev, &hdr, qp->qpn == 0 ? &found : nullptr, &payload, &dest,
                                  &source);
    if (prc) bad = true;
    else if (qp->qpn == 0) target = found;
  }
  // Only the management queue pairs share buffers: another queue pair's
  // handler may rely on room its own buffers have (IPoIB writes a link
  // header in front of the data).
  if (target && target != qp && target->type != IB_QPT_SMI && target->type != IB_QPT_GSI)
    bad = true;
  // Without this the loop below would never meet the index and would cancel every posted buffer. A
  // 1024-entry context can be given an index up to 4095.
  if (eager >= rc->eager_entries) {  // no such entry: fail only the oldest buffer
    eager = rc->eager_cons;
    bad = true;
  }
  if (bad || !target) target = qp;

  // Buffers are consumed oldest first up to the reported one: with eager_cons 4 and index 6,
  // entries 4 and 5 are cancelled and 6 gets the packet. Each entry is invalidated and passed over
  // before its completion call, so a handler may post new buffers.
  while (rc->eager_cons != rc->eager_prod) {
    uint32_t index = rc->eager_cons;
    uint32_t slot = index % qp->recv.num_wqes;
    io_buffer* iobuf = qp->recv.iobufs[slot];
    qp->recv.iobufs[slot] = nullptr;
    write_eager(hca, rc, index, 0);
    rc->eager_cons = (rc->eager_cons + 1) % rc->eager_entries;
    if (index != eager) {
      if (iobuf) ib_receive_completed(ibdev, qp, nullptr, nullptr, iobuf, iba_err(hca, ZECANCELED));
      continue;
    }
    if (!iobuf) break;
    int status;
    // The payload length comes from the packet's headers, so it is checked against the buffer
    // before the data is extended.
    if (io_buffer_tailroom(iobuf) < payload) {
      status = iba_err(hca, ZEPROTO);
    } else {
      io_buffer_put(iobuf, payload);
      status = bad ? iba_err(hca, ZEIO) : in_eager ? 0 : iba_err(hca, ZECANCELED);
    }
    // The buffer was counted on qp when posted; its count moves along to the queue pair that gets
    // the completion.
    if (target != qp) {
      qp->recv.fill--;
      target->recv.fill++;
    }
    ib_receive_completed(ibdev, target, &dest, &source, iobuf, status);
    break;
  }
}

void poll_recv(ib_device* ibdev, ib_queue_pair* qp) {
  iba_hca* hca = iba_of(ibdev);
  auto* rc = static_cast<iba_recv_context*>(qp->recv.drv_priv);
  bool moved = false;
  while (true) {
    // The tail counts 4-byte units: 48 is byte 192, the start of the third entry. The acquire load
    // keeps the entry reads after it.
    uint32_t tail = __atomic_load_n(rc->tail, __ATOMIC_ACQUIRE) * 4;
    if (tail >= IBA_HDRQ_LEN || tail % IBA_HDRQ_ENTRY) break;  // not a valid position
    if (rc->head == tail) break;
    complete_packet(ibdev, qp, rc, rc->hdrq + rc->head);
    rc->head = static_cast<uint32_t>((rc->head + IBA_HDRQ_ENTRY) % IBA_HDRQ_LEN);
    moved = true;
  }
  // The head is written once after the loop, in 4-byte units, so the adapter gets the entries back
  // only when they have all been handled.
  if (moved) iba_write(hca, ctx_reg(rc->ctx, IBA_CTX_HDR_HEAD), rc->head / 4 | HEAD_VALID);
}

}  // namespace

void iba_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (wq->is_send) poll_send(ibdev, wq->qp);
    else poll_recv(ibdev, wq->qp);
  }
}

}  // namespace zuvo
