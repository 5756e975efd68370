// VMBus connection, channel offers, GPADLs, ring buffers and packets.
#include "drivers/bus/vmbus.h"

#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/malloc.h"
#include "core/random.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Connects to the Hyper-V host over VMBus, turns channel offers into devices for the registered
// drivers, and carries packets over shared ring buffers. vmbus_probe sets up the shared pages,
// negotiates a version, collects the offers and probes the drivers. A driver then calls
// vmbus_open, which shares the ring memory through a GPADL before asking the host to open the
// channel. Control requests are synchronous and share one message buffer, so a reply must be read
// before the next wait. Packets go out through vmbus_send, and vmbus_poll takes in one per call
// and hands it to the channel's operations.
ZT_DEFINE(vmbus_drivers);

static int vmbus_err(uint32_t base, uint32_t disc) {
  return error(base, MC_OTHER, VMBUS_MODULE, disc);
}

// GPADL ids: incremented before each use. Ids at or below the threshold
// were made before the last bus reset.
static constinit uint32_t gpadl_counter = VMBUS_ID_BASE;
// Starts at 0, so with ids counted up from VMBUS_ID_BASE none is obsolete until a reset raises it.
static constinit uint32_t gpadl_obsolete = 0;

void vmbus_reset_for_test() {
  gpadl_counter = VMBUS_ID_BASE;
  gpadl_obsolete = 0;
}

bool vmbus_gpadl_is_obsolete(uint32_t gpadl) { return gpadl <= gpadl_obsolete; }

// --- Control messages ---

static int vmbus_post(hv_hypervisor* hv, const void* msg, size_t len) {
  return hv_post_message(hv, VMBUS_MESSAGE_CONNECTION, VMBUS_MESSAGE_TYPE, msg, len);
}

static int vmbus_post_simple(hv_hypervisor* hv, uint32_t type) {
  // The type fills the first four bytes and the rest stays zero. This serves requests without
  // parameters.
  uint8_t msg[8] = {};
  store_le32(msg, type);
  return vmbus_post(hv, msg, sizeof(msg));
}

// Reads the shared message buffer, so the result describes the latest message waited for.
static uint32_t message_type(hv_hypervisor* hv) { return load_le32(hv->vmbus->message); }

static vmbus_device* vmbus_find_channel(vmbus_state* vmbus, uint32_t channel) {
  list_for_each_entry(vmdev, &vmbus->root->dev.children, vmbus_device, dev.siblings) {
    if (vmdev->channel == channel) return vmdev;
  }
  return nullptr;
}

// A rescinded channel is marked; the host no longer serves it.
static void vmbus_note_rescind(hv_hypervisor* hv, const uint8_t* msg) {
  vmbus_device* vmdev = vmbus_find_channel(hv->vmbus, load_le32(msg + 8));
  if (vmdev) vmdev->revoked = true;
}

static int vmbus_wait_for_any_message(hv_hypervisor* hv) {
  // The message lands in hv->message, and vmbus->message points past its header. The outer type is
  // checked here; callers look at the inner VMBus type.
  int rc = hv_wait_for_message(hv, VMBUS_SINT);
  if (rc) return rc;
  if (load_le32(hv->message) != VMBUS_MESSAGE_TYPE) return vmbus_err(ZEINVAL, 1);
  return 0;
}

// Waits for a control message of one type, discarding others. A wait on
// behalf of a channel ends when the host rescinds that channel.
static int vmbus_wait_for_message(hv_hypervisor* hv, uint32_t type, vmbus_device* vmdev) {
  for (;;) {
    // Checked before each wait, because a rescind handled in the previous round may have marked
    // this very channel. Passing a null vmdev makes the wait ignore rescinds of a particular
    // channel, though they are still recorded.
    if (vmdev && vmdev->revoked) return VMBUS_REVOKED;
    int rc = vmbus_wait_for_any_message(hv);
    if (rc) return rc;
    uint32_t got = message_type(hv);
    if (got == type) return 0;
    if (got == VMBUS_RESCIND_CHANNEL) vmbus_note_rescind(hv, hv->vmbus->message);
  }
}

static int vmbus_initiate_contact(hv_hypervisor* hv, uint32_t version) {
  vmbus_state* vmbus = hv->vmbus;
  uint8_t msg[40] = {};
  store_le32(msg, VMBUS_INITIATE_CONTACT);
  store_le32(msg + 8, version);
  store_le32(msg + 0xc, 0);
  // The host is given physical addresses, so these pages must stay allocated until the connection
  // is unloaded.
  store_le64(msg + 0x10, hv_phys(vmbus->interrupt_page));
  store_le64(msg + 0x18, hv_phys(vmbus->monitor_page1));
  store_le64(msg + 0x20, hv_phys(vmbus->monitor_page2));
  int rc = vmbus_post(hv, msg, sizeof(msg));
  if (rc) return rc;
  rc = vmbus_wait_for_message(hv, VMBUS_VERSION_RESPONSE, nullptr);
  if (rc) return rc;
  // A zero here is the host's refusal of the requested version, which is reported as not
  // supported.
  if (!vmbus->message[8]) return vmbus_err(ZENOTSUP, 1);
  return 0;
}

static int vmbus_unload(hv_hypervisor* hv) {
  int rc = vmbus_post_simple(hv, VMBUS_UNLOAD);
  if (rc) return rc;
  return vmbus_wait_for_message(hv, VMBUS_UNLOAD_RESPONSE, nullptr);
}

static int vmbus_negotiate_version(hv_hypervisor* hv) {
  // Connects with the probe version, closes that connection through an unload and its response,
  // then connects again with the version that stays in use. A failure at any step ends the
  // negotiation.
  int rc = vmbus_initiate_contact(hv, VMBUS_VERSION_PROBE);
  if (rc) return rc;
  rc = vmbus_unload(hv);
  if (rc) return rc;
  return vmbus_initiate_contact(hv, VMBUS_VERSION);
}

// --- Signals ---

static void atomic_set_bit(void* base, uint32_t bit) {
  // Picks the 32-bit word, then the bit in it: bit 37 is bit 5 of word 1. The update is atomic
  // because the host changes the same words.
  auto* word = static_cast<uint32_t*>(base) + bit / 32;
  __atomic_fetch_or(word, 1u << (bit % 32), __ATOMIC_SEQ_CST);
}

static int vmbus_signal_monitor(vmbus_device* vmdev) {
  uint8_t* page = static_cast<uint8_t*>(vmdev->hv->vmbus->monitor_page2);
  // Trigger groups are 8 bytes apart, starting at byte 8, and hold 32 monitors each. Monitor 37 is
  // in group 1, so bit 5 is set at byte 16.
  atomic_set_bit(page + 8 + (vmdev->monitor >> 5) * 8, vmdev->monitor & 31);
  return 0;
}

static int vmbus_signal_event(vmbus_device* vmdev) {
  return hv_signal_event(vmdev->hv, VMBUS_EVENT_CONNECTION, 0);
}

// --- Devices ---

static void vmbus_free_devices(root_device* rootdev) {
  // The safe form of the walk has already fetched the next entry when the current one is freed.
  // Drivers are not told, so this is for devices that are not probed or have already been removed.
  list_for_each_entry_safe(vmdev, tmp, &rootdev->dev.children, vmbus_device, dev.siblings) {
    list_del(&vmdev->dev.siblings);
    heap_free(vmdev);
  }
}

static int vmbus_add_device(hv_hypervisor* hv, root_device* rootdev) {
  const uint8_t* msg = hv->vmbus->message;
  const vmbus_driver* driver = nullptr;
  for_each_table_entry(d, vmbus_drivers) {
    if (memcmp(d->type, msg + VMBUS_OFFER_TYPE, 16) == 0) {
      driver = d;
      break;
    }
  }
  // An offer without a matching driver is skipped as a success, so that offer collection
  // continues.
  if (!driver) return 0;

  auto* vmdev = static_cast<vmbus_device*>(heap_zalloc(sizeof(vmbus_device)));
  if (!vmdev) return vmbus_err(ZENOMEM, 1);
  uint8_t instance[16];
  // The name is made from a copy, since the field swap changes the bytes in place and the message
  // buffer should keep what the host sent.
  memcpy(instance, msg + VMBUS_OFFER_INSTANCE, 16);
  uuid_swap_fields(instance);
  snprintf(vmdev->dev.name, sizeof(vmdev->dev.name), "{%s}", uuid_to_text(instance));
  vmdev->dev.driver_name = driver->name;
  vmdev->dev.desc.bus_type = BUS_TYPE_HV;
  vmdev->dev.parent = &rootdev->dev;
  list_init(&vmdev->dev.children);
  list_insert_before(&vmdev->dev.siblings, &rootdev->dev.children);
  vmdev->hv = hv;
  memcpy(vmdev->type, msg + VMBUS_OFFER_TYPE, 16);
  vmdev->channel = load_le32(msg + VMBUS_OFFER_CHANNEL_ID);
  vmdev->monitor = msg[VMBUS_OFFER_MONITOR_ID];
  // Channels with a monitor id allocated signal the host by setting a bit in the shared monitor
  // page; the others make an explicit event call. vmbus_send goes through this pointer and need
  // not know which.
  vmdev->signal = msg[VMBUS_OFFER_MONITOR_ALLOCATED] ? vmbus_signal_monitor : vmbus_signal_event;
  list_init(&vmdev->pages);
  vmdev->driver = driver;
  return 0;
}

static int vmbus_collect_offers(hv_hypervisor* hv, root_device* rootdev) {
  // Handles offers until the host says that all were delivered. Another message type in between is
  // a protocol error, and devices added so far stay on the list for the caller to free.
  for (;;) {
    int rc = vmbus_wait_for_any_message(hv);
    if (rc) return rc;
    switch (message_type(hv)) {
      case VMBUS_OFFER_CHANNEL:
        rc = vmbus_add_device(hv, rootdev);
        if (rc) return rc;
        break;
      case VMBUS_ALL_OFFERS_DELIVERED:
        return 0;
      default:
        return vmbus_err(ZEPROTO, 1);
    }
  }
}

static int vmbus_probe_devices(root_device* rootdev) {
  list_for_each_entry(vmdev, &rootdev->dev.children, vmbus_device, dev.siblings) {
    int rc = vmdev->driver->probe(vmdev);
    // The device whose probe failed is not removed here; the rollback starts with the one before
    // it. A driver must therefore undo its own partial work before its probe returns an error.
    if (rc == 0) continue;
    // Remove the ones probed before it, last first.
    for (list_links* l = vmdev->dev.siblings.prev; l != &rootdev->dev.children; l = l->prev) {
      vmbus_device* done = list_entry(l, vmbus_device, dev.siblings);
      done->driver->remove(done);
    }
    return rc;
  }
  return 0;
}

static void vmbus_free_state(hv_hypervisor* hv) {
  vmbus_state* vmbus = hv->vmbus;
  // The null entry ends the array for hv_free_pages. The pages may be freed only after the host
  // has been asked to unload, since it holds their addresses.
  void** pages[] = {&vmbus->interrupt_page, &vmbus->monitor_page1, &vmbus->monitor_page2, nullptr};
  hv_free_pages(pages);
  heap_free(vmbus);
  hv->vmbus = nullptr;
}

int vmbus_probe(hv_hypervisor* hv, root_device* rootdev) {
  auto* vmbus = static_cast<vmbus_state*>(heap_zalloc(sizeof(vmbus_state)));
  if (!vmbus) return vmbus_err(ZENOMEM, 2);
  void** pages[] = {&vmbus->interrupt_page, &vmbus->monitor_page1, &vmbus->monitor_page2, nullptr};
  int rc = hv_alloc_pages(pages);
  if (rc) {
    heap_free(vmbus);
    return rc;
  }
  // The message pointer, the root device and hv->vmbus must be set before the first control
  // message, because the wait functions use them.
  vmbus->message = hv->message + HV_MESSAGE_HEADER;
  vmbus->root = rootdev;
  hv->vmbus = vmbus;

  hv_enable_sint(hv, VMBUS_SINT);
  // Each step runs only if the ones before it succeeded, and rc keeps the first error for the
  // shared cleanup below.
  rc = vmbus_negotiate_version(hv);
  if (rc == 0) rc = vmbus_post_simple(hv, VMBUS_REQUEST_OFFERS);
  if (rc == 0) rc = vmbus_collect_offers(hv, rootdev);
  if (rc == 0) rc = vmbus_probe_devices(rootdev);
  if (rc == 0) return 0;

  // Teardown runs in reverse: devices, host connection, interrupt source, shared pages. The result
  // of the unload is ignored so that the original error is returned.
  vmbus_free_devices(rootdev);
  vmbus_unload(hv);
  hv_disable_sint(hv, VMBUS_SINT);
  vmbus_free_state(hv);
  return rc;
}

void vmbus_remove(hv_hypervisor* hv, root_device* rootdev) {
  list_for_each_entry_safe(vmdev, tmp, &rootdev->dev.children, vmbus_device, dev.siblings) {
    // The driver gets to close its channel while the connection still exists; only then is the
    // device unlinked and freed.
    vmdev->driver->remove(vmdev);
    list_del(&vmdev->dev.siblings);
    heap_free(vmdev);
  }
  vmbus_unload(hv);
  hv_disable_sint(hv, VMBUS_SINT);
  vmbus_free_state(hv);
}

int vmbus_reset(hv_hypervisor* hv, root_device* rootdev) {
  vmbus_state* vmbus = hv->vmbus;
  // Marks the ids handed out so far as obsolete. If the counter stands at base + 3, ids up to base
  // + 3 are covered and the next GPADL gets base + 4. Later teardowns of the old ids then return
  // at once and do not wait for a reply.
  gpadl_obsolete = gpadl_counter;
  memset(vmbus->interrupt_page, 0, HV_PAGE_SIZE);
  memset(vmbus->monitor_page1, 0, HV_PAGE_SIZE);
  memset(vmbus->monitor_page2, 0, HV_PAGE_SIZE);
  hv_enable_sint(hv, VMBUS_SINT);
  int rc = vmbus_negotiate_version(hv);
  if (rc) return rc;
  rc = vmbus_post_simple(hv, VMBUS_REQUEST_OFFERS);
  if (rc) return rc;
  // The devices, channel ids and monitor ids stay as they were.
  for (;;) {
    rc = vmbus_wait_for_any_message(hv);
    if (rc) return rc;
    uint32_t type = message_type(hv);
    // Offers are read only to get past them; the existing device records are kept and their
    // drivers are reset below.
    if (type == VMBUS_OFFER_CHANNEL) continue;
    if (type != VMBUS_ALL_OFFERS_DELIVERED) return vmbus_err(ZEPROTO, 2);
    break;
  }
  list_for_each_entry(vmdev, &rootdev->dev.children, vmbus_device, dev.siblings) {
    vmdev->driver->reset(vmdev);
  }
  return 0;
}

// --- GPADLs ---

int vmbus_establish_gpadl(vmbus_device* vmdev, const void* data, size_t len) {
  hv_hypervisor* hv = vmdev->hv;
  if (vmdev->revoked) return VMBUS_REVOKED;
  if (!len) return vmbus_err(ZEINVAL, 2);
  uint64_t addr = hv_phys(data);
  // Counts the pages touched, not the length divided by the page size: 0x20 bytes starting at page
  // offset 0xff0 span 2 pages.
  uint64_t pages = ((addr + len - 1) >> 12) - (addr >> 12) + 1;
  // The header and its page list travel in one message.
  size_t msg_len = VMBUS_GPADL_HEADER_LEN + 8 * pages;
  if (msg_len > HV_MESSAGE_PAYLOAD_MAX || len > 0xffffffffu) return vmbus_err(ZEMSGSIZE, 1);
  // Taken only after the size checks, so a refused request uses up no id.
  uint32_t id = ++gpadl_counter;

  uint8_t msg[HV_MESSAGE_PAYLOAD_MAX] = {};
  store_le32(msg, VMBUS_GPADL_HEADER);
  store_le32(msg + 8, vmdev->channel);
  store_le32(msg + 0xc, id);
  // Length of the one range that follows: 8 bytes for its length and page offset, plus 8 for each
  // page number. The numbers run upward from the first page, so the memory must be physically
  // contiguous.
  store_le16(msg + 0x10, static_cast<uint16_t>(8 * pages + 8));
  store_le16(msg + 0x12, 1);
  store_le32(msg + 0x14, static_cast<uint32_t>(len));
  store_le32(msg + 0x18, static_cast<uint32_t>(addr & 0xfff));
  for (uint64_t i = 0; i < pages; i++)
    store_le64(msg + VMBUS_GPADL_HEADER_LEN + 8 * i, (addr >> 12) + i);
  int rc = vmbus_post(hv, msg, msg_len);
  if (rc) return rc;
  // Waited for even when the channel is rescinded meanwhile: the host may
  // hold the GPADL, and only a teardown frees the memory.
  rc = vmbus_wait_for_message(hv, VMBUS_GPADL_CREATED, nullptr);
  if (rc) return rc;
  const uint8_t* reply = hv->vmbus->message;
  // The reply must match both the channel and the id, and carry status 0. The id is returned as a
  // positive int, so callers tell it from an error by its sign.
  if (load_le32(reply + 8) != vmdev->channel || load_le32(reply + 0xc) != id ||
      load_le32(reply + 0x10) != 0)
    return vmbus_err(ZEPROTO, 3);
  return static_cast<int>(id);
}

int vmbus_gpadl_teardown(vmbus_device* vmdev, uint32_t gpadl) {
  hv_hypervisor* hv = vmdev->hv;
  // The host forgot GPADLs from before the last reset.
  if (vmbus_gpadl_is_obsolete(gpadl)) return 0;
  uint8_t msg[16] = {};
  store_le32(msg, VMBUS_GPADL_TEARDOWN);
  store_le32(msg + 8, vmdev->channel);
  store_le32(msg + 0xc, gpadl);
  int rc = vmbus_post(hv, msg, sizeof(msg));
  if (rc) return rc;
  // A rescinded channel's GPADLs are still the host's to release.
  rc = vmbus_wait_for_message(hv, VMBUS_GPADL_TORNDOWN, nullptr);
  if (rc) return rc;
  // The reply is matched by GPADL id. Only a return of 0 tells the caller that the memory may be
  // freed or used again.
  if (load_le32(hv->vmbus->message + 8) != gpadl) return vmbus_err(ZEPROTO, 4);
  return 0;
}

// --- Channels ---

static size_t ring_alloc_len(const vmbus_device* vmdev) {
  return vmdev->out_len + vmdev->in_len + 2 * VMBUS_RING_HEADER_LEN;
}

static bool ring_len_ok(uint32_t len) {
  // A power of two lets ring offsets wrap with a mask of len - 1. Ring sizes run from one page to
  // 16 MiB.
  return len >= HV_PAGE_SIZE && (len & (len - 1)) == 0 && len <= (1u << 24);
}

int vmbus_open(vmbus_device* vmdev, const vmbus_channel_operations* op, uint32_t out_len,
               uint32_t in_len, size_t mtu) {
  hv_hypervisor* hv = vmdev->hv;
  if (vmdev->revoked) return VMBUS_REVOKED;
  if (!ring_len_ok(out_len) || !ring_len_ok(in_len) || mtu < VMBUS_PACKET_HEADER_LEN)
    return vmbus_err(ZEINVAL, 3);
  auto* packet = static_cast<uint8_t*>(heap_malloc(mtu));
  if (!packet) return vmbus_err(ZENOMEM, 3);
  // One block holds both rings: outbound header and data, then inbound header and data.
  // ring_alloc_len must give the same sum from the stored lengths, because vmbus_close frees by
  // it.
  size_t ring_len = out_len + in_len + 2 * VMBUS_RING_HEADER_LEN;
  auto* ring = static_cast<uint8_t*>(heap_alloc_block(ring_len, HV_PAGE_SIZE, 0));
  if (!ring) {
    heap_free(packet);
    return vmbus_err(ZENOMEM, 4);
  }
  memset(ring, 0, ring_len);

  // The host must know the ring memory before the open request, which refers to it by GPADL id.
  int rc = vmbus_establish_gpadl(vmdev, ring, ring_len);
  if (rc < 0) {
    heap_free_block(ring, ring_len);
    heap_free(packet);
    return rc;
  }
  auto gpadl = static_cast<uint32_t>(rc);

  // The host echoes this number in its result, which ties the reply to this request.
  uint32_t open_id = static_cast<uint32_t>(random());
  uint8_t msg[VMBUS_OPEN_LEN] = {};
  store_le32(msg, VMBUS_OPEN_CHANNEL);
  store_le32(msg + 8, vmdev->channel);
  store_le32(msg + 0xc, open_id);
  store_le32(msg + 0x10, gpadl);
  store_le32(msg + 0x14, 0);
  // Page index at which the inbound ring starts. With out_len 16384, page 0 is the outbound header
  // and pages 1 to 4 its data, so the value is 5. It has to agree with the address stored in
  // vmdev->in.
  store_le32(msg + 0x18, out_len / HV_PAGE_SIZE + 1);
  rc = vmbus_post(hv, msg, sizeof(msg));
  if (rc == 0) rc = vmbus_wait_for_message(hv, VMBUS_OPEN_CHANNEL_RESULT, vmdev);
  if (rc == 0) {
    const uint8_t* reply = hv->vmbus->message;
    if (load_le32(reply + 8) != vmdev->channel || load_le32(reply + 0xc) != open_id ||
        load_le32(reply + 0x10) != 0)
      rc = vmbus_err(ZEPROTO, 5);
  }
  if (rc) {
    // A GPADL the host did not give back may still be written through:
    // its memory is kept.
    if (vmbus_gpadl_teardown(vmdev, gpadl) == 0) heap_free_block(ring, ring_len);
    heap_free(packet);
    return rc;
  }

  // Stored only once the open has succeeded. A null out or in elsewhere therefore means that the
  // channel is not open.
  vmdev->out_len = out_len;
  vmdev->in_len = in_len;
  vmdev->out = ring;
  vmdev->in = ring + VMBUS_RING_HEADER_LEN + out_len;
  vmdev->gpadl = gpadl;
  vmdev->op = op;
  vmdev->packet = packet;
  vmdev->mtu = mtu;
  return 0;
}

void vmbus_close(vmbus_device* vmdev) {
  // A channel that was not opened, or was already closed, is left alone, so a second close does
  // nothing.
  if (!vmdev->out) return;
  uint8_t msg[12] = {};
  store_le32(msg, VMBUS_CLOSE_CHANNEL);
  store_le32(msg + 8, vmdev->channel);
  vmbus_post(vmdev->hv, msg, sizeof(msg));
  // While the host may still hold the GPADL it may still use the rings.
  if (vmbus_gpadl_teardown(vmdev, vmdev->gpadl)) return;
  heap_free_block(vmdev->out, ring_alloc_len(vmdev));
  heap_free(vmdev->packet);
  vmdev->out = vmdev->in = nullptr;
  vmdev->packet = nullptr;
}

static volatile uint32_t* ring_index(uint8_t* ring, uint32_t field) {
  // Volatile because the host changes these fields on its own; each use has to load from memory
  // again.
  return reinterpret_cast<volatile uint32_t*>(ring + field);
}

// The indexes live in memory the host writes: one out of range or out of
// alignment is refused before anything is read or written through it.
static bool index_ok(uint32_t index, uint32_t len) { return index < len && (index & 7) == 0; }

static uint32_t vmbus_produce(uint8_t* area, uint32_t len, uint32_t off, const void* data,
                              size_t n) {
  // Also covers a null data pointer with length 0, as vmbus_send_cancellation passes.
  if (!n) return off;
  auto* src = static_cast<const uint8_t*>(data);
  // Copies up to the end of the ring, then continues at its start. With len 4096, off 4088 and 16
  // bytes, 8 go to the end, 8 to the start, and the new offset is 8. The caller must have checked
  // that there is room.
  size_t first = len - off < n ? len - off : n;
  memcpy(area + off, src, first);
  if (n > first) memcpy(area, src + first, n - first);
  return static_cast<uint32_t>((off + n) & (len - 1));
}

static uint32_t vmbus_consume(const uint8_t* area, uint32_t len, uint32_t off, void* data,
                              size_t n) {
  auto* dst = static_cast<uint8_t*>(data);
  // The same split as in vmbus_produce, in the other direction. Callers check first that n bytes
  // are available.
  size_t first = len - off < n ? len - off : n;
  memcpy(dst, area + off, first);
  if (n > first) memcpy(dst + first, area, n - first);
  return static_cast<uint32_t>((off + n) & (len - 1));
}

static int vmbus_send(vmbus_device* vmdev, uint8_t* header, const void* data, size_t len) {
  if (vmdev->revoked) return VMBUS_REVOKED;
  if (!vmdev->out) return vmbus_err(ZENOTCONN, 1);
  // The header states its own length in 8-byte units, in the field packet_header fills.
  size_t header_len = load_le16(header + 2) * 8u;
  // Pads the data to a multiple of 8: 13 bytes get 3 more. With a 16-byte header, total is then 32
  // and is stored as 4 units. The trailer is not part of total.
  size_t padding = (0 - len) & 7;
  size_t total = header_len + len + padding;
  uint32_t ring_len = vmdev->out_len;
  uint8_t* area = vmdev->out + VMBUS_RING_HEADER_LEN;

  uint32_t write = *ring_index(vmdev->out, VMBUS_RING_WRITE);
  uint32_t read = *ring_index(vmdev->out, VMBUS_RING_READ);
  if (!index_ok(write, ring_len) || !index_ok(read, ring_len)) return vmbus_err(ZEPROTO, 6);
  uint32_t used = (write - read) & (ring_len - 1);
  // Equality also counts as full, because equal indexes mean an empty ring; filling the last byte
  // would make a full ring look empty. Nothing has been written yet, so the caller can try again
  // later.
  if (used + total + VMBUS_PACKET_TRAILER_LEN >= ring_len) return VMBUS_RING_FULL;

  store_le16(header + 4, static_cast<uint16_t>(total / 8));
  static constexpr uint8_t zeros[8] = {};
  uint32_t off = vmbus_produce(area, ring_len, write, header, header_len);
  off = vmbus_produce(area, ring_len, off, data, len);
  off = vmbus_produce(area, ring_len, off, zeros, padding);
  uint8_t trailer[8];
  // The trailer records, in its upper half, the offset at which this packet starts.
  store_le64(trailer, static_cast<uint64_t>(write) << 32);
  off = vmbus_produce(area, ring_len, off, trailer, sizeof(trailer));
  // The packet must be complete in memory before the new index reveals it to the host.
  mb();
  *ring_index(vmdev->out, VMBUS_RING_WRITE) = off;
  // Makes the new index visible before the mask and read index are loaded. Otherwise the host
  // could go idle without seeing the packet while this side still saw it as busy, and no signal
  // would be sent.
  mb();

  // Signal only a host that had caught up and asks for signals.
  if (*ring_index(vmdev->out, VMBUS_RING_INTERRUPT_MASK) == 0 &&
      *ring_index(vmdev->out, VMBUS_RING_READ) == write) {
    // The low channels also have a bit in the interrupt page, set before the signal so that the
    // host finds it when it looks.
    if (vmdev->channel < VMBUS_INTERRUPT_CHANNELS)
      atomic_set_bit(static_cast<uint8_t*>(vmdev->hv->vmbus->interrupt_page) +
                         VMBUS_INTERRUPT_TX_OFFSET,
                     vmdev->channel);
    return vmdev->signal(vmdev);
  }
  return 0;
}

static void packet_header(uint8_t* h, uint16_t type, uint16_t units, uint16_t flags, uint64_t xid) {
  store_le16(h, type);
  store_le16(h + 2, units);
  // Left at 0 here; vmbus_send fills in the total once it knows the data length and padding.
  store_le16(h + 4, 0);
  store_le16(h + 6, flags);
  store_le64(h + 8, xid);
}

int vmbus_send_control(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len) {
  uint8_t header[VMBUS_PACKET_HEADER_LEN];
  // Two units are the bare 16-byte header. A transaction id of 0 means that no completion is
  // requested.
  packet_header(header, VMBUS_DATA_INBAND, 2, xid ? VMBUS_COMPLETION_REQUESTED : 0, xid);
  return vmbus_send(vmdev, header, data, len);
}

// Pages a GPA-direct packet may describe in one range.
constexpr size_t VMBUS_GPA_PAGES_MAX = 16;

// Sends data inside the packet but describes the I/O buffer only by its page numbers. The host
// reads that buffer directly, so it must stay allocated and unchanged until the completion for xid
// arrives.
int vmbus_send_data(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len,
                    io_buffer* iobuf) {
  uint64_t addr = hv_phys(iobuf->data);
  size_t bytes = io_buffer_length(iobuf);
  if (!bytes) return vmbus_err(ZEINVAL, 4);
  uint64_t pages = ((addr + bytes - 1) >> 12) - (addr >> 12) + 1;
  if (pages > VMBUS_GPA_PAGES_MAX) return vmbus_err(ZEMSGSIZE, 2);
  uint8_t header[VMBUS_PACKET_HEADER_LEN + 16 + 8 * VMBUS_GPA_PAGES_MAX];
  // The header is 2 units for the fixed part, 2 for the range description and 1 per page. A buffer
  // touching 3 pages gives 7 units, or 56 bytes.
  packet_header(header, VMBUS_DATA_GPA_DIRECT, static_cast<uint16_t>(4 + pages),
                VMBUS_COMPLETION_REQUESTED, xid);
  uint8_t* r = header + VMBUS_PACKET_HEADER_LEN;
  store_le32(r, 0);
  store_le32(r + 4, 1);
  store_le32(r + 8, static_cast<uint32_t>(bytes));
  store_le32(r + 12, static_cast<uint32_t>(addr & 0xfff));
  for (uint64_t i = 0; i < pages; i++) store_le64(r + 16 + 8 * i, (addr >> 12) + i);
  return vmbus_send(vmdev, header, data, len);
}

int vmbus_send_completion(vmbus_device* vmdev, uint64_t xid, const void* data, size_t len) {
  uint8_t header[VMBUS_PACKET_HEADER_LEN];
  packet_header(header, VMBUS_COMPLETION, 2, 0, xid);
  return vmbus_send(vmdev, header, data, len);
}

int vmbus_send_cancellation(vmbus_device* vmdev, uint64_t xid) {
  uint8_t header[VMBUS_PACKET_HEADER_LEN];
  packet_header(header, VMBUS_CANCELLATION, 2, 0, xid);
  return vmbus_send(vmdev, header, nullptr, 0);
}

// Control messages that come while a channel is polled have nobody
// waiting for them (every wait follows its own request at once): they are
// taken here, so that none holds the slot against the ones behind it, and
// a rescind among them marks its channel.
static void vmbus_take_control_messages(hv_hypervisor* hv) {
  for (uint32_t i = 0; i < VMBUS_POLL_MESSAGES; i++) {
    uint8_t* slot = hv_peek_message(hv, VMBUS_SINT);
    if (!slot) return;
    const uint8_t* msg = slot + HV_MESSAGE_HEADER;
    // The payload must be at least 12 bytes, because the channel id that vmbus_note_rescind reads
    // ends there.
    if (load_le32(slot) == VMBUS_MESSAGE_TYPE && slot[4] >= 12 &&
        load_le32(msg) == VMBUS_RESCIND_CHANNEL)
      vmbus_note_rescind(hv, msg);
    // Frees the slot so that the host can deliver the next message. The message pointer must not
    // be used after this.
    hv_release_message(hv, VMBUS_SINT);
  }
}

bool vmbus_revoked(vmbus_device* vmdev) {
  // Besides reporting the flag, this drains waiting control messages, which may mark other
  // channels as well. Once the channel is revoked no more are fetched.
  if (!vmdev->revoked) vmbus_take_control_messages(vmdev->hv);
  return vmdev->revoked;
}

bool vmbus_has_data(vmbus_device* vmdev) {
  if (!vmdev->in) return false;
  return *ring_index(vmdev->in, VMBUS_RING_WRITE) != *ring_index(vmdev->in, VMBUS_RING_READ);
}

static vmbus_xfer_pages* vmbus_find_pages(vmbus_device* vmdev, uint16_t pageset) {
  list_for_each_entry(pages, &vmdev->pages, vmbus_xfer_pages, list) {
    if (pages->pageset == pageset) return pages;
  }
  return nullptr;
}

static void free_list(list_links* list) {
  list_for_each_entry_safe(iob, tmp, list, io_buffer, list) {
    list_del(&iob->list);
    io_buffer_free(iob);
  }
}

// Takes in at most one packet per call, and returns 0 when the ring is empty or the channel is not
// open.
int vmbus_poll(vmbus_device* vmdev) {
  if (vmbus_revoked(vmdev)) return VMBUS_REVOKED;
  if (!vmdev->in) return 0;
  uint32_t ring_len = vmdev->in_len;
  const uint8_t* area = vmdev->in + VMBUS_RING_HEADER_LEN;
  uint32_t write = *ring_index(vmdev->in, VMBUS_RING_WRITE);
  uint32_t read = *ring_index(vmdev->in, VMBUS_RING_READ);
  if (!index_ok(write, ring_len) || !index_ok(read, ring_len)) return vmbus_err(ZEPROTO, 7);
  if (write == read) return 0;
  // Keeps the packet bytes from being read before the write index that announced them.
  rmb();
  uint32_t avail = (write - read) & (ring_len - 1);

  // The packet is copied to private memory first, so the lengths that are checked are the same
  // ones used afterwards, even if the ring changes meanwhile.
  uint8_t* pkt = vmdev->packet;
  if (avail < VMBUS_PACKET_HEADER_LEN + VMBUS_PACKET_TRAILER_LEN) return vmbus_err(ZEPROTO, 8);
  uint32_t off = vmbus_consume(area, ring_len, read, pkt, VMBUS_PACKET_HEADER_LEN);
  size_t header_len = load_le16(pkt + 2) * 8u;
  size_t total = load_le16(pkt + 4) * 8u;
  // Both lengths come from the host in 8-byte units. The header may not be shorter than the fixed
  // part already read, nor longer than the whole packet, or the data length computed below would
  // wrap.
  if (header_len < VMBUS_PACKET_HEADER_LEN || header_len > total) return vmbus_err(ZEINVAL, 5);
  if (total + VMBUS_PACKET_TRAILER_LEN > vmdev->mtu) return vmbus_err(ZERANGE, 1);
  // A packet longer than what the host has written would read stale ring.
  if (total + VMBUS_PACKET_TRAILER_LEN > avail) return vmbus_err(ZEPROTO, 9);
  // Reads the rest of the packet with its trailer, so off ends at the start of the next packet.
  off = vmbus_consume(area, ring_len, off, pkt + VMBUS_PACKET_HEADER_LEN,
                      total + VMBUS_PACKET_TRAILER_LEN - VMBUS_PACKET_HEADER_LEN);

  uint16_t type = load_le16(pkt);
  uint64_t xid = load_le64(pkt + 8);
  list_links list;
  list_init(&list);
  if (type == VMBUS_DATA_XFER_PAGES) {
    if (header_len < VMBUS_XFER_RANGES) return vmbus_err(ZEINVAL, 6);
    uint32_t count = load_le32(pkt + 0x14);
    // Each range takes 8 bytes of the header, so the count is limited by what the header can hold.
    // 24 bytes after the fixed fields allow 3 ranges.
    if (count > (header_len - VMBUS_XFER_RANGES) / 8) return vmbus_err(ZEINVAL, 7);
    vmbus_xfer_pages* pages = vmbus_find_pages(vmdev, load_le16(pkt + 0x10));
    if (!pages) return vmbus_err(ZENOENT, 1);
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* range = pkt + VMBUS_XFER_RANGES + 8 * i;
      uint32_t len = load_le32(range);
      uint32_t from = load_le32(range + 4);
      io_buffer* iob = io_buffer_alloc(len);
      if (!iob) {
        // The buffers built for earlier ranges are still owned here and are freed before an error
        // is returned.
        free_list(&list);
        return vmbus_err(ZENOMEM, 5);
      }
      list_insert_after(&iob->list, &list);
      int rc = pages->op->copy(pages, io_buffer_put(iob, len), from, len);
      if (rc) {
        free_list(&list);
        return rc;
      }
    }
  }

  // The copies must be finished before the host learns that it may overwrite this space. Returning
  // before this point leaves the packet in the ring, so the next poll meets it again.
  mb();
  *ring_index(vmdev->in, VMBUS_RING_READ) = off;

  const uint8_t* data = pkt + header_len;
  // Includes any padding the sender added, so data can be up to 7 bytes longer than the original
  // message; receivers need a length from the message itself.
  size_t len = total - header_len;
  switch (type) {
    case VMBUS_DATA_INBAND:
      return vmdev->op->recv_control(vmdev, xid, data, len);
    case VMBUS_DATA_XFER_PAGES:
      // The buffers pass to the receiver. The list head is a local variable, so the receiver must
      // take them off it before returning.
      return vmdev->op->recv_data(vmdev, xid, data, len, &list);
    case VMBUS_COMPLETION:
      return vmdev->op->recv_completion(vmdev, xid, data, len);
    case VMBUS_CANCELLATION:
      return vmdev->op->recv_cancellation(vmdev, xid);
    default:
      // The packet has already been consumed, so an unknown type is reported once and does not
      // block the ones behind it.
      return vmbus_err(ZENOTSUP, 2);
  }
}

void vmbus_dump_channel(vmbus_device*) {}

}  // namespace zuvo
