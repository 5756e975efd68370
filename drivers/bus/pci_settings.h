// PCI configuration space as the read-only "pci" settings block.
#pragma once

#include "core/settings/settings.h"

namespace zuvo {

// Scope of the "pci" block: a numeric setting name there is
// busdevfn << 16 | register offset << 8 | length in bytes.
extern const settings_scope pci_settings_scope;

bool pci_settings_applies(settings_block* block, const setting* request);
int pci_settings_fetch(settings_block* block, setting* request, void* data, size_t len);

}  // namespace zuvo
