// MT25218 firmware command register, adapter reset and the mapping of host
// memory regions into the adapter's context-memory address space.
#include "drivers/infiniband_hca/mt25218.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Firmware commands go through a small register block: mt_cmd waits until it is free, writes the
// parameters, sets the go bit and polls until the adapter clears it. Bulk input and output travel
// through the two DMA mailboxes held in h, which commands share, so one command has to finish
// before the next begins. mt_map_region breaks a host range into aligned chunks and issues one
// command per chunk.
int32_t mt_error(uint32_t base) { return error(base, MC_DRIVER, MT25218_MODULE); }

static uint32_t hcr_read(mt25218* h, unsigned int word) {
  return from_be32(readl(h->config + MT_HCR + 4 * word));
}

static void hcr_write(mt25218* h, unsigned int word, uint32_t v) {
  writel(to_be32(v), h->config + MT_HCR + 4 * word);
}

// Waits for the go bit to clear: up to the command time-out, 1 ms apart.
static bool hcr_wait(mt25218* h) {
  for (uint32_t i = 0; i < MT_CMD_WAIT_MS; i++) {
    if (!(hcr_read(h, 6) & MT_HCR_GO)) return true;
    mdelay(1);
  }
  return !(hcr_read(h, 6) & MT_HCR_GO);
}

int mt_cmd(mt25218* h, const mt_command& cmd, uint32_t op_mod, const void* in, uint32_t in_mod,
           void* out) {
  if (!hcr_wait(h)) return mt_error(ZEBUSY);
  uint32_t words[6] = {};
  if (cmd.in_mbox) {
    memset(h->mbox_in, 0, MT_MBOX_LEN);
    memcpy(h->mbox_in, in, cmd.in_len);
    uint64_t a = dma_address(&h->mbox_in_map, h->mbox_in);
    words[0] = static_cast<uint32_t>(a >> 32);
    words[1] = static_cast<uint32_t>(a);
  } else if (cmd.in_len) {
    // Short input travels in the register words themselves; the zero padding lets in_len be less
    // than 8.
    uint8_t param[8] = {};
    memcpy(param, in, cmd.in_len);
    words[0] = load_be32(param);
    words[1] = load_be32(param + 4);
  }
  words[2] = in_mod;
  if (cmd.out_mbox) {
    uint64_t a = dma_address(&h->mbox_out_map, h->mbox_out);
    words[3] = static_cast<uint32_t>(a >> 32);
    words[4] = static_cast<uint32_t>(a);
  }
  words[5] = 0;  // token
  for (unsigned int i = 0; i < 6; i++) hcr_write(h, i, words[i]);
  // The parameter words must reach the adapter before the go bit does, or it would start on stale
  // ones.
  wmb();
  hcr_write(h, 6, MT_HCR_GO | (op_mod & 0xf) << 12 | (cmd.opcode & 0xfff));
  if (!hcr_wait(h)) return mt_error(ZEBUSY);
  // Once go is clear, the top byte of the same word holds the status; nonzero means the command
  // failed.
  if (hcr_read(h, 6) >> 24) return mt_error(ZEIO);
  if (cmd.out_mbox) {
    memcpy(out, h->mbox_out, cmd.out_len);
  } else if (cmd.out_len) {
    uint8_t param[8];
    store_be32(param, hcr_read(h, 3));
    store_be32(param + 4, hcr_read(h, 4));
    memcpy(out, param, cmd.out_len);
  }
  return 0;
}

void mt_reset(mt25218* h) {
  uint32_t saved[64];
  // Words 22 and 23 (0x58 and 0x5c) are skipped in both loops, so their unset slots are never
  // written back.
  for (uint32_t i = 0; i < 64; i++)
    if (i != 0x58 / 4 && i != 0x5c / 4) pci_read_config_dword(h->pci, i * 4, &saved[i]);
  writel(to_be32(1), h->config + MT_RESET);
  for (uint32_t i = 0; i < MT_RESET_WAIT_MS; i++) {
    mdelay(1);
    uint16_t vendor = 0xffff;
    pci_read_config_word(h->pci, PCI_VENDOR_ID, &vendor);
    if (vendor != 0xffff) break;
  }
  for (uint32_t i = 0; i < 64; i++)
    if (i != 0x58 / 4 && i != 0x5c / 4) pci_write_config_dword(h->pci, i * 4, saved[i]);
}

int mt_map_region(mt25218* h, uint16_t opcode, uint64_t start, uint64_t end, uint64_t icm) {
  if (end <= start) return 0;
  uint64_t x = start ^ end;
  uint64_t size = 1;
  while (size <= x / 2) size <<= 1;
  // The largest chunks border on mid and smaller ones follow outward. For 0x3000 to 0x8000, size
  // starts at 0x8000 and mid is 0x8000; the chunks are 0x4000 bytes at 0x4000, then 0x1000 bytes
  // at 0x3000. Context addresses are handed out in this order, not in host order.
  uint64_t mid = end & ~(size - 1);
  uint64_t low = mid, high = mid;
  const mt_command cmd = {opcode, true, false, 16, 0};
  while (size >= 4096) {
    uint64_t chunk;
    if (low >= size && low - size >= start) {
      low -= size;
      chunk = low;
    } else if (high + size <= end) {
      chunk = high;
      high += size;
    } else {
      size >>= 1;
      continue;
    }
    uint8_t entry[16];
    store_be32(entry, static_cast<uint32_t>(icm >> 32));
    store_be32(entry + 4, static_cast<uint32_t>(icm) & ~0xfffu);
    store_be32(entry + 8, static_cast<uint32_t>(chunk >> 32));
    // A chunk is a multiple of its own size, at least 4096, so the low 12 bits are free for the
    // size code.
    store_be32(entry + 12, (static_cast<uint32_t>(chunk) & ~0xfffu) | (mt_bits(size) - 1 - 12));
    int rc = mt_cmd(h, cmd, 0, entry, 1, nullptr);
    if (rc) return rc;
    icm += size;
  }
  return 0;
}

}  // namespace zuvo
