// DHCP option blocks. Every walk checks each option's length against the
// bytes left, so a malformed list ends the walk instead of being read past.
#include "net/dhcpopts.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

static constexpr int DHCPOPTS_ENOENT = error(ZENOENT, MC_NET, DHCPOPTS_MODULE);
static constexpr int DHCPOPTS_ENOSPC = error(ZENOSPC, MC_NET, DHCPOPTS_MODULE);
static constexpr int DHCPOPTS_ENOTTY = error(ZENOTTY, MC_NET, DHCPOPTS_MODULE);
static constexpr int DHCPOPTS_ENOMEM = error(ZENOMEM, MC_NET, DHCPOPTS_MODULE);

static uint8_t* bytes_of(const dhcp_options* options) {
  return static_cast<uint8_t*>(options->data);
}

// Full length of the option at `offset`, or 0 when it does not fit in the
// `remaining` bytes from there on.
static size_t option_full_len(const uint8_t* data, size_t remaining) {
  if (remaining < 1) return 0;
  if (data[0] == DHCP_PAD || data[0] == DHCP_END) return 1;
  if (remaining < 2) return 0;
  size_t full = static_cast<size_t>(data[1]) + 2;
  return full <= remaining ? full : 0;
}

int dhcp_options_no_realloc(dhcp_options* options, size_t len) {
  return len > options->max_len ? DHCPOPTS_ENOSPC : 0;
}

void dhcp_options_init(dhcp_options* options, void* data, size_t max_len,
                       int (*realloc)(dhcp_options*, size_t)) {
  options->data = data;
  options->max_len = max_len;
  options->realloc = realloc;
  dhcp_options_update_length(options);
}

void dhcp_options_update_length(dhcp_options* options) {
  const uint8_t* data = bytes_of(options);
  size_t offset = 0;
  size_t used = 0;
  while (offset < options->max_len) {
    size_t full = option_full_len(data + offset, options->max_len - offset);
    if (!full) break;
    uint8_t tag = data[offset];
    offset += full;
    if (tag != DHCP_PAD) used = offset;
  }
  options->used_len = used;
}

int dhcp_option_find(const dhcp_options* options, uint32_t tag, int* encap_offset) {
  if (!tag) return DHCPOPTS_ENOENT;
  const uint8_t* data = bytes_of(options);
  size_t offset = 0;
  size_t remaining = options->used_len;
  while (remaining > 0) {
    size_t full = option_full_len(data + offset, remaining);
    if (!full) return DHCPOPTS_ENOENT;  // malformed: the rest is invisible
    remaining -= full;
    uint8_t here = data[offset];
    if (here == DHCP_END) return tag == DHCP_END ? static_cast<int>(offset) : DHCPOPTS_ENOENT;
    if (here == tag) return static_cast<int>(offset);
    if (dhcp_tag_is_encapsulated(tag) && here == dhcp_tag_outer(tag)) {
      if (encap_offset) *encap_offset = static_cast<int>(offset);
      tag = dhcp_tag_inner(tag);
      if (!tag) return DHCPOPTS_ENOENT;
      remaining = data[offset + 1];
      offset += 2;
      continue;
    }
    offset += full;
  }
  return DHCPOPTS_ENOENT;
}

// Offset of the first top-level option `tag` at or after `start`, or ENOENT.
static int dhcp_option_find_from(const dhcp_options* options, uint8_t tag, size_t start) {
  const uint8_t* data = bytes_of(options);
  for (size_t offset = start; offset < options->used_len;) {
    size_t full = option_full_len(data + offset, options->used_len - offset);
    if (!full || data[offset] == DHCP_END) break;
    if (data[offset] == tag) return static_cast<int>(offset);
    offset += full;
  }
  return DHCPOPTS_ENOENT;
}

// Moves the bytes behind the option at `offset` so that it occupies
// `new_full` bytes instead of `old_full`, keeping an encapsulator's length
// in step.
static int dhcp_option_resize(dhcp_options* options, int encap_offset, size_t offset,
                              size_t old_full, size_t new_full) {
  if (new_full > DHCP_OPTION_MAX_FULL_LEN) return DHCPOPTS_ENOSPC;
  ptrdiff_t delta = static_cast<ptrdiff_t>(new_full) - static_cast<ptrdiff_t>(old_full);
  size_t new_used = options->used_len + delta;
  if (new_used > options->max_len) {
    size_t old_max = options->max_len;
    int rc = options->realloc(options, new_used);
    if (rc != 0) return rc;
    if (options->max_len > old_max) memset(bytes_of(options) + old_max, 0, options->max_len - old_max);
  }
  uint8_t* data = bytes_of(options);
  if (encap_offset >= 0) {
    ptrdiff_t encap_len = static_cast<ptrdiff_t>(data[encap_offset + 1]) + delta;
    if (encap_len > static_cast<ptrdiff_t>(DHCP_OPTION_MAX_LEN)) return DHCPOPTS_ENOSPC;
    data[encap_offset + 1] = static_cast<uint8_t>(encap_len);
  }
  size_t old_used = options->used_len;
  options->used_len = new_used;
  memmove(data + offset + new_full, data + offset + old_full, new_used - offset - new_full);
  // Vacated bytes past the new end are cleared, so no stale option is left there.
  if (new_used < old_used) memset(data + new_used, 0, old_used - new_used);
  if (new_used < options->max_len) {
    int rc = options->realloc(options, new_used);
    if (rc != 0) return rc;
  }
  return 0;
}

int dhcp_option_set(dhcp_options* options, uint32_t tag, const void* value, size_t len) {
  // Pads and end markers are structure, not options: writing one with a
  // length byte would break every later walk.
  if (!tag || dhcp_tag_inner(tag) == DHCP_PAD || dhcp_tag_inner(tag) == DHCP_END ||
      dhcp_tag_outer(tag) == DHCP_END)
    return DHCPOPTS_ENOTTY;

  // A value split over several instances is replaced whole: the later
  // instances go first.
  if (!dhcp_tag_is_encapsulated(tag)) {
    int first = dhcp_option_find_from(options, static_cast<uint8_t>(tag), 0);
    while (first >= 0) {
      const uint8_t* data = bytes_of(options);
      size_t first_full = static_cast<size_t>(data[first + 1]) + 2;
      int later = dhcp_option_find_from(options, static_cast<uint8_t>(tag),
                                        static_cast<size_t>(first) + first_full);
      if (later < 0) break;
      int rc = dhcp_option_resize(options, -1, static_cast<size_t>(later),
                                  static_cast<size_t>(data[later + 1]) + 2, 0);
      if (rc != 0) return rc;
    }
  }

  int end = dhcp_option_find(options, DHCP_END, nullptr);
  size_t creation = end >= 0 ? static_cast<size_t>(end) : options->used_len;
  int encap_offset = -1;
  int found = dhcp_option_find(options, tag, &encap_offset);
  size_t old_full = 0;
  if (found >= 0) old_full = static_cast<size_t>(bytes_of(options)[found + 1]) + 2;
  size_t new_full = len ? len + 2 : 0;

  if (dhcp_tag_is_encapsulated(tag)) {
    if (encap_offset < 0) {
      if (!len) return static_cast<int>(creation);  // nothing to delete
      static const uint8_t empty_list = DHCP_END;
      int rc = dhcp_option_set(options, dhcp_tag_outer(tag), &empty_list, 1);
      if (rc < 0) return rc;
      encap_offset = rc;
    }
    creation = static_cast<size_t>(encap_offset) + 2;
  }

  size_t offset = found >= 0 ? static_cast<size_t>(found) : creation;
  int rc = dhcp_option_resize(options, dhcp_tag_is_encapsulated(tag) ? encap_offset : -1, offset,
                              old_full, new_full);
  if (rc != 0) return rc;

  uint8_t* data = bytes_of(options);
  if (len) {
    data[offset] = static_cast<uint8_t>(dhcp_tag_inner(tag));
    data[offset + 1] = static_cast<uint8_t>(len);
    memcpy(data + offset + 2, value, len);
  }
  // An encapsulator left with at most its end marker goes too.
  if (dhcp_tag_is_encapsulated(tag) && data[encap_offset + 1] <= 1) {
    rc = dhcp_option_set(options, dhcp_tag_outer(tag), nullptr, 0);
    if (rc < 0) return rc;
  }
  return static_cast<int>(offset);
}

int dhcp_options_store(dhcp_options* options, uint32_t tag, const void* data, size_t len) {
  int rc = dhcp_option_set(options, tag, data, len);
  return rc < 0 ? rc : 0;
}

// Instances of `tag` among the options in `len` bytes at `data`, up to the
// end option, and their full length together.
static size_t dhcp_option_instances(const uint8_t* data, size_t len, uint8_t tag,
                                    size_t* full_len) {
  size_t count = 0;
  *full_len = 0;
  for (size_t offset = 0; offset < len;) {
    size_t full = option_full_len(data + offset, len - offset);
    if (!full || data[offset] == DHCP_END) break;
    if (data[offset] == tag) {
      count++;
      *full_len += full;
    }
    offset += full;
  }
  return count;
}

// Full length of a value of `len` bytes split into instances of at most
// the largest value each.
static size_t dhcp_split_full_len(size_t len) {
  return len + 2 * ((len + DHCP_OPTION_MAX_LEN - 1) / DHCP_OPTION_MAX_LEN);
}

// A plain option stored as consecutive instances: every old instance goes,
// and the parts are written one after another where the first old
// instance was (or before the end option).
static int dhcp_options_store_long(dhcp_options* options, uint8_t tag, const uint8_t* value,
                                   size_t len) {
  size_t old_full;
  dhcp_option_instances(bytes_of(options), options->used_len, tag, &old_full);
  size_t new_full = dhcp_split_full_len(len);
  size_t new_used = options->used_len - old_full + new_full;
  // Room first: nothing changes unless the whole value fits.
  if (new_used > options->max_len) {
    size_t old_max = options->max_len;
    int rc = options->realloc(options, new_used);
    if (rc != 0) return rc;
    if (options->max_len > old_max)
      memset(bytes_of(options) + old_max, 0, options->max_len - old_max);
    if (new_used > options->max_len) return DHCPOPTS_ENOSPC;
  }

  uint8_t* data = bytes_of(options);
  size_t used = options->used_len;
  int first = dhcp_option_find_from(options, tag, 0);
  for (int at = first; at >= 0;) {
    size_t full = static_cast<size_t>(data[at + 1]) + 2;
    memmove(data + at, data + at + full, used - at - full);
    used -= full;
    memset(data + used, 0, full);
    options->used_len = used;
    at = dhcp_option_find_from(options, tag, static_cast<size_t>(at));
  }
  size_t offset;
  if (first >= 0) {
    offset = static_cast<size_t>(first);
  } else {
    int end = dhcp_option_find(options, DHCP_END, nullptr);
    offset = end >= 0 ? static_cast<size_t>(end) : used;
  }
  memmove(data + offset + new_full, data + offset, used - offset);
  options->used_len = used + new_full;
  for (size_t done = 0; done < len;) {
    size_t part = len - done < DHCP_OPTION_MAX_LEN ? len - done : DHCP_OPTION_MAX_LEN;
    data[offset] = tag;
    data[offset + 1] = static_cast<uint8_t>(part);
    memcpy(data + offset + 2, value + done, part);
    offset += part + 2;
    done += part;
  }
  if (options->used_len < options->max_len) return options->realloc(options, options->used_len);
  return 0;
}

// An encapsulated option whose encapsulator is split, or would outgrow one
// instance: the encapsulated list is joined, changed as an option list of
// its own, and stored back whole.
static int dhcp_options_store_encapsulated(dhcp_options* options, uint32_t tag,
                                           const void* value, size_t len) {
  uint8_t outer = static_cast<uint8_t>(dhcp_tag_outer(tag));
  int have = dhcp_options_fetch(options, outer, nullptr, 0);
  size_t list_len = have > 0 ? static_cast<size_t>(have) : 0;
  // An absent list is an empty one: its end option alone.
  size_t room = list_len + dhcp_split_full_len(len) + 1;
  uint8_t* list = static_cast<uint8_t*>(heap_zalloc(room));
  if (!list) return DHCPOPTS_ENOMEM;
  if (list_len) dhcp_options_fetch(options, outer, list, list_len);
  else list[0] = DHCP_END;
  dhcp_options inner;
  dhcp_options_init(&inner, list, room, dhcp_options_no_realloc);
  int rc = dhcp_options_store_split(&inner, dhcp_tag_inner(tag), value, len);
  if (rc == 0) {
    // A list left with at most its end option goes too.
    rc = inner.used_len <= 1 ? dhcp_options_store(options, outer, nullptr, 0)
                             : dhcp_options_store_split(options, outer, list, inner.used_len);
  }
  heap_free(list);
  return rc;
}

int dhcp_options_store_split(dhcp_options* options, uint32_t tag, const void* value, size_t len) {
  if (!dhcp_tag_is_encapsulated(tag)) {
    if (tag == DHCP_PAD || tag == DHCP_END) return dhcp_options_store(options, tag, value, len);
    size_t full;
    // A value split before is replaced whole, and only when the new one fits.
    if (len <= DHCP_OPTION_MAX_LEN &&
        dhcp_option_instances(bytes_of(options), options->used_len, static_cast<uint8_t>(tag),
                              &full) <= 1)
      return dhcp_options_store(options, tag, value, len);
    return dhcp_options_store_long(options, static_cast<uint8_t>(tag),
                                   static_cast<const uint8_t*>(value), len);
  }
  if (dhcp_tag_outer(tag) > 0xff) return dhcp_options_store(options, tag, value, len);
  // In place while the encapsulator is one option holding at most one
  // instance of the inner option, and stays within one option. (A new
  // encapsulator is made whole, so that a failure leaves none behind.)
  uint8_t outer = static_cast<uint8_t>(dhcp_tag_outer(tag));
  int at = dhcp_option_find_from(options, outer, 0);
  if (at < 0 && !len) return 0;  // nothing to delete
  size_t full;
  if (at >= 0 &&
      dhcp_option_instances(bytes_of(options), options->used_len, outer, &full) == 1) {
    const uint8_t* data = bytes_of(options);
    size_t list_len = data[at + 1];
    size_t inner_full;
    size_t inners = dhcp_option_instances(data + at + 2, list_len,
                                          static_cast<uint8_t>(dhcp_tag_inner(tag)), &inner_full);
    if (inners <= 1 && list_len - inner_full + (len ? len + 2 : 0) <= DHCP_OPTION_MAX_LEN)
      return dhcp_options_store(options, tag, value, len);
  }
  return dhcp_options_store_encapsulated(options, tag, value, len);
}

// Copies the data of every top-level instance of `tag` in the areas, in
// order, as one value (a long option is split over several instances);
// at most `len` bytes are copied. Returns the joined length and the
// number of instances.
static size_t dhcp_options_join(const dhcp_options* const* areas, size_t count, uint8_t tag,
                                uint8_t* buf, size_t len, size_t* instances) {
  size_t total = 0;
  *instances = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* data = bytes_of(areas[i]);
    for (int at = dhcp_option_find_from(areas[i], tag, 0); at >= 0;
         at = dhcp_option_find_from(areas[i], tag, static_cast<size_t>(at) + data[at + 1] + 2)) {
      size_t option_len = data[at + 1];
      if (buf && total < len)
        memcpy(buf + total, data + at + 2, len - total < option_len ? len - total : option_len);
      total += option_len;
      ++*instances;
    }
  }
  return total;
}

int dhcp_options_fetch_joined(const dhcp_options* const* areas, size_t count, uint32_t tag,
                              void* buf, size_t len) {
  uint8_t outer = static_cast<uint8_t>(dhcp_tag_is_encapsulated(tag) ? dhcp_tag_outer(tag) : tag);
  if (outer == DHCP_PAD || outer == DHCP_END || dhcp_tag_outer(tag) > 0xff) return DHCPOPTS_ENOENT;
  size_t instances;
  if (!dhcp_tag_is_encapsulated(tag)) {
    size_t total = dhcp_options_join(areas, count, outer, static_cast<uint8_t*>(buf), len,
                                     &instances);
    return instances ? static_cast<int>(total) : DHCPOPTS_ENOENT;
  }
  // An encapsulated option is looked up in its encapsulator's joined data:
  // in place when there is one instance, else in a copy of them all.
  size_t total = dhcp_options_join(areas, count, outer, nullptr, 0, &instances);
  if (!instances) return DHCPOPTS_ENOENT;
  uint8_t* joined = nullptr;
  if (instances == 1) {
    for (size_t i = 0; i < count && !joined; i++) {
      int at = dhcp_option_find_from(areas[i], outer, 0);
      if (at >= 0) joined = bytes_of(areas[i]) + at + 2;
    }
  } else {
    joined = static_cast<uint8_t*>(heap_malloc(total));
    if (!joined) return DHCPOPTS_ENOMEM;
    dhcp_options_join(areas, count, outer, joined, total, &instances);
  }
  dhcp_options inner;
  dhcp_options_init(&inner, joined, total, dhcp_options_no_realloc);
  int rc = dhcp_options_fetch(&inner, dhcp_tag_inner(tag), buf, len);
  if (instances > 1) heap_free(joined);
  return rc;
}

int dhcp_options_fetch(const dhcp_options* options, uint32_t tag, void* buf, size_t len) {
  return dhcp_options_fetch_joined(&options, 1, tag, buf, len);
}

}  // namespace zuvo

namespace zuvo {

int dhcp_options_check(const dhcp_options* options) {
  const uint8_t* data = bytes_of(options);
  size_t offset = 0;
  bool fits = true;
  while (offset < options->max_len) {
    size_t full = option_full_len(data + offset, options->max_len - offset);
    if (!full) {
      fits = false;
      break;
    }
    if (data[offset] == DHCP_END) break;
    offset += full;
  }
  return fits
             ? 0
             : error(ZEINVAL, MC_NET, DHCPOPTS_MODULE);
}

}  // namespace zuvo
