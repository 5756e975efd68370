// CCMP: the AES-CCM frame cipher of WPA2 and its EAPOL-Key routines
// (key data unwrap and the HMAC-SHA1 key-frame MIC).
#pragma once

#include "core/crypto/aes.h"
#include "wireless/net80211.h"

namespace zuvo {

constexpr uint32_t CCMP_MODULE = 0x29;
constexpr size_t CCMP_HEADER_LEN = 8;
constexpr size_t CCMP_MIC_LEN = 8;

struct ccmp_state {
  aes_context aes;
  uint64_t tx_pn;  // last packet number sent
  uint64_t rx_pn;  // last packet number accepted
};
static_assert(sizeof(ccmp_state) == 504);

extern const net80211_frame_cipher ccmp_cipher;

// Unwraps descriptor-version-2 key data in place; the length shrinks by 8.
// The IV is unused. EINVAL for a length not a multiple of 8 or an
// integrity failure.
int ccmp_key_data_decrypt(const void* kek, const void* iv, void* data, int* length);
// First 16 bytes of HMAC-SHA1 under the 16-byte KCK.
void ccmp_key_frame_mic(const void* kck, const void* message, size_t length, void* mic);

}  // namespace zuvo
