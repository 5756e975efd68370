// IBA7220 receive contexts and queue pairs: five contexts, a queue pair's
// number twice its context, and one pool of 32 send buffers of which the
// queue pairs together are promised at most 32 entries.
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/infiniband_hca/iba7220.h"

namespace zuvo {

namespace {

// Ties each queue pair to one of five receive contexts and supplies the chip record through which
// the shared queue code reaches this hardware. Probe calls iba7220_contexts_init once; after that,
// create claims a context and destroy gives it back. The used flags and the promised count in the
// iba7220 record are the shared bookkeeping, and both must balance over each create and destroy
// pair.
constexpr uint64_t CONTROL_VL15 = 1ull << 63;

iba7220* of(ib_device* ibdev) { return static_cast<iba7220*>(ibdev->drv_priv); }

// Undoes the numbering of create_qp: number 6 gives context 3.
unsigned int ctx_of(ib_queue_pair* qp) { return static_cast<unsigned int>(qp->qpn / 2); }

// A context owns two bits, 17 apart: context 4 has bits 4 and 21. The barrier orders the register
// write before the caller's next accesses.
void receive_enable(iba_hca* hca, ib_device*, unsigned int ctx, bool on) {
  uint64_t bits = 1ull << ctx | 1ull << ((ctx + 17) % 64);
  uint64_t v = iba_read(hca, IBA7220_RCV_CONTROL);
  iba_write(hca, IBA7220_RCV_CONTROL, on ? (v | bits) : (v & ~bits));
  mb();
}

uint64_t control_bits(ib_device*, ib_queue_pair*) { return CONTROL_VL15; }

// The context is closed before its flag drops, so it cannot be claimed while still open.
void release_context(ib_device* ibdev, unsigned int ctx) {
  iba7220* hca = of(ibdev);
  iba_context_close(&hca->core, ibdev, &hca->recv[ctx]);
  hca->used[ctx] = 0;
}

}  // namespace

constinit const iba_chip iba7220_chip = {
    IBA7220_MODULE, IBA7220_RCV_HDR_ADDR, IBA7220_RCV_TAIL_ADDR, 0x80, receive_enable, control_bits,
};

void iba7220_contexts_init(iba7220* hca) {
  uint32_t base = static_cast<uint32_t>(iba7220_read(hca, IBA7220_EAGER_BASE));
  for (unsigned int ctx = 0; ctx < IBA7220_CONTEXTS; ctx++) {
    iba_recv_context* rc = &hca->recv[ctx];
    rc->ctx = ctx;
    rc->eager_entries = ctx == 0 ? 2048 : 4096;
    // The stride matches eight bytes per entry: 2048 entries fill 0x4000, so context 1 starts
    // there, and context 2 follows 4096 entries later at 0xc000.
    rc->eager_array = base + (ctx == 0 ? 0 : 0x4000 + (ctx - 1) * 0x8000);
    hca->sendq[ctx].pool = &hca->send_pool;
  }
}

int iba7220_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  if (int trc = iba_check_qp_type(ibdev, qp)) return trc;
  // Takes the lowest free context; reaching 5 means none is left.
  unsigned int ctx = 0;
  while (ctx < IBA7220_CONTEXTS && hca->used[ctx]) ctx++;
  if (ctx == IBA7220_CONTEXTS) return iba7220_err(ZENOENT);
  hca->used[ctx] = 1;
  qp->qpn = 2 * ctx;

  iba_send_queue* sq = &hca->sendq[ctx];
  qp->send.drv_priv = sq;
  // The slot may have served an earlier queue pair, so its counters start over.
  sq->prod = sq->cons = 0;
  int rc = iba_context_open(&hca->core, ibdev, qp, &hca->recv[ctx]);
  // With 24 entries promised, a request for 8 passes and one for 9 fails.
  if (!rc && hca->promised + qp->send.num_wqes > IBA7220_SEND_BUFS) rc = iba7220_err(ZENOBUFS);
  if (!rc) {
    // A queue with no entries still gets one token, which avoids a zero-byte allocation.
    sq->tokens = static_cast<uint16_t*>(
        heap_zalloc(sizeof(uint16_t) * (qp->send.num_wqes ? qp->send.num_wqes : 1)));
    if (!sq->tokens) rc = iba7220_err(ZENOBUFS);
  }
  if (rc) {
    // Also runs when iba_context_open itself failed. The promised count has not been raised yet
    // and needs no undoing.
    release_context(ibdev, ctx);
    return rc;
  }
  hca->promised += qp->send.num_wqes;
  return 0;
}

void iba7220_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7220* hca = of(ibdev);
  unsigned int ctx = ctx_of(qp);
  iba_send_queue* sq = &hca->sendq[ctx];
  heap_free(sq->tokens);
  sq->tokens = nullptr;
  // num_wqes must still be the value create_qp added, or the count drifts.
  hca->promised -= qp->send.num_wqes;
  release_context(ibdev, ctx);
}

}  // namespace zuvo
