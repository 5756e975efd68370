// Xen bus.
#include "drivers/bus/xenbus.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/xenstore.h"

namespace zuvo {

// Turns the "device" directory of XenStore into device nodes and gives each to the driver whose
// type string matches. A probe lists the types, then the ids under each claimed type, and builds
// one record per id, linked under the parent node. The parent's child list is the only record of
// what was made, so removal walks it. The state functions read and write the "state" keys by which
// the two ends follow each other.
ZT_DEFINE(xen_drivers);

static int bus_err(uint32_t base, uint32_t disc) {
  return error(base, MC_OTHER, XEN_BUS_MODULE, disc);
}

int xenbus_set_state(xen_device* xendev, int state) {
  return xenstore_write_num(xendev->xen, state, xendev->key, "state");
}

int xenbus_backend_state(xen_device* xendev) {
  uint64_t state;
  int rc = xenstore_read_num(xendev->xen, &state, xendev->backend, "state");
  if (rc) return rc;
  // Larger values would turn negative in the cast and look like errors to callers, which test for
  // a result below zero.
  if (state > 0x7fffffff) return bus_err(ZEINVAL, 2);
  return static_cast<int>(state);
}

// Polls until the backend shows exactly this state; passing on to a later one does not count. A
// timeout error carries the last state seen.
int xenbus_backend_wait(xen_device* xendev, int state) {
  uint64_t start = current_ticks();
  for (;;) {
    int seen = xenbus_backend_state(xendev);
    if (seen < 0) return seen;
    if (seen == state) return 0;
    cpu_idle();
    if (current_ticks() - start > XENBUS_BACKEND_TIMEOUT_TICKS)
      return bus_err(ZETIMEDOUT, static_cast<uint32_t>(seen));
  }
}

static const xen_driver* xen_find_driver(const char* type) {
  for_each_table_entry(driver, xen_drivers)
    if (strcmp(driver->type, type) == 0) return driver;
  return nullptr;
}

static void xen_device_free(xen_device* xendev) {
  list_del(&xendev->dev.siblings);
  heap_free(xendev->backend);
  heap_free(xendev);
}

static int xen_probe_device(xen_hypervisor* xen, device_node* parent, const xen_driver* driver,
                            const char* type, const char* id) {
  // The last 1 is for the NUL: type "vif" and id "0" need 7 + 3 + 1 + 1 + 1 = 13 bytes.
  size_t key_len = strlen("device/") + strlen(type) + 1 + strlen(id) + 1;
  auto* xendev = static_cast<xen_device*>(heap_zalloc(sizeof(xen_device) + key_len));
  if (!xendev) return bus_err(ZENOMEM, 1);
  snprintf(xendev->dev.name, sizeof(xendev->dev.name), "%s/%s", type, id);
  xendev->dev.driver_name = driver->name;
  xendev->dev.desc.bus_type = BUS_TYPE_XEN;
  xendev->dev.parent = parent;
  list_init(&xendev->dev.children);
  // Linked before anything can fail, since xen_device_free always unlinks.
  list_insert_before(&xendev->dev.siblings, &parent->children);
  xendev->xen = xen;
  xendev->driver = driver;
  snprintf(xendev->key_text, key_len, "device/%s/%s", type, id);
  xendev->key = xendev->key_text;

  int rc = xenstore_read(xen, &xendev->backend, xendev->key, "backend");
  if (rc == 0) rc = xenstore_read_num(xen, &xendev->backend_id, xendev->key, "backend-id");
  // A domain id is 16 bits wide.
  if (rc == 0 && xendev->backend_id > 0xffff) rc = bus_err(ZEINVAL, 1);
  if (rc == 0) rc = driver->probe(xendev);
  // A failed probe gets no remove call, so the driver must undo its own work first.
  if (rc) xen_device_free(xendev);
  return rc;
}

// Calls `fn` on each NUL-terminated name of a directory listing.
template <typename F>
static int for_each_name(char* names, size_t len, F fn) {
  size_t at = 0;
  while (at < len) {
    char* name = names + at;
    size_t n = strnlen(name, len - at);
    // Steps over the NUL; an unterminated last name puts `at` past `len`, which ends the loop.
    at += n + 1;
    if (n == 0) continue;
    int rc = fn(name);
    if (rc) return rc;
  }
  return 0;
}

int xenbus_probe(xen_hypervisor* xen, device_node* parent) {
  char* types;
  size_t types_len;
  int rc = xenstore_directory(xen, &types, &types_len, "device");
  if (rc) return rc;
  rc = for_each_name(types, types_len, [&](const char* type) {
    const xen_driver* driver = xen_find_driver(type);
    // An unclaimed type is skipped; an error would end the whole scan.
    if (!driver) return 0;
    char* ids;
    size_t ids_len;
    int rc2 = xenstore_directory(xen, &ids, &ids_len, "device", type);
    if (rc2) return rc2;
    rc2 = for_each_name(ids, ids_len, [&](const char* id) {
      return xen_probe_device(xen, parent, driver, type, id);
    });
    heap_free(ids);
    return rc2;
  });
  heap_free(types);
  // One failed device undoes the whole bus, including devices already probed.
  if (rc) xenbus_remove(xen, parent);
  return rc;
}

void xenbus_remove(xen_hypervisor* xen, device_node* parent) {
  // The safe form is needed because the body frees the entry. Every child is taken as a
  // xen_device.
  list_for_each_entry_safe(xendev, tmp, &parent->children, xen_device, dev.siblings) {
    xendev->driver->remove(xendev);
    xen_device_free(xendev);
  }
}

}  // namespace zuvo
