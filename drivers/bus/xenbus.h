// The Xen bus: frontend devices listed in XenStore under
// "device/<type>/<id>", bound to the Xen driver of their type, and the
// frontend/backend state handshake.
#pragma once

#include "drivers/bus/xen.h"

namespace zuvo {

// Frontend and backend states.
enum : int {
  XENBUS_STATE_INITIALISING = 1,
  XENBUS_STATE_INIT_WAIT = 2,
  XENBUS_STATE_INITIALISED = 3,
  XENBUS_STATE_CONNECTED = 4,
  XENBUS_STATE_CLOSING = 5,
  XENBUS_STATE_CLOSED = 6,
};

// How long xenbus_backend_wait waits for the backend: more than this many
// ticks (about 5 s) fails.
constexpr uint64_t XENBUS_BACKEND_TIMEOUT_TICKS = 0x13ff;

// Probes every device whose type has a driver, as children of `parent`.
int xenbus_probe(xen_hypervisor* xen, device_node* parent);
void xenbus_remove(xen_hypervisor* xen, device_node* parent);

int xenbus_set_state(xen_device* xendev, int state);
// The backend's state, or a negative status.
int xenbus_backend_state(xen_device* xendev);
// Waits for the backend to reach `state`; ETIMEDOUT carries the last state
// seen in its discriminator.
int xenbus_backend_wait(xen_device* xendev, int state);

}  // namespace zuvo
