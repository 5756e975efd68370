// Hyper-V guest interface.
#include "drivers/bus/hyperv.h"

#include "core/byteorder.h"
#include "core/execmem.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/cpu.h"
#include "drivers/bus/io.h"
#include "drivers/bus/vmbus.h"

namespace zuvo {

// Detects Hyper-V and sets up the two channels the VMBus code uses: hypercalls for sending, and
// SynIC message slots, polled rather than interrupt-driven, for receiving. Bring-up runs from
// feature checks through page allocation and register mapping to the bus probe, and teardown
// reverses it. The root device's priv field is set only while this is up, and the quiescer relies
// on that to do nothing otherwise. The timer source needs only the reference counter and works
// without the root device.
static int hv_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, HV_MODULE, disc);
}

int hv_check_hypervisor() {
  cpu_features features;
  cpuid_read_features(&features);
  // Tested first because the hypervisor leaves mean something only when this bit is set.
  if (!(features.standard_ecx & CPUID_FEATURES_ECX_HYPERVISOR)) return hv_err(ZENODEV, 1);
  if (cpu_cpuid(HV_CPUID_INTERFACE).eax != HV_SIGNATURE) return hv_err(ZENODEV, 2);
  return 0;
}

// --- Timer source ---

int hv_timer_probe() {
  int rc = hv_check_hypervisor();
  if (rc) return rc;
  if (!(cpu_cpuid(HV_CPUID_FEATURES).eax & HV_FEATURE_REF_COUNTER)) return hv_err(ZENODEV, 3);
  return 0;
}

// The reference counter counts 100 ns units: >> 18 and * 26 gives about
// 992 ticks a second.
uint64_t hv_current_ticks() { return (cpu_read_msr(HV_MSR_TIME_REF_COUNT) >> 18) * 26; }

void hv_delay_microseconds(uint64_t us) {
  uint64_t start = cpu_read_msr(HV_MSR_TIME_REF_COUNT);
  // Ten counter units make a microsecond, so 50 us waits for 500. Comparing the difference keeps
  // the test right even if the counter wraps.
  while (cpu_read_msr(HV_MSR_TIME_REF_COUNT) - start < us * 10) {
  }
}

static constinit const timer_source hv_timer = {"Hyper-V", hv_timer_probe, hv_current_ticks,
                                                hv_delay_microseconds};
TIMER_SOURCE(hv_timer, ZT_TIMER_HYPERV);

// --- Pages ---

int hv_alloc_pages(void** const* pages) {
  for (void** const* p = pages; *p; p++) {
    **p = heap_alloc_block(HV_PAGE_SIZE, HV_PAGE_SIZE, 0);
    if (!**p) {
      // This walks the whole list, including pointers not reached yet, so callers must pass them
      // in as null, as hv_probe's zeroed record does.
      hv_free_pages(pages);
      return hv_err(ZENOMEM, 1);
    }
    memset(**p, 0, HV_PAGE_SIZE);
  }
  return 0;
}

// Clearing each pointer lets hv_free run after a failed hv_alloc_pages without freeing a page
// twice.
void hv_free_pages(void** const* pages) {
  for (void** const* p = pages; *p; p++) {
    if (**p) heap_free_block(**p, HV_PAGE_SIZE);
    **p = nullptr;
  }
}

// --- Hypercall page and SynIC ---

static void hv_map_hypercall(hv_hypervisor* hv) {
  cpu_read_msr(HV_MSR_GUEST_OS_ID);
  // The hypervisor refuses to enable the hypercall page while the guest identifier is zero, so
  // this comes first.
  cpu_write_msr(HV_MSR_GUEST_OS_ID, HV_GUEST_OS_ID);
  cpu_cpuid(CPUID_HYPERVISOR_BASE);
  uint64_t old = cpu_read_msr(HV_MSR_HYPERCALL);
  // Keeps the low 12 bits, inserts the page address and sets the enable bit: an old value of 0 and
  // a page at 0x7f000 give 0x7f001. The page must be 4096-aligned, or its address would spill into
  // the kept bits.
  cpu_write_msr(HV_MSR_HYPERCALL, (old & 0xfff) | hv_phys(hv->hypercall) | 1);
}

static void hv_unmap_hypercall() {
  uint64_t old = cpu_read_msr(HV_MSR_HYPERCALL);
  // Drops the address and the enable bit but keeps bits 1-11. The identifier is cleared last, the
  // reverse of mapping.
  cpu_write_msr(HV_MSR_HYPERCALL, old & 0xffe);
  cpu_write_msr(HV_MSR_GUEST_OS_ID, 0);
}

static void hv_map_synic(hv_hypervisor* hv) {
  // A stale non-zero type would look like a waiting message, so the pages are cleared before the
  // hypervisor gets them.
  memset(hv->message_page, 0, HV_PAGE_SIZE);
  memset(hv->event_page, 0, HV_PAGE_SIZE);
  uint64_t old = cpu_read_msr(HV_MSR_SIEFP);
  cpu_write_msr(HV_MSR_SIEFP, (old & 0xfff) | hv_phys(hv->event_page) | 1);
  old = cpu_read_msr(HV_MSR_SIMP);
  cpu_write_msr(HV_MSR_SIMP, (old & 0xfff) | hv_phys(hv->message_page) | 1);
  old = cpu_read_msr(HV_MSR_SCONTROL);
  // The controller is switched on only once both pages are in place.
  cpu_write_msr(HV_MSR_SCONTROL, old | 1);
}

// Separate from hv_unmap_synic because hv_quiesce drops the pages without touching the control
// register.
static void hv_unmap_synic_pages() {
  cpu_write_msr(HV_MSR_SIMP, cpu_read_msr(HV_MSR_SIMP) & 0xffe);
  cpu_write_msr(HV_MSR_SIEFP, cpu_read_msr(HV_MSR_SIEFP) & 0xffe);
}

static void hv_unmap_synic() {
  cpu_write_msr(HV_MSR_SCONTROL, cpu_read_msr(HV_MSR_SCONTROL) & ~static_cast<uint64_t>(1));
  hv_unmap_synic_pages();
}

void hv_enable_sint(hv_hypervisor*, uint32_t sint) {
  uint64_t old = cpu_read_msr(HV_MSR_SINT0 + sint);
  // Clears the old vector and the mask bit first: a masked 0x10000 becomes 0x20075.
  cpu_write_msr(HV_MSR_SINT0 + sint, (old & ~(HV_SINT_VECTOR_MASK | HV_SINT_MASKED)) | HV_SINT_ENABLE);
}

void hv_disable_sint(hv_hypervisor*, uint32_t sint) {
  uint64_t old = cpu_read_msr(HV_MSR_SINT0 + sint);
  // An already masked source is left unwritten; otherwise 0x20075 becomes 0x10075.
  if (old & HV_SINT_MASKED) return;
  cpu_write_msr(HV_MSR_SINT0 + sint, (old | HV_SINT_MASKED) & ~HV_SINT_AUTO_EOI);
}

// --- Hypercalls ---

static int hv_call(hv_hypervisor* hv, uint64_t control) {
  // The shared message buffer is the input block; the output address is 0 because neither call
  // made here returns data.
  uint64_t result = hv_hypercall(hv->hypercall, control, hv_phys(hv->message), 0);
  uint32_t status = static_cast<uint32_t>(result & 0xffff);
  // All 16 status bits decide failure, but only the low 8 are carried in the error.
  if (status) return error_with_status(ZEFIRMWARE, MC_DRIVER, HV_MODULE, 0, status & 0xff);
  return 0;
}

int hv_post_message(hv_hypervisor* hv, uint32_t connection, uint32_t type, const void* data,
                    size_t len) {
  // The input block holds at most one slot's payload.
  if (len > HV_MESSAGE_PAYLOAD_MAX) return hv_err(ZEMSGSIZE, 1);
  // This buffer also holds the message last received by hv_wait_for_message, so callers must be
  // done with that before they post or signal.
  memset(hv->message, 0, HV_MESSAGE_SIZE);
  store_le32(hv->message + 0, connection);
  store_le32(hv->message + 8, type);
  store_le32(hv->message + 12, static_cast<uint32_t>(len));
  memcpy(hv->message + 16, data, len);
  return hv_call(hv, HV_CALL_POST_MESSAGE);
}

int hv_signal_event(hv_hypervisor* hv, uint32_t connection, uint32_t flag) {
  memset(hv->message, 0, HV_MESSAGE_SIZE);
  store_le32(hv->message + 0, connection);
  store_le16(hv->message + 4, static_cast<uint16_t>(flag));
  return hv_call(hv, HV_CALL_SIGNAL_EVENT);
}

static volatile uint8_t* hv_slot(hv_hypervisor* hv, uint32_t sint) {
  // Slots lie back to back: SINT 2 starts at byte 512.
  return static_cast<volatile uint8_t*>(hv->message_page) + sint * HV_MESSAGE_SIZE;
}

static uint32_t slot_type(volatile uint8_t* slot) {
  // Volatile, so polling loops read memory again on each pass.
  return *reinterpret_cast<volatile uint32_t*>(slot);
}

uint8_t* hv_peek_message(hv_hypervisor* hv, uint32_t sint) {
  volatile uint8_t* slot = hv_slot(hv, sint);
  if (!slot_type(slot)) return nullptr;
  // Keeps payload reads from running ahead of the type that announced the message. The returned
  // pointer is into the live page and holds good only until hv_release_message.
  rmb();
  return const_cast<uint8_t*>(slot);
}

// Marks a consumed slot free. The pending flag is read after that: a
// hypervisor that found the slot full sets it and delivers the next message
// only after the end-of-message write.
static void hv_free_slot(volatile uint8_t* slot) {
  *reinterpret_cast<volatile uint32_t*>(slot) = 0;
  // Without the barrier the flag could be read before the slot is seen as free; a message queued
  // in between would then never be asked for.
  mb();
  if (slot[HV_MESSAGE_FLAGS] & HV_MESSAGE_PENDING) cpu_write_msr(HV_MSR_EOM, 0);
}

void hv_release_message(hv_hypervisor* hv, uint32_t sint) { hv_free_slot(hv_slot(hv, sint)); }

int hv_wait_for_message(hv_hypervisor* hv, uint32_t sint) {
  volatile uint8_t* slot = hv_slot(hv, sint);
  for (uint32_t i = 0; i < HV_MESSAGE_WAIT_POLLS; i++) {
    if (slot_type(slot)) {
      rmb();
      size_t size = slot[4];
      // A short message leaves zeros behind it rather than parts of an earlier one. The largest,
      // 16 + 240 bytes, fills the buffer exactly.
      memset(hv->message, 0, HV_MESSAGE_SIZE);
      // A payload size beyond the slot is the hypervisor's fault; copying
      // it would run past the slot and the buffer.
      int rc = 0;
      if (size > HV_MESSAGE_PAYLOAD_MAX)
        rc = hv_err(ZEPROTO, 1);
      else
        memcpy(hv->message, const_cast<const uint8_t*>(slot), HV_MESSAGE_HEADER + size);
      // Freed for an oversized message too, so that it cannot block the ones behind it.
      hv_free_slot(slot);
      return rc;
    }
    // Prompts the hypervisor to retry a message it could not deliver. With 1 ms between polls the
    // wait ends after about a second.
    cpu_write_msr(HV_MSR_EOM, 0);
    mdelay(1);
  }
  return hv_err(ZETIMEDOUT, 1);
}

// --- Root device ---

static void hv_free(hv_hypervisor* hv) {
  // Also called for a partly built record, whose missing pages and buffer are still null.
  void** pages[] = {&hv->message_page, &hv->event_page, nullptr};
  hv_free_pages(pages);
  execmem_free(hv->hypercall, HV_PAGE_SIZE);
  if (hv->message) heap_free_block(hv->message, HV_MESSAGE_SIZE);
  heap_free(hv);
}

int hv_probe(root_device* rootdev) {
  int rc = hv_check_hypervisor();
  if (rc) return rc;
  auto* hv = static_cast<hv_hypervisor*>(heap_zalloc(sizeof(hv_hypervisor)));
  if (!hv) return hv_err(ZENOMEM, 2);

  cpuid_registers features = cpu_cpuid(HV_CPUID_FEATURES);
  // Both bits must be present; having one of the two is not enough.
  if ((features.eax & (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) !=
      (HV_FEATURE_HYPERCALL | HV_FEATURE_SYNIC)) {
    rc = hv_err(ZENODEV, 4);
  } else if ((features.ebx & (HV_PRIVILEGE_POST_MESSAGES | HV_PRIVILEGE_SIGNAL_EVENTS)) !=
             (HV_PRIVILEGE_POST_MESSAGES | HV_PRIVILEGE_SIGNAL_EVENTS)) {
    rc = hv_err(ZEACCES, 1);
  } else if (cpu_read_msr(HV_MSR_GUEST_OS_ID) == HV_GUEST_OS_ID_FOREIGN) {
    rc = hv_err(ZENOTSUP, 1);
  }
  if (rc) {
    // Nothing has been mapped or allocated beyond the record yet, so hv_free is not needed.
    heap_free(hv);
    return rc;
  }

  // The hypervisor writes code into the hypercall page and the program
  // calls it, so it comes from memory the firmware maps executable; the
  // SynIC pages are data.
  hv->hypercall = execmem_alloc(HV_PAGE_SIZE);
  if (!hv->hypercall) {
    heap_free(hv);
    return hv_err(ZENOMEM, 1);
  }
  memset(hv->hypercall, 0, HV_PAGE_SIZE);
  void** pages[] = {&hv->message_page, &hv->event_page, nullptr};
  rc = hv_alloc_pages(pages);
  if (rc) {
    hv_free(hv);
    return rc;
  }
  hv->message = static_cast<uint8_t*>(heap_alloc_block(HV_MESSAGE_SIZE, HV_MESSAGE_SIZE, 0));
  if (!hv->message) {
    hv_free(hv);
    return hv_err(ZENOMEM, 3);
  }

  hv_map_hypercall(hv);
  hv_map_synic(hv);
  // Comes last because the bus probe talks through the hypercall page and the message slots.
  rc = vmbus_probe(hv, rootdev);
  if (rc) {
    hv_unmap_synic();
    hv_unmap_hypercall();
    hv_free(hv);
    return rc;
  }
  // Marks the interface as running for hv_remove and the quiescer.
  rootdev->priv = hv;
  return 0;
}

void hv_remove(root_device* rootdev) {
  auto* hv = static_cast<hv_hypervisor*>(rootdev->priv);
  if (!hv) return;
  // The bus is shut down while its messages can still be sent.
  vmbus_remove(hv, rootdev);
  hv_unmap_synic();
  hv_unmap_hypercall();
  hv_free(hv);
  rootdev->priv = nullptr;
}

static constinit root_driver hv_root_driver = {hv_probe, hv_remove};
ROOT_DEVICE(hv_root_device, ZT_ROOT_HYPERV, "Hyper-V", &hv_root_driver);

// --- Quiescer ---

void hv_quiesce() {
  auto* hv = static_cast<hv_hypervisor*>(hv_root_device.priv);
  if (!hv) return;
  // Sources are masked before their pages go away. The memory itself stays allocated, so
  // hv_unquiesce can map the same pages again.
  for (uint32_t sint = 0; sint < HV_SINT_COUNT; sint++) hv_disable_sint(hv, sint);
  hv_unmap_synic_pages();
  hv_unmap_hypercall();
}

void hv_unquiesce() {
  auto* hv = static_cast<hv_hypervisor*>(hv_root_device.priv);
  if (!hv) return;
  // Restore only what a quiesce released; a second unquiesce does nothing.
  if (cpu_read_msr(HV_MSR_SIEFP) & 1) return;
  hv_map_hypercall(hv);
  hv_map_synic(hv);
  // Remapping cleared both pages and the guest identifier had been withdrawn, so the bus has to be
  // set up anew.
  vmbus_reset(hv, &hv_root_device);
}

static constinit const quiescer hv_quiescer = {hv_quiesce, hv_unquiesce};
ZT_ENTRY(quiescers, ZT_QUIESCER_HYPERV, hv_quiescer);

}  // namespace zuvo
