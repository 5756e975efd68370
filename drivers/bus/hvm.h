// The Xen platform PCI device: finds the hypervisor, installs the
// hypercall page, maps the shared-info page and the grant table into the
// device's memory window, locates XenStore and probes the Xen bus.
#pragma once

#include "drivers/bus/xen.h"

namespace zuvo {

// Registers of the processor and the hypervisor used here.
constexpr uint32_t XEN_CPUID_LEAF_END = 0x40010000;  // last signature base + 0x100
constexpr uint32_t XEN_CPUID_STEP = 0x100;
constexpr uint32_t XEN_CPUID_HYPERCALL = 2;  // EAX pages, EBX the MSR

// The BAR of the memory window.
constexpr uint32_t XEN_HVM_WINDOW_BAR = 0x14;

// Memory operations and their spaces.
enum : uint32_t {
  XENMEM_ADD_TO_PHYSMAP = 7,
  XENMEM_REMOVE_FROM_PHYSMAP = 15,
  XENMAPSPACE_SHARED_INFO = 0,
  XENMAPSPACE_GRANT_TABLE = 1,
};
enum : uint32_t {
  XENVER_VERSION = 0,
  XENVER_EXTRAVERSION = 1,
};
// HVM operation "get parameter" and its parameters.
enum : uint32_t {
  HVMOP_GET_PARAM = 1,
  HVM_PARAM_STORE_PFN = 1,
  HVM_PARAM_STORE_EVTCHN = 2,
};

int hvm_probe(pci_device* pci);
void hvm_remove(pci_device* pci);

// Maps `len` bytes of a space (shared info, grant table) at the next free
// place of the window; null when it does not fit or the hypervisor refuses.
void* hvm_ioremap(xen_hypervisor* xen, uint32_t space, size_t len);
void hvm_iounmap(xen_hypervisor* xen, void* addr, size_t len);

// The hypervisor's extra version text, as read at the last probe.
const char* hvm_extra_version();

}  // namespace zuvo
