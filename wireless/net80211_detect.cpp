// Security of a network from its beacon: the RSN or WPA element's pairwise
// cipher and key-management suites, the first one the stack implements
// winning, or the privacy bit alone for networks without either element.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "wireless/net80211.h"

namespace zuvo {

namespace {

struct suite_row {
  uint32_t value;
  uint8_t type;
};

constexpr suite_row cipher_map[] = {{NET80211_CRYPT_WEP, 1}, {NET80211_CRYPT_WEP, 5},
                                    {NET80211_CRYPT_TKIP, 2}, {NET80211_CRYPT_CCMP, 4}};
constexpr suite_row akm_map[] = {{NET80211_SECPROT_EAP, 1}, {NET80211_SECPROT_PSK, 2}};
constexpr uint8_t wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};

bool cipher_implemented(uint32_t v) {
  for_each_table_entry(c, net80211_crypto_table) {
    if (c->algorithm == v) return true;
  }
  return false;
}

bool handshake_implemented(uint32_t v) {
  for_each_table_entry(h, net80211_handshakers) {
    if (h->type == v) return true;
  }
  return false;
}

// Chooses from the suite list at *pos; false when the list is empty or
// does not fit before `end`.
template <size_t N>
bool choose(const uint8_t** pos, const uint8_t* end, const suite_row (&map)[N],
            uint32_t terminator, bool (*implemented)(uint32_t), uint32_t* out) {
  const uint8_t* p = *pos;
  if (end - p < 2) return false;
  unsigned count = load_le16(p);
  p += 2;
  if (count == 0 || static_cast<size_t>(end - p) < 4 * static_cast<size_t>(count)) return false;
  uint32_t first = terminator, chosen = 0;
  bool found = false;
  for (unsigned i = 0; i < count; i++) {
    uint32_t value = terminator;
    for (const auto& row : map) {
      if (row.type == p[4 * i + 3]) {
        value = row.value;
        break;
      }
    }
    if (i == 0) first = value;
    if (!found && value != terminator && implemented(value)) {
      chosen = value;
      found = true;
    }
  }
  *out = found ? chosen : first;
  *pos = p + 4 * count;
  return true;
}

}  // namespace

int net80211_security_detect(io_buffer* beacon, uint32_t* security, uint32_t* cipher) {
  *security = NET80211_SECPROT_UNKNOWN;
  *cipher = NET80211_CRYPT_UNKNOWN;
  const uint8_t* hdr = beacon->data;
  const uint8_t* end = beacon->tail;
  if (io_buffer_length(beacon) < 36) return error(ZEINVAL, MC_NET, NET80211_SECURITY_MODULE);
  const uint8_t* body = nullptr;
  const uint8_t* body_end = nullptr;
  bool is_rsn = false;
  for (const uint8_t* ie = hdr + 36; net80211_ie_in_bounds(ie, end); ie = net80211_next_ie(ie)) {
    const uint8_t* b = ie + 2;
    const uint8_t* e = net80211_next_ie(ie);
    if (ie[0] == IEEE80211_IE_RSN && ie[1] >= 2 && load_le16(b) == 1) {
      body = b;
      body_end = e;
      is_rsn = true;
      break;
    }
    if (ie[0] == IEEE80211_IE_VENDOR && ie[1] >= 6 && memcmp(b, wpa_oui_type, 4) == 0 &&
        load_le16(b + 4) == 1) {
      body = b + 4;
      body_end = e;
      break;
    }
  }
  if (!body) {
    *security = NET80211_SECPROT_NONE;
    *cipher = load_le16(hdr + 34) & IEEE80211_CAPAB_PRIVACY ? NET80211_CRYPT_WEP : NET80211_CRYPT_NONE;
    return 0;
  }
  uint32_t sec = NET80211_SECPROT_EAP;
  uint32_t ciph = is_rsn ? NET80211_CRYPT_CCMP : NET80211_CRYPT_TKIP;
  const uint8_t* p = body + 6;   // version and group cipher
  int rc = error(ZEINVAL, MC_NET, NET80211_SECURITY_MODULE);
  if (p < body_end) {
    if (!choose(&p, body_end, cipher_map, NET80211_CRYPT_UNKNOWN, cipher_implemented, &ciph))
      return rc;
    if (p < body_end &&
        !choose(&p, body_end, akm_map, NET80211_SECPROT_UNKNOWN, handshake_implemented, &sec))
      return rc;
  }
  *security = sec;
  *cipher = ciph;
  return 0;
}

}  // namespace zuvo
