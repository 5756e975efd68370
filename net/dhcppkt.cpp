// DHCP packets as settings: the four header fields that hold settings, then
// the options.
#include "net/dhcppkt.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Maps setting tags onto a raw DHCP packet in memory, for reading and writing. A tag is first
// looked up in a small table of fixed header fields. A match that is not lent out as option space
// is served from the header, and everything else goes to the option areas. Store and fetch both
// read the overload option afresh on each call, so they agree on which areas count. The settings
// callbacks recover the packet from its embedded block and forward to these two functions.
static constexpr int DHCPPKT_ENOSPC = error(ZENOSPC, MC_NET, DHCPPKT_MODULE);

struct dhcp_packet_field {
  uint32_t tag;
  size_t offset;
  size_t len;
  // Returns the bytes in use, where 0 means the field is unset and the options are consulted
  // instead.
  size_t (*used_len)(const void* field, size_t len);
};

// An all-zero address counts as unset. The copy avoids an unaligned 32-bit read.
static size_t dhcp_packet_address_length(const void* field, size_t) {
  uint32_t address;
  memcpy(&address, field, 4);
  return address ? 4 : 0;
}

// Text that fills the field has no terminator, so the scan is bounded: 64 nonzero bytes in sname
// give 64.
static size_t dhcp_packet_string_length(const void* field, size_t len) {
  const char* text = static_cast<const char*>(field);
  size_t n = 0;
  while (n < len && text[n]) n++;
  return n;
}

static constexpr dhcp_packet_field dhcp_packet_fields[] = {
    {dhcp_encap_tag(175, 2), offsetof(dhcphdr, yiaddr), 4, dhcp_packet_address_length},
    {dhcp_encap_tag(175, 3), offsetof(dhcphdr, siaddr), 4, dhcp_packet_address_length},
    {66, offsetof(dhcphdr, sname), 64, dhcp_packet_string_length},
    {67, offsetof(dhcphdr, file), 128, dhcp_packet_string_length},
};

static const dhcp_packet_field* dhcp_packet_field_find(uint32_t tag) {
  for (const dhcp_packet_field& field : dhcp_packet_fields)
    if (field.tag == tag) return &field;
  return nullptr;
}

static uint8_t* field_data(dhcp_packet* pkt, const dhcp_packet_field* field) {
  return reinterpret_cast<uint8_t*>(pkt->dhcphdr) + field->offset;
}

// Option overload (52, read from the options field only): bit 0 lends the
// boot-file field and bit 1 the server-name field to options, so neither
// then holds its own text.
static constexpr uint8_t DHCP_OVERLOAD_FILE = 1;
static constexpr uint8_t DHCP_OVERLOAD_SNAME = 2;

// Only a value of exactly one byte counts. Other bits are masked off, so a value of 7 yields 3 and
// a value of 4 yields 0.
static uint8_t dhcp_packet_overload(const dhcp_packet* pkt) {
  uint8_t overload = 0;
  if (dhcp_options_fetch(&pkt->options, 52, &overload, 1) != 1) return 0;
  return overload & (DHCP_OVERLOAD_FILE | DHCP_OVERLOAD_SNAME);
}

static bool dhcp_packet_field_lent(const dhcp_packet_field* field, uint8_t overload) {
  return (field->tag == 67 && (overload & DHCP_OVERLOAD_FILE)) ||
         (field->tag == 66 && (overload & DHCP_OVERLOAD_SNAME));
}

// The header fields an overload lends, as option areas in reading order
// (after the options field: file, then sname).
struct dhcp_lent_areas {
  dhcp_options area[2];
  size_t count;
};

// The areas point straight into the header, so edits through them change the packet. With only the
// sname bit set, sname becomes area[0] and count is 1.
static void dhcp_lent_areas_init(dhcp_packet* pkt, uint8_t overload, dhcp_lent_areas* lent) {
  lent->count = 0;
  if (overload & DHCP_OVERLOAD_FILE)
    dhcp_options_init(&lent->area[lent->count++], pkt->dhcphdr->file, sizeof(pkt->dhcphdr->file),
                      dhcp_options_no_realloc);
  if (overload & DHCP_OVERLOAD_SNAME)
    dhcp_options_init(&lent->area[lent->count++], pkt->dhcphdr->sname,
                      sizeof(pkt->dhcphdr->sname), dhcp_options_no_realloc);
}

int dhcp_packet_store(dhcp_packet* pkt, uint32_t tag, const void* data, size_t len) {
  const dhcp_packet_field* field = dhcp_packet_field_find(tag);
  uint8_t overload = dhcp_packet_overload(pkt);
  if (!field || dhcp_packet_field_lent(field, overload)) {
    // The new value goes to the options field alone: what the lent fields
    // held of it would otherwise be joined to it.
    dhcp_lent_areas lent;
    dhcp_lent_areas_init(pkt, overload, &lent);
    for (size_t i = 0; i < lent.count; i++) dhcp_options_store(&lent.area[i], tag, nullptr, 0);
    return dhcp_options_store_split(&pkt->options, tag, data, len);
  }
  // A value of exactly the field's size is accepted and stored without a terminator.
  if (len > field->len) return DHCPPKT_ENOSPC;
  uint8_t* dest = field_data(pkt, field);
  // Clearing first keeps the tail of a longer old value from showing, and makes a zero-length
  // store a deletion.
  memset(dest, 0, field->len);
  if (len) memcpy(dest, data, len);
  // A fixed field and an option never both hold the value.
  dhcp_options_store(&pkt->options, tag, nullptr, 0);
  return 0;
}

// Returns the value's full length even when less is copied: a 10-byte file name read into 4 bytes
// copies 4 and returns 10.
int dhcp_packet_fetch(dhcp_packet* pkt, uint32_t tag, void* data, size_t len) {
  const dhcp_packet_field* field = dhcp_packet_field_find(tag);
  uint8_t overload = dhcp_packet_overload(pkt);
  if (field && !dhcp_packet_field_lent(field, overload)) {
    const uint8_t* src = field_data(pkt, field);
    size_t used = field->used_len(src, field->len);
    if (used) {
      if (data) memcpy(data, src, len < used ? len : used);
      return static_cast<int>(used);
    }
  }
  if (!overload) return dhcp_options_fetch(&pkt->options, tag, data, len);
  dhcp_lent_areas lent;
  dhcp_lent_areas_init(pkt, overload, &lent);
  // Slots past lent.count are uninitialized, so the count passed below must exclude them.
  const dhcp_options* areas[3] = {&pkt->options, &lent.area[0], &lent.area[1]};
  return dhcp_options_fetch_joined(areas, 1 + lent.count, tag, data, len);
}

// Tells whether the header itself supplies the value. An option with the same tag does not count,
// nor does a lent field.
bool dhcp_packet_field_holds(const dhcp_packet* pkt, uint32_t tag) {
  const dhcp_packet_field* field = dhcp_packet_field_find(tag);
  if (!field || dhcp_packet_field_lent(field, dhcp_packet_overload(pkt))) return false;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pkt->dhcphdr) + field->offset;
  return field->used_len(src, field->len) != 0;
}

static bool dhcp_packet_settings_applies(settings_block*, const setting* request) {
  return !request->scope && dhcp_option_tag_applies(request->tag);
}

static int dhcp_packet_settings_store(settings_block* block, const setting* request,
                                      const void* data, size_t len) {
  dhcp_packet* pkt = container_of(block, dhcp_packet, settings);
  return dhcp_packet_store(pkt, static_cast<uint32_t>(request->tag), data, len);
}

static int dhcp_packet_settings_fetch(settings_block* block, setting* request, void* data,
                                      size_t len) {
  dhcp_packet* pkt = container_of(block, dhcp_packet, settings);
  return dhcp_packet_fetch(pkt, static_cast<uint32_t>(request->tag), data, len);
}

constinit const settings_operations dhcp_packet_settings_operations = {
    nullptr, dhcp_packet_settings_applies, dhcp_packet_settings_store,
    dhcp_packet_settings_fetch, nullptr,
};

// The packet refers to the caller's buffer without copying it, so the buffer must outlive it. len
// must be at least DHCP_HEADER_LEN, or the unsigned subtraction wraps.
void dhcp_packet_init(dhcp_packet* pkt, void* data, size_t len) {
  pkt->dhcphdr = static_cast<dhcphdr*>(data);
  dhcp_options_init(&pkt->options, static_cast<uint8_t*>(data) + DHCP_HEADER_LEN,
                    len - DHCP_HEADER_LEN, dhcp_options_no_realloc);
  settings_init(&pkt->settings, &dhcp_packet_settings_operations, &pkt->refcnt, nullptr);
}

// The packet structure and its bytes share one allocation, with the copy directly behind the
// structure, so they are released together. Returns null when memory runs out.
dhcp_packet* dhcp_packet_alloc_copy(const void* data, size_t len) {
  dhcp_packet* pkt = static_cast<dhcp_packet*>(heap_zalloc(sizeof(dhcp_packet) + len));
  if (!pkt) return nullptr;
  reference_init(&pkt->refcnt, nullptr);
  void* copy = pkt + 1;
  memcpy(copy, data, len);
  dhcp_packet_init(pkt, copy, len);
  return pkt;
}

}  // namespace zuvo
