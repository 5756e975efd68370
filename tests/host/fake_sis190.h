// A register-level SiS 190/191 controller for driver tests: a 128-byte
// register window with a soft reset, write-1-to-clear interrupt status, an
// EEPROM behind its interface register, PHYs at chosen MII addresses behind
// the MII control register (self-clearing reset, isolation, link partner
// abilities), the south bridge whose configuration byte 0x48 opens the CMOS
// at ports 0x78/0x79, and transmit and receive engines that walk the
// descriptor rings from the addresses written up to the end-of-ring bit.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct fake_sis190_phy {
  unsigned int address = 1;
  uint16_t id2 = 0x0141, id3 = 0x0cc2;  // Marvell 88E1111
  bool cable = true;
  uint16_t partner = 0xcde1;      // register 5 with link: next page, 100/10 both duplexes, pause
  uint16_t gig_partner = 0x3c00;  // register 10 with link: 1000 both duplexes
  uint16_t expansion = 0x0001;    // register 6 with link: the partner negotiates
  uint16_t regs[32] = {};
  bool isolated() const { return regs[0] & 0x0400; }
};

struct fake_sis190_model {
  uint16_t device = 0x0190;
  bool eeprom = true;  // a programmed EEPROM (else word 0 reads 0xffff)
  bool eeprom_rgmii = false;
  bool bridge = false;       // the south bridge with the CMOS
  uint32_t bridge_dev = 2;   // its slot on bus 0 (the controller is in slot 4)
  bool cmos_enabled = false;  // configuration byte 0x73 bit 0
  bool cmos_rgmii = false;
  std::vector<fake_sis190_phy> phys = {fake_sis190_phy{}};
};


class fake_sis190 : public fake_io {
 public:
  using model = fake_sis190_model;

  fake_sis190(fake_pci_bus& pci, fake_bus& hw, model m = model{});
  ~fake_sis190() override;

  static constexpr uint64_t MMIO_BASE = 0xfebf0000;
  fake_pci_function* fn;
  fake_pci_function* bridge_fn = nullptr;
  fake_bus& hw;
  model m;
  uint8_t regs[128] = {};
  uint8_t mac[6] = {0x00, 0x0b, 0x6a, 0x19, 0x01, 0x90};
  uint8_t cmos[128] = {};
  std::vector<fake_sis190_phy>& phys;

  // Fault knobs.
  bool tx_hold = false;            // transmit descriptors wait for send_held()
  uint32_t tx_status = 0;          // status the next transmissions end with
  bool phy_reset_stuck = false;    // PHY register 0 bit 15 never clears
  bool mask_stuck = false;         // the interrupt mask reads all ones
  bool eeprom_stuck = false;       // the EEPROM interface stays busy
  bool mii_stuck = false;          // the MII interface stays busy

  int resets = 0;
  int mask_reads = 0;
  std::vector<bytes> sent;

  // Takes a frame (four check bytes added) into the current receive
  // descriptor; false when not owned, the receiver is off, or no link.
  // size: the size field reported (-1: the frame's with the check bytes);
  // count: bits 16-23 of word 0.
  bool deliver(const bytes& frame, int size = -1, unsigned int count = 1);
  void send_held();
  void set_cable(unsigned int phy_index, bool up);
  uint32_t r32(uint32_t off) const;
  bool wire_ready() const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct cmos_ports : fake_io {
    fake_sis190* owner = nullptr;
    uint8_t index = 0;
    uint64_t read(uint64_t offset, unsigned int size) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } cmos_io_;
  void soft_reset();
  void transmit();
  fake_sis190_phy* phy_at(unsigned int address);
  uint16_t phy_read(fake_sis190_phy& p, unsigned int reg);
  void phy_write(fake_sis190_phy& p, unsigned int reg, uint16_t v);
  uint16_t eeprom_word(unsigned int address) const;
  uint8_t* desc(uint32_t base_reg, unsigned int index);
  unsigned int tx_cur_ = 0, rx_cur_ = 0;
  int mii_busy_ = 0, eeprom_busy_ = 0;
};

}  // namespace zuvo_test
