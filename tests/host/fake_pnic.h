// The emulator's pseudo network card for driver tests: its three ports
// (command and status, length, data stream), the commands of its interface
// answered from a receive queue and a station address, and a frame list of
// what it put on the wire. Fault knobs: another interface version, a failed
// installation check, a command that fails, a received frame longer than
// any buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_pnic : public fake_io {
 public:
  struct options {
    bool io_bar = true;  // false: the function has no I/O window
  };
  fake_pnic(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_pnic(fake_pci_bus& pci, fake_bus& hw) : fake_pnic(pci, hw, options{}) {}
  ~fake_pnic() override;

  static constexpr uint16_t IOADDR = 0xc200;
  static constexpr uint16_t OK = 0x4f4b, FAILED = 0x4552;  // "OK", "ER" (read low byte first)
  static constexpr size_t QUEUE_MAX = 32;

  fake_pci_function* fn = nullptr;
  fake_bus& hw;
  uint8_t mac[6] = {0xfe, 0xfe, 0x00, 0x12, 0x34, 0x56};
  uint16_t api_version = 0x0101;
  std::map<uint16_t, uint16_t> fail;  // command -> the status it answers instead of OK
  size_t oversize = 0;                // non-zero: the next received frame has this length
  std::deque<bytes> rx;
  std::vector<bytes> sent;
  std::vector<uint16_t> commands;
  int irq_enabled = -1;
  int resets = 0;
  int width_faults = 0;
  int input_mismatches = 0;  // data bytes written differ from the length announced

  // A frame from the wire into the receive queue; false when it is full.
  bool deliver(const bytes& frame);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void execute(uint16_t command);
  uint16_t status_ = 0, input_len_ = 0;
  bytes input_, output_;
  size_t output_pos_ = 0;
};

}  // namespace zuvo_test
