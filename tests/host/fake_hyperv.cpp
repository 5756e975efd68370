// The Hyper-V host model.
#include "tests/host/fake_hyperv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "tests/host/host_execmem.h"
#include "tests/host/host_timer.h"

using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::load_le64;
using zuvo::store_le16;
using zuvo::store_le32;
using zuvo::store_le64;

namespace zuvo_test {

namespace {

// Plays the hypervisor and its VMBus host for guest code running in the same process, recording
// protocol breaches as faults. The constructor installs CPU hooks and makes the instance current,
// so CPUID, MSR accesses and hypercalls land here. A posted message goes through control_message,
// whose replies queue until deliver_pending finds the SynIC on and the slot free. A signalled
// event runs serve on the flagged channels, which drains the guest's ring and passes packets to
// nvsp and rndis. The guest has to connect, ask for offers, register GPADLs and open a channel, in
// that order, before ring traffic flows.
fake_hyperv* current = nullptr;

// The guest interface as the hypervisor's published interface description
// gives it: CPUID leaves and bits, synthetic MSR numbers, hypercall codes
// and status values.
constexpr uint32_t CPUID_LEAF_FEATURES = 1;
constexpr uint32_t CPUID_ECX_HYPERVISOR_PRESENT = 1u << 31;
constexpr uint32_t LEAF_VENDOR = 0x40000000;     // EAX: highest hypervisor leaf
constexpr uint32_t LEAF_INTERFACE = 0x40000001;  // EAX: interface signature
constexpr uint32_t LEAF_FEATURES = 0x40000003;   // EAX/EBX: partition privilege mask
constexpr uint32_t INTERFACE_HV1 = 0x31237648;   // "Hv#1"
constexpr uint32_t PRIV_ACCESS_REF_COUNTER = 1u << 1;  // EAX
constexpr uint32_t PRIV_ACCESS_SYNIC_REGS = 1u << 2;
constexpr uint32_t PRIV_ACCESS_HYPERCALL_MSRS = 1u << 5;
constexpr uint32_t PRIV_POST_MESSAGES = 1u << 4;  // EBX
constexpr uint32_t PRIV_SIGNAL_EVENTS = 1u << 5;

constexpr uint32_t MSR_GUEST_OS_ID = 0x40000000;
constexpr uint32_t MSR_HYPERCALL = 0x40000001;
constexpr uint32_t MSR_TIME_REF_COUNT = 0x40000020;
constexpr uint32_t MSR_SCONTROL = 0x40000080;
constexpr uint32_t MSR_SIEFP = 0x40000082;  // event-flags page
constexpr uint32_t MSR_SIMP = 0x40000083;   // message page
constexpr uint32_t MSR_EOM = 0x40000084;
constexpr uint32_t MSR_SINT0 = 0x40000090;

constexpr uint64_t CALL_POST_MESSAGE = 0x005c;
constexpr uint64_t CALL_SIGNAL_EVENT = 0x005d;
constexpr uint16_t STATUS_INVALID_HYPERCALL_CODE = 0x0002;
constexpr uint16_t STATUS_INVALID_PARAMETER = 0x0005;
constexpr uint16_t STATUS_INVALID_CONNECTION_ID = 0x0012;

// A SynIC message slot: 32-bit message type (0: the slot is free), 8-bit
// payload size, 8-bit flags (bit 0: a message is pending), then the
// payload at offset 16.
constexpr uint32_t MESSAGE_TYPE_NONE = 0;
constexpr size_t MESSAGE_FLAGS = 5;
constexpr uint8_t MESSAGE_PENDING = 1;

constexpr uint32_t PAGE = 4096;
constexpr uint32_t SINT_VMBUS = 2;
constexpr size_t RX_SECTION = 2048;
constexpr uint64_t SINT_MASKED = 1ULL << 16;

// Guest-physical addresses are plain pointers of this process, so page numbers and page addresses
// handed over by the guest are dereferenced directly.
uint8_t* gpa(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// The bytes after the type start as zero, so a caller stores only the fields that differ from
// zero. The length has to be at least 4 to hold the type.
bytes message(uint32_t type, size_t len) {
  bytes m(len);
  store_le32(m.data(), type);
  return m;
}

// Copies out of and into a ring's data area with wrap-around.
void ring_read(const fake_hyperv::ring& r, uint32_t off, uint8_t* dst, size_t n) {
  // The mask wraps correctly only for a power-of-two length, which the open-channel case enforces.
  // With len 4096 and off 4092, byte 4 of the copy comes from index 0.
  for (size_t i = 0; i < n; i++) dst[i] = r.data()[(off + i) & (r.len - 1)];
}
void ring_write(const fake_hyperv::ring& r, uint32_t off, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i++) r.data()[(off + i) & (r.len - 1)] = src[i];
}

}  // namespace

const uint8_t fake_hyperv::NIC_TYPE[16] = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46,
                                           0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e};

// Translates one byte position, because neighbouring pages of the range need not be neighbours in
// memory. With offset 0x100, off 0xf80 gives position 0x1080: page 1, byte 0x80. The pointer holds
// good only up to the end of that page, so scattered ranges are copied byte by byte.
uint8_t* fake_hyperv::gpadl::at(size_t off) const {
  size_t pos = offset + off;
  return gpa((pfns[pos / PAGE] << 12) + pos % PAGE);
}

fake_hyperv::fake_hyperv()
    : signature(INTERFACE_HV1),
      features(PRIV_ACCESS_REF_COUNTER | PRIV_ACCESS_SYNIC_REGS | PRIV_ACCESS_HYPERCALL_MSRS),
      privileges(PRIV_POST_MESSAGES | PRIV_SIGNAL_EVENTS),
      versions{0x30000, 0xd} {
  // The keys of this map are also the list of registers that exist: an index with no entry is
  // refused by msr_read and msr_write. The end-of-message register and the reference counter are
  // handled apart and need no entry.
  msrs[MSR_GUEST_OS_ID] = 0;
  msrs[MSR_HYPERCALL] = 0;
  msrs[MSR_SCONTROL] = 0;
  msrs[MSR_SIMP] = 0;
  msrs[MSR_SIEFP] = 0;
  // With every SINT masked at the start, control replies wait in the queue until the guest unmasks
  // the VMBus one.
  for (uint32_t i = 0; i < 16; i++) msrs[MSR_SINT0 + i] = SINT_MASKED;
  // The hooks receive only the base model pointer; the downcast gets back to the owning instance,
  // and holds because the model installed below is this object's own cpu_.
  cpu_.cpuid = [](zuvo::fake_cpu_model* m, uint32_t fn, uint32_t, zuvo::cpuid_registers* out) {
    return static_cast<cpu_hook*>(m)->owner->cpuid(fn, out);
  };
  cpu_.msr_read = [](zuvo::fake_cpu_model* m, uint32_t msr, uint64_t* value) {
    return static_cast<cpu_hook*>(m)->owner->msr_read(msr, value);
  };
  cpu_.msr_write = [](zuvo::fake_cpu_model* m, uint32_t msr, uint64_t value) {
    return static_cast<cpu_hook*>(m)->owner->msr_write(msr, value);
  };
  cpu_.owner = this;
  saved_cpu_ = zuvo::fake_cpu_install(&cpu_);
  // Instances nest: each remembers the CPU model and the instance it displaced. They have to be
  // destroyed in reverse order of construction, or the destructor would put back a stale pointer.
  saved_current_ = current;
  current = this;
}

fake_hyperv::~fake_hyperv() {
  zuvo::fake_cpu_install(saved_cpu_);
  current = saved_current_;
}

void fake_hyperv::fault(const std::string& text) { faults.push_back(text); }

// Looks up without inserting, so asking about an unknown register yields 0 and does not make it
// exist.
uint64_t fake_hyperv::msr(uint32_t index) const {
  auto it = msrs.find(index);
  return it == msrs.end() ? 0 : it->second;
}

bool fake_hyperv::synic_enabled() const {
  return (msr(MSR_SCONTROL) & 1) && (msr(MSR_SIMP) & 1);
}

// The guest identity is part of the condition, so writing 0 to it turns hypercalls off again even
// while the enable bit stays set.
bool fake_hyperv::hypercall_page_enabled() const {
  return (msr(MSR_HYPERCALL) & 1) && msr(MSR_GUEST_OS_ID) != 0;
}

// The instance id is derived from the channel number so that NICs differ: channel 1 gets a1, a2
// and so on up to b0. The guest learns of the offer only when it next requests offers.
fake_hyperv::offer& fake_hyperv::add_nic(uint32_t channel_id, bool monitor_allocated) {
  offer o{};
  memcpy(o.type, NIC_TYPE, 16);
  for (int i = 0; i < 16; i++) o.instance[i] = static_cast<uint8_t>(0xa0 + i + channel_id);
  o.channel = channel_id;
  o.monitor = static_cast<uint8_t>(channel_id + 40);
  o.monitor_allocated = monitor_allocated;
  offers.push_back(o);
  return offers.back();
}

// The type bytes run 00, 11, 22 up to ff and so differ from NIC_TYPE, which makes serve store this
// channel's packets raw instead of interpreting them.
fake_hyperv::offer& fake_hyperv::add_other(uint32_t channel_id) {
  offer o{};
  for (int i = 0; i < 16; i++) o.type[i] = static_cast<uint8_t>(0x11 * i);  // a storage-like class
  for (int i = 0; i < 16; i++) o.instance[i] = static_cast<uint8_t>(i);
  o.channel = channel_id;
  offers.push_back(o);
  return offers.back();
}

// Channel records are created when the guest requests offers, so this is null before then even if
// a NIC was added. With several NICs the first in the map's order is returned.
fake_hyperv::channel* fake_hyperv::nic() {
  for (auto& [id, ch] : channels) {
    if (memcmp(ch.o.type, NIC_TYPE, 16) == 0) return &ch;
  }
  return nullptr;
}

// --- Processor ---

bool fake_hyperv::cpuid(uint32_t fn, zuvo::cpuid_registers* out) {
  if (fn == CPUID_LEAF_FEATURES) {
    *out = zuvo::cpuid(fn, 0);
    // Only the hypervisor bit is decided here; the rest of the leaf stays as zuvo::cpuid reported
    // it.
    if (present)
      out->ecx |= CPUID_ECX_HYPERVISOR_PRESENT;
    else
      out->ecx &= ~CPUID_ECX_HYPERVISOR_PRESENT;
    return true;
  }
  if (fn < LEAF_VENDOR || fn >= 0x40000100) return false;
  *out = {};
  // Without a hypervisor the range is still answered, with zeros, so the guest finds no signature
  // there.
  if (!present) return true;
  if (fn == LEAF_VENDOR) out->eax = 0x40000005;
  if (fn == LEAF_INTERFACE) out->eax = signature;
  if (fn == LEAF_FEATURES) {
    out->eax = features;
    out->ebx = privileges;
  }
  return true;
}

bool fake_hyperv::msr_read(uint32_t index, uint64_t* value) {
  if (!present) return false;
  if (index == MSR_TIME_REF_COUNT) {
    // Moving the clock on each read lets a guest loop that polls the counter against a deadline
    // finish. The counter runs in 100 ns units, so one microsecond is 10 ticks and successive
    // reads differ by at least 10.
    fake_time_advance_microseconds(1);  // a read takes time
    *value = fake_time_microseconds() * 10;
    return true;
  }
  auto it = msrs.find(index);
  if (it == msrs.end()) return false;
  *value = it->second;
  return true;
}

bool fake_hyperv::msr_write(uint32_t index, uint64_t value) {
  if (!present) return false;
  // Logged before the index is checked, so refused writes appear in the record too.
  msr_writes.push_back({index, value});
  // The guest has to clear the slot's type before this write. If the slot still looks full,
  // deliver_pending only sets the pending flag again and the next message stays queued.
  if (index == MSR_EOM) {
    eom_writes++;
    deliver_pending();
    return true;
  }
  // Delivery is tried again when the guest ends a message, and when it
  // enables the message page or a SINT; nothing else makes the hypervisor
  // look at a slot again.
  bool retry = index == MSR_SIMP || index == MSR_SCONTROL || (index >= MSR_SINT0 && index < MSR_SINT0 + 16);
  if (index == MSR_TIME_REF_COUNT) {
    fault("write to the read-only reference counter");
    return true;
  }
  auto it = msrs.find(index);
  if (it == msrs.end()) return false;
  if (index == MSR_HYPERCALL && (value & 1) && msr(MSR_GUEST_OS_ID) == 0)
    fault("hypercall page enabled before the guest identified itself");
  // The value is stored before delivery is retried, because deliver_pending decides from the
  // stored registers.
  it->second = value;
  if (retry) deliver_pending();
  return true;
}

// --- Hypercalls and control messages ---

uint64_t fake_hyperv::hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
  hypercalls++;
  if (!hypercall_page_enabled()) {
    fault("hypercall without an enabled hypercall page");
    return STATUS_INVALID_HYPERCALL_CODE;
  }
  // The low 12 bits of the register carry flags, not address, so they are masked off before the
  // comparison.
  if (reinterpret_cast<uintptr_t>(page) != (msr(MSR_HYPERCALL) & ~0xfffULL))
    fault("call outside the hypercall page");
  // Firmware that maps data memory non-executable stops a call into any
  // other memory.
  if (!execmem_holds(page, PAGE)) fault("hypercall page not in executable memory");
  // These faults are recorded without ending the call, so one bad call can report several of them
  // and still be carried out.
  if (input & 7) fault("hypercall input not 8-byte aligned");
  if (output) fault("hypercall with an output block");
  // A forced status returns before the input block is read: the message is not seen, recorded or
  // answered.
  if (hypercall_status) return hypercall_status;
  uint8_t* in = gpa(input);
  // The whole control word is compared, so a call code with further bits set above it counts as
  // unknown.
  switch (control) {
    case CALL_POST_MESSAGE: {
      uint32_t connection = load_le32(in);
      uint32_t type = load_le32(in + 8);
      uint32_t size = load_le32(in + 12);
      // A slot is 256 bytes with a 16-byte header, which leaves 240 for the payload.
      if (size > 240) {
        fault("posted message larger than a slot");
        return STATUS_INVALID_PARAMETER;
      }
      if (connection != 1 || type != 1) {
        fault("message posted to connection " + std::to_string(connection));
        return STATUS_INVALID_CONNECTION_ID;
      }
      // Handled before the hypercall returns, so the reply may already be in the guest's message
      // slot when the guest continues.
      control_message(in + 16, size);
      return 0;
    }
    case CALL_SIGNAL_EVENT: {
      if (load_le32(in) != 2 || load_le16(in + 4) != 0) {
        fault("event signalled on another connection or flag");
        return STATUS_INVALID_CONNECTION_ID;
      }
      // The interrupt page says which channels have something for the host.
      bool any = false;
      for (auto& [id, ch] : channels) {
        // The bit is cleared before the ring is read, so a signal set while serving stays for the
        // next round. A closed channel's bit still counts as a reason for the signal, though serve
        // does nothing for it.
        if (take_interrupt_bit(id)) {
          any = true;
          serve(ch);
        }
      }
      if (!any) fault("event signalled with no channel's interrupt bit set");
      return 0;
    }
    default:
      fault("unknown hypercall");
      return STATUS_INVALID_HYPERCALL_CODE;
  }
}

bool fake_hyperv::take_interrupt_bit(uint32_t channel_id) {
  if (!connected || !interrupt_page || channel_id >= 2048 * 8) return false;
  // The guest-to-host bits fill the second half of the interrupt page, 2048 bytes and so 16384
  // channels. Channel 37 is bit 5 of word 1. The clear is atomic because neighbouring channels
  // share the word.
  auto* word = reinterpret_cast<uint32_t*>(gpa(interrupt_page + 2048)) + channel_id / 32;
  uint32_t bit = 1u << (channel_id % 32);
  return __atomic_fetch_and(word, ~bit, __ATOMIC_SEQ_CST) & bit;
}

void fake_hyperv::queue(const bytes& msg) {
  to_guest.push_back(msg);
  deliver_pending();
}

// A full slot gets the pending flag: the guest that frees it is to write
// the end-of-message register, and only that brings the next message.
void fake_hyperv::deliver_pending() {
  // Messages held back here stay in order in to_guest until a register write that triggers a
  // retry, or the next queued message.
  if (to_guest.empty() || !synic_enabled()) return;
  if (msr(MSR_SINT0 + SINT_VMBUS) & SINT_MASKED) return;
  // The message page holds one 256-byte slot per SINT, so SINT 2 starts at byte 512.
  uint8_t* slot = gpa((msr(MSR_SIMP) & ~0xfffULL) + SINT_VMBUS * 256);
  if (load_le32(slot) != MESSAGE_TYPE_NONE) {
    __atomic_fetch_or(&slot[MESSAGE_FLAGS], MESSAGE_PENDING, __ATOMIC_SEQ_CST);
    return;
  }
  const bytes& m = to_guest.front();
  memset(slot, 0, 256);
  memcpy(slot + 16, m.data(), m.size());
  slot[4] = static_cast<uint8_t>(m.size());
  // m refers to the front element, so it must not be used after this pop.
  to_guest.pop_front();
  // More messages are already waiting, so the guest is told at once that it has to write the
  // end-of-message register after freeing this slot.
  if (!to_guest.empty()) slot[MESSAGE_FLAGS] = MESSAGE_PENDING;
  // The type goes in last, behind the fence: a nonzero type is what tells a polling guest that the
  // slot is full, and an earlier store could expose a half-written payload.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  store_le32(slot, 1);
}

void fake_hyperv::message_to_guest(const bytes& msg) { queue(msg); }

void fake_hyperv::rescind(uint32_t channel_id) {
  // The host side closes before the guest hears of it, so ring traffic stops at once and serve
  // ignores the channel. Later attempts to open it are refused.
  channel& ch = channels[channel_id];
  ch.rescinded = true;
  ch.open = false;
  ch.rx_established = false;
  bytes m = message(2, 12);
  store_le32(m.data() + 8, channel_id);
  queue(m);
}

void fake_hyperv::control_message(const uint8_t* msg, size_t len) {
  // Models a host that stays silent: the type is noted for the test, with 0 for a message too
  // short to have one, but no state changes and no reply is queued.
  if (!answer_control) {
    messages_from_guest.push_back(len >= 4 ? load_le32(msg) : 0);
    return;
  }
  if (len < 8) {
    fault("control message shorter than its header");
    return;
  }
  uint32_t type = load_le32(msg);
  messages_from_guest.push_back(type);
  auto need = [&](size_t n) {
    if (len >= n) return true;
    fault("control message " + std::to_string(type) + " too short");
    return false;
  };
  switch (type) {
    case 14: {  // initiate contact
      if (!need(40)) return;
      uint32_t version = load_le32(msg + 8);
      if (load_le32(msg + 0xc) != 0) fault("contact for another processor");
      for (size_t at : {0x10, 0x18, 0x20}) {
        uint64_t page = load_le64(msg + at);
        if (!page || (page & 0xfff)) fault("contact with a bad interrupt or monitor page");
      }
      // A version that is not on the list is answered with 0 in byte 8 and leaves the guest
      // unconnected; it may make contact again with another one. The page addresses are kept
      // either way, but are used only while connected.
      bool ok = std::find(versions.begin(), versions.end(), version) != versions.end();
      connected = ok;
      interrupt_page = load_le64(msg + 0x10);
      monitor_page1 = load_le64(msg + 0x18);
      monitor_page2 = load_le64(msg + 0x20);
      bytes reply = message(15, 12);
      reply[8] = ok;
      queue(reply);
      return;
    }
    case 16:  // unload
      unloads++;
      connected = false;
      // Channels are closed along with the loss of their GPADLs, because their rings point into
      // guest pages that the guest may reuse once it has the reply.
      for (auto& [id, ch] : channels) ch.open = false;
      gpadls.clear();
      queue(message(17, 8));
      return;
    case 3:  // request offers
      if (!connected) fault("offers requested without a connection");
      for (const offer& o : offers) {
        bytes m = message(1, 0xc4);
        memcpy(&m[8], o.type, 16);
        memcpy(&m[0x18], o.instance, 16);
        store_le32(&m[0xb8], o.channel);
        m[0xbc] = o.monitor;
        m[0xbd] = o.monitor_allocated;
        // The channel record is filled in before its offer is queued, so it exists by the time the
        // guest can name the channel. Asking again refreshes the offer but keeps the channel's
        // other state.
        channels[o.channel].o = o;
        queue(m);
      }
      queue(message(4, 8));
      return;
    case 8: {  // GPADL header
      if (!need(0x1c)) return;
      uint32_t ch = load_le32(msg + 8), id = load_le32(msg + 0xc);
      uint16_t range_len = load_le16(msg + 0x10), ranges = load_le16(msg + 0x12);
      uint32_t count = load_le32(msg + 0x14), offset = load_le32(msg + 0x18);
      // The range is 8 bytes of count and offset followed by 8 bytes per page, so a range length
      // of 24 means 2 pages. The count must match the bytes covered: offset 0x100 with 0x1000
      // bytes touches 2 pages.
      size_t pages = range_len >= 8 ? (range_len - 8) / 8 : 0;
      if (ranges != 1 || offset >= PAGE || !count) fault("GPADL with a bad range");
      if (pages != (offset + count + PAGE - 1) / PAGE) fault("GPADL page count does not cover its bytes");
      // Checked before the page numbers are read, which keeps the loop inside the message. A
      // 240-byte message has room for 26 of them after the 28-byte start.
      if (!need(0x1c + 8 * pages)) return;
      if (!channels.count(ch)) fault("GPADL for an unknown channel");
      if (gpadls.count(id)) fault("GPADL id used twice");
      gpadl g{ch, {}, count, offset};
      for (size_t i = 0; i < pages; i++) g.pfns.push_back(load_le64(msg + 0x1c + 8 * i));
      // A forced failure status is still reported to the guest, but the id is not registered, so
      // opening a channel with it fails.
      if (gpadl_status == 0) gpadls[id] = g;
      bytes reply = message(10, 20);
      store_le32(&reply[8], ch);
      store_le32(&reply[0xc], id);
      store_le32(&reply[0x10], gpadl_status);
      queue(reply);
      return;
    }
    case 11: {  // GPADL teardown
      if (!need(16)) return;
      uint32_t id = load_le32(msg + 0xc);
      if (!gpadls.count(id)) fault("teardown of an unknown GPADL");
      for (auto& [cid, ch] : channels) {
        if (ch.open && ch.ring_gpadl == id) fault("ring GPADL torn down while the channel is open");
        // The receive buffer counts as in use until the guest revokes it by NVSP message 103;
        // closing the channel does not release it. The revoke therefore has to be sent while the
        // channel is still open.
        if (ch.rx_established && ch.rx_gpadl == id) fault("receive buffer torn down while in use");
      }
      // A host that never answers still holds the pages.
      if (!answer_teardown) return;
      gpadls.erase(id);
      bytes reply = message(12, 12);
      store_le32(&reply[8], id);
      queue(reply);
      return;
    }
    case 5: {  // open channel
      if (len != 0x94) fault("open-channel message of the wrong length");
      if (!need(0x1c)) return;
      uint32_t cid = load_le32(msg + 8), open_id = load_le32(msg + 0xc);
      uint32_t gid = load_le32(msg + 0x10), split = load_le32(msg + 0x18);
      uint32_t status = open_status;
      auto git = gpadls.find(gid);
      auto cit = channels.find(cid);
      if (cit == channels.end() || git == gpadls.end() || git->second.channel != cid) {
        fault("open with an unknown channel or GPADL");
        status = 1;
      } else {
        const gpadl& g = git->second;
        uint32_t total = g.len;
        bool contiguous = g.offset == 0;
        // Rings are accessed through one plain pointer per direction, so their pages must follow
        // one another in memory.
        for (size_t i = 1; i < g.pfns.size(); i++) contiguous &= g.pfns[i] == g.pfns[0] + i;
        // split is the page where the host-to-guest ring begins, and each ring starts with one
        // header page. With 34 pages and split 17, both data areas come to 16 pages, or 65536
        // bytes. Both must be powers of two for the index masks.
        uint32_t out_len = split * PAGE - PAGE, in_len = total - split * PAGE - PAGE;
        auto pow2 = [](uint32_t v) { return v >= PAGE && !(v & (v - 1)); };
        if (!contiguous || split < 2 || split * PAGE + 2 * PAGE > total || !pow2(out_len) ||
            !pow2(in_len)) {
          fault("open with rings that do not fit their GPADL");
          status = 1;
        }
        // Refused without a fault, since the guest may send the open before it has read the
        // rescind message.
        if (cit->second.rescinded) status = 1;
        if (status == 0) {
          channel& ch = cit->second;
          ch.open = true;
          ch.ring_gpadl = gid;
          // Packets left over from an earlier opening must not show up in the new ring.
          ch.backlog.clear();
          ch.from_guest = {g.at(0), out_len};
          ch.to_guest = {g.at(split * PAGE), in_len};
        }
      }
      bytes reply = message(6, 20);
      store_le32(&reply[8], cid);
      store_le32(&reply[0xc], open_id);
      store_le32(&reply[0x10], status);
      queue(reply);
      return;
    }
    case 7: {  // close channel
      if (!need(12)) return;
      auto it = channels.find(load_le32(msg + 8));
      if (it == channels.end()) {
        fault("close of an unknown channel");
        return;
      }
      // Close gets no reply. Dropping the NVSP and RNDIS flags makes the guest repeat both
      // handshakes after it opens the channel again.
      it->second.open = false;
      it->second.nvsp_ready = false;
      it->second.rndis_up = false;
      return;
    }
    default:
      fault("unknown control message " + std::to_string(type));
  }
}

// --- Channels ---

bool fake_hyperv::write_packet(ring& r, bytes& p) {
  uint32_t w = r.write_index(), rd = r.read_index();
  uint32_t used = (w - rd) & (r.len - 1);
  // The ring may not fill completely, because equal indices mean empty. With len 4096 and 3992
  // bytes used, a 96-byte packet fits (4088) and a 104-byte one is refused (4096).
  if (used + p.size() >= r.len) return false;
  // The trailer records the packet's own start index in its upper half. It is written only now
  // because a packet from the backlog does not know its position earlier.
  store_le64(&p[p.size() - 8], static_cast<uint64_t>(w) << 32);
  ring_write(r, w, p.data(), p.size());
  // The data has to be visible before the index moves, or the guest could read a packet that is
  // not there yet.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  r.write_index() = static_cast<uint32_t>((w + p.size()) & (r.len - 1));
  return true;
}

void fake_hyperv::flush_backlog(channel& ch) {
  while (!ch.backlog.empty() && write_packet(ch.to_guest, ch.backlog.front())) ch.backlog.pop_front();
}

bool fake_hyperv::to_guest_packet(channel& ch, uint16_t type, uint16_t flags, uint64_t xid,
                                  const bytes& header_rest, const bytes& data, bool may_wait) {
  // Lengths go into the header in 8-byte units, so header_rest must be a multiple of 8 long. With
  // 16 bytes of it and 32 of data, the header is 32 bytes (4 units), the total 64 (8 units), and
  // the trailer makes 72 in the ring.
  size_t header_len = 16 + header_rest.size();
  size_t total = header_len + ((data.size() + 7) & ~size_t(7));
  bytes p(total + 8, 0);
  store_le16(&p[0], type);
  store_le16(&p[2], static_cast<uint16_t>(header_len / 8));
  store_le16(&p[4], static_cast<uint16_t>(total / 8));
  store_le16(&p[6], flags);
  store_le64(&p[8], xid);
  std::copy(header_rest.begin(), header_rest.end(), p.begin() + 16);
  std::copy(data.begin(), data.end(), p.begin() + static_cast<long>(header_len));
  // Older waiting packets go first, and a new one is written only when none remain, so order is
  // kept. With may_wait false a packet that finds no room is dropped and reported, leaving the
  // retry to the caller.
  flush_backlog(ch);
  if (ch.backlog.empty() && write_packet(ch.to_guest, p)) return true;
  if (!may_wait) return false;
  ch.backlog.push_back(p);
  return true;
}

void fake_hyperv::serve(channel& ch) {
  if (!ch.open || ch.rescinded) return;
  flush_backlog(ch);
  // A stalled host stops taking packets from the guest's ring, but the backlog towards the guest
  // has already been flushed above.
  if (read_stalled) return;
  ring& r = ch.from_guest;
  for (;;) {
    uint32_t w = r.write_index(), rd = r.read_index();
    if (w >= r.len || rd >= r.len || ((w | rd) & 7)) {
      fault("guest ring index out of range");
      return;
    }
    if (w == rd) return;
    uint32_t avail = (w - rd) & (r.len - 1);
    uint8_t h[16];
    ring_read(r, rd, h, 16);
    size_t header_len = load_le16(h + 2) * 8u, total = load_le16(h + 4) * 8u;
    // The 8 trailer bytes must be available too. The lengths come from the guest, so they are
    // checked before the whole packet is copied.
    if (header_len < 16 || total < header_len || total + 8 > avail) {
      fault("guest packet with bad lengths");
      return;
    }
    bytes p(total + 8);
    ring_read(r, rd, p.data(), p.size());
    if (load_le64(&p[total]) != static_cast<uint64_t>(rd) << 32) fault("guest packet trailer");
    // Space is given back before the packet is handled, as p is already a copy. A packet that then
    // faults is thus consumed rather than met again on the next pass.
    r.read_index() = static_cast<uint32_t>((rd + total + 8) & (r.len - 1));
    uint16_t type = load_le16(&p[0]), flags = load_le16(&p[6]);
    uint64_t xid = load_le64(&p[8]);
    const uint8_t* data = &p[header_len];
    size_t data_len = total - header_len;
    if (memcmp(ch.o.type, NIC_TYPE, 16) != 0) {
      ch.packets.push_back(p);
      continue;
    }
    switch (type) {
      case 6:
        nvsp(ch, xid, flags & 1, data, data_len);
        break;
      case 9: {
        uint32_t count = load_le32(&p[20]), nbytes = load_le32(&p[24]), off = load_le32(&p[28]);
        // The first 32 header bytes are the descriptor and the range's count and offset; page
        // numbers follow. A 48-byte header therefore carries 2 pages.
        size_t pages = header_len / 8 - 4;
        if (load_le32(&p[16]) != 0 || count != 1 || off >= PAGE ||
            pages != (off + nbytes + PAGE - 1) / PAGE) {
          fault("GPA-direct packet with a bad range");
          break;
        }
        // A temporary GPADL lends its page translation to the gather loop, which lets the message
        // span scattered pages.
        gpadl g{0, {}, nbytes, off};
        for (size_t i = 0; i < pages; i++) g.pfns.push_back(load_le64(&p[32 + 8 * i]));
        bytes msg(nbytes);
        for (uint32_t i = 0; i < nbytes; i++) msg[i] = *g.at(i);
        if (data_len < 32 || load_le32(data) != 107) {
          fault("GPA-direct packet without an RNDIS message");
          break;
        }
        rndis(ch, msg, load_le32(data + 4));
        if (!(flags & 1)) {
          fault("transmit without completion request");
          break;
        }
        // The message has already been acted on; only its completion is withheld, until
        // release_completions sends it.
        if (hold_completions) {
          ch.held.push_back(xid);
          break;
        }
        bytes done(32, 0);
        store_le32(&done[0], 108);
        store_le32(&done[4], 1);
        to_guest_packet(ch, 11, 0, xid, {}, done, true);
        ch.tx_completed++;
        break;
      }
      case 11: {
        auto it = ch.rx_in_flight.find(xid);
        if (it == ch.rx_in_flight.end()) {
          fault("completion of nothing the host sent");
          break;
        }
        // Completing a receive packet is how the guest hands its buffer section back; until then
        // rndis_to_guest does not reuse it.
        ch.rx_section_busy[it->second] = false;
        ch.rx_in_flight.erase(it);
        break;
      }
      case 10:
        ch.cancellations.push_back(xid);
        break;
      default:
        fault("guest packet of type " + std::to_string(type));
    }
  }
}

void fake_hyperv::nvsp(channel& ch, uint64_t xid, bool completion, const uint8_t* msg, size_t len) {
  if (len < 32) {
    fault("NVSP message shorter than 32 bytes");
    return;
  }
  if (!answer_nvsp) return;
  if (!completion) fault("NVSP request without completion request");
  uint32_t type = load_le32(msg);
  bytes reply(32, 0);
  switch (type) {
    case 1:
      // The guest offers a range from minimum to maximum, and the model always settles on version
      // 2.
      if (load_le32(msg + 4) > 2 || load_le32(msg + 8) < 2) fault("NVSP version range without 2");
      store_le32(&reply[0], 2);
      store_le32(&reply[4], 2);
      store_le32(&reply[8], 0x20);
      store_le32(&reply[0xc], nvsp_init_status);
      ch.nvsp_ready = nvsp_init_status == 1;
      break;
    case 100:
      if (!ch.nvsp_ready) fault("NDIS version before NVSP init");
      break;
    case 101: {
      uint32_t gid = load_le32(msg + 4);
      auto it = gpadls.find(gid);
      if (it == gpadls.end() || it->second.channel != ch.o.channel) {
        fault("receive buffer with an unknown GPADL");
        store_le32(&reply[0], 102);
        store_le32(&reply[4], 2);
        break;
      }
      ch.rx_gpadl = gid;
      ch.rx_pageset = load_le16(msg + 8);
      ch.rx_established = true;
      // The buffer is divided into 2048-byte sections, so 16384 bytes give 8, all free at first.
      // Starting afresh also forgets packets from an earlier buffer.
      ch.rx_section_busy.assign(it->second.len / RX_SECTION, false);
      ch.rx_in_flight.clear();
      store_le32(&reply[0], 102);
      store_le32(&reply[4], 1);
      store_le32(&reply[8], 1);
      break;
    }
    case 103:
      if (!ch.rx_established || load_le16(msg + 4) != ch.rx_pageset) fault("revoke of another page set");
      ch.rx_established = false;
      break;
    default:
      fault("unknown NVSP message " + std::to_string(type));
      return;
  }
  if (completion) to_guest_packet(ch, 11, 0, xid, {}, reply, true);
}

void fake_hyperv::rndis(channel& ch, const bytes& msg, uint32_t channel_type) {
  if (msg.size() < 8 || load_le32(&msg[4]) > msg.size() || load_le32(&msg[4]) < 8) {
    fault("RNDIS message with a bad length");
    return;
  }
  uint32_t type = load_le32(&msg[0]);
  // Frames (type 1) must arrive on channel type 0 and control messages on another type; a mismatch
  // in either direction is a fault.
  if ((type == 1) != (channel_type == 0)) fault("RNDIS message on the wrong NVSP channel type");
  const uint8_t* body = &msg[8];
  // The message's own length field sets the limit, so bytes after it are ignored. Offsets inside
  // RNDIS messages count from body, byte 8.
  size_t body_len = load_le32(&msg[4]) - 8;
  auto need = [&](size_t n) {
    if (body_len >= n) return true;
    fault("RNDIS message " + std::to_string(type) + " too short");
    return false;
  };
  switch (type) {
    case 2: {  // initialise
      if (!need(16)) return;
      if (load_le32(body + 4) != 1) fault("RNDIS major version");
      bytes reply(52, 0);
      store_le32(&reply[0], 0x80000002);
      store_le32(&reply[4], 52);
      store_le32(&reply[8], load_le32(body));
      store_le32(&reply[16], 1);       // major
      store_le32(&reply[24], 1);       // connectionless
      store_le32(&reply[32], 1);       // packets per message
      store_le32(&reply[36], 16384);   // transfer size
      store_le32(&reply[40], 3);       // alignment
      ch.rndis_up = true;
      rndis_to_guest(ch, reply, true);
      return;
    }
    case 4: {  // query
      if (!need(20)) return;
      uint32_t id = load_le32(body), oid = load_le32(body + 4);
      bytes info;
      uint32_t status = 0;
      if (oid == 0x01010101 || oid == 0x01010102) {
        info.assign(mac, mac + 6);
      } else if (oid == 0x00010114) {
        info.resize(4);
        store_le32(info.data(), media_connected ? 0 : 1);
      } else {
        status = 0xc00000bb;
      }
      bytes reply(24 + info.size(), 0);
      store_le32(&reply[0], 0x80000004);
      store_le32(&reply[4], static_cast<uint32_t>(reply.size()));
      store_le32(&reply[8], id);
      store_le32(&reply[12], status);
      store_le32(&reply[16], static_cast<uint32_t>(info.size()));
      // The offset counts from byte 8, so 16 points at byte 24, where the value is copied. A MAC
      // address reply is 30 bytes in all.
      store_le32(&reply[20], 16);
      std::copy(info.begin(), info.end(), reply.begin() + 24);
      rndis_to_guest(ch, reply, true);
      return;
    }
    case 5: {  // set
      if (!need(20)) return;
      uint32_t id = load_le32(body), oid = load_le32(body + 4);
      uint32_t ilen = load_le32(body + 8), ioff = load_le32(body + 12);
      uint32_t status = 0;
      // Subtracting after the first test avoids the 32-bit wrap that adding the offset and length
      // could cause.
      if (ioff > body_len || ilen > body_len - ioff) {
        fault("RNDIS set with its value outside the message");
        status = 0xc0010015;
      } else if (oid == 0x0001010e && ilen == 4) {
        // Until this is nonzero, deliver drops incoming frames; a halt sets it back to 0.
        ch.filter = load_le32(body + ioff);
      } else {
        status = 0xc00000bb;
      }
      bytes reply(16, 0);
      store_le32(&reply[0], 0x80000005);
      store_le32(&reply[4], 16);
      store_le32(&reply[8], id);
      store_le32(&reply[12], status);
      rndis_to_guest(ch, reply, true);
      return;
    }
    case 3:  // halt
      ch.rndis_up = false;
      ch.filter = 0;
      return;
    case 1: {  // packet
      if (!need(36)) return;
      uint32_t off = load_le32(body), dlen = load_le32(body + 4);
      if (off > body_len || dlen > body_len - off) {
        fault("RNDIS packet with its frame outside the message");
        return;
      }
      if (!ch.rndis_up) fault("frame sent to a halted device");
      sent.emplace_back(body + off, body + off + dlen);
      return;
    }
    default:
      fault("unknown RNDIS message " + std::to_string(type));
  }
}

// Places a message in the first free receive section and announces it with a packet on the ring.
// It returns false when the message exceeds a section, the guest still holds all sections, or the
// ring has no room.
bool fake_hyperv::rndis_to_guest(channel& ch, const bytes& msg, bool control) {
  if (!ch.open || ch.rescinded) return false;
  if (!ch.rx_established) {
    fault("RNDIS reply with no receive buffer");
    return false;
  }
  if (msg.size() > RX_SECTION) return false;
  auto free_it = std::find(ch.rx_section_busy.begin(), ch.rx_section_busy.end(), false);
  if (free_it == ch.rx_section_busy.end()) return false;
  size_t section = static_cast<size_t>(free_it - ch.rx_section_busy.begin());
  const gpadl& g = gpadls.at(ch.rx_gpadl);
  // Section 3 starts at byte 6144. The message is copied there before the packet that points to it
  // is written.
  size_t offset = section * RX_SECTION;
  for (size_t i = 0; i < msg.size(); i++) *g.at(offset + i) = msg[i];
  bytes rest(16, 0);
  store_le16(&rest[0], ch.rx_pageset);
  store_le32(&rest[4], 1);
  store_le32(&rest[8], static_cast<uint32_t>(msg.size()));
  store_le32(&rest[12], static_cast<uint32_t>(offset));
  bytes nvsp_msg(32, 0);
  store_le32(&nvsp_msg[0], 107);
  store_le32(&nvsp_msg[4], control ? 1 : 0);
  uint64_t xid = next_xid_++;
  // The section is marked busy only once the packet is in the ring, so a failed send leaves it
  // free. The transaction id is used up either way.
  if (!to_guest_packet(ch, 7, 1, xid, rest, nvsp_msg, false)) return false;
  *free_it = true;
  ch.rx_in_flight[xid] = section;
  return true;
}

bool fake_hyperv::send_rndis(uint32_t channel_id, const bytes& msg, bool control) {
  return rndis_to_guest(channels.at(channel_id), msg, control);
}

void fake_hyperv::indicate_status(uint32_t channel_id, uint32_t status) {
  bytes m(20, 0);
  store_le32(&m[0], 7);
  store_le32(&m[4], 20);
  store_le32(&m[8], status);
  send_rndis(channel_id, m, true);
}

bool fake_hyperv::deliver(const bytes& frame) {
  channel* ch = nic();
  // A frame with nobody listening is counted as dropped and reported as handled. False is kept for
  // a frame that could not be placed, which the caller can offer again.
  if (!ch || !ch->open || ch->rescinded || !ch->rx_established || !ch->rndis_up || !ch->filter) {
    frames_dropped++;
    return true;
  }
  // The header is 44 bytes, and the data offset of 36 counts from byte 8. A 60-byte frame makes a
  // 104-byte message; the largest that fits a section is 2004 bytes.
  bytes m(44 + frame.size(), 0);
  store_le32(&m[0], 1);
  store_le32(&m[4], static_cast<uint32_t>(m.size()));
  store_le32(&m[8], 36);
  store_le32(&m[12], static_cast<uint32_t>(frame.size()));
  std::copy(frame.begin(), frame.end(), m.begin() + 44);
  if (!rndis_to_guest(*ch, m, false)) return false;
  frames_delivered++;
  return true;
}

// Drops the connection, GPADLs, queued messages and channel state without telling the guest. Each
// channel keeps only its offer, and the MSR values stay as they are.
void fake_hyperv::forget() {
  connected = false;
  gpadls.clear();
  to_guest.clear();
  for (auto& [id, ch] : channels) {
    channel fresh;
    fresh.o = ch.o;
    ch = fresh;
  }
}

void fake_hyperv::release_completions(size_t n) {
  channel* ch = nic();
  // Sends at most n held completions, oldest first, and stops early when none are left or there is
  // no NIC channel.
  while (ch && n-- && !ch->held.empty()) {
    bytes done(32, 0);
    store_le32(&done[0], 108);
    store_le32(&done[4], 1);
    to_guest_packet(*ch, 11, 0, ch->held.front(), {}, done, true);
    ch->held.pop_front();
    ch->tx_completed++;
  }
}

bool fake_hyperv::packet_to_guest(uint32_t channel_id, uint16_t type, uint16_t flags, uint64_t xid,
                                  const bytes& header_rest, const bytes& data) {
  return to_guest_packet(channels.at(channel_id), type, flags, xid, header_rest, data, false);
}

void fake_hyperv::service() {
  // Monitor page 2 pending bits stand for signals; the host clears them.
  if (connected && monitor_page2) {
    for (uint32_t group = 0; group < 8; group++)
      __atomic_store_n(reinterpret_cast<uint32_t*>(gpa(monitor_page2 + 8 + 8 * group)), 0u,
                       __ATOMIC_SEQ_CST);
  }
  // Serves all channels whether or not they were signalled, which covers signals made through the
  // monitor page and gives waiting backlogs another chance. Clearing the interrupt bit first keeps
  // it from standing for work done here.
  for (auto& [id, ch] : channels) {
    take_interrupt_bit(id);
    serve(ch);
  }
}

}  // namespace zuvo_test

namespace zuvo {

// The seam through which the host build's hypercalls reach the model.
uint64_t host_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output);

uint64_t host_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
  // A hypercall made while no instance exists fails the test and returns an error status, instead
  // of going through a null pointer.
  if (!zuvo_test::current) {
    ADD_FAILURE() << "hypercall without a Hyper-V model";
    return zuvo_test::STATUS_INVALID_HYPERCALL_CODE;
  }
  return zuvo_test::current->hypercall(page, control, input, output);
}

}  // namespace zuvo
