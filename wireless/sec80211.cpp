/*
 * Puts keyed frame ciphers into a device's slots and supplies the handshake for networks whose key
 * comes straight from the settings. The handshake's init and key change both fetch the key into a
 * stack buffer, act on it and wipe it before returning. Installation looks the algorithm up in the
 * cipher table, copies its record to the heap with private state behind it, and lets the copy's
 * own init take the key.
 */
#include "wireless/sec80211.h"

#include "core/crypto/crypto_util.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings_table.h"
#include "core/table_order.h"
#include "wireless/wep.h"

namespace zuvo {

namespace {

constexpr int32_t SEC_ENOMEM = error(ZENOMEM, MC_NET, NET80211_SECURITY_MODULE);
constexpr int32_t WEP_EACCES_NOKEY = error(ZEACCES, MC_NET, WEP_MODULE, 1);
constexpr int32_t WEP_EINVAL_KEYLEN = error(ZEINVAL, MC_NET, WEP_MODULE, 2);
constexpr int32_t WEP_EINVAL_REKEY = error(ZEINVAL, MC_NET, WEP_MODULE, 3);

// Reads the "key" setting as raw bytes; its length, clipped to the buffer.
int fetch_key(net80211_device* dev, uint8_t* key, size_t size) {
  int len = setting_fetch_raw(&dev->netdev->settings.block, &key_setting, key, size);
  // A failed fetch looks like an empty key, which the callers treat as no key set.
  if (len < 0) return 0;
  return static_cast<size_t>(len) > size ? static_cast<int>(size) : len;
}

int trivial_init(net80211_device* dev) {
  if (dev->associating && dev->associating->crypto == NET80211_CRYPT_NONE) return 0;
  uint8_t key[WEP_MAX_KEY];
  int len = fetch_key(dev, key, sizeof(key));
  int rc;
  if (len == 0) {
    rc = WEP_EACCES_NOKEY;
  } else if (len == 5 || len == 13 || len == 16) {
    rc = net80211_security_install(&dev->crypto, NET80211_CRYPT_WEP, key, len, nullptr);
    // A positive result from the cipher's init counts as success here.
    if (rc > 0) rc = 0;
  } else {
    rc = WEP_EINVAL_KEYLEN;
  }
  crypto_wipe(key, sizeof(key));
  return rc;
}

int trivial_change_key(net80211_device* dev) {
  uint8_t key[WEP_MAX_KEY];
  int len = fetch_key(dev, key, sizeof(key));
  // Installed instances are copies of a table record, so WEP is recognised by its init pointer.
  // With WEP in place a key is required and reloads the same instance; without it a key is an
  // error and no key returns 0.
  bool have_wep = dev->crypto && dev->crypto->init == wep_cipher.init;
  int rc;
  if (have_wep)
    rc = len > 0 ? dev->crypto->init(dev->crypto, key, len, nullptr) : WEP_EINVAL_REKEY;
  else
    rc = len > 0 ? WEP_EINVAL_REKEY : 0;
  crypto_wipe(key, sizeof(key));
  return rc;
}

}  // namespace

void net80211_security_free(net80211_crypto* crypto) {
  if (!crypto) return;
  // The private state lies in the same allocation, and priv_len must be read before the wipe
  // clears it.
  crypto_wipe(crypto, sizeof(*crypto) + crypto->priv_len);
  heap_free(crypto);
}

int net80211_security_install(net80211_crypto** slot, uint32_t cipher, const void* key, int keylen,
                              const void* rsc) {
  net80211_security_free(*slot);
  *slot = nullptr;
  if (cipher == NET80211_CRYPT_NONE) return 0;
  const net80211_frame_cipher* record = nullptr;
  for_each_table_entry(c, net80211_crypto_table) {
    if (c->algorithm == cipher) {
      record = c;
      break;
    }
  }
  if (!record) return error(ZENOTSUP, MC_NET, NET80211_SECURITY_MODULE, 16 + cipher);
  auto* inst = static_cast<net80211_crypto*>(heap_zalloc(sizeof(*record) + record->priv_len));
  if (!inst) return SEC_ENOMEM;
  memcpy(inst, record, sizeof(*record));
  // The copied priv pointer belongs to the shared record; it must point at this instance's own
  // area before init writes through it.
  inst->priv = reinterpret_cast<uint8_t*>(inst) + sizeof(*record);
  *slot = inst;
  return inst->init(inst, key, keylen, rsc);
}

const net80211_key_handshake trivial_handshake = {
    .type = NET80211_SECPROT_NONE,
    .init = trivial_init,
    .start = nullptr,
    .step = nullptr,
    .change_key = trivial_change_key,
    .stop = nullptr,
    .priv_len = 0,
    .started = 0,
    .priv = nullptr,
};
ZT_ENTRY(net80211_handshakers, ZT_HANDSHAKE_80211_TRIVIAL, trivial_handshake);

}  // namespace zuvo
