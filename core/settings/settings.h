// The settings tree: blocks that answer fetches (and perhaps stores) for the
// settings they accept, setting definitions and setting types.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"

namespace zuvo {

struct settings_block;
struct setting;

// A scope token, compared only by identity; none means the DHCP option space.
struct settings_scope {
  uint8_t unused;
};

extern const settings_scope builtin_scope;
extern const settings_scope smbios_scope;
extern const settings_scope ipv6_settings_scope;    // interface addresses
extern const settings_scope ndp_settings_scope;     // router-advertisement options
extern const settings_scope dhcpv6_settings_scope;

// Turns raw bytes into text and back, and numbers into raw bytes and back.
// parse and format return the full length even when the buffer is smaller.
struct setting_type {
  const char* name;
  int (*parse)(const setting_type* type, const char* text, void* raw, size_t len);
  int (*format)(const setting_type* type, const void* raw, size_t raw_len, char* buf,
                size_t len);
  int (*number_to_raw)(const setting_type* type, uint64_t value, void* raw, size_t len);
  int (*raw_to_number)(const setting_type* type, const void* raw, size_t len,
                       uint64_t* value);
};

ZT_DECLARE(const setting_type, setting_types);

#define SETTING_TYPE(var, key, ...)                                  \
  constinit const ::zuvo::setting_type var = {__VA_ARGS__};          \
  ZT_ENTRY(setting_types, key, var)

extern const setting_type setting_type_string;
extern const setting_type setting_type_uristring;
extern const setting_type setting_type_ipv4;
extern const setting_type setting_type_ipv6;
extern const setting_type setting_type_int8, setting_type_int16, setting_type_int32;
extern const setting_type setting_type_uint8, setting_type_uint16, setting_type_uint32;
extern const setting_type setting_type_hex, setting_type_hexhyp, setting_type_hexraw;
extern const setting_type setting_type_base64;
extern const setting_type setting_type_uuid, setting_type_guid;
extern const setting_type setting_type_busdevfn;
extern const setting_type setting_type_dnssl;

// A setting definition, and a request for one.
struct setting {
  const char* name;
  const char* description;
  const setting_type* type;
  uint64_t tag;                  // 0 = none
  const settings_scope* scope;   // none = DHCP options
};
static_assert(sizeof(setting) == 40 || sizeof(void*) != 8);

// The settings table: every setting definition of the system.
ZT_DECLARE(const setting, settings);

#define SETTING_DEFINITION(var, key, ...)                            \
  constinit const ::zuvo::setting var = {__VA_ARGS__};               \
  ZT_ENTRY(settings, key, var)

// 0 when both name the same setting.
int setting_compare(const setting* a, const setting* b);
// First definition with exactly that name, or none.
const setting* setting_definition_find(const char* name);

struct settings_operations {
  settings_block* (*redirect)(settings_block* block);
  bool (*applies)(settings_block* block, const setting* request);
  int (*store)(settings_block* block, const setting* request, const void* data, size_t len);
  int (*fetch)(settings_block* block, setting* request, void* data, size_t len);
  void (*clear)(settings_block* block);
  // True while the block (with what lies below it) stays out of searches
  // that reach it from above; fetching from the block itself still works.
  bool (*hidden)(settings_block* block);
};

struct settings_block {
  reference_count* refcnt;      // none for static blocks
  const char* name;
  settings_block* parent;
  list_links siblings;
  list_links children;
  const settings_operations* op;
  const settings_scope* default_scope;
  int32_t order;                // tie-break among siblings
};

// A static block (constinit) named `name_text`.
#define SETTINGS_BLOCK_INIT(var, name_text, ops, scope) \
  {nullptr, name_text, nullptr, LIST_HEAD_INIT((var).siblings), LIST_HEAD_INIT((var).children), \
   ops, scope, 0}

void settings_init(settings_block* block, const settings_operations* op, reference_count* refcnt,
                   const settings_scope* default_scope);

// A block that keeps the values it is given.
struct generic_settings {
  reference_count refcnt;
  settings_block block;
  list_links values;            // stored_setting, newest first
};

struct stored_setting {
  list_links links;
  setting setting;              // its name points at the copy after this record
  size_t name_len;              // with the terminator
  size_t data_len;
  // followed by the name text and the data bytes
};

extern const settings_operations generic_settings_operations;
void generic_settings_init(generic_settings* generic, reference_count* refcnt);
int generic_settings_store_value(settings_block* block, const setting* request, const void* data,
                                 size_t len);
int generic_settings_fetch_value(settings_block* block, setting* request, void* data, size_t len);
void generic_settings_clear_all(settings_block* block);
void generic_settings_free(reference_count* refcnt);

// The root of the tree: values set without naming a block live here.
extern generic_settings settings_root_generic;
inline settings_block* settings_root() { return &settings_root_generic.block; }
// Test support: takes every block out of the tree, forgets every value
// stored in the root, and applies that.
void settings_reset_for_test();

// Run after every change that reaches the root, in table order.
struct settings_applicator {
  const char* name;
  void (*apply)();
};

ZT_DECLARE(const settings_applicator, settings_applicators);

#define SETTINGS_APPLICATOR(var, key, fn)                                      \
  constinit const ::zuvo::settings_applicator var = {#fn, fn};                 \
  ZT_ENTRY(settings_applicators, key, var)

// Tree.
int settings_register(settings_block* block, settings_block* parent, const char* name);
void settings_unregister(settings_block* block);
settings_block* settings_find_child(settings_block* parent, const char* name);
settings_block* settings_find_or_create_child(settings_block* parent, const char* name);
settings_block* settings_walk_dotted_name(const char* name,
                                          settings_block* (*child)(settings_block*, const char*));
settings_block* settings_find_by_name(const char* name);
const char* settings_full_name(settings_block* block);   // static buffer of 16 bytes
settings_block* settings_redirect_target(settings_block* block);
void settings_reorder_by_priority(settings_block* block);
void settings_clear(settings_block* block);
void settings_applicators_run();

// Fetch and store. Fetches return the full data length or a negative status.
bool setting_applies_to(settings_block* block, const setting* request);
int setting_fetch(settings_block* block, const setting* request, settings_block** origin,
                  setting* fetched, void* data, size_t len);
int setting_store(settings_block* block, const setting* request, const void* data, size_t len);

int setting_fetch_raw(settings_block* block, const setting* request, void* data, size_t len);
int setting_fetch_string(settings_block* block, const setting* request, char* buf, size_t size);
int setting_fetch_alloc_with(settings_block* block, const setting* request,
                             settings_block** origin, setting* fetched, void** data,
                             void* (*alloc)(size_t len));
int setting_fetch_alloc(settings_block* block, const setting* request, settings_block** origin,
                        setting* fetched, void** data);
int setting_fetch_raw_alloc(settings_block* block, const setting* request, void** data);
int setting_fetch_string_alloc(settings_block* block, const setting* request, char** text);
// Addresses are the 4 bytes as stored (network order).
int setting_fetch_ipv4_array(settings_block* block, const setting* request, uint32_t* addresses,
                             unsigned int count);
int setting_fetch_ipv4(settings_block* block, const setting* request, uint32_t* address);
int setting_fetch_numeric(settings_block* block, const setting* request, uint64_t* value,
                          bool is_signed);
int setting_fetch_unsigned(settings_block* block, const setting* request, uint64_t* value);
uint64_t setting_fetch_unsigned_or_zero(settings_block* block, const setting* request);
int64_t setting_fetch_signed_or_zero(settings_block* block, const setting* request);
int setting_fetch_uuid(settings_block* block, const setting* request, uint8_t* uuid);

// Big-endian number of any length; returns the length or ERANGE.
int numeric_from_raw(bool is_signed, const void* raw, size_t len, uint64_t* value);

// Setting types.
int setting_type_parse(const setting_type* type, const char* text, void* raw, size_t len);
int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf,
                        size_t len);
int setting_type_number_to_raw(const setting_type* type, uint64_t value, void* raw, size_t len);
int setting_type_raw_to_number(const setting_type* type, const void* raw, size_t len,
                               uint64_t* value);
const setting_type* setting_type_find(const char* name);

int setting_fetch_formatted(settings_block* block, const setting* request,
                            settings_block** origin, setting* fetched, char* buf, size_t len);
int setting_fetch_formatted_alloc(settings_block* block, const setting* request,
                                  settings_block** origin, setting* fetched, char** text);
int setting_store_parsed(settings_block* block, const setting* request, const char* text);
int setting_fetch_number(settings_block* block, const setting* request, uint64_t* value);
int setting_store_number(settings_block* block, const setting* request, uint64_t value);

// Setting names: [dotted.block.path/]name[:type], in place on `text`.
int setting_name_parse(char* text, settings_block* (*child)(settings_block*, const char*),
                       settings_block** block, setting* request);
int setting_name_format(settings_block* block, const setting* request, char* buf, size_t len);

// Reference expansion: "${name}" replaced by the formatted value, innermost
// first. settings_expand gives ELOOP when expansion does not settle (a value
// that refers to itself) and ENOMEM when memory runs out.
int settings_expand(const char* text, char** expanded);
char* settings_expand_references(const char* text);   // none on any failure

// Rounds of expansion allowed beyond one per reference in the original text.
constexpr unsigned int SETTINGS_EXPAND_EXTRA_ROUNDS = 32;

}  // namespace zuvo
