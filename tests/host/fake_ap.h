// An 802.11 access point on the fake air, written from the IEEE 802.11
// frame formats alone (none of the stack's routines): beacons, probe
// responses, open-system authentication, association, and data frames
// bridged to and from an Ethernet side (a tap, or a test's own frames).
//
// Security is announced here (privacy bit, RSN or WPA element); the
// authenticator side of a key handshake plugs in through `authenticator`:
// it is told of every association, sees each EAPOL frame a station sends,
// can send frames of its own with send_data(), and protects and unprotects
// the data frames once keys are in place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_wifi.h"

namespace zuvo_test {

struct fake_ap;

struct fake_ap_authenticator {
  virtual ~fake_ap_authenticator() = default;
  virtual void associated(fake_ap& ap, const uint8_t sta[6]) = 0;
  // An EAPOL frame (payload after the SNAP header) from an associated station.
  virtual void eapol(fake_ap& ap, const uint8_t sta[6], const wframe& payload) = 0;
  // True once the station's keys are in place (data may flow).
  virtual bool ready(const uint8_t sta[6]) const = 0;
  // Protects a data frame (802.11 header first) to `dst` (a station or a
  // group address) in place; false sends it as it is.
  virtual bool protect(fake_ap& ap, const uint8_t dst[6], wframe& f) { return false; }
  // Removes the protection of a frame from a station in place; false
  // drops the frame.
  virtual bool unprotect(fake_ap& ap, const uint8_t sta[6], wframe& f) { return false; }
  // True when a station with keys in place may send only protected data.
  virtual bool needs_protection() const { return false; }
};

struct fake_ap : fake_air_listener {
  enum security { OPEN, WEP, WPA_PSK_TKIP, WPA2_PSK_CCMP, WPA2_EAP };

  fake_ap(fake_air* air, const std::string& ssid, const uint8_t bssid[6], int channel,
          int signal, security sec = OPEN);
  ~fake_ap() override;

  int channel() const override { return channel_; }
  void hear(const wframe& f) override;

  // One beacon on the air.
  void beacon();
  // An Ethernet frame from the wired side to a station (or broadcast).
  void wired_in(const wframe& eth);
  // A data frame body (protocol in network order) to a station.
  void send_data(const uint8_t dst[6], const uint8_t src[6], uint16_t proto, const wframe& payload);
  // A management frame to a station: deauthentication or disassociation.
  void send_deauth(const uint8_t sta[6], uint16_t reason, bool disassoc = false);
  void send_raw(const wframe& f) { air->broadcast(channel_, f, signal, rate); }

  fake_air* air;
  std::string ssid;
  uint8_t bssid[6];
  int channel_;
  int signal;
  uint16_t rate = 540;          // 100 kbit/s units, told to the receiver
  security sec;
  uint16_t beacon_interval = 100;
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
  std::vector<uint8_t> ext_rates = {0x30, 0x48, 0x60, 0x6c};
  uint64_t timestamp = 0;
  // Refusals for tests: the status answered to authentication and
  // association requests (0 accepts).
  uint16_t auth_status = 0, assoc_status = 0;
  // The next deauth_auths authentication and deauth_assocs association
  // requests are answered with a deauthentication (a disassociation when
  // answer_with_disassoc), reason 1, as access points turn away a station
  // they will not take.
  int deauth_auths = 0, deauth_assocs = 0;
  bool answer_with_disassoc = false;
  // Shared-key authentication: open system is refused (status 13), a
  // shared-key request gets a challenge, and the station's answer must come
  // back protected under the authenticator's key (its unprotect) holding the
  // same challenge (else status 15).
  bool shared_key_only = false;
  // Challenges go out as a repeat would: Retry set, a duration of the
  // access point's own. The sequence control of the latest one.
  bool challenge_as_retry = false;
  uint16_t challenge_seqctl = 0;
  int challenges_passed = 0, challenges_failed = 0;
  // The body of the RSN element of a WPA2 network's beacons; empty: one
  // CCMP pairwise suite and the key management of `sec`.
  std::vector<uint8_t> rsn;
  // The ERP information element's value in beacons (bit 1: stations must
  // use protection); none when negative.
  int erp = -1;

  struct station {
    bool authenticated = false;
    bool associated = false;
    uint16_t aid = 0;
    wframe assoc_ies;   // the elements of its last association request
    wframe challenge;   // the shared-key challenge it was sent
  };
  std::map<std::vector<uint8_t>, station> stations;
  // Ethernet frames leaving for the wired side.
  std::vector<wframe> wired_out;
  fake_ap_authenticator* authenticator = nullptr;
  int probes_answered = 0, auths = 0, assocs = 0, data_in = 0, deauths_heard = 0;
  int undecryptable = 0, clear_refused = 0;
  uint16_t seq = 0;

 private:
  wframe header(uint16_t fc, const uint8_t a1[6], const uint8_t a2[6], const uint8_t a3[6]);
  wframe beacon_body(uint16_t fc, const uint8_t dst[6]);
  void on_probe(const wframe& f);
  void on_auth(const wframe& f);
  void on_challenge_answer(const wframe& f);
  void turn_away(const uint8_t sta[6]);
  void on_assoc(const wframe& f);
  void on_data(const wframe& f);
};

}  // namespace zuvo_test
