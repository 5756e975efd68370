// Security of a network from its beacon: the RSN or WPA element's pairwise
// cipher and key-management suites, the first one the stack implements
// winning, or the privacy bit alone for networks without either element.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "wireless/sec80211.h"

namespace zuvo {

namespace {

// Works out which key handshake and cipher a network wants from its beacon or probe response.
// Detection finds the RSN or WPA element, then reads its pairwise cipher list and its
// key-management list in that order, each read moving a shared position forward. Two small tables
// translate between suite type bytes and the stack's own numbers, in both directions. The linker
// tables of ciphers and handshakes decide which suites count as implemented.
struct suite_row {
  uint32_t value;
  uint8_t type;
};

// WEP has two rows, so types 1 and 5 both read as WEP, while building a selector for WEP takes the
// first row, type 1.
constexpr suite_row cipher_map[] = {{NET80211_CRYPT_WEP, 1}, {NET80211_CRYPT_WEP, 5},
                                    {NET80211_CRYPT_TKIP, 2}, {NET80211_CRYPT_CCMP, 4}};
constexpr suite_row akm_map[] = {{NET80211_SECPROT_EAP, 1}, {NET80211_SECPROT_PSK, 2}};
constexpr uint8_t wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};
constexpr uint8_t rsn_oui[3] = {0x00, 0x0f, 0xac};
constexpr uint8_t wpa_oui[3] = {0x00, 0x50, 0xf2};

// A selector: the OUI then the type byte, as they lie in memory.
template <size_t N>
uint32_t selector_of(uint32_t value, bool is_rsn, const suite_row (&map)[N]) {
  for (const auto& row : map) {
    if (row.value != value) continue;
    uint8_t sel[4];
    memcpy(sel, is_rsn ? rsn_oui : wpa_oui, 3);
    sel[3] = row.type;
    // Copied bytewise so that storing the value writes the selector in wire order on any host:
    // CCMP under RSN is 00 0f ac 04. Zero means no row matched.
    uint32_t v;
    memcpy(&v, sel, 4);
    return v;
  }
  return 0;
}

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
  // An entry takes four bytes, so a count of 2 needs 8 more bytes; comparing sizes avoids forming
  // a pointer past the end.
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
    // The earliest implemented suite wins. With TKIP then CCMP listed and only CCMP linked in,
    // CCMP is chosen; with neither, TKIP is reported as the first listed, so the caller learns
    // what the network wants.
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

const uint8_t* net80211_security_find_rsn_ie(const uint8_t* ie, const uint8_t* end, bool* is_rsn,
                                             const uint8_t** element_end) {
  // Elements with a version other than 1 are passed over. Both returns point at the version field,
  // which for WPA follows the four OUI and type bytes, so one parser serves both layouts.
  for (; net80211_ie_in_bounds(ie, end); ie = net80211_next_ie(ie)) {
    const uint8_t* b = ie + 2;
    if (ie[0] == IEEE80211_IE_RSN && ie[1] >= 2 && load_le16(b) == 1) {
      *is_rsn = true;
      *element_end = net80211_next_ie(ie);
      return b;
    }
    if (ie[0] == IEEE80211_IE_VENDOR && ie[1] >= 6 && memcmp(b, wpa_oui_type, 4) == 0 &&
        load_le16(b + 4) == 1) {
      *is_rsn = false;
      *element_end = net80211_next_ie(ie);
      return b + 4;
    }
  }
  return nullptr;
}

uint32_t net80211_security_cipher_selector(uint32_t cipher, bool is_rsn) {
  return selector_of(cipher, is_rsn, cipher_map);
}

uint32_t net80211_security_akm_selector(uint32_t security, bool is_rsn) {
  return selector_of(security, is_rsn, akm_map);
}

uint32_t net80211_security_cipher_of_selector(uint32_t selector) {
  uint8_t sel[4];
  memcpy(sel, &selector, 4);
  for (const auto& row : cipher_map) {
    if (row.type == sel[3]) return row.value;
  }
  return NET80211_CRYPT_UNKNOWN;
}

int net80211_security_detect(io_buffer* beacon, uint32_t* security, uint32_t* cipher) {
  *security = NET80211_SECPROT_UNKNOWN;
  *cipher = NET80211_CRYPT_UNKNOWN;
  const uint8_t* hdr = beacon->data;
  const uint8_t* end = beacon->tail;
  // The 24-byte header is followed by 12 fixed bytes, timestamp, interval and capabilities, with
  // the capabilities at offset 34.
  if (io_buffer_length(beacon) < 36) return error(ZEINVAL, MC_NET, NET80211_SECURITY_MODULE);
  bool is_rsn = false;
  const uint8_t* body_end = nullptr;
  const uint8_t* body = net80211_security_find_rsn_ie(hdr + 36, end, &is_rsn, &body_end);
  if (!body) {
    *security = NET80211_SECPROT_NONE;
    *cipher = load_le16(hdr + 34) & IEEE80211_CAPAB_PRIVACY ? NET80211_CRYPT_WEP : NET80211_CRYPT_NONE;
    return 0;
  }
  // These defaults stand when the element ends before a list: an RSN element holding just its
  // version gives EAP with CCMP. A list that is present but malformed is an error, and both
  // outputs stay unknown.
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
