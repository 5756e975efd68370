// A 10-gigabit adapter with a firmware mailbox for driver tests: the memory
// BAR holding the command mailbox, the send and receive rings the firmware
// names by offset, and its interrupt registers; a firmware that answers
// each command into the response address it was given, sends the
// descriptors whose last word is written, fills posted receive buffers and
// reports them in the receive-done queue, and keeps the interrupt-data
// record (send-done count, link, valid byte) at the statistics address; and
// the EEPROM behind the vendor-specific capability with its shift-register
// read path, string-area locator and byte writes. Faults: failed or
// unanswered commands, odd ring sizes and offsets, receive lengths past the
// buffer, send-done counts beyond what was posted, a write-busy EEPROM, and
// EEPROMs without a "MAC=" string or option sector.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_myri10ge : public fake_io {
 public:
  // The EEPROM's string area holds `strings` (each NUL-terminated).
  fake_myri10ge(fake_pci_bus& pci, fake_bus& hw,
                const std::string& strings = std::string("SN=123456\0MAC=00:60:dd:47:ab:cd\0", 33));
  ~fake_myri10ge() override;

  static constexpr uint64_t MMIO_BASE = 0xf0000000;
  static constexpr uint32_t BAR_LEN = 0x1000000;
  static constexpr uint32_t TX_OFF = 0x100000, RX_OFF = 0x200000, CLAIM_OFF = 0x600000,
                            DEASSERT_OFF = 0x600100, COAL_OFF = 0x600200;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint8_t cap = 0;
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x20000, 0);

  // Firmware knobs.
  uint32_t fail_command = 0;    // answered with a failure result
  uint32_t silent_command = 0;  // never answered
  uint32_t tx_ring_bytes = 256, rx_ring_bytes = 128;
  uint32_t tx_offset = TX_OFF;
  bool tx_hold = false;
  bool link = true;  // reported when the firmware comes up
  bool valid_stuck = false;  // the interrupt record never clears
  int write_busy_polls = 2;  // -1: the EEPROM never gets ready

  std::vector<uint32_t> commands;
  std::map<uint32_t, uint32_t> last_data;  // command -> its first data word
  bool running = false;
  uint8_t mac[6] = {};
  int claims = 0, deasserts = 0;
  std::vector<bytes> sent;

  bool deliver(const bytes& frame, int length = -1);
  void send_held();
  void set_link(bool up);
  // Adds to the send-done count without a frame behind it.
  void report_sent(uint32_t extra);
  unsigned int rx_posted() const { return static_cast<unsigned int>(posted_.size()); }
  bool intx_disabled() const { return fn->get16(4) & 0x400; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void command();
  void transmit(uint32_t desc);
  uint8_t* stats();
  void raise(uint8_t bits);
  uint32_t be(uint32_t offset);  // a big-endian word the driver wrote
  bool config_read(uint32_t reg, uint32_t width, uint32_t* value);
  bool config_write(uint32_t reg, uint32_t width, uint32_t value);
  std::map<uint32_t, uint32_t> words_;
  std::deque<uint32_t> posted_;
  std::vector<uint32_t> held_;
  uint32_t intrq_ = 0, stats_ = 0, done_ = 0, send_done_ = 0;
  // EEPROM access state.
  uint8_t mode_ = 0;
  uint32_t addr_reg_ = 0, read_addr_ = 0, shift_ = 0, strings_at_ = 0, strings_len_ = 0;
  int busy_ = 0;
};

}  // namespace zuvo_test
