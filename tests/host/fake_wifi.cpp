// The software 802.11 adapter and its air.
#include "tests/host/fake_wifi.h"

#include <algorithm>
#include <cstring>

using namespace zuvo;

namespace zuvo_test {

// The private area holds just a pointer back to the adapter, stored there by the constructor.
static fake_wifi* self(net80211_device* dev) { return *static_cast<fake_wifi**>(dev->priv); }

static int fw_open(net80211_device* dev) {
  self(dev)->opened = true;
  return 0;
}
static void fw_close(net80211_device* dev) { self(dev)->opened = false; }

static int fw_transmit(net80211_device* dev, io_buffer* iobuf) {
  fake_wifi* w = self(dev);
  wframe f(iobuf->data, iobuf->tail);
  // Logged before the loss model decides, so tx_log also holds frames that never reach the air.
  w->tx_log.push_back(f);
  fake_wifi::tx_result r = w->loss ? w->loss(w->current_rate()) : fake_wifi::tx_result{0, false};
  if (!r.failed) w->air->transmit(w, f);
  // A lost frame is reported here, while the function itself still returns 0. Access points have
  // already heard a delivered frame by now, so an answer may be in the queue before the completion
  // is reported.
  net80211_transmit_complete(dev, iobuf, r.retries, r.failed ? error(ZEIO, MC_DRIVER, 1) : 0);
  return 0;
}

static void fw_poll(net80211_device* dev) {
  fake_wifi* w = self(dev);
  // Only what was queued before this poll: answers wait for the next one.
  size_t n = w->rx.size();
  for (size_t i = 0; i < n && !w->rx.empty(); i++) {
    fake_wifi::rx_frame rf = std::move(w->rx.front());
    // The frame leaves the queue before the stack sees it, because handling it can transmit and so
    // append new answers to the same queue.
    w->rx.pop_front();
    io_buffer* iob = io_buffer_alloc(rf.data.size());
    // Without a buffer the frame is dropped, as it has already left the queue.
    if (!iob) continue;
    memcpy(io_buffer_put(iob, rf.data.size()), rf.data.data(), rf.data.size());
    net80211_receive(dev, iob, rf.signal, rf.rate);
  }
}

static int fw_config(net80211_device* dev, int changed) {
  fake_wifi* w = self(dev);
  w->config_calls++;
  w->changed_seen |= changed;
  return 0;
}

static const net80211_device_operations fw_ops = {fw_open, fw_close, fw_transmit,
                                                  fw_poll, nullptr, fw_config};

fake_wifi::fake_wifi(fake_air* a, const uint8_t m[6]) : air(a) {
  memcpy(mac, m, 6);
  memcpy(hw.hwaddr, m, 6);
  hw.modes = NET80211_MODE_B | NET80211_MODE_G;
  hw.bands = NET80211_BAND_BIT_2GHZ;
  hw.signal_type = NET80211_SIGNAL_DBM;
  hw.signal_max = 0;
  // Channels 1 to 11 of 2.4 GHz.
  for (int i = 0; i < 11; i++) {
    hw.channels[i].band = NET80211_BAND_2GHZ;
    hw.channels[i].channel_nr = static_cast<uint8_t>(i + 1);
    // Channels are 5 MHz apart: channel 1 is at 2412 MHz and channel 11 at 2462.
    hw.channels[i].center_freq = static_cast<uint16_t>(2412 + 5 * i);
    hw.channels[i].hw_value = static_cast<uint16_t>(i + 1);
  }
  hw.nr_channels = 11;
  // In units of 100 kb/s, so 55 is 5.5 Mb/s. The four 802.11b rates come first, and dev->rate
  // indexes this order. nr_rates below must match the number of entries.
  static const uint16_t rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
  std::copy(std::begin(rates), std::end(rates), hw.rates[0]);
  hw.nr_rates[0] = 12;
  dev = net80211_device_alloc(sizeof(fake_wifi*));
  if (dev) *static_cast<fake_wifi**>(dev->priv) = this;
  air->stations.push_back(this);
}

fake_wifi::~fake_wifi() {
  // The air keeps plain pointers, so the station leaves it before its device is torn down.
  air->stations.erase(std::remove(air->stations.begin(), air->stations.end(), this),
                      air->stations.end());
  if (dev) {
    unreg();
    net80211_device_free(dev);
  }
}

int fake_wifi::reg() { return net80211_device_register(dev, &fw_ops, &hw); }

void fake_wifi::unreg() {
  // A device that is not on the list is left alone, so the destructor can call this after an
  // explicit unreg() or when reg() never succeeded.
  if (dev && !list_unlinked(&dev->netdev->list)) net80211_device_unregister(dev);
}

int fake_wifi::current_channel() const {
  return dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
}

uint16_t fake_wifi::current_rate() const {
  return dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
}

void fake_air::broadcast(int channel, const wframe& f, int signal, uint16_t rate) {
  for (fake_wifi* s : stations) {
    // A closed or differently tuned station misses the frame for good. The others get their own
    // copy, which waits for their next poll.
    if (s->opened && s->current_channel() == channel) s->rx.push_back({f, signal, rate});
  }
}

void fake_air::transmit(fake_wifi* from, const wframe& f) {
  int ch = from->current_channel();
  for (fake_air_listener* ap : aps) {
    // Listeners run inside the sender's transmit call and may broadcast answers at once, but must
    // not change `aps` while it is being walked.
    if (ap->channel() == ch) ap->hear(f);
  }
}

}  // namespace zuvo_test
