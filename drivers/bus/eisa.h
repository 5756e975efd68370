// The "EISA" root device: boards identified by the ID registers of slots 1-15.
#pragma once

#include "core/device.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t EISA_MODULE = 0;
constexpr uint32_t EISA_MIN_SLOT = 1;
constexpr uint32_t EISA_MAX_SLOT = 15;
constexpr uint16_t EISA_VENDOR_ID = 0xc80;
constexpr uint16_t EISA_PROD_ID = 0xc82;
constexpr uint16_t EISA_GLOBAL_CONFIG = 0xc84;
constexpr uint16_t EISA_CMD_RESET = 4;
constexpr uint16_t EISA_CMD_ENABLE = 1;

// Identifiers as read from the slot (the compressed vendor code as stored).
struct eisa_device_id {
  const char* name;
  uint16_t vendor_id;
  uint16_t prod_id;
};

struct eisa_device;

struct eisa_driver {
  const eisa_device_id* ids;
  uint32_t id_count;
  int (*probe)(eisa_device* eisa);
  void (*remove)(eisa_device* eisa);
};

struct eisa_device {
  device_node dev;
  uint32_t slot;
  uint16_t ioaddr;  // slot * 0x1000
  uint16_t vendor_id;
  uint16_t prod_id;
  eisa_driver* driver;
  void* priv;
};

ZT_DECLARE(eisa_driver, eisa_drivers);
#define EISA_DRIVER(var, key) ZT_ENTRY(eisa_drivers, key, var)

inline void eisa_set_drvdata(eisa_device* eisa, void* priv) { eisa->priv = priv; }
inline void* eisa_get_drvdata(eisa_device* eisa) { return eisa->priv; }

// Resets the board, then enables or disables it.
void eisa_device_enabled(eisa_device* eisa, int enabled);

int eisa_bus_probe(root_device* rootdev);
void eisa_bus_remove(root_device* rootdev);

}  // namespace zuvo
