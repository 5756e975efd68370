// Transmit rate control. Each transmit completion scores 3 (no retry),
// 2 (one retry), 1 (more) or 0 (failed); each received data frame 3, or 1
// when it was a retry. Receive scores weigh a quarter of transmit scores.
#include "wireless/rc80211.h"

#include "core/malloc.h"

namespace zuvo {

rate_control_state* rate_control_init(net80211_device*) {
  return static_cast<rate_control_state*>(heap_zalloc(sizeof(rate_control_state)));
}

void rate_control_free(rate_control_state* state) { heap_free(state); }

static uint32_t sum_scores(uint32_t history, unsigned count) {
  uint32_t sum = 0;
  // The newest score sits in the low two bits; count stops at 16, so the shift stays within 30.
  for (unsigned i = 0; i < count; i++) sum += (history >> (2 * i)) & 3;
  return sum;
}

int rate_control_score(const rate_control_state* state, int rate) {
  unsigned tx_count = state->count[RC_TX][rate], rx_count = state->count[RC_RX][rate];
  uint32_t t = sum_scores(state->history[RC_TX][rate], tx_count);
  uint32_t r = sum_scores(state->history[RC_RX][rate], rx_count);
  uint32_t d = rx_count + 4 * tx_count;
  // One transmission (d = 4) is enough for a score, three received frames (d = 3) are not. A
  // single clean transmission gives (0 + 4 * 3) * 33 / 4 = 99.
  if (d <= 3) return -1;
  return static_cast<int>((r + 4 * t) * 33 / d);
}

static int pick_best(net80211_device* dev, rate_control_state* state) {
  int best = -1, best_good = 0;
  for (int i = 0; i < dev->nr_rates && i < static_cast<int>(NET80211_MAX_RATES); i++) {
    int good = rate_control_score(state, i);
    // Once the best score exceeds 85, a later index above 85 wins even with a lower score: 99 at
    // index 1 and 90 at index 2 pick index 2.
    if (good > best_good || (best_good > 85 && good > 85)) {
      best = i;
      best_good = good;
    }
  }
  // Without a rate scoring above 0 the current index stays and started remains unset, so the next
  // update tries again.
  if (best < 0) return dev->rate;
  state->started = 1;
  return best;
}

static void update(net80211_device* dev, unsigned kind, int rate, int score) {
  rate_control_state* state = dev->rctl;
  state->history[kind][rate] = state->history[kind][rate] << 2 | (score & 3);
  if (state->count[kind][rate] < 16) state->count[kind][rate]++;
  state->packets++;
  if (!state->started) {
    net80211_set_rate_index(dev, pick_best(dev, state));
    return;
  }
  int g = rate_control_score(state, dev->rate);
  // Scores from 85 to 95, or too little data, leave the rate alone.
  if (g < 0 || (g >= 85 && g <= 95)) return;
  if (g > 95) {
    int up = dev->rate + 1;
    if (up >= dev->nr_rates) return;
    int up_good = rate_control_score(state, up);
    // An untried higher rate (-1) is worth a test; one already scoring no better falls through to
    // pick_best.
    if (up_good < 0 || up_good > g) {
      net80211_set_rate_index(dev, up);
      return;
    }
  }
  net80211_set_rate_index(dev, pick_best(dev, state));
}

void rate_control_tx_update(net80211_device* dev, int retries, int rc) {
  rate_control_state* state = dev->rctl;
  // Transmissions count only once started is set, which the receive path brings about through
  // pick_best.
  if (!state || !state->started || dev->rate >= NET80211_MAX_RATES) return;
  int score = rc != 0 ? 0 : retries == 0 ? 3 : retries == 1 ? 2 : 1;
  update(dev, RC_TX, dev->rate, score);
  // Three failures in a row at the current rate: one step down at once.
  int rate = dev->rate;
  // Six zero bits are three scores of 0. The count test is needed because an unfilled history is
  // zero too.
  if (rate > 0 && state->count[RC_TX][rate] >= 3 && (state->history[RC_TX][rate] & 0x3f) == 0)
    net80211_set_rate_index(dev, rate - 1);
}

void rate_control_rx_update(net80211_device* dev, int retry, uint16_t rate) {
  if (!dev->rctl || rate == 0) return;
  for (int i = 0; i < dev->nr_rates && i < static_cast<int>(NET80211_MAX_RATES); i++) {
    if (dev->rates[i] == rate) {
      update(dev, RC_RX, i, retry ? 1 : 3);
      return;
    }
  }
}

}  // namespace zuvo
