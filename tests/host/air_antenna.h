// A chip model's antenna on the software air: a stand-in station, never
// registered with the stack, that takes the chip's place among the air's
// stations and only collects the frames sent on the channel it is tuned to.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/host/fake_wifi.h"

namespace zuvo_test {

struct air_antenna {
  explicit air_antenna(fake_air* air);
  // Follows the channel the chip's radio was programmed for (0: none).
  void tune(int channel_nr);
  std::deque<fake_wifi::rx_frame>& rx() { return stand_in->rx; }

  std::unique_ptr<fake_wifi> stand_in;
};

}  // namespace zuvo_test
