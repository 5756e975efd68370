// Receive contexts, PIO send buffers and the queue operations shared by the
// QLogic IBA7220 and IBA7322 adapters: whole software-built packets go out
// through send buffers in the register window and come back as a header
// entry per packet plus the payload in an eager buffer. Each chip's private
// record starts with an iba_hca, which the `ib_device`s' drv_priv points at.
#pragma once

#include "core/dma.h"
#include "core/errors.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "infiniband/ib_device.h"

namespace zuvo {

constexpr size_t IBA_HDRQ_ENTRY = 96;
constexpr size_t IBA_HDRQ_ENTRIES = 8;
constexpr size_t IBA_HDRQ_LEN = IBA_HDRQ_ENTRY * IBA_HDRQ_ENTRIES;
constexpr size_t IBA_RCV_FLAGS_OFFSET = 88;
constexpr size_t IBA_EAGER_SIZE = 2048;
constexpr uint32_t IBA_CONTEXT_REGS = 0x200000;  // + 0x10000 x context
constexpr uint32_t IBA_CTX_HDR_HEAD = 0x08;
constexpr uint32_t IBA_CTX_EAGER_HEAD = 0x18;
constexpr uint32_t IBA_SEND_AVAIL_ADDR = 0x1e0;
constexpr unsigned int IBA_POOL_MAX = 32;

// A pool of PIO send buffers: tokens `first` to `first + count - 1`, each
// naming buffer (token - first) at `base`, `size` bytes apart.
struct iba_send_pool {
  uint32_t base;
  uint32_t size;
  uint16_t first;
  uint16_t count;  // a power of two, at most IBA_POOL_MAX
  uint32_t returned, taken;
  uint16_t free[IBA_POOL_MAX];
};

struct iba_send_queue {
  uint16_t* tokens;  // token used by each send entry
  iba_send_pool* pool;
  uint32_t prod, cons;
};

struct iba_recv_context {
  uint8_t* hdrq;  // 8 entries of 96 bytes, then the tail word
  dma_mapping hdrq_map;
  volatile uint32_t* tail;  // written by the adapter, in 4-byte units
  uint32_t head;            // bytes
  uint32_t eager_array;     // register offset
  uint32_t eager_entries;
  uint32_t eager_prod, eager_cons;
  unsigned int ctx;
};

struct iba_hca;

// What differs between the chips in the shared operations.
struct iba_chip {
  uint32_t module;
  uint32_t hdr_addr_reg;   // + 8 x context
  uint32_t tail_addr_reg;  // + 8 x context
  uint16_t token_gen;      // generation bit of a token
  void (*receive_enable)(iba_hca* hca, ib_device* ibdev, unsigned int ctx, bool on);
  // Bits of the per-packet control word beyond the length.
  uint64_t (*control_bits)(ib_device* ibdev, ib_queue_pair* qp);
};

struct iba_hca {
  uint8_t* regs;
  pci_device* pci;
  const iba_chip* chip;
  uint64_t* send_avail;
  dma_mapping send_avail_map;
};

inline iba_hca* iba_of(ib_device* ibdev) { return static_cast<iba_hca*>(ibdev->drv_priv); }
inline int iba_err(const iba_hca* hca, uint32_t base) {
  return error(base, MC_DRIVER, hca->chip->module);
}
inline uint64_t iba_read(iba_hca* hca, uint32_t reg) { return readq(hca->regs + reg); }
inline void iba_write(iba_hca* hca, uint32_t reg, uint64_t v) { writeq(v, hca->regs + reg); }

void iba_pool_init(iba_send_pool* pool, uint32_t base, uint32_t size, uint16_t first,
                   uint16_t count);

// The send-availability block: allocated zeroed, its address given to the
// adapter (ENOMEM); freed.
int iba_send_avail_alloc(iba_hca* hca, size_t len);
void iba_send_avail_free(iba_hca* hca, size_t len);

// Opens receive context `ctx` for `qp` (header queue, tail word, heads,
// enable); ENOMEM leaves it closed. Closing disables it and frees the queue.
int iba_context_open(iba_hca* hca, ib_device* ibdev, ib_queue_pair* qp, iba_recv_context* rc);
void iba_context_close(iba_hca* hca, ib_device* ibdev, iba_recv_context* rc);

// The chips build every packet's headers in software as a datagram and do
// no transport processing, so only datagram and management queue pairs can
// work: a reliable-connection queue pair would accept a connection and then
// lose every send. Refused with ENOTSUP; 0 for the types that work.
int iba_check_qp_type(ib_device* ibdev, const ib_queue_pair* qp);

// Operation slots common to both chips.
int iba_create_cq(ib_device* ibdev, ib_completion_queue* cq);
void iba_destroy_cq(ib_device* ibdev, ib_completion_queue* cq);
int iba_modify_qp(ib_device* ibdev, ib_queue_pair* qp);
int iba_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, io_buffer* iobuf);
int iba_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf);
void iba_poll_cq(ib_device* ibdev, ib_completion_queue* cq);
int iba_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
void iba_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
int iba_set_pkey_table(ib_device* ibdev, ib_mad* mad);

}  // namespace zuvo
