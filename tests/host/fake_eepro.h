// A register-level "eepro" ISA adapter for driver tests: 16 ports in three
// banks, the identification register with its read counter, a 93C46-style
// serial EEPROM clocked through the bank-2 EEPROM register, 32 KB of buffer
// memory behind the host-address register and the auto-incrementing data
// port, a receive engine that writes blocks (event, status, link, count,
// frame) into the ring between the receive limits and stops at the receive
// stop the driver gives back, and a transmitter that sends the block at the
// transmit start when told.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_eepro : public fake_io {
 public:
  struct options {
    uint16_t base = 0x300;
    bool type3 = false;  // EEPROM register at 0x0b, transmit limits swapped
    uint8_t mac[6] = {0x00, 0xaa, 0x00, 0x12, 0x34, 0x56};
    bool bnc = false;    // EEPROM word 5 bit 0
  };
  fake_eepro(fake_bus& hw, options o);
  explicit fake_eepro(fake_bus& hw) : fake_eepro(hw, options{}) {}
  ~fake_eepro() override { hw_.unmap(this); }

  options opt;
  uint16_t eeprom[64] = {};
  uint8_t mem[0x8000] = {};
  uint8_t banks[3][16] = {};
  // Faults, applied to the next frame taken.
  int rx_status = -1;  // status word in place of 0x2000
  int rx_count = -1;   // byte count in place of the true one
  int rx_link = -1;    // link in place of the true one

  std::vector<bytes> sent;
  bool receiving = false;
  uint16_t wp = 0;  // where the next received block goes
  int id_reads = 0;

  // Takes a frame from the wire; false when the ring has no room.
  bool deliver(const bytes& frame);
  uint16_t reg16(int b, int off) const { return static_cast<uint16_t>(banks[b][off] | banks[b][off + 1] << 8); }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  fake_bus& hw_;
  unsigned int bank_ = 0;
  uint16_t host_ = 0;
  // EEPROM shift state.
  uint8_t ee_last_ = 0;
  int ee_bits_in_ = 0;
  uint16_t ee_cmd_ = 0;
  int ee_out_ = -1;  // bits left to shift out
  uint16_t ee_word_ = 0;
  bool ee_do_ = false;
  uint8_t ee_reg() const { return opt.type3 ? 0x0b : 0x0a; }
  void ee_write(uint8_t v);
  uint16_t rx_lo() const { return static_cast<uint16_t>(banks[1][8] << 8); }
  uint16_t rx_hi() const { return static_cast<uint16_t>(banks[1][9] << 8 | 0xff); }
  void put16(uint16_t at, uint16_t v);
  uint16_t step(uint16_t a) const;  // the next byte address, wrapping in the receive area
  void transmit();
};

}  // namespace zuvo_test
