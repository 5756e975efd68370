// A Broadcom bnxt controller for driver tests: its firmware behind the
// command window and trigger (requests of the documented lengths, short
// requests fetched from host memory, responses written with the request's
// sequence number, type, length and valid byte, error statuses and commands
// never answered on demand), the resources it hands out and takes back by
// id, and the rings it was given: transmit descriptors walked up to the
// doorbell's producer, receive descriptors filled from the wire through the
// L2 filter, receive mask and VLAN stripping, completions and events
// written with their phase bit, and the notification queue of the newer
// chip generation.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_bnxt : public fake_io {
 public:
  fake_bnxt(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x16d7, bool p5 = false);
  ~fake_bnxt() override;

  static constexpr uint64_t BAR0 = 0xfd000000, BAR2 = 0xfd100000, BAR4 = 0xfd200000;
  fake_pci_function* fn;
  fake_bus& hw;
  bool p5, vf;

  // Firmware settings.
  uint16_t max_req = 128;   // advertised maximum request length
  uint16_t fw_timeout = 0;  // advertised command timeout (0: the default)
  uint8_t mac[6] = {0x00, 0x0a, 0xf7, 0x12, 0x34, 0x56};
  uint8_t port_id = 1;
  uint8_t func_index = 0;
  uint16_t vf_boot_vlan = 0;  // what a virtual function's configuration query gives
  bool shared_port = false;
  bool link_up = true;
  uint16_t speeds = 0x1ff;
  std::map<uint16_t, uint32_t> nvm;  // option -> value
  uint16_t resource_min = 1;

  // Fault knobs.
  std::map<uint16_t, uint16_t> fail;  // command -> error status
  std::set<uint16_t> silent;          // commands never answered
  bool never_valid = false;           // responses whose valid byte stays 0
  int resp_len = -1;                  // a response length to report instead
  bool tx_hold = false;               // the transmit engine waits for send_held()
  int tx_opaque = -1;                 // a transmit completion's opaque instead of the descriptor's

  // What the firmware saw.
  std::vector<uint16_t> commands;
  std::map<uint16_t, bytes> last_req;  // by command
  int short_requests = 0;
  bool registered = false;
  std::map<uint16_t, std::pair<uint8_t, uint64_t>> rings;  // id -> type, address
  std::set<uint16_t> stat_ctxs, ring_grps, vnics;
  std::set<uint64_t> filters;
  uint32_t rx_mask = 0;
  bool strip_vlan = false;
  std::vector<bytes> sent;
  int filtered = 0;

  // Live resources of every kind: 0 after a clean close.
  size_t live() const {
    return rings.size() + stat_ctxs.size() + ring_grps.size() + vnics.size() + filters.size();
  }

  struct rx_opts {
    int length = -1;      // the completion's length field instead of the frame's
    int slot = -1;        // the completion's opaque instead of the descriptor's
    uint16_t errors = 0;  // error bits of the second entry
  };
  // A frame from the wire through the filter into the next receive
  // descriptor; false when no buffer is posted or the completion ring is full.
  bool deliver(const bytes& frame, const rx_opts& o);
  bool deliver(const bytes& frame) { return deliver(frame, rx_opts{}); }
  void send_held();
  void set_link(bool up);
  // Entries written to the completion ring and not yet given back.
  unsigned int cq_pending() const { return cq_written_ - cq_acked_; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct doorbells : fake_io {
    fake_bnxt* dev;
    uint64_t read(uint64_t offset, unsigned int size) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } db_;
  struct unused_bar : fake_io {
    uint64_t read(uint64_t offset, unsigned int) override;
    void write(uint64_t offset, unsigned int, uint64_t) override;
  } bar4_;

  void command();
  void answer(const uint8_t* req, size_t len);
  void doorbell(uint8_t kind, uint16_t id, uint32_t index);
  void transmit();
  bool cq_put(const uint8_t* entry, unsigned int count);
  void nq_put(uint8_t type, uint16_t event, uint32_t data);
  uint16_t ring_of(uint8_t type) const;
  uint8_t window_[0x100] = {};
  uint8_t filter_mac_[6] = {};
  size_t written_ = 0;
  uint16_t next_seq_ = 0;
  bool seq_known_ = false;
  uint16_t next_id_ = 0x10;
  uint32_t tx_cons_ = 0, tx_prod_ = 0;  // ring indices
  uint32_t rx_cons_ = 0, rx_prod_ = 0;
  uint32_t cq_written_ = 0, cq_acked_ = 0;
  uint32_t nq_written_ = 0, nq_acked_ = 0;
};

}  // namespace zuvo_test
