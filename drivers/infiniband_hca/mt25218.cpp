// MT25218/MT25204 bring-up: firmware start, context-table layout in host
// memory, adapter start and stop, probe and removal, port open and close and
// the local management datagrams answered by the adapter's firmware.
#include "drivers/infiniband_hca/mt25218.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "infiniband/ib_smc.h"

namespace zuvo {

namespace {

// Brings the adapter up, shares it between two ports and shuts it down again. Probe starts the
// firmware, reads the limits, runs the rest of mt_start and registers both ports, then stops the
// adapter if nobody opened one. Afterwards the first mt_open starts it and the last mt_close stops
// it, counted in open_count. The firmware area and the context memory stay allocated between
// starts, while the doorbell page and the event ring are made anew each time. Limits read at probe
// are reused by each later start.
constexpr size_t PAGE = 4096;

// Works only for a power of two as alignment: 5000 aligned to 4096 gives 8192.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The adapter reports these limits as base-2 logarithms in half a byte, so a nibble of 4 means 16.
uint32_t log_nibble(const uint8_t* b, size_t off, bool high) {
  return 1u << (high ? b[off] >> 4 : b[off] & 0xf);
}

int query_dev_lim(mt25218* h) {
  uint8_t out[256];
  int rc = mt_cmd(h, {MT_QUERY_DEV_LIM, false, true, 0, 256}, 0, nullptr, 0, out);
  if (rc) return rc;
  mt_device_limits& l = h->lim;
  l.reserved_qps = log_nibble(out, 0x12, false);
  l.count_a = log_nibble(out, 0x14, true);
  l.count_b = log_nibble(out, 0x16, false);
  l.reserved_cqs = log_nibble(out, 0x1a, false);
  l.eqn = out[0x1e] & 0xf;
  l.count_e = log_nibble(out, 0x20, true);
  l.reserved_mrws = log_nibble(out, 0x22, false);
  l.count_d = log_nibble(out, 0x2c, true);
  // Unlike the limits around it, this one is a plain number and not a logarithm.
  l.reserved_uars = out[0x48] >> 4;
  for (unsigned int i = 0; i < 10; i++) l.entry_size[i] = load_be16(out + 0x80 + 2 * i);
  return 0;
}

// Called by probe before the limits are known and by mt_start on later starts. The doorbell
// mapping and the firmware area are made on the first call and reused.
int start_firmware(mt25218* h) {
  uint8_t fw[256];
  int rc = mt_cmd(h, {MT_QUERY_FW, false, true, 0, 256}, 0, nullptr, 0, fw);
  if (rc) return rc;
  // The firmware states its size in 4096-byte pages: 256 pages make 1 MiB.
  size_t fw_len = static_cast<size_t>(load_be16(fw)) * PAGE;
  if (!h->eq_ci_db) {
    h->eq_ci_db = static_cast<uint8_t*>(
        pci_map_memory(h->pci, load_be64(fw + 0x48), MT_EQ_DOORBELL_LEN));
  }
  uint8_t lam[32];
  mt_cmd(h, {MT_DISABLE_LAM, false, true, 0, 32}, 1, nullptr, 0, lam);  // result ignored
  if (!h->fw_area) {
    h->fw_area = static_cast<uint8_t*>(dma_umalloc(&h->pci->dma, &h->fw_map, fw_len, PAGE));
    if (!h->fw_area) return mt_error(ZENOMEM);
    h->fw_len = fw_len;
  }
  uint64_t start = dma_address(&h->fw_map, h->fw_area);
  rc = mt_map_region(h, MT_MAP_FA, start, start + h->fw_len, 0);
  if (!rc) rc = mt_cmd(h, {MT_RUN_FW, false, false, 0, 0}, 0, nullptr, 0, nullptr);
  // A failed start takes the area back from the adapter but keeps the memory for the next attempt.
  if (rc) mt_cmd(h, {MT_UNMAP_FA, false, false, 0, 0}, 0, nullptr, 0, nullptr);
  return rc;
}

void stop_firmware(mt25218* h) {
  if (mt_cmd(h, {MT_UNMAP_FA, false, false, 0, 0}, 0, nullptr, 0, nullptr)) {
    // The adapter may still use the area: abandon it and take a new one next time.
    h->fw_area = nullptr;
  }
}

// Places one table after the previous ones, aligned to its own size.
uint64_t place(uint64_t* icm, uint64_t entry_size, uint64_t count) {
  // The length must be a power of two for align_up. With 0x300 used, a table of 8 entries of 0x100
  // bytes starts at 0x800 and moves the end to 0x1000. An empty table takes no space.
  uint64_t len = entry_size * count;
  uint64_t base = len ? align_up(*icm, len) : *icm;
  *icm = base + len;
  return base;
}

// Lays out the context tables and fills the initialisation block; returns
// the ICM size.
uint64_t layout_icm(mt25218* h, uint8_t* init) {
  const mt_device_limits& l = h->lim;
  const uint16_t* es = l.entry_size;
  uint64_t icm = 0;
  auto put = [init](size_t off, uint64_t v) { store_be32(init + off, static_cast<uint32_t>(v)); };
  // mt_bits gives an exponent whose power exceeds its argument: 16 reserved plus 12 is 28, so 5
  // bits and 32 entries. The 12 covers the four special queue pairs and MT_NUM_QPS ordinary ones.
  uint32_t qp_log = mt_bits(l.reserved_qps + 12);
  uint64_t b = place(&icm, es[1], 1ull << qp_log);
  // The base is a multiple of the table's length, so its low bits are zero and can carry the
  // logarithm of the entry count.
  put(0x34, b | qp_log);
  b = place(&icm, es[3], 1ull << qp_log);
  put(0x64, b);
  // 7 is added, not 8, because mt_bits already goes past the highest index: the last of MT_NUM_CQS
  // queues has number reserved_cqs + 7.
  uint32_t cq_log = mt_bits(l.reserved_cqs + 7);
  b = place(&icm, es[5], 1ull << cq_log);
  put(0x54, b | cq_log);
  uint32_t eq_log = mt_bits(l.eqn + 63);
  b = place(&icm, es[4], 1ull << eq_log);
  put(0x84, b | eq_log);
  // Subtracting 1 keeps an exact power of two from doubling: 16 gives 15, 4 bits and 16 entries.
  uint32_t b_log = mt_bits(l.count_b - 1);
  b = place(&icm, es[0], 1ull << b_log);
  put(0x44, b | b_log);
  uint32_t a_log = mt_bits(l.count_a - 1);
  b = place(&icm, es[6], 1ull << a_log);
  put(0x4c, b | a_log);
  // The table always has an entry with index reserved_mrws, which mt_start uses for its own memory
  // key: 16 reserved give 5 bits and 32 entries.
  uint32_t mr_log = mt_bits(l.reserved_mrws);
  b = place(&icm, es[9], 1ull << mr_log);
  put(0xf4, b);
  put(0xf8, mr_log);
  b = place(&icm, 32, 1ull << mt_bits(l.count_d + 12));
  put(0x94, b);
  b = place(&icm, es[2], 1ull << b_log);
  put(0x74, b);
  b = place(&icm, 64, 8);
  put(0xc4, b);
  put(0xd0, 6);
  put(0xd4, 8);
  put(0xd8, 3);
  b = place(&icm, es[8], 1ull << mt_bits(l.count_e - 1));
  put(0x104, b);
  uint32_t uar_log = mt_bits(l.reserved_uars);
  b = place(&icm, es[7], 1ull << uar_log);
  put(0x128, uar_log << 8);
  put(0x134, b);
  uint64_t icm_len = align_up(icm, PAGE);
  // The UAR area lies past the context tables, aligned to its full size. With an icm_len of 0x5000
  // and one reserved page, it spans two pages from 0x6000 and the doorbell records go to 0x7000.
  uint64_t uar_base = align_up(icm_len, (1ull << uar_log) * PAGE);
  put(0x13c, uar_base);
  h->db_rec_icm = uar_base + static_cast<uint64_t>(l.reserved_uars) * PAGE;
  // The doorbell page is not part of this size; mt_start backs it with separate memory.
  return icm_len;
}

// The address travels as input data and the page count as the input modifier. Failures are
// ignored, since the callers are already tearing down.
void unmap_icm(mt25218* h, uint64_t icm, uint32_t pages) {
  uint8_t a[8];
  store_be64(a, icm);
  mt_cmd(h, {MT_UNMAP_ICM, false, false, 8, 0}, 0, a, pages, nullptr);
}

const mt_command destroy_eq = {MT_HW2SW_EQ, false, true, 0, 64};

int create_eq(mt25218* h) {
  mt_event_queue& eq = h->eq;
  eq.eqn = h->lim.eqn;
  eq.ring_len = MT_EQ_ENTRIES * MT_EQE_LEN;
  eq.ring = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &eq.map, eq.ring_len, MT_EQE_LEN));
  if (!eq.ring) return mt_error(ZENOMEM);
  memset(eq.ring, 0, eq.ring_len);
  // This marks the last byte of every 32-byte entry and must follow the memset, which would erase
  // it.
  for (uint32_t i = 0; i < MT_EQ_ENTRIES; i++) eq.ring[i * MT_EQE_LEN + 31] = 0x80;
  eq.cons = 0;
  // Each queue has 8 bytes in the doorbell window; eqn is at most 15, so the offset stays within
  // its 512 bytes.
  eq.doorbell = h->eq_ci_db ? h->eq_ci_db + eq.eqn * 8 : nullptr;
  uint8_t ctx[64] = {};
  uint64_t a = dma_address(&eq.map, eq.ring);
  store_be32(ctx, 0x00000a00);
  store_be32(ctx + 4, static_cast<uint32_t>(a >> 32));
  store_be32(ctx + 8, static_cast<uint32_t>(a));
  store_be32(ctx + 12, 0x02000000);
  store_be32(ctx + 24, MT_PD);
  store_be32(ctx + 28, h->mkey);
  int rc = mt_cmd(h, {MT_SW2HW_EQ, true, false, 64, 0}, 0, ctx, eq.eqn, nullptr);
  if (rc) {
    // The adapter did not accept the ring, so it can be freed at once.
    dma_free(&eq.map, eq.ring, eq.ring_len);
    eq.ring = nullptr;
    return rc;
  }
  uint8_t mask[8];
  memset(mask, 0xff, sizeof(mask));
  rc = mt_cmd(h, {MT_MAP_EQ, false, false, 8, 0}, 0, mask, eq.eqn, nullptr);
  if (rc) {
    uint8_t out[64];
    // The adapter owns the ring by now. If it does not give the queue back it may still write
    // there, so the memory is then left allocated.
    if (!mt_cmd(h, destroy_eq, 1, nullptr, eq.eqn, out)) dma_free(&eq.map, eq.ring, eq.ring_len);
    eq.ring = nullptr;
  }
  return rc;
}

void free_eq(mt25218* h) {
  mt_event_queue& eq = h->eq;
  if (!eq.ring) return;
  uint8_t out[64];
  if (!mt_cmd(h, destroy_eq, 1, nullptr, eq.eqn, out)) dma_free(&eq.map, eq.ring, eq.ring_len);
  // Cleared even when the memory was kept, so that a later stop does not handle the queue again.
  eq.ring = nullptr;
}

void free_db_rec(mt25218* h) {
  if (h->db_rec) dma_free(&h->db_rec_map, h->db_rec, PAGE);
  h->db_rec = nullptr;
}

}  // namespace

// Pass false when the firmware already runs, as probe does. On failure the firmware is stopped
// either way, so the caller must not stop it again. The limits in h->lim must have been read
// before.
int mt_start(mt25218* h, bool firmware) {
  int rc;
  if (firmware && (rc = start_firmware(h))) return rc;
  uint8_t init[512] = {};
  uint64_t icm_len = layout_icm(h, init);
  uint8_t size_in[8], size_out[8];
  store_be32(size_in, 0);
  store_be32(size_in + 4, static_cast<uint32_t>(icm_len));
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialisation
  // into its scope; the inner blocks below exist for the same reason.
  uint64_t icm_start = 0, aux_start = 0;
  if ((rc = mt_cmd(h, {MT_SET_ICM_SIZE, false, false, 8, 8}, 0, size_in, 0, size_out))) goto fail_fw;
  if (!h->icm) {
    // The firmware answers with the number of auxiliary pages it needs. One block holds them first
    // and the context tables behind them: 16 pages put the tables at offset 0x10000. Later starts
    // reuse the block.
    h->aux_len = static_cast<size_t>(load_be32(size_out + 4)) * PAGE;
    h->icm_len = icm_len;
    h->icm = static_cast<uint8_t*>(
        dma_umalloc(&h->pci->dma, &h->icm_map, h->aux_len + h->icm_len, PAGE));
    if (!h->icm) {
      rc = mt_error(ZENOMEM);
      goto fail_fw;
    }
  }
  h->db_rec = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &h->db_rec_map, PAGE, PAGE));
  if (!h->db_rec) {
    rc = mt_error(ZENOMEM);
    goto fail_fw;
  }
  memset(h->db_rec, 0, PAGE);
  aux_start = dma_address(&h->icm_map, h->icm);
  icm_start = aux_start + h->aux_len;
  // The auxiliary area is mapped before the tables and unmapped after them.
  if ((rc = mt_map_region(h, MT_MAP_ICM_AUX, aux_start, icm_start, 0))) goto fail_aux;
  if ((rc = mt_map_region(h, MT_MAP_ICM, icm_start, icm_start + h->icm_len, 0))) goto fail_icm;
  {
    uint64_t db = dma_address(&h->db_rec_map, h->db_rec);
    // The doorbell page gets its own mapping, at the address layout_icm chose beyond the tables.
    if ((rc = mt_map_region(h, MT_MAP_ICM, db, db + PAGE, h->db_rec_icm))) goto fail_db;
  }
  store_be32(h->db_rec + MT_DB_SEPARATOR * 8 + 4, 0x000000e0);
  if ((rc = mt_cmd(h, {MT_INIT_HCA, true, false, 512, 0}, 0, init, 0, nullptr))) goto fail_db;
  {
    // The key holds the table index above a fixed low byte: 16 reserved entries give 0x1077. The
    // index is the first one not reserved, and the same number goes into the command below.
    h->mkey = (h->lim.reserved_mrws << 8) | MT_KEY_BYTE;
    uint8_t mpt[64] = {};
    store_be32(mpt, 0x00007f00);
    store_be32(mpt + 8, h->mkey);
    store_be32(mpt + 12, 0x10000000 | MT_PD);
    store_be32(mpt + 24, 0xffffffff);
    store_be32(mpt + 28, 0xffffffff);
    if ((rc = mt_cmd(h, {MT_SW2HW_MPT, true, false, 64, 0}, 0, mpt, h->lim.reserved_mrws,
                     nullptr)))
      goto fail_hca;
    for (ib_device* d : h->ibdev)
      if (d) d->rdma_key = h->mkey;
  }
  if ((rc = create_eq(h))) goto fail_hca;
  // Rounded up to an even number: 17 reserved give 18. The two commands then configure the pairs
  // from 18 and from 20, and ordinary queue pairs start at 22.
  h->special_qpn_base = (h->lim.reserved_qps + 1) & ~1u;
  h->qpn_base = h->special_qpn_base + 4;
  if ((rc = mt_cmd(h, {MT_CONF_SPECIAL_QP, false, false, 0, 0}, 0, nullptr, h->special_qpn_base,
                   nullptr)) ||
      (rc = mt_cmd(h, {MT_CONF_SPECIAL_QP, false, false, 0, 0}, 1, nullptr,
                   h->special_qpn_base + 2, nullptr)))
    goto fail_eq;
  return 0;

// Each label undoes one step and falls through to the next, so the order is the reverse of the
// setup. Results are ignored and rc keeps the first error.
fail_eq:
  free_eq(h);
fail_hca:
  mt_cmd(h, {MT_CLOSE_HCA, false, false, 0, 0}, 0, nullptr, 0, nullptr);
fail_db:
  unmap_icm(h, h->db_rec_icm, 1);
  unmap_icm(h, 0, static_cast<uint32_t>(h->icm_len / PAGE));
fail_icm:
  mt_cmd(h, {MT_UNMAP_ICM_AUX, false, false, 0, 0}, 0, nullptr, 0, nullptr);
fail_aux:
  free_db_rec(h);
fail_fw:
  stop_firmware(h);
  return rc;
}

// Undoes mt_start in reverse order and resets the adapter at the end. Command failures do not stop
// the sequence. The firmware and context memory remain for the next start.
void mt_stop(mt25218* h) {
  if (h->eq.ring) {
    // The mask is a big-endian 64-bit number: byte 6 holds bits 8 to 15, so 0x02 there is bit 9.
    uint8_t mask[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x00};  // event 9 only
    mt_cmd(h, {MT_MAP_EQ, false, false, 8, 0}, 0, mask, h->eq.eqn | 1u << 31, nullptr);
    free_eq(h);
  }
  mt_cmd(h, {MT_CLOSE_HCA, false, false, 0, 0}, 0, nullptr, 0, nullptr);
  unmap_icm(h, h->db_rec_icm, 1);
  unmap_icm(h, 0, static_cast<uint32_t>(h->icm_len / PAGE));
  mt_cmd(h, {MT_UNMAP_ICM_AUX, false, false, 0, 0}, 0, nullptr, 0, nullptr);
  free_db_rec(h);
  stop_firmware(h);
  mt_reset(h);
}

int mt_local_mad(ib_device* ibdev, ib_mad* mad) {
  mt25218* h = mt_of(ibdev);
  uint8_t block[512] = {};
  // The datagram fills the front of the 512-byte mailbox block; the rest stays zero.
  memcpy(block, mad->bytes, IB_MAD_SIZE);
  uint8_t out[512];
  int rc = mt_cmd(h, {MT_MAD_IFC, true, true, 512, 512}, 3, block, ibdev->port, out);
  if (rc) return rc;
  // The reply is copied before its status is checked, so the caller sees it even when ZEIO is
  // returned. A failed command leaves the datagram unchanged.
  memcpy(mad->bytes, out, IB_MAD_SIZE);
  if (load_be16(mad->bytes + IB_MAD_STATUS)) return mt_error(ZEIO);
  return 0;
}

int mt_open(ib_device* ibdev) {
  mt25218* h = mt_of(ibdev);
  // Only the first open of either port starts the adapter; the second finds it running.
  if (h->open_count == 0) {
    int rc = mt_start(h, true);
    if (rc) return rc;
  }
  h->open_count++;
  uint8_t blk[256] = {};
  store_be32(blk, 0x00004310);
  store_be32(blk + 4, 0x00000001);
  store_be32(blk + 8, 0x00000040);
  int rc = mt_cmd(h, {MT_INIT_IB, true, false, 256, 0}, 0, blk, ibdev->port, nullptr);
  if (rc) {
    // Takes back the count raised above, so a failed first open also stops the adapter.
    if (--h->open_count == 0) mt_stop(h);
    return rc;
  }
  // The result is not checked: the open succeeds even if this update fails.
  ib_subnet_query_update(ibdev, mt_local_mad);
  return 0;
}

void mt_close(ib_device* ibdev) {
  mt25218* h = mt_of(ibdev);
  mt_cmd(h, {MT_CLOSE_IB, false, false, 0, 0}, 0, nullptr, ibdev->port, nullptr);
  // The test for zero keeps the unsigned count from wrapping when nothing is open.
  if (h->open_count && --h->open_count == 0) mt_stop(h);
}

// The port's data is queried again after a successful set, so that the device reflects the change.
int mt_set_port(ib_device* ibdev, ib_mad* mad) {
  int rc = mt_local_mad(ibdev, mad);
  if (rc) return rc;
  return ib_subnet_query_update(ibdev, mt_local_mad);
}

// Accepts a partly built record, as unset pointers are skipped. The adapter must no longer use the
// firmware and context memory when it is released here.
static void free_record(mt25218* h) {
  if (h->icm) dma_ufree(&h->icm_map, h->icm, h->aux_len + h->icm_len);
  if (h->fw_area) dma_ufree(&h->fw_map, h->fw_area, h->fw_len);
  if (h->mbox_in) dma_free(&h->mbox_in_map, h->mbox_in, MT_MBOX_LEN);
  if (h->mbox_out) dma_free(&h->mbox_out_map, h->mbox_out, MT_MBOX_LEN);
  heap_free(h);
}

int mt25218_probe(pci_device* pci) {
  auto* h = static_cast<mt25218*>(heap_zalloc(sizeof(mt25218)));
  if (!h) return mt_error(ZENOMEM);
  h->pci = pci;
  // Preset for the allocation and mapping failures below, which jump out without setting rc.
  int rc = mt_error(ZENOMEM);
  h->mbox_in = static_cast<uint8_t*>(dma_alloc(&pci->dma, &h->mbox_in_map, MT_MBOX_LEN, PAGE));
  h->mbox_out = static_cast<uint8_t*>(dma_alloc(&pci->dma, &h->mbox_out_map, MT_MBOX_LEN, PAGE));
  if (!h->mbox_in || !h->mbox_out) {
    free_record(h);
    return rc;
  }
  pci_set_drvdata(pci, h);
  pci_enable_device(pci);
  h->config = static_cast<uint8_t*>(
      pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0), MT_CONFIG_LEN));
  h->uar = static_cast<uint8_t*>(
      pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 8) + MT_DOORBELL_OFFSET,
                     MT_DOORBELL_LEN));
  for (unsigned int i = 0; i < 2; i++) {
    ib_device* d = ib_device_alloc(0);
    if (!d) goto fail_devs;
    d->op = &mt25218_operations;
    d->dev = &pci->dev;
    d->port = i + 1;
    d->ports = 2;
    d->drv_priv = h;
    h->ibdev[i] = d;
  }
  // Checked before the reset, the first step that needs the registers.
  if (!h->config || !h->uar) goto fail_devs;
  mt_reset(h);
  // The limits can only be asked of running firmware, and the table layout depends on them, so the
  // start is split here and mt_start skips its firmware part.
  if ((rc = start_firmware(h))) goto fail_devs;
  if ((rc = query_dev_lim(h))) goto fail_fw;
  if ((rc = mt_start(h, false))) goto fail_devs;  // stops the firmware itself on failure
  for (ib_device* d : h->ibdev)
    if ((rc = ib_subnet_query_init(d, mt_local_mad))) goto fail_started;
  if ((rc = ib_device_register(h->ibdev[0]))) goto fail_started;
  // If the second port fails, the first is withdrawn before the adapter is stopped.
  if ((rc = ib_device_register(h->ibdev[1]))) {
    ib_device_unregister(h->ibdev[0]);
    goto fail_started;
  }
  if (h->open_count == 0) mt_stop(h);  // the adapter sleeps until the first open
  return 0;

fail_started:
  mt_stop(h);
  goto fail_devs;
fail_fw:
  stop_firmware(h);
fail_devs:
  // Slots not yet filled are null and skipped, so this serves a failure at any point of the loop
  // above.
  for (ib_device*& d : h->ibdev) {
    if (d) ib_device_put(d);
    d = nullptr;
  }
  pci_set_drvdata(pci, nullptr);
  free_record(h);
  return rc;
}

// The record goes last, because both devices point to it through drv_priv.
void mt25218_remove(pci_device* pci) {
  auto* h = static_cast<mt25218*>(pci_get_drvdata(pci));
  if (!h) return;
  ib_device_unregister(h->ibdev[1]);
  ib_device_unregister(h->ibdev[0]);
  for (ib_device* d : h->ibdev) ib_device_put(d);
  pci_set_drvdata(pci, nullptr);
  free_record(h);
}

// The matched entry is not stored in the record, so probe handles both adapters alike.
static const pci_device_id mt25218_ids[] = {
    {"mt25218", 0x15b3, 0x6282, 0},
    {"mt25204", 0x15b3, 0x6274, 0},
};

static constinit pci_driver mt25218_driver = {mt25218_ids, array_size(mt25218_ids), 0, 0,
                                              mt25218_probe, mt25218_remove};
PCI_DRIVER(mt25218_driver, ZT_PCI_MT25218);

}  // namespace zuvo
