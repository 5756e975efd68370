// TKIP: the WPA frame cipher (two-phase key mixing, ARC4, Michael MIC and
// CRC-32 ICV) and its EAPOL-Key routines (ARC4 key data, HMAC-MD5 MIC).
#pragma once

#include "wireless/net80211.h"

namespace zuvo {

constexpr uint32_t TKIP_MODULE = 0x28;
constexpr size_t TKIP_HEADER_LEN = 8;
constexpr size_t TKIP_MIC_LEN = 8;
constexpr size_t TKIP_ICV_LEN = 4;

struct tkip_direction {
  uint32_t iv32;      // high 32 bits of the 48-bit sequence counter
  uint16_t iv16;      // low 16 bits
  uint8_t ta[6];      // transmitter the cached phase-1 key was made for
  uint16_t ttak_valid;
  uint16_t ttak[5];   // phase-1 output
};

struct tkip_state {
  uint8_t tk[16];
  uint8_t rx_mic_key[8];
  uint8_t tx_mic_key[8];
  tkip_direction tx;
  tkip_direction rx;
};
static_assert(sizeof(tkip_state) == 80);

extern const net80211_frame_cipher tkip_cipher;

// Phase 1: TTAK from the temporal key, transmitter address and IV32.
void tkip_mix_phase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32, uint16_t* ttak);
// Phase 2: the 16-byte per-frame ARC4 key from TTAK, the key and IV16.
void tkip_mix_phase2(const uint16_t* ttak, const uint8_t* tk, uint16_t iv16, uint8_t* rc4key);
// Michael over a 16-byte pseudo-header (DA, SA, priority, three zeros)
// followed by the data; either part may be empty (hdr null).
void tkip_michael(const uint8_t* key, const uint8_t* hdr, const uint8_t* data, size_t length,
                  uint8_t* mic);

// Decrypts descriptor-version-1 key data in place: ARC4 keyed with the
// 16-byte IV then the 16-byte KEK, 256 key-stream bytes discarded. 0.
int tkip_key_data_decrypt(const void* kek, const void* iv, void* data, int* length);
// HMAC-MD5 under the 16-byte KCK.
void tkip_key_frame_mic(const void* kck, const void* message, size_t length, void* mic);

}  // namespace zuvo
