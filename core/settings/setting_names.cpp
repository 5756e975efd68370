// Setting names, formatted fetches and stores, and "${...}" reference expansion.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings.h"

namespace zuvo {

// Turns setting names and values into text and back, on top of the raw fetch and store calls.
// Formatted and numeric access joins those calls with the type's conversion, often run twice: once
// without a buffer to learn the length, then into an allocation of that size. settings_expand uses
// both halves: each round cuts out one reference, has setting_name_parse split it into block,
// setting and type, and puts the formatted value in its place.
static constexpr uint32_t SETTINGS_MODULE = 12;

const setting* setting_definition_find(const char* name) {
  for_each_table_entry(definition, settings)
    if (strcmp(definition->name, name) == 0) return definition;
  return nullptr;
}

// ---- Formatted and numeric access ------------------------------------------------------

int setting_fetch_formatted(settings_block* block, const setting* setting,
                            settings_block** origin, struct setting* fetched, char* buf,
                            size_t len) {
  settings_block* from;
  struct setting matched;
  void* raw;
  // Emptied first so that a failed fetch leaves an empty string.
  if (buf && len) buf[0] = '\0';
  int raw_len = setting_fetch_alloc(block, setting, &from, &matched, &raw);
  if (raw_len < 0) return raw_len;
  const setting_type* type = matched.type ? matched.type : &setting_type_string;
  int rc = setting_type_format(type, raw, static_cast<size_t>(raw_len), buf, len);
  heap_free(raw);
  if (origin) *origin = from;
  if (fetched) *fetched = matched;
  return rc;
}

// The caller frees *text, which stays null on failure.
int setting_fetch_formatted_alloc(settings_block* block, const setting* setting,
                                  settings_block** origin, struct setting* fetched,
                                  char** text) {
  settings_block* from;
  struct setting matched;
  *text = nullptr;
  int len = setting_fetch_formatted(block, setting, &from, &matched, nullptr, 0);
  if (len < 0) return len;
  auto* buf = static_cast<char*>(heap_zalloc(static_cast<size_t>(len) + 1));
  if (!buf) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
  // Starts at the block that answered, with the setting it matched, so the tree is not searched
  // from the top again.
  int again = setting_fetch_formatted(from, &matched, nullptr, nullptr, buf,
                                      static_cast<size_t>(len) + 1);
  if (again < 0) {
    heap_free(buf);
    return again;
  }
  if (origin) *origin = from;
  if (fetched) *fetched = matched;
  *text = buf;
  return len;
}

int setting_store_parsed(settings_block* block, const setting* setting, const char* text) {
  // Empty text stores length 0, which generic blocks treat as deletion.
  if (!text || !text[0]) return setting_store(block, setting, nullptr, 0);
  // A setting without a definition or type name is taken as text.
  const setting_type* type = setting->type ? setting->type : &setting_type_string;
  int len = setting_type_parse(type, text, nullptr, 0);
  if (len < 0) return len;
  void* raw = heap_malloc(static_cast<size_t>(len));
  if (!raw) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
  int rc = setting_type_parse(type, text, raw, static_cast<size_t>(len));
  if (rc >= 0) rc = setting_store(block, setting, raw, static_cast<size_t>(len));
  heap_free(raw);
  return rc;
}

int setting_fetch_number(settings_block* block, const setting* setting, uint64_t* value) {
  struct setting fetched;
  void* raw;
  *value = 0;
  int len = setting_fetch_alloc(block, setting, nullptr, &fetched, &raw);
  if (len < 0) return len;
  // setting_fetch marks an untyped value as string, which has no number conversion, so such a
  // value gives ZENOTSUP and *value stays 0.
  int rc = setting_type_raw_to_number(fetched.type, raw, static_cast<size_t>(len), value);
  heap_free(raw);
  return rc;
}

int setting_store_number(settings_block* block, const setting* setting, uint64_t value) {
  // There is no string fallback here: a setting without a type is refused.
  int len = setting_type_number_to_raw(setting->type, value, nullptr, 0);
  if (len < 0) return len;
  void* raw = heap_malloc(static_cast<size_t>(len));
  if (!raw) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
  int rc = setting_type_number_to_raw(setting->type, value, raw, static_cast<size_t>(len));
  if (rc >= 0) rc = setting_store(block, setting, raw, static_cast<size_t>(len));
  heap_free(raw);
  return rc;
}

// ---- Names -------------------------------------------------------------------------------

// Numbers separated by "." each shift the tag left by 8 bits ("175.1" is
// 0xaf01); anything else in the name gives tag 0.
static uint64_t setting_name_tag(const char* name) {
  if (!name[0]) return 0;
  uint64_t tag = 0;
  const char* p = name;
  for (;;) {
    char* end;
    // Base 0 also takes hex, so "0xaf.1" gives 0xaf01 as well.
    uint64_t value = strtoul(p, &end, 0);
    tag = (tag << 8) + value;
    if (*end == '\0') return tag;
    if (*end != '.') return 0;
    p = end + 1;
  }
}

// Splits "block/name:type" in place: "net0/175.1:string" gives block net0, tag 0xaf01 and type
// string. On success the separators stay zero bytes and setting->name may point into text, so text
// must outlive the setting. On failure the separators are put back.
int setting_name_parse(char* text, settings_block* (*child)(settings_block*, const char*),
                       settings_block** block, setting* setting) {
  *block = settings_root();
  memset(setting, 0, sizeof(*setting));
  setting->name = "";

  char* slash = strchr(text, '/');
  char* name = text;
  if (slash) {
    *slash = '\0';
    name = slash + 1;
  }
  // Searched for after the slash, so a colon in the block part does not count.
  char* colon = strchr(name, ':');
  const char* type_name = nullptr;
  if (colon) {
    *colon = '\0';
    type_name = colon + 1;
  }

  int rc = 0;
  if (slash) {
    *block = settings_walk_dotted_name(text, child);
    if (!*block) {
      *block = settings_root();
      rc = error(ZENODEV, MC_CORE, SETTINGS_MODULE);
    }
  }
  if (rc == 0) {
    setting->tag = setting_name_tag(name);
    setting->name = name;
    // Set before the lookup, as tags match only within the same scope.
    setting->scope = (*block)->default_scope;
    for_each_table_entry(definition, settings) {
      if (setting_compare(setting, definition) == 0) {
        *setting = *definition;
        break;
      }
    }
    if (type_name) {
      // Comes after the definition is copied, so an explicit type overrides the defined one.
      setting->type = setting_type_find(type_name);
      if (!setting->type) rc = error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
    }
  }
  if (rc != 0) {
    if (slash) *slash = '/';
    if (colon) *colon = ':';
  }
  return rc;
}

int setting_name_format(settings_block* block, const setting* setting, char* buf, size_t len) {
  const char* block_name = settings_full_name(block);
  const setting_type* type = setting->type ? setting->type : &setting_type_string;
  // The root's full name is empty, so its settings get no slash.
  return snprintf(buf, len, "%s%s%s:%s", block_name, block_name[0] ? "/" : "", setting->name,
                  type->name);
}

// ---- Reference expansion -------------------------------------------------------------------

static unsigned int reference_count_in(const char* text) {
  unsigned int count = 0;
  for (const char* p = text; p[0]; p++)
    if (p[0] == '$' && p[1] == '{') count++;
  return count;
}

// On success the caller owns *expanded and must free it; on failure it is null.
int settings_expand(const char* text, char** expanded) {
  *expanded = nullptr;
  char* current = strdup(text);
  if (!current) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);

  // Each reference of the original text takes one round; values that hold
  // references (and nested names) get a few more. A value that refers to
  // itself would otherwise never finish.
  unsigned int rounds_left = reference_count_in(text) + SETTINGS_EXPAND_EXTRA_ROUNDS;
  for (;;) {
    char* start = nullptr;
    char* end = nullptr;
    for (char* p = current; *p; p++) {
      if (p[0] == '$' && p[1] == '{') {
        // A later "${" replaces the start, so the pair found is the innermost: "${a${b}}" with b
        // set to 1 first becomes "${a1}".
        start = p;
      } else if (p[0] == '}' && start) {
        end = p;
        break;
      }
    }
    // No closed reference is left; an unclosed "${" stays as text.
    if (!end) break;
    if (rounds_left-- == 0) {
      heap_free(current);
      return error(ZELOOP, MC_CORE, SETTINGS_MODULE);
    }

    // The innermost reference: its value, or nothing when it has none.
    *start = '\0';
    *end = '\0';
    settings_block* block;
    setting setting;
    char* value = nullptr;
    // The parsed name points into current, so current may be freed only after the fetch.
    if (setting_name_parse(start + 2, settings_find_child, &block, &setting) == 0)
      setting_fetch_formatted_alloc(block, &setting, nullptr, nullptr, &value);

    // Text before, the value, text after: copied whole, as every round
    // copies the entire text (formatting it would cost far more).
    size_t before = strlen(current), middle = value ? strlen(value) : 0, after = strlen(end + 1);
    auto* next = static_cast<char*>(heap_malloc(before + middle + after + 1));
    if (next) {
      memcpy(next, current, before);
      if (middle) memcpy(next + before, value, middle);
      // The extra byte brings the terminator along.
      memcpy(next + before + middle, end + 1, after + 1);
    }
    if (value) heap_free(value);
    heap_free(current);
    if (!next) return error(ZENOMEM, MC_CORE, SETTINGS_MODULE);
    current = next;
  }
  *expanded = current;
  return 0;
}

char* settings_expand_references(const char* text) {
  char* expanded;
  return settings_expand(text, &expanded) == 0 ? expanded : nullptr;
}

}  // namespace zuvo
