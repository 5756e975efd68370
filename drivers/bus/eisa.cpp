// The "EISA" root device.
#include "drivers/bus/eisa.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Scans the slots by their ID registers and offers each board found to the registered drivers. One
// heap record is reused from slot to slot until a driver claims it; from then on the root device's
// child list owns it, and removal walks that list.
ZT_DEFINE(eisa_drivers);

// Revisions differ in bits 8-11 of the product as stored; they share drivers.
static bool eisa_id_matches(const eisa_device* eisa, const eisa_device_id* id) {
  // Stored products 0x1050 and 0x1350 differ by 0x0300, which the mask drops, so they match.
  return id->vendor_id == eisa->vendor_id && ((id->prod_id ^ eisa->prod_id) & 0xf0ff) == 0;
}

static int eisa_offer(eisa_device* eisa) {
  for_each_table_entry(driver, eisa_drivers) {
    for (uint32_t i = 0; i < driver->id_count; i++) {
      const eisa_device_id* id = &driver->ids[i];
      if (!eisa_id_matches(eisa, id)) continue;
      // Set before the probe so that the driver can read them; after a refusal the next match
      // overwrites them.
      eisa->driver = driver;
      eisa->dev.driver_name = id->name;
      if (driver->probe(eisa) == 0) return 0;
    }
  }
  return error(ZENOENT, MC_DRIVER, EISA_MODULE, 2);
}

int eisa_bus_probe(root_device* rootdev) {
  // Without drivers nothing could bind: leave the ports alone.
  if (eisa_drivers_table.size() == 0) return 0;
  eisa_device* eisa = nullptr;
  for (uint32_t slot = EISA_MIN_SLOT; slot <= EISA_MAX_SLOT; slot++) {
    if (!eisa) {
      eisa = static_cast<eisa_device*>(heap_zalloc(sizeof(*eisa)));
      if (!eisa) {
        // Boards bound in earlier slots are released too, so a failed scan leaves none behind.
        eisa_bus_remove(rootdev);
        return error(ZENOMEM, MC_DRIVER, EISA_MODULE, 1);
      }
    }
    // The record may still hold the data of an empty or refused slot.
    memset(eisa, 0, sizeof(*eisa));
    eisa->slot = slot;
    eisa->ioaddr = static_cast<uint16_t>(slot * 0x1000);
    // Must precede the reads: an undriven bus then reads back with bit 7 set, the empty-slot test
    // below.
    outb(0xff, eisa->ioaddr + EISA_VENDOR_ID);
    eisa->vendor_id = inw(eisa->ioaddr + EISA_VENDOR_ID);
    eisa->prod_id = inw(eisa->ioaddr + EISA_PROD_ID);
    if (eisa->vendor_id & 0x80) continue;  // empty slot
    snprintf(eisa->dev.name, sizeof(eisa->dev.name), "EISA%02x", slot);
    eisa->dev.desc.bus_type = BUS_TYPE_EISA;
    eisa->dev.desc.vendor = eisa->vendor_id;
    eisa->dev.desc.device = eisa->prod_id;
    eisa->dev.desc.ioaddr = eisa->ioaddr;
    eisa->dev.parent = &rootdev->dev;
    list_init(&eisa->dev.children);
    list_insert_after(&eisa->dev.siblings, &rootdev->dev.children);
    if (eisa_offer(eisa) == 0) {
      // The list owns the record now; null makes the next slot allocate its own.
      eisa = nullptr;
    } else {
      list_del(&eisa->dev.siblings);
    }
  }
  heap_free(eisa);
  return 0;
}

void eisa_bus_remove(root_device* rootdev) {
  // The safe form is needed because the body frees the current entry.
  list_for_each_entry_safe(eisa, tmp, &rootdev->dev.children, eisa_device, dev.siblings) {
    eisa->driver->remove(eisa);
    list_del(&eisa->dev.siblings);
    heap_free(eisa);
  }
}

void eisa_device_enabled(eisa_device* eisa, int enabled) {
  outb(EISA_CMD_RESET, eisa->ioaddr + EISA_GLOBAL_CONFIG);
  delay_milliseconds(1);
  outb(enabled ? EISA_CMD_ENABLE : 0, eisa->ioaddr + EISA_GLOBAL_CONFIG);
  delay_milliseconds(1);
}

static constinit root_driver eisa_root_driver = {eisa_bus_probe, eisa_bus_remove};
ROOT_DEVICE(eisa_root_device, ZT_ROOT_EISA, "EISA", &eisa_root_driver);

}  // namespace zuvo
