// A register-level hfa384x (Prism2/2.5) chip for driver tests, either
// memory-mapped on PCI (registers at twice their port offsets) or as a
// PCMCIA card behind a PLX9052 bridge (port I/O, with the card's CIS and
// configuration option register in attribute memory). The chip's
// firmware is modelled at its command interface: initialise, enable (then
// link-status info frames, one per join result queued), allocate,
// transmit, record access through frame buffers, and buffer access path 0
// with its select, offset and data registers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_prism2 : public fake_io {
 public:
  enum bus_kind { PCI, PLX };
  fake_prism2(fake_pci_bus& pci, fake_bus& hw, bus_kind kind = PCI, uint16_t vendor = 0x1260,
              uint16_t device = 0x3873);
  ~fake_prism2() override;

  static constexpr uint64_t MEM_BASE = 0xfe800000;   // PCI registers
  static constexpr uint64_t ATTR_BASE = 0xfe900000;  // PLX attribute memory
  static constexpr uint32_t LOCAL_BASE = 0xd000;
  static constexpr uint32_t IO_BASE = 0xd100;
  static constexpr size_t ATTR_LEN = 0x1000;

  fake_pci_function* fn;
  fake_bus& hw;
  bus_kind kind;
  uint8_t mac[6] = {0x00, 0x60, 0x1d, 0x38, 0x73, 0x01};
  uint8_t bssid[6] = {0x02, 0xa0, 0x0b, 0x5e, 0x55, 0x1d};

  // Link statuses the firmware reports after enable, one info frame each
  // (empty: no network in range, no info frame).
  std::deque<uint16_t> join_results{1};
  uint16_t info_type = 0xf200;
  // Fault knobs.
  bool cmd_stuck = false;       // the command register stays busy
  bool cmd_silent = false;      // commands are never carried out nor completed
  bool bap_error = false;       // the offset register reports an error
  uint16_t tx_error_status = 0;  // non-zero: transmits end in an exception
  std::map<uint16_t, uint16_t> rid_write_result;  // per RID, status bits 8-14

  // Attribute memory: the CIS at even addresses, then what was written.
  uint8_t attr[ATTR_LEN] = {};
  void set_cis(const bytes& tuples);  // one byte per tuple byte
  std::vector<uint8_t> cor_writes;

  // State the tests look at.
  std::map<uint16_t, bytes> records;  // RID to data
  uint16_t inten = 0xffff;
  int inits = 0, enables = 0;
  struct tx_frame {
    bytes buffer;  // descriptor and data as the chip holds them
  };
  std::vector<tx_frame> transmitted;
  // Ethernet frames of what went to the air (address 1 the BSSID):
  // addresses 3 and 2, type, payload.
  std::vector<bytes> sent;

  // A frame from the air as the firmware presents it: the descriptor with
  // the addresses and data length, then the 10-byte header and payload.
  // `length_override` replaces the data length. False while not enabled
  // or while the previous frame waits for the driver.
  bool deliver(const bytes& eth_frame, int length_override = -1);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct attr_io : fake_io {
    fake_prism2* chip;
    uint64_t read(uint64_t offset, unsigned int size) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } attr_io_;
  uint16_t reg(uint16_t r);
  void set_reg(uint16_t r, uint16_t v);
  void command(uint16_t cmd);
  void post_info();
  bytes& buffer(uint16_t fid);
  std::map<uint16_t, uint16_t> regs_;
  std::map<uint16_t, bytes> buffers_;
  uint16_t evstat_ = 0, select_ = 0, offset_ = 0;
  uint16_t next_fid_ = 0x0200;
  bool enabled_ = false, info_pending_ = false;
  uint16_t info_fid_ = 0;
};

}  // namespace zuvo_test
