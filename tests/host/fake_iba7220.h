// A register-level IBA7220 Infiniband adapter for driver tests: the 64-bit
// register window with its probe-time registers, the SerDes access gateway
// and transaction word (SerDes registers and a microcontroller memory
// behind auto-incrementing data accesses), the SerDes reset and its done
// flag, an I2C EEPROM on GPIO bits 0 and 1, the link state machine with its
// requested-state field and link interrupt, the LED bits, per-context
// receive header queues with host tail words and eager arrays, and PIO send
// buffers whose completion shows in the host send-availability block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tests/host/fake_iba_chip.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

class fake_iba7220 : public fake_iba_chip {
 public:
  fake_iba7220(fake_pci_bus& pci, fake_bus& hw, uint8_t eeprom_addr = 0x51);
  ~fake_iba7220() override;

  static constexpr uint64_t MMIO_BASE = 0xc0000000;
  static constexpr uint64_t WINDOW = 0x400000;
  static constexpr uint32_t EAGER_BASE = 0x80000;
  static constexpr uint32_t SEND_BASE = 0x100000;

  fake_bus& hw;
  std::map<uint32_t, uint8_t> serdes;  // SerDes registers by address
  std::vector<uint8_t> uc_mem = std::vector<uint8_t>(8192);
  i2c_eeprom eeprom;
  unsigned int link_state = 0;  // 0 down ... 3 active
  bool ddr = false, wide = false;

  // Fault knobs.
  bool serdes_deaf = false;       // access is never granted
  bool xact_fails = false;        // every transaction reports failure
  int uc_corrupt = -1;            // microcode address whose byte reads back altered
  bool reset_stuck = false;       // the SerDes reset never reports done
  bool follow_requests = true;    // the link takes the requested state when enabled

  int serdes_writes = 0, uc_writes = 0;

  // Raises the link interrupt with a new state.
  void link_change(unsigned int state);
  bool link_enabled() const;

  // The wire side: a packet (headers and payload) goes to context
  // destination QPN / 2, a multicast one to context 2 (the first after the
  // management ones). False when not taken: dropped (counted) when there is
  // no such context, else for want of a posted buffer or header entry.
  bool receive(const std::vector<uint8_t>& headers, const std::vector<uint8_t>& payload);
  int dropped = 0;
  bool context_enabled(unsigned int ctx) const override;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t eager_array(unsigned int ctx) const override;
  unsigned int eager_entries(unsigned int ctx) const override;
  void serdes_xact(uint32_t word);
  uint32_t xact_ = 0x80000000u;
  bool granted_ = false;
  uint8_t uc_control_ = 0;
  uint32_t uc_ptr_ = 0;
};

}  // namespace zuvo_test
