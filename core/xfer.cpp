// Data-transfer operation keys and the routines built on them.
#include "core/xfer.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/open.h"
#include "core/xferbuf.h"

namespace zuvo {

// Sends data-transfer operations to the object at the far end of an interface and builds simpler
// delivery calls on top. Operations here that look up a handler also receive a destination
// interface, which they hold until the handler has returned and then release with interface_put.
// Raw data is copied into a buffer obtained through the destination, then follows the same
// delivery path as a ready-made buffer. Delivery takes over the buffer whatever the result, so
// callers must not touch it afterwards.
static constexpr uint32_t XFER_MODULE = 14;

constinit const data_transfer_metadata data_transfer_empty_metadata = {};

size_t data_transfer_window(interface* intf) {
  return INTF_CALL(intf, window, ~static_cast<size_t>(0));
}

void data_transfer_window_changed(interface* intf) { interface_poke(intf, op_key::window_changed); }

int data_transfer_deliver(interface* intf, io_buffer* iobuf, data_transfer_metadata* meta) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::deliver, &dest);
  int rc;
  if (handler.deliver) {
    rc = handler.deliver(interface_object(dest), iobuf, meta);
  } else {
    // Without a handler the buffer is freed here, so the caller's duty is the same on success and
    // on failure.
    io_buffer_free(iobuf);
    rc = error(ZEPIPE, MC_CORE, XFER_MODULE);
  }
  interface_put(dest);
  return rc;
}

// The destination may supply the buffer itself; otherwise a plain one of `len` bytes is allocated.
// The result can be null, which callers must check.
io_buffer* data_transfer_alloc_io_buffer(interface* intf, size_t len) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::alloc_iob, &dest);
  io_buffer* iobuf = handler.alloc_iob ? handler.alloc_iob(interface_object(dest), len)
                                       : io_buffer_alloc(len);
  interface_put(dest);
  return iobuf;
}

// The argument list is consumed once, either by the handler or by the reopen, and its contents
// must match `type`.
int data_transfer_redirect_va(interface* intf, int type, va_list args) {
  interface* dest;
  // Redirection is answered one level only: no pass-through.
  op_handler handler = interface_find_operation(intf, op_key::redirect, &dest);
  int rc;
  if (handler.redirect) {
    rc = handler.redirect(interface_object(dest), type, args);
  } else {
    // Reopen the far end at the new location; a temporary interface keeps
    // it alive and lets us talk to its own object.
    interface tmp;
    interface_init(&tmp, &null_interface_descriptor, nullptr);
    interface_plug(&tmp, dest);
    rc = data_transfer_reopen_va(dest, type, args);
    if (rc == 0) {
      // After a successful reopen both sides are told to look at the window again, one through the
      // destination and the other through the temporary interface.
      data_transfer_window_changed(dest);
      data_transfer_window_changed(&tmp);
    } else {
      // Passes the failure code on to the object that could not be reopened.
      interface_close(&tmp, rc);
    }
    // The temporary interface lives on the stack and must be disconnected before it goes out of
    // scope.
    interface_unplug(&tmp);
  }
  interface_put(dest);
  return rc;
}

int data_transfer_redirect(interface* intf, int type, ...) {
  va_list args;
  va_start(args, type);
  int rc = data_transfer_redirect_va(intf, type, args);
  va_end(args);
  return rc;
}

// Returns null unless one object handles both operations. If an intermediate object took the
// deliveries while the query reached another behind it, writing straight into that buffer would
// bypass the intermediate one.
data_transfer_buffer* data_transfer_buffer_query(interface* intf) {
  interface* query_dest;
  interface* deliver_dest;
  op_handler query = interface_find_destination_operation(intf, op_key::buffer_query, &query_dest);
  op_handler deliver =
      interface_find_destination_operation(intf, op_key::deliver, &deliver_dest);
  data_transfer_buffer* buffer = nullptr;
  // Only the object that takes the deliveries may offer its buffer.
  if (query.buffer_query && deliver.deliver &&
      interface_object(query_dest) == interface_object(deliver_dest))
    buffer = query.buffer_query(interface_object(query_dest));
  interface_put(deliver_dest);
  interface_put(query_dest);
  return buffer;
}

int data_transfer_deliver_io_buffer(interface* intf, io_buffer* iobuf) {
  // Zero flags and offset mean a relative delivery at the current position. A local copy is needed
  // because the handler receives a writable pointer.
  data_transfer_metadata meta = data_transfer_empty_metadata;
  return data_transfer_deliver(intf, iobuf, &meta);
}

int data_transfer_deliver_raw_meta(interface* intf, const void* data, size_t len,
                                   data_transfer_metadata* meta) {
  io_buffer* iobuf = data_transfer_alloc_io_buffer(intf, len);
  if (!iobuf) return error(ZENOMEM, MC_CORE, XFER_MODULE);
  // The copy is skipped for an empty delivery, so `data` may be null when `len` is 0.
  if (len) memcpy(io_buffer_put(iobuf, len), data, len);
  return data_transfer_deliver(intf, iobuf, meta);
}

int data_transfer_deliver_raw(interface* intf, const void* data, size_t len) {
  data_transfer_metadata meta = data_transfer_empty_metadata;
  return data_transfer_deliver_raw_meta(intf, data, len, &meta);
}

// An empty delivery at an absolute offset moves the position without carrying data. On an empty
// transfer buffer, seeking to 4096 also extends it to 4096 bytes, and a second seek to 0 makes the
// next relative delivery start at the beginning.
int data_transfer_seek(interface* intf, int64_t offset) {
  io_buffer* iobuf = data_transfer_alloc_io_buffer(intf, 0);
  if (!iobuf) return error(ZENOMEM, MC_CORE, XFER_MODULE);
  data_transfer_metadata meta = data_transfer_empty_metadata;
  meta.flags = DATA_TRANSFER_ABSOLUTE;
  meta.offset = offset;
  return data_transfer_deliver(intf, iobuf, &meta);
}

}  // namespace zuvo
