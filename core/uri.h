// URIs: parsing, per-field escaping, formatting, copying, relative
// resolution, boot-file-name URIs and the current working URI.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"

namespace zuvo {

struct socket_address;

// Form data attached to a URI by a "##params" suffix.
struct parameter {
  list_links list;
  const char* name;
  const char* value;
};

struct parameter_list {
  reference_count refcnt;
  list_links list;        // in the global list of parameter lists
  const char* name;       // none for the unnamed list
  list_links parameters;  // of `parameter`
};

// A parsed URI: one heap block holding the record and its texts. Absent
// fields are null; the path is decoded, the encoded path, query and
// fragment are kept as written.
struct uri {
  reference_count refcnt;
  const char* scheme;
  const char* opaque;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* epath;
  const char* equery;
  const char* efragment;
  parameter_list* params;
};

// Field indexes for escaping and formatting.
enum uri_field_index : unsigned int {
  URI_SCHEME = 0,
  URI_OPAQUE,
  URI_USER,
  URI_PASSWORD,
  URI_HOST,
  URI_PORT,
  URI_PATH,
  URI_EPATH,
  URI_EQUERY,
  URI_EFRAGMENT,
  URI_FIELDS,
};

// Field `index` of a URI.
const char* uri_field(const uri* u, unsigned int index);
const char** uri_field_slot(uri* u, unsigned int index);

inline uri* uri_get(uri* u) {
  if (u) reference_get(&u->refcnt);
  return u;
}
inline void uri_put(uri* u) {
  if (u) reference_put(&u->refcnt);
}

uri* uri_parse(const char* text);
unsigned long uri_port(const uri* u, unsigned int default_port);

// Sizing convention: the full length is returned even when cut.
size_t uri_encode_field(unsigned int index, const void* bytes, size_t len, char* buf,
                        ssize_t size);
size_t uri_encode_string(unsigned int index, const char* text, char* buf, ssize_t size);
size_t uri_decode(const char* text, void* buf, size_t size);
void uri_decode_in_place(char* text);
size_t uri_format(const uri* u, char* buf, size_t size);
char* uri_format_alloc(const uri* u);  // heap text or none

size_t uri_copy_fields(const uri* src, uri* dest);
uri* uri_duplicate(const uri* u);
char* uri_resolve_path(const char* base_path, const char* relative_path);
uri* uri_resolve(const uri* base, uri* relative);
uri* uri_from_server_filename(const socket_address* server, const char* filename);
// The same with the server given as a host name or address text.
uri* uri_from_host_filename(const char* host, uint16_t port, const char* filename);

// The working URI, against which relative references resolve.
extern uri* cwuri;
void working_uri_change(uri* u);

parameter_list* parameter_list_find(const char* name);
// The global list of parameter lists (nothing in the system adds to it).
extern list_links parameter_lists;

}  // namespace zuvo
