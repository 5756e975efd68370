// URIs.
#include "core/uri.h"

#include "core/lib/base16.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/socket.h"

namespace zuvo {

// Parses URI text into reference-counted records and turns records back into text, copies them and
// resolves them against a base. A record and its strings share one heap block, so functions that
// build a variant fill a stack record with borrowed pointers and pass it to uri_duplicate, which
// gathers everything into a new block. Fields from the scheme to the path are held decoded and
// escaped again on output, while the encoded path, query and fragment keep their escapes. The
// working URI serves as the base when it is itself replaced.
constinit list_links parameter_lists = LIST_HEAD_INIT(parameter_lists);
constinit uri* cwuri = nullptr;

// The order must match uri_field_index, because loops over the fields use the enum value as the
// index here.
static constexpr size_t uri_field_offsets[URI_FIELDS] = {
    offsetof(uri, scheme), offsetof(uri, opaque), offsetof(uri, user),
    offsetof(uri, password), offsetof(uri, host), offsetof(uri, port),
    offsetof(uri, path), offsetof(uri, epath), offsetof(uri, equery),
    offsetof(uri, efragment),
};

// Returns the address of the pointer member, so a caller can replace the field as well as read it.
const char** uri_field_slot(uri* u, unsigned int index) {
  return reinterpret_cast<const char**>(reinterpret_cast<char*>(u) + uri_field_offsets[index]);
}

const char* uri_field(const uri* u, unsigned int index) {
  return *uri_field_slot(const_cast<uri*>(u), index);
}

// Characters escaped in each field besides the always-escaped ones.
static constexpr const char* uri_escaped[URI_FIELDS] = {
    "/#:@?=&", "#", "/#:@?", "/#:@?", "/#@?", "/#:@?", "#:@?", "", "", "",
};

// The strings lie in the same block as the record and need no freeing of their own; only the
// parameter list is a separate object with its own reference.
static void uri_free(reference_count* refcnt) {
  uri* u = container_of(refcnt, uri, refcnt);
  if (u->params) reference_put(&u->params->refcnt);
  heap_free(u);
}

// A null name finds the unnamed list through the pointer comparison, and strcmp runs only when
// both names exist. The list stays linked and no reference is taken, so the caller must arrange
// ownership.
parameter_list* parameter_list_find(const char* name) {
  list_for_each_entry(params, &parameter_lists, parameter_list, list) {
    if (params->name == name) return params;
    if (params->name && name && strcmp(params->name, name) == 0) return params;
  }
  return nullptr;
}

static bool uri_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

uri* uri_parse(const char* text) {
  size_t raw_size = strlen(text) + 1;
  // Two text areas follow the record: one for the split text and one for a second copy of the
  // path, since decoding in place would destroy the encoded form.
  uri* u = static_cast<uri*>(heap_zalloc(sizeof(*u) + 2 * raw_size));
  if (!u) return nullptr;
  reference_init(&u->refcnt, uri_free);
  char* raw = reinterpret_cast<char*>(u + 1);
  char* path_area = raw + raw_size;
  memcpy(raw, text, raw_size);
  char* rest = raw;
  char* authority = nullptr;

  // Form parameters: "##params" or "##params=<name>".
  if (char* mark = strstr(raw, "##params")) {
    *mark = '\0';
    mark += 8;
    // Skips the character after the marker, normally "=". With nothing after the marker the name
    // is null, which selects the unnamed list.
    const char* name = *mark ? mark + 1 : nullptr;
    if (parameter_list* params = parameter_list_find(name)) {
      list_del(&params->list);  // the global list's reference moves to the URI
      u->params = params;
    }
  }

  // Cut before the query is sought, so a "?" inside the fragment stays there.
  if (char* hash = strchr(raw, '#')) {
    *hash = '\0';
    u->efragment = hash + 1;
  }

  char* end = raw;
  while (uri_scheme_char(*end)) end++;
  // An empty scheme, as in ":x", is not accepted and the text is handled as a relative reference.
  if (*end == ':' && end != raw) {
    *end = '\0';
    u->scheme = raw;
    rest = end + 1;
    // Without a slash after the colon the remainder is opaque and is not split into query,
    // authority or path.
    if (*rest != '/') {
      u->opaque = rest;
      goto decode;
    }
  }

  // Removed before the authority and path are examined, so "/", "@" or ":" in a query cannot be
  // mistaken for their separators.
  if (char* query = strchr(rest, '?')) {
    *query = '\0';
    u->equery = query + 1;
  }
  // A reference such as "?q" leaves both path fields null, which lets uri_resolve keep the path of
  // the base.
  if (!*rest) goto decode;

  // An authority follows "//" after the scheme or, in a network-path
  // reference, at the very start.
  if ((u->scheme || rest == raw) && rest[0] == '/' && rest[1] == '/') {
    // Move the authority back one place so it can be terminated in front
    // of the path without touching the path.
    char* slash = strchr(rest + 2, '/');
    size_t len = slash ? static_cast<size_t>(slash - (rest + 2)) : strlen(rest + 2);
    // For "//h/x" the host moves from index 2 to index 1 and its terminator lands on index 2,
    // leaving the slash at index 3 intact as the start of the path.
    memmove(rest + 1, rest + 2, len);
    rest[1 + len] = '\0';
    authority = rest + 1;
    u->epath = slash;
  } else {
    u->epath = rest;
  }

  if (u->epath) {
    // The encoded path is a tail of the raw text, so it fits in the second area, which has the
    // same size.
    memcpy(path_area, u->epath, strlen(u->epath) + 1);
    u->path = path_area;
  }

  if (authority) {
    if (char* at = strchr(authority, '@')) {
      *at = '\0';
      u->user = authority;
      if (char* colon = strchr(authority, ':')) {
        *colon = '\0';
        u->password = colon + 1;
      }
      u->host = at + 1;
    } else {
      u->host = authority;
    }
    size_t host_len = strlen(u->host);
    // A host ending in "]" is a bracketed address without a port, and its colons must stay. In
    // "[::1]:80" the last colon does separate the port.
    if (!(host_len && u->host[host_len - 1] == ']')) {
      if (char* colon = strrchr(const_cast<char*>(u->host), ':')) {
        *colon = '\0';
        u->port = colon + 1;
      }
    }
  }

// Decoding waits until all separators are found, so an escaped "%40" in a user name is not taken
// for the "@" before the host. The loop stops at the path and leaves the encoded fields alone.
decode:
  for (unsigned int i = URI_SCHEME; i <= URI_PATH; i++) {
    if (const char* field = uri_field(u, i)) uri_decode_in_place(const_cast<char*>(field));
  }
  return u;
}

// Base 0 lets strtoul accept hexadecimal and octal too: "0x50" gives 80.
unsigned long uri_port(const uri* u, unsigned int default_port) {
  if (!u || !u->port) return default_port;
  return strtoul(u->port, nullptr, 0);
}

namespace {

// Output into a caller's buffer under the sizing convention.
struct text_out {
  char* buf;
  size_t size;
  size_t len;

  // Stores a character only while a terminator still fits, but counts it regardless. With size 4,
  // "abcdef" leaves "abc" in the buffer and a length of 6.
  void put(char c) {
    if (len + 1 < size) {
      buf[len] = c;
      buf[len + 1] = '\0';
    }
    len++;
  }
  void put(const char* text) {
    while (*text) put(*text++);
  }
};

// Returns -1 for a character that is no hex digit, including the terminator, which stops
// uri_decode from reading past the end.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void encode_into(text_out* out, unsigned int index, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i++) {
    uint8_t c = bytes[i];
    // "%" is escaped only in the decoded fields; in the encoded ones it already introduces an
    // escape and would be doubled. The range test comes first, so strchr never receives a zero
    // byte, which would match the end of its string.
    bool escape = c < 0x21 || c >= 0x7f || (index <= URI_PATH && c == '%') ||
                  strchr(uri_escaped[index], c);
    if (escape) {
      out->put('%');
      out->put(base16_digits_upper[c >> 4]);
      out->put(base16_digits_upper[c & 0x0f]);
    } else {
      out->put(static_cast<char>(c));
    }
  }
}

}  // namespace

size_t uri_encode_field(unsigned int index, const void* bytes, size_t len, char* buf,
                        ssize_t size) {
  // A negative size counts as no room, so nothing is written and only the length is returned.
  text_out out = {buf, size > 0 ? static_cast<size_t>(size) : 0, 0};
  if (out.size) buf[0] = '\0';
  encode_into(&out, index, static_cast<const uint8_t*>(bytes), len);
  return out.len;
}

size_t uri_encode_string(unsigned int index, const char* text, char* buf, ssize_t size) {
  return uri_encode_field(index, text, strlen(text), buf, size);
}

// Returns the full decoded length, even beyond the buffer, and adds no terminator. A "%" without a
// hex digit after it is kept as it is; with just one digit, as in "%4g", the result is byte 4
// followed by "g".
size_t uri_decode(const char* text, void* buf, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t len = 0;
  while (*text) {
    uint8_t c = static_cast<uint8_t>(*text++);
    if (c == '%') {
      int high = hex_value(text[0]);
      if (high >= 0) {
        int low = hex_value(text[1]);
        if (low >= 0) {
          c = static_cast<uint8_t>(high << 4 | low);
          text += 2;
        } else {
          c = static_cast<uint8_t>(high);
          text += 1;
        }
      }
    }
    if (len < size) out[len] = c;
    len++;
  }
  return len;
}

// Works on overlapping text because decoding never lengthens it: output stays at or behind the
// read position, and the terminator fits within the old length.
void uri_decode_in_place(char* text) {
  size_t len = uri_decode(text, text, strlen(text));
  text[len] = '\0';
}

// Writes the fields in enum order with their separators. Calling it with size 0 and a null buffer
// measures the text.
size_t uri_format(const uri* u, char* buf, size_t size) {
  text_out out = {buf, size, 0};
  if (size) buf[0] = '\0';
  for (unsigned int i = 0; i < URI_FIELDS; i++) {
    const char* field = uri_field(u, i);
    if (!field) continue;
    // The encoded path is preferred, which preserves the original escapes; the decoded path is
    // written only when there is no encoded one.
    if (i == URI_PATH && u->epath) continue;
    switch (i) {
      case URI_PASSWORD: out.put(':'); break;
      case URI_HOST: if (u->user) out.put('@'); break;
      case URI_PORT: out.put(':'); break;
      case URI_EQUERY: out.put('?'); break;
      case URI_EFRAGMENT: out.put('#'); break;
      default: break;
    }
    encode_into(&out, i, reinterpret_cast<const uint8_t*>(field), strlen(field));
    if (i == URI_SCHEME) {
      out.put(':');
      if (u->host) out.put("//");
    }
  }
  return out.len;
}

char* uri_format_alloc(const uri* u) {
  size_t len = uri_format(u, nullptr, 0);
  char* text = static_cast<char*>(heap_malloc(len + 1));
  if (text) uri_format(u, text, len + 1);
  return text;
}

// With a null destination it only measures, so one loop gives both the block size and the layout.
// The destination must have been allocated with the size returned for the same source.
size_t uri_copy_fields(const uri* src, uri* dest) {
  size_t size = sizeof(*src);
  char* out = dest ? reinterpret_cast<char*>(dest + 1) : nullptr;
  for (unsigned int i = 0; i < URI_FIELDS; i++) {
    const char* field = uri_field(src, i);
    if (!field) continue;
    size_t len = strlen(field) + 1;
    size += len;
    if (dest) {
      memcpy(out, field, len);
      *uri_field_slot(dest, i) = out;
      out += len;
    }
  }
  return size;
}

// The copy owns its strings and takes its own reference to the parameter list, so the source may
// be a stack record whose texts are freed afterwards.
uri* uri_duplicate(const uri* u) {
  uri* dup = static_cast<uri*>(heap_zalloc(uri_copy_fields(u, nullptr)));
  if (!dup) return nullptr;
  reference_init(&dup->refcnt, uri_free);
  uri_copy_fields(u, dup);
  dup->params = u->params;
  if (dup->params) reference_get(&dup->params->refcnt);
  return dup;
}

// Removes "." and ".." segments from a path in place (RFC 3986 section
// 5.2.4); the result is never longer than the path.
static void remove_dot_segments(char* path) {
  const char* in = path;
  char* out = path;
  // Steps back over the last segment and its leading slash: "/a/b" becomes "/a". At the start of
  // the path it stops, so surplus ".." segments cannot climb above the root.
  auto drop_last = [&]() {
    while (out > path && out[-1] != '/') out--;
    if (out > path) out--;
  };
  while (*in) {
    if (in[0] == '.' && in[1] == '.' && in[2] == '/') {
      in += 3;
    } else if (in[0] == '.' && in[1] == '/') {
      in += 2;
    } else if (in[0] == '/' && in[1] == '.' && in[2] == '/') {
      in += 2;
    } else if (in[0] == '/' && in[1] == '.' && in[2] == '\0') {
      *out++ = '/';
      in += 2;
    } else if (in[0] == '/' && in[1] == '.' && in[2] == '.' && in[3] == '/') {
      in += 3;
      // The input now stands on the slash that begins the next segment: "/a/b/../c" drops to "/a",
      // then "/c" is appended.
      drop_last();
    } else if (in[0] == '/' && in[1] == '.' && in[2] == '.' && in[3] == '\0') {
      in += 3;
      // A trailing ".." still names a directory, so the slash is put back: "/a/b/.." gives "/a/".
      drop_last();
      *out++ = '/';
    } else if ((in[0] == '.' && in[1] == '\0') ||
               (in[0] == '.' && in[1] == '.' && in[2] == '\0')) {
      break;
    } else {
      // The first character is copied unconditionally because it may be the slash that begins the
      // segment; copying then runs up to the next slash.
      do *out++ = *in++;
      while (*in && *in != '/');
    }
  }
  *out = '\0';
}

char* uri_resolve_path(const char* base_path, const char* relative_path) {
  // Merge: the base up to its last "/", then the relative path.
  size_t keep = 0;
  // "/boot/menu.cfg" with "../img" merges to "/boot/../img" and reduces to "/img". A relative path
  // that starts with a slash, or a base without one, keeps nothing of the base.
  const char* slash = relative_path[0] == '/' ? nullptr : strrchr(base_path, '/');
  if (slash) keep = static_cast<size_t>(slash - base_path) + 1;
  size_t rel_len = strlen(relative_path);
  char* merged = static_cast<char*>(heap_malloc(keep + rel_len + 1));
  if (!merged) return nullptr;
  memcpy(merged, base_path, keep);
  memcpy(merged + keep, relative_path, rel_len + 1);
  remove_dot_segments(merged);
  return merged;
}

// The URI itself, or a copy without the dot segments of its path.
static uri* uri_without_dot_segments(uri* u) {
  if (!u->epath) return uri_get(u);
  char* epath = strdup(u->epath);
  if (!epath) return nullptr;
  remove_dot_segments(epath);
  // An unchanged path needs no copy, so the caller gets another reference to the same URI; either
  // way it owes one uri_put.
  if (strcmp(epath, u->epath) == 0) {
    heap_free(epath);
    return uri_get(u);
  }
  char* path = strdup(epath);
  uri* copy = nullptr;
  if (path) {
    // The decoded path is rebuilt from the cleaned encoded path. Dots are removed before decoding,
    // so an escaped "%2F" does not act as a separator.
    uri_decode_in_place(path);
    uri tmp = *u;
    tmp.epath = epath;
    tmp.path = path;
    copy = uri_duplicate(&tmp);
  }
  heap_free(epath);
  heap_free(path);
  return copy;
}

uri* uri_resolve(const uri* base, uri* relative) {
  if (relative->scheme) return uri_without_dot_segments(relative);
  if (!base) return uri_get(relative);
  // Borrows the strings of the base; neither they nor the reference count are modified through
  // this copy.
  uri tmp = *base;
  char* epath = nullptr;
  char* path = nullptr;
  if (relative->host || relative->epath) {
    if (relative->host) {
      // A network-path reference: its own authority, path and all.
      tmp.user = relative->user;
      tmp.password = relative->password;
      tmp.host = relative->host;
      tmp.port = relative->port;
      tmp.epath = tmp.path = nullptr;
    }
    if (relative->epath) {
      epath = uri_resolve_path(relative->host ? "/" : base->epath ? base->epath : "/",
                               relative->epath);
      path = epath ? strdup(epath) : nullptr;
      if (!path) {
        heap_free(epath);
        return nullptr;
      }
      uri_decode_in_place(path);
      tmp.epath = epath;
      tmp.path = path;
    }
    // These replace the values of the base even when null: a new path does not inherit the old
    // query, fragment or parameters.
    tmp.equery = relative->equery;
    tmp.efragment = relative->efragment;
    tmp.params = relative->params;
  } else if (relative->equery) {
    tmp.equery = relative->equery;
    tmp.efragment = relative->efragment;
    tmp.params = relative->params;
  } else if (relative->efragment) {
    tmp.efragment = relative->efragment;
    tmp.params = relative->params;
  } else if (relative->params) {
    tmp.params = relative->params;
  }
  // The duplicate has its own texts, so the temporary paths can be freed whether or not it
  // succeeded.
  uri* resolved = uri_duplicate(&tmp);
  heap_free(epath);
  heap_free(path);
  return resolved;
}

// Without a server the host is null, and only a file name that is a complete URI gives a result.
uri* uri_from_server_filename(const socket_address* server, const char* filename) {
  return uri_from_host_filename(server ? socket_address_to_text(server) : nullptr,
                                server ? socket_address_port(server) : 0, filename);
}

uri* uri_from_host_filename(const char* host, uint16_t port_number, const char* filename) {
  if (!filename || !*filename) return nullptr;
  uri* parsed = uri_parse(filename);
  if (!parsed) return nullptr;
  // A name like "C:boot" parses as a scheme with an opaque part and is therefore treated as a
  // plain file name, not returned as a URI.
  if (parsed->scheme && !parsed->opaque) return parsed;
  uri_put(parsed);

  if (!host) return nullptr;
  uri tmp = {};
  char port[8];
  tmp.scheme = "tftp";
  tmp.host = host;
  if (port_number) {
    // A 16-bit port has at most five digits, so it fits with its terminator.
    snprintf(port, sizeof(port), "%d", port_number);
    tmp.port = port;
  }
  char* path = nullptr;
  if (asprintf(&path, "/%s", filename) < 0 || !path) return nullptr;
  // The name is used without parsing, so "?" or "#" in it remains part of the path.
  tmp.epath = tmp.path = path;
  uri* u = uri_duplicate(&tmp);
  heap_free(path);
  return u;
}

void working_uri_change(uri* u) {
  // Resolution comes before the old working URI is released, since it is the base and may even be
  // `u` itself. A null argument or a failed resolution leaves no working URI.
  uri* resolved = u ? uri_resolve(cwuri, u) : nullptr;
  uri_put(cwuri);
  cwuri = resolved;
}

}  // namespace zuvo
