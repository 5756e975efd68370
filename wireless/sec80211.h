// Installing frame-cipher instances on an 802.11 device, and the trivial
// key handshake of open and WEP networks.
#pragma once

#include "wireless/net80211.h"

namespace zuvo {

// Replaces the instance in `slot` (a device's crypto or gcrypto) by a new
// one of `cipher`, keyed with `key` and the receive sequence counter
// (null: none). Cipher none empties the slot and returns 0; a cipher no
// record implements: ENOTSUP, the slot stays empty. Else the cipher's init.
int net80211_security_install(net80211_crypto** slot, uint32_t cipher, const void* key, int keylen,
                              const void* rsc);

// Wipes and frees an installed instance (null is allowed).
void net80211_security_free(net80211_crypto* crypto);

// The version field of the first RSN (is_rsn true) or WPA element of
// version 1 among the elements from `ie` to `end`, or null; element_end
// receives the end of that element. Elements running past `end` end the walk.
const uint8_t* net80211_security_find_rsn_ie(const uint8_t* ie, const uint8_t* end, bool* is_rsn,
                                             const uint8_t** element_end);
// Suite selectors (OUI then type byte, as they lie in memory) of a cipher or
// key-management type for an RSN or WPA element; 0 when the type has none.
uint32_t net80211_security_cipher_selector(uint32_t cipher, bool is_rsn);
uint32_t net80211_security_akm_selector(uint32_t security, bool is_rsn);
// The cipher type of a suite selector, by its type byte alone; unknown: 4.
uint32_t net80211_security_cipher_of_selector(uint32_t selector);

extern const net80211_key_handshake trivial_handshake;

}  // namespace zuvo
