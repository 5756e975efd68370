// Non-volatile option blocks: DHCP-style options kept in a region of
// non-volatile storage and shown as the "nvo" settings block of a net
// device, so settings saved on the card come back at the next boot.
#pragma once

#include "core/settings/settings.h"
#include "drivers/bus/nvs.h"
#include "net/dhcpopts.h"

namespace zuvo {

constexpr uint32_t NVO_MODULE = 8;

struct nvo_block {
  settings_block settings;
  nvs_device* nvs;
  uint32_t address;  // word address of the region
  size_t len;        // bytes of the region
  uint8_t* data;     // heap copy of the region: checksum byte, then options
  // Resizes the region on the device; none for a fixed region.
  int (*resize)(nvo_block* nvo, size_t len);
  dhcp_options dhcpopts;
};

void nvo_init(nvo_block* nvo, nvs_device* nvs, uint32_t address, size_t len,
              int (*resize)(nvo_block* nvo, size_t len), reference_count* refcnt);
// Reads the region (a bad checksum or empty start reads as empty) and
// registers "nvo" under `parent`.
int nvo_register(nvo_block* nvo, settings_block* parent);
void nvo_unregister(nvo_block* nvo);

}  // namespace zuvo
