// XenStore client.
#include "drivers/bus/xenstore.h"
#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Exchanges one request and one reply at a time with the store through two byte rings in a shared
// page. A request is copied into the request ring and signalled, then its event is awaited and the
// reply header and payload are taken from the response ring. The read, write, remove and directory
// calls are thin wrappers around that exchange. Ring indexes run freely and are masked only when a
// byte is addressed, and each side publishes its own index after touching the data.
static int store_err(uint32_t base, uint32_t disc) {
  return error(base, MC_OTHER, XEN_STORE_MODULE, disc);
}

// Incremented for each request and compared with the id in the reply, so that an answer to another
// request is not taken for this one.
static uint32_t xenstore_request_id;

static uint32_t index_load(xen_hypervisor* xen, uint32_t offset) {
  return xen_shared_load32(xen->store + offset);
}
// The first barrier makes the ring bytes visible before the index that covers them; the second
// orders the index before whatever follows, such as an event to the store.
static void index_publish(xen_hypervisor* xen, uint32_t offset, uint32_t value) {
  wmb();
  xen_shared_store32(xen->store + offset, value);
  mb();
}

static int notify_store(xen_hypervisor* xen) {
  int64_t rc = xen_event_send(xen, xen->store_port);
  return rc < 0 ? xen_error(MC_OTHER, XEN_STORE_MODULE, rc) : 0;
}

// True while a wait that began at `start` may go on.
static bool still_waiting(uint64_t start) {
  // Unsigned subtraction gives the elapsed ticks even if the counter wraps.
  return current_ticks() - start <= XENSTORE_TIMEOUT_TICKS;
}

// Writes a block into the request ring, waiting for room; the store sees
// it once the producer is published. When the ring fills, what is written
// so far is published first, so that a block larger than the free space
// drains as the store consumes it.
static int store_send(xen_hypervisor* xen, const void* data, size_t len) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t prod = index_load(xen, XENSTORE_REQ_PROD);
  uint32_t published = prod;
  for (size_t i = 0; i < len; i++) {
    // The timeout restarts for each byte, so it limits a stall and not the whole transfer.
    uint64_t start = current_ticks();
    for (;;) {
      // Unsigned subtraction survives index wrap: a producer of 5 and a consumer of 0xfffffffb
      // give 10 bytes used. More than a full ring means the indexes are inconsistent.
      uint32_t used = prod - index_load(xen, XENSTORE_REQ_CONS);
      if (used > XENSTORE_RING_SIZE) return store_err(ZEPROTO, 2);
      if (used < XENSTORE_RING_SIZE) break;
      if (published != prod) {
        index_publish(xen, XENSTORE_REQ_PROD, prod);
        published = prod;
        int rc = notify_store(xen);
        if (rc) return rc;
      }
      if (!still_waiting(start)) return store_err(ZETIMEDOUT, 1);
      cpu_idle();
    }
    // The mask keeps the offset inside the ring: index 1030 lands at byte 6.
    xen->store[XENSTORE_REQ + (prod & (XENSTORE_RING_SIZE - 1))] = bytes[i];
    prod++;
  }
  index_publish(xen, XENSTORE_REQ_PROD, prod);
  return 0;
}

// Takes a block from the response ring (dropping it when `dest` is null).
// A consumer not yet published is published before each wait, so that a
// reply larger than the ring can follow.
static int store_receive(xen_hypervisor* xen, void* dest, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t cons = index_load(xen, XENSTORE_RSP_CONS);
  uint32_t published = cons;
  for (size_t i = 0; i < len; i++) {
    uint64_t start = current_ticks();
    for (;;) {
      uint32_t avail = index_load(xen, XENSTORE_RSP_PROD) - cons;
      if (avail > XENSTORE_RING_SIZE) return store_err(ZEPROTO, 3);
      if (avail) break;
      if (published != cons) {
        index_publish(xen, XENSTORE_RSP_CONS, cons);
        published = cons;
        int rc = notify_store(xen);
        if (rc) return rc;
      }
      if (!still_waiting(start)) return store_err(ZETIMEDOUT, 3);
      cpu_idle();
    }
    // The byte must not be read before the producer index that announced it.
    rmb();
    uint8_t byte = xen->store[XENSTORE_RSP + (cons & (XENSTORE_RING_SIZE - 1))];
    if (out) out[i] = byte;
    cons++;
  }
  index_publish(xen, XENSTORE_RSP_CONS, cons);
  return 0;
}

// Drops whatever the response ring holds now.
static void store_discard_available(xen_hypervisor* xen) {
  uint32_t prod = index_load(xen, XENSTORE_RSP_PROD);
  // An impossible distance leaves the consumer as it is.
  if (prod - index_load(xen, XENSTORE_RSP_CONS) <= XENSTORE_RING_SIZE)
    index_publish(xen, XENSTORE_RSP_CONS, prod);
}

// Waits for the store's event, taking the pending bit.
static int store_wait_event(xen_hypervisor* xen) {
  // Pending bits are held in 64-bit words: port 70 is bit 6 of word 1. The atomic AND takes this
  // bit without losing others set at the same moment.
  uint64_t* word =
      reinterpret_cast<uint64_t*>(xen->shared + XEN_SHARED_EVTCHN_PENDING) + xen->store_port / 64;
  uint64_t bit = 1ull << (xen->store_port % 64);
  uint64_t start = current_ticks();
  while (!(__atomic_fetch_and(word, ~bit, __ATOMIC_SEQ_CST) & bit)) {
    if (!still_waiting(start)) return store_err(ZETIMEDOUT, 2);
    cpu_idle();
  }
  return 0;
}

int xenstore_request(xen_hypervisor* xen, uint32_t type, char** reply, size_t* len,
                     const void* value, size_t value_len, const char* const* parts) {
  uint32_t id = ++xenstore_request_id;
  size_t payload = value_len;
  // The extra 1 counts the single byte sent after each part, so "device" and "vif" add 7 + 4 = 11.
  // This must match what the send loop below writes.
  for (const char* const* p = parts; *p; p++) payload += strlen(*p) + 1;
  uint8_t header[XENSTORE_HEADER_LEN];
  store_le32(header, type);
  store_le32(header + 4, id);
  store_le32(header + 8, 0);
  store_le32(header + 12, static_cast<uint32_t>(payload));

  int rc = store_send(xen, header, sizeof(header));
  for (const char* const* p = parts; rc == 0 && *p; p++) {
    rc = store_send(xen, *p, strlen(*p));
    if (rc == 0) rc = store_send(xen, p[1] ? "/" : "", 1);
  }
  if (rc == 0 && value_len) rc = store_send(xen, value, value_len);
  if (rc == 0) rc = notify_store(xen);
  if (rc == 0) rc = store_wait_event(xen);
  // The event only says that something happened; the receive itself still waits until enough bytes
  // are there.
  if (rc == 0) rc = store_receive(xen, header, sizeof(header));
  if (rc) return rc;

  uint32_t rsp_type = load_le32(header);
  uint32_t rsp_id = load_le32(header + 4);
  uint32_t rsp_len = load_le32(header + 12);
  // The length comes from the other side and is checked before it sizes the allocation and the
  // copy.
  if (rsp_len > XENSTORE_PAYLOAD_MAX) {
    store_discard_available(xen);
    return store_err(ZEPROTO, 4);
  }
  // The extra zeroed byte terminates the payload as a string.
  char* buf = static_cast<char*>(heap_zalloc(rsp_len + 1));
  // The payload is consumed before the id, memory and type are checked, so that these failures
  // leave no part of it in the ring. A null buffer makes the receive drop the bytes.
  rc = store_receive(xen, buf, rsp_len);
  if (rc == 0 && rsp_id != id) rc = store_err(ZEPROTO, 1);
  if (rc == 0 && !buf) rc = store_err(ZENOMEM, 1);
  if (rc == 0 && rsp_type == XENSTORE_ERROR) rc = store_err(ZEIO, 1);
  if (rc) {
    heap_free(buf);
    return rc;
  }
  // The caller takes ownership of the buffer here. On failure neither reply nor len is written.
  if (reply)
    *reply = buf;
  else
    heap_free(buf);
  if (len) *len = rsp_len;
  return 0;
}

int xenstore_read_parts(xen_hypervisor* xen, char** value, const char* const* parts) {
  return xenstore_request(xen, XENSTORE_READ, value, nullptr, nullptr, 0, parts);
}

int xenstore_read_num_parts(xen_hypervisor* xen, uint64_t* number, const char* const* parts) {
  char* value;
  int rc = xenstore_read_parts(xen, &value, parts);
  if (rc) return rc;
  char* end;
  // Decimal digits only: no sign, no white space, nothing after them.
  bool digits = value[0] >= '0' && value[0] <= '9';
  uint64_t n = strtoul(value, &end, 10);
  // "12a" fails because the parse stops at the letter, and an empty value fails the first-digit
  // test. The output is written only on success.
  if (!digits || *end) rc = store_err(ZEINVAL, 1);
  heap_free(value);
  if (rc == 0) *number = n;
  return rc;
}

int xenstore_write_num_parts(xen_hypervisor* xen, int64_t number, const char* const* parts) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator. The length
  // passed on leaves out the terminator.
  char text[22];
  int len = snprintf(text, sizeof(text), "%ld", number);
  return xenstore_request(xen, XENSTORE_WRITE, nullptr, nullptr, text, static_cast<size_t>(len),
                          parts);
}

int xenstore_rm_parts(xen_hypervisor* xen, const char* const* parts) {
  return xenstore_request(xen, XENSTORE_RM, nullptr, nullptr, nullptr, 0, parts);
}

int xenstore_directory_parts(xen_hypervisor* xen, char** children, size_t* len,
                             const char* const* parts) {
  // The length matters here because the names are separated by NULs, so a string length would stop
  // at the first one.
  return xenstore_request(xen, XENSTORE_DIRECTORY, children, len, nullptr, 0, parts);
}

}  // namespace zuvo
