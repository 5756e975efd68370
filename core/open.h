// Opening data-transfer interfaces at URIs and sockets through the opener
// tables.
#pragma once

#include "core/interface.h"
#include "core/tables.h"

namespace zuvo {

// Declares the two opener tables and the calls that search them. A protocol registers a record
// with URI_OPENER or SOCKET_OPENER, and the data_transfer_open functions pick one by scheme or
// semantics.
struct uri;
struct socket_address;

struct uri_opener {
  const char* scheme;
  int (*open)(interface* intf, uri* u);
};

struct socket_opener {
  int semantics;
  int (*open)(interface* intf, socket_address* peer, socket_address* local);
};

ZT_DECLARE(uri_opener, uri_openers);
ZT_DECLARE(socket_opener, socket_openers);
#define URI_OPENER(var, key) ZT_ENTRY(uri_openers, key, var)
#define SOCKET_OPENER(var, key) ZT_ENTRY(socket_openers, key, var)

uri_opener* uri_opener_find(const char* scheme);
int data_transfer_open_uri(interface* intf, uri* u);
int data_transfer_open_uri_string(interface* intf, const char* text);
int data_transfer_open_socket(interface* intf, int semantics, socket_address* peer,
                              socket_address* local);
// The arguments must fit type: a uri* for LOCATION_URI, a const char* for LOCATION_URI_STRING, or
// int semantics, peer and local for LOCATION_SOCKET.
int data_transfer_open_va(interface* intf, int type, va_list args);
int data_transfer_open(interface* intf, int type, ...);
int data_transfer_reopen_va(interface* intf, int type, va_list args);

}  // namespace zuvo
