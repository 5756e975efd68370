// The iSCSI session record, shared by the session and PDU engine
// (iscsi.cpp) and login with its authentication (iscsi_login.cpp); neither
// is used outside the iSCSI module.
#pragma once

#include "core/byteorder.h"
#include "core/acpi.h"
#include "core/crypto/chap.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/socket.h"
#include "net/storage/iscsi.h"
#include "net/storage/scsi.h"

namespace zuvo {

constexpr int iscsi_error(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_NET, ISCSI_MODULE, disc);
}
inline constexpr int ISCSI_ENOMEM = iscsi_error(ZENOMEM);
inline constexpr int ISCSI_EIO = iscsi_error(ZEIO);
inline constexpr int ISCSI_ENODEV = iscsi_error(ZENODEV);
inline constexpr int ISCSI_EINVAL = iscsi_error(ZEINVAL);
inline constexpr int ISCSI_EOPNOTSUPP = iscsi_error(ZEOPNOTSUPP);
inline constexpr int ISCSI_ECANCELED = iscsi_error(ZECANCELED);
inline constexpr int ISCSI_ECONNRESET = iscsi_error(ZECONNRESET);
inline constexpr int ISCSI_EPROTO = iscsi_error(ZEPROTO);

enum iscsi_tx_state : uint8_t { ISCSI_TX_IDLE, ISCSI_TX_BHS, ISCSI_TX_AHS, ISCSI_TX_DATA };
enum iscsi_rx_state : uint8_t {
  ISCSI_RX_BHS,
  ISCSI_RX_AHS,
  ISCSI_RX_DATA,
  ISCSI_RX_DATA_PADDING,
};

struct iscsi_session {
  reference_count refcnt;
  interface control;  // to the SCSI device
  interface data;     // to the SCSI command in progress
  interface socket;   // to the TCP stream
  char* initiator_iqn;
  char* target_address;
  uint16_t target_port;
  char* target_iqn;
  uint32_t status;
  char* initiator_username;
  char* initiator_password;
  char* target_username;
  char* target_password;
  uint8_t chap_challenge[17];  // identifier, then the challenge bytes
  chap_response chap;
  uint16_t isid_qualifier;
  uint32_t itt;
  uint32_t ttt;
  uint32_t transfer_offset;
  uint32_t transfer_len;
  uint32_t cmdsn;
  uint32_t statsn;
  uint8_t tx_bhs[ISCSI_BHS_LEN];
  iscsi_tx_state tx;
  process process;
  uint8_t rx_bhs[ISCSI_BHS_LEN];
  iscsi_rx_state rx;
  size_t rx_offset;
  size_t rx_len;
  uint8_t* rx_buffer;
  scsi_cmd* command;
  socket_address target_sockaddr;
  uint8_t lun[SCSI_LUN_LEN];
  acpi_descriptor desc;
  bool challenge_sent;  // a challenge awaits the target's CHAP_R
  bool reconnected;     // the rest of the buffer being received is stale
};

// The 24-bit data segment length in bytes 5 to 7 of a basic header segment
// (byte 4, the additional header length, is left as it is).
inline uint32_t iscsi_bhs_data_len(const uint8_t* bhs) { return load_be32(bhs + 4) & 0x00ffffff; }
inline void iscsi_bhs_set_data_len(uint8_t* bhs, size_t len) {
  uint32_t word = static_cast<uint32_t>(bhs[4]) << 24 | (static_cast<uint32_t>(len) & 0x00ffffff);
  store_be32(bhs + 4, word);
}

// ---- Offered by the session and PDU engine ----

// Zeroes the transmit header and queues its transmission; the caller fills it.
void iscsi_start_tx(iscsi_session* s);
// Gathers a data segment into the receive buffer; `whole` once it is complete.
int iscsi_collect(iscsi_session* s, const void* data, size_t len, size_t remaining, bool* whole);
void iscsi_close(iscsi_session* s, int rc);
void iscsi_close_connection(iscsi_session* s, int rc);
int iscsi_open_connection(iscsi_session* s);

// ---- Offered by login ----

// The login text keys due in the next request, written to `buf` (or only
// measured when it is null); returns their length.
size_t iscsi_login_strings(iscsi_session* s, char* buf, size_t size);
void iscsi_start_login(iscsi_session* s);
// A Login Response data fragment; the response is handled once whole.
int iscsi_rx_login_response(iscsi_session* s, const void* data, size_t len, size_t remaining);
// The credentials and the initiator name from the settings, checked.
int iscsi_fetch_settings(iscsi_session* s);

}  // namespace zuvo
