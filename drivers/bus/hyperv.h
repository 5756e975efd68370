// Hyper-V guest interface: detection, the hypercall page, the synthetic
// interrupt controller (SynIC) with its message and event pages, the
// post-message and signal-event hypercalls, the "Hyper-V" root device, the
// reference-counter timer source and the quiescer that hands a booted
// image a hypervisor without our pages mapped.
#pragma once

#include "core/device.h"
#include "core/errors.h"

namespace zuvo {

constexpr uint32_t HV_MODULE = 0x83;

struct vmbus_state;

// CPUID leaves and bits.
enum : uint32_t {
  HV_CPUID_INTERFACE = 0x40000001,
  HV_CPUID_FEATURES = 0x40000003,
  HV_SIGNATURE = 0x31237648,
  HV_FEATURE_REF_COUNTER = 1u << 1,  // EAX
  HV_FEATURE_SYNIC = 1u << 2,
  HV_FEATURE_HYPERCALL = 1u << 5,
  HV_PRIVILEGE_POST_MESSAGES = 1u << 4,  // EBX
  HV_PRIVILEGE_SIGNAL_EVENTS = 1u << 5,
};

// Synthetic model-specific registers.
enum : uint32_t {
  HV_MSR_GUEST_OS_ID = 0x40000000,
  HV_MSR_HYPERCALL = 0x40000001,
  HV_MSR_TIME_REF_COUNT = 0x40000020,
  HV_MSR_SCONTROL = 0x40000080,
  HV_MSR_SIEFP = 0x40000082,  // event-flags page
  HV_MSR_SIMP = 0x40000083,   // message page
  HV_MSR_EOM = 0x40000084,
  HV_MSR_SINT0 = 0x40000090,
};

constexpr uint64_t HV_GUEST_OS_ID = 0x98ae000000000000ULL;
// A guest identifier some other loader left behind: the interface is in use.
constexpr uint64_t HV_GUEST_OS_ID_FOREIGN = 1ULL << 40;

constexpr uint32_t HV_SINT_COUNT = 16;
constexpr uint64_t HV_SINT_VECTOR_MASK = 0xff;
constexpr uint64_t HV_SINT_MASKED = 1ULL << 16;
constexpr uint64_t HV_SINT_AUTO_EOI = 1ULL << 17;
constexpr uint64_t HV_SINT_ENABLE = 0x20075;  // vector 0x75, auto-EOI, unmasked

constexpr size_t HV_PAGE_SIZE = 4096;
constexpr size_t HV_MESSAGE_SIZE = 256;          // one SynIC message slot
constexpr size_t HV_MESSAGE_HEADER = 16;         // type, size, flags, origin
constexpr size_t HV_MESSAGE_FLAGS = 5;           // byte offset of the flags in a slot
constexpr uint8_t HV_MESSAGE_PENDING = 1;        // more messages wait for the slot
constexpr size_t HV_MESSAGE_PAYLOAD_MAX = 240;
constexpr uint32_t HV_MESSAGE_WAIT_POLLS = 1000;  // 1 ms apart

// Hypercall control values and input-block layout.
enum : uint64_t { HV_CALL_POST_MESSAGE = 0x5c, HV_CALL_SIGNAL_EVENT = 0x5d };

struct hv_hypervisor {
  void* hypercall;     // the page the hypervisor fills with its entry code (executable memory)
  void* message_page;  // SynIC message page: one slot per SINT
  void* event_page;    // SynIC event-flags page
  uint8_t* message;    // 256-byte hypercall input / received-message buffer
  vmbus_state* vmbus;
};

// Hypercalls go through the code the hypervisor put in the hypercall page:
// control value, input and output addresses in the first three argument
// registers, the result in the return register. Host tests route them to
// the Hyper-V model (tests/host/fake_hyperv).
#ifdef ZUVO_HOST
uint64_t host_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output);
inline uint64_t hv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
  return host_hypercall(page, control, input, output);
}
#else
inline uint64_t hv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
  using entry = uint64_t (__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t);
  return reinterpret_cast<entry>(page)(control, input, output);
}
#endif

// Guest-physical address of program memory (the firmware maps it 1:1).
inline uint64_t hv_phys(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int hv_check_hypervisor();
int hv_probe(root_device* rootdev);
void hv_remove(root_device* rootdev);

int hv_timer_probe();
uint64_t hv_current_ticks();
void hv_delay_microseconds(uint64_t us);

void hv_quiesce();
void hv_unquiesce();

// Pages: each pointer of the null-ended list gets a zeroed, 4096-aligned
// page; on failure none is kept. Freeing skips null entries.
int hv_alloc_pages(void** const* pages);
void hv_free_pages(void** const* pages);

int hv_post_message(hv_hypervisor* hv, uint32_t connection, uint32_t type, const void* data,
                    size_t len);
int hv_signal_event(hv_hypervisor* hv, uint32_t connection, uint32_t flag);
// Waits for a message in the SINT's slot and moves it to hv->message.
int hv_wait_for_message(hv_hypervisor* hv, uint32_t sint);
// The SINT's slot when it holds a message (left in place), else null.
uint8_t* hv_peek_message(hv_hypervisor* hv, uint32_t sint);
// Frees the SINT's slot; when the hypervisor holds further messages for
// it, tells it that it may deliver the next.
void hv_release_message(hv_hypervisor* hv, uint32_t sint);
void hv_enable_sint(hv_hypervisor* hv, uint32_t sint);
void hv_disable_sint(hv_hypervisor* hv, uint32_t sint);

// The "Hyper-V" root device record.
extern root_device hv_root_device;

}  // namespace zuvo
