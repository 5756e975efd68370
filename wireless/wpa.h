// WPA and WPA2 key handshakes over EAPOL-Key, supplicant side: the 4-way
// handshake that derives the pairwise keys from a pairwise master key, the
// group-key handshake, and the station's own RSN or WPA element.
#pragma once

#include "core/list.h"
#include "wireless/net80211.h"

namespace zuvo {

constexpr uint32_t WPA_MODULE = 0x26;
constexpr uint32_t WPA_PSK_MODULE = 0x27;

enum : uint32_t {
  WPA_STATE_IDLE = 0,
  WPA_STATE_READY = 1,     // context started
  WPA_STATE_WORKING = 2,   // a handshake message was accepted
  WPA_STATE_SUCCESS = 3,   // pairwise keys installed
};

// Key information bits of an EAPOL-Key frame.
enum : uint16_t {
  EAPOL_KEY_INFO_VERSION = 0x0007,
  EAPOL_KEY_INFO_PAIRWISE = 0x0008,
  EAPOL_KEY_INFO_INSTALL = 0x0040,
  EAPOL_KEY_INFO_ACK = 0x0080,
  EAPOL_KEY_INFO_MIC = 0x0100,
  EAPOL_KEY_INFO_SECURE = 0x0200,
  EAPOL_KEY_INFO_ENCRYPTED = 0x1000,
};

// EAPOL-Key body layout (offsets from the descriptor type byte).
enum : size_t {
  EAPOL_KEY_TYPE = 0,
  EAPOL_KEY_INFO = 1,
  EAPOL_KEY_LENGTH = 3,
  EAPOL_KEY_REPLAY = 5,
  EAPOL_KEY_NONCE = 13,
  EAPOL_KEY_IV = 45,
  EAPOL_KEY_RSC = 61,
  EAPOL_KEY_MIC = 77,
  EAPOL_KEY_DATA_LENGTH = 93,
  EAPOL_KEY_BODY_LEN = 95,   // the key data follows
};
enum : uint8_t { EAPOL_KEY_DESC_RSN = 2, EAPOL_KEY_DESC_WPA = 254 };

constexpr size_t WPA_NONCE_LEN = 32;
constexpr size_t WPA_KCK_LEN = 16;
constexpr size_t WPA_KEK_LEN = 16;
constexpr size_t WPA_PTK_LEN = 64;   // KCK, KEK, TK (32)
constexpr size_t WPA_GTK_MAX = 32;
constexpr size_t WPA_PMK_LEN = 32;
constexpr size_t WPA_RSN_IE_LEN = 24;   // the station's own element

// Per-device handshake state, in the key handshake's private area.
struct wpa_context {
  net80211_device* dev;
  uint8_t pmk[WPA_PMK_LEN];
  uint32_t pmk_len;
  uint32_t state;
  uint64_t replay;          // last accepted replay counter; all ones: none yet
  uint32_t crypt;           // pairwise cipher type
  uint32_t gcrypt;          // group cipher type (unknown until message 3)
  uint8_t ptk[WPA_PTK_LEN];
  uint8_t gtk[WPA_GTK_MAX];
  uint8_t anonce[WPA_NONCE_LEN];
  uint8_t snonce[WPA_NONCE_LEN];
  uint32_t have_snonce;
  uint8_t* ap_rsn_ie;       // the access point's element, version field to end
  uint32_t ap_rsn_ie_len;
  uint32_t ap_rsn_is_rsn;
  list_links list;
};
static_assert(sizeof(wpa_context) == 264 || sizeof(void*) != 8);

// Builds the station's element for the network being joined into a new
// heap block. EINVAL without a network or without an RSN or WPA element in
// its beacon; ENOTSUP unless its group and pairwise ciphers are implemented.
int wpa_make_rsn_ie(net80211_device* dev, uint8_t** element);

// Starts a context for the network being joined. EINVAL without the
// station's element or a network, ENOENT when the beacon has no RSN or WPA
// element, ENOMEM.
int wpa_begin_handshake(net80211_device* dev, wpa_context* ctx, const void* pmk, size_t pmk_len);

// Ends every context of the device, wiping its keys.
void wpa_end_handshake(net80211_device* dev);

// The EAPOL-Key handler (packet type 3); always consumes the buffer.
int wpa_receive_key_frame(io_buffer* iobuf, net_device* netdev, const void* ll_source);

// The key handshake of WPA and WPA2 networks with a pre-shared key.
extern const net80211_key_handshake psk_handshake;

// Test support: forgets every context.
void wpa_reset_for_test();

}  // namespace zuvo
