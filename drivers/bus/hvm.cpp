// Xen platform PCI device.
#include "drivers/bus/hvm.h"
#include "core/byteorder.h"
#include "core/execmem.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/cpu.h"
#include "drivers/bus/xenbus.h"
#include "drivers/bus/xengrant.h"
#include "drivers/bus/xenstore.h"

namespace zuvo {

// Brings up a Xen guest's connection to its hypervisor in a chain of steps, each relying on the
// ones before: signature, hypercall page, shared info, grant table, XenStore, then the bus. The
// xen_hypervisor record carries the state between steps, and its non-null pointers tell the
// teardown which mappings to undo. Requests to the hypervisor are little-endian blocks built on
// the stack and passed by address.
static int hvm_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, XEN_HVM_MODULE, disc);
}
static int hvm_xen_err(int64_t rc) { return xen_error(MC_DRIVER, XEN_HVM_MODULE, rc); }

// Kept outside the xen_hypervisor record, so the text stays readable after the device is removed.
static char extra_version[16];

const char* hvm_extra_version() { return extra_version; }

int64_t xen_event_send(xen_hypervisor* xen, uint32_t port) {
  uint8_t send[4];
  store_le32(send, port);
  return xen_hypercall(xen, XEN_HYPERCALL_EVENT_CHANNEL_OP, XEN_EVTCHN_SEND, xen_arg(send));
}

static int64_t add_to_physmap(xen_hypervisor* xen, uint32_t space, uint64_t index, uint64_t frame) {
  // {16-bit domain, 16-bit 0, 32-bit space, 64-bit index, 64-bit frame}
  uint8_t add[24] = {};
  store_le16(add, XEN_DOMID_SELF);
  store_le32(add + 4, space);
  store_le64(add + 8, index);
  store_le64(add + 16, frame);
  return xen_hypercall(xen, XEN_HYPERCALL_MEMORY_OP, XENMEM_ADD_TO_PHYSMAP, xen_arg(add));
}

// The result is ignored: this runs only while undoing a mapping, where the callers have no other
// course.
static void remove_from_physmap(xen_hypervisor* xen, uint64_t frame) {
  // {16-bit domain, 64-bit frame at +8}
  uint8_t remove[16] = {};
  store_le16(remove, XEN_DOMID_SELF);
  store_le64(remove + 8, frame);
  xen_hypercall(xen, XEN_HYPERCALL_MEMORY_OP, XENMEM_REMOVE_FROM_PHYSMAP, xen_arg(remove));
}

// Rounds up: one byte more than a page counts as two pages.
static uint64_t page_count(size_t len) { return (len + XEN_PAGE_SIZE - 1) / XEN_PAGE_SIZE; }

void* hvm_ioremap(xen_hypervisor* xen, uint32_t space, size_t len) {
  // Comparing with the remaining room avoids the overflow that window_used + len could have.
  if (len > xen->window_size - xen->window_used) return nullptr;
  void* addr = pci_map_memory(xen->pci, xen->window_start + xen->window_used, len);
  if (!addr) return nullptr;
  uint64_t frame = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)) >> XEN_PAGE_SHIFT;
  uint64_t pages = page_count(len);
  for (uint64_t i = 0; i < pages; i++) {
    // On failure at page 3, pages 2, 1 and 0 are taken out again, so a refused mapping leaves no
    // page behind.
    if (add_to_physmap(xen, space, i, frame + i) < 0) {
      while (i--) remove_from_physmap(xen, frame + i);
      return nullptr;
    }
  }
  // Room is claimed only after full success. hvm_iounmap does not return it, so later mappings go
  // behind this one.
  xen->window_used += len;
  return addr;
}

void hvm_iounmap(xen_hypervisor* xen, void* addr, size_t len) {
  uint64_t frame = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)) >> XEN_PAGE_SHIFT;
  for (uint64_t i = 0; i < page_count(len); i++) remove_from_physmap(xen, frame + i);
}

static int hvm_find_hypervisor(xen_hypervisor* xen) {
  // Tries 0x40000000, 0x40000100 and so on up to 0x4000ff00, since another hypervisor interface
  // may occupy the first base.
  for (uint32_t base = CPUID_HYPERVISOR_BASE; base < XEN_CPUID_LEAF_END; base += XEN_CPUID_STEP) {
    cpuid_registers r = cpu_cpuid(base);
    char signature[12];
    store_le32(signature, r.ebx);
    store_le32(signature + 4, r.ecx);
    store_le32(signature + 8, r.edx);
    if (memcmp(signature, "XenVMMXenVMM", sizeof(signature)) == 0) {
      xen->cpuid_base = base;
      return 0;
    }
  }
  return hvm_err(ZENODEV, 1);
}

static int hvm_map_hypercall(xen_hypervisor* xen) {
  cpuid_registers r = cpu_cpuid(xen->cpuid_base + XEN_CPUID_HYPERCALL);
  uint64_t len = static_cast<uint64_t>(r.eax) * XEN_PAGE_SIZE;
  // The hypervisor writes its entry code there: memory the firmware maps
  // executable.
  xen->hypercall = static_cast<uint8_t*>(execmem_alloc(len));
  if (!xen->hypercall) return hvm_err(ZENOMEM, 2);
  // Kept because execmem_free needs the same length again.
  xen->hypercall_len = len;
  // Writing the page's address to this register makes the hypervisor fill in its entry code; no
  // hypercall can be made before this.
  cpu_write_msr(r.ebx, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(xen->hypercall)));
  return 0;
}

static int64_t hvm_get_param(xen_hypervisor* xen, uint32_t index, uint64_t* value) {
  // {16-bit domain, 32-bit index at +4, 64-bit value at +8}
  uint8_t param[16] = {};
  store_le16(param, XEN_DOMID_SELF);
  store_le32(param + 4, index);
  // The hypervisor writes the value back into the block. It is copied out even when the call
  // fails, so callers must check the result before using it.
  int64_t rc = xen_hypercall(xen, XEN_HYPERCALL_HVM_OP, HVMOP_GET_PARAM, xen_arg(param));
  *value = load_le64(param + 8);
  return rc;
}

static int hvm_find_store(xen_hypervisor* xen) {
  uint64_t port, frame;
  int64_t rc = hvm_get_param(xen, HVM_PARAM_STORE_EVTCHN, &port);
  if (rc < 0) return hvm_xen_err(rc);
  rc = hvm_get_param(xen, HVM_PARAM_STORE_PFN, &frame);
  if (rc < 0) return hvm_xen_err(rc);
  // The port's pending bit must lie in the shared-info page.
  if (port >= XEN_EVTCHN_PORTS) return hvm_err(ZENODEV, 4);
  // The range check above comes first, so narrowing to 32 bits loses nothing.
  xen->store_port = static_cast<uint32_t>(port);
  xen->store = static_cast<uint8_t*>(pci_map_memory(xen->pci, frame * XEN_PAGE_SIZE, XEN_PAGE_SIZE));
  if (!xen->store) return hvm_err(ZENODEV, 3);
  return 0;
}

static void hvm_free(xen_hypervisor* xen) {
  // Unmapping makes hypercalls, so the hypercall page must be freed after both mappings. Also
  // serves a half-finished probe, where fields not yet reached are still zero.
  if (xen->grant_table) hvm_iounmap(xen, xen->grant_table, xen->grant_size);
  if (xen->shared) hvm_iounmap(xen, xen->shared, XEN_PAGE_SIZE);
  execmem_free(xen->hypercall, xen->hypercall_len);
  heap_free(xen);
}

int hvm_probe(pci_device* pci) {
  auto* xen = static_cast<xen_hypervisor*>(heap_zalloc(sizeof(xen_hypervisor)));
  if (!xen) return hvm_err(ZENOMEM, 1);
  xen->pci = pci;
  xen->window_start = pci_bar_start(pci, XEN_HVM_WINDOW_BAR);
  // A window without an address offers no room.
  xen->window_size = xen->window_start ? pci_bar_size(pci, XEN_HVM_WINDOW_BAR) : 0;
  pci_enable_device(pci);

  // From here each step runs only while rc is 0, and a failure falls through to the single cleanup
  // below.
  int rc = hvm_find_hypervisor(xen);
  if (rc == 0) rc = hvm_map_hypercall(xen);
  if (rc == 0) {
    xen_hypercall(xen, XEN_HYPERCALL_XEN_VERSION, XENVER_VERSION, 0);
    memset(extra_version, 0, sizeof(extra_version));
    int64_t v = xen_hypercall(xen, XEN_HYPERCALL_XEN_VERSION, XENVER_EXTRAVERSION,
                              xen_arg(extra_version));
    // Guarantees termination: a text filling all 16 bytes loses its last character.
    extra_version[sizeof(extra_version) - 1] = 0;
    if (v < 0) rc = hvm_xen_err(v);
  }
  if (rc == 0) {
    xen->shared = static_cast<uint8_t*>(hvm_ioremap(xen, XENMAPSPACE_SHARED_INFO, XEN_PAGE_SIZE));
    if (!xen->shared) rc = hvm_err(ZENOMEM, 3);
  }
  // Must come before the mapping below, which takes its length from grant_size.
  if (rc == 0) rc = xengrant_init(xen);
  if (rc == 0) {
    xen->grant_table =
        static_cast<uint8_t*>(hvm_ioremap(xen, XENMAPSPACE_GRANT_TABLE, xen->grant_size));
    if (!xen->grant_table) rc = hvm_err(ZENODEV, 2);
  }
  if (rc == 0) rc = hvm_find_store(xen);
  if (rc == 0) {
    char* name;
    // Proves that XenStore answers before the bus relies on it; the value itself is not used.
    rc = xenstore_read(xen, &name, "name");
    if (rc == 0) heap_free(name);
  }
  if (rc == 0) rc = xenbus_probe(xen, &pci->dev);
  if (rc) {
    hvm_free(xen);
    return rc;
  }
  // Set only on success, so hvm_remove finds a fully built record.
  pci_set_drvdata(pci, xen);
  return 0;
}

void hvm_remove(pci_device* pci) {
  auto* xen = static_cast<xen_hypervisor*>(pci_get_drvdata(pci));
  // The bus goes first, while hypercalls, the grant table and XenStore still work.
  xenbus_remove(xen, &pci->dev);
  hvm_free(xen);
  pci_set_drvdata(pci, nullptr);
}

static const pci_device_id hvm_ids[] = {
    {"hvm", 0x5853, 0x0001, 0},
    {"hvm2", 0x5853, 0x0002, 0},
};

static constinit pci_driver hvm_driver = {hvm_ids, array_size(hvm_ids), 0, 0, hvm_probe,
                                          hvm_remove};
PCI_DRIVER(hvm_driver, ZT_PCI_XEN_PLATFORM);

}  // namespace zuvo
