// Linux tap interfaces for driving the stack against real peers in a
// network namespace: a net device over a tap, and the wire side of a fake
// NIC joined to a tap, so that a driver under test carries the stack's
// traffic through its fake device's rings. Host test builds only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "net/netdevice.h"

namespace zuvo_test {

// Creates tap interface `ifname` and an Ethernet net device over it with
// the given MAC (not registered). Null when the tap cannot be had.
zuvo::net_device* tap_netdev_create(const char* ifname, const uint8_t mac[6]);
// Unregisters (if registered), closes the tap and drops the driver's reference.
void tap_netdev_destroy(zuvo::net_device* netdev);

// The wire of a fake NIC joined to tap interface `ifname`: pump() writes to
// the tap every frame the device put in `sent` (and empties it), and hands
// the device every frame that arrived on the tap through `deliver`. Frames
// the device has no receive buffer for wait, as in its packet buffer, up to
// BACKLOG of them; beyond that they are dropped, as on an overrun. Given the
// device's `station` address, only frames to it or to broadcast wait: one
// the device refuses that is for another station (the stale peer of an
// earlier test, say) is dropped, as its address filter would, and does not
// hold up the frames behind it.
class tap_wire {
 public:
  static constexpr size_t BACKLOG = 64;
  tap_wire(const char* ifname, std::vector<std::vector<uint8_t>>* sent,
           std::function<bool(const std::vector<uint8_t>&)> deliver,
           const uint8_t* station = nullptr);
  ~tap_wire();
  tap_wire(const tap_wire&) = delete;
  tap_wire& operator=(const tap_wire&) = delete;
  bool ok() const { return fd_ >= 0; }
  void pump();

  uint64_t frames_out = 0, frames_in = 0, frames_dropped = 0, frames_refused = 0;

 private:
  bool waits(const std::vector<uint8_t>& frame) const;
  int fd_ = -1;
  bool filter_ = false;
  uint8_t station_[6] = {};
  std::vector<std::vector<uint8_t>>* sent_;
  std::function<bool(const std::vector<uint8_t>&)> deliver_;
  std::deque<std::vector<uint8_t>> backlog_;
};

}  // namespace zuvo_test
