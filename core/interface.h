// Object interfaces: connection points plugged to a peer interface. An
// operation is named by a key; calling it looks the key up in the far end's
// operation table and runs that object's handler, or the key's default.
#pragma once

#include "core/list.h"
#include "core/refcnt.h"

namespace zuvo {

struct interface;
struct io_buffer;
struct data_transfer_metadata;
struct data_transfer_buffer;
struct job_progress_record;
struct san_target;
struct acpi_descriptor;
struct scsi_cmd;
struct scsi_rsp;
struct socket_address;
struct block_device_capacity;
struct ata_cmd;
struct edd_interface_type;
struct edd_device_path;
struct device_node;

// The operation keys of the system.
enum class op_key : uint32_t {
  close,
  deliver,
  window,
  window_changed,
  job_progress,
  san_describe,
  buffer_query,
  block_read,
  block_read_capacity,
  acpi_describe,
  scsi_command,
  redirect,
  block_write,
  alloc_iob,
  device_identify,
  pool_reopen,
  pool_recycle,
  resolution_done,
  scsi_response,
  capacity_report,
  ata_command,
  edd_describe,
  tftp_error,
};

// Handlers take the owner object first (type-erased here; the thunks below
// restore the owner's type), then the operation's own arguments.
union op_handler {
  void (*close)(void* object, int status);
  int (*deliver)(void* object, io_buffer* iobuf, data_transfer_metadata* meta);
  size_t (*window)(void* object);
  void (*window_changed)(void* object);
  int (*job_progress)(void* object, job_progress_record* progress);
  int (*san_describe)(void* object, san_target* target);
  data_transfer_buffer* (*buffer_query)(void* object);
  int (*block_read)(void* object, interface* data, uint64_t lba, uint32_t count, void* buffer,
                    size_t len);
  int (*block_read_capacity)(void* object, interface* data);
  acpi_descriptor* (*acpi_describe)(void* object);
  int (*scsi_command)(void* object, interface* data, scsi_cmd* command);
  int (*redirect)(void* object, int type, va_list args);
  int (*block_write)(void* object, interface* data, uint64_t lba, uint32_t count, void* buffer,
                     size_t len);
  io_buffer* (*alloc_iob)(void* object, size_t len);
  device_node* (*device_identify)(void* object);
  void (*pool_reopen)(void* object);
  void (*pool_recycle)(void* object);
  void (*resolution_done)(void* object, socket_address* sa);
  void (*scsi_response)(void* object, scsi_rsp* response);
  void (*capacity_report)(void* object, block_device_capacity* capacity);
  int (*ata_command)(void* object, interface* data, ata_cmd* command);
  int (*edd_describe)(void* object, edd_interface_type* type, edd_device_path* path);
  void (*tftp_error)(void* object, uint32_t code, const char* text, size_t len);
  void (*any)();
};

struct interface_operation {
  op_key key;
  op_handler handler;
};

// Thunk from the type-erased form to a handler taking its real owner type.
template <auto H>
struct op_thunk;
template <typename R, typename O, typename... A, R (*H)(O*, A...)>
struct op_thunk<H> {
  static R call(void* object, A... args) { return H(static_cast<O*>(object), args...); }
};

// One row of an operation table: INTF_OP(close, my_close) where my_close
// takes (struct my_object*, int).
#define INTF_OP(key, handler) \
  ::zuvo::interface_operation{::zuvo::op_key::key, {.key = &::zuvo::op_thunk<&handler>::call}}

struct interface_descriptor {
  uint64_t offset;  // of the interface inside its owner
  uint32_t op_count;
  const interface_operation* op;
  int64_t passthru;  // to a sibling interface; 0 = none
};

struct interface {
  interface* dest;
  reference_count* refcnt;
  const interface_descriptor* desc;
  const interface_descriptor* original;
};
static_assert(sizeof(interface) == 4 * sizeof(void*));

// Descriptor for interface `member` of `type` with operation table `ops`.
#define INTF_DESC(type, member, ops) \
  ::zuvo::interface_descriptor{offsetof(type, member), ::zuvo::array_size(ops), ops, 0}
#define INTF_DESC_PURE(type, member) \
  ::zuvo::interface_descriptor{offsetof(type, member), 0, nullptr, 0}
// Descriptor that passes unknown operations through to sibling `passthru`.
#define INTF_DESC_PASSTHRU(type, member, ops, passthru)                                \
  ::zuvo::interface_descriptor{offsetof(type, member), ::zuvo::array_size(ops), ops,   \
                               static_cast<int64_t>(offsetof(type, passthru)) -        \
                                   static_cast<int64_t>(offsetof(type, member))}
#define INTF_DESC_PASSTHRU_PURE(type, member, passthru)                                \
  ::zuvo::interface_descriptor{offsetof(type, member), 0, nullptr,                     \
                               static_cast<int64_t>(offsetof(type, passthru)) -        \
                                   static_cast<int64_t>(offsetof(type, member))}

extern interface null_interface;
extern const interface_descriptor null_interface_descriptor;

inline void interface_init(interface* intf, const interface_descriptor* desc, reference_count* refcnt) {
  intf->dest = &null_interface;
  intf->refcnt = refcnt;
  intf->desc = desc;
  intf->original = desc;
}

interface* interface_get(interface* intf);
void interface_put(interface* intf);
void* interface_object(interface* intf);
void interface_nullify(interface* intf);
void interface_plug(interface* intf, interface* dest);
void interface_plug_both(interface* a, interface* b);
void interface_unplug(interface* intf);
void interface_insert(interface* intf, interface* upper, interface* lower);

// Handler lookups: one level (used by redirect), or following pass-through.
// Both return the destination with a reference the caller drops.
op_handler interface_find_operation(interface* intf, op_key key, interface** dest);
op_handler interface_find_destination_operation(interface* intf, op_key key, interface** dest);

// Runs a no-argument operation that has no result and no default.
void interface_poke(interface* intf, op_key key);

void interface_close(interface* intf, int status);
void interface_shutdown(interface* intf, int status);
void interface_restart(interface* intf, int status);
// Lists end with a null pointer.
void interface_shutdown_list(int status, ...);
void interface_shutdown_list_va(int status, va_list args);
void interface_restart_list(int status, ...);
void interface_restart_list_va(int status, va_list args);

// Calls operation `key` through `intf`; `fallback` runs (with the last
// destination examined) when no handler is found.
#define INTF_CALL(intf, key, fallback, ...)                                                 \
  ({                                                                                        \
    ::zuvo::interface* zdest_;                                                              \
    ::zuvo::op_handler zh_ =                                                                \
        ::zuvo::interface_find_destination_operation((intf), ::zuvo::op_key::key, &zdest_);      \
    auto zr_ = zh_.key ? zh_.key(::zuvo::interface_object(zdest_) __VA_OPT__(, ) __VA_ARGS__)    \
                       : (fallback);                                                        \
    ::zuvo::interface_put(zdest_);                                                               \
    zr_;                                                                                    \
  })

}  // namespace zuvo
