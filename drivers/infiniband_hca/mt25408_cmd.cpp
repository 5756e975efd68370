// MT25408 firmware command register, the mapping of host memory into the
// adapter (firmware area, context memory, translation entries), the small
// bit allocators and the adapter reset.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "drivers/infiniband_hca/mt25408.h"

namespace zuvo {

int32_t mt25408_error(uint32_t base) { return error(base, MC_DRIVER, MT25408_MODULE); }

// Word is an index of 32-bit registers, so word 6 is the control word at MT25408_HCR_CTRL. The
// registers are big-endian, hence the swap here and its mirror in mt25408_command.
static uint32_t hcr_read(mt25408_hca* hca, unsigned int word) {
  return from_be32(readl(hca->config + MT25408_HCR + 4 * word));
}

// Polls about every 10 us, for about ten seconds in all, until the register is idle. On return
// control holds the last word read, from which mt25408_command takes the status.
int mt25408_command_wait(mt25408_hca* hca, uint32_t* control) {
  for (uint32_t i = 0; i < MT25408_CMD_TRIES; i++) {
    *control = hcr_read(hca, 6);
    bool toggle = *control & MT25408_HCR_TOGGLE;
    // A clear GO bit alone is not enough: the toggle bit must also match the last command posted,
    // or an older completion could be taken for the new one.
    if (!(*control & MT25408_HCR_GO) && toggle == (hca->toggle != 0)) return 0;
    udelay(10);
  }
  return mt25408_error(ZEBUSY);
}

// Runs one command to completion. The descriptor decides how in and out travel: through a mailbox,
// in the register words themselves (up to 8 bytes), or not at all when the length is 0. A failed
// command leaves out untouched.
int mt25408_command(mt25408_hca* hca, mt25408_command_descriptor desc, uint32_t op_mod,
                    const void* in, uint32_t in_mod, void* out) {
  uint32_t control;
  int rc = mt25408_command_wait(hca, &control);
  if (rc) return rc;
  // Flipped only once the register is idle, because the wait above still compares with the
  // previous command's value.
  hca->toggle = 1 - hca->toggle;
  uint32_t words[7] = {};
  uint32_t in_len = mt25408_desc_in_len(desc);
  uint32_t out_len = mt25408_desc_out_len(desc);
  if (in_len && (desc & MT25408_IN_MBOX)) {
    // Clearing the whole mailbox keeps bytes of an earlier, longer command out of this one; a
    // 16-byte mapping entry is followed by 1008 zero bytes.
    memset(hca->mbox_in, 0, MT25408_MBOX_LEN);
    uint64_t a = dma_address(&hca->mbox_in_map, hca->mbox_in);
    words[0] = static_cast<uint32_t>(a >> 32);
    words[1] = static_cast<uint32_t>(a);
    memcpy(hca->mbox_in, in, in_len < MT25408_MBOX_LEN ? in_len : MT25408_MBOX_LEN);
  } else if (in_len) {
    // Short immediate input is padded with zeros to 8 bytes. Loading it as big-endian undoes the
    // swap at the register write, so the bytes arrive in the caller's order.
    uint8_t param[8] = {};
    memcpy(param, in, in_len < 8 ? in_len : 8);
    words[0] = load_be32(param);
    words[1] = load_be32(param + 4);
  }
  words[2] = in_mod;
  bool out_mbox = out_len && (desc & MT25408_OUT_MBOX);
  if (out_mbox) {
    uint64_t a = dma_address(&hca->mbox_out_map, hca->mbox_out);
    words[3] = static_cast<uint32_t>(a >> 32);
    words[4] = static_cast<uint32_t>(a);
  }
  words[6] = MT25408_HCR_GO | (hca->toggle ? MT25408_HCR_TOGGLE : 0) | (op_mod & 0xf) << 12 |
             mt25408_desc_opcode(desc);
  for (unsigned int i = 0; i < 7; i++) {
    // Word 6 carries GO and starts the command, so the mailbox contents and the other words must
    // be visible to the adapter before it is written.
    if (i == 6) wmb();
    writel(to_be32(words[i]), hca->config + MT25408_HCR + 4 * i);
  }
  rc = mt25408_command_wait(hca, &control);
  if (rc) return rc;
  // The top byte of the control word is the firmware status; every non-zero value becomes the same
  // ZEIO.
  if (control >> 24) return mt25408_error(ZEIO);
  if (out_mbox) {
    // Keeps the mailbox from being read ahead of the control word that announced completion.
    rmb();
    memcpy(out, hca->mbox_out, out_len < MT25408_MBOX_LEN ? out_len : MT25408_MBOX_LEN);
  } else if (out_len) {
    uint8_t param[8];
    store_be32(param, hcr_read(hca, 3));
    store_be32(param + 4, hcr_read(hca, 4));
    memcpy(out, param, out_len < 8 ? out_len : 8);
  }
  return 0;
}

// With both lengths 0, mt25408_command never touches the null in and out pointers.
int mt25408_simple_command(mt25408_hca* hca, uint16_t opcode, uint32_t op_mod, uint32_t in_mod) {
  return mt25408_command(hca, mt25408_desc(opcode, 0, 0, 0), op_mod, nullptr, in_mod, nullptr);
}

// The input modifier 1 is the number of entries in the mailbox; mt25408_map_vpm sends one chunk
// per command.
static int map_command(mt25408_hca* hca, uint16_t opcode, const uint8_t* entry) {
  return mt25408_command(hca, mt25408_desc(opcode, MT25408_IN_MBOX, MT25408_VPM_ENTRY_LEN, 0), 0,
                         entry, 1, nullptr);
}

// This and the next two wrappers share the mt25408_map_command signature, so that mt25408_map_vpm
// can work on any of the three address spaces.
int mt25408_cmd_map_fa(mt25408_hca* hca, const uint8_t* entry) {
  return map_command(hca, MT25408_MAP_FA, entry);
}
int mt25408_cmd_map_icm(mt25408_hca* hca, const uint8_t* entry) {
  return map_command(hca, MT25408_MAP_ICM, entry);
}
int mt25408_cmd_map_icm_aux(mt25408_hca* hca, const uint8_t* entry) {
  return map_command(hca, MT25408_MAP_ICM_AUX, entry);
}
int mt25408_cmd_unmap_icm_aux(mt25408_hca* hca) {
  return mt25408_simple_command(hca, MT25408_UNMAP_ICM_AUX, 0, 0);
}
// Acts on the first memory key after the reserved ones, so hca->lim must be filled in before this
// is called.
int mt25408_cmd_hw2sw_mpt(mt25408_hca* hca) {
  return mt25408_simple_command(hca, MT25408_HW2SW_MPT, 0, hca->lim.reserved_mrws);
}
int mt25408_cmd_close_hca(mt25408_hca* hca) {
  return mt25408_simple_command(hca, MT25408_CLOSE_HCA, 0, 0);
}

// Covers host memory with naturally aligned power-of-two chunks, largest first, growing down and
// up from one aligned boundary. For host 0x3000 and len 0x6000 it maps 0x4000 (16 KiB), then
// 0x3000 and 0x8000 (4 KiB each). Host order is therefore not kept: an offset from va need not
// reach the same offset from host. If a chunk fails, those before it stay mapped.
int mt25408_map_vpm(mt25408_hca* hca, mt25408_map_command map, uint64_t va, uint64_t host,
                    uint64_t len) {
  // A zero length would make host equal end and the shift count below wrap around.
  if (!len) return 0;
  uint64_t end = host + len;
  // The highest bit in which host and end differ gives the starting size: 0x3000 ^ 0x9000 is
  // 0xa000, so size is 0x8000 and low and high both start at 0x8000.
  uint64_t size = 1ull << (mt25408_fls(host ^ end) - 1);
  uint64_t low = end & ~(size - 1), high = low;
  while (size >= MT25408_PAGE) {
    uint64_t chunk;
    // The first test stops low - size from wrapping below zero.
    if (low >= size && low - size >= host) {
      low -= size;
      chunk = low;
    } else if (high + size <= end) {
      chunk = high;
      high += size;
    } else {
      size >>= 1;
      continue;
    }
    uint8_t entry[MT25408_VPM_ENTRY_LEN];
    store_be32(entry, static_cast<uint32_t>(va >> 32));
    store_be32(entry + 4, static_cast<uint32_t>(va) & ~0xfffu);
    store_be32(entry + 8, static_cast<uint32_t>(chunk >> 32));
    // The low 12 bits of an aligned chunk are free and carry its size as a power of two above 4
    // KiB: 0 for 0x1000, 2 for 0x4000.
    store_be32(entry + 12, (static_cast<uint32_t>(chunk) & ~0xfffu) | (mt25408_fls(size) - 1 - 12));
    int rc = map(hca, entry);
    if (rc) return rc;
    va += size;
  }
  return 0;
}

// First fit for count adjacent clear bits. With bits 0 and 2 taken and count 2, the run restarts
// at 3 and the result is 3. A negative result means no run is long enough, and nothing is marked.
int mt25408_bitmask_alloc(uint32_t* bits, uint32_t size, uint32_t count) {
  uint32_t run = 0;
  for (uint32_t i = 0; i < size; i++) {
    if (bits[i / 32] & (1u << (i % 32))) {
      run = 0;
      continue;
    }
    if (++run == count) {
      uint32_t first = i + 1 - count;
      for (uint32_t j = first; j <= i; j++) bits[j / 32] |= 1u << (j % 32);
      return static_cast<int>(first);
    }
  }
  return mt25408_error(ZENFILE);
}

void mt25408_bitmask_free(uint32_t* bits, uint32_t first, uint32_t count) {
  for (uint32_t j = first; j < first + count; j++) bits[j / 32] &= ~(1u << (j % 32));
}

// Reserves a run of translation entries and writes one per page the buffer touches, a command
// each.
int mt25408_alloc_mtt(mt25408_hca* hca, const void* buf, const dma_mapping* map, size_t len,
                      mt25408_mtt* mtt) {
  uint64_t addr = dma_address(map, buf);
  mtt->page_offset = static_cast<uint32_t>(addr % MT25408_PAGE);
  // The offset counts too: 0x200 bytes starting at page offset 0xf00 straddle a boundary and need
  // 2 pages.
  mtt->pages = static_cast<uint32_t>((mtt->page_offset + len + MT25408_PAGE - 1) / MT25408_PAGE);
  int first = mt25408_bitmask_alloc(hca->mtt_inuse, MT25408_NUM_MTTS, mtt->pages);
  if (first < 0) return first;
  mtt->first = static_cast<uint32_t>(first);
  // Bitmap index 0 stands for the first entry after the reserved ones; the result is a byte offset
  // into the table.
  mtt->address = (hca->lim.reserved_mtts + mtt->first) * hca->lim.mtt_entry_size;
  uint64_t page = addr - mtt->page_offset;
  uint32_t entry = mtt->address;
  for (uint32_t i = 0; i < mtt->pages; i++, page += MT25408_PAGE, entry += hca->lim.mtt_entry_size) {
    uint8_t in[24] = {};
    store_be32(in + 4, entry);
    store_be32(in + 16, static_cast<uint32_t>(page >> 32));
    // Page is a multiple of 4096, so bit 0 is free to serve as a flag.
    store_be32(in + 20, static_cast<uint32_t>(page) | 1);
    int rc = mt25408_command(hca, mt25408_desc(MT25408_WRITE_MTT, MT25408_IN_MBOX, 24, 0), 0, in,
                             1, nullptr);
    if (rc) {
      mt25408_bitmask_free(hca->mtt_inuse, mtt->first, mtt->pages);
      return rc;
    }
  }
  return 0;
}

// Only the bitmap changes; the adapter's entries stay as they are until a later allocation
// overwrites them.
void mt25408_free_mtt(mt25408_hca* hca, const mt25408_mtt* mtt) {
  mt25408_bitmask_free(hca->mtt_inuse, mtt->first, mtt->pages);
}

int mt25408_reset(mt25408_hca* hca) {
  static const uint8_t keep_out[] = {0x58, 0x5c, PCI_CONFIG_BACKUP_END};
  // Makes the next command wait for a clear toggle bit, restarting the alternation along with the
  // adapter.
  hca->toggle = 0;
  pci_config_backup_data backup;
  pci_config_backup(hca->pci, &backup, keep_out);
  writel(to_be32(MT25408_RESET_MAGIC), hca->config + MT25408_RESET);
  for (uint32_t i = 0; i < MT25408_RESET_TRIES; i++) {
    uint16_t vendor = 0xffff;
    // A failed read counts as 0xffff, so polling goes on until the device answers with its own
    // vendor ID, for about a second.
    if (pci_read_config_word(hca->pci, PCI_VENDOR_ID, &vendor)) vendor = 0xffff;
    if (vendor == hca->pci->vendor) {
      pci_config_restore(hca->pci, &backup, keep_out);
      return 0;
    }
    mdelay(1);
  }
  return mt25408_error(ZETIMEDOUT);
}

}  // namespace zuvo
