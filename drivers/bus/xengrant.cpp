// Grant table.
#include "drivers/bus/xengrant.h"
#include "core/byteorder.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Manages the table of page grants shared with the hypervisor. Initialisation learns the table's
// size and entry format, and the other calls locate entries from these. Allocation reserves a free
// entry by storing the self domain id with a zero type. Permit then fills in the peer and the
// frame, end withdraws the access but keeps the entry reserved, and invalidate zeroes it so that a
// later search can take it again.
static int grant_err(uint32_t base, uint32_t disc) {
  return error(base, MC_OTHER, XEN_GRANT_MODULE, disc);
}

static int64_t grant_table_op(xen_hypervisor* xen, uint32_t cmd, void* record) {
  return xen_hypercall(xen, XEN_HYPERCALL_GRANT_TABLE_OP, cmd, xen_arg(record), 1);
}

int xengrant_init(xen_hypervisor* xen) {
  // {16-bit domain, 32-bit frames at +4, 32-bit maximum frames, 16-bit status}
  uint8_t query[16] = {};
  store_le16(query, XEN_DOMID_SELF);
  int64_t rc = grant_table_op(xen, XENGRANT_OP_QUERY_SIZE, query);
  int16_t status = static_cast<int16_t>(load_le16(query + 12));
  // The hypercall can return 0 while the record's own status reports a failure, so a negative
  // status replaces the result.
  if (rc == 0 && status < 0) rc = status;
  if (rc < 0) return xen_error(MC_OTHER, XEN_GRANT_MODULE, rc);
  uint32_t frames = load_le32(query + 4);
  // A table larger than 32 bits can describe is more than any window holds.
  if (frames > 0xffffffffu / XEN_PAGE_SIZE) return grant_err(ZENOTSUP, 2);
  xen->grant_size = frames * XEN_PAGE_SIZE;

  uint8_t set_version[4];
  store_le32(set_version, 1);
  // The result is not checked because the version in force is queried next; if that query fails,
  // version 1 is assumed.
  grant_table_op(xen, XENGRANT_OP_SET_VERSION, set_version);

  uint8_t get_version[8] = {};
  store_le16(get_version, XEN_DOMID_SELF);
  uint32_t version = 1;
  if (grant_table_op(xen, XENGRANT_OP_GET_VERSION, get_version) >= 0)
    version = load_le32(get_version + 4);
  switch (version) {
    case 0:
    case 1:
      xen->grant_shift = 0;
      return 0;
    case 2:
      // A shift of 1 doubles the entry from 8 to 16 bytes and halves the number of entries.
      xen->grant_shift = 1;
      return 0;
    default:
      return grant_err(ZENOTSUP, 1);
  }
}

int xengrant_alloc(xen_hypervisor* xen, uint32_t* refs, uint32_t count) {
  uint32_t entries = xengrant_entries(xen);
  // Signed 64-bit arithmetic lets the room go negative. An empty table gives at most -8, so even a
  // zero count fails before the modulo by entries below.
  int64_t room = static_cast<int64_t>(entries) - xen->grant_used - XENGRANT_RESERVED;
  if (room < static_cast<int64_t>(count)) return grant_err(ZENOBUFS, 1);
  xen->grant_used += count;
  uint32_t wanted = count;
  uint32_t cursor = xen->grant_cursor;
  // One pass over the table at most: entries held by others stay taken.
  for (uint32_t looked = 0; wanted && looked < entries; looked++) {
    uint32_t ref = cursor;
    cursor = (cursor + 1) % entries;
    if (ref < XENGRANT_RESERVED) continue;
    uint8_t* e = xengrant_entry(xen, ref);
    if ((xen_shared_load16(e) & (XENGRANT_TYPE_MASK | XENGRANT_IN_USE)) ||
        xen_shared_load16(e + 2) == XEN_DOMID_SELF)
      continue;
    for (uint32_t i = 0; i < (8u << xen->grant_shift); i += 4) xen_shared_store32(e + i, 0);
    // The type stays zero, so this domain id is what makes later searches skip the entry.
    xen_shared_store16(e + 2, XEN_DOMID_SELF);
    refs[--wanted] = ref;
  }
  xen->grant_cursor = cursor;
  if (wanted) {
    // With a count of 4 and one entry found, wanted is 3, so one reference starting at refs + 3 is
    // given back.
    xengrant_invalidate(xen, refs + wanted, count - wanted);
    return grant_err(ZENOBUFS, 2);
  }
  return 0;
}

void xengrant_invalidate(xen_hypervisor* xen, const uint32_t* refs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* e = xengrant_entry(xen, refs[i]);
    if (xen_shared_load16(e) & XENGRANT_IN_USE) continue;
    // The flags are cleared first, so the grant is gone before its domain and frame change.
    xen_shared_store16(e, 0);
    wmb();
    for (uint32_t off = 0; off < (8u << xen->grant_shift); off += 4) xen_shared_store32(e + off, 0);
  }
}

bool xengrant_permit(xen_hypervisor* xen, uint32_t ref, uint16_t domid, uint64_t frame) {
  uint8_t* e = xengrant_entry(xen, ref);
  if (xen->grant_shift == 0) {
    if (frame >> 32) return false;
    xen_shared_store32(e + 4, static_cast<uint32_t>(frame));
  } else {
    xen_shared_store32(e + 8, static_cast<uint32_t>(frame));
    xen_shared_store32(e + 12, static_cast<uint32_t>(frame >> 32));
  }
  xen_shared_store16(e + 2, domid);
  // The frame and domain must be visible before the flags make the entry valid.
  wmb();
  xen_shared_store16(e, XENGRANT_PERMIT_ACCESS);
  wmb();
  return true;
}

bool xengrant_end(xen_hypervisor* xen, uint32_t ref) {
  uint8_t* e = xengrant_entry(xen, ref);
  // The hypervisor's in-use bits share the word: clear only the type.
  uint16_t old = __atomic_fetch_and(reinterpret_cast<uint16_t*>(e),
                                    static_cast<uint16_t>(~XENGRANT_TYPE_MASK), __ATOMIC_SEQ_CST);
  if (old & XENGRANT_IN_USE) return true;
  xen_shared_store16(e + 2, XEN_DOMID_SELF);
  return false;
}

}  // namespace zuvo
