// A software 802.11 adapter: a driver of the stack's wireless interface
// whose radio is a shared air. Frames it transmits go to every access point
// tuned to its channel; frames the air carries to it wait in a receive
// queue that its poll hands to the stack. A loss model decides how each
// transmission fares (retries, failure), for rate-control tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "wireless/net80211.h"

namespace zuvo_test {

using wframe = std::vector<uint8_t>;

struct fake_air;

struct fake_wifi {
  struct rx_frame {
    wframe data;
    int signal;
    uint16_t rate;
  };
  struct tx_result {
    int retries;
    bool failed;
  };

  explicit fake_wifi(fake_air* air, const uint8_t mac[6]);
  ~fake_wifi();
  fake_wifi(const fake_wifi&) = delete;
  fake_wifi& operator=(const fake_wifi&) = delete;

  int reg();            // registers the device; status
  void unreg();

  zuvo::net80211_device* dev = nullptr;
  zuvo::net_device* netdev() const { return dev->netdev; }
  fake_air* air;
  uint8_t mac[6];
  zuvo::net80211_hardware_info hw{};

  // Radio state as the stack configured it.
  bool opened = false;
  int current_channel() const;   // channel number, 0 when none
  uint16_t current_rate() const;
  int config_calls = 0;
  int changed_seen = 0;          // union of the config flags seen

  std::deque<rx_frame> rx;
  std::vector<wframe> tx_log;     // every frame sent, in order
  // How a transmission at a rate fares; default: first try, no loss.
  std::function<tx_result(uint16_t rate)> loss;
};

// What an access point sees of the air.
struct fake_air_listener {
  virtual ~fake_air_listener() = default;
  virtual int channel() const = 0;
  virtual void hear(const wframe& f) = 0;
};

// The shared medium: stations and access points on channels.
struct fake_air {
  std::vector<fake_wifi*> stations;
  std::vector<fake_air_listener*> aps;
  // From an access point on a channel: to each station tuned there.
  void broadcast(int channel, const wframe& f, int signal, uint16_t rate);
  // From a station: to every access point on its channel.
  void transmit(fake_wifi* from, const wframe& f);
};

}  // namespace zuvo_test
