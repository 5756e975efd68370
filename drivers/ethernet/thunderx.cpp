// Cavium ThunderX SoC NIC: the "thunder-pf" and "thunder-bgx" PCI drivers,
// their pairing per node, and the LMAC net devices over VNIC queue sets.
#include "drivers/ethernet/thunderx.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the NIC by pairing a PF with the BGX blocks of its node and giving every LMAC a net
// device with its own queues. Probed PFs and BGXs wait on two global lists; each probe scans the
// other list, and thunder_attach turns a match into net devices. Opening a device programs the PF
// side of its queue set first, then the VNIC's completion, send and receive-buffer rings. From
// then on thunder_transmit fills send entries, and thunder_poll reaps completions, reposts buffers
// and follows link changes. Free-running producer and consumer counters, reduced modulo the ring
// size, tie the three rings together.
static int thunder_err(uint32_t base) { return error(base, MC_DRIVER, THUNDER_MODULE); }

// An empty list head points at itself, so both lists are usable before the first probe runs.
static constinit list_links thunder_pfs = {&thunder_pfs, &thunder_pfs};
static constinit list_links thunder_bgxs = {&thunder_bgxs, &thunder_bgxs};

// Indexed by the 3-bit type that thunder_bgx_probe reads from the BGX, so the order of entries
// matters. An entry with zero LMACs makes the probe fail. Byte i of the last field goes into the
// configuration of LMAC i: with 0x0e04, LMAC 0 gets 0x04 and LMAC 1 gets 0x0e.
static constexpr thunder_port_type thunder_port_types[] = {
    {"none", 0, 0},      {"XAUI", 1, 0xe4},      {"RXAUI", 2, 0x0e04},
    {"10GBASE-R", 4, 0}, {"40GBASE-R", 1, 0xe4},
};

static uint64_t rd(void* base, uint64_t offset) {
  return readq(static_cast<uint8_t*>(base) + offset);
}
static void wr(void* base, uint64_t offset, uint64_t value) {
  writeq(value, static_cast<uint8_t*>(base) + offset);
}

// The PF's own view of one queue set, a 2 MiB step per VNIC from 512 MiB up. VNIC 5 lies at
// 0x20000000 | 5 << 21 = 0x20a00000. It goes through lmac->bgx->pf, so the BGX must be paired when
// this is called.
static void* pf_view(thunder_lmac* lmac) {
  return static_cast<uint8_t*>(lmac->bgx->pf->regs) +
         (0x20000000ull | uint64_t(lmac->vnic_id) << 21);
}

// --- Link and queue set ---

static void thunder_check_link(thunder_lmac* lmac) {
  // Bit 2 decides the link state. It is written before it is read, so keep the two accesses in
  // this order.
  wr(lmac->regs, THUNDER_LMAC_SPU_STATUS, 4);
  if (rd(lmac->regs, THUNDER_LMAC_SPU_STATUS) & 4)
    net_device_link_up(lmac->vnic->netdev);
  else
    net_device_link_down(lmac->vnic->netdev);
}

// Zeroes PF-side registers of the queue set, four of which thunder_open fills again. Used before a
// device is registered and again when it is torn down.
static void thunder_reset_qset(thunder_lmac* lmac) {
  void* r = pf_view(lmac);
  static constexpr uint32_t qset_regs[] = {0x10000, 0x10400, 0x10420, 0x10500, 0x10c00};
  for (uint32_t reg : qset_regs) wr(r, reg, 0);
}

// Tops the posted buffers up to THUNDER_RX_FILL. If allocation fails the loop stops early, and the
// next poll tries again for the shortfall.
static void thunder_refill(thunder_vnic* vnic) {
  uint32_t added = 0;
  while (vnic->rb_prod - vnic->rb_cons < THUNDER_RX_FILL) {
    io_buffer* iobuf = io_buffer_alloc_mapped(THUNDER_RX_BUF_LEN, vnic->dma);
    if (!iobuf) break;
    // The hardware ring and the buffer table have different sizes: with rb_prod at 33 the address
    // goes to ring slot 33 and the pointer to rx_iobuf[1]. At most 32 buffers are outstanding, so
    // no live table slot is overwritten.
    store_le64(vnic->rb + (vnic->rb_prod % THUNDER_RBDR_ENTRIES) * 8,
               dma_address(&iobuf->map, iobuf->data));
    vnic->rx_iobuf[vnic->rb_prod % THUNDER_RX_FILL] = iobuf;
    vnic->rb_prod++;
    added++;
  }
  // The ring entries must be visible in memory before the doorbell tells the device to fetch them.
  mb();
  wr(vnic->regs, THUNDER_VNIC_RBDR_DOOR, added);
}

// Clearing each slot makes a second pass harmless to buffers freed by the first, as happens when
// close and then remove both come here.
static void free_rx_buffers(thunder_vnic* vnic) {
  for (io_buffer*& iobuf : vnic->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
}

// Polls up to 100 times, 1 ms apart, until the masked bits are nonzero (set true) or all zero (set
// false). Returns false on timeout, and the caller then skips the reset of that queue.
static bool wait_bits(void* regs, uint32_t reg, uint64_t mask, bool set) {
  for (int i = 0; i < 100; i++) {
    if (((rd(regs, reg) & mask) != 0) == set) return true;
    mdelay(1);
  }
  return false;
}

// --- Net device operations ---

static thunder_lmac* lmac_of(net_device* netdev) {
  return static_cast<thunder_lmac*>(netdev->priv);
}

static int thunder_open(net_device* netdev) {
  thunder_lmac* lmac = lmac_of(netdev);
  thunder_vnic* vnic = lmac->vnic;
  void* pf = lmac->bgx->pf->regs;
  uint64_t v = lmac->vnic_id;
  // Index of this VNIC's entry in three PF tables: 128 entries per BGX and 16 per LMAC. VNIC 5
  // (BGX 1, LMAC 1) gives 128 + 16 = 144, a byte offset of 1152. VNIC numbers stay below 8, so the
  // offsets fit under the base bits they are ORed with.
  uint64_t c = (v >> 2) * 128 + (v & 3) * 16;
  wr(pf, 0x210000 | v * 8, v << 24 | v);
  wr(pf, 0x220000 | v * 8, v * 8);
  wr(pf, 0x240000 | v * 8, 0x63c);
  wr(pf, 0x240100 + v * 8, netdev->max_pkt_len + 4);
  wr(pf, 0x244000 + v * 8, 0xc07fe);
  wr(pf, 0x400000 | c * 8, 1);
  wr(pf, 0x420000 | c * 8, v << 48);
  wr(pf, 0x480000 | c * 8, v | 1ull << 63);
  wr(pf, 0x500000 | v << 6, 0x905);
  wr(pf, 0x600000 | v << 8, 0x905);
  wr(pf, 0x620000 | v << 8, (v & 3) << 4);
  wr(pf, 0x800000 | v << 10, v << 27 | 0x905);

  void* q = pf_view(lmac);
  wr(q, 0x10c00, v * 8);
  wr(q, 0x10c08, v << 7);
  wr(q, 0x10400, v << 19 | v << 9 | v << 1 | 0x4000000);
  wr(q, 0x10500, v | 3ull << 62);
  wr(q, 0x10000, v | 0x80000000);

  void* r = vnic->regs;
  // Each ring is reset, given its base address and then enabled, with its counters restarted at
  // zero to match. The completion ring comes first because the other queues report into it.
  vnic->cq_cons = 0;
  memset(vnic->cq, 0, THUNDER_CQ_LEN);  // no entry of an earlier open is taken
  wr(r, THUNDER_VNIC_CQ_CFG, THUNDER_CQ_RESET);
  wr(r, THUNDER_VNIC_CQ_BASE, dma_address(&vnic->cq_map, vnic->cq));
  wr(r, THUNDER_VNIC_CQ_CFG, 0x407ull << 32);
  vnic->sq_prod = vnic->sq_cons = 0;
  wr(r, THUNDER_VNIC_SQ_CFG, THUNDER_SQ_RESET);
  wr(r, THUNDER_VNIC_SQ_BASE, dma_address(&vnic->sq_map, vnic->sq));
  wr(r, THUNDER_VNIC_SQ_CFG, THUNDER_SQ_ENABLE);
  vnic->rb_prod = vnic->rb_cons = 0;
  wr(r, THUNDER_VNIC_RBDR_CFG, THUNDER_RBDR_RESET);
  wr(r, THUNDER_VNIC_RBDR_BASE, dma_address(&vnic->rb_map, vnic->rb));
  wr(r, THUNDER_VNIC_RBDR_CFG, THUNDER_RBDR_ENABLE_1536);
  // Sets THUNDER_RQ_ENABLE, the bit that thunder_close later waits to see cleared.
  wr(r, THUNDER_VNIC_RQ_CFG, 2);
  free_rx_buffers(vnic);  // any left by a close whose receive queue did not stop
  thunder_refill(vnic);
  thunder_check_link(lmac);
  return 0;
}

// Stops reception first, then sending, and the completion queue last, since the other two report
// through it. A queue that does not confirm its stop within the wait is left without its reset.
static void thunder_close(net_device* netdev) {
  thunder_lmac* lmac = lmac_of(netdev);
  thunder_vnic* vnic = lmac->vnic;
  void* r = vnic->regs;
  wr(r, THUNDER_VNIC_RQ_CFG, 0);
  if (wait_bits(r, THUNDER_VNIC_RQ_CFG, THUNDER_RQ_ENABLE, false)) {
    wr(r, THUNDER_VNIC_RBDR_CFG, 0);
    wr(r, THUNDER_VNIC_RBDR_CFG, THUNDER_RBDR_RESET);
    free_rx_buffers(vnic);
  }
  // When the receive queue did not stop, its buffers stay allocated rather
  // than freed under a device that may still write them.
  wr(r, THUNDER_VNIC_SQ_CFG, 0);
  if (wait_bits(r, THUNDER_VNIC_SQ_STATUS, THUNDER_SQ_STOPPED, true))
    wr(r, THUNDER_VNIC_SQ_CFG, THUNDER_SQ_RESET);
  wr(r, THUNDER_VNIC_CQ_CFG, 0);
  if (wait_bits(r, THUNDER_VNIC_CQ_CFG, THUNDER_CQ_ENABLE, false))
    wr(r, THUNDER_VNIC_CQ_CFG, THUNDER_CQ_RESET);
  wr(pf_view(lmac), 0x10000, 0);
}

// Queues one frame as one 32-byte entry: the first half holds the length to send, the second the
// data length and address. The limit of 32 frames in flight is far below the 512 ring entries, so
// an entry in use is not overwritten. On a full queue the frame is refused before anything is
// written.
static int thunder_transmit(net_device* netdev, io_buffer* iobuf) {
  thunder_vnic* vnic = lmac_of(netdev)->vnic;
  if (vnic->sq_prod - vnic->sq_cons >= THUNDER_TX_FILL) return thunder_err(ZENOBUFS);
  size_t len = io_buffer_length(iobuf);
  uint8_t* d = vnic->sq + (vnic->sq_prod % THUNDER_SQ_ENTRIES) * THUNDER_SQ_ENTRY_LEN;
  memset(d, 0, THUNDER_SQ_ENTRY_LEN);
  // Short frames are padded by stating a larger total than the data supplied: a 42-byte frame has
  // 60 here and 42 at offset 16.
  store_le32(d, static_cast<uint32_t>(len < THUNDER_MIN_LEN ? THUNDER_MIN_LEN : len));
  store_le16(d + 6, 0x1401);
  store_le16(d + 16, static_cast<uint16_t>(len));
  d[23] = 0x40;
  store_le64(d + 24, dma_address(&iobuf->map, iobuf->data));
  vnic->sq_prod++;
  // The entry must reach memory before the doorbell makes the device read it.
  mb();
  wr(vnic->regs, THUNDER_VNIC_SQ_DOOR, 2);
  return 0;
}

// Takes the oldest posted buffer, so it relies on completions arriving in the order the buffers
// were posted.
static void thunder_receive(thunder_vnic* vnic, const uint8_t* cqe) {
  net_device* netdev = vnic->netdev;
  // A completion for a buffer never posted is the device's fault: counted,
  // nothing taken.
  if (vnic->rb_cons == vnic->rb_prod) {
    net_device_receive_error(netdev, nullptr, thunder_err(ZEIO));
    return;
  }
  io_buffer* iobuf = vnic->rx_iobuf[vnic->rb_cons % THUNDER_RX_FILL];
  // The slot is emptied before the buffer is passed on, so free_rx_buffers cannot free it a second
  // time.
  vnic->rx_iobuf[vnic->rb_cons % THUNDER_RX_FILL] = nullptr;
  vnic->rb_cons++;
  // The top three bits give the offset of the frame within the buffer, 0 to 7 bytes: a byte of
  // 0x40 means the data starts 2 bytes in.
  size_t align = cqe[9] >> 5;
  size_t len = load_le16(cqe + 14);
  // The offset and length come from the device: never past the buffer.
  if (cqe[0] || align + len > io_buffer_tailroom(iobuf)) {
    net_device_receive_error(netdev, iobuf, thunder_err(ZEIO));
    return;
  }
  io_buffer_reserve(iobuf, align);
  io_buffer_put(iobuf, len);
  net_device_receive(netdev, iobuf);
}

// Handles completions first, so that the refill at the end can replace the buffers they used up.
static void thunder_poll(net_device* netdev) {
  thunder_lmac* lmac = lmac_of(netdev);
  thunder_vnic* vnic = lmac->vnic;
  uint32_t n = static_cast<uint32_t>(rd(vnic->regs, THUNDER_VNIC_CQ_STATUS) & 0xffff);
  if (n > THUNDER_CQ_ENTRIES) n = THUNDER_CQ_ENTRIES;  // never more than the ring holds
  uint32_t done = 0;
  for (; done < n; done++) {
    uint8_t* cqe = vnic->cq + (vnic->cq_cons % THUNDER_CQ_ENTRIES) * THUNDER_CQ_ENTRY_LEN;
    // Keeps the read of the entry from being done ahead of the read of the completion count.
    rmb();
    uint8_t type = cqe[7] >> 4;
    // Entries are marked consumed below: one the device has not written
    // since ends the walk, so a count past what it wrote cannot take stale
    // entries or run ahead of it.
    if (!type) break;
    // Clears the type in the high four bits and keeps the low four: 0x85 is type 8, a transmit,
    // and becomes 0x05, which reads as type 0 until the device writes the entry again.
    cqe[7] &= 0x0f;
    vnic->cq_cons++;
    if (type == THUNDER_CQE_TX) {
      // The entry still counts as done, because continue runs the loop's increment. It must be
      // handed back through the doorbell like the others.
      if (vnic->sq_cons == vnic->sq_prod) continue;  // nothing outstanding
      vnic->sq_cons++;
      net_device_transmit_complete_next_error(netdev, cqe[0] ? thunder_err(ZEIO) : 0);
    } else if (type == THUNDER_CQE_RX) {
      thunder_receive(vnic, cqe);
    }
  }
  // Only entries really consumed are returned to the device, which may be fewer than its count
  // claimed.
  n = done;
  if (n) wr(vnic->regs, THUNDER_VNIC_CQ_DOOR, n);
  thunder_refill(vnic);
  uint64_t changed = rd(lmac->regs, THUNDER_LMAC_SPU_INT);
  if (changed) {
    // Writes back just the bits that were read, before sampling the link, so the state reported is
    // newer than the event.
    wr(lmac->regs, THUNDER_LMAC_SPU_INT, changed);
    thunder_check_link(lmac);
  }
}

static constinit const net_device_operations thunder_operations = {
    thunder_open, thunder_close, thunder_transmit, thunder_poll, nullptr};

// --- LMAC net devices ---

static void free_vnic_rings(thunder_vnic* vnic) {
  if (vnic->cq) dma_ufree(&vnic->cq_map, vnic->cq, THUNDER_CQ_LEN);
  if (vnic->sq) dma_ufree(&vnic->sq_map, vnic->sq, THUNDER_SQ_LEN);
  if (vnic->rb) dma_ufree(&vnic->rb_map, vnic->rb, THUNDER_RBDR_LEN);
  vnic->cq = vnic->sq = vnic->rb = nullptr;
}

// Does nothing for an LMAC without a net device, which lets thunder_unpair clean up after a partly
// failed attach. The device is unregistered before its rings go, as its operations use them. The
// VNIC record is the private area allocated with the net device, so the release comes last.
static void thunder_lmac_remove(thunder_lmac* lmac) {
  thunder_vnic* vnic = lmac->vnic;
  if (!vnic) return;
  net_device* netdev = vnic->netdev;
  wr(lmac->regs, THUNDER_LMAC_CFG, rd(lmac->regs, THUNDER_LMAC_CFG) & ~0x6000ull);
  net_device_unregister(netdev);
  thunder_reset_qset(lmac);
  free_rx_buffers(vnic);
  free_vnic_rings(vnic);
  lmac->vnic = nullptr;
  net_device_release(netdev);
}

// Undoes thunder_attach in reverse order. The PF link is cut only after the LMACs are removed,
// because removing them writes registers through pf_view.
static void thunder_unpair(thunder_bgx* bgx) {
  for (unsigned int i = bgx->count; i-- > 0;) thunder_lmac_remove(&bgx->lmac[i]);
  if (bgx->pf) bgx->pf->bgx[bgx->index] = nullptr;
  bgx->pf = nullptr;
}

static int thunder_lmac_create(thunder_pf* pf, thunder_lmac* lmac) {
  thunder_bgx* bgx = lmac->bgx;
  net_device* netdev = ethernet_device_alloc(sizeof(thunder_vnic));
  if (!netdev) return thunder_err(ZENOMEM);
  netdev->dev = &bgx->pci->dev;
  netdev->dma = &pf->pci->dma;
  auto* vnic = static_cast<thunder_vnic*>(netdev->priv);
  memset(vnic, 0, sizeof(*vnic));
  vnic->netdev = netdev;
  vnic->dma = &pf->pci->dma;
  vnic->cq = static_cast<uint8_t*>(dma_umalloc(vnic->dma, &vnic->cq_map, THUNDER_CQ_LEN, 4096));
  vnic->sq = static_cast<uint8_t*>(dma_umalloc(vnic->dma, &vnic->sq_map, THUNDER_SQ_LEN, 4096));
  vnic->rb = static_cast<uint8_t*>(dma_umalloc(vnic->dma, &vnic->rb_map, THUNDER_RBDR_LEN, 4096));
  // VNIC register windows lie back to back, vf_size apart, starting at vf_start. A vf_start of
  // zero means there is no such range, and creation fails below.
  uint64_t window = pf->vf_start + uint64_t(lmac->vnic_id) * pf->vf_size;
  vnic->regs = pf->vf_start ? pci_map_memory(pf->pci, window, THUNDER_VNIC_MAP_LEN) : nullptr;
  if (!vnic->cq || !vnic->sq || !vnic->rb || !vnic->regs) {
    free_vnic_rings(vnic);
    net_device_release(netdev);
    return thunder_err(ZENOMEM);
  }
  memset(vnic->cq, 0, THUNDER_CQ_LEN);
  memset(vnic->sq, 0, THUNDER_SQ_LEN);
  memset(vnic->rb, 0, THUNDER_RBDR_LEN);
  netdev->op = &thunder_operations;
  netdev->rx_frames_held = THUNDER_RX_FILL;
  // The private pointer first led to the VNIC record and now leads to the LMAC, which is what
  // lmac_of expects. The record stays reachable through lmac->vnic.
  netdev->priv = lmac;
  lmac->vnic = vnic;
  thunder_reset_qset(lmac);
  // The address is stored with its first byte in bits 40 to 47: 0x112233445566 yields 11 first and
  // 66 last.
  for (int i = 0; i < 6; i++) netdev->hw_addr[i] = static_cast<uint8_t>(lmac->mac >> (40 - 8 * i));
  int rc = net_device_register(netdev);
  if (rc) {
    thunder_reset_qset(lmac);
    free_vnic_rings(vnic);
    lmac->vnic = nullptr;
    net_device_release(netdev);
    return rc;
  }
  thunder_check_link(lmac);
  return 0;
}

static int thunder_attach(thunder_pf* pf, thunder_bgx* bgx) {
  // Both links are set before any LMAC is created, since thunder_lmac_create reaches the PF
  // registers through bgx->pf. On failure thunder_unpair removes the LMACs already made and clears
  // both links.
  pf->bgx[bgx->index] = bgx;
  bgx->pf = pf;
  for (unsigned int i = 0; i < bgx->count; i++) {
    int rc = thunder_lmac_create(pf, &bgx->lmac[i]);
    if (rc) {
      thunder_unpair(bgx);
      return rc;
    }
  }
  return 0;
}

// --- PF ---

static uint32_t node_of(uint64_t bar) { return static_cast<uint32_t>((bar >> 44) & 3); }

int thunder_pf_probe(pci_device* pci) {
  auto* pf = static_cast<thunder_pf*>(heap_zalloc(sizeof(thunder_pf)));
  if (!pf) return thunder_err(ZENOMEM);
  pf->pci = pci;
  pci_set_drvdata(pci, pf);
  uint64_t bar = pci_ea_bar_start(pci, 0);
  pf->vf_start = pci_ea_bar_start(pci, 9);
  pf->vf_size = pci_ea_bar_size(pci, 9);
  pf->node = node_of(bar);
  pci_enable_device(pci);
  pf->regs = bar ? pci_map_memory(pci, bar, THUNDER_PF_MAP_LEN) : nullptr;
  if (!pf->regs) {
    pci_set_drvdata(pci, nullptr);
    heap_free(pf);
    return thunder_err(ZENODEV);
  }
  wr(pf->regs, 0x0, 1);
  wr(pf->regs, 0x80, 0x43);
  wr(pf->regs, 0x200, 8);
  wr(pf->regs, 0x208, 0x8000000000000008ull);
  wr(pf->regs, 0x300, 9);
  wr(pf->regs, 0x308, 0x8000000000000009ull);
  wr(pf->regs, 0x600, 0x2ffff0000ull);
  list_insert_before(&pf->list, &thunder_pfs);
  // Picks up BGXs that were probed earlier and are still unpaired. If one attach fails, the pairs
  // already made are undone too, while the BGXs stay on their list for a later PF.
  list_for_each_entry(bgx, &thunder_bgxs, thunder_bgx, list) {
    if (bgx->node != pf->node || bgx->pf) continue;
    int rc = thunder_attach(pf, bgx);
    if (rc) {
      for (thunder_bgx*& paired : pf->bgx)
        if (paired) thunder_unpair(paired);
      list_del(&pf->list);
      wr(pf->regs, 0x0, 0);
      pci_set_drvdata(pci, nullptr);
      heap_free(pf);
      return rc;
    }
  }
  return 0;
}

// The BGXs are unpaired while the PF record and its registers are still in use. They remain listed
// and can be paired again.
void thunder_pf_remove(pci_device* pci) {
  auto* pf = static_cast<thunder_pf*>(pci_get_drvdata(pci));
  if (!pf) return;
  for (thunder_bgx* bgx : pf->bgx)
    if (bgx) thunder_unpair(bgx);
  list_del(&pf->list);
  heap_free(pf);
  pci_set_drvdata(pci, nullptr);
}

// --- BGX ---

static uint64_t lmac_mac(thunder_bgx* bgx, uint32_t i) {
  auto* config = static_cast<efi_thunder_config_protocol*>(efi_thunder_config);
  if (!config || !config->get_property) return 0;
  uint8_t buf[8] = {};
  uint64_t status =
      config->get_property(config, bgx->node, bgx->index, i & 3, THUNDER_PROPERTY_MAC, 8, buf);
  return (status >> 63) ? 0 : load_be64(buf) & 0xffffffffffffull;
}

// Resets one LMAC and then switches it on by setting configuration bits 13 to 15. These are ORed
// in, so the type and lane byte written earlier by the probe survive.
static void lmac_reset(thunder_bgx* bgx, thunder_lmac* lmac) {
  void* r = lmac->regs;
  wr(r, THUNDER_LMAC_SPU_CTL, 0x8000);
  mdelay(10);
  wr(r, THUNDER_LMAC_SPU_CTL, 0x800);
  if (bgx->autoneg) {
    wr(r, 0x10078, 0);
    wr(r, 0x10088, 0);
    wr(r, 0x10090, 0);
    wr(r, 0x10068, 2);
  }
  wr(r, 0x100a0, 0);
  wr(r, 0x100c8, 0);
  wr(r, THUNDER_LMAC_SPU_CTL, 0);
  wr(r, 0xe8, 3);
  wr(r, THUNDER_LMAC_CFG, rd(r, THUNDER_LMAC_CFG) | 0xe000);
}

int thunder_bgx_probe(pci_device* pci) {
  auto* bgx = static_cast<thunder_bgx*>(heap_zalloc(sizeof(thunder_bgx)));
  if (!bgx) return thunder_err(ZENOMEM);
  bgx->pci = pci;
  pci_set_drvdata(pci, bgx);
  uint64_t bar = pci_ea_bar_start(pci, 0);
  bgx->node = node_of(bar);
  // Bit 24 of the address tells a node's two BGXs apart: 0x100001000000 is node 1, index 1.
  bgx->index = static_cast<uint32_t>((bar >> 24) & 1);
  pci_enable_device(pci);
  bgx->regs = bar ? pci_map_memory(pci, bar, THUNDER_BGX_MAP_LEN) : nullptr;
  int rc = 0;
  uint32_t type = 0;
  if (!bgx->regs) rc = thunder_err(ZENODEV);
  if (rc == 0) {
    type = static_cast<uint32_t>((rd(bgx->regs, 0x0) >> 8) & 7);
    // The field can hold 0 to 7 but the table ends at 4, so the range is checked before the
    // lookup.
    if (type > 4 || thunder_port_types[type].lmacs == 0) rc = thunder_err(ZENOTTY);
  }
  if (rc) {
    pci_set_drvdata(pci, nullptr);
    heap_free(bgx);
    return rc;
  }
  bgx->type = &thunder_port_types[type];
  // Read before lmac_reset runs, because that function writes the same register of LMAC 0.
  bgx->autoneg = static_cast<uint32_t>((rd(bgx->regs, 0x10068) >> 1) & 1);
  uint32_t count = static_cast<uint32_t>(rd(bgx->regs, 0x468) & 7);
  // A count of 4 is replaced by what the type allows: XAUI drops to 1, while 10GBASE-R stays at 4.
  if (count == 4) count = bgx->type->lmacs;
  // A count beyond the four LMAC records is the type's own count.
  if (count > THUNDER_MAX_LMACS) count = bgx->type->lmacs;
  bgx->count = count;
  wr(bgx->regs, 0x468, count);
  wr(bgx->regs, 0x1000, count);
  for (uint32_t i = 0; i < count; i++)
    wr(bgx->regs, uint64_t(i) << 20, type << 8 | ((bgx->type->lane_map >> (8 * i)) & 0xff));
  for (uint32_t i = 0; i < 32; i++) wr(bgx->regs, 0x200 + 8 * i, 0);
  for (uint32_t i = 0; i < 8; i++) wr(bgx->regs, 0x300 + 8 * i, 0);
  // Sixteen bits per LMAC: two LMACs give 0xffffffff. Four would need a shift by 64, which is
  // undefined in C++, so that case is written out as all ones.
  wr(bgx->regs, 0x450, count >= 4 ? ~0ull : (1ull << (16 * count)) - 1);
  wr(bgx->regs, 0x8, rd(bgx->regs, 0x8) | 0x40);
  for (uint32_t i = 0; i < count; i++) {
    thunder_lmac* lmac = &bgx->lmac[i];
    lmac->regs = static_cast<uint8_t*>(bgx->regs) + (uint64_t(i) << 20);
    lmac->bgx = bgx;
    // Four numbers per BGX keep VNICs distinct within a node: LMAC 2 of BGX 1 is VNIC 6.
    lmac->vnic_id = bgx->index * 4 + i;
    lmac->mac = lmac_mac(bgx, i);
    if (!lmac->mac) {
      uint8_t addr[6];
      ethernet_random_address(addr);
      // mac is zero here, so six shifts leave the first random byte in bits 40 to 47, the layout
      // thunder_lmac_create unpacks.
      for (uint8_t b : addr) lmac->mac = lmac->mac << 8 | b;
    }
    lmac_reset(bgx, lmac);
  }
  list_insert_before(&bgx->list, &thunder_bgxs);
  list_for_each_entry(pf, &thunder_pfs, thunder_pf, list) {
    // Once paired, the BGX skips the remaining PFs. After a failed attach it is already unpaired,
    // so only its listing and record need undoing.
    if (pf->node != bgx->node || bgx->pf) continue;
    rc = thunder_attach(pf, bgx);
    if (rc) {
      list_del(&bgx->list);
      pci_set_drvdata(pci, nullptr);
      heap_free(bgx);
      return rc;
    }
  }
  return 0;
}

void thunder_bgx_remove(pci_device* pci) {
  auto* bgx = static_cast<thunder_bgx*>(pci_get_drvdata(pci));
  if (!bgx) return;
  // Unpairing removes the net devices, which refer to the LMAC records inside this BGX, so it must
  // come before the free.
  if (bgx->pf) thunder_unpair(bgx);
  list_del(&bgx->list);
  heap_free(bgx);
  pci_set_drvdata(pci, nullptr);
}

static const pci_device_id thunder_bgx_ids[] = {
    {"thunder-bgx", 0x177d, 0xa026, 0},
};
static const pci_device_id thunder_pf_ids[] = {
    {"thunder-pf", 0x177d, 0xa01e, 0},
};

// The two drivers may probe in either order, since each probe looks for partners that came
// earlier.
static constinit pci_driver thunder_bgx_driver = {
    thunder_bgx_ids, array_size(thunder_bgx_ids), 0, 0, thunder_bgx_probe, thunder_bgx_remove};
PCI_DRIVER(thunder_bgx_driver, ZT_PCI_THUNDER_BGX);
static constinit pci_driver thunder_pf_driver = {thunder_pf_ids,   array_size(thunder_pf_ids), 0, 0,
                                                 thunder_pf_probe, thunder_pf_remove};
PCI_DRIVER(thunder_pf_driver, ZT_PCI_THUNDER_PF);

}  // namespace zuvo
