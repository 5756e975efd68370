// The "ISA" root device.
#include "drivers/bus/isa.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Tries each registered driver at each address in its list and keeps the devices whose probe
// returns 0. One zeroed record serves successive attempts until a driver accepts it; from then on
// the root device's child list holds it, and isa_bus_remove unbinds and frees it.
ZT_DEFINE(isa_drivers);

int isa_bus_probe(root_device* rootdev) {
  isa_device* isa = nullptr;
  for_each_table_entry(driver, isa_drivers) {
    for (uint32_t i = 0; i < driver->addr_count; i++) {
      if (!isa) {
        isa = static_cast<isa_device*>(heap_zalloc(sizeof(*isa)));
        if (!isa) {
          // Devices bound earlier in this pass are unbound too, so a failed probe leaves none
          // behind.
          isa_bus_remove(rootdev);
          return error(ZENOMEM, MC_DRIVER, ISA_MODULE, 1);
        }
      }
      memset(isa, 0, sizeof(*isa));  // a record a driver refused may hold its leftovers
      isa->ioaddr = driver->probe_addrs[i];
      isa->driver = driver;
      snprintf(isa->dev.name, sizeof(isa->dev.name), "ISA%04x", isa->ioaddr);
      isa->dev.driver_name = driver->name;
      isa->dev.desc.bus_type = BUS_TYPE_ISA;
      isa->dev.desc.vendor = driver->vendor_id;
      isa->dev.desc.device = driver->prod_id;
      isa->dev.desc.ioaddr = isa->ioaddr;
      isa->dev.parent = &rootdev->dev;
      list_init(&isa->dev.children);
      // The record is linked before the driver's probe runs and unlinked on refusal, so the list
      // keeps only devices whose driver isa_bus_remove can call.
      list_insert_after(&isa->dev.siblings, &rootdev->dev.children);
      if (driver->probe(isa) == 0) {
        isa = nullptr;  // the driver keeps it
      } else {
        list_del(&isa->dev.siblings);
      }
    }
  }
  heap_free(isa);
  return 0;
}

void isa_bus_remove(root_device* rootdev) {
  list_for_each_entry_safe(isa, tmp, &rootdev->dev.children, isa_device, dev.siblings) {
    isa->driver->remove(isa);
    list_del(&isa->dev.siblings);
    heap_free(isa);
  }
}

static constinit root_driver isa_root_driver = {isa_bus_probe, isa_bus_remove};
ROOT_DEVICE(isa_root_device, ZT_ROOT_ISA, "ISA", &isa_root_driver);

}  // namespace zuvo
