// The "ISA" root device: old cards found by probing each driver's list of
// I/O addresses.
#pragma once

#include "core/device.h"
#include "core/tables.h"

namespace zuvo {

constexpr uint32_t ISA_MODULE = 1;

struct isa_device;

struct isa_driver {
  const char* name;
  const uint16_t* probe_addrs;
  uint32_t addr_count;
  uint16_t vendor_id;  // put into the device description
  uint16_t prod_id;
  int (*probe)(isa_device* isa);
  void (*remove)(isa_device* isa);
};

struct isa_device {
  device_node dev;
  uint16_t ioaddr;
  isa_driver* driver;
  void* priv;
};

ZT_DECLARE(isa_driver, isa_drivers);
#define ISA_DRIVER(var, key) ZT_ENTRY(isa_drivers, key, var)

inline void isa_set_drvdata(isa_device* isa, void* priv) { isa->priv = priv; }
inline void* isa_get_drvdata(isa_device* isa) { return isa->priv; }

int isa_bus_probe(root_device* rootdev);
void isa_bus_remove(root_device* rootdev);

}  // namespace zuvo
