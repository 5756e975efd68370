// MT25408 bring-up: firmware start in lent host memory, device limits,
// context-memory layout and mapping, adapter start and stop around the
// first open and the last close, port type sensing, probe and removal.
#include "drivers/infiniband_hca/mt25408.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Probe starts the adapter once in full to learn its limits and port types, registers the ports,
// and stops it again if nobody has it open. After that, mt25408_open and mt25408_close count users
// and run mt25408_start for the first and mt25408_stop for the last. Starting goes in a fixed
// order: firmware, context memory, adapter, memory key, event queue, special queue pairs; stopping
// and failure paths go backward through it. The host memory lent to the adapter stays in hca
// between starts, so later starts can reuse it.
constexpr uint32_t SENSE_WAIT_MS = 50;
constexpr uint64_t SENSE_TICKS = 511;
constexpr uint32_t MCG_TABLE_LEN = 8192;

// Works for steps that aren't powers of two, and a step of zero returns v unchanged: 5000 to a
// step of 4096 gives 8192.
uint64_t round_up(uint64_t v, uint64_t to) { return to ? (v + to - 1) / to * to : v; }

// Shifts first, then masks: from a word of 0x12345678, shift 8 and mask 0xf give 6.
uint32_t field(const uint8_t* out, size_t word, unsigned int shift, uint32_t mask) {
  return load_be32(out + word) >> shift & mask;
}

int query_dev_cap(mt25408_hca* hca) {
  uint8_t out[256];
  int rc = mt25408_command(hca, mt25408_desc(MT25408_QUERY_DEV_CAP, MT25408_OUT_MBOX, 0, 256), 0,
                           nullptr, 0, out);
  if (rc) return rc;
  mt25408_device_limits& l = hca->lim;
  l.cmpt_entry_size = field(out, 0x8c, 0, 0xffff);
  // Most reserved counts are reported as powers of two: a field of 4 means 16 reserved queue
  // pairs.
  l.reserved_qps = 1u << field(out, 0x10, 8, 0xf);
  l.qpc_entry_size = field(out, 0x80, 0, 0xffff);
  l.altc_entry_size = field(out, 0x84, 0, 0xffff);
  l.auxc_entry_size = field(out, 0x84, 16, 0xffff);
  l.reserved_srqs = 1u << field(out, 0x14, 28, 0xf);
  l.srqc_entry_size = field(out, 0x8c, 16, 0xffff);
  l.reserved_cqs = 1u << field(out, 0x18, 8, 0xf);
  l.cqc_entry_size = field(out, 0x88, 0, 0xffff);
  l.reserved_eqs = field(out, 0x18, 24, 0xff);
  // Event queues may be given as a plain count; when that is zero, the power-of-two field is used
  // instead.
  if (!l.reserved_eqs) l.reserved_eqs = 1u << field(out, 0x1c, 8, 0xf);
  l.eqc_entry_size = field(out, 0x88, 16, 0xffff);
  l.reserved_mtts = 1u << field(out, 0x20, 28, 0xf);
  l.mtt_entry_size = field(out, 0x90, 16, 0xffff);
  l.reserved_mrws = 1u << field(out, 0x20, 8, 0xf);
  l.dmpt_entry_size = field(out, 0x90, 0, 0xffff);
  l.reserved_uars = field(out, 0x48, 28, 0xf);
  l.num_ports = field(out, 0x34, 0, 0xf);
  // The port count is used to index hca->ports, so it must not exceed the array.
  if (l.num_ports > MT25408_MAX_PORTS) l.num_ports = MT25408_MAX_PORTS;
  l.port_sensing = field(out, 0x44, 12, 1);
  return 0;
}

int unmap_fa(mt25408_hca* hca) { return mt25408_simple_command(hca, MT25408_UNMAP_FA, 0, 0); }

// Takes user memory for the adapter, reusing what an earlier start took
// when it is large enough.
uint8_t* lend(mt25408_hca* hca, uint8_t** area, dma_mapping* map, uint64_t* held, uint64_t len) {
  // A larger area keeps its full length in held, because dma_ufree needs the size that was really
  // allocated.
  if (*area && *held >= len) return *area;
  // The old area goes before the new one is requested and its contents are not kept. If the
  // request fails, area is null and held is 0.
  if (*area) dma_ufree(map, *area, static_cast<size_t>(*held));
  *area = static_cast<uint8_t*>(dma_umalloc(&hca->pci->dma, map, static_cast<size_t>(len),
                                            MT25408_PAGE));
  *held = *area ? len : 0;
  return *area;
}

// The low address word also carries low_bits, so base has to be aligned far enough for the two not
// to overlap.
void put_base(uint8_t* init, size_t off, uint64_t base, uint32_t low_bits) {
  store_be32(init + off, static_cast<uint32_t>(base >> 32));
  store_be32(init + off + 4, static_cast<uint32_t>(base) | low_bits);
}

void free_eq_memory(mt25408_hca* hca) {
  mt25408_event_queue& eq = hca->eq;
  mt25408_free_mtt(hca, &eq.mtt);
  dma_free(&eq.map, eq.buf, static_cast<size_t>(eq.len));
  // Clearing the structure makes eq.buf null, which destroy_eq takes to mean that there is no
  // queue.
  memset(&eq, 0, sizeof(eq));
}

// Names all event types at once by setting every mask bit. The queue number goes in in_mod; with
// its top bit set, as destroy_eq passes it, the same command removes the assignment.
int map_eq(mt25408_hca* hca, uint32_t in_mod) {
  uint8_t all[8];
  memset(all, 0xff, sizeof(all));
  return mt25408_command(hca, mt25408_desc(MT25408_MAP_EQ, 0, 8, 0), 0, all, in_mod, nullptr);
}

int hw2sw_eq(mt25408_hca* hca) {
  uint8_t out[64];
  return mt25408_command(hca, mt25408_desc(MT25408_HW2SW_EQ, MT25408_OUT_MBOX, 0, 64), 1, nullptr,
                         hca->eq.eqn, out);
}

int create_eq(mt25408_hca* hca) {
  mt25408_event_queue& eq = hca->eq;
  const mt25408_device_limits& l = hca->lim;
  // Each doorbell page serves four event queues, so queues belonging to reserved pages are skipped
  // as well as the reserved queues. With 8 reserved pages and 16 reserved queues the number is 32,
  // whose doorbell is slot 0 of page 8.
  eq.eqn = 4 * l.reserved_uars > l.reserved_eqs ? 4 * l.reserved_uars : l.reserved_eqs;
  size_t db = (eq.eqn / 4) * MT25408_PAGE + MT25408_EQ_DOORBELL + (eq.eqn % 4) * 8;
  // A reserved count that puts the doorbell past the window is the adapter's error.
  if (db + 4 > MT25408_SEND_DOORBELL - 0x14) return mt25408_error(ZEINVAL);
  eq.doorbell = hca->uar + db;
  eq.len = MT25408_NUM_EQES * MT25408_EQE_LEN;
  eq.buf = static_cast<uint8_t*>(dma_alloc(&hca->pci->dma, &eq.map, eq.len, 256));
  if (!eq.buf) {
    memset(&eq, 0, sizeof(eq));
    return mt25408_error(ZENOMEM);
  }
  memset(eq.buf, 0, eq.len);
  for (uint32_t i = 0; i < MT25408_NUM_EQES; i++) eq.buf[i * MT25408_EQE_LEN + 31] = 0x80;
  int rc = mt25408_alloc_mtt(hca, eq.buf, &eq.map, eq.len, &eq.mtt);
  if (rc) {
    dma_free(&eq.map, eq.buf, eq.len);
    memset(&eq, 0, sizeof(eq));
    return rc;
  }
  uint8_t ctx[64] = {};
  store_be32(ctx, 0x00020a00);
  store_be32(ctx + 0x08, eq.mtt.page_offset & ~0x1fu);
  store_be32(ctx + 0x0c, 0x03000000);
  store_be32(ctx + 0x1c, eq.mtt.address & ~7u);
  rc = mt25408_command(hca, mt25408_desc(MT25408_SW2HW_EQ, MT25408_IN_MBOX, 64, 0), 0, ctx,
                       eq.eqn, nullptr);
  if (!rc) {
    rc = map_eq(hca, eq.eqn);
    if (!rc) return 0;
    // The adapter already owns the queue at this point, so it is asked to give it back before the
    // memory is freed.
    hw2sw_eq(hca);
  }
  free_eq_memory(hca);
  return rc;
}

void destroy_eq(mt25408_hca* hca) {
  // Without a buffer there is no queue, so a repeated call does nothing.
  if (!hca->eq.buf) return;
  // Events are detached first, so that no new ones are directed at the queue while it is taken
  // back.
  map_eq(hca, hca->eq.eqn | 0x80000000u);
  if (hw2sw_eq(hca)) return;  // the adapter may still write the entries: leave them
  free_eq_memory(hca);
}

void unmap_icm(mt25408_hca* hca) {
  // Regions are unmapped in the reverse order of map_icm, and the auxiliary area, which was mapped
  // first, goes last. A failing command doesn't stop the loop.
  for (int i = MT25408_ICM_REGIONS - 1; i >= 0; i--) {
    uint8_t a[8];
    store_be64(a, hca->icm_map[i].offset);
    uint64_t pages = hca->icm_map[i].len / MT25408_PAGE;
    // The page count is rounded up to a power of two: 5 pages become 8. An empty region is treated
    // as one page.
    uint32_t count = 1u << mt25408_fls(pages ? pages - 1 : 0);
    mt25408_command(hca, mt25408_desc(MT25408_UNMAP_ICM, 0, 8, 0), 0, a, count, nullptr);
  }
  mt25408_cmd_unmap_icm_aux(hca);
}

// Lays out the context tables and fills the initialisation block; returns
// the end of the multicast table.
uint64_t layout_icm(mt25408_hca* hca, uint8_t* init) {
  const mt25408_device_limits& l = hca->lim;
  // The additions leave room for the driver's own entries. With 64 reserved, the sum is 86 and the
  // table gets 2^7 = 128 entries, enough for the 8 special queue pairs and the ordinary ones after
  // them.
  uint32_t log_qps = mt25408_fls(l.reserved_qps + 22);
  uint32_t log_srqs = mt25408_fls(l.reserved_srqs - 1);
  uint32_t log_cqs = mt25408_fls(l.reserved_cqs + 7);
  uint32_t log_eqs = mt25408_fls(l.reserved_eqs + 7);
  uint32_t log_mtts = mt25408_fls(l.reserved_mtts + 63);
  // No 1 is subtracted here, because write_mpt uses the entry just after the reserved ones. With
  // 16 reserved the table has 32 entries, so index 16 exists.
  uint32_t log_mpts = mt25408_fls(l.reserved_mrws);
  // Four tables sit at fixed distances of 2^24 entries each. With 64-byte entries that is 1 GiB
  // apart, but only the part in use gets host memory.
  uint64_t m = static_cast<uint64_t>(l.cmpt_entry_size) << 24;
  const uint32_t logs[4] = {log_qps, log_srqs, log_cqs, log_eqs};
  for (unsigned int i = 0; i < 4; i++) {
    hca->icm_map[i].offset = i * m;
    hca->icm_map[i].len = round_up(static_cast<uint64_t>(l.cmpt_entry_size) << logs[i], MT25408_PAGE);
  }
  uint64_t cursor = 4 * m;
  // Each table starts at a multiple of its own length. A table of 0x8000 bytes placed with the
  // cursor at 0x9000 starts at 0x10000 and leaves the cursor at 0x18000. A zero entry size takes
  // no space.
  auto place = [&cursor](uint32_t entry_size, uint32_t log) {
    uint64_t len = static_cast<uint64_t>(entry_size) << log;
    uint64_t base = round_up(cursor, len);
    cursor = base + len;
    return base;
  };
  memset(init, 0, 512);
  store_be32(init, 0x02000000);
  store_be32(init + 0x14, 0x00000001);
  put_base(init, 0x30, place(l.qpc_entry_size, log_qps), log_qps);
  // Every call to place moves the shared cursor, so the order of the calls decides the addresses.
  // These two bases are therefore computed here, though they are stored further down.
  uint64_t altc = place(l.altc_entry_size, log_qps);
  uint64_t auxc = place(l.auxc_entry_size, log_qps);
  put_base(init, 0x48, place(l.srqc_entry_size, log_srqs), log_srqs);
  put_base(init, 0x50, place(l.cqc_entry_size, log_cqs), log_cqs);
  put_base(init, 0x80, place(l.eqc_entry_size, log_eqs), log_eqs);
  put_base(init, 0x60, altc, 0);
  put_base(init, 0x70, auxc, 0);
  // Placed before the table on the next line, and stored after it for the same reason.
  uint64_t mtt = place(l.mtt_entry_size, log_mtts);
  put_base(init, 0xf0, place(l.dmpt_entry_size, log_mpts), 0);
  store_be32(init + 0xf8, log_mpts);
  put_base(init, 0x100, mtt, 0);
  uint64_t mcg = round_up(cursor, MCG_TABLE_LEN);
  put_base(init, 0xc0, mcg, 0);
  store_be32(init + 0xd0, 6);
  store_be32(init + 0xd4, 7);
  store_be32(init + 0xd8, 7);
  store_be32(init + 0x128, 0x00000800);
  uint64_t end = mcg + MCG_TABLE_LEN;
  hca->icm_map[4].offset = 4 * m;
  // One region covers all tables after the first four, including the alignment gaps between them.
  hca->icm_map[4].len = end - 4 * m;
  return end;
}

// The host block is used front to back: the auxiliary area, then each region in index order. The
// lengths have to be the ones mt25408_start added up when it obtained the block. The first error
// ends the loop, and the caller undoes what was mapped.
int map_icm(mt25408_hca* hca) {
  uint64_t host = dma_address(&hca->icm_dma, hca->icm);
  int rc = mt25408_map_vpm(hca, mt25408_cmd_map_icm_aux, 0, host, hca->aux_len);
  host += hca->aux_len;
  for (unsigned int i = 0; !rc && i < MT25408_ICM_REGIONS; i++) {
    rc = mt25408_map_vpm(hca, mt25408_cmd_map_icm, hca->icm_map[i].offset, host, hca->icm_map[i].len);
    host += hca->icm_map[i].len;
  }
  return rc;
}

int write_mpt(mt25408_hca* hca) {
  const uint32_t mrws = hca->lim.reserved_mrws;
  // The key is the entry index shifted up by 8 with the key byte below it; the table entry holds
  // the same two parts swapped around, with the byte on top. Index 16 gives a key of 0x1000 plus
  // the key byte.
  hca->lkey = (mrws << 8) | MT25408_KEY_BYTE;
  uint8_t mpt[64] = {};
  store_be32(mpt, 0x00007f00);
  store_be32(mpt + 0x08, MT25408_KEY_BYTE << 24 | mrws);
  store_be32(mpt + 0x0c, MT25408_PD);
  store_be32(mpt + 0x28, 0x00400000);
  return mt25408_command(hca, mt25408_desc(MT25408_SW2HW_MPT, MT25408_IN_MBOX, 64, 0), 0, mpt,
                         mrws, nullptr);
}

}  // namespace

int mt25408_start_firmware(mt25408_hca* hca) {
  uint8_t out[256];
  int rc = mt25408_command(hca, mt25408_desc(MT25408_QUERY_FW, MT25408_OUT_MBOX, 0, 256), 0,
                           nullptr, 0, out);
  if (rc) return rc;
  // The upper half of the first word is the number of pages the firmware asks for.
  uint64_t len = static_cast<uint64_t>(load_be32(out) >> 16) * MT25408_PAGE;
  // The area is lent once; a later start that asks for more gets a new one.
  if (len && !lend(hca, &hca->fw_area, &hca->fw_map, &hca->fw_len, len)) return mt25408_error(ZENOMEM);
  // When no pages are asked for and no area is held, address and length are both zero.
  rc = mt25408_map_vpm(hca, mt25408_cmd_map_fa, 0, hca->fw_area ? dma_address(&hca->fw_map, hca->fw_area) : 0,
                       len);
  if (!rc) rc = mt25408_simple_command(hca, MT25408_RUN_FW, 0, 0);
  // A failed map or run may leave pages with the adapter, so all of them are taken back.
  if (rc) unmap_fa(hca);
  return rc;
}

void mt25408_stop_firmware(mt25408_hca* hca) {
  // With fw_area cleared, mt25408_free skips the area and a later start requests a new one.
  if (unmap_fa(hca)) {
    // The adapter may still use the area: it is abandoned, never freed.
    hca->fw_area = nullptr;
    hca->fw_len = 0;
  }
}

// Pass running as true when mt25408_start_firmware has already succeeded, as in probe. On failure
// the firmware is stopped in either case, so the caller gets back an adapter with nothing started.
int mt25408_start(mt25408_hca* hca, bool running) {
  int rc;
  if (!running && (rc = mt25408_start_firmware(hca))) return rc;
  uint8_t init[512];
  uint64_t icm_end = layout_icm(hca, init);
  uint8_t size_in[8], size_out[8];
  store_be64(size_in, icm_end);
  // The adapter is told the extent of the context space and answers with the number of auxiliary
  // pages it needs to manage it.
  rc = mt25408_command(hca, mt25408_desc(MT25408_SET_ICM_SIZE, 0, 8, 8), 0, size_in, 0, size_out);
  if (rc) goto fail_fw;
  {
    uint64_t aux_len = static_cast<uint64_t>(load_be32(size_out + 4)) * MT25408_PAGE;
    uint64_t regions = 0;
    for (const mt25408_icm_region& r : hca->icm_map) regions += r.len;
    // The auxiliary area and the regions share one block, so the size held so far is the sum of
    // both lengths.
    uint64_t held = hca->icm ? hca->aux_len + hca->icm_len : 0;
    if (!lend(hca, &hca->icm, &hca->icm_dma, &held, aux_len + regions)) {
      rc = mt25408_error(ZENOMEM);
      goto fail_fw;
    }
    hca->aux_len = aux_len;
    // What is left of the block counts as icm_len, so the two lengths always add up to the true
    // size. If 10 pages are held and 2 are auxiliary now, icm_len is 8 pages even when the regions
    // need 6.
    hca->icm_len = held - aux_len;
  }
  // A partly mapped context memory is unmapped whole, so that nothing of
  // it stays with the adapter.
  if ((rc = map_icm(hca))) goto fail_icm;
  if ((rc = mt25408_command(hca, mt25408_desc(MT25408_INIT_HCA, MT25408_IN_MBOX, 512, 0), 0, init,
                            0, nullptr)))
    goto fail_icm;
  if ((rc = write_mpt(hca))) goto fail_hca;
  // The key exists only from this point, so devices created earlier by probe receive it here.
  for (mt25408_port& p : hca->ports)
    if (p.ibdev) p.ibdev->rdma_key = hca->lkey;
  if ((rc = create_eq(hca))) goto fail_mpt;
  // The special queue pairs take a block of 8 that starts at a multiple of 8, and ordinary numbers
  // begin right after it. With 64 reserved, the bases are 64 and 72.
  hca->special_qpn_base = round_up(hca->lim.reserved_qps, 8);
  hca->qpn_base = hca->special_qpn_base + 8;
  if ((rc = mt25408_simple_command(hca, MT25408_CONF_SPECIAL_QP, 0,
                                   static_cast<uint32_t>(hca->special_qpn_base))))
    goto fail_eq;
  return 0;

// Each label undoes one step and falls through to the ones below it, so a step added above needs
// its undo at the matching place.
fail_eq:
  destroy_eq(hca);
fail_mpt:
  mt25408_cmd_hw2sw_mpt(hca);
fail_hca:
  mt25408_cmd_close_hca(hca);
fail_icm:
  unmap_icm(hca);
fail_fw:
  mt25408_stop_firmware(hca);
  return rc;
}

// Each step depends on those after it still being in place: the queue, the key and the adapter go
// before the context memory, and the firmware goes before the reset. Lent memory is kept unless
// the firmware fails to give its area back.
void mt25408_stop(mt25408_hca* hca) {
  destroy_eq(hca);
  mt25408_cmd_hw2sw_mpt(hca);
  mt25408_cmd_close_hca(hca);
  unmap_icm(hca);
  mt25408_stop_firmware(hca);
  mt25408_reset(hca);
}

int mt25408_open(mt25408_hca* hca) {
  if (hca->open_count == 0) {
    int rc = mt25408_start(hca, false);
    if (rc) return rc;
  }
  // Counted only after a successful start, so a failed open needs no matching close.
  hca->open_count++;
  return 0;
}

void mt25408_close(mt25408_hca* hca) {
  // A close without an open is ignored, so the count can't fall below zero.
  if (hca->open_count && --hca->open_count == 0) mt25408_stop(hca);
}

namespace {

void mt25408_free(mt25408_hca* hca) {
  // The lengths are those of the real allocation, which mt25408_start maintains. Each pointer is
  // tested because mt25408_alloc also calls this when a mailbox is missing. The adapter must have
  // stopped using the memory by now.
  if (hca->icm) dma_ufree(&hca->icm_dma, hca->icm, static_cast<size_t>(hca->aux_len + hca->icm_len));
  if (hca->fw_area) dma_ufree(&hca->fw_map, hca->fw_area, static_cast<size_t>(hca->fw_len));
  if (hca->mbox_in) dma_free(&hca->mbox_in_map, hca->mbox_in, MT25408_MBOX_LEN);
  if (hca->mbox_out) dma_free(&hca->mbox_out_map, hca->mbox_out, MT25408_MBOX_LEN);
  heap_free(hca);
}

mt25408_hca* mt25408_alloc(pci_device* pci) {
  auto* hca = static_cast<mt25408_hca*>(heap_zalloc(sizeof(mt25408_hca)));
  if (!hca) return nullptr;
  hca->pci = pci;
  hca->mbox_in = static_cast<uint8_t*>(
      dma_alloc(&pci->dma, &hca->mbox_in_map, MT25408_MBOX_LEN, MT25408_PAGE));
  hca->mbox_out = static_cast<uint8_t*>(
      dma_alloc(&pci->dma, &hca->mbox_out_map, MT25408_MBOX_LEN, MT25408_PAGE));
  if (!hca->mbox_in || !hca->mbox_out) {
    mt25408_free(hca);
    return nullptr;
  }
  return hca;
}

// Ethernet, Infiniband, or (both possible) what the adapter senses.
int port_type(mt25408_hca* hca, uint32_t port, const mt25408_port_type** type) {
  uint8_t out[64];
  int rc = mt25408_command(hca, mt25408_desc(MT25408_QUERY_PORT, MT25408_OUT_MBOX, 0, 64), 0,
                           nullptr, port, out);
  if (rc) return rc;
  // Stored whatever the type turns out to be, because probe creates a network device for each
  // port.
  memcpy(hca->ports[port - 1].eth_mac, out + 0x12, 6);
  uint32_t caps = load_be32(out);
  bool ib = caps & (1u << 24), eth = caps & (1u << 25);
  // With a single capability there is nothing to sense. A port that reports neither is treated as
  // Infiniband.
  if (!(ib && eth)) {
    *type = eth ? &mt25408_eth_port_type : &mt25408_ib_port_type;
    return 0;
  }
  uint64_t first = current_ticks();
  for (;;) {
    // Infiniband is assumed when the adapter can't sense the port.
    uint32_t sensed = 1;
    if (hca->lim.port_sensing) {
      uint8_t answer[8];
      rc = mt25408_command(hca, mt25408_desc(MT25408_SENSE_PORT, 0, 0, 8), 0, nullptr, port, answer);
      if (rc) return rc;
      sensed = load_be32(answer + 4) & 3;
    }
    mdelay(SENSE_WAIT_MS);
    if (sensed == 0) {
      // Zero means no answer yet. Sensing is repeated with a pause until more than SENSE_TICKS
      // have passed, then Infiniband is chosen.
      if (current_ticks() - first <= SENSE_TICKS) continue;
      sensed = 1;
    }
    if (sensed == 1) *type = &mt25408_ib_port_type;
    else if (sensed == 2) *type = &mt25408_eth_port_type;
    else return mt25408_error(ZEINVAL);
    return 0;
  }
}

}  // namespace

int mt25408_probe(pci_device* pci) {
  mt25408_hca* hca = mt25408_alloc(pci);
  if (!hca) return mt25408_error(ZENOMEM);
  pci_set_drvdata(pci, hca);
  pci_enable_device(pci);
  hca->config = static_cast<uint8_t*>(
      pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0), MT25408_CONFIG_LEN));
  // The first window is a 64-bit one and takes two 4-byte registers, so the next window's register
  // is 8 bytes on.
  hca->uar = static_cast<uint8_t*>(
      pci_map_memory(pci, pci_bar_start(pci, PCI_BASE_ADDRESS_0 + 8), MT25408_UAR_LEN));
  int rc = mt25408_error(ZENOMEM);
  uint32_t registered = 0;
  uint32_t ports;
  if (!hca->config || !hca->uar) goto fail_free;
  if ((rc = mt25408_reset(hca))) goto fail_free;
  // Querying the limits needs running firmware, so it is started here, ahead of the full start,
  // which is later told that it is already running.
  if ((rc = mt25408_start_firmware(hca))) goto fail_fw;
  if ((rc = query_dev_cap(hca))) goto fail_fw;
  ports = hca->lim.num_ports;
  for (uint32_t i = 0; i < ports; i++) {
    ib_device* d = ib_device_alloc(0);
    if (!d) {
      rc = mt25408_error(ZENOMEM);
      goto fail_devs;
    }
    d->op = &mt25408_ib_operations;
    d->dev = &pci->dev;
    d->port = i + 1;
    d->ports = ports;
    d->drv_priv = hca;
    hca->ports[i].ibdev = d;
  }
  // Every port gets both an Infiniband and a network device, because its type is known only after
  // the adapter has been started.
  for (uint32_t i = 0; i < ports; i++) {
    net_device* n = ethernet_device_alloc(0);
    if (!n) {
      rc = mt25408_error(ZENOMEM);
      goto fail_devs;
    }
    n->priv = &hca->ports[i];
    n->op = &mt25408_eth_operations;
    n->dev = &pci->dev;
    hca->ports[i].netdev = n;
  }
  if ((rc = mt25408_start(hca, true))) goto fail_devs;
  for (uint32_t i = 0; i < ports; i++)
    if ((rc = port_type(hca, i + 1, &hca->ports[i].type))) goto fail_started;
  nvs_vpd_init(&hca->vpd, pci);
  for (uint32_t i = 0; i < ports; i++) {
    // The keyword depends on the port: the first uses V5 and the second V6.
    uint32_t vpd_field = pci_vpd_field(PCI_VPD_TAG_RW, pci_vpd_keyword('V', static_cast<char>('4' + i + 1)));
    nvs_vpd_nvo_init(&hca->vpd, vpd_field, &hca->ports[i].nvo, &hca->ports[i].netdev->refcnt);
  }
  // The counter lives outside the loop so that the failure path knows how many ports were
  // registered.
  for (; registered < ports; registered++) {
    mt25408_port* p = &hca->ports[registered];
    if ((rc = p->type->register_dev(hca, p))) goto fail_registered;
  }
  // The start above didn't go through open_count. If nobody has opened the adapter, it is stopped,
  // and the next mt25408_open starts it again.
  if (hca->open_count == 0) mt25408_stop(hca);
  return 0;

// The port that failed isn't unregistered, only those before it: a failure at index 1 undoes index
// 0.
fail_registered:
  while (registered--) hca->ports[registered].type->unregister_dev(hca, &hca->ports[registered]);
fail_started:
  mt25408_stop(hca);
fail_devs:
  // These loops cover the whole array and skip null entries, so they suit a failure at any point
  // in the creation of the devices.
  for (int i = MT25408_MAX_PORTS - 1; i >= 0; i--) {
    if (hca->ports[i].netdev) net_device_release(hca->ports[i].netdev);
    hca->ports[i].netdev = nullptr;
  }
  for (int i = MT25408_MAX_PORTS - 1; i >= 0; i--) {
    if (hca->ports[i].ibdev) ib_device_put(hca->ports[i].ibdev);
    hca->ports[i].ibdev = nullptr;
  }
fail_fw:
  mt25408_stop_firmware(hca);
fail_free:
  pci_set_drvdata(pci, nullptr);
  mt25408_free(hca);
  return rc;
}

void mt25408_remove(pci_device* pci) {
  auto* hca = static_cast<mt25408_hca*>(pci_get_drvdata(pci));
  // Probe clears the driver data when it fails, so there is nothing to remove in that case.
  if (!hca) return;
  // All ports are unregistered before any device is released. The adapter structure goes last,
  // because each network device's priv points into hca->ports.
  for (int i = static_cast<int>(hca->lim.num_ports) - 1; i >= 0; i--)
    hca->ports[i].type->unregister_dev(hca, &hca->ports[i]);
  for (int i = static_cast<int>(hca->lim.num_ports) - 1; i >= 0; i--) net_device_release(hca->ports[i].netdev);
  for (int i = static_cast<int>(hca->lim.num_ports) - 1; i >= 0; i--) ib_device_put(hca->ports[i].ibdev);
  pci_set_drvdata(pci, nullptr);
  mt25408_free(hca);
}

static const pci_device_id mt25408_ids[] = {
    {"mt25408", 0x15b3, 0x6340, 0}, {"mt25418", 0x15b3, 0x634a, 0},
    {"mt25448", 0x15b3, 0x6368, 0}, {"mt25458", 0x15b3, 0x6372, 0},
    {"mt26418", 0x15b3, 0x6732, 0}, {"mt26428", 0x15b3, 0x673c, 0},
    {"mt26438", 0x15b3, 0x6746, 0}, {"mt26488", 0x15b3, 0x6778, 0},
    {"mt26448", 0x15b3, 0x6750, 0}, {"mt26458", 0x15b3, 0x675a, 0},
    {"mt26468", 0x15b3, 0x6764, 0}, {"mt26478", 0x15b3, 0x676e, 0},
    {"mt4099", 0x15b3, 0x1003, 0},  {"mt4103", 0x15b3, 0x1007, 0},
};

static constinit pci_driver mt25408_driver = {mt25408_ids, array_size(mt25408_ids), 0, 0,
                                              mt25408_probe, mt25408_remove};
PCI_DRIVER(mt25408_driver, ZT_PCI_MT25408);

}  // namespace zuvo
