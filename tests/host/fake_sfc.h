// A Solarflare SFC9xxx function for driver tests: its management controller
// behind the doorbell (requests fetched from the host buffer, checked for
// the documented lengths and sequence numbers, answered with the response
// header, lengths and MC error numbers; commands never answered on demand),
// the virtual interface, queues and filters it hands out and takes back,
// and the rings it was given: transmit descriptors walked up to the
// producer, frames from the wire through the filters into receive buffers
// behind a 14-byte prefix (split over buffers when longer than one), and
// events written only into slots the host has given back (all ones).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_sfc : public fake_io {
 public:
  // `function` of the device at 0:5; `flags` the attach reply's function
  // flags (bit 0 primary, bit 3 no active port).
  fake_sfc(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x0903, uint32_t function = 0,
           uint32_t flags = 1, bool io_bar0 = false);
  ~fake_sfc() override;

  uint64_t bar;
  fake_pci_function* fn;
  fake_bus& hw;

  // MC settings.
  uint8_t mac[6] = {0x00, 0x0f, 0x53, 0x01, 0x02, 0x03};
  uint32_t func_flags;
  uint32_t phy_caps = 1u << 10;
  uint32_t wa_implemented = 0, wa_enabled = 0;
  bool early_wait = false;  // the early workaround query asks for 100 ms
  bool link_up = true;
  uint32_t speed = 10000;

  // Fault knobs.
  std::map<uint16_t, uint32_t> fail;  // command -> MC error number
  std::set<uint16_t> silent;          // commands never answered
  std::map<uint16_t, int> resp_len;   // command -> response length to report
  bool bad_seq = false;               // responses carry another sequence number
  bool tx_hold = false;               // the transmit engine waits for send_held()
  int tx_index = -1;                  // a transmit event's index instead of the last sent

  // What the MC saw and holds.
  std::vector<uint16_t> commands;
  std::map<uint16_t, bytes> last_req;
  bool attached = false;
  bool vis = false;
  uint64_t evq = 0, rxq = 0, txq = 0;  // ring addresses of live queues
  struct filter {
    bool subscribed;
    uint8_t mac[6];
  };
  std::map<uint64_t, filter> filters;
  uint8_t mac_setup[6] = {};
  uint32_t flow_control = 0;
  uint32_t ev_rptr = 0;  // last event read pointer the host wrote
  int int_status_reads = 0;
  std::vector<bytes> sent;
  int filtered = 0;
  size_t live() const {
    return (vis ? 1 : 0) + (evq ? 1 : 0) + (rxq ? 1 : 0) + (txq ? 1 : 0) + filters.size();
  }

  struct rx_opts {
    int bytes = -1;  // the event's byte count instead of what was written
  };
  // A frame from the wire through the filters into the posted receive
  // buffers; false when too few buffers are posted or the event ring is full.
  bool deliver(const bytes& frame, const rx_opts& o);
  bool deliver(const bytes& frame) { return deliver(frame, rx_opts{}); }
  // An event of any kind; false when its slot is not free.
  bool event(uint32_t lo, uint32_t hi);
  void send_held();
  void set_link(bool up) { link_up = up; }
  unsigned int rx_posted() const { return (rx_prod_ - rx_cons_) & 0x1ff; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void command(uint64_t address);
  uint32_t answer(uint16_t cmd, const uint8_t* req, uint8_t* resp, size_t* rlen);
  void transmit();
  uint32_t db_hi_ = 0;
  bool seq_known_ = false;
  uint32_t next_seq_ = 0;
  uint64_t next_handle_ = 0x100;
  uint32_t ev_wptr_ = 0;
  uint32_t tx_cons_ = 0, tx_prod_ = 0;
  uint32_t rx_cons_ = 0, rx_prod_ = 0;
  uint32_t rptr_hi_ = 0;
};

}  // namespace zuvo_test
