// Admin queue of the Intel 40-gigabit controllers.
#include "drivers/ethernet/fortygig_admin.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/fortygig.h"

// The product name sent to the firmware with the driver version; a build
// may define its own.
#ifndef ZUVO_PRODUCT_NAME
#define ZUVO_PRODUCT_NAME ""
#endif

namespace zuvo {

// Commands run one at a time: a caller takes the current send descriptor, and its buffer if
// needed, fills them in place, and the command routine moves the tail and polls that descriptor
// until the firmware marks it done. Events come the other way: the poll loop takes finished
// receive descriptors in order, dispatches them and posts each one again. Both queues count with
// free-running indices reduced modulo the ring size, and reinitialising sets them back to zero.
// Opening allocates, programs the rings and exchanges versions; closing sends its shutdown command
// before the queues are disabled and freed.
constinit const fortygig_aq_regs fortygig_pf_aq_regs = {0x000, 0x100, 0x200, 0x300, 0x400};
// Values follow the field order addr_lo, addr_hi, len, head, tail: with the base 0x6000 the send
// tail is at 0x8400.
constinit const fortygig_aq_regs fortygig_vf_send_regs = {0x1c00, 0x1800, 0x0800, 0x0400, 0x2400};
constinit const fortygig_aq_regs fortygig_vf_recv_regs = {0x0c00, 0x0000, 0x2000, 0x1400, 0x1000};

static void aq_write(fortygig_nic* nic, fortygig_admin_queue* q, uint32_t reg, uint32_t v) {
  fortygig_write(nic, q->base + reg, v);
}

static uint8_t* aq_desc(fortygig_admin_queue* q, unsigned int slot) {
  return q->desc + slot * FORTYGIG_AQ_DESC_LEN;
}

static uint8_t* aq_buf(fortygig_admin_queue* q, unsigned int slot) {
  return q->buf + slot * FORTYGIG_AQ_BUF_LEN;
}

static void aq_set_address(fortygig_admin_queue* q, unsigned int slot) {
  uint64_t address = dma_address(&q->map, aq_buf(q, slot));
  uint8_t* desc = aq_desc(q, slot);
  store_le32(desc + FORTYGIG_AQ_ADDR_HI, static_cast<uint32_t>(address >> 32));
  store_le32(desc + FORTYGIG_AQ_ADDR_LO, static_cast<uint32_t>(address));
}

// Clears the slot the next command will use. The index moves only in fortygig_admin_command, so a
// second call before sending returns the same descriptor and wipes what was filled in.
uint8_t* fortygig_admin_descriptor(fortygig_nic* nic) {
  uint8_t* desc = aq_desc(&nic->send, nic->send.index % FORTYGIG_AQ_COUNT);
  memset(desc, 0, FORTYGIG_AQ_DESC_LEN);
  return desc;
}

uint8_t* fortygig_admin_buffer(fortygig_nic* nic) {
  uint8_t* buf = aq_buf(&nic->send, nic->send.index % FORTYGIG_AQ_COUNT);
  memset(buf, 0, FORTYGIG_AQ_BUF_LEN);
  return buf;
}

int fortygig_admin_command(fortygig_nic* nic) {
  fortygig_admin_queue* q = &nic->send;
  unsigned int slot = q->index % FORTYGIG_AQ_COUNT;
  // Taking the slot first and then advancing makes the tail point one past this command: index 3
  // uses slot 3 and writes tail 0.
  uint32_t cookie = q->index++;
  uint8_t* desc = aq_desc(q, slot);
  // The address overlays the last eight parameter bytes (offsets 24 to 31), so a command with a
  // buffer cannot use those for parameters.
  if (load_le16(desc + FORTYGIG_AQ_FLAGS) & FORTYGIG_AQ_FLAG_BUF) aq_set_address(q, slot);
  // A caller may have put its own value here, as the virtual function does with its message
  // opcode; only a zero field gets the index.
  if (load_le32(desc + FORTYGIG_AQ_COOKIE_HI) == 0) store_le32(desc + FORTYGIG_AQ_COOKIE_HI, cookie);
  uint32_t sent = load_le32(desc + FORTYGIG_AQ_COOKIE_HI);
  // The descriptor must be visible in memory before the tail write lets the firmware fetch it.
  wmb();
  aq_write(nic, q, q->regs->tail, q->index % FORTYGIG_AQ_COUNT);
  for (unsigned int i = 0; i < FORTYGIG_AQ_WAIT; i++) {
    rmb();
    if (load_le16(desc + FORTYGIG_AQ_FLAGS) & FORTYGIG_AQ_FLAG_DONE) {
      // Keeps the cookie and return value from being read ahead of the done flag.
      rmb();
      if (load_le32(desc + FORTYGIG_AQ_COOKIE_HI) != sent) return fortygig_err(ZEPROTO);
      if (load_le16(desc + FORTYGIG_AQ_RETVAL) != 0) return fortygig_err(ZEIO);
      return 0;
    }
    mdelay(1);
  }
  // The index has already advanced, so a command that times out still uses up its slot.
  return fortygig_err(ZETIMEDOUT);
}

// Gives a receive descriptor back to the firmware.
static void fortygig_admin_post_event(fortygig_admin_queue* q, unsigned int slot) {
  uint8_t* desc = aq_desc(q, slot);
  // Overwriting the flags also drops the done bit, so the poll loop stops at this slot until the
  // firmware completes it again.
  store_le16(desc + FORTYGIG_AQ_FLAGS, FORTYGIG_AQ_FLAG_BUF);
  store_le16(desc + FORTYGIG_AQ_DATALEN, FORTYGIG_AQ_BUF_LEN);
  aq_set_address(q, slot);
}

// The receive tail stays one slot behind the next descriptor to be read.
static void aq_update_recv_tail(fortygig_nic* nic) {
  fortygig_admin_queue* q = &nic->recv;
  wmb();
  // With index 0 the tail is 3, which offers slots 0 to 2; a tail equal to the head would mean an
  // empty ring.
  aq_write(nic, q, q->regs->tail, (q->index + FORTYGIG_AQ_COUNT - 1) % FORTYGIG_AQ_COUNT);
}

void fortygig_admin_poll(net_device* netdev) {
  auto* nic = static_cast<fortygig_nic*>(netdev->priv);
  fortygig_admin_queue* q = &nic->recv;
  for (;;) {
    unsigned int slot = q->index % FORTYGIG_AQ_COUNT;
    uint8_t* desc = aq_desc(q, slot);
    rmb();
    if (!(load_le16(desc + FORTYGIG_AQ_FLAGS) & FORTYGIG_AQ_FLAG_DONE)) break;
    rmb();
    switch (load_le16(desc + FORTYGIG_AQ_OPCODE)) {
      case FORTYGIG_AQC_LINK_STATUS: fortygig_link_check(netdev); break;
      case FORTYGIG_AQC_SEND_TO_VF:
        // The handler may use the descriptor and buffer only during this call, since the slot is
        // posted again right after it.
        if (nic->message) nic->message(netdev, desc, aq_buf(q, slot));
        break;
      default: break;
    }
    fortygig_admin_post_event(q, slot);
    q->index++;
    aq_update_recv_tail(nic);
  }
}

static void aq_ring_init(fortygig_nic* nic, fortygig_admin_queue* q) {
  memset(q->desc, 0, FORTYGIG_AQ_COUNT * FORTYGIG_AQ_DESC_LEN);
  aq_write(nic, q, q->regs->head, 0);
  aq_write(nic, q, q->regs->tail, 0);
  uint64_t address = dma_address(&q->map, q->desc);
  aq_write(nic, q, q->regs->addr_lo, static_cast<uint32_t>(address));
  aq_write(nic, q, q->regs->addr_hi, static_cast<uint32_t>(address >> 32));
  q->index = 0;
  // The length register carries the enable bit, so it is written last, once the base address, head
  // and tail are set.
  aq_write(nic, q, q->regs->len, FORTYGIG_AQ_LEN_ENABLE | FORTYGIG_AQ_COUNT);
}

// Events not yet read and commands in flight are dropped. Receive slots are posted after the ring
// setup because that clears the descriptors, and the tail is written last to hand them over.
void fortygig_admin_reinit(fortygig_nic* nic) {
  aq_ring_init(nic, &nic->recv);
  aq_ring_init(nic, &nic->send);
  for (unsigned int slot = 0; slot < FORTYGIG_AQ_COUNT; slot++)
    fortygig_admin_post_event(&nic->recv, slot);
  aq_update_recv_tail(nic);
}

static int aq_alloc(fortygig_nic* nic, fortygig_admin_queue* q) {
  // One allocation of 1152 bytes holds four 256-byte buffers and, from offset 1024, four 32-byte
  // descriptors, so aligning the area to 256 aligns the ring too.
  q->buf = static_cast<uint8_t*>(dma_alloc(nic->dma, &q->map, FORTYGIG_AQ_AREA_LEN, FORTYGIG_AQ_ALIGN));
  if (!q->buf) return fortygig_err(ZENOMEM);
  memset(q->buf, 0, FORTYGIG_AQ_AREA_LEN);
  q->desc = q->buf + FORTYGIG_AQ_DESC_OFFSET;
  return 0;
}

static void aq_free(fortygig_admin_queue* q) {
  if (q->buf) dma_free(&q->map, q->buf, FORTYGIG_AQ_AREA_LEN);
  // Null pointers make a second call do nothing.
  q->buf = q->desc = nullptr;
}

static void aq_disable_and_free(fortygig_nic* nic) {
  // A zero length clears the enable bit, so both queues are turned off before their memory goes.
  aq_write(nic, &nic->send, nic->send.regs->len, 0);
  aq_write(nic, &nic->recv, nic->recv.regs->len, 0);
  aq_free(&nic->send);
  aq_free(&nic->recv);
}

static int aq_get_version(fortygig_nic* nic) {
  uint8_t* desc = fortygig_admin_descriptor(nic);
  store_le16(desc + FORTYGIG_AQ_OPCODE, FORTYGIG_AQC_GET_VERSION);
  int rc = fortygig_admin_command(nic);
  if (rc) return rc;
  // The firmware answers in the descriptor itself, which stays readable until the ring comes round
  // to that slot. A higher major version is refused, a lower one accepted.
  if (load_le16(desc + FORTYGIG_AQ_PARAMS + 12) > FORTYGIG_AQ_API_MAJOR) return fortygig_err(ZENOTSUP);
  return 0;
}

static int aq_driver_version(fortygig_nic* nic) {
  uint8_t* desc = fortygig_admin_descriptor(nic);
  uint8_t* buf = fortygig_admin_buffer(nic);
  store_le16(desc + FORTYGIG_AQ_FLAGS, FORTYGIG_AQ_FLAG_BUF | FORTYGIG_AQ_FLAG_READ);
  store_le16(desc + FORTYGIG_AQ_OPCODE, FORTYGIG_AQC_DRIVER_VERSION);
  store_le16(desc + FORTYGIG_AQ_DATALEN, FORTYGIG_DRIVER_NAME_LEN);
  desc[FORTYGIG_AQ_PARAMS + 0] = 1;  // major version
  desc[FORTYGIG_AQ_PARAMS + 1] = 0;  // minor version
  const char* product = ZUVO_PRODUCT_NAME;
  // At most 31 characters and the terminator fit the 32 bytes announced; the rest of the buffer is
  // already zero.
  snprintf(reinterpret_cast<char*>(buf), FORTYGIG_DRIVER_NAME_LEN, "%s", product[0] ? product : "Zuvo");
  return fortygig_admin_command(nic);
}

// On failure nothing stays allocated, so fortygig_admin_close must follow only a successful open.
int fortygig_admin_open(fortygig_nic* nic) {
  int rc = aq_alloc(nic, &nic->recv);
  if (rc) return rc;
  rc = aq_alloc(nic, &nic->send);
  if (rc) {
    aq_free(&nic->recv);
    return rc;
  }
  fortygig_admin_reinit(nic);
  rc = aq_get_version(nic);
  if (rc == 0) rc = aq_driver_version(nic);
  if (rc) aq_disable_and_free(nic);
  return rc;
}

void fortygig_admin_close(fortygig_nic* nic) {
  uint8_t* desc = fortygig_admin_descriptor(nic);
  store_le16(desc + FORTYGIG_AQ_OPCODE, FORTYGIG_AQC_SHUTDOWN);
  desc[FORTYGIG_AQ_PARAMS] = 1;  // the driver is unloading
  // The result is ignored because the teardown goes on either way.
  fortygig_admin_command(nic);
  aq_disable_and_free(nic);
}

int fortygig_msix_enable(fortygig_nic* nic, pci_device* pci) {
  int rc = dma_map(nic->dma, &nic->msix_map, &nic->msix_target, sizeof(nic->msix_target), DMA_RX);
  if (rc) return rc;
  rc = pci_msix_enable(pci, &nic->msix);
  if (rc) {
    dma_unmap(&nic->msix_map);
    return rc;
  }
  // The vector gets its target address before it is unmasked, so no message can go to an unset
  // address.
  pci_msix_map_vector(&nic->msix, 0, dma_address(&nic->msix_map, &nic->msix_target), 0);
  pci_msix_unmask(&nic->msix, 0);
  return 0;
}

void fortygig_msix_disable(fortygig_nic* nic, pci_device* pci) {
  pci_msix_mask(&nic->msix, 0);
  pci_msix_disable(pci, &nic->msix);
  dma_unmap(&nic->msix_map);
}

}  // namespace zuvo
