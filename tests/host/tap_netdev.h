// A net device over a Linux tap interface, for driving the stack against
// real peers in a network namespace. Host test builds only.
#pragma once

#include <cstdint>

#include "net/netdevice.h"

namespace zuvo_test {

// Creates tap interface `ifname` and an Ethernet net device over it with
// the given MAC (not registered). Null when the tap cannot be had.
zuvo::net_device* tap_netdev_create(const char* ifname, const uint8_t mac[6]);
// Unregisters (if registered), closes the tap and drops the driver's reference.
void tap_netdev_destroy(zuvo::net_device* netdev);

}  // namespace zuvo_test
