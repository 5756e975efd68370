// The "MCA" root device: adapters identified by their POS bytes in slots 0-7.
#pragma once

#include "core/byteorder.h"
#include "core/device.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t MCA_MODULE = 3;
constexpr uint32_t MCA_MAX_SLOT = 8;
constexpr uint16_t MCA_MOTHERBOARD_SETUP = 0x94;
constexpr uint16_t MCA_ADAPTER_SETUP = 0x96;
constexpr uint16_t MCA_POS = 0x100;
constexpr uint16_t MCA_IO_DELAY = 0x80;
// "MCA" in the compressed vendor code, as stored.
constexpr uint16_t MCA_VENDOR_ID = 0x6134;

struct mca_device_id {
  const char* name;
  uint16_t id;  // POS byte 1 << 8 | POS byte 0
};

struct mca_device;

struct mca_driver {
  const mca_device_id* ids;
  uint32_t id_count;
  int (*probe)(mca_device* mca);
  void (*remove)(mca_device* mca);
};

struct mca_device {
  device_node dev;
  uint32_t slot;
  uint8_t pos[8];
  mca_driver* driver;
  void* priv;
};

inline uint16_t mca_id(const mca_device* mca) {
  return load_le16(mca->pos);
}

ZT_DECLARE(mca_driver, mca_drivers);
#define MCA_DRIVER(var, key) ZT_ENTRY(mca_drivers, key, var)

inline void mca_set_drvdata(mca_device* mca, void* priv) { mca->priv = priv; }
inline void* mca_get_drvdata(mca_device* mca) { return mca->priv; }

int mca_bus_probe(root_device* rootdev);
void mca_bus_remove(root_device* rootdev);

}  // namespace zuvo
