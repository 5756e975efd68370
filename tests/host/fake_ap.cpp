// The fake access point: frame formats of IEEE 802.11 (clause 9), with
// byte helpers of its own.
#include "tests/host/fake_ap.h"

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {

void put16(wframe& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v));
  f.push_back(static_cast<uint8_t>(v >> 8));
}
void put_addr(wframe& f, const uint8_t a[6]) { f.insert(f.end(), a, a + 6); }
// Reads low byte first without a bounds check; callers test the frame size beforehand.
uint16_t get16(const wframe& f, size_t off) {
  return static_cast<uint16_t>(f[off] | f[off + 1] << 8);
}
void put_ie(wframe& f, uint8_t id, const std::vector<uint8_t>& body) {
  f.push_back(id);
  // The length field is one byte, so a body may hold at most 255 bytes.
  f.push_back(static_cast<uint8_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
}
std::vector<uint8_t> key_of(const uint8_t* a) { return std::vector<uint8_t>(a, a + 6); }

const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Frame-control words (type in bits 2-3, subtype in bits 4-7).
constexpr uint16_t FC_ASSOC_REQ = 0x0000, FC_ASSOC_RESP = 0x0010, FC_PROBE_REQ = 0x0040,
                   FC_PROBE_RESP = 0x0050, FC_BEACON = 0x0080, FC_DISASSOC = 0x00a0,
                   FC_AUTH = 0x00b0, FC_DEAUTH = 0x00c0, FC_DATA = 0x0008;
constexpr uint16_t TO_DS = 0x0100, FROM_DS = 0x0200, RETRY = 0x0800, PROTECTED = 0x4000;

}  // namespace

fake_ap::fake_ap(fake_air* a, const std::string& s, const uint8_t b[6], int ch, int sig,
                 security se)
    : air(a), ssid(s), channel_(ch), signal(sig), sec(se) {
  memcpy(bssid, b, 6);
  // The air keeps a plain pointer to this object. The destructor removes it again, so the air must
  // outlive the access point.
  air->aps.push_back(this);
}

fake_ap::~fake_ap() {
  air->aps.erase(std::remove(air->aps.begin(), air->aps.end(), this), air->aps.end());
}

// Builds the 24-byte header that the receive side's fixed offsets mirror: address 1 at 4, address
// 2 at 10, address 3 at 16, sequence control at 22.
wframe fake_ap::header(uint16_t fc, const uint8_t a1[6], const uint8_t a2[6], const uint8_t a3[6]) {
  wframe f;
  put16(f, fc);
  put16(f, 0);
  put_addr(f, a1);
  put_addr(f, a2);
  put_addr(f, a3);
  // The sequence number sits above a 4-bit fragment number of 0. The first frame carries 0x0010,
  // and the cast to 16 bits wraps the number after 4095.
  put16(f, static_cast<uint16_t>(++seq << 4));
  return f;
}

// Beacons and probe responses share this body. Elements are appended in ascending id order (0, 1,
// 3, 42, 48, 50, 221), so a new one belongs at its place in that order.
wframe fake_ap::beacon_body(uint16_t fc, const uint8_t dst[6]) {
  wframe f = header(fc, dst, bssid, bssid);
  // Time advances by one interval per frame built, 100 * 1024 = 102400 microseconds by default,
  // and not with any real clock.
  timestamp += beacon_interval * 1024;
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  put16(f, beacon_interval);
  uint16_t capab = 0x0001 | 0x0020 | 0x0400;   // ESS, short preamble, short slot
  if (sec != OPEN) capab |= 0x0010;            // privacy
  put16(f, capab);
  put_ie(f, 0, std::vector<uint8_t>(ssid.begin(), ssid.end()));
  put_ie(f, 1, rates);
  put_ie(f, 3, {static_cast<uint8_t>(channel_)});
  if (erp >= 0) put_ie(f, 42, {static_cast<uint8_t>(erp)});
  // RSN: version 1, group cipher, one pairwise cipher, one AKM.
  if (sec == WPA2_PSK_CCMP || sec == WPA2_EAP) {
    uint8_t akm = sec == WPA2_EAP ? 1 : 2;
    if (!rsn.empty()) {
      put_ie(f, 48, rsn);
    } else {
      // fake_ap_psk::element() repeats these 20 bytes in message 3 of the handshake, so the two
      // copies have to change together.
      put_ie(f, 48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac,
                     akm, 0, 0});
    }
  }
  put_ie(f, 50, ext_rates);
  if (sec == WPA_PSK_TKIP) {
    // This is the WPA element body, 22 bytes long; fake_ap_psk::element() carries the same bytes
    // after its id and length.
    put_ie(f, 221, {0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1,
                    0, 0x00, 0x50, 0xf2, 2});
  }
  return f;
}

void fake_ap::beacon() { send_raw(beacon_body(FC_BEACON, bcast)); }

void fake_ap::hear(const wframe& f) {
  if (f.size() < 24) return;
  uint16_t fc = get16(f, 0);
  // Keeps type and subtype and drops flags such as Retry and Protected: 0x40b0 becomes 0x00b0 and
  // still reaches on_auth(). QoS data (0x0088) matches no case and is ignored.
  uint16_t kind = fc & 0x00fc;
  // Management frames addressed to us or to everybody.
  if (kind == FC_PROBE_REQ) return on_probe(f);
  // Probe requests were taken out above because they may go to the broadcast address, which this
  // comparison would reject.
  if (memcmp(&f[4], bssid, 6) != 0) return;
  switch (kind) {
    case FC_AUTH: return on_auth(f);
    case FC_ASSOC_REQ: return on_assoc(f);
    case FC_DEAUTH:
    case FC_DISASSOC: {
      deauths_heard++;
      auto it = stations.find(key_of(&f[10]));
      if (it != stations.end()) {
        it->second.associated = false;
        // Disassociation leaves the station authenticated, so it can associate again without a new
        // authentication exchange.
        if (kind == FC_DEAUTH) it->second.authenticated = false;
      }
      return;
    }
    case FC_DATA: return on_data(f);
    default: return;
  }
}

void fake_ap::on_probe(const wframe& f) {
  // Answer a wildcard probe or one naming our SSID.
  size_t off = 24;
  // The SSID must be the first element. The tests run left to right, so its length byte is read
  // after the size is known to cover it.
  if (f.size() < off + 2 || f[off] != 0 || f.size() < off + 2 + f[off + 1]) return;
  std::string want(f.begin() + off + 2, f.begin() + off + 2 + f[off + 1]);
  if (!want.empty() && want != ssid) return;
  probes_answered++;
  send_raw(beacon_body(FC_PROBE_RESP, &f[10]));
}

void fake_ap::turn_away(const uint8_t sta[6]) {
  station& st = stations[key_of(sta)];
  st.associated = false;
  // After a disassociation the station may go straight back to association; after a
  // deauthentication it has to authenticate again.
  if (!answer_with_disassoc) st.authenticated = false;
  send_deauth(sta, 1, answer_with_disassoc);
}

void fake_ap::on_auth(const wframe& f) {
  if (f.size() < 30) return;
  // A protected body is still encrypted here, so it must branch off before the algorithm and
  // sequence fields are read.
  if (get16(f, 0) & PROTECTED) return on_challenge_answer(f);
  uint16_t alg = get16(f, 24), txn = get16(f, 26);
  if (txn != 1) return;
  auths++;
  if (deauth_auths > 0) {
    deauth_auths--;
    return turn_away(&f[10]);
  }
  uint16_t status = auth_status;
  bool shared = shared_key_only && alg == 1;
  // Open system (0) passes unless shared_key_only is set, and shared key (1) passes when it is
  // set. Other combinations get status 13, but an auth_status set by the test takes precedence.
  if (status == 0 && !shared && (alg != 0 || shared_key_only)) status = 13;   // algorithm unsupported
  wframe r = header(FC_AUTH, &f[10], bssid, bssid);
  put16(r, alg);
  put16(r, 2);
  put16(r, status);
  station& st = stations[key_of(&f[10])];
  if (status == 0 && shared) {
    // A challenge text of 128 bytes, different for every request.
    st.challenge.clear();
    // The generator is seeded from the sequence and request counters, so a repeated test run
    // produces the same challenges.
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(seq) << 16 ^ static_cast<uint32_t>(auths);
    for (int i = 0; i < 128; i++) {
      x = x * 1103515245u + 12345u;
      st.challenge.push_back(static_cast<uint8_t>(x >> 16));
    }
    put_ie(r, 16, st.challenge);
    if (challenge_as_retry) {
      r[1] |= RETRY >> 8;
      // Duration is little-endian: 0x013a = 314.
      r[2] = 0x3a, r[3] = 0x01;  // 314 us
    }
    challenge_seqctl = get16(r, 22);
  } else if (status == 0) {
    // A shared-key station is not marked here; on_challenge_answer() does that once the challenge
    // has come back intact.
    st.authenticated = true;
  }
  send_raw(r);
}

// Sequence 3 of shared-key authentication: the challenge, sent back under
// the network's WEP key.
void fake_ap::on_challenge_answer(const wframe& heard) {
  station& st = stations[key_of(&heard[10])];
  // unprotect() rewrites the frame in place, so it gets a copy and `heard` keeps its addresses for
  // the reply.
  wframe f = heard;
  // The decrypted body holds algorithm at 24, sequence at 26, status at 28, element id 16 at 30,
  // its length at 31 and the text at 32. The size tests precede the reads they cover, and an empty
  // stored challenge fails.
  bool ok = authenticator && authenticator->unprotect(*this, &heard[10], f) && f.size() >= 32 &&
            get16(f, 24) == 1 && get16(f, 26) == 3 && !st.challenge.empty() && f[30] == 16 &&
            f[31] == st.challenge.size() && f.size() >= 32 + st.challenge.size() &&
            std::equal(st.challenge.begin(), st.challenge.end(), f.begin() + 32);
  (ok ? challenges_passed : challenges_failed)++;
  // A challenge serves for one answer, right or wrong, so a repeated answer fails. A failure also
  // withdraws an earlier authentication.
  st.challenge.clear();
  st.authenticated = ok;
  wframe r = header(FC_AUTH, &heard[10], bssid, bssid);
  put16(r, 1);
  put16(r, 4);
  put16(r, ok ? 0 : 15);   // 15: challenge failure
  send_raw(r);
}

void fake_ap::on_assoc(const wframe& f) {
  // 24 header bytes plus capability and listen interval, two bytes each; the elements start at 28.
  if (f.size() < 28) return;
  assocs++;
  if (deauth_assocs > 0) {
    deauth_assocs--;
    return turn_away(&f[10]);
  }
  station& st = stations[key_of(&f[10])];
  uint16_t status = assoc_status;
  if (status == 0 && !st.authenticated) status = 1;
  wframe r = header(FC_ASSOC_RESP, &f[10], bssid, bssid);
  put16(r, 0x0001 | 0x0020 | 0x0400);
  put16(r, status);
  if (status == 0) {
    st.associated = true;
    // The map already contains this station, so the first one gets 1, sent below as 0xc001 with
    // the two top bits set.
    st.aid = static_cast<uint16_t>(stations.size());
    // fake_ap_psk compares these elements with the one in message 2 of the handshake.
    st.assoc_ies.assign(f.begin() + 28, f.end());
  }
  put16(r, static_cast<uint16_t>(0xc000 | st.aid));
  put_ie(r, 1, rates);
  put_ie(r, 50, ext_rates);
  send_raw(r);
  // The authenticator may send its first handshake frame at once, so the association response has
  // to go out before this call.
  if (status == 0 && authenticator) authenticator->associated(*this, &f[10]);
}

void fake_ap::on_data(const wframe& heard) {
  uint16_t fc = get16(heard, 0);
  if ((fc & (TO_DS | FROM_DS)) != TO_DS || heard.size() < 24) return;
  auto it = stations.find(key_of(&heard[10]));
  if (it == stations.end() || !it->second.associated) {
    // Class 3 frame from a station that is not associated: tell it so.
    send_deauth(&heard[10], 7);
    return;
  }
  // Decryption works on a copy, and the lines below parse `f`. A protected frame with no
  // authenticator counts as undecryptable.
  wframe f = heard;
  bool was_protected = fc & PROTECTED;
  if (was_protected && (!authenticator || !authenticator->unprotect(*this, &heard[10], f))) {
    undecryptable++;
    return;
  }
  if (f.size() < 32) return;
  static const uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0, 0, 0};
  if (memcmp(&f[24], snap, 6) != 0) return;
  uint16_t proto = static_cast<uint16_t>(f[30] << 8 | f[31]);
  // EAPOL is passed on before the ready() test, because the handshake that makes a station ready
  // travels in these frames.
  if (proto == 0x888e) {
    if (authenticator) authenticator->eapol(*this, &f[10], wframe(f.begin() + 32, f.end()));
    return;
  }
  if (authenticator && !authenticator->ready(&f[10])) return;
  // Clear data is refused after ready() has passed; before that, data is dropped without being
  // counted.
  if (authenticator && authenticator->needs_protection() && !was_protected) {
    clear_refused++;
    return;
  }
  data_in++;
  // Ethernet II: destination (address 3), source (address 2), type.
  wframe eth;
  put_addr(eth, &f[16]);
  put_addr(eth, &f[10]);
  // Copying from offset 30 keeps the SNAP header's protocol field, which becomes the Ethernet
  // type, followed by the payload.
  eth.insert(eth.end(), f.begin() + 30, f.end());
  wired_out.push_back(eth);
}

void fake_ap::send_data(const uint8_t dst[6], const uint8_t src[6], uint16_t proto,
                        const wframe& payload) {
  // In a From-DS frame address 1 is the destination, address 2 the BSSID and address 3 the
  // original source.
  wframe f = header(FC_DATA | FROM_DS, dst, bssid, src);
  f.insert(f.end(), {0xaa, 0xaa, 0x03, 0, 0, 0});
  f.push_back(static_cast<uint8_t>(proto >> 8));
  f.push_back(static_cast<uint8_t>(proto));
  f.insert(f.end(), payload.begin(), payload.end());
  // The result is ignored on purpose: false leaves the frame clear, which is how the first
  // handshake messages go out before keys exist.
  if (authenticator) authenticator->protect(*this, dst, f);
  send_raw(f);
}

void fake_ap::wired_in(const wframe& eth) {
  if (eth.size() < 14) return;
  const uint8_t* dst = eth.data();
  // The lowest bit of the first byte marks broadcast and multicast, so these skip the association
  // check that a single station needs.
  bool group = dst[0] & 1;
  if (!group) {
    auto it = stations.find(key_of(dst));
    if (it == stations.end() || !it->second.associated) return;
  }
  uint16_t proto = static_cast<uint16_t>(eth[12] << 8 | eth[13]);
  send_data(dst, eth.data() + 6, proto, wframe(eth.begin() + 14, eth.end()));
}

void fake_ap::send_deauth(const uint8_t sta[6], uint16_t reason, bool disassoc) {
  wframe f = header(disassoc ? FC_DISASSOC : FC_DEAUTH, sta, bssid, bssid);
  put16(f, reason);
  send_raw(f);
}

}  // namespace zuvo_test
