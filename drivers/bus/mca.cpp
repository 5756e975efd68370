// The "MCA" root device.
#include "drivers/bus/mca.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Reads the POS bytes of each adapter slot and offers each adapter found to the drivers in the
// table. mca_bus_probe fills one heap record at a time and passes it to mca_offer; a bound record
// stays on the root device's child list, while an unbound one is reused for the next slot.
// mca_bus_remove later walks that list and calls each entry's driver, so only bound devices may
// remain on it.
ZT_DEFINE(mca_drivers);

// Each access to the setup ports is followed by a short bus delay.
static void mca_outb(uint8_t value, uint16_t port) {
  outb(value, port);
  outb(0, MCA_IO_DELAY);
}
static uint8_t mca_inb(uint16_t port) {
  uint8_t value = inb(port);
  outb(0, MCA_IO_DELAY);
  return value;
}

// A failed probe does not end the search: later ids and drivers still get their turn, and the
// probe's own status is dropped for ZENOENT.
static int mca_offer(mca_device* mca) {
  for_each_table_entry(driver, mca_drivers) {
    for (uint32_t i = 0; i < driver->id_count; i++) {
      const mca_device_id* id = &driver->ids[i];
      if (id->id != mca_id(mca)) continue;
      mca->driver = driver;
      mca->dev.driver_name = id->name;
      if (driver->probe(mca) == 0) return 0;
    }
  }
  return error(ZENOENT, MC_DRIVER, MCA_MODULE, 2);
}

int mca_bus_probe(root_device* rootdev) {
  // Without drivers nothing could bind: leave the ports alone.
  if (mca_drivers_table.size() == 0) return 0;
  mca_device* mca = nullptr;
  for (uint32_t slot = 0; slot < MCA_MAX_SLOT; slot++) {
    if (!mca) {
      mca = static_cast<mca_device*>(heap_zalloc(sizeof(*mca)));
      if (!mca) {
        mca_bus_remove(rootdev);
        return error(ZENOMEM, MC_DRIVER, MCA_MODULE, 1);
      }
    }
    memset(mca, 0, sizeof(*mca));
    mca->slot = slot;
    mca_outb(0xff, MCA_MOTHERBOARD_SETUP);
    // The low three bits carry the slot, with bit 3 set beside them: slot 3 writes 0x0b.
    mca_outb(static_cast<uint8_t>((slot & 7) | 8), MCA_ADAPTER_SETUP);
    bool empty = true;
    for (uint16_t i = 0; i < sizeof(mca->pos); i++) {
      mca->pos[i] = mca_inb(static_cast<uint16_t>(MCA_POS + i));
      if (mca->pos[i] != 0xff) empty = false;
    }
    // Setup is switched off before a driver's probe can touch the adapter, and for an empty slot
    // too.
    mca_outb(0, MCA_ADAPTER_SETUP);
    if (empty) continue;
    snprintf(mca->dev.name, sizeof(mca->dev.name), "MCA%02x", slot);
    mca->dev.desc.bus_type = BUS_TYPE_MCA;
    mca->dev.desc.vendor = MCA_VENDOR_ID;
    mca->dev.desc.device = mca_id(mca);
    mca->dev.parent = &rootdev->dev;
    list_init(&mca->dev.children);
    list_insert_after(&mca->dev.siblings, &rootdev->dev.children);
    if (mca_offer(mca) == 0) {
      mca = nullptr;
    } else {
      // The record is cleared for the next slot, so it must leave the list first.
      list_del(&mca->dev.siblings);
    }
  }
  heap_free(mca);
  return 0;
}

void mca_bus_remove(root_device* rootdev) {
  list_for_each_entry_safe(mca, tmp, &rootdev->dev.children, mca_device, dev.siblings) {
    mca->driver->remove(mca);
    list_del(&mca->dev.siblings);
    heap_free(mca);
  }
}

static constinit root_driver mca_root_driver = {mca_bus_probe, mca_bus_remove};
ROOT_DEVICE(mca_root_device, ZT_ROOT_MCA, "MCA", &mca_root_driver);

}  // namespace zuvo
