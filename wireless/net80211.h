// 802.11 station stack: the per-device record kept in a net device's
// private area, the operations a wireless driver supplies, the hardware
// description it registers, the frame layout, and the hooks through which
// frame ciphers and key handshakes plug in.
#pragma once

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/process.h"
#include "core/settings/settings.h"
#include "core/tables.h"
#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

// Error modules of the stack (class MC_NET).
constexpr uint32_t NET80211_MODULE = 0x1f;
constexpr uint32_t NET80211_SECURITY_MODULE = 0x23;

constexpr int32_t NET80211_EDECRYPT = error(ZEINVAL, MC_NET, NET80211_MODULE, 6);

constexpr size_t IEEE80211_HDR_LEN = 24;
constexpr size_t IEEE80211_DATA_HDR_LEN = 32;   // header plus LLC/SNAP
constexpr size_t IEEE80211_MAX_FRAME_LEN = 2304;
constexpr size_t IEEE80211_MAX_SSID_LEN = 32;

// Frame control.
enum : uint16_t {
  IEEE80211_FC_VERSION = 0x0003,
  IEEE80211_FC_TYPE = 0x000c,
  IEEE80211_FC_SUBTYPE = 0x00f0,
  IEEE80211_FC_TODS = 0x0100,
  IEEE80211_FC_FROMDS = 0x0200,
  IEEE80211_FC_MORE_FRAG = 0x0400,
  IEEE80211_FC_RETRY = 0x0800,
  IEEE80211_FC_PWR_MGMT = 0x1000,
  IEEE80211_FC_MORE_DATA = 0x2000,
  IEEE80211_FC_PROTECTED = 0x4000,
  IEEE80211_FC_ORDER = 0x8000,

  IEEE80211_TYPE_MGMT = 0x0000,
  IEEE80211_TYPE_CTRL = 0x0004,
  IEEE80211_TYPE_DATA = 0x0008,

  IEEE80211_STYPE_ASSOC_REQ = 0x0000,
  IEEE80211_STYPE_ASSOC_RESP = 0x0010,
  IEEE80211_STYPE_REASSOC_RESP = 0x0030,
  IEEE80211_STYPE_PROBE_REQ = 0x0040,
  IEEE80211_STYPE_PROBE_RESP = 0x0050,
  IEEE80211_STYPE_BEACON = 0x0080,
  IEEE80211_STYPE_DISASSOC = 0x00a0,
  IEEE80211_STYPE_AUTH = 0x00b0,
  IEEE80211_STYPE_DEAUTH = 0x00c0,
  IEEE80211_STYPE_ACTION = 0x00d0,
  IEEE80211_STYPE_DATA = 0x0000,
};

// Capability bits of beacons and association frames.
enum : uint16_t {
  IEEE80211_CAPAB_ESS = 0x0001,
  IEEE80211_CAPAB_IBSS = 0x0002,
  IEEE80211_CAPAB_PRIVACY = 0x0010,
  IEEE80211_CAPAB_SHORT_PMBL = 0x0020,
  IEEE80211_CAPAB_SHORT_SLOT = 0x0400,
};

// Information element ids.
enum : uint8_t {
  IEEE80211_IE_SSID = 0,
  IEEE80211_IE_RATES = 1,
  IEEE80211_IE_DS_PARAM = 3,
  IEEE80211_IE_COUNTRY = 7,
  IEEE80211_IE_CHALLENGE = 16,
  IEEE80211_IE_ERP_INFO = 42,
  IEEE80211_IE_RSN = 48,
  IEEE80211_IE_EXT_RATES = 50,
  IEEE80211_IE_VENDOR = 221,
};

// Authentication algorithms.
enum : uint16_t { IEEE80211_AUTH_OPEN_SYSTEM = 0, IEEE80211_AUTH_SHARED_KEY = 1 };

// State word bits; the low eight bits hold the last status or reason code
// (bit 7 set: a reason code).
enum : uint16_t {
  NET80211_STATUS_MASK = 0x007f,
  NET80211_IS_REASON = 0x0080,
  NET80211_PROBED = 0x0100,
  NET80211_AUTHENTICATED = 0x0200,
  NET80211_ASSOCIATED = 0x0400,
  NET80211_CRYPTO_SYNCED = 0x0800,   // keys set
  NET80211_WORKING = 0x1000,
  NET80211_WAITING = 0x2000,
  NET80211_NO_ASSOC = 0x4000,        // no automatic association at open
  NET80211_AUTO_SSID = 0x8000,
};

// Bits of the `changed` argument of the driver's config operation.
enum : uint32_t {
  NET80211_CFG_CHANNEL = 1,
  NET80211_CFG_RATE = 2,
  NET80211_CFG_ASSOC = 4,
  NET80211_CFG_PHY_PARAMS = 8,
};

// Hardware description bits.
enum : uint32_t {
  NET80211_MODE_A = 1, NET80211_MODE_B = 2, NET80211_MODE_G = 4,
};
enum : uint32_t {
  NET80211_BAND_2GHZ = 0, NET80211_BAND_5GHZ = 1,   // band numbers
  NET80211_BAND_BIT_2GHZ = 1, NET80211_BAND_BIT_5GHZ = 2,
};
enum : uint32_t {
  NET80211_HW_RX_HAS_FCS = 2,
  NET80211_HW_NO_SHORT_PREAMBLE = 4,
  NET80211_HW_NO_SHORT_SLOT = 8,
};
enum : uint32_t {
  NET80211_SIGNAL_NONE = 0,
  NET80211_SIGNAL_ARBITRARY = 1,
  NET80211_SIGNAL_DB = 2,
  NET80211_SIGNAL_DBM = 3,
};
// phy_flags bits.
enum : uint32_t {
  NET80211_PHY_USE_PROTECTION = 2,
  NET80211_PHY_USE_SHORT_PREAMBLE = 4,
  NET80211_PHY_USE_SHORT_SLOT = 8,
};

constexpr unsigned NET80211_MAX_CHANNELS = 40;
constexpr unsigned NET80211_MAX_RATES = 16;
constexpr unsigned NET80211_NR_BANDS = 2;
constexpr unsigned NET80211_NR_FRAG_SLOTS = 3;
constexpr unsigned NET80211_MAX_FRAGS = 16;
constexpr unsigned NET80211_NR_RX_SEEN = 8;  // transmitters the duplicate filter remembers

struct net80211_channel {
  uint8_t band;
  uint8_t channel_nr;
  uint16_t center_freq;   // MHz
  uint16_t hw_value;
  uint8_t maxpower;       // 0 = no limit
  uint8_t spare;
};
static_assert(sizeof(net80211_channel) == 8);

struct net80211_hardware_info {
  uint8_t hwaddr[6];
  uint32_t modes;
  uint32_t bands;          // NET80211_BAND_BIT_*
  uint32_t flags;          // NET80211_HW_*
  uint32_t signal_type;
  uint32_t signal_max;
  net80211_channel channels[NET80211_MAX_CHANNELS];
  uint32_t nr_channels;    // 0 = no restriction
  uint16_t rates[NET80211_NR_BANDS][NET80211_MAX_RATES];   // 100 kbit/s
  uint32_t nr_rates[NET80211_NR_BANDS];
  uint32_t channel_change_time;   // microseconds
};

struct net80211_device;

struct net80211_device_operations {
  int (*open)(net80211_device* dev);
  void (*close)(net80211_device* dev);
  int (*transmit)(net80211_device* dev, io_buffer* iobuf);
  void (*poll)(net80211_device* dev);
  void (*irq)(net80211_device* dev, int enable);
  int (*config)(net80211_device* dev, int changed);
};

// ---- Security hooks ----------------------------------------------------

// Security (key handshake) types and cipher types.
enum : uint32_t {
  NET80211_SECPROT_NONE = 0,
  NET80211_SECPROT_PSK = 1,
  NET80211_SECPROT_EAP = 2,
  NET80211_SECPROT_UNKNOWN = 3,
};
enum : uint32_t {
  NET80211_CRYPT_NONE = 0,
  NET80211_CRYPT_WEP = 1,
  NET80211_CRYPT_TKIP = 2,
  NET80211_CRYPT_CCMP = 3,
  NET80211_CRYPT_UNKNOWN = 4,
};

// A frame cipher: a record of the frame-cipher table, and the head of every
// installed instance (the record copy followed by priv_len bytes of state).
struct net80211_frame_cipher {
  uint32_t algorithm;
  int (*init)(net80211_frame_cipher* crypto, const void* key, int keylen, const void* rsc);
  // Both return a new buffer (the input stays the caller's), or null.
  io_buffer* (*encrypt)(net80211_frame_cipher* crypto, io_buffer* iobuf);
  io_buffer* (*decrypt)(net80211_frame_cipher* crypto, io_buffer* iobuf);
  uint32_t priv_len;
  void* priv;
};
using net80211_crypto = net80211_frame_cipher;
ZT_DECLARE(const net80211_frame_cipher, net80211_crypto_table);

// A key handshake: a record of the key-handshake table; an instance is the
// record copy followed by priv_len bytes. Any operation may be empty.
struct net80211_key_handshake {
  uint32_t type;
  int (*init)(net80211_device* dev);
  int (*start)(net80211_device* dev);
  int (*step)(net80211_device* dev);        // 0 running, > 0 done, < 0 failed
  int (*change_key)(net80211_device* dev);  // < 0: association restarts
  void (*stop)(net80211_device* dev);
  uint32_t priv_len;
  uint32_t started;
  void* priv;
};
using net80211_handshaker = net80211_key_handshake;
ZT_DECLARE(const net80211_key_handshake, net80211_handshakers);

// Provided by the security code: the security and cipher types of the
// network that sent a beacon or probe response (a frame from its header).
int net80211_security_detect(io_buffer* beacon, uint32_t* security, uint32_t* cipher);

// ---- Device record -----------------------------------------------------

struct net80211_fragment_slot {
  uint8_t in_use;
  uint16_t seqnr;
  uint32_t start_ticks;
  io_buffer* iob[NET80211_MAX_FRAGS];
};

// The duplicate filter's memory of one transmitter: the sequence-control
// field of the last frame accepted from it.
struct net80211_rx_seen {
  uint8_t transmitter[6];
  uint16_t seq;
  uint8_t in_use;
};

struct net80211_network;
struct rate_control_state;

struct net80211_device {
  net_device* netdev;
  list_links list;
  const net80211_device_operations* op;
  void* priv;
  net80211_hardware_info* hw;
  net80211_channel channels[NET80211_MAX_CHANNELS];
  uint8_t nr_channels;
  uint8_t channel;
  uint16_t rates[NET80211_MAX_RATES];
  uint8_t nr_rates;
  uint8_t rate;
  uint8_t rtscts_rate;
  uint32_t basic_rates;
  process proc_assoc;
  net80211_network* associating;
  void* ctx;
  net80211_key_handshake* handshaker;
  uint16_t state;
  int32_t assoc_rc;
  uint8_t* rsn_ie;
  net80211_crypto* crypto;
  net80211_crypto* gcrypto;
  uint8_t bssid[6];
  char essid[IEEE80211_MAX_SSID_LEN + 1];
  uint16_t aid;
  uint64_t last_beacon_timestamp;
  uint32_t tx_beacon_interval;
  uint32_t rx_beacon_interval;
  uint32_t phy_flags;
  int32_t last_signal;
  rate_control_state* rctl;
  net80211_fragment_slot frags[NET80211_NR_FRAG_SLOTS];
  uint16_t last_tx_seqnr;
  net80211_rx_seen rx_seen[NET80211_NR_RX_SEEN];
  uint32_t rx_seen_next;  // the entry a new transmitter takes over
  list_links mgmt_queue;
  list_links mgmt_info_queue;
  uint32_t keep_mgmt;
};

// A network heard by a scan.
struct net80211_network {
  char essid[IEEE80211_MAX_SSID_LEN + 1];
  uint8_t bssid[6];
  int32_t signal;
  uint32_t channel;
  io_buffer* beacon;
  uint32_t handshaking;
  uint32_t crypto;
  list_links list;
};

struct net80211_scan_context;

extern const link_layer_protocol net80211_link_layer;

// ---- For drivers ---------------------------------------------------------
net80211_device* net80211_device_alloc(size_t priv_size);
int net80211_device_register(net80211_device* dev, const net80211_device_operations* ops,
                             const net80211_hardware_info* hwinfo);
void net80211_device_unregister(net80211_device* dev);
void net80211_device_free(net80211_device* dev);
void net80211_receive(net80211_device* dev, io_buffer* iobuf, int signal, uint16_t rate);
void net80211_receive_error(net80211_device* dev, io_buffer* iobuf, int rc);
void net80211_transmit_complete(net80211_device* dev, io_buffer* iobuf, int retries, int rc);
uint16_t net80211_duration(net80211_device* dev, size_t bytes, uint16_t rate);

// ---- For the rest of the system -------------------------------------------
net80211_device* net80211_device_of(net_device* netdev);
int net80211_push_header(net_device* netdev, io_buffer* iobuf, const void* ll_dest,
                         const void* ll_source, uint16_t net_proto);
int net80211_pull_header(net_device* netdev, io_buffer* iobuf, const void** ll_dest,
                         const void** ll_source, uint16_t* net_proto, uint32_t* flags);

// Association and scanning.
void net80211_start_association(net80211_device* dev);
void net80211_set_state(net80211_device* dev, uint16_t clear, uint16_t set, uint16_t status);
void net80211_deauthenticate(net80211_device* dev, int rc);
int net80211_send_disassociation(net80211_device* dev, int reason, int deauth);
int net80211_prepare_scan(net80211_device* dev, uint32_t bands, int active);
net80211_scan_context* net80211_scan_start(net80211_device* dev, const char* essid, int active);
int net80211_scan_step(net80211_scan_context* ctx);
list_links* net80211_scan_finish_all(net80211_scan_context* ctx);
net80211_network* net80211_scan_finish_best(net80211_scan_context* ctx);
void net80211_free_network(net80211_network* net);
void net80211_free_network_list(list_links* list);
int net80211_change_channel(net80211_device* dev, int channel_nr);
void net80211_set_rate_index(net80211_device* dev, int index);
int net80211_process_capabilities(net80211_device* dev, uint16_t capab);
int net80211_process_ies(net80211_device* dev, const uint8_t* ie, const uint8_t* end);
void net80211_apply_settings();
// The error code of a status code, or of a reason code with bit 7 set.
int32_t net80211_status_error(uint16_t status);

// Information elements: true when the element at `ie` (header and body)
// lies wholly before `end`.
inline bool net80211_ie_in_bounds(const uint8_t* ie, const uint8_t* end) {
  return ie && ie < end && end - ie >= 2 && end - ie >= 2 + ie[1];
}
inline const uint8_t* net80211_next_ie(const uint8_t* ie) { return ie + 2 + ie[1]; }

// Frame transfer.
int net80211_send_management(net80211_device* dev, uint16_t fc, const uint8_t* dest,
                             io_buffer* iobuf);
// The same while the net device closes (its hardware not yet stopped).
int net80211_send_management_closing(net80211_device* dev, uint16_t fc, const uint8_t* dest,
                                     io_buffer* iobuf);
io_buffer* net80211_management_dequeue(net80211_device* dev, int* signal);
void net80211_free_frag_cache(net80211_device* dev, int slot);

// Status printer used by "iwstat".
void net80211_print_status(net80211_device* dev);

// Test support: forgets every 802.11 device.
void net80211_reset_for_test();

}  // namespace zuvo
