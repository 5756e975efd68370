// Transmit rate control: a per-rate score history of recent transmissions
// and receptions that moves the device's transmit rate up or down.
#pragma once

#include "wireless/net80211.h"

namespace zuvo {

enum : unsigned { RC_TX = 0, RC_RX = 1 };

struct rate_control_state {
  uint32_t history[2][NET80211_MAX_RATES];   // 2-bit scores, newest low
  uint8_t count[2][NET80211_MAX_RATES];      // saturating at 16
  uint32_t started;
  uint32_t packets;
};

rate_control_state* rate_control_init(net80211_device* dev);
void rate_control_free(rate_control_state* state);
void rate_control_tx_update(net80211_device* dev, int retries, int rc);
void rate_control_rx_update(net80211_device* dev, int retry, uint16_t rate);
// Goodness 0 to 99 of a rate index, -1 without enough data.
int rate_control_score(const rate_control_state* state, int rate);

}  // namespace zuvo
