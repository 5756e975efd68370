// Grant table: entries through which this domain lets another one reach
// its pages. References are handed out from the table the hypervisor maps
// into the platform device's window.
#pragma once

#include "drivers/bus/xen.h"

namespace zuvo {

// Entries 0 to 7 are never handed out.
constexpr uint32_t XENGRANT_RESERVED = 8;

// Grant entry: 16-bit flags (bits 0-1 the type, 0 = free), 16-bit domain,
// then the frame (32 bits at +4 in 8-byte entries, 64 bits at +8 in
// 16-byte ones).
enum : uint16_t {
  XENGRANT_TYPE_MASK = 0x3,
  XENGRANT_PERMIT_ACCESS = 0x1,
  // Set by the hypervisor while the other domain has the page mapped.
  XENGRANT_READING = 0x8,
  XENGRANT_WRITING = 0x10,
  XENGRANT_IN_USE = XENGRANT_READING | XENGRANT_WRITING,
};

// Grant-table operations.
enum : uint32_t {
  XENGRANT_OP_QUERY_SIZE = 6,
  XENGRANT_OP_SET_VERSION = 8,
  XENGRANT_OP_GET_VERSION = 10,
};

// Learns the table's size and entry format.
int xengrant_init(xen_hypervisor* xen);
// Reserves `count` free references, filling the array from its end.
int xengrant_alloc(xen_hypervisor* xen, uint32_t* refs, uint32_t count);
// Zeroes the entries: they become free for later searches. An entry whose
// page the other domain still has mapped is left alone.
void xengrant_invalidate(xen_hypervisor* xen, const uint32_t* refs, uint32_t count);

// Lets domain `domid` read and write page `frame` through `ref`; false
// when the frame does not fit the entry format.
bool xengrant_permit(xen_hypervisor* xen, uint32_t ref, uint16_t domid, uint64_t frame);
// Withdraws the access; the entry stays reserved by this program. True
// when the other domain still has the page mapped: it may go on using it,
// so the page must not be given to anything else.
bool xengrant_end(xen_hypervisor* xen, uint32_t ref);

inline uint32_t xengrant_entries(const xen_hypervisor* xen) {
  return (xen->grant_size / 8) >> xen->grant_shift;
}
inline uint8_t* xengrant_entry(const xen_hypervisor* xen, uint32_t ref) {
  return xen->grant_table + (static_cast<size_t>(ref) << (3 + xen->grant_shift));
}

}  // namespace zuvo
