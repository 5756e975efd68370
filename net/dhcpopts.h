// DHCP option blocks: runs of tag-length-value options, nesting one level
// deep inside encapsulating options.
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr uint32_t DHCPOPTS_MODULE = 2;

// Tags: plain options 1 to 254; an encapsulated option is outer << 8 | inner.
constexpr uint32_t dhcp_encap_tag(uint32_t outer, uint32_t inner) { return outer << 8 | inner; }
constexpr bool dhcp_tag_is_encapsulated(uint32_t tag) { return (tag >> 8) != 0; }
constexpr uint32_t dhcp_tag_outer(uint32_t tag) { return tag >> 8; }
constexpr uint32_t dhcp_tag_inner(uint32_t tag) { return tag & 0xff; }

constexpr uint8_t DHCP_PAD = 0;
constexpr uint8_t DHCP_END = 255;
// Largest value of one option (its length byte), and its full length with
// the tag and length bytes.
constexpr size_t DHCP_OPTION_MAX_LEN = 255;
constexpr size_t DHCP_OPTION_MAX_FULL_LEN = DHCP_OPTION_MAX_LEN + 2;

// Valid setting tags: 1 to 0xfefe.
inline bool dhcp_option_tag_applies(uint64_t tag) { return tag >= 1 && tag <= 0xfefe; }

struct dhcp_options {
  void* data;
  size_t used_len;  // end of the last option whose tag is not a pad
  size_t max_len;   // bytes available at data
  // Changes the area's size; may move data and set max_len.
  int (*realloc)(dhcp_options* options, size_t len);
};

// Reallocation of fixed areas: growth past the maximum fails with ENOSPC.
int dhcp_options_no_realloc(dhcp_options* options, size_t len);

void dhcp_options_init(dhcp_options* options, void* data, size_t max_len,
                       int (*realloc)(dhcp_options*, size_t));
void dhcp_options_update_length(dhcp_options* options);

// Offset of the option, or ENOENT. The encapsulator's offset is stored when
// the tag is encapsulated and its encapsulator exists.
int dhcp_option_find(const dhcp_options* options, uint32_t tag, int* encap_offset);
// Offset of the option written (length 0 deletes it), or an error.
int dhcp_option_set(dhcp_options* options, uint32_t tag, const void* data, size_t len);
int dhcp_options_store(dhcp_options* options, uint32_t tag, const void* data, size_t len);
// As dhcp_options_store, for a value of any length: one longer than an
// option holds is split over consecutive instances of the option, each full
// but the last (RFC 3396), and an encapsulator that outgrows one option is
// split likewise. The area is left unchanged when the value does not fit.
int dhcp_options_store_split(dhcp_options* options, uint32_t tag, const void* data, size_t len);
// The option's data length (at most `len` bytes copied), or ENOENT. The
// instances of an option split over several (a value longer than one
// option holds) are joined in order, and so are those of an encapsulator
// before its inner options are looked up.
int dhcp_options_fetch(const dhcp_options* options, uint32_t tag, void* data, size_t len);
// The same over several areas read as one, in the order given (a packet's
// options, then the header fields its option overload lends).
int dhcp_options_fetch_joined(const dhcp_options* const* areas, size_t count, uint32_t tag,
                              void* data, size_t len);

}  // namespace zuvo

namespace zuvo {

// 0 when every option up to the end option (or the end of the area) lies
// inside the area, EINVAL otherwise. (Encapsulated lists need no check:
// their walks are bounded by the encapsulator.)
int dhcp_options_check(const dhcp_options* options);

}  // namespace zuvo
