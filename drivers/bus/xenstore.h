// XenStore: the key-value store shared with the other domains, reached
// through a request ring and a response ring in one page and an event
// channel. Keys are given as parts that are joined with "/".
#pragma once

#include "core/timer.h"
#include "drivers/bus/xen.h"

namespace zuvo {

// Interface page: request ring, response ring, then their indexes.
enum : uint32_t {
  XENSTORE_RING_SIZE = 1024,
  XENSTORE_REQ = 0x000,
  XENSTORE_RSP = 0x400,
  XENSTORE_REQ_CONS = 0x800,
  XENSTORE_REQ_PROD = 0x804,
  XENSTORE_RSP_CONS = 0x808,
  XENSTORE_RSP_PROD = 0x80c,
};

// Message: {32-bit type, request id, transaction id, payload length}, then
// the payload.
constexpr uint32_t XENSTORE_HEADER_LEN = 16;
enum : uint32_t {
  XENSTORE_DIRECTORY = 1,
  XENSTORE_READ = 2,
  XENSTORE_WRITE = 11,
  XENSTORE_RM = 13,
  XENSTORE_ERROR = 16,
};
// The longest payload the store sends; a longer reply is refused.
constexpr uint32_t XENSTORE_PAYLOAD_MAX = 4096;
// How long one wait on the store may take before the request fails.
constexpr uint64_t XENSTORE_TIMEOUT_TICKS = 5 * TICKS_PER_SEC;

// One request; `parts` is null-terminated. The reply's payload (NUL
// terminated, heap) goes to *reply unless it is null, its length to *len.
int xenstore_request(xen_hypervisor* xen, uint32_t type, char** reply, size_t* len,
                     const void* value, size_t value_len, const char* const* parts);

int xenstore_read_parts(xen_hypervisor* xen, char** value, const char* const* parts);
int xenstore_read_num_parts(xen_hypervisor* xen, uint64_t* number, const char* const* parts);
int xenstore_write_num_parts(xen_hypervisor* xen, int64_t number, const char* const* parts);
int xenstore_rm_parts(xen_hypervisor* xen, const char* const* parts);
int xenstore_directory_parts(xen_hypervisor* xen, char** children, size_t* len,
                             const char* const* parts);

// The same with the key parts as arguments.
template <typename... P>
int xenstore_read(xen_hypervisor* xen, char** value, P... parts) {
  const char* list[] = {parts..., nullptr};
  return xenstore_read_parts(xen, value, list);
}
template <typename... P>
int xenstore_read_num(xen_hypervisor* xen, uint64_t* number, P... parts) {
  const char* list[] = {parts..., nullptr};
  return xenstore_read_num_parts(xen, number, list);
}
template <typename... P>
int xenstore_write_num(xen_hypervisor* xen, int64_t number, P... parts) {
  const char* list[] = {parts..., nullptr};
  return xenstore_write_num_parts(xen, number, list);
}
template <typename... P>
int xenstore_rm(xen_hypervisor* xen, P... parts) {
  const char* list[] = {parts..., nullptr};
  return xenstore_rm_parts(xen, list);
}
// Child names, each NUL-terminated, in one heap buffer of *len bytes.
template <typename... P>
int xenstore_directory(xen_hypervisor* xen, char** children, size_t* len, P... parts) {
  const char* list[] = {parts..., nullptr};
  return xenstore_directory_parts(xen, children, len, list);
}

}  // namespace zuvo
