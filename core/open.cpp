// URI and socket openers, socket-address text.
#include "core/open.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace zuvo {

// Opens an interface at a location by handing it to the first matching entry of a linker-style
// table, and converts socket addresses to and from text by the same kind of search. The variadic
// functions unpack their arguments and pass them to the typed openers, and URI text is parsed
// before it joins the URI path. When no entry matches, the opening functions return ZENOTSUP.
static constexpr uint32_t OPEN_MODULE = 9;
static constexpr uint32_t SOCKADDR_MODULE = 56;

ZT_DEFINE(uri_openers);
ZT_DEFINE(socket_openers);
ZT_DEFINE(sockaddr_converters);

uri_opener* uri_opener_find(const char* scheme) {
  if (!scheme) return nullptr;
  for_each_table_entry(opener, uri_openers)
    if (strcasecmp(opener->scheme, scheme) == 0) return opener;
  return nullptr;
}

int data_transfer_open_uri(interface* intf, uri* u) {
  // Resolving against cwuri comes before the lookup, since the opener is chosen by the scheme of
  // the result; a null scheme there ends in ZENOTSUP.
  uri* resolved = uri_resolve(cwuri, u);
  if (!resolved) return error(ZENOMEM, MC_CORE, OPEN_MODULE);
  uri_opener* opener = uri_opener_find(resolved->scheme);
  int rc = opener ? opener->open(intf, resolved) : error(ZENOTSUP, MC_CORE, OPEN_MODULE);
  // Dropped on success and failure alike, so an opener that keeps the URI needs its own reference.
  uri_put(resolved);
  return rc;
}

int data_transfer_open_uri_string(interface* intf, const char* text) {
  uri* u = uri_parse(text);
  if (!u) return error(ZENOMEM, MC_CORE, OPEN_MODULE);
  int rc = data_transfer_open_uri(intf, u);
  uri_put(u);
  return rc;
}

int data_transfer_open_socket(interface* intf, int semantics, socket_address* peer,
                              socket_address* local) {
  for_each_table_entry(opener, socket_openers)
    if (opener->semantics == semantics) return opener->open(intf, peer, local);
  return error(ZENOTSUP, MC_CORE, OPEN_MODULE);
}

int data_transfer_open_va(interface* intf, int type, va_list args) {
  switch (type) {
    case LOCATION_URI:
      return data_transfer_open_uri(intf, va_arg(args, uri*));
    case LOCATION_URI_STRING:
      return data_transfer_open_uri_string(intf, va_arg(args, const char*));
    case LOCATION_SOCKET: {
      // Read into locals one by one, because the evaluation order of va_arg calls inside one
      // argument list is unspecified.
      int semantics = va_arg(args, int);
      socket_address* peer = va_arg(args, socket_address*);
      socket_address* local = va_arg(args, socket_address*);
      return data_transfer_open_socket(intf, semantics, peer, local);
    }
    default:
      return error(ZENOTSUP, MC_CORE, OPEN_MODULE);
  }
}

int data_transfer_open(interface* intf, int type, ...) {
  va_list args;
  va_start(args, type);
  int rc = data_transfer_open_va(intf, type, args);
  va_end(args);
  return rc;
}

int data_transfer_reopen_va(interface* intf, int type, va_list args) {
  interface_restart(intf, 0);
  return data_transfer_open_va(intf, type, args);
}

const char* socket_address_to_text(const socket_address* sa) {
  for_each_table_entry(converter, sockaddr_converters)
    if (converter->family == sa->family) return converter->to_text(sa);
  return nullptr;
}

int socket_address_from_text(const char* text, socket_address* sa) {
  for_each_table_entry(converter, sockaddr_converters) {
    // The first converter to return 0 wins, so table order decides for text that several accept.
    if (converter->from_text(text, sa) == 0) {
      sa->family = converter->family;
      return 0;
    }
  }
  return error(ZEINVAL, MC_NET, SOCKADDR_MODULE);
}

}  // namespace zuvo
