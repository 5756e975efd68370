// The device tree: generic device nodes, root devices and their drivers.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/tables.h"

namespace zuvo {

enum bus_type : uint32_t {
  BUS_TYPE_PCI = 1,
  BUS_TYPE_ISAPNP = 2,
  BUS_TYPE_EISA = 3,
  BUS_TYPE_MCA = 4,
  BUS_TYPE_ISA = 5,
  BUS_TYPE_TAP = 6,
  BUS_TYPE_EFI = 7,
  BUS_TYPE_XEN = 8,
  BUS_TYPE_HV = 9,
  BUS_TYPE_USB = 10,
};

struct device_description {
  uint32_t bus_type;
  uint32_t location;
  uint32_t vendor;
  uint32_t device;
  uint64_t class_code;
  uint64_t ioaddr;
  uint64_t irq;
};

struct device_node {
  char name[40];
  const char* driver_name;
  device_description desc;
  list_links siblings;
  list_links children;
  device_node* parent;
};

struct root_device;

struct root_driver {
  int (*probe)(root_device* rootdev);
  void (*remove)(root_device* rootdev);
};

struct root_device {
  device_node dev;
  root_driver* driver;
  void* priv;
};

// Defines a root device record named `var` with device name `name`.
#define ROOT_DEVICE(var, key, name_text, driver_ptr)                        \
  constinit ::zuvo::root_device var = {{name_text}, driver_ptr, nullptr};   \
  ZT_ENTRY(root_devices, key, var)

ZT_DECLARE(root_device, root_devices);

// The list of probed root devices (front = probed last).
extern list_links devices;

void devices_probe_root();
void devices_remove_root();

// device_identify operation: the device the far end sits on, or none.
device_node* device_identify(interface* intf);

}  // namespace zuvo
