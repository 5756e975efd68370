// Line-level fakes for serial buses that drivers bit-bash: a register whose
// bits are lines, reached through the io.h accessors by a bit basher, and
// models of the parts at the other end (three-wire 93C46/93C66 EEPROMs, SPI
// EEPROM/flash, an I2C EEPROM and clause-22/45 MDIO PHYs). Each model acts
// on clock edges as the real part does, so tests observe data and errors.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "drivers/bus/bitbash.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

// A part attached to the lines.
struct line_device {
  virtual ~line_device() = default;
  // The master changed what it drives (bit n = line n).
  virtual void lines(uint32_t driven) = 0;
  // What the master reads back, given what it drives.
  virtual uint32_t sense(uint32_t driven) = 0;
};

// One 32-bit register at offset 0: writes drive lines, reads sense them.
class fake_line_port : public fake_io {
 public:
  explicit fake_line_port(line_device* dev) : dev_(dev) {}
  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  uint32_t driven = 0;
  uint64_t writes = 0;

 private:
  line_device* dev_;
};

// Maps a port for `dev` at `base` (MMIO) on its own fake bus. While it
// lives, line_rig_operations drive it through readl/writel, whatever
// record embeds the bit_basher.
struct line_rig {
  line_rig(line_device* dev, uint64_t base = 0x10000);
  ~line_rig();
  fake_bus bus;
  fake_line_port port;
  volatile void* reg;
  uint32_t out = 0;  // lines driven, kept apart from those sensed
  int opens = 0, closes = 0;
  line_rig* previous;
};
extern const zuvo::bit_basher_operations line_rig_operations;

// Three-wire EEPROM, x16 organisation: 93C46 (6 address bits, 64 words),
// 93C66 (8 address bits, 256 words). Lines: 0 SK, 1 DI, 2 DO, 3 CS (high).
struct threewire_eeprom : line_device {
  threewire_eeprom(unsigned int address_bits, unsigned int words);
  void lines(uint32_t driven) override;
  uint32_t sense(uint32_t driven) override;
  unsigned int address_bits;
  std::vector<uint16_t> mem;
  bool write_enabled = false;
  int writes = 0;

 private:
  void clock_in(unsigned int bit);
  uint32_t prev_ = 0;
  unsigned int bits_ = 0;     // bits received since the start bit
  bool started_ = false;
  uint32_t shift_ = 0;
  unsigned int opcode_ = 0;
  unsigned int address_ = 0;
  int out_ = -1;              // -1 floating, else the bit driven on DO
  bool reading_ = false;
  unsigned int out_bit_ = 0;  // bits of the current word already out
  uint32_t data_ = 0;
  unsigned int data_bits_ = 0;
};

// SPI EEPROM or flash: READ 3, WRITE 2, WREN 6, RDSR 5, mode 0.
// Lines: 0 SCK, 1 MOSI, 2 MISO, 3 CS (low).
struct spi_flash : line_device {
  spi_flash(unsigned int address_bits, size_t size, size_t page, bool address_bit8_in_command);
  void lines(uint32_t driven) override;
  uint32_t sense(uint32_t driven) override;
  unsigned int address_bits;
  std::vector<uint8_t> mem;
  size_t page;
  bool bit8_in_command;
  int busy_polls = 0;     // RDSR reads that still show busy after a write
  bool stuck_busy = false;
  std::vector<uint8_t> commands;  // each command byte received

 private:
  void end_transaction();
  uint32_t prev_ = 0;
  bool selected_ = false;
  unsigned int bits_ = 0;
  uint8_t command_ = 0;
  uint32_t address_ = 0;
  uint8_t in_byte_ = 0;
  std::vector<uint8_t> written_;
  bool wel_ = false;
  int busy_left_ = 0;
  int out_ = 1;
};

// 24Cxx-style I2C EEPROM: one word-address byte, high offset bits carried
// in the device address. Lines: 0 SCL, 1 SDA (open drain).
struct i2c_eeprom : line_device {
  i2c_eeprom(uint8_t dev_addr, size_t size);
  void lines(uint32_t driven) override;
  uint32_t sense(uint32_t driven) override;
  uint8_t dev_addr;
  std::vector<uint8_t> mem;
  bool present = true;    // acknowledges its address
  bool sda_stuck = false;  // holds SDA low
  int starts = 0, stops = 0;

 private:
  enum class st { idle, address, word, data_in, data_out, ignore };
  void byte_received(uint8_t byte);
  uint32_t prev_ = 3;
  st state_ = st::idle;
  unsigned int bits_ = 0;
  uint8_t shift_ = 0;
  bool ack_ = false;       // driving the acknowledge
  int out_ = -1;
  bool pending_ack_ = false;
  uint32_t pointer_ = 0;
  uint32_t block_ = 0;
  bool read_ = false;
  uint8_t out_byte_ = 0;
  bool sending_ = false;
  bool await_master_ack_ = false;
};

// MDIO PHYs on one bus, answering clause-22 frames (ST 01) and clause-45
// frames (ST 00). Lines: 0 MDC, 1 MDIO, 2 drive enable.
struct mdio_phys : line_device {
  void lines(uint32_t driven) override;
  uint32_t sense(uint32_t driven) override;
  struct phy {
    uint16_t regs[32] = {};
    std::map<uint32_t, uint16_t> c45;  // devad << 16 | register
    int reset_reads = 0;               // BMCR reads before reset clears; -1 never
    uint16_t c45_address[32] = {};
    int reset_left = 0;
  };
  std::map<unsigned int, phy> phys;
  std::vector<uint32_t> frames;  // every complete frame's 32 bits after the preamble
  // Ones needed before a frame's start bit: 32, fewer for PHYs that take
  // frames with the preamble suppressed.
  unsigned int min_preamble = 32;

 private:
  void rising(unsigned int bit);
  uint32_t prev_ = 0;
  unsigned int ones_ = 0;
  bool in_frame_ = false;
  unsigned int bits_ = 0;
  uint32_t frame_ = 0;
  int out_ = -1;
  uint16_t read_value_ = 0;
  bool answering_ = false;
};

}  // namespace zuvo_test
