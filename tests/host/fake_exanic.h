// A low-latency multi-port adapter for driver tests: the card registers and
// eight port blocks, a transmit region on the card whose chunks are sent
// when their offset is written to a port's trigger (each send counted in
// the port's slot of the feedback page the driver programmed), receive
// regions in host memory filled chunk by chunk with length, error bits and
// the lap's generation, and an I2C EEPROM behind the bit-bashed lines on one
// of the two wirings. Faults: no EEPROM, chunks with error bits, counts past
// the chunk, a chunk overwritten by the next lap, feedback counts beyond
// what was sent, areas outside the transmit region.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_exanic : public fake_io {
 public:
  // `ports` present ports (0 up), EEPROM on wiring 0 or 1 (-1: none).
  fake_exanic(fake_pci_bus& pci, fake_bus& hw, unsigned int ports = 1, int wiring = 0,
              uint16_t vendor = 0x1ce4, uint16_t device = 0x0003);
  ~fake_exanic() override;

  static constexpr uint64_t REGS_BASE = 0xfe800000, TX_BASE = 0xfc000000;
  static constexpr uint32_t TX_LEN = 0x100000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  i2c_eeprom eeprom{0x50, 256};
  int wiring;
  uint32_t caps = 0x06000000;  // 1 and 10 Gb/s

  struct port {
    bool present = false;
    bool link = true;
    uint32_t regs[16] = {};  // by offset / 4
    uint32_t rx_index = 0;
    std::vector<bytes> sent;
    std::vector<uint32_t> speeds;  // every speed written
    std::vector<uint32_t> held;    // triggers waiting for send_held()
  };
  port ports[8];
  std::vector<bytes>& sent = ports[0].sent;  // the first port's wire
  bool tx_hold = false;
  int resets = 0;

  // Writes a frame (the check sequence added) into the port's receive
  // region. `error_bits` go into the last chunk; `last_count` (when >= 0)
  // replaces the last chunk's byte count; `lapped` gives the first chunk
  // the next lap's generation. False when the port is not receiving.
  bool deliver(unsigned int port, const bytes& frame, uint8_t error_bits = 0, int last_count = -1,
               bool lapped = false);
  void send_held(unsigned int port);
  // Adds to a port's completion count without a frame behind it.
  void bump_feedback(unsigned int port, uint16_t n);
  void set_link(unsigned int port, bool up) { ports[port].link = up; }
  bool enabled(unsigned int port) const;

  // The driver's net device of the first port (the card is the function's
  // driver data); null without ports.
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct tx_region : fake_io {
    std::vector<uint8_t> mem = std::vector<uint8_t>(TX_LEN);
    uint64_t read(uint64_t offset, unsigned int size) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } tx_;
  void transmit(unsigned int port, uint32_t offset);
  uint8_t* feedback(unsigned int port);
  uint64_t address(uint32_t hi, uint32_t lo) const;
  uint32_t regs_[0x200 / 4] = {};
  uint32_t i2c_ = 0;
};

}  // namespace zuvo_test
