// EtherLink III adapters on the ISA-family buses: the shared core (EEPROM,
// reset, probe with connector detection, programmed-I/O FIFOs) and the glue
// for the 3c509 behind its ISA identification port, the 3c509 in EISA slots,
// the 3c529 on MCA and the 3c515 on ISAPnP. All run under the legacy NIC
// wrapper: one adapter at a time, state in globals. Register and command
// names are those of the PCI relatives in t595.h.
#pragma once

#include "core/device.h"
#include "core/list.h"
#include "drivers/bus/legacy.h"
#include "drivers/ethernet/t595.h"

namespace zuvo {

constexpr uint32_t T509_MODULE = 32;  // the "3c509" root device

// Window-0 configuration registers.
enum : uint16_t {
  EL3_W0_CONFIG_CTRL = 0x04,   // bit 0 enables the adapter; connector availability
  EL3_W0_ADDR_CONFIG = 0x06,   // bits 14-15 the connector
  EL3_W0_RESOURCE_CFG = 0x08,
};
enum : uint16_t {
  EL3_AVAIL_TP = 0x0200,
  EL3_AVAIL_BNC = 0x1000,
  EL3_AVAIL_AUI = 0x2000,
  EL3_MEDIA_LINK_BEAT = 0xc0,  // jabber guard and link beat
};

// EEPROM words.
enum : unsigned int {
  EL3_EE_PRODUCT = 3,
  EL3_EE_MANUFACTURER = 7,
  EL3_EE_ADDR_CONFIG = 8,
};
constexpr uint16_t EL3_MANUFACTURER_3COM = 0x6d50;

// The connector remembered from the last successful probe.
enum el3_connector : uint8_t { EL3_CONN_AUI = 0, EL3_CONN_BNC = 1, EL3_CONN_TP = 2 };

struct etherlink3_state {
  uint16_t ioaddr;  // of the adapter being driven
  uint8_t connector;
};
extern etherlink3_state etherlink3;

// The identification port and its cards.
constexpr uint16_t T509_ID_PORT_FIRST = 0x110, T509_ID_PORT_LAST = 0x1f0;
constexpr uint8_t T509_ID_READ_EEPROM = 0x80, T509_ID_SET_TAG = 0xd0, T509_ID_SELECT_TAG = 0xd8,
                  T509_ID_ACTIVATE = 0xe0;
constexpr uint32_t T509_MAX_TAG = 7;  // a 3-bit tag; 0xd8 is the select command
extern uint16_t t509_id_port;
extern uint32_t t509_card_count;

struct t509_card {
  device_node dev;
  uint32_t tag;  // 1-based
  uint16_t ioaddr;
  void* priv;  // the net device
};

// Bounds of waits the adapter may never end.
constexpr unsigned int EL3_COMMAND_POLLS = 10000;  // 1 us apart
constexpr unsigned int EL3_TX_ROOM_POLLS = 1000;   // 10 us apart
constexpr unsigned int EL3_RX_WAIT_MS = 100;
constexpr unsigned int EL3_EEPROM_POLLS = 1000;

uint16_t etherlink3_eeprom_read(uint16_t ioaddr, unsigned int word);
int etherlink3_probe(legacy_nic* nic, uint16_t product, uint16_t mask);
void etherlink3_disable(legacy_nic* nic);
int etherlink3_poll(legacy_nic* nic, int retrieve);
void etherlink3_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                         const char* packet);

void t509_send_id_sequence(uint16_t port);
int t509_root_probe(root_device* rootdev);
void t509_root_remove(root_device* rootdev);

}  // namespace zuvo
