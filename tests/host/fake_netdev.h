// A fake Ethernet driver for host tests: records what the stack transmits,
// hands in frames the test queues, and completes transmissions either from
// inside its transmit operation or from its poll.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "net/ethernet.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

enum class completion_mode { in_transmit, in_poll };

struct fake_nic {
  zuvo::net_device* netdev;
  zuvo::device_node dev;
  completion_mode mode = completion_mode::in_poll;
  int open_rc = 0;
  int opens = 0;
  int closes = 0;
  int polls = 0;
  // Buffers the hardware holds at once; beyond it the driver defers.
  size_t ring_size = 8;
  bool ring_full = false;  // defer everything while set
  std::deque<zuvo::io_buffer*> ring;  // accepted, not yet completed
  std::vector<bytes> sent;            // every frame accepted, in order
  std::deque<bytes> rx;               // frames handed in at the next poll
  int complete_rc = 0;                // status of completions
  int underruns = 0;                  // frames whose headers began before their buffer
};

// Allocates an Ethernet net device driven by a fake_nic with the given MAC
// (the device's private area points at it). Not registered.
fake_nic* fake_nic_alloc(const uint8_t mac[6], uint32_t bus_type = zuvo::BUS_TYPE_TAP);
// Unregisters the device if registered, drops the driver's reference, frees the fake.
void fake_nic_free(fake_nic* nic);
// Completes up to `n` accepted buffers in order.
void fake_nic_complete(fake_nic* nic, size_t n = SIZE_MAX);
// Frame builders.
bytes eth_frame(const uint8_t* dest, const uint8_t* src, uint16_t proto, const bytes& payload);

}  // namespace zuvo_test
