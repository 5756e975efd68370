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

extern const net80211_key_handshake trivial_handshake;

}  // namespace zuvo
