// PCI configuration space as settings.
#include "drivers/bus/pci_settings.h"

#include "core/init.h"
#include "core/lib/string.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constinit const settings_scope pci_settings_scope = {0};

bool pci_settings_applies(settings_block*, const setting* request) {
  return request->scope == &pci_settings_scope;
}

int pci_settings_fetch(settings_block*, setting* request, void* data, size_t len) {
  uint32_t busdevfn = static_cast<uint32_t>(request->tag >> 16);
  uint32_t offset = static_cast<uint32_t>(request->tag >> 8) & 0xff;
  uint32_t length = static_cast<uint32_t>(request->tag) & 0xff;

  // No probe and no check that the function exists: an absent one reads
  // as all ones.
  pci_device pci;
  memset(&pci, 0, sizeof(pci));
  pci.busdevfn = busdevfn;

  // Configuration space is little-endian; the value is a big-endian number.
  auto* bytes = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < length && i < len; i++) {
    bytes[i] = 0xff;
    pci_read_config_byte(&pci, offset + length - 1 - i, &bytes[i]);
  }
  if (!request->type) request->type = &setting_type_hexraw;
  return static_cast<int>(length);
}

static constinit const settings_operations pci_settings_operations = {
    nullptr, pci_settings_applies, nullptr, pci_settings_fetch, nullptr};

static constinit settings_block pci_settings_block =
    SETTINGS_BLOCK_INIT(pci_settings_block, "pci", &pci_settings_operations, &pci_settings_scope);

static void pci_settings_init() { settings_register(&pci_settings_block, nullptr, "pci"); }

INIT_FUNCTION(pci_settings_init_fn, ZT_INIT_PCI_SETTINGS, pci_settings_init);

}  // namespace zuvo
