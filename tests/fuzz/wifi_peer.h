// What the wireless fuzz targets share: a station on the software air (no
// access point listens: frames come only from the input), put into the state
// of a joined network by hand at the start of a run and taken out of it
// again at the end, and the network's side of the frame ciphers, so that
// inputs get past the decryption as the network would send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/host/fake_wifi.h"
#include "wireless/net80211.h"

namespace zuvo_fuzz {

using wbytes = std::vector<uint8_t>;

inline constexpr uint8_t wifi_sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t wifi_bssid[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x0a};
inline constexpr int wifi_channel = 6;

// The station, registered once for the process.
zuvo_test::fake_wifi* wifi_station();

// Opens the device without association and gives it the state of a station
// associated with wifi_bssid (keys set); with `radio`, also the channels of
// 2.4 GHz, wifi_channel as the current one, and rates 1 to 54 Mbit/s (the
// key-handshake target needs neither).
void wifi_join(bool radio = true);
// Closes the device (whatever the run left) and forgets what the receive
// path remembers, so that the next run starts as this one did.
void wifi_leave();

// The network's side of one cipher: it protects frames (802.11 header first)
// the way the network sends them to the station, under the key the station's
// instance was given.
struct wifi_peer {
  uint32_t cipher = 0;
  uint8_t key[32] = {};
  int keylen = 0;
  zuvo::net80211_crypto* inst = nullptr;   // WEP and CCMP: an instance of the station's cipher
  uint64_t tsc = 0;                        // TKIP: the sequence counter sent last
  // Installs `cipher` with a fixed key into the station's slot and keys the
  // peer alike. Cipher 0 empties the slot.
  void install(zuvo::net80211_crypto** slot, uint32_t cipher, uint8_t key_seed);
  // Protects a frame of at least 24 bytes in place; false when it cannot.
  bool protect(wbytes& frame);
  void release();
};

// The cipher of an input's selector byte: none, WEP, TKIP or CCMP.
uint32_t wifi_cipher_of(uint8_t selector);

}  // namespace zuvo_fuzz
