// A register-level Sundance ST201 / IC Plus IP100A controller for driver
// tests: registers of their own widths at their port offsets, the ASIC
// control register seen whole (fibre strap, reset busy) and by halves (the
// reset command in the high half, a forced interrupt in the low half), an
// EEPROM behind the chip's reader (a read command, a busy bit, a data
// register), clause-22 PHYs on the lines of the MII control register, MAC
// control 1 starting and stopping transmitter and receiver, and DMA engines
// that follow the list pointers and the descriptors' next words; received
// frames are stored without their CRC and reported by length. A receiver
// that meets a descriptor the host has not given back looks at it again
// only when a receive poll period is set.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_sundance {
 public:
  fake_sundance(fake_pci_bus& pci, fake_bus& hw, uint16_t vendor = 0x13f0, uint16_t device = 0x0201,
                uint8_t revision = 0x14);
  ~fake_sundance();

  static constexpr uint16_t IO_BASE = 0xc500;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"sundance"};
  fake_dma dma;
  mdio_phys phys;
  uint16_t eeprom[64] = {};
  uint8_t mac[6] = {0x00, 0x0d, 0x88, 0x21, 0x43, 0x65};

  // Model options and fault knobs.
  bool fibre = false;          // ASIC control bit 7
  int eeprom_busy_reads = 2;   // control reads that show busy after a command; -1 never ready
  int reset_busy_reads = 3;    // ASIC control reads that show the reset running; -1 never done
  uint16_t mac_ctrl0_reset = 0;
  bool tx_hold = false;        // the transmitter never completes

  int resets = 0;
  int forced_irqs = 0;
  std::vector<bytes> sent;
  uint16_t* phy(unsigned int addr = 1) { return phys.phys[addr].regs; }

  bool rx_on() const { return rx_on_; }
  bool tx_on() const { return tx_on_; }
  // Writes a frame to the current receive descriptor; false when the
  // receiver is off or stalled or the descriptor is the host's.
  // `length_override` replaces the length the status reports.
  bool deliver(const bytes& frame, uint32_t error_bits = 0, int length_override = -1);

 private:
  struct ports : fake_io {
    explicit ports(fake_sundance* o) : owner(o) {}
    uint64_t read(uint64_t offset, unsigned int size) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
    fake_sundance* owner;
  } ports_{this};
  void reset();
  void transmit();
  uint8_t mii_lines(uint8_t v) const;
  int eeprom_busy_ = 0, reset_busy_ = 0;
  bool rx_on_ = false, tx_on_ = false, rx_stalled_ = false;
  uint32_t rx_current_ = 0;
  uint8_t mii_ = 0;
};

}  // namespace zuvo_test
