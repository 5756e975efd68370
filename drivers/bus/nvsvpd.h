// Non-volatile storage over one PCI VPD keyword field: the NVS address of
// a transfer is a VPD field identifier, not a byte address.
#pragma once

#include "drivers/bus/nvo.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pcivpd.h"

namespace zuvo {

constexpr uint32_t NVS_VPD_MODULE = 0x14;

struct nvs_vpd_device {
  nvs_device nvs;  // word length, size and block size 0: transfers are never split
  pci_vpd vpd;
};

int nvs_vpd_init(nvs_vpd_device* nvsvpd, pci_device* pci);
int nvs_vpd_read(nvs_device* nvs, uint32_t field, void* data, size_t len);
int nvs_vpd_write(nvs_device* nvs, uint32_t field, const void* data, size_t len);
// Length of a field for an option block over it; 0 when missing.
size_t nvs_vpd_field_len(nvs_vpd_device* nvsvpd, uint32_t field);
// Resizes the field, taking room from or giving it back to "RW".
int nvs_vpd_resize_field(nvs_vpd_device* nvsvpd, uint32_t field, size_t len);
// Prepares (does not register) an option block over a field; a missing
// field starts empty and is created when the first option is stored.
void nvs_vpd_nvo_init(nvs_vpd_device* nvsvpd, uint32_t field, nvo_block* nvo,
                      reference_count* refcnt);

}  // namespace zuvo
