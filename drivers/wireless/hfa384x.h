// The hfa384x (Prism2/2.5) 802.11b chip shared by the PCI Prism2.5 and
// the PLX9052-bridged PCMCIA Prism2 drivers: the chip's firmware scans,
// joins and encapsulates, so the drivers run as old-style Ethernet NICs
// through the legacy NIC wrapper. Only register access differs by bus.
#pragma once


#include "core/types.h"
#include "drivers/bus/legacy.h"

namespace zuvo {

constexpr uint32_t PRISM2_PCI_MODULE = 0x28;
constexpr uint32_t PRISM2_PLX_MODULE = 0x29;

// Registers (16-bit), offsets as port offsets; the memory-mapped chip has
// them at twice these offsets.
enum : uint16_t {
  HFA384X_CMD = 0x00,
  HFA384X_PARAM0 = 0x02,
  HFA384X_PARAM1 = 0x04,
  HFA384X_PARAM2 = 0x06,
  HFA384X_STATUS = 0x08,
  HFA384X_RESP0 = 0x0a,
  HFA384X_RESP1 = 0x0c,
  HFA384X_RESP2 = 0x0e,
  HFA384X_INFOFID = 0x10,
  HFA384X_SELECT0 = 0x18,
  HFA384X_OFFSET0 = 0x1c,
  HFA384X_RXFID = 0x20,
  HFA384X_ALLOCFID = 0x22,
  HFA384X_TXCOMPLFID = 0x24,
  HFA384X_EVSTAT = 0x30,
  HFA384X_INTEN = 0x32,
  HFA384X_EVACK = 0x34,
  HFA384X_DATA0 = 0x36,
};

enum : uint16_t {
  HFA384X_CMD_BUSY = 0x8000,
  HFA384X_OFFSET_BUSY = 0x8000,
  HFA384X_OFFSET_ERR = 0x4000,
  HFA384X_EV_RX = 0x0001,
  HFA384X_EV_TX = 0x0002,
  HFA384X_EV_TXEXC = 0x0004,
  HFA384X_EV_ALLOC = 0x0008,
  HFA384X_EV_CMD = 0x0010,
  HFA384X_EV_INFO = 0x0080,
};

enum : uint16_t {
  HFA384X_CMDCODE_INIT = 0x0000,
  HFA384X_CMDCODE_ENABLE = 0x0001,
  HFA384X_CMDCODE_ALLOC = 0x000a,
  HFA384X_CMDCODE_TX = 0x000b,
  HFA384X_CMDCODE_ACCESS = 0x0021,
  HFA384X_CMDCODE_ACCESS_WRITE = 0x0121,
};

// Record identifiers.
enum : uint16_t {
  HFA384X_RID_PORTTYPE = 0xfc00,
  HFA384X_RID_OWNMACADDR = 0xfc01,
  HFA384X_RID_DESIREDSSID = 0xfc02,
  HFA384X_RID_MAXDATALEN = 0xfc07,
  HFA384X_RID_AUTHTYPE = 0xfc2a,
  HFA384X_RID_TXRATECNTL = 0xfc84,
  HFA384X_RID_CURRENTBSSID = 0xfd42,
};

constexpr uint16_t HFA384X_INFO_LINKSTATUS = 0xf200;
constexpr uint16_t HFA384X_LINK_CONNECTED = 1;

// Frame buffer: a 60-byte descriptor (byte offsets) then the data.
enum : size_t {
  HFA384X_FRM_STATUS = 0,
  HFA384X_FRM_TX_CONTROL = 12,
  HFA384X_FRM_FRAME_CONTROL = 14,
  HFA384X_FRM_ADDRESS1 = 18,
  HFA384X_FRM_ADDRESS2 = 24,
  HFA384X_FRM_ADDRESS3 = 30,
  HFA384X_FRM_DATA_LEN = 44,
  HFA384X_FRM_DEST = 46,
  HFA384X_FRM_SOURCE = 52,
  HFA384X_FRM_DESC_LEN = 60,
  HFA384X_ENCAP_LEN = 10,
};

constexpr uint16_t HFA384X_TX_BUFFER = 0x93e;
constexpr uint16_t HFA384X_BAP_MAX_OFFSET = 0x1000;

struct hfa384x {
  volatile uint8_t* membase;  // memory-mapped chip, or null
  uint16_t iobase;            // port I/O chip
  uint32_t module;            // error module of the bus driver
  uint16_t status, resp0, resp1, resp2;  // of the last command
  uint8_t bssid[6];
};

uint16_t hfa384x_read(const hfa384x* hw, uint16_t reg);
void hfa384x_write(hfa384x* hw, uint16_t reg, uint16_t value);

// Runs a command; the status bits 8-14, or a negative code on a timeout.
int hfa384x_cmd_access(hfa384x* hw, uint16_t cmd, uint16_t param0);
// The event status once an event of `mask` arrived (acknowledged with
// `ack`), 0 on a timeout.
uint16_t hfa384x_wait_for_event(hfa384x* hw, uint16_t mask, uint16_t ack, unsigned int delay_us,
                                unsigned int tries, const char* what);
int hfa384x_copy_from_bap(hfa384x* hw, uint16_t fid, uint16_t offset, void* buf, size_t len);
int hfa384x_copy_to_bap(hfa384x* hw, uint16_t fid, uint16_t offset, const void* buf, size_t len);
int hfa384x_get_rid(hfa384x* hw, uint16_t rid, uint8_t* buf6);
int hfa384x_set_rid(hfa384x* hw, uint16_t rid, const void* data, size_t len);

// Brings the chip up and joins any network: 1 on success, 0 on failure.
// Installs the operations on `nic` (whose priv_data is `hw`).
int prism2_probe(legacy_nic* nic, hfa384x* hw);
int prism2_poll(legacy_nic* nic, int retrieve);
void prism2_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                     const char* packet);

}  // namespace zuvo
