// A CS8900/CS8920 controller behind its PacketPage window for probe tests:
// the pointer (reading 0011 in its top bits) and data ports, identification
// and product registers, the EEPROM behind its command and data registers
// with the busy bit, the self-control reset, line status from the cable on
// the twisted pair, and a transmitter that sends the test frame on AUI or
// BNC (the BNC transceiver powered through the DC/DC control) and reports
// in the transmit event whether it went out.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_cs89x0 : public fake_io {
 public:
  struct options {
    uint16_t base = 0x300;
    uint16_t product = 0x0700;  // CS8900 revision H
    uint8_t mac[6] = {0x00, 0x20, 0x4a, 0x01, 0x02, 0x03};
    uint16_t adapter_cnf = 0x0027;  // RJ-45, AUI, BNC present; 10BASE-T configured
    uint16_t auto_neg_cnf = 0;
    uint16_t isa_config = 0;
    uint16_t connected = 0x20;  // 0x20 twisted pair, 0x40 AUI, 0x60 BNC, 0 none
    bool eeprom = true;
    bool full_duplex = false;
    uint16_t isa_int = 0;  // CS8920 ISA interrupt register
  };
  fake_cs89x0(fake_bus& hw, options o);
  explicit fake_cs89x0(fake_bus& hw) : fake_cs89x0(hw, options{}) {}
  ~fake_cs89x0() override { hw_.unmap(this); }

  options opt;
  uint16_t eeprom[64] = {};
  uint16_t pp[0x200] = {};  // PacketPage words by offset / 2
  bool eeprom_stuck = false;
  std::vector<bytes> sent;
  int resets = 0;
  uint16_t& reg(uint16_t off) { return pp[(off / 2) & 0x1ff]; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  fake_bus& hw_;
  uint16_t pointer_ = 0;
  uint16_t tx_len_ = 0;
  bool tx_ready_ = false;
  bytes tx_;
  void pp_write(uint16_t off, uint16_t v);
  uint16_t pp_read(uint16_t off);
  void reset();
};

}  // namespace zuvo_test
