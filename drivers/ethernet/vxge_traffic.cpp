// Neterion X3100 data path: the transmit FIFO and receive ring of the vpath
// in use, the receive doorbell, and the interrupt and alarm registers.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/vxge.h"

namespace zuvo {

// Moves frames through two descriptor rings shared with the adapter, where an own bit in each
// descriptor says which side may use it. A send takes a free slot, fills it and posts it, and the
// FIFO poll completes slots in the same order; the ring poll copies received frames out and
// re-arms their slots at once. Barriers keep descriptor writes ahead of doorbell writes. The rest
// enables, acknowledges and disables interrupts, and turns an alarm into a status code or a link
// change. The create calls must succeed before any posting or polling.
static int vxge_err(uint32_t base) { return error(base, MC_DRIVER, VXGE_MODULE); }

static uint64_t q(const uint8_t* d, int n) { return load_le64(d + 8 * n); }
static void set_q(uint8_t* d, int n, uint64_t v) { store_le64(d + 8 * n, v); }

// --- Transmit FIFO ---

uint32_t vxge_fifo_create(vxge_vpath* vpath, vxge_fifo* fifo) {
  net_device* netdev = fifo->netdev;
  memset(fifo, 0, sizeof(*fifo));
  fifo->netdev = netdev;
  fifo->vp_reg = vpath->vp_reg;
  fifo->doorbell = vpath->doorbell;
  fifo->vp_id = vpath->vp_id;
  fifo->tx_intr_num = 4 * vpath->vp_id;
  fifo->count = VXGE_TX_DESCS;
  fifo->vpath = vpath;
  fifo->txdl =
      static_cast<uint8_t*>(dma_alloc(&vpath->hldev->pdev->dma, &fifo->map, VXGE_BLOCK_LEN, 128));
  if (!fifo->txdl) return VXGE_HW_ERR_OUT_OF_MEMORY;
  memset(fifo->txdl, 0, VXGE_BLOCK_LEN);
  return VXGE_HW_OK;
}

void vxge_fifo_delete(vxge_fifo* fifo) {
  if (fifo->txdl) dma_free(&fifo->map, fifo->txdl, VXGE_BLOCK_LEN);
  fifo->txdl = nullptr;
  fifo->hw_offset = fifo->sw_offset = 0;
  // Buffers still outstanding stay on the net device's transmit queue,
  // which closing the device flushes.
  memset(fifo->iobuf, 0, sizeof(fifo->iobuf));
}

static uint8_t* txd_at(vxge_fifo* fifo, uint16_t i) { return fifo->txdl + i * VXGE_DESC_LEN; }

// Returns null when the FIFO is full. The slot is not reserved: until vxge_fifo_post_txd moves
// sw_offset on, a second call returns the same descriptor.
uint8_t* vxge_fifo_free_txd(vxge_fifo* fifo) {
  uint8_t* txd = txd_at(fifo, fifo->sw_offset);
  rmb();
  // A slot whose frame is not yet completed is not free either, even when
  // the adapter has handed the descriptor back.
  if ((q(txd, 0) & VXGE_DESC_OWN) || fifo->iobuf[fifo->sw_offset]) return nullptr;
  return txd;
}

// Leaves the own bit clear until posting. The frame must be shorter than 64 KiB, because word 0
// keeps 16 bits of its length.
void vxge_fifo_fill_txd(vxge_fifo* fifo, uint8_t* txd, io_buffer* iobuf) {
  set_q(txd, 0, uint64_t(io_buffer_length(iobuf) & 0xffff) | VXGE_TXD_GATHER_FIRST_LAST);
  set_q(txd, 1, uint64_t(fifo->tx_intr_num) << 24 | VXGE_TXD_INT_PER_LIST);
  set_q(txd, 2, dma_address(&iobuf->map, iobuf->data));
  set_q(txd, 3, reinterpret_cast<uintptr_t>(iobuf));
  fifo->iobuf[(txd - fifo->txdl) / VXGE_DESC_LEN] = iobuf;
}

void vxge_fifo_post_txd(vxge_fifo* fifo, uint8_t* txd) {
  set_q(txd, 0, q(txd, 0) | VXGE_DESC_OWN);
  wmb();  // the descriptor before the doorbell
  vxge_wr(fifo->doorbell, 0, 0);
  wmb();
  vxge_wr(fifo->doorbell, 8, dma_address(&fifo->map, txd));
  wmb();
  fifo->sw_offset = static_cast<uint16_t>((fifo->sw_offset + 1) % fifo->count);
}

// Completes at most one frame per call, the oldest, and returns VXGE_HW_OK also when none was
// ready. An unused slot has a clear own bit too, so the buffer entry tells the two apart.
uint32_t vxge_fifo_poll(vxge_fifo* fifo) {
  uint8_t* txd = txd_at(fifo, fifo->hw_offset);
  io_buffer* iobuf = fifo->iobuf[fifo->hw_offset];
  rmb();
  uint64_t q0 = q(txd, 0);
  if ((q0 & VXGE_DESC_OWN) || !iobuf) return VXGE_HW_OK;
  net_device_transmit_complete_error(fifo->netdev, iobuf, vxge_tcode(q0) ? vxge_err(ZEINVAL) : 0);
  memset(txd, 0, VXGE_DESC_LEN);
  fifo->iobuf[fifo->hw_offset] = nullptr;
  fifo->hw_offset = static_cast<uint16_t>((fifo->hw_offset + 1) % fifo->count);
  return VXGE_HW_OK;
}

// --- Receive ring ---

static uint8_t* rxd_at(vxge_ring* ring, uint16_t i) { return ring->block + i * VXGE_DESC_LEN; }

// Gives slot i back to the adapter with the buffer it already holds, so iobuf[i] must not be null.
// The own bit goes in after the barrier, or the adapter could act on a half-written address or
// length.
static void rxd_arm(vxge_ring* ring, uint16_t i) {
  uint8_t* rxd = rxd_at(ring, i);
  io_buffer* iobuf = ring->iobuf[i];
  set_q(rxd, 2, 0);
  set_q(rxd, 0, reinterpret_cast<uintptr_t>(iobuf));
  set_q(rxd, 1, 0);
  set_q(rxd, 3, dma_address(&iobuf->map, iobuf->data));
  set_q(rxd, 2, (q(rxd, 2) & ~(0x3fffull << 48)) | uint64_t(VXGE_RX_BUF_LEN) << 48);
  wmb();
  set_q(rxd, 1, VXGE_DESC_OWN);
}

// Stops at the first empty entry, which suffices because vxge_ring_create fills them in order, so
// a create that failed halfway is cleaned up too.
void vxge_ring_delete(vxge_ring* ring) {
  for (io_buffer*& iobuf : ring->iobuf) {
    if (!iobuf) break;
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  if (ring->block) dma_free(&ring->map, ring->block, VXGE_BLOCK_LEN);
  ring->block = nullptr;
  ring->offset = 0;
}

uint32_t vxge_ring_create(vxge_vpath* vpath, vxge_ring* ring) {
  net_device* netdev = ring->netdev;
  dma_device* dma = ring->dma;
  memset(ring, 0, sizeof(*ring));
  ring->netdev = netdev;
  ring->dma = dma;
  ring->block = static_cast<uint8_t*>(dma_alloc(dma, &ring->map, VXGE_BLOCK_LEN, VXGE_BLOCK_LEN));
  if (!ring->block) return VXGE_HW_ERR_OUT_OF_MEMORY;
  memset(ring->block, 0, VXGE_BLOCK_LEN);
  ring->vp_reg = vpath->vp_reg;
  ring->common = vpath->hldev->regs.common;
  ring->vp_id = vpath->vp_id;
  ring->budget = VXGE_RX_BUDGET;
  ring->doorbell_threshold = VXGE_RXD_DB_THRESHOLD;
  ring->vpath = vpath;
  for (io_buffer*& iobuf : ring->iobuf) {
    iobuf = io_buffer_alloc_mapped(VXGE_RX_BUF_LEN, dma);
    if (!iobuf) {
      vxge_ring_delete(ring);
      return VXGE_HW_ERR_OUT_OF_MEMORY;
    }
  }
  for (uint16_t i = 0; i < VXGE_RX_DESCS; i++) rxd_arm(ring, i);
  uint64_t self = dma_address(&ring->map, ring->block);
  // The words at 0xff0 and 0xff8 hold the block's own bus address, so the adapter goes from the
  // last descriptor back to the first.
  store_le64(ring->block + 0xff0, self);
  store_le64(ring->block + 0xff8, self);
  wmb();
  return VXGE_HW_OK;
}

// Counts four per re-armed descriptor and writes the register when the threshold is reached; a
// smaller count carries over to later calls.
static void ring_doorbell(vxge_ring* ring) {
  ring->doorbell_count += 4;
  ring->block_count += 4;
  if (ring->block_count >= 4 * VXGE_RX_DESCS) {  // past the block's link slot
    ring->doorbell_count += 4;
    ring->block_count -= 4 * (VXGE_RX_DESCS - 1);
  }
  if (ring->doorbell_count >= ring->doorbell_threshold) {
    wmb();
    vxge_wr(ring->vp_reg, VXGE_VP_PRC_RXD_DOORBELL, ring->doorbell_count);
    ring->doorbell_count = 0;
  }
}

// Takes up to budget slots in ring order. An unfinished slot ends the call with
// VXGE_HW_INF_NO_MORE_COMPLETED; the status kept for failed frames is returned when the whole
// budget was used, and the latest failure decides it.
uint32_t vxge_ring_poll(vxge_ring* ring) {
  uint32_t status = VXGE_HW_OK;
  for (unsigned int n = 0; n < ring->budget; n++) {
    uint16_t i = ring->offset;
    uint8_t* rxd = rxd_at(ring, i);
    rmb();
    uint64_t q1 = q(rxd, 1);
    uint32_t tcode = vxge_tcode(q1);
    if ((q1 & VXGE_DESC_OWN) && !tcode) return VXGE_HW_INF_NO_MORE_COMPLETED;
    rmb();
    // The length comes from the adapter: it holds the check sequence and
    // never exceeds the buffer the slot was given.
    uint32_t field = static_cast<uint32_t>((q(rxd, 2) >> 48) & 0x3fff);
    if (tcode) {
      net_device_receive_error(ring->netdev, nullptr, vxge_err(ZEINVAL));
      status = VXGE_HW_FAIL;
    } else if (field < VXGE_FCS_LEN || field > VXGE_RX_BUF_LEN) {
      net_device_receive_error(ring->netdev, nullptr, vxge_err(ZEINVAL));
      status = VXGE_HW_FAIL;
    } else {
      size_t len = field - VXGE_FCS_LEN;
      // The frame is copied, so the mapped buffer stays in its slot and re-arming needs no
      // allocation. When memory is short, one frame is lost and the ring keeps its size.
      io_buffer* copy = io_buffer_alloc(len);
      if (!copy) {
        net_device_receive_error(ring->netdev, nullptr, vxge_err(ZENOMEM));
        status = VXGE_HW_ERR_OUT_OF_MEMORY;
      } else {
        memcpy(io_buffer_put(copy, len), ring->iobuf[i]->data, len);
        net_device_receive(ring->netdev, copy);
      }
    }
    rxd_arm(ring, i);
    ring_doorbell(ring);
    ring->offset = static_cast<uint16_t>((i + 1) % VXGE_RX_DESCS);
  }
  return status;
}

void vxge_ring_initial_doorbell(vxge_vpath* vpath) {
  vxge_device* dev = vpath->hldev;
  uint64_t count =
      dev->titan1 ? vxge_rd(vpath->vp_reg, VXGE_VP_PRC_CFG6) & 0x1fff : VXGE_RXD_DB_THRESHOLD;
  vxge_wr(vpath->vp_reg, VXGE_VP_PRC_RXD_DOORBELL, count);
}

// --- Interrupts and alarms ---

static uint32_t second_word(const vxge_device* dev) {
  // Folds both 32-bit halves into one: 0x1000000000000002 gives 0x10000002. The result is zero
  // only when tim_int_mask1 is zero.
  return static_cast<uint32_t>(dev->tim_int_mask1) |
         static_cast<uint32_t>(dev->tim_int_mask1 >> 32);
}

uint32_t vxge_vpath_intr_enable(vxge_vpath* vpath) {
  if (!vpath->open) return VXGE_HW_ERR_VPATH_NOT_OPEN;
  void* vp = vpath->vp_reg;
  vxge_wr(vp, 0x2020, ~0ull);
  static constexpr uint32_t alarm_masks[] = {0x2044u, 0x205cu, 0x2074u, 0x208cu, 0x2014u, 0x1e24u,
                                             0x1e04u, 0xa34u,  0xa04u,  0xd44u,  0xd34u};
  for (uint32_t reg : alarm_masks) vxge_wr32(vp, reg, 0xffffffff);
  vxge_rd(vp, VXGE_VP_ALARM_STATUS);
  // vxge_vpath_intr_disable writes all ones to these five registers too, and nothing below changes
  // them, so they hold the same value after enabling as after disabling.
  static constexpr uint32_t alarm_clears[] = {0x1e0cu, 0x1e2cu, 0x2094u, 0x207cu, 0x2064u};
  for (uint32_t reg : alarm_clears) vxge_wr32(vp, reg, 0xffffffff);
  vxge_wr(vp, 0x2048, 0x1111000);
  vxge_wr32(vp, 0x202c, 0x1101100);
  vxge_wr32(vp, 0x201c, 0);
  vxge_wr32(vp, 0xa3c, 0x80000000);
  vxge_wr32(vp, 0xa0c, 0);
  vxge_wr32(vp, 0xd3c, 0);
  vxge_wr32(vp, 0xd4c, vpath->vp_id == vpath->hldev->first_vp_id ? 0x1100 : 0xffffffff);
  vxge_wr32(vp, 0x200c, 0);
  return VXGE_HW_OK;
}

uint32_t vxge_vpath_intr_disable(vxge_vpath* vpath) {
  if (!vpath->open) return VXGE_HW_ERR_VPATH_NOT_OPEN;
  void* vp = vpath->vp_reg;
  vxge_wr32(vp, 0x200c, 0xffffffff);
  vxge_wr(vp, 0x2028, ~0ull);
  static constexpr uint32_t masked_off[] = {0x204cu, 0x2064u, 0x207cu, 0x2094u, 0x201cu, 0x1e2cu,
                                            0x1e0cu, 0xa0cu,  0xa3cu,  0xd3cu,  0xd4cu};
  for (uint32_t reg : masked_off) vxge_wr32(vp, reg, 0xffffffff);
  return VXGE_HW_OK;
}

void vxge_device_intr_enable(vxge_device* dev) {
  void* cmn = dev->regs.common;
  vxge_wr32(cmn, VXGE_CMN_TITAN_MASK_ALL, VXGE_MASK_ALL_DISABLE);
  vxge_vpath_intr_enable(&dev->vpath);
  uint64_t m = dev->tim_int_mask0[0] | dev->tim_int_mask0[1];
  if (m) {
    // Old status is acknowledged before the mask opens, so a stale event does not raise an
    // interrupt at once. The mask has a zero for each wanted bit: m = 3 writes 0xfffffffffffffffc.
    vxge_wr(cmn, VXGE_CMN_TIM_INT_STATUS0, m);
    vxge_wr(cmn, VXGE_CMN_TIM_INT_MASK0, ~m);
  }
  uint32_t w = second_word(dev);
  if (w) {
    vxge_wr32(cmn, VXGE_CMN_TIM_INT_STATUS1, w);
    vxge_wr32(cmn, VXGE_CMN_TIM_INT_MASK1, ~w);
  }
  // The value is not needed: the read forces the posted writes above out to the adapter.
  vxge_rd(cmn, VXGE_CMN_TITAN_GENERAL_INT);
}

void vxge_device_intr_disable(vxge_device* dev) {
  void* cmn = dev->regs.common;
  vxge_wr32(cmn, VXGE_CMN_TITAN_MASK_ALL, VXGE_MASK_ALL_DISABLE);
  vxge_wr(cmn, VXGE_CMN_TIM_INT_MASK0, ~0ull);
  vxge_wr32(cmn, VXGE_CMN_TIM_INT_MASK1, 0xffffffff);
  vxge_vpath_intr_disable(&dev->vpath);
}

void vxge_clear_traffic_irq(vxge_device* dev) {
  uint64_t m = dev->tim_int_mask0[0] | dev->tim_int_mask0[1];
  if (m) vxge_wr(dev->regs.common, VXGE_CMN_TIM_INT_STATUS0, m);
  if (dev->tim_int_mask1) vxge_wr32(dev->regs.common, VXGE_CMN_TIM_INT_STATUS1, second_word(dev));
}

uint32_t vxge_device_begin_irq(vxge_device* dev) {
  void* cmn = dev->regs.common;
  uint64_t s = vxge_rd(cmn, VXGE_CMN_TITAN_GENERAL_INT);
  if (!s) return VXGE_HW_ERR_WRONG_IRQ;
  // A device that has dropped off the bus reads as all ones; a second register confirms it before
  // the slot is reported frozen.
  if (s == ~0ull && vxge_rd(cmn, VXGE_CMN_ADAPTER_STATUS) == ~0ull) return VXGE_HW_ERR_SLOT_FREEZE;
  // Bits 47 to 63 of vpaths_deployed move down to bits 44 to 60, where traffic is reported: bit 63
  // is tested as bit 60.
  if (s & ((dev->vpaths_deployed >> 47) << 44)) vxge_clear_traffic_irq(dev);
  if (!(s & (1ull << 61)) || !dev->vpath.open) return VXGE_HW_OK;
  void* vp = dev->vpath.vp_reg;
  uint64_t a = vxge_rd(vp, VXGE_VP_ALARM_STATUS);
  if (a == ~0ull) return VXGE_HW_ERR_SLOT_FREEZE;
  // The constant leaves out bits 44, 48, 56 and 60; any other alarm bit is reported as a failure
  // before the link is looked at.
  if (a & 0xeefeefffffffffffull) return VXGE_HW_FAIL;
  if ((a & (1ull << 44)) && (vxge_rd(vp, VXGE_VP_ASIC_NTWK_CFG_RD) & (1ull << 60))) {
    uint64_t x = vxge_rd(vp, VXGE_VP_ASIC_NTWK_INT);
    // Bits 60 and 52 stand for link down, bits 56 and 48 for link up. A pair with both bits set
    // matches neither test, so hi = 0x1100000000000000 changes nothing by itself.
    uint64_t hi = x & 0x1100000000000000ull, lo = x & 0x0011000000000000ull;
    if (hi == 0x1000000000000000ull || lo == 0x0010000000000000ull) {
      // Masks the event just seen and leaves the opposite one open, so the next change of the link
      // can still be reported.
      vxge_wr(vp, VXGE_VP_ASIC_NTWK_INT_MASK, 1ull << 60);
      net_device_link_down(dev->ndev);
    }
    if (hi == 0x0100000000000000ull || lo == 0x0001000000000000ull) {
      vxge_wr(vp, VXGE_VP_ASIC_NTWK_INT_MASK, 1ull << 56);
      net_device_link_up(dev->ndev);
    }
    vxge_wr(vp, VXGE_VP_ASIC_NTWK_INT, ~0ull);
  }
  return VXGE_HW_OK;
}

}  // namespace zuvo
