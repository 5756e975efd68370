#include "tests/host/air_antenna.h"

namespace zuvo_test {

air_antenna::air_antenna(fake_air* air) {
  const uint8_t mac[6] = {0x02, 0x0f, 0, 0, 0, 1};
  stand_in = std::make_unique<fake_wifi>(air, mac);
  stand_in->opened = true;
  stand_in->dev->nr_channels = 1;
  stand_in->dev->channel = 0;
}

void air_antenna::tune(int channel_nr) {
  // The number is cut to its low byte, so pass 0 to 255.
  stand_in->dev->channels[0].channel_nr = static_cast<uint8_t>(channel_nr);
}

}  // namespace zuvo_test
