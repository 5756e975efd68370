// The command queue of a directly driven ConnectX-class adapter: entries
// with their mailbox blocks, tokens and signatures, the doorbell and the
// bounded wait for the adapter to hand an entry back; the firmware page
// hand-over; and the adapter's bring-up and bring-down.
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/connectx.h"

namespace zuvo {

namespace {

// Shared by all adapters and advanced only by commands with an input block; after 255 it wraps to
// 0.
uint8_t token_counter;  // one for the whole program

// The complement of the XOR of the bytes, so that XORing the bytes and their signature together
// gives 0xff. For 0x07 and 0x01 the XOR is 0x06 and the signature 0xf9.
uint8_t signature(const uint8_t* p, size_t len) {
  uint8_t x = 0;
  for (size_t i = 0; i < len; i++) x ^= p[i];
  return static_cast<uint8_t>(~x);
}

uint32_t init_read(connectx_hca* h, uint32_t off) { return from_be32(readl(h->init + off)); }
void init_write(connectx_hca* h, uint32_t off, uint32_t v) { writel(to_be32(v), h->init + off); }

uint8_t* in_block_of(connectx_hca* h, uint16_t b) { return h->mbox_in + b * CONNECTX_MBOX_BLOCK; }
uint8_t* out_block_of(connectx_hca* h, uint16_t b) { return h->mbox_out + b * CONNECTX_MBOX_BLOCK; }

// A command without mailbox data: input 16 bytes, output 16 bytes.
int simple(connectx_hca* h, uint16_t opcode, uint16_t op_mod, uint32_t field_18 = 0,
           uint8_t** out_entry = nullptr) {
  // Slot 1 carries the ordinary commands, while connectx_handle_pages uses slot 0.
  uint8_t* e = connectx_cmd_prepare(h, 1, opcode, op_mod, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK, 16, 16);
  store_be32(e + 0x18, field_18);
  int rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK));
  // The entry is still in queue memory and the next prepare in slot 1 clears it, so a caller must
  // read its output before sending another command.
  if (out_entry) *out_entry = e;
  return rc;
}

// The count gives the size to free, so it is cleared only afterwards; an area that was never
// allocated passes through unharmed.
void free_page_area(connectx_area* a) {
  if (a->area) dma_ufree(&a->map, a->area, static_cast<size_t>(a->count) * CONNECTX_PAGE);
  a->area = nullptr;
  a->count = 0;
}

}  // namespace

int32_t connectx_error(uint32_t base) { return error(base, MC_DRIVER, CONNECTX_MODULE); }

// Zero and negative values pass through unchanged, so a timeout keeps its own error; a positive
// adapter status, 1 to 255, is packed into a ZEIO error.
int connectx_result(int status) {
  if (status <= 0) return status;
  return error_with_status(ZEIO, MC_DRIVER, CONNECTX_MODULE, 0, static_cast<uint32_t>(status));
}

// Clears and fills the common fields of an entry and returns it, so that the caller can add the
// command's own fields before connectx_cmd_send_and_wait. Nothing may be changed after that call
// starts, because it signs the entry and its blocks.
uint8_t* connectx_cmd_prepare(connectx_hca* h, uint32_t slot, uint16_t opcode, uint16_t op_mod,
                              uint16_t in_block, uint16_t out_block, uint32_t in_len,
                              uint32_t out_len) {
  // Slots are 2^log_stride bytes apart: with a log_stride of 6, slot 1 begins at byte 64.
  uint8_t* e = h->cmdq + (slot << h->log_stride);
  memset(e, 0, 64);
  e[0x00] = 7;
  store_be32(e + 0x04, in_len);
  store_be16(e + 0x10, opcode);
  store_be16(e + 0x16, op_mod);
  store_be32(e + 0x38, out_len);
  e[0x3f] = 1;
  if (in_block != CONNECTX_NO_BLOCK) {
    uint8_t* b = in_block_of(h, in_block);
    // This clears the 0x200 data bytes and the 0x40 control bytes behind them, which hold the
    // token and the signature. Callers rely on it and store only the fields that are not zero.
    memset(b, 0, 0x240);
    store_be64(e + 0x08, dma_address(&h->mbox_in_map, b));
    // The token is taken only when there is an input block; a command with just an output block
    // keeps token 0 in both the entry and that block.
    e[0x3c] = ++token_counter;
  }
  if (out_block != CONNECTX_NO_BLOCK) {
    uint8_t* b = out_block_of(h, out_block);
    memset(b, 0, 0x240);
    store_be64(e + 0x30, dma_address(&h->mbox_out_map, b));
  }
  // Marks the slot for the doorbell; connectx_cmd_send_and_wait clears the bit, so every prepare
  // needs a matching send.
  h->busy |= 1u << slot;
  return e;
}

int connectx_cmd_send_and_wait(connectx_hca* h, uint32_t slot, uint16_t in_block,
                               uint16_t out_block) {
  uint8_t* e = h->cmdq + (slot << h->log_stride);
  for (int i = 0; i < 2; i++) {
    uint16_t block = i ? out_block : in_block;
    if (block == CONNECTX_NO_BLOCK) continue;
    uint8_t* b = i ? out_block_of(h, block) : in_block_of(h, block);
    // The token goes in first because the signature covers the 0x3e bytes from 0x200 to 0x23d, the
    // last of which is the token.
    b[0x23d] = e[0x3c];
    b[0x23e] = signature(b + 0x200, 0x3e);
  }
  // The signature covers the whole entry including its own byte, so that byte has to be zero while
  // the sum is taken.
  e[0x3d] = 0;
  e[0x3d] = signature(e, 64);
  // The entry and its blocks must have reached memory before the doorbell makes the adapter read
  // them.
  wmb();
  // The doorbell takes a bit mask of slots, not a slot number: slot 1 alone is written as 2.
  init_write(h, CONNECTX_CMD_DOORBELL, h->busy);
  int result = connectx_error(ZEBUSY);
  // With 10000 polls of one millisecond the wait ends after about ten seconds, and the result
  // stays ZEBUSY.
  for (uint32_t i = 0; i < CONNECTX_CMD_POLLS; i++) {
    mb();
    // Bit 0 was set by connectx_cmd_prepare and is cleared when the adapter hands the entry back;
    // only then is the status at 0x20 meaningful.
    if (!(e[0x3f] & 1)) {
      result = e[0x20];
      break;
    }
    mdelay(1);
  }
  h->busy &= ~(1u << slot);
  return result;
}

// A timeout is passed on as it is, because the entry's status byte is then still the zero from
// prepare and would read as success.
int connectx_cmd_status(const uint8_t* entry, int result) {
  if (result == connectx_error(ZEBUSY)) return result;
  return entry[0x20];
}

int connectx_teardown_hca(connectx_hca* h) { return simple(h, CONNECTX_TEARDOWN_HCA, 0); }
int connectx_disable_hca(connectx_hca* h) { return simple(h, CONNECTX_DISABLE_HCA, 0); }
int connectx_dealloc_pd(connectx_hca* h) { return simple(h, CONNECTX_DEALLOC_PD, 0, h->pd); }
int connectx_dealloc_uar(connectx_hca* h) { return simple(h, CONNECTX_DEALLOC_UAR, 0, h->uar_index); }

int connectx_destroy_eq(connectx_hca* h) {
  uint8_t* e = connectx_cmd_prepare(h, 1, CONNECTX_DESTROY_EQ, 0, CONNECTX_NO_BLOCK,
                                    CONNECTX_NO_BLOCK, 16, 16);
  // The number is a single byte, stored where the low byte of a big-endian word at 0x18 lies.
  e[0x1b] = h->eq.eqn;
  return connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK));
}

// Tells the adapter how far the events have been read. The queue number fills the top byte and the
// index the low 24 bits: queue 3 at index 5 is written as 0x03000005. Without a mapped page it
// does nothing.
void connectx_write_eq_consumer(connectx_hca* h) {
  if (!h->uar) return;
  writel(to_be32(static_cast<uint32_t>(h->eq.eqn) << 24 | (h->eq.consumer & 0xffffff)), h->uar + 0x48);
  mb();
}

// Asks how many pages are involved, then either hands pages over or takes them back. When giving,
// kind 1 uses the boot area and any other kind the init area; the bring-down path passes kind 3
// with give false. It needs a working command queue.
int connectx_handle_pages(connectx_hca* h, uint16_t kind, bool give) {
  uint8_t* e = connectx_cmd_prepare(h, 0, CONNECTX_QUERY_PAGES, kind, CONNECTX_NO_BLOCK,
                                    CONNECTX_NO_BLOCK, 16, 16);
  int rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 0, CONNECTX_NO_BLOCK, CONNECTX_NO_BLOCK));
  if (rc) return rc;
  uint16_t function = load_be16(e + 0x2a);
  int32_t count = static_cast<int32_t>(load_be32(e + 0x2c));
  if (give) {
    connectx_area* a = kind == 1 ? &h->boot_pages : &h->init_pages;
    // Only the size of the count matters here, so -3 gives 3. Widening to 64 bits first lets even
    // the most negative 32-bit value be negated without overflow.
    uint32_t n = static_cast<uint32_t>(count < 0 ? -static_cast<int64_t>(count) : count) & 0xffff;
    // The area outlives a bring-down, so a later bring-up finds it here and hands out the same
    // memory.
    if (!a->area && n) {
      a->area = static_cast<uint8_t*>(
          dma_umalloc(&h->pci->dma, &a->map, static_cast<size_t>(n) * CONNECTX_PAGE, CONNECTX_PAGE));
      if (!a->area) return connectx_error(ZENOMEM);
      a->count = n;
    }
    // An area from an earlier bring-up gives no more pages than it holds.
    if (n > a->count) n = a->count;
    for (uint32_t done = 0; done < n;) {
      // At most 62 addresses of 8 bytes go in one command, 496 bytes, which fits the 512 data
      // bytes of a block. A demand for 150 pages is sent as 62, 62 and 26.
      uint32_t chunk = n - done < CONNECTX_MAX_PAGES_PER_CMD ? n - done : CONNECTX_MAX_PAGES_PER_CMD;
      e = connectx_cmd_prepare(h, 0, CONNECTX_MANAGE_PAGES, 1, 0, CONNECTX_NO_BLOCK, 8 * chunk + 32, 16);
      store_be16(e + 0x1a, function);
      store_be32(e + 0x1c, chunk);
      uint8_t* data = connectx_in_data(h, 0);
      for (uint32_t i = 0; i < chunk; i++)
        store_be64(data + 8 * i,
                   dma_address(&a->map, a->area + static_cast<size_t>(done + i) * CONNECTX_PAGE));
      rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 0, 0, CONNECTX_NO_BLOCK));
      if (rc) return rc;
      done += chunk;
      // Counted after each accepted command, so if a later one fails the take-back loop still asks
      // for just the pages the adapter received.
      h->pages_given += chunk;
    }
    return 0;
  }
  // The adapter may return fewer pages than it was asked for: with 100 given, a request for 62
  // that yields 40 leaves 60 for the next rounds.
  while (h->pages_given) {
    uint32_t chunk = h->pages_given < CONNECTX_MAX_PAGES_PER_CMD ? h->pages_given
                                                                  : CONNECTX_MAX_PAGES_PER_CMD;
    e = connectx_cmd_prepare(h, 0, CONNECTX_MANAGE_PAGES, 2, 0, 0, 8 * chunk + 32, 8 * chunk + 16);
    store_be16(e + 0x1a, function);
    store_be32(e + 0x1c, chunk);
    rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 0, 0, 0));
    if (rc) break;
    uint32_t back = load_be32(e + 0x28);
    // A count the adapter cannot have returned ends the loop.
    if (back == 0 || back > chunk) break;
    h->pages_given -= back;
  }
  // The next bring-up counts from zero, even if this loop ended early.
  h->pages_given = 0;
  return rc;
}

namespace {

void free_queue_memory(connectx_hca* h) {
  if (h->cmdq) dma_free(&h->cmdq_map, h->cmdq, CONNECTX_PAGE);
  if (h->mbox_in) dma_free(&h->mbox_in_map, h->mbox_in, CONNECTX_PAGE);
  if (h->mbox_out) dma_free(&h->mbox_out_map, h->mbox_out, CONNECTX_PAGE);
  // The null cmdq also tells connectx_ib_update that no command can be sent.
  h->cmdq = h->mbox_in = h->mbox_out = nullptr;
}

void free_eq_ring(connectx_hca* h) {
  if (h->eq.ring) dma_free(&h->eq.map, h->eq.ring, CONNECTX_PAGE);
  h->eq.ring = nullptr;
}

int create_eq(connectx_hca* h) {
  h->eq.consumer = 0;
  h->eq.size = CONNECTX_EQ_ENTRIES * 64;
  h->eq.ring = static_cast<uint8_t*>(dma_alloc(&h->pci->dma, &h->eq.map, CONNECTX_PAGE, CONNECTX_PAGE));
  if (!h->eq.ring) return connectx_error(ZENOMEM);
  memset(h->eq.ring, 0, CONNECTX_PAGE);
  // The first pass through the ring expects 0 in this byte, so a 1 marks an entry the adapter has
  // not written yet.
  for (uint32_t i = 0; i < CONNECTX_EQ_ENTRIES; i++) h->eq.ring[i * 64 + 0x3f] = 1;
  uint8_t* e = connectx_cmd_prepare(h, 1, CONNECTX_CREATE_EQ, 0, 1, CONNECTX_NO_BLOCK, 280, 16);
  uint8_t* d = connectx_in_data(h, 1);
  // The top byte is 3, the base-two logarithm of the eight entries; it must change together with
  // CONNECTX_EQ_ENTRIES, as must the mask and shift in connectx_poll_eq.
  store_be32(d + 0x0c, 0x03000000 | h->uar_index);
  store_be64(d + 0x48, 1ull << 9);
  store_be64(d + 0x100, dma_address(&h->eq.map, h->eq.ring));
  int rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, 1, CONNECTX_NO_BLOCK));
  if (rc) {
    free_eq_ring(h);
    return rc;
  }
  h->eq.eqn = e[0x2b];
  h->eq.doorbell = h->uar + 0x40;
  // Possible only now, as the doorbell carries the queue number that the command has just
  // returned.
  connectx_write_eq_consumer(h);
  return 0;
}

// The stored key is the adapter's number shifted left by 8, so the shift is taken back: key 0x1200
// names number 0x12.
int destroy_mkey(connectx_hca* h) { return simple(h, CONNECTX_DESTROY_MKEY, 0, h->mkey >> 8); }

void set_link_speeds(connectx_hca* h) {
  mlx_utils* u = h->utils;
  // During probe the record has no utils yet, so a temporary one is opened and freed below; later
  // bring-ups borrow the record's. A failure here does not stop the bring-up.
  if (!u && init_mlx_utils(&u, h->pci)) return;
  for (uint32_t p = 1; p <= h->caps[0x37] && p <= 2; p++)
    mlx_set_link_speed(u, static_cast<uint8_t>(p), 0, 4);
  if (!h->utils) free_mlx_utils(&u);
}

}  // namespace

// Does nothing if the adapter is already up. Otherwise each step relies on those before it, and a
// failure jumps to the label that undoes what has been done. The result may be an error code or a
// raw positive status, so callers test for non-zero or use connectx_result.
int connectx_bring_up(connectx_hca* h) {
  if (h->flags & CONNECTX_UP) return 0;
  dma_device* dma = &h->pci->dma;
  int rc = connectx_error(ZENOMEM);
  uint8_t* e;
  h->cmdq = static_cast<uint8_t*>(dma_alloc(dma, &h->cmdq_map, CONNECTX_PAGE, CONNECTX_PAGE));
  h->mbox_in = static_cast<uint8_t*>(dma_alloc(dma, &h->mbox_in_map, CONNECTX_PAGE, CONNECTX_PAGE));
  h->mbox_out = static_cast<uint8_t*>(dma_alloc(dma, &h->mbox_out_map, CONNECTX_PAGE, CONNECTX_PAGE));
  if (!h->cmdq || !h->mbox_in || !h->mbox_out) {
    free_queue_memory(h);
    return rc;
  }
  memset(h->cmdq, 0, CONNECTX_PAGE);
  {
    // Before the queue address is written, this register describes the queue: a low byte of 0x56
    // means 2^6 = 64-byte entries and 2^5 = 32 of them.
    uint32_t w = init_read(h, CONNECTX_CMDQ_LOW);
    h->log_stride = w & 0xf;
    h->queue_size = static_cast<uint16_t>(1u << ((w >> 4) & 0xf));
    // Two slots of at most the page's size are used.
    if (h->queue_size < 2 || (2u << h->log_stride) > CONNECTX_PAGE || (1u << h->log_stride) < 64) {
      free_queue_memory(h);
      return connectx_error(ZENOTSUP);
    }
    uint64_t a = dma_address(&h->cmdq_map, h->cmdq);
    init_write(h, CONNECTX_CMDQ_HIGH, static_cast<uint32_t>(a >> 32));
    // The page alignment leaves the low 12 bits of the address zero, so none of it collides with
    // the size fields read above.
    init_write(h, CONNECTX_CMDQ_LOW, static_cast<uint32_t>(a));
    mb();
    // Reading back forces the posted writes out to the adapter before the first command.
    init_read(h, CONNECTX_CMDQ_LOW);
  }
  if ((rc = simple(h, CONNECTX_ENABLE_HCA, 0))) goto fail_queue;
  if ((rc = connectx_handle_pages(h, 1, true))) goto fail_disable;
  e = connectx_cmd_prepare(h, 1, CONNECTX_QUERY_HCA_CAP, 1, CONNECTX_NO_BLOCK, 1, 16, 272);
  if ((rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, CONNECTX_NO_BLOCK, 1))))
    goto fail_pages;
  // The 272 bytes of output are a 16-byte head and these 256. The copy is kept because later code
  // takes the port count and the queue limits from it.
  memcpy(h->caps, connectx_out_data(h, 1), sizeof(h->caps));
  h->caps[0x12] = 0x01;
  h->caps[0x13] = 0x00;
  store_be32(h->caps + 0x90, 0);
  h->caps[0x45] &= static_cast<uint8_t>(~0x40);
  e = connectx_cmd_prepare(h, 1, CONNECTX_SET_HCA_CAP, 0, 1, CONNECTX_NO_BLOCK, 272, 16);
  memcpy(connectx_in_data(h, 1), h->caps, sizeof(h->caps));
  if ((rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, 1, CONNECTX_NO_BLOCK))))
    goto fail_pages;
  // The second set of pages is handed over after the capabilities are set and before INIT_HCA.
  if ((rc = connectx_handle_pages(h, 2, true))) goto fail_pages;
  set_link_speeds(h);
  if ((rc = simple(h, CONNECTX_INIT_HCA, 0))) goto fail_pages;
  if ((rc = simple(h, CONNECTX_ALLOC_UAR, 0, 0, &e))) goto fail_teardown;
  h->uar_index = load_be32(e + 0x28) & 0xffffff;
  // Each index names one 4 KiB page of the BAR: index 3 lies at offset 0x3000.
  h->uar_address = pci_bar_start(h->pci, PCI_BASE_ADDRESS_0) + static_cast<uint64_t>(h->uar_index) * CONNECTX_PAGE;
  h->uar = static_cast<uint8_t*>(pci_map_memory(h->pci, h->uar_address, CONNECTX_PAGE));
  if (!h->uar) {
    rc = connectx_error(ZENOMEM);
    goto fail_uar;
  }
  // The event queue comes after the mapping because its command names the page and its doorbell is
  // written through it.
  if ((rc = create_eq(h))) goto fail_uar;
  if ((rc = simple(h, CONNECTX_ALLOC_PD, 0, 0, &e))) goto fail_eq;
  h->pd = load_be32(e + 0x28) & 0xffffff;
  e = connectx_cmd_prepare(h, 1, CONNECTX_CREATE_MKEY, 0, 1, CONNECTX_NO_BLOCK, 272, 16);
  {
    uint8_t* d = connectx_in_data(h, 1);
    d[2] = 0x0c;
    store_be32(d + 0x04, 0xffffff00);
    store_be32(d + 0x0c, 0x80000000 | h->pd);
  }
  if ((rc = connectx_cmd_status(e, connectx_cmd_send_and_wait(h, 1, 1, CONNECTX_NO_BLOCK))))
    goto fail_pd;
  h->mkey = (load_be32(e + 0x28) & 0xffffff) << 8;
  h->flags |= CONNECTX_UP;
  return 0;

// The labels fall through, undoing the steps in reverse. The queue memory goes last because all
// the undo steps are themselves commands.
fail_pd:
  connectx_dealloc_pd(h);
fail_eq:
  connectx_destroy_eq(h);
  free_eq_ring(h);
fail_uar:
  connectx_dealloc_uar(h);
  h->uar = nullptr;
fail_teardown:
fail_pages:
fail_disable:
  connectx_disable_hca(h);
  connectx_handle_pages(h, 3, false);
  connectx_teardown_hca(h);
fail_queue:
  free_queue_memory(h);
  return rc;
}

// Undoes a complete bring-up in reverse order and ignores command failures, so the memory is
// released in any case. The pages are taken back while commands still work, but their areas stay
// with the record.
void connectx_bring_down(connectx_hca* h) {
  if (!(h->flags & CONNECTX_UP)) return;
  destroy_mkey(h);
  connectx_dealloc_pd(h);
  connectx_destroy_eq(h);
  free_eq_ring(h);
  connectx_dealloc_uar(h);
  h->uar = nullptr;
  connectx_disable_hca(h);
  connectx_handle_pages(h, 3, false);
  connectx_teardown_hca(h);
  free_queue_memory(h);
  h->flags &= ~CONNECTX_UP;
}

// To be called only after the adapter is down, as it would otherwise still own this memory.
void connectx_free_pages(connectx_hca* h) {
  free_page_area(&h->boot_pages);
  free_page_area(&h->init_pages);
}

}  // namespace zuvo
