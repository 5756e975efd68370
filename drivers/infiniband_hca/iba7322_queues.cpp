// IBA7322 receive contexts and queue pairs: six contexts, port 1 owning 0,
// 2 and 4 and port 2 owning 1, 3 and 5 (a queue pair numbered by its
// context with bit 0 cleared); the subnet management queue pair of each
// port sends through that port's VL 15 buffer, every other one through the
// common pool.
#include "core/malloc.h"
#include "drivers/infiniband_hca/iba7322.h"

namespace zuvo {

namespace {

constexpr uint64_t CONTROL_VL15 = 1ull << 63;
constexpr unsigned int CONTROL_PORT_SHIFT = 58;
constexpr unsigned int RCV_ENABLE_SHIFT = 20;

iba7322* of(ib_device* ibdev) { return static_cast<iba7322*>(ibdev->drv_priv); }

// Reverses the numbering done in iba7322_create_qp: queue pair 2 on port 2 gives 2 + 2 - 1 =
// context 3.
unsigned int ctx_of(ib_device* ibdev, ib_queue_pair* qp) {
  return static_cast<unsigned int>(qp->qpn + ibdev->port - 1);
}

// A context has two enable bits, one in its port's register and one in the common register:
// context 3 uses bit 3 of the first and bit 23 of the second. Both registers are read, changed and
// written back, so the bits of other contexts keep their values.
void receive_enable(iba_hca* hca, ib_device* ibdev, unsigned int ctx, bool on) {
  uint32_t port_reg = iba7322_port_reg(IBA7322_PORT_RCV_CONTROL, ibdev->port);
  uint64_t v = iba_read(hca, port_reg);
  iba_write(hca, port_reg, on ? (v | 1ull << ctx) : (v & ~(1ull << ctx)));
  uint64_t bit = 1ull << ((ctx + RCV_ENABLE_SHIFT) % 64);
  v = iba_read(hca, IBA7322_RCV_CONTROL);
  iba_write(hca, IBA7322_RCV_CONTROL, on ? (v | bit) : (v & ~bit));
  mb();
}

uint64_t control_bits(ib_device* ibdev, ib_queue_pair* qp) {
  return (qp->type == IB_QPT_SMI ? CONTROL_VL15 : 0) |
         uint64_t{ibdev->port - 1} << CONTROL_PORT_SHIFT;
}

// The context is closed before it is marked free, so it cannot be handed out again while still
// enabled.
void release_context(ib_device* ibdev, unsigned int ctx) {
  iba7322* hca = of(ibdev);
  iba_context_close(&hca->core, ibdev, &hca->recv[ctx]);
  hca->used[ctx] = 0;
}

}  // namespace

constinit const iba_chip iba7322_chip = {
    IBA7322_MODULE, IBA7322_RCV_HDR_ADDR, IBA7322_RCV_TAIL_ADDR, 0x8000, receive_enable, control_bits,
};

void iba7322_contexts_init(iba7322* hca) {
  uint32_t base = static_cast<uint32_t>(iba_read(&hca->core, IBA7322_EAGER_BASE));
  for (unsigned int ctx = 0; ctx < IBA7322_CONTEXTS; ctx++) {
    iba_recv_context* rc = &hca->recv[ctx];
    rc->ctx = ctx;
    rc->eager_entries = ctx < 2 ? 1024 : 4096;
    // The arrays lie end to end at 8 bytes per entry: 1024 entries take 0x2000 bytes and 4096 take
    // 0x8000, so context 3 starts at base + 0xc000.
    rc->eager_array = base + (ctx == 0 ? 0 : ctx == 1 ? 0x2000 : 0x4000 + (ctx - 2) * 0x8000);
  }
}

int iba7322_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7322* hca = of(ibdev);
  if (int trc = iba_check_qp_type(ibdev, qp)) return trc;
  // Stepping by two stays on the port's own contexts: port 2 tries 1, 3 and 5, then fails with
  // ENOENT.
  unsigned int ctx = ibdev->port - 1;
  while (ctx < IBA7322_CONTEXTS && hca->used[ctx]) ctx += 2;
  if (ctx >= IBA7322_CONTEXTS) return iba7322_err(ZENOENT);
  hca->used[ctx] = 1;
  qp->qpn = ctx & ~1u;

  iba_send_queue* sq = &hca->sendq[ctx];
  qp->send.drv_priv = sq;
  sq->prod = sq->cons = 0;
  // The port number doubles as the index of that port's VL 15 pool.
  sq->pool = &hca->pools[qp->type == IB_QPT_SMI ? ibdev->port : IBA7322_POOL_COMMON];
  int rc = iba_context_open(&hca->core, ibdev, qp, &hca->recv[ctx]);
  if (!rc) {
    // A queue without send entries still asks for one token, so the size is never zero.
    sq->tokens = static_cast<uint16_t*>(
        heap_zalloc(sizeof(uint16_t) * (qp->send.num_wqes ? qp->send.num_wqes : 1)));
    if (!sq->tokens) rc = iba7322_err(ZENOMEM);
  }
  // This also serves a failed open, because closing skips a null header queue.
  if (rc) release_context(ibdev, ctx);
  return rc;
}

void iba7322_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
  iba7322* hca = of(ibdev);
  unsigned int ctx = ctx_of(ibdev, qp);
  heap_free(hca->sendq[ctx].tokens);
  hca->sendq[ctx].tokens = nullptr;
  release_context(ibdev, ctx);
}

}  // namespace zuvo
