// A register-level Tulip-family controller for driver tests: the
// control/status registers in an I/O window, a 93C46/93C66 serial ROM and
// clause-22 PHYs behind CSR9's serial lines, the 21040's address ROM, the
// Comet's address and PHY registers, the PNIC's SROM word requests and MII
// frame register, and transmit and receive engines that
// walk the descriptor lists from the bases the driver programmed (ring or
// chained, with the descriptor skip length), a setup-frame address filter,
// and the receive process's suspension when the list runs dry.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_tulip : public fake_io {
 public:
  // An SROM image, little-endian words: up to 128 bytes makes a 93C46
  // (6 address bits), more a 93C66 (8 address bits, 512 bytes); none reads
  // all ones.
  fake_tulip(fake_pci_bus& pci, fake_bus& hw, uint16_t vendor = 0x1011, uint16_t device = 0x0019,
             bytes srom = {});
  ~fake_tulip() override;

  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  static constexpr uint32_t IO_BASE = 0xc000;

  // Serial ROM behind CSR9's lines.
  threewire_eeprom srom;
  // 21040-style address ROM read byte by byte through CSR9; a 21041 that
  // has one reports bit 15 in CSR9.
  bytes address_rom;
  // Comet station address registers.
  uint8_t comet_addr[6] = {};

  // PHYs by MDIO address: 32 registers each.
  std::map<unsigned int, std::vector<uint16_t>> phys;
  void add_phy(unsigned int address);

  // Status the chip reports on top of its registers: the PNIC's link
  // change (CSR5 bit 4) and its autonegotiation result (CSR23 bits 28-30).
  uint32_t csr5_status = 0;
  uint32_t csr23_status = 0;

  // Faults.
  bool reset_stuck = false;     // the chip never leaves reset: nothing moves
  int rx_length = -1;           // reported receive length in place of the true one
  bool stay_suspended = false;  // a receiver out of buffers waits for a poll demand

  // What the chip did.
  std::vector<bytes> sent;
  std::vector<uint32_t> tx_descriptors;  // addresses of the descriptors processed
  std::vector<bytes> setup_frames;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value) of every write
  int resets = 0;
  int missed = 0;
  int rx_poll_demands = 0;
  std::vector<uint8_t> filter;  // perfect-filter addresses, 6 bytes each

  // Takes a frame from the wire (the chip adds a frame check sequence);
  // false when the receiver is off, the frame is filtered, or no buffer is
  // posted.
  bool deliver(const bytes& frame, bool error = false);
  // Descriptors of the receive list the chip owns.
  int rx_posted();
  uint32_t csr(unsigned int n) const { return regs_[2 * n]; }
  uint32_t& mode() { return regs_[12]; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t regs_[64] = {};  // by offset / 4
  uint32_t tx_cur_ = 0, rx_cur_ = 0;
  bool rx_suspended_ = false;
  bool in_reset_ = false;
  unsigned int addr_rom_pos_ = 0;
  // PNIC: the SROM word requested through offset 0x98 and the MII frame
  // register's busy reads.
  int pnic_srom_busy_ = -1;
  uint32_t pnic_srom_word_ = 0;
  int pnic_mii_busy_ = 0;
  // MDIO state.
  uint32_t md_last_ = 0;
  uint64_t md_shift_ = 0;
  int md_phase_ = 0;  // 0 idle/preamble, 1 header, 2 read data out, 3 write data in
  int md_count_ = 0;
  unsigned int md_phy_ = 0, md_reg_ = 0;
  uint32_t md_out_ = 0;
  int md_out_pos_ = 0;
  bool md_mdi_ = true;

  void power_on();
  void csr9_write(uint32_t v);
  uint32_t csr9_read();
  void mdio_clock(uint32_t v);
  void transmit();
  uint32_t next_desc(uint32_t addr, uint32_t control, uint32_t base);
  bool accepts(const bytes& frame) const;
  uint8_t* host(uint32_t device_address) const { return dma.at<uint8_t>(device_address); }
};

// 64-word SROM images built from the table layout: the station address at
// byte 20, a leaf block pointer at byte 27, and the given leaf block.
bytes tulip_srom(const uint8_t mac[6], const bytes& leaf_block, uint8_t block_offset = 30);

}  // namespace zuvo_test
