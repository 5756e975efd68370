// WEP: the ARC4 frame cipher with a 24-bit IV and a CRC-32 ICV, key id 0.
#pragma once

#include "core/crypto/arc4.h"
#include "wireless/net80211.h"

namespace zuvo {

constexpr uint32_t WEP_MODULE = 0x24;
constexpr size_t WEP_IV_LEN = 4;   // 3 IV bytes and the key-id byte
constexpr size_t WEP_ICV_LEN = 4;
constexpr size_t WEP_MAX_KEY = 16;

struct wep_state {
  uint8_t key[3 + WEP_MAX_KEY];  // IV bytes, then the secret key
  uint32_t keylen;               // secret key bytes after the IV
  arc4_context arc4;
};
static_assert(sizeof(wep_state) == 288);

extern const net80211_frame_cipher wep_cipher;

}  // namespace zuvo
