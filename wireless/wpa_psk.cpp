// The pre-shared-key handshake of WPA and WPA2: the "key" setting is a
// passphrase that PBKDF2 turns, with the SSID as salt, into the pairwise
// master key of the EAPOL-Key handshakes.
#include "core/crypto/crypto_util.h"
#include "core/crypto/prf.h"
#include "core/lib/string.h"
#include "core/settings/settings_table.h"
#include "core/table_order.h"
#include "wireless/wpa.h"

namespace zuvo {

namespace {

constexpr int32_t PSK_EACCES_NOKEY = error(ZEACCES, MC_NET, WPA_PSK_MODULE);
constexpr size_t PASSPHRASE_MAX = 64;
constexpr uint32_t PSK_ITERATIONS = 4096;

wpa_context* context(net80211_device* dev) {
  return static_cast<wpa_context*>(dev->handshaker->priv);
}

int psk_init(net80211_device* dev) { return wpa_make_rsn_ie(dev, &dev->rsn_ie); }

int psk_start(net80211_device* dev) {
  char pass[PASSPHRASE_MAX + 1];
  setting_fetch_string(&dev->netdev->settings.block, &key_setting, pass, sizeof(pass));
  size_t len = strlen(pass);
  if (len == 0) {
    net80211_deauthenticate(dev, PSK_EACCES_NOKEY);
    return PSK_EACCES_NOKEY;
  }
  uint8_t pmk[WPA_PMK_LEN];
  pbkdf2_hmac_sha1(pass, len, dev->essid, strlen(dev->essid), PSK_ITERATIONS, pmk, sizeof(pmk));
  crypto_wipe(pass, sizeof(pass));
  wpa_context* ctx = context(dev);
  int rc = wpa_begin_handshake(dev, ctx, pmk, sizeof(pmk));
  crypto_wipe(pmk, sizeof(pmk));
  // A context that did not start is never ended: wipe its copy here.
  if (rc < 0) crypto_wipe(ctx, sizeof(*ctx));
  return rc;
}

int psk_step(net80211_device* dev) { return context(dev)->state == WPA_STATE_SUCCESS ? 1 : 0; }

// A new passphrase is used at the next association.
int psk_change_key(net80211_device*) { return 0; }

void psk_stop(net80211_device* dev) { wpa_end_handshake(dev); }

}  // namespace

const net80211_key_handshake psk_handshake = {
    .type = NET80211_SECPROT_PSK,
    .init = psk_init,
    .start = psk_start,
    .step = psk_step,
    .change_key = psk_change_key,
    .stop = psk_stop,
    .priv_len = sizeof(wpa_context),
    .started = 0,
    .priv = nullptr,
};
ZT_ENTRY(net80211_handshakers, ZT_HANDSHAKE_80211_PSK, psk_handshake);

}  // namespace zuvo
