// A register-level Intel 8255x controller for driver tests: the system
// control block (status, command byte with its interrupt mask, general
// pointer, port), a three-wire EEPROM behind the EEPROM control register, a
// PHY behind the MDI control register, a command unit that walks the linked
// command blocks from the addresses it was given (individual-address set-up,
// configure, flexible-mode transmit with its buffer descriptors) and a
// receive unit that fills the linked receive frame descriptors in simplified
// mode, honouring end-of-list and suspend.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_eepro100 : public fake_io {
 public:
  fake_eepro100(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x1229,
                unsigned int eeprom_address_bits = 6);
  ~fake_eepro100() override;

  static constexpr uint16_t IO_BASE = 0xc000;
  const uint8_t mac[6] = {0x00, 0x07, 0xe9, 0x12, 0x34, 0x56};

  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  threewire_eeprom eeprom;
  uint16_t phy[32][32] = {};
  std::vector<uint32_t> mdi_writes;  // MDI control values with the write opcode

  // Fault knobs.
  bool command_stuck = false;    // the command byte is never taken
  bool configure_stuck = false;  // the configure block never completes
  bool cu_hold = false;          // transmit blocks wait for run_cu()
  bool underrun = false;         // transmissions report an underrun

  // What the controller was told.
  uint8_t ia[6] = {};
  bytes config;
  int resets = 0;
  std::vector<bytes> sent;

  // Takes a frame from the wire into the next receive frame descriptor;
  // false when the receive unit is not ready. status_bits are ORed into
  // the written status (an error bit clears OK); count_override replaces
  // the reported count.
  bool deliver(const bytes& frame, uint16_t error_bits = 0, int count_override = -1);
  void run_cu();  // lets held transmit blocks go
  unsigned int ru_state() const { return (status_ >> 2) & 0xf; }
  unsigned int cu_state() const { return (status_ >> 6) & 3; }
  // Called before each read of the command byte (a controller working on
  // its own while the driver waits).
  std::function<void()> on_command_read;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void reset();
  void command(uint8_t cmd);
  void cu_run();
  void set_ru(unsigned int state) { status_ = static_cast<uint16_t>((status_ & ~0x3c) | state << 2); }
  void set_cu(unsigned int state) { status_ = static_cast<uint16_t>((status_ & ~0xc0) | state << 6); }
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }

  uint16_t status_ = 0;  // low byte states, high byte interrupt causes
  uint8_t command_ = 0, mask_ = 0;
  uint32_t pointer_ = 0, port_ = 0, mdi_ = 0;
  uint16_t eeprom_ctl_ = 0;
  uint32_t cu_base_ = 0, cu_offset_ = 0, ru_base_ = 0, ru_offset_ = 0, stats_ = 0;
};

}  // namespace zuvo_test
