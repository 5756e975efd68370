// The "ISAPnP" root device: Plug and Play ISA cards isolated by their
// serial identifiers and enumerated logical device by logical device.
#pragma once

#include "core/device.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t ISAPNP_MODULE = 2;

constexpr uint16_t ISAPNP_ADDRESS = 0x279;
constexpr uint16_t ISAPNP_WRITE_DATA = 0xa79;
constexpr uint16_t ISAPNP_READ_PORT_MIN = 0x213;
constexpr uint16_t ISAPNP_READ_PORT_MAX = 0x3ff;
constexpr uint16_t ISAPNP_READ_PORT_STEP = 0x10;
constexpr uint16_t ISAPNP_READ_PORT_SKIP_MIN = 0x280;
constexpr uint16_t ISAPNP_READ_PORT_SKIP_MAX = 0x380;

enum : uint8_t {
  ISAPNP_READPORT = 0x00,
  ISAPNP_SERIALISOLATION = 0x01,
  ISAPNP_CONFIGCONTROL = 0x02,
  ISAPNP_WAKE = 0x03,
  ISAPNP_RESOURCEDATA = 0x04,
  ISAPNP_STATUS = 0x05,
  ISAPNP_CARDSELECTNUMBER = 0x06,
  ISAPNP_LOGICALDEVICENUMBER = 0x07,
  ISAPNP_ACTIVATE = 0x30,
  ISAPNP_IOBASE_HI = 0x60,
  ISAPNP_IOBASE_LO = 0x61,
  ISAPNP_IRQNO = 0x70,
};
constexpr uint8_t ISAPNP_CONFIG_WAIT_FOR_KEY = 2;
constexpr uint8_t ISAPNP_CONFIG_RESET_CSN = 4;
constexpr uint8_t ISAPNP_LFSR_SEED = 0x6a;
constexpr uint8_t ISAPNP_TAG_LOGDEVID = 2;
constexpr uint8_t ISAPNP_TAG_END = 15;

// Identifiers as read (the compressed vendor code as stored).
struct isapnp_device_id {
  const char* name;
  uint16_t vendor_id;
  uint16_t prod_id;
};

struct isapnp_device;

struct isapnp_driver {
  const isapnp_device_id* ids;
  uint32_t id_count;
  int (*probe)(isapnp_device* isapnp);
  void (*remove)(isapnp_device* isapnp);
};

struct isapnp_device {
  device_node dev;
  uint16_t vendor_id;
  uint16_t prod_id;
  uint16_t ioaddr;
  uint8_t irqno;
  uint8_t csn;
  uint8_t logdev;
  isapnp_driver* driver;
  void* priv;
};

ZT_DECLARE(isapnp_driver, isapnp_drivers);
#define ISAPNP_DRIVER(var, key) ZT_ENTRY(isapnp_drivers, key, var)

inline void isapnp_set_drvdata(isapnp_device* isapnp, void* priv) { isapnp->priv = priv; }
inline void* isapnp_get_drvdata(isapnp_device* isapnp) { return isapnp->priv; }

// The read-data port in use; 0 until the search finds one.
extern uint16_t isapnp_read_port;

// Writes the activation value for the device's logical device.
void isapnp_device_activation(isapnp_device* isapnp, int activation);

int isapnp_bus_probe(root_device* rootdev);
void isapnp_bus_remove(root_device* rootdev);

// The standard's linear-feedback checksum of a serial identifier's first
// eight bytes.
uint8_t isapnp_checksum(const uint8_t* id);

}  // namespace zuvo
