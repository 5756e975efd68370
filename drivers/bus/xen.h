// Xen HVM guests: the hypervisor record kept by the platform PCI device,
// hypercalls through the hypercall page, the Xen device and driver records
// of the Xen bus, and access to pages shared with other domains.
#pragma once

#include "core/device.h"
#include "core/errors.h"
#include "core/tables.h"
#include "drivers/bus/pci.h"

namespace zuvo {

// Error modules: the platform device (driver class), the Xen bus, the grant
// table and XenStore (other class).
constexpr uint32_t XEN_HVM_MODULE = 0x82;
constexpr uint32_t XEN_BUS_MODULE = 0x43;
constexpr uint32_t XEN_GRANT_MODULE = 0x44;
constexpr uint32_t XEN_STORE_MODULE = 0x42;

// The domain id that names the calling domain; grant entries carrying it in
// their domain field are reserved by this program.
constexpr uint16_t XEN_DOMID_SELF = 0x7ff0;

constexpr uint32_t XEN_PAGE_SIZE = 4096;
constexpr uint32_t XEN_PAGE_SHIFT = 12;

// Hypercall numbers; each has a 32-byte entry in the hypercall page.
enum : uint32_t {
  XEN_HYPERCALL_MEMORY_OP = 12,
  XEN_HYPERCALL_XEN_VERSION = 17,
  XEN_HYPERCALL_GRANT_TABLE_OP = 20,
  XEN_HYPERCALL_EVENT_CHANNEL_OP = 32,
  XEN_HYPERCALL_HVM_OP = 34,
};
constexpr uint32_t XEN_HYPERCALL_STRIDE = 32;

// Event-channel operations.
enum : uint32_t {
  XEN_EVTCHN_CLOSE = 3,
  XEN_EVTCHN_SEND = 4,
  XEN_EVTCHN_ALLOC_UNBOUND = 6,
};

// The shared-info page's bitmap of pending event channels, one bit a port.
constexpr uint32_t XEN_SHARED_EVTCHN_PENDING = 0x800;
constexpr uint32_t XEN_EVTCHN_PORTS = 4096;

// What the platform device keeps (its PCI driver data).
struct xen_hypervisor {
  uint8_t* hypercall;      // the hypercall pages (executable memory)
  uint8_t* shared;         // shared-info page, mapped into the window
  uint8_t* grant_table;    // grant entries, mapped into the window
  uint32_t grant_size;     // bytes of grant table
  uint32_t grant_shift;    // 0: 8-byte entries, 1: 16-byte entries
  uint32_t grant_used;     // references handed out (never lowered)
  uint32_t grant_cursor;   // where the next search for a free entry starts
  uint8_t* store;          // XenStore interface page
  uint32_t store_port;     // XenStore event channel
  pci_device* pci;
  uint32_t cpuid_base;
  size_t hypercall_len;
  uint64_t window_start;   // the platform device's memory window
  uint64_t window_used;
  uint64_t window_size;
};

// Hypercall seam: zuvo.efi calls into the page the hypervisor wrote, with
// the arguments in the hypervisor's registers (rdi, rsi, rdx) and the result
// in rax; host tests route the call to a fake hypervisor (tests/host).
#ifdef ZUVO_HOST
int64_t host_xen_hypercall(void* entry, uint64_t a1, uint64_t a2, uint64_t a3);
inline int64_t xen_hypercall_at(void* entry, uint64_t a1, uint64_t a2, uint64_t a3) {
  return host_xen_hypercall(entry, a1, a2, a3);
}
#else
inline int64_t xen_hypercall_at(void* entry, uint64_t a1, uint64_t a2, uint64_t a3) {
  int64_t result;
  __asm__ __volatile__("call *%[entry]"
                       : "=a"(result), "+D"(a1), "+S"(a2), "+d"(a3)
                       : [entry] "r"(entry)
                       : "memory", "cc", "rcx", "r8", "r9", "r10", "r11");
  return result;
}
#endif

inline int64_t xen_hypercall(xen_hypervisor* xen, uint32_t number, uint64_t a1, uint64_t a2 = 0,
                             uint64_t a3 = 0) {
  return xen_hypercall_at(xen->hypercall + number * XEN_HYPERCALL_STRIDE, a1, a2, a3);
}
inline uint64_t xen_arg(const void* record) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
}

// A negative hypercall result -e as an error: the raw-status base with the
// module and Xen's error number in the status byte.
constexpr int32_t xen_error(uint32_t cls, uint32_t module, int64_t result) {
  return error_with_status(ZEFIRMWARE, cls, module, 0, static_cast<uint32_t>(-result) & 0xff);
}

// Sends an event on a channel (event channel operation "send").
int64_t xen_event_send(xen_hypervisor* xen, uint32_t port);

// Words of pages shared with another domain, which reads and writes them
// concurrently: whole-word accesses the compiler neither splits nor merges.
inline uint32_t xen_shared_load32(const void* p) {
  return __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
}
inline void xen_shared_store32(void* p, uint32_t v) {
  __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELAXED);
}
inline uint16_t xen_shared_load16(const void* p) {
  return __atomic_load_n(static_cast<const uint16_t*>(p), __ATOMIC_RELAXED);
}
inline void xen_shared_store16(void* p, uint16_t v) {
  __atomic_store_n(static_cast<uint16_t*>(p), v, __ATOMIC_RELAXED);
}

// The Xen bus.

struct xen_device;

struct xen_driver {
  const char* name;
  const char* type;  // the device type under "device/"
  int (*probe)(xen_device* xendev);
  void (*remove)(xen_device* xendev);
};

ZT_DECLARE(const xen_driver, xen_drivers);

// Contributes a Xen driver record at order key `key` (ZT_XEN_...).
#define XEN_DRIVER(var, key, ...)                              \
  constinit const ::zuvo::xen_driver var = {__VA_ARGS__};      \
  ZT_ENTRY(xen_drivers, key, var)

struct xen_device {
  device_node dev;           // "<type>/<id>", bus type Xen
  xen_hypervisor* xen;
  const char* key;           // "device/<type>/<id>", kept in key_text
  char* backend;             // the backend's XenStore path (heap)
  uint64_t backend_id;       // the backend's domain
  const xen_driver* driver;
  void* priv;                // the driver's private pointer
  char key_text[];
};

}  // namespace zuvo
