// Virtio split virtqueues.
#include "drivers/bus/virtio_ring.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/virtio_pci.h"

namespace zuvo {

// Internal-consistency failure: callers never get here.
ZUVO_NORETURN static void vring_bug(int line, const char* func) {
  // Reports the place and halts the machine, so code after a failed check can rely on the
  // condition it tested.
  printf("BUG: failure at %s:%d/%s()!\n", "drivers/bus/virtio_ring.cpp", line, func);
  io_halt();
}

static void* token_get(const virtqueue* vq, uint32_t i) {
  void* t;
  // Copied bytewise because the token array may be unaligned, where a direct pointer load would be
  // undefined.
  memcpy(&t, vq->tokens + i * sizeof(void*), sizeof(t));
  return t;
}

static void token_set(virtqueue* vq, uint32_t i, void* t) {
  memcpy(vq->tokens + i * sizeof(void*), &t, sizeof(t));
}

// Rounds up: 0x1001 becomes 0x2000, while 0x1000 stays.
static uintptr_t align_page(uintptr_t a) { return (a + 4095) & ~static_cast<uintptr_t>(4095); }

void vring_lay_out(vring* vr, uint32_t num, void* memory) {
  // With 256 entries and an aligned block, the descriptors fill 0x0 to 0xfff, the available ring
  // starts at 0x1000 and ends at 0x1204, and the used ring starts at 0x2000. The descriptors are
  // then linked into one free chain.
  uintptr_t desc = align_page(reinterpret_cast<uintptr_t>(memory));
  uintptr_t avail = desc + 16 * static_cast<uintptr_t>(num);
  uintptr_t used = align_page(avail + 4 + 2 * static_cast<uintptr_t>(num));
  vr->num = num;
  vr->desc = reinterpret_cast<vring_desc*>(desc);
  vr->avail = reinterpret_cast<vring_avail*>(avail);
  vr->used = reinterpret_cast<vring_used*>(used);
  for (uint32_t i = 0; i + 1 < num; i++) vr->desc[i].next = static_cast<uint16_t>(i + 1);
  if (num) vr->desc[num - 1].next = 0;
}

// Takes descriptors from the free chain and keeps their next links as the links of the new chain.
// The caller must know that out + in descriptors are free, as nothing here detects a shortage, and
// must pass a non-null token, since null marks an idle head.
void vring_add_buf(virtqueue* vq, const vring_list_entry* list, unsigned int out, unsigned int in,
                   void* token, unsigned int index) {
  if (out + in == 0) vring_bug(__LINE__, "vring_add_buf");
  vring* vr = &vq->ring;
  uint16_t head = vq->free_head;
  uint16_t i = head, prev = head;
  for (unsigned int n = 0; n < out + in; n++) {
    vr->desc[i].addr = list[n].addr;
    vr->desc[i].len = list[n].length;
    vr->desc[i].flags = n < out ? VRING_DESC_F_NEXT : VRING_DESC_F_NEXT | VRING_DESC_F_WRITE;
    prev = i;
    i = vr->desc[i].next;
  }
  vr->desc[prev].flags &= static_cast<uint16_t>(~VRING_DESC_F_NEXT);
  vq->free_head = i;
  token_set(vq, head, token);
  // The device does not see the entry until vring_publish moves idx. index counts the chains added
  // since the last publish: with idx 5, index 1 and 4 entries, the head goes to slot 2.
  vr->avail->ring[(vr->avail->idx + index) % vr->num] = head;
  mb();
}

bool vring_has_used(virtqueue* vq) {
  mb();
  return vq->last_used_idx != vq->ring.used->idx;
}

void* vring_get_buf(virtqueue* vq, uint32_t* len) {
  vring* vr = &vq->ring;
  mb();
  // Callers must check vring_has_used first; an empty used ring halts here.
  if (vq->last_used_idx == vr->used->idx) vring_bug(__LINE__, "vring_get_buf");
  uint32_t slot = vq->last_used_idx % vr->num;
  // Keeps the entry from being read before the index that announced it.
  mb();
  uint32_t id = vr->used->ring[slot].id;
  uint32_t used_len = vr->used->ring[slot].len;
  if (len) *len = used_len;
  vq->last_used_idx++;
  // The id comes from the device: only a head of a chain in flight is
  // taken back, so a bad or repeated id cannot corrupt the free chain.
  if (id >= vr->num) return nullptr;
  void* token = token_get(vq, id);
  if (!token) return nullptr;
  token_set(vq, id, nullptr);
  vring_release_chain(vq, static_cast<uint16_t>(id));
  return token;
}

void vring_release_chain(virtqueue* vq, uint16_t head) {
  vring* vr = &vq->ring;
  uint16_t i = head;
  // Descriptors are the driver's own, but bound the walk all the same.
  for (uint32_t n = 0; n < vr->num && (vr->desc[i].flags & VRING_DESC_F_NEXT); n++) {
    uint16_t next = vr->desc[i].next;
    if (next >= vr->num) break;
    i = next;
  }
  // Joins the chain's tail to the old free chain. Releasing 2 -> 3 while free_head is 5 gives 2 ->
  // 3 -> 5.
  vr->desc[i].next = vq->free_head;
  mb();
  vq->free_head = head;
}

void vring_publish(virtio_modern_device* vdev, uintptr_t ioaddr, virtqueue* vq, uint16_t count) {
  vring* vr = &vq->ring;
  // The descriptors and ring entries must be visible before the index that exposes them. The
  // barrier after the update keeps the notify flag from being read too early, which could miss a
  // device that had just asked for notifications.
  mb();
  vr->avail->idx = static_cast<uint16_t>(vr->avail->idx + count);
  mb();
  if (vr->used->flags & VRING_USED_F_NO_NOTIFY) return;
  // A null vdev selects the legacy interface; ioaddr is used only then.
  if (vdev) {
    virtio_modern_notify(vdev, vq);
  } else {
    outw(static_cast<uint16_t>(vq->queue_index), static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_NOTIFY));
  }
}

}  // namespace zuvo
