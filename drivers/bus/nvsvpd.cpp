// Non-volatile storage over PCI VPD.
#include "drivers/bus/nvsvpd.h"

#include "core/errors.h"

namespace zuvo {

static nvs_vpd_device* nvs_vpd_of(nvs_device* nvs) { return reinterpret_cast<nvs_vpd_device*>(nvs); }
static_assert(__builtin_offsetof(nvs_vpd_device, nvs) == 0);

// Data address of a field that holds at least `len` bytes.
static int nvs_vpd_locate(nvs_vpd_device* d, uint32_t field, size_t len, uint32_t* address) {
  size_t field_len;
  int rc = pci_vpd_find(&d->vpd, field, address, &field_len);
  if (rc) return rc;
  if (len > field_len) return error(ZENXIO, MC_DRIVER, NVS_VPD_MODULE, 1);
  return 0;
}

int nvs_vpd_read(nvs_device* nvs, uint32_t field, void* data, size_t len) {
  if (!len) return 0;
  nvs_vpd_device* d = nvs_vpd_of(nvs);
  uint32_t address;
  int rc = nvs_vpd_locate(d, field, len, &address);
  if (rc) return rc;
  return pci_vpd_read(&d->vpd, address, data, len);
}

int nvs_vpd_write(nvs_device* nvs, uint32_t field, const void* data, size_t len) {
  nvs_vpd_device* d = nvs_vpd_of(nvs);
  uint32_t address;
  int rc = nvs_vpd_locate(d, field, len, &address);
  if (rc) return rc;
  return pci_vpd_write(&d->vpd, address, data, len);
}

int nvs_vpd_init(nvs_vpd_device* nvsvpd, pci_device* pci) {
  int rc = pci_vpd_init(&nvsvpd->vpd, pci);
  if (rc) return rc;
  nvsvpd->nvs.read = nvs_vpd_read;
  nvsvpd->nvs.write = nvs_vpd_write;
  return 0;
}

size_t nvs_vpd_field_len(nvs_vpd_device* nvsvpd, uint32_t field) {
  uint32_t address;
  size_t len;
  return pci_vpd_find(&nvsvpd->vpd, field, &address, &len) == 0 ? len : 0;
}

int nvs_vpd_resize_field(nvs_vpd_device* nvsvpd, uint32_t field, size_t len) {
  uint32_t address;
  return pci_vpd_resize(&nvsvpd->vpd, field, len, &address);
}

// Resize hook of an option block: the block's NVS is the first member of
// the VPD device and its address is the field identifier.
static int nvs_vpd_resize(nvo_block* nvo, size_t len) {
  return nvs_vpd_resize_field(nvs_vpd_of(nvo->nvs), nvo->address, len);
}

void nvs_vpd_nvo_init(nvs_vpd_device* nvsvpd, uint32_t field, nvo_block* nvo,
                      reference_count* refcnt) {
  size_t len = nvs_vpd_field_len(nvsvpd, field);
  nvo_init(nvo, &nvsvpd->nvs, field, len, nvs_vpd_resize, refcnt);
}

}  // namespace zuvo
