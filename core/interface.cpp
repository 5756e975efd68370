// Interface plumbing.
#include "core/interface.h"

namespace zuvo {

// Connects objects through interface pointers and finds the handler that answers an operation. An
// interface holds a counted reference to its destination, and a lookup hands back another, dropped
// once the handler has run. Closing goes to the far end's handler; shutting down first swaps in
// the null descriptor, so an operation that comes back during the close cannot reach the owner.
// Restarting does the same and then puts the original descriptor back.
static void null_interface_close(void*, int) {}

static constinit const interface_operation null_interface_ops[] = {
    interface_operation{op_key::close, {.close = null_interface_close}},
};
constinit const interface_descriptor null_interface_descriptor = {0, 1, null_interface_ops, 0};
constinit interface null_interface = {&null_interface, nullptr, &null_interface_descriptor,
                                      &null_interface_descriptor};

interface* interface_get(interface* intf) {
  reference_get(intf->refcnt);
  return intf;
}

void interface_put(interface* intf) { reference_put(intf->refcnt); }

void* interface_object(interface* intf) {
  return reinterpret_cast<char*>(intf) - intf->desc->offset;
}

void interface_nullify(interface* intf) { intf->desc = &null_interface_descriptor; }

void interface_plug(interface* intf, interface* dest) {
  // Unplugged interfaces share the null interface as their destination, so it must keep pointing
  // at itself.
  if (intf == &null_interface) return;
  // Take the new reference before dropping the old one: if both are the same object, dropping
  // first could release it.
  interface_get(dest);
  interface_put(intf->dest);
  intf->dest = dest;
}

void interface_plug_both(interface* a, interface* b) {
  interface_plug(a, b);
  interface_plug(b, a);
}

void interface_unplug(interface* intf) { interface_plug(intf, &null_interface); }

void interface_insert(interface* intf, interface* upper, interface* lower) {
  // Hold the old peer across the plugging, since plugging intf to upper drops the reference intf
  // had on it.
  interface* dest = interface_get(intf->dest);
  interface_plug_both(intf, upper);
  interface_plug_both(lower, dest);
  interface_put(dest);
}

static op_handler find_in_table(const interface_descriptor* desc, op_key key) {
  for (uint32_t i = 0; i < desc->op_count; i++)
    if (desc->op[i].key == key) return desc->op[i].handler;
  return op_handler{.any = nullptr};
}

op_handler interface_find_operation(interface* intf, op_key key, interface** dest) {
  *dest = interface_get(intf->dest);
  return find_in_table((*dest)->desc, key);
}

op_handler interface_find_destination_operation(interface* intf, op_key key, interface** dest) {
  for (;;) {
    interface* d = interface_get(intf->dest);
    op_handler handler = find_in_table(d->desc, key);
    if (handler.any || !d->desc->passthru) {
      *dest = d;
      return handler;
    }
    // passthru is a signed byte distance from d to its sibling in the same owner; the next round
    // examines what that sibling is plugged to.
    intf = reinterpret_cast<interface*>(reinterpret_cast<char*>(d) + d->desc->passthru);
    interface_put(d);
  }
}

void interface_poke(interface* intf, op_key key) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, key, &dest);
  // Every no-argument, no-result key shares one handler shape.
  if (handler.any) handler.window_changed(interface_object(dest));
  interface_put(dest);
}

void interface_close(interface* intf, int status) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::close, &dest);
  if (handler.close)
    handler.close(interface_object(dest), status);
  else
    interface_restart(dest, status);
  interface_put(dest);
}

void interface_shutdown(interface* intf, int status) {
  interface_nullify(intf);
  // tmp carries the old destination, so intf is already unplugged while the far handler runs, and
  // a plug that handler makes on intf survives the final unplug of tmp.
  interface tmp = {intf->dest, nullptr, &null_interface_descriptor, &null_interface_descriptor};
  intf->dest = &null_interface;  // the reference moves to tmp
  interface_close(&tmp, status);
  interface_unplug(&tmp);
}

void interface_restart(interface* intf, int status) {
  interface_shutdown(intf, status);
  intf->desc = intf->original;
}

void interface_shutdown_list_va(int status, va_list args) {
  // Two passes over the list: every interface is nullified before the first is closed, so closing
  // one cannot call back into the owner through another.
  va_list copy;
  va_copy(copy, args);
  while (interface* intf = va_arg(copy, interface*)) interface_nullify(intf);
  va_end(copy);
  while (interface* intf = va_arg(args, interface*)) interface_shutdown(intf, status);
}

void interface_shutdown_list(int status, ...) {
  va_list args;
  va_start(args, status);
  interface_shutdown_list_va(status, args);
  va_end(args);
}

void interface_restart_list_va(int status, va_list args) {
  va_list copy;
  // The shut-down uses up the copy; args is kept to restore the descriptors once the whole list is
  // closed.
  va_copy(copy, args);
  interface_shutdown_list_va(status, copy);
  va_end(copy);
  while (interface* intf = va_arg(args, interface*)) intf->desc = intf->original;
}

void interface_restart_list(int status, ...) {
  va_list args;
  va_start(args, status);
  interface_restart_list_va(status, args);
  va_end(args);
}

}  // namespace zuvo
