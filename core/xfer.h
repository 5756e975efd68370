// Data-transfer interfaces: deliveries of I/O buffers with metadata, the
// receive window, redirection, and transfer buffers that collect data at
// given offsets.
#pragma once

#include "core/interface.h"

namespace zuvo {

struct io_buffer;
struct net_device;
struct socket_address;

// Metadata flags.
enum : uint32_t {
  DATA_TRANSFER_ABSOLUTE = 0x1,  // the offset is from the start of the stream
};

struct data_transfer_metadata {
  uint32_t flags;
  int64_t offset;
  socket_address* src;
  socket_address* dest;
  net_device* netdev;
};

// Location types for opening and redirecting.
enum : int {
  LOCATION_URI = 1,         // a parsed uri
  LOCATION_URI_STRING = 2,  // URI text
  LOCATION_SOCKET = 3,      // semantics, peer socket_address, local socket_address or none
};

struct data_transfer_buffer;

extern const data_transfer_metadata data_transfer_empty_metadata;

// Operation keys.
size_t data_transfer_window(interface* intf);
void data_transfer_window_changed(interface* intf);
int data_transfer_deliver(interface* intf, io_buffer* iobuf, data_transfer_metadata* meta);
io_buffer* data_transfer_alloc_io_buffer(interface* intf, size_t len);
int data_transfer_redirect_va(interface* intf, int type, va_list args);
data_transfer_buffer* data_transfer_buffer_query(interface* intf);

// Convenience routines.
int data_transfer_redirect(interface* intf, int type, ...);
int data_transfer_deliver_io_buffer(interface* intf, io_buffer* iobuf);
int data_transfer_deliver_raw_meta(interface* intf, const void* data, size_t len,
                                   data_transfer_metadata* meta);
int data_transfer_deliver_raw(interface* intf, const void* data, size_t len);
int data_transfer_seek(interface* intf, int64_t offset);

}  // namespace zuvo
