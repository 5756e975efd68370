// A Hyper-V host for tests: the processor interface a guest probes (CPUID
// leaves and synthetic MSRs), the hypercall page (post message, signal
// event), SynIC message delivery, a VMBus host that negotiates versions,
// makes channel offers, accepts GPADLs, opens channels and runs their ring
// buffers, and a synthetic NIC behind a channel that speaks NVSP and RNDIS
// (initialise, queries, packet filter, data both ways, status
// indications). The NIC's wire is `sent` (frames the guest transmitted) and
// deliver() (a frame for the guest).
//
// The model follows the addresses, lengths and page lists the guest gives
// it (GPADLs, open messages, packet headers), never the driver's layout,
// and notes in `faults` every message or packet that breaks the interface.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_cpu.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_hyperv {
 public:
  // The synthetic NIC's offer type, as the host sends it.
  static const uint8_t NIC_TYPE[16];

  struct offer {
    uint8_t type[16];
    uint8_t instance[16];
    uint32_t channel;
    uint8_t monitor;
    bool monitor_allocated;
  };

  struct gpadl {
    uint32_t channel;
    std::vector<uint64_t> pfns;
    uint32_t len, offset;
    uint8_t* at(size_t off) const;
  };

  // One direction of a channel, as the host sees it.
  struct ring {
    uint8_t* header = nullptr;  // indexes; the data area follows the header page
    uint32_t len = 0;
    uint8_t* data() const { return header + 4096; }
    uint32_t& write_index() const { return *reinterpret_cast<uint32_t*>(header); }
    uint32_t& read_index() const { return *reinterpret_cast<uint32_t*>(header + 4); }
    uint32_t& interrupt_mask() const { return *reinterpret_cast<uint32_t*>(header + 8); }
  };

  struct channel {
    offer o;
    bool open = false, rescinded = false;
    uint32_t ring_gpadl = 0;
    ring from_guest, to_guest;
    // NVSP and RNDIS state of the synthetic NIC.
    bool nvsp_ready = false;
    bool rx_established = false;
    uint32_t rx_gpadl = 0;
    uint16_t rx_pageset = 0;
    std::vector<bool> rx_section_busy;
    std::map<uint64_t, size_t> rx_in_flight;  // transaction id -> section
    bool rndis_up = false;
    uint32_t filter = 0;
    std::vector<bytes> packets;  // what the guest sent on a channel of another class
    std::deque<uint64_t> held;   // transmits not yet completed (hold_completions)
    std::deque<bytes> backlog;  // completions waiting for room in the guest's ring
    std::vector<uint64_t> cancellations;
    int tx_completed = 0;
  };

  fake_hyperv();
  ~fake_hyperv();
  fake_hyperv(const fake_hyperv&) = delete;
  fake_hyperv& operator=(const fake_hyperv&) = delete;

  // --- Processor ---
  bool present = true;  // CPUID 1 ECX bit 31
  uint32_t signature;
  uint32_t features;    // CPUID 0x40000003 EAX
  uint32_t privileges;  // CPUID 0x40000003 EBX
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  int eom_writes = 0;
  int hypercalls = 0;
  uint16_t hypercall_status = 0;  // forced result of every hypercall
  uint64_t msr(uint32_t index) const;

  // --- VMBus host ---
  std::vector<uint32_t> versions;  // versions the host accepts
  std::vector<offer> offers;
  uint32_t open_status = 0, gpadl_status = 0;
  bool answer_teardown = true;  // false: teardowns go unanswered and the GPADL stays
  bool answer_control = true;  // false: control messages go unanswered
  bool connected = false;
  uint64_t interrupt_page = 0, monitor_page1 = 0, monitor_page2 = 0;  // from the contact
  int unloads = 0;
  std::map<uint32_t, gpadl> gpadls;
  std::map<uint32_t, channel> channels;  // by channel id
  std::vector<uint32_t> messages_from_guest;  // control message types in order
  std::deque<bytes> to_guest;                 // control messages not yet delivered

  // --- Synthetic NIC ---
  uint8_t mac[6] = {0x00, 0x15, 0x5d, 0x12, 0x34, 0x56};
  bool media_connected = true;
  bool answer_nvsp = true;   // false: NVSP requests go unanswered
  uint32_t nvsp_init_status = 1;
  bool hold_completions = false;  // keep transmits in flight until released
  bool read_stalled = false;      // the host stops taking packets from the guest's rings
  std::vector<bytes> sent;   // frames the guest transmitted
  size_t frames_delivered = 0, frames_dropped = 0;

  std::vector<std::string> faults;

  // Offers a synthetic NIC on `channel` (and returns its offer record).
  offer& add_nic(uint32_t channel_id = 14, bool monitor_allocated = false);
  // Offers a device of another class.
  offer& add_other(uint32_t channel_id);

  // Queues a rescind of the channel; the host stops serving it.
  void rescind(uint32_t channel_id);
  // Queues a control message of the test's making (the payload of a VMBus
  // message).
  void message_to_guest(const bytes& msg);
  // Hands the guest an Ethernet frame; false when it has no room now.
  bool deliver(const bytes& frame);
  // Sends the guest a raw RNDIS message through the receive buffer.
  bool send_rndis(uint32_t channel_id, const bytes& msg, bool control = true);
  void indicate_status(uint32_t channel_id, uint32_t status);
  // Completes up to n held transmits, oldest first.
  void release_completions(size_t n);
  // Puts a packet of the host's making into the guest's inbound ring.
  bool packet_to_guest(uint32_t channel_id, uint16_t type, uint16_t flags, uint64_t xid,
                       const bytes& header_rest, const bytes& data);
  // What a host does when the guest's connection goes away with a booted
  // image: the connection, its GPADLs and open channels are forgotten.
  void forget();
  // Serves every open channel (as the host does when it scans the
  // monitor pages). Control messages go to the guest as the hypervisor
  // delivers them: into a free slot, the next one only after the guest's
  // end-of-message write when it found the slot full.
  void service();

  channel* nic();  // the first open-or-offered synthetic NIC channel
  bool synic_enabled() const;
  bool hypercall_page_enabled() const;

  // The handlers the processor and hypercall seams call.
  bool cpuid(uint32_t function, zuvo::cpuid_registers* out);
  bool msr_read(uint32_t index, uint64_t* value);
  bool msr_write(uint32_t index, uint64_t value);
  uint64_t hypercall(void* page, uint64_t control, uint64_t input, uint64_t output);

 private:
  struct cpu_hook : zuvo::fake_cpu_model {
    fake_hyperv* owner;
  } cpu_;
  zuvo::fake_cpu_model* saved_cpu_;
  fake_hyperv* saved_current_;
  uint64_t next_xid_ = 1;

  void fault(const std::string& text);
  bool take_interrupt_bit(uint32_t channel_id);
  void queue(const bytes& msg);
  void deliver_pending();
  void control_message(const uint8_t* msg, size_t len);
  void serve(channel& ch);
  bool to_guest_packet(channel& ch, uint16_t type, uint16_t flags, uint64_t xid,
                       const bytes& header_rest, const bytes& data, bool may_wait);
  bool write_packet(ring& r, bytes& p);
  void flush_backlog(channel& ch);
  void nvsp(channel& ch, uint64_t xid, bool completion, const uint8_t* msg, size_t len);
  void rndis(channel& ch, const bytes& msg, uint32_t channel_type);
  bool rndis_to_guest(channel& ch, const bytes& msg, bool control);
};

}  // namespace zuvo_test
