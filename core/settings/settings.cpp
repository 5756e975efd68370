// The settings tree, generic settings blocks, fetch and store.
#include "core/settings/settings.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"

namespace zuvo {

// Keeps settings blocks in a tree and finds, stores and converts the values they hold. A fetch
// asks the block itself and then searches its children depth first in sibling order, so
// settings_reorder_by_priority decides which of several values wins. Generic blocks hold their
// values in a list; other blocks supply their own operations. Registering, unregistering or
// storing under the root runs the applicators, so the tree must be in its new order by then. Most
// entry points first pass their block through settings_redirect_target, where null means the root.
static constexpr uint32_t SETTINGS_MODULE = 12;

ZT_DEFINE(settings_applicators);

// Scopes are told apart by address in setting_compare, so each needs its own object although the
// contents are equal.
constinit const settings_scope builtin_scope = {0};
constinit const settings_scope smbios_scope = {0};
constinit const settings_scope ipv6_settings_scope = {0};
constinit const settings_scope ndp_settings_scope = {0};
constinit const settings_scope dhcpv6_settings_scope = {0};

// There is no applies function, so generic blocks accept every setting.
constinit const settings_operations generic_settings_operations = {
    nullptr, nullptr, generic_settings_store_value, generic_settings_fetch_value,
    generic_settings_clear_all};

constinit generic_settings settings_root_generic = {
    {0, nullptr},
    SETTINGS_BLOCK_INIT(settings_root_generic.block, "", &generic_settings_operations, nullptr),
    LIST_HEAD_INIT(settings_root_generic.values)};

// Returns 0 for a match, like strcmp. A shared non-zero tag counts only within the same scope;
// otherwise equal, non-empty names decide. Two settings with tag 0 and empty names never match.
int setting_compare(const setting* a, const setting* b) {
  if (a->tag && a->tag == b->tag && a->scope == b->scope) return 0;
  // The first characters first: lookups compare a name against every
  // definition, and most differ there.
  if (a->name && b->name && a->name[0] && a->name[0] == b->name[0] &&
      strcmp(a->name, b->name) == 0)
    return 0;
  return 1;
}

// Leaves the block outside the tree: a null parent is how settings_register and
// settings_unregister recognise that.
void settings_init(settings_block* block, const settings_operations* op, reference_count* refcnt,
                   const settings_scope* default_scope) {
  block->refcnt = refcnt;
  block->name = "";
  block->parent = nullptr;
  list_init(&block->siblings);
  list_init(&block->children);
  block->op = op;
  block->default_scope = default_scope;
  block->order = 0;
}

// ---- Generic settings --------------------------------------------------------

void generic_settings_init(generic_settings* generic, reference_count* refcnt) {
  settings_init(&generic->block, &generic_settings_operations, refcnt, nullptr);
  list_init(&generic->values);
}

// A stored setting is one allocation: the record, then the name with its terminator, then the
// data. Freeing the record therefore frees all three.
static char* stored_name(stored_setting* stored) { return reinterpret_cast<char*>(stored + 1); }
static uint8_t* stored_data(stored_setting* stored) {
  return reinterpret_cast<uint8_t*>(stored_name(stored) + stored->name_len);
}

static stored_setting* generic_settings_find(generic_settings* generic, const setting* setting) {
  list_for_each_entry(stored, &generic->values, stored_setting, links)
    if (setting_compare(setting, &stored->setting) == 0) return stored;
  return nullptr;
}

static void stored_setting_free(stored_setting* stored) {
  list_del(&stored->links);
  heap_free(stored);
}

// Replaces any earlier value of the same setting. The new record is complete before the old one
// goes, so running out of memory keeps the old value, and setting or data may even point into the
// old record.
int generic_settings_store_value(settings_block* block, const setting* setting, const void* data,
                                 size_t len) {
  auto* generic = container_of(block, generic_settings, block);
  stored_setting* old = generic_settings_find(generic, setting);
  // Length 0 deletes the value; deleting one that is absent also succeeds.
  if (len == 0) {
    if (old) stored_setting_free(old);
    return 0;
  }
  const char* name = setting->name ? setting->name : "";
  size_t name_len = strlen(name) + 1;
  auto* stored = static_cast<stored_setting*>(heap_malloc(sizeof(stored_setting) + name_len + len));
  if (!stored) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
  stored->setting = *setting;
  stored->name_len = name_len;
  stored->data_len = len;
  memcpy(stored_name(stored), name, name_len);
  // Points the name at the record's own copy, as the caller's string may not last.
  stored->setting.name = stored_name(stored);
  memcpy(stored_data(stored), data, len);
  if (old) stored_setting_free(old);
  list_insert_after(&stored->links, &generic->values);
  return 0;
}

// Returns the stored length even when less was copied: a 10-byte value with len 4 copies 4 bytes
// and returns 10.
int generic_settings_fetch_value(settings_block* block, setting* setting, void* data, size_t len) {
  auto* generic = container_of(block, generic_settings, block);
  stored_setting* stored = generic_settings_find(generic, setting);
  if (!stored) return error(ZENOENT, MC_CORE, SETTINGS_MODULE);
  size_t copy = len < stored->data_len ? len : stored->data_len;
  if (data && copy) memcpy(data, stored_data(stored), copy);
  // A type given by the caller wins over the stored one.
  if (!setting->type) setting->type = stored->setting.type;
  return static_cast<int>(stored->data_len);
}

void generic_settings_clear_all(settings_block* block) {
  auto* generic = container_of(block, generic_settings, block);
  // The safe form of the walk is needed because each step frees the current entry.
  list_for_each_entry_safe(stored, tmp, &generic->values, stored_setting, links)
    stored_setting_free(stored);
}

// Runs when the last reference goes. The block must come from the heap; a name placed behind it in
// the same allocation goes with it.
void generic_settings_free(reference_count* refcnt) {
  auto* generic = container_of(refcnt, generic_settings, refcnt);
  generic_settings_clear_all(&generic->block);
  heap_free(generic);
}

// ---- Tree ----------------------------------------------------------------------

settings_block* settings_redirect_target(settings_block* block) {
  if (!block) return settings_root();
  // One step only: the target's own redirect is not followed.
  if (block->op && block->op->redirect) return block->op->redirect(block);
  return block;
}

void settings_applicators_run() {
  for_each_table_entry(applicator, settings_applicators) applicator->apply();
}

void settings_reset_for_test() {
  // Each call takes the first child out of the list, so the loop ends once the root has no
  // children.
  while (!list_empty(&settings_root()->children))
    settings_unregister(list_entry(settings_root()->children.next, settings_block, siblings));
  generic_settings_clear_all(settings_root());
  settings_applicators_run();
}

// Attaches the block under parent, replacing any other child of the same name. The name is not
// copied, so it must live as long as the block uses it.
int settings_register(settings_block* block, settings_block* parent, const char* name) {
  parent = settings_redirect_target(parent);
  // A block registered again moves: it is taken out of the tree first.
  if (block->parent) settings_unregister(block);
  block->name = name;
  settings_block* existing = settings_find_child(parent, name);
  // An empty name finds the parent itself, which must not be unregistered here.
  if (existing && existing != parent) settings_unregister(existing);
  // The tree holds one reference on the block, and each child holds one on its parent;
  // settings_unregister drops both.
  reference_get(block->refcnt);
  reference_get(parent->refcnt);
  block->parent = parent;
  // Joins at the end of the list; the reordering that follows needs the parent and the links
  // already set.
  list_insert_before(&block->siblings, &parent->children);
  settings_reorder_by_priority(block);
  settings_applicators_run();
  return 0;
}

// Takes the whole subtree apart, children first. A block without a parent loses its children, and
// nothing further happens to it.
void settings_unregister(settings_block* block) {
  while (!list_empty(&block->children))
    settings_unregister(list_entry(block->children.next, settings_block, siblings));
  settings_block* parent = block->parent;
  if (!parent) return;
  reference_put(parent->refcnt);
  block->parent = nullptr;
  list_del(&block->siblings);
  // This drop may free the block, so its parent and links are cleared before it.
  reference_put(block->refcnt);
  settings_applicators_run();
}

settings_block* settings_find_child(settings_block* parent, const char* name) {
  parent = settings_redirect_target(parent);
  // An empty name means the parent, which lets an empty dotted name stand for the starting block.
  if (!name[0]) return parent;
  list_for_each_entry(child, &parent->children, settings_block, siblings)
    if (strcmp(child->name, name) == 0) return settings_redirect_target(child);
  return nullptr;
}

// Returns null only when memory runs out. The tree owns a newly created block, so the caller must
// not drop a reference for it.
settings_block* settings_find_or_create_child(settings_block* parent, const char* name) {
  settings_block* found = settings_find_child(parent, name);
  if (found) return found;
  size_t name_len = strlen(name) + 1;
  // Room for the name behind the block, rounded up to a multiple of 8: 61 becomes 64.
  size_t size = (sizeof(generic_settings) + name_len + 7) & ~static_cast<size_t>(7);
  auto* generic = static_cast<generic_settings*>(heap_zalloc(size));
  if (!generic) return nullptr;
  reference_init(&generic->refcnt, generic_settings_free);
  generic_settings_init(generic, &generic->refcnt);
  char* copy = reinterpret_cast<char*>(generic + 1);
  memcpy(copy, name, name_len);
  settings_register(&generic->block, parent, copy);
  // Drops the creator's reference and leaves the tree's: the count goes from 0 to 1 in
  // settings_register and back to 0 here.
  reference_put(&generic->refcnt);
  return &generic->block;
}

// Walks from the root, calling child once per component: "a.b" asks the root for "a" and the
// result for "b". The child function decides whether a missing block is created or ends the walk
// with null. Null also means that the name could not be copied.
settings_block* settings_walk_dotted_name(const char* name,
                                          settings_block* (*child)(settings_block*, const char*)) {
  size_t len = strlen(name);
  auto* copy = static_cast<char*>(heap_malloc(len + 1));
  if (!copy) return nullptr;
  // The walk writes a zero byte over each dot, so it needs its own copy.
  memcpy(copy, name, len + 1);
  settings_block* block = settings_root();
  char* component = copy;
  for (;;) {
    char* dot = component;
    while (*dot && *dot != '.') dot++;
    bool last = !*dot;
    *dot = '\0';
    block = child(block, component);
    if (!block || last) break;
    component = dot + 1;
  }
  heap_free(copy);
  return block;
}

settings_block* settings_find_by_name(const char* name) {
  return settings_walk_dotted_name(name, settings_find_child);
}

// Writes the ancestors first and returns the offset after the name. The root adds nothing, so a
// block directly under it has no leading dot.
static int full_name_append(settings_block* block, char* buf, int offset) {
  if (block == settings_root()) return offset;
  if (block->parent && block->parent != settings_root()) {
    offset = full_name_append(block->parent, buf, offset);
    offset += snprintf_signed_size(buf + offset, 16 - offset, ".");
  }
  return offset + snprintf_signed_size(buf + offset, 16 - offset, "%s", block->name);
}

// The text lives in one static buffer of 16 bytes, so the next call overwrites it and longer names
// are cut.
const char* settings_full_name(settings_block* block) {
  static constinit char buf[16];
  buf[0] = '\0';
  block = settings_redirect_target(block);
  full_name_append(block, buf, 0);
  return buf;
}

// Climbs to the root, placing each ancestor again as well: a block's priority is fetched through
// its children, so a change below can alter the priority of the blocks above.
void settings_reorder_by_priority(settings_block* block) {
  for (settings_block* parent = block->parent; parent; block = parent, parent = block->parent) {
    int64_t priority = setting_fetch_signed_or_zero(block, &priority_setting);
    // Taken out first so that the block is not compared with itself.
    list_del(&block->siblings);
    list_links* before = &parent->children;
    list_for_each_entry(sibling, &parent->children, settings_block, siblings) {
      // Goes before the first sibling with a lower priority or a lower order; without one, the
      // list head puts it last. With equal orders, priority 4 among 5, 3, 3 lands right after the
      // 5, and priority 3 lands at the end.
      if (priority > setting_fetch_signed_or_zero(sibling, &priority_setting) ||
          block->order > sibling->order) {
        before = &sibling->siblings;
        break;
      }
    }
    list_insert_before(&block->siblings, before);
  }
}

void settings_clear(settings_block* block) {
  block = settings_redirect_target(block);
  if (block->op->clear) block->op->clear(block);
}

// ---- Fetch and store ----------------------------------------------------------------

bool setting_applies_to(settings_block* block, const setting* setting) {
  block = settings_redirect_target(block);
  return !block->op->applies || block->op->applies(block, setting);
}

// Returns the full length of the value, which may exceed len. On failure origin is null and data
// is zeroed.
int setting_fetch(settings_block* block, const setting* setting, settings_block** origin,
                  struct setting* fetched, void* data, size_t len) {
  if (data && len) memset(data, 0, len);
  if (origin) *origin = nullptr;
  if (fetched) *fetched = *setting;

  block = settings_redirect_target(block);
  // Ends the search here: the children of a block without a fetch function are not asked.
  if (!block->op->fetch) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);

  const struct setting* candidate = nullptr;
  if (setting_applies_to(block, setting)) {
    candidate = setting;
  } else {
    // The block may not take the setting as given, for example for lack of a scope, yet accept a
    // definition with the same name or tag; that definition is then used.
    for_each_table_entry(definition, settings) {
      if (setting_compare(setting, definition) == 0 && setting_applies_to(block, definition)) {
        candidate = definition;
        break;
      }
    }
  }
  if (candidate) {
    // The fetch function may fill in the type, so it gets a copy and the definition stays
    // unchanged.
    struct setting copy = *candidate;
    int rc = block->op->fetch(block, &copy, data, len);
    if (rc >= 0) {
      if (!copy.type) copy.type = &setting_type_string;
      if (origin) *origin = block;
      if (fetched) *fetched = copy;
      return rc;
    }
  }

  list_for_each_entry(child, &block->children, settings_block, siblings) {
    settings_block* target = settings_redirect_target(child);
    // Hidden blocks are skipped only in a search from above; a fetch that starts at the block
    // still works.
    if (target->op->hidden && target->op->hidden(target)) continue;
    int rc = setting_fetch(child, setting, origin, fetched, data, len);
    if (rc >= 0) return rc;
  }
  return error(ZENOENT, MC_CORE, SETTINGS_MODULE);
}

int setting_store(settings_block* block, const setting* setting, const void* data, size_t len) {
  block = settings_redirect_target(block);
  if (!setting_applies_to(block, setting)) return error(ZENOTTY, MC_CORE, SETTINGS_MODULE);
  if (!block->op->store) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
  int rc = block->op->store(block, setting, data, len);
  if (rc != 0) return rc;
  // A new priority can move the block, and the applicators below should see the new order.
  if (setting_compare(setting, &priority_setting) == 0) settings_reorder_by_priority(block);
  // The applicators run only when the block hangs under the root; a store into a detached block
  // stays quiet until it is registered.
  for (settings_block* up = block; up; up = up->parent) {
    if (up == settings_root()) {
      settings_applicators_run();
      break;
    }
  }
  return 0;
}

int setting_fetch_raw(settings_block* block, const setting* setting, void* data, size_t len) {
  return setting_fetch(block, setting, nullptr, nullptr, data, len);
}

int setting_fetch_string(settings_block* block, const setting* setting, char* buf, size_t size) {
  if (buf && size) memset(buf, 0, size);
  // Keeps the last byte zero as terminator. The result is the full length, so size or more means
  // the text was cut.
  return setting_fetch_raw(block, setting, buf, size ? size - 1 : 0);
}

// Measures, allocates, then fetches again from the block that answered. alloc must return heap
// memory, since a failed second fetch frees it with heap_free. origin and fetched are written only
// on success, and the caller then owns *data.
int setting_fetch_alloc_with(settings_block* block, const setting* setting,
                             settings_block** origin, struct setting* fetched, void** data,
                             void* (*alloc)(size_t len)) {
  settings_block* from;
  struct setting matched;
  *data = nullptr;
  int len = setting_fetch(block, setting, &from, &matched, nullptr, 0);
  if (len < 0) return len;
  void* buf = alloc(static_cast<size_t>(len));
  if (!buf) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
  int again = setting_fetch(from, &matched, nullptr, nullptr, buf, static_cast<size_t>(len));
  if (again < 0) {
    heap_free(buf);
    return again;
  }
  if (origin) *origin = from;
  if (fetched) *fetched = matched;
  *data = buf;
  return len;
}

int setting_fetch_alloc(settings_block* block, const setting* setting, settings_block** origin,
                        struct setting* fetched, void** data) {
  return setting_fetch_alloc_with(block, setting, origin, fetched, data, heap_malloc);
}

int setting_fetch_raw_alloc(settings_block* block, const setting* setting, void** data) {
  return setting_fetch_alloc(block, setting, nullptr, nullptr, data);
}

// The extra zero byte terminates the text and is not part of the returned length.
static void* string_alloc(size_t len) { return heap_zalloc(len + 1); }

int setting_fetch_string_alloc(settings_block* block, const setting* setting, char** text) {
  void* data;
  int len = setting_fetch_alloc_with(block, setting, nullptr, nullptr, &data, string_alloc);
  *text = static_cast<char*>(data);
  return len;
}

// Copies at most count addresses but returns the length of the whole value: 12 bytes with count 2
// copies two addresses and returns 12.
int setting_fetch_ipv4_array(settings_block* block, const setting* setting, uint32_t* addresses,
                             unsigned int count) {
  int len = setting_fetch_raw(block, setting, addresses, count * sizeof(*addresses));
  if (len < 0) return len;
  if (len % 4) return error(ZERANGE, MC_CORE, SETTINGS_MODULE);
  return len;
}

int setting_fetch_ipv4(settings_block* block, const setting* setting, uint32_t* address) {
  return setting_fetch_ipv4_array(block, setting, address, 1);
}

// Reads big-endian bytes of any length; an empty value is 0. The bytes ff fe give -2 when signed
// and 0xfffe when unsigned.
int numeric_from_raw(bool is_signed, const void* raw, size_t len, uint64_t* value) {
  auto* bytes = static_cast<const uint8_t*>(raw);
  bool negative = is_signed && len && (bytes[0] & 0x80);
  uint8_t fill = negative ? 0xff : 0x00;
  uint64_t v = negative ? ~static_cast<uint64_t>(0) : 0;
  for (size_t i = 0; i < len; i++) {
    // Bytes ahead of the last eight must be pure padding, or the number would lose its top:
    // unsigned 01 followed by eight bytes gives ZERANGE, 00 followed by eight passes.
    if (len - i > 8 && bytes[i] != fill) {
      *value = 0;
      return error(ZERANGE, MC_CORE, SETTINGS_MODULE);
    }
    v = (v << 8) | bytes[i];
  }
  *value = v;
  return static_cast<int>(len);
}

int setting_fetch_numeric(settings_block* block, const setting* setting, uint64_t* value,
                          bool is_signed) {
  *value = 0;
  // Most numbers fit the small buffer; longer values are fetched whole.
  uint8_t small[16];
  void* raw = small;
  int len = setting_fetch_raw(block, setting, small, sizeof(small));
  if (len < 0) return len;
  // The length is the full one, so more than 16 means small holds only the start of the value.
  if (static_cast<size_t>(len) > sizeof(small)) {
    len = setting_fetch_raw_alloc(block, setting, &raw);
    if (len < 0) return len;
  }
  int rc = numeric_from_raw(is_signed, raw, static_cast<size_t>(len), value);
  if (raw != small) heap_free(raw);
  return rc < 0 ? rc : len;
}

int setting_fetch_unsigned(settings_block* block, const setting* setting, uint64_t* value) {
  return setting_fetch_numeric(block, setting, value, false);
}

// A missing or unreadable value looks the same as a stored 0.
uint64_t setting_fetch_unsigned_or_zero(settings_block* block, const setting* setting) {
  uint64_t value;
  return setting_fetch_numeric(block, setting, &value, false) < 0 ? 0 : value;
}

// Blocks without a priority count as 0 in settings_reorder_by_priority, behind positive priorities
// and ahead of negative ones.
int64_t setting_fetch_signed_or_zero(settings_block* block, const setting* setting) {
  uint64_t value;
  return setting_fetch_numeric(block, setting, &value, true) < 0 ? 0
                                                                 : static_cast<int64_t>(value);
}

// uuid needs room for 16 bytes. With any other length ZERANGE is returned, although the buffer has
// been written.
int setting_fetch_uuid(settings_block* block, const setting* setting, uint8_t* uuid) {
  int len = setting_fetch_raw(block, setting, uuid, 16);
  if (len < 0) return len;
  if (len != 16) return error(ZERANGE, MC_CORE, SETTINGS_MODULE);
  return len;
}

}  // namespace zuvo
