// The IP over Infiniband proofs of an adapter driver on the software fabric
// (tests/host/ib_fabric.h, ipoib_node.h): a DHCP lease and a TFTP download
// from the fabric's IPoIB node through the driver, run by the system's own
// processes while a ticker moves the wire and virtual time.
#pragma once

#include <functional>

#include "infiniband/ib_device.h"
#include "net/netdevice.h"
#include "tests/host/ipoib_node.h"
#include "tests/host/ticker.h"

namespace zuvo_test {

// While it lives, `step` runs once per scheduler round beside the
// permanent processes (adapter polling, timers).
struct ipoib_background {
  explicit ipoib_background(std::function<void()> step);
  ticker tick;
};

// Gets a lease of 10.0.0.50 by DHCP through `netdev` and checks what the
// server saw of the client.
void ipoib_expect_dhcp_lease(zuvo::net_device* netdev, const ipoib_node& peer);
// Downloads a file of several TFTP blocks (the last one short) through
// `netdev`, configured by hand, and checks it whole.
void ipoib_expect_tftp_download(zuvo::net_device* netdev, ipoib_node& peer);
// Resets what the proofs leave in the stack (images, transfers, path cache,
// routes, processes), after the caller has closed its devices.
void ipoib_proof_reset();

}  // namespace zuvo_test
