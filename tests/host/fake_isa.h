// A fake ISA-family machine over the whole port space: a floating bus
// that reads all ones, EISA slot ID registers, MCA POS bytes behind the
// setup ports, and Plug and Play ISA cards with the key, isolation
// arbitration, card select numbers and configuration registers. Ports can
// be claimed by a conflicting device that never reads all ones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

struct fake_isapnp_logdev {
  uint8_t identifier[4];  // as stored: vendor bytes, product bytes
  uint16_t ioaddr = 0;
  uint8_t irq = 0;
  int activation = -1;  // last value written to the activate register
};

// The checksum a card reports after its 64 serial-identifier bits.
uint8_t isapnp_serial_checksum(const uint8_t id[8]);

struct fake_isapnp_card {
  uint8_t serial[9];  // vendor/product (4), serial number (4), checksum
  std::vector<fake_isapnp_logdev> logdevs;
  std::vector<uint8_t> resources;  // built from the logical devices by finish()
  // State.
  uint8_t csn = 0;
  enum { WAIT_FOR_KEY, SLEEP, ISOLATION, CONFIG } state = WAIT_FOR_KEY;
  size_t resource_pos = 0;
  uint8_t ldn = 0;
  bool dropped = false;  // lost the isolation arbitration
  // Builds the serial identifier (with its checksum) and the resource data.
  void finish(const uint8_t id[4], uint32_t serial_number);
};

class fake_isa_machine : public fake_io {
 public:
  explicit fake_isa_machine(fake_bus& bus) { bus.map_ports(0, 0x10000, this); }

  // EISA: identifiers as read at slot * 0x1000 + 0xc80 / 0xc82.
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> eisa;
  std::vector<std::pair<uint16_t, uint8_t>> eisa_config_writes;  // (port, value) at 0xzc84
  // MCA: POS bytes per slot.
  std::map<uint32_t, std::array<uint8_t, 8>> mca;
  int mca_selects = 0;
  // ISAPnP.
  std::vector<fake_isapnp_card> cards;
  std::set<uint16_t> busy_ports;  // read as 0x00 (a conflicting device)
  uint16_t read_port = 0;
  int isolation_reads = 0;
  std::vector<uint16_t> read_ports_tried;
  // Everything else.
  std::map<uint16_t, uint8_t> ports;  // fixed byte values by port

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint8_t pnp_address = 0;
  int key_index = 0;
  uint8_t key_next = 0x6a;
  int iso_bit = 0;
  bool iso_second = false;
  uint8_t mca_setup = 0;
  void pnp_write(uint8_t reg, uint8_t value);
  uint8_t pnp_read();
  fake_isapnp_card* config_card();
};

}  // namespace zuvo_test
