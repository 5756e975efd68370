// A register-level pcnet32 controller for driver tests: the address PROM,
// CSRs and BCRs behind the address register in 16-bit or 32-bit port mode
// (the mode is the chip's: a word-mode chip ignores doubleword accesses and
// the other way round), the reset port, chip identification, PHYs behind
// BCR33/BCR34, the initialisation block read from the address in CSR1/CSR2,
// and transmit and receive rings walked from the addresses and lengths that
// block gave, in the 32-bit descriptor layout.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_pcnet32 : public fake_io {
 public:
  struct options {
    uint16_t version = 0x2621;
    uint32_t id_low = 3;  // low 12 bits of the identification
    bool dword = false;   // answers 32-bit accesses only
    bool silent = false;  // answers neither width
    uint16_t device = 0x2000;
    uint16_t io_base = 0xc100;  // a second controller needs its own ports
    uint8_t slot = 6;           // and its own PCI slot
  };
  fake_pcnet32(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_pcnet32(fake_pci_bus& pci, fake_bus& hw) : fake_pcnet32(pci, hw, options{}) {}
  ~fake_pcnet32() override;

  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint8_t prom[6] = {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03};
  uint8_t csr_mac[6] = {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03};  // CSR12-14 after reset
  std::map<unsigned int, std::vector<uint16_t>> phys;  // address -> 32 registers
  uint16_t csr[128] = {};
  uint16_t bcr[64] = {};

  // Fault knobs.
  bool init_stuck = false;  // initialisation-done never comes
  bool tx_hold = false;     // transmit descriptors wait for send_held()
  // A frame that finds the current receive descriptor not owned goes to the
  // next one in ring order that is, as some controllers (and emulations of
  // them) do rather than counting a miss.
  bool rx_scan = false;

  // What the initialisation block said.
  struct init_block {
    uint16_t mode = 0;
    unsigned int rx_len = 0, tx_len = 0;
    uint8_t padr[6] = {};
    uint8_t ladrf[8] = {};
    uint32_t rdra = 0, tdra = 0;
  } ib;
  int inits = 0, resets = 0;
  std::vector<bytes> sent;

  // Takes a frame (the frame check sequence is added) into the current
  // receive descriptor; false when the controller does not own it. With
  // `skip` the controller first moves past the current descriptor, as one
  // that found it not yet owned does.
  bool deliver(const bytes& frame, bool error = false, int length_override = -1, bool skip = false);
  void send_held();
  bool running() const { return (csr[0] & 0x0006) == 0x0002; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void reset();
  void write_csr0(uint16_t v);
  void initialise();
  void transmit();
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }
  bool width_ok(unsigned int size) const {
    return !opt.silent && (opt.dword ? size == 4 : size == 2);
  }
  uint32_t rap_ = 0;
  unsigned int tx_index_ = 0, rx_index_ = 0;
};

}  // namespace zuvo_test
