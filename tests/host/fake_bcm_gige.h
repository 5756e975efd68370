// A Broadcom 14e4 gigabit controller for driver tests, modelled on the
// chip's programming interface: configuration space with the register and
// NIC-memory windows and the mailbox aliases, a register space with the
// functional blocks' enable bits, a core-clock reset, a boot firmware that
// answers the reset handshake, a serial EEPROM behind its address/data
// registers, a copper PHY (or a TBI fibre port with its link partner)
// behind the MI-communication register, the DMA engines of the boundary
// test, and send, standard-receive and return rings walked from the ring
// control blocks and addresses the driver programmed, reporting progress
// in the status block. One model covers the chip generations in
// `bcm_chips` (chip id, bus, mailbox path, PHY).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

enum class bcm_bus { pci, pcix, pcie };
enum class bcm_port { copper, fibre, serdes };  // serdes: 1000BASE-X behind MII registers

struct bcm_chip {
  const char* name;
  uint16_t device;
  uint32_t chip_id;  // in configuration 0x68 bits 16-31, or the product-id register whole
  bcm_bus bus;
  uint32_t phy_id;
  bcm_port port = bcm_port::copper;
};

// The generations whose behaviour the driver tells apart.
namespace bcm_chips {
inline constexpr bcm_chip b5701{"5701", 0x1645, 0x0105, bcm_bus::pcix, 0x60008110};
inline constexpr bcm_chip b5703{"5703", 0x1647, 0x1002, bcm_bus::pcix, 0x60008160};
inline constexpr bcm_chip b5704s{"5704S", 0x16a8, 0x2003, bcm_bus::pcix, 0x60010140, bcm_port::fibre};
inline constexpr bcm_chip b5701s{"5701S", 0x1645, 0x0105, bcm_bus::pcix, 0x60010140, bcm_port::fibre};
inline constexpr bcm_chip b5705{"5705", 0x1653, 0x3003, bcm_bus::pci, 0x600081a0};
inline constexpr bcm_chip b5751{"5751", 0x1677, 0x4001, bcm_bus::pcie, 0x60008100};
inline constexpr bcm_chip b5906{"5906", 0x1712, 0xc002, bcm_bus::pcie, 0xdc00ac40};
inline constexpr bcm_chip b5761{"5761", 0x1681, 0x05761100, bcm_bus::pcie, 0xbc050cc0};
inline constexpr bcm_chip b5717{"5717", 0x1655, 0x05717100, bcm_bus::pcie, 0x5c0d8a00};
inline constexpr bcm_chip b5700{"5700", 0x1644, 0x7104, bcm_bus::pcix, 0x60008050};
inline constexpr bcm_chip b5755{"5755", 0x167b, 0xa002, bcm_bus::pcie, 0xbc050cc0};
inline constexpr bcm_chip b57766{"57766", 0x1686, 0x57766001, bcm_bus::pcie, 0x5c0d8a40};
inline constexpr bcm_chip b5719{"5719", 0x1657, 0x05719001, bcm_bus::pcie, 0x5c0d8a20};
inline constexpr bcm_chip b5719s{"5719S", 0x1657, 0x05719001, bcm_bus::pcie, 0x5c0d8a20, bcm_port::serdes};
}  // namespace bcm_chips

class fake_bcm_gige : public fake_io {
 public:
  fake_bcm_gige(fake_pci_bus& pci, fake_bus& hw, const bcm_chip& chip = bcm_chips::b5751,
                unsigned int function = 0);
  ~fake_bcm_gige() override;

  static constexpr uint64_t MMIO_BASE = 0xfe000000;
  static constexpr uint32_t SRAM_SIZE = 0x20000;
  const bcm_chip chip;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::map<uint32_t, uint32_t> regs;
  std::vector<uint8_t> sram = std::vector<uint8_t>(SRAM_SIZE);
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x400, 0xff);
  uint16_t phy[32] = {};
  unsigned int phy_address = 1;

  // Boot firmware: present and answering the reset handshake.
  bool firmware = true;
  // Link partner.
  bool link = true;
  uint16_t partner_speed = 1000;
  bool partner_full = true;
  bool partner_autoneg = true;  // fibre: sends configuration words

  // Fault knobs.
  bool fw_silent = false;         // never answers the reset handshake
  bool bufmgr_stuck = false;      // the buffer manager never starts
  uint32_t stuck_block = 0;       // a block mode register whose enable never clears
  bool mi_stuck = false;          // the MI interface stays busy
  bool eeprom_silent = false;     // EEPROM reads never complete
  bool dma_stuck = false;         // the test DMA engines never complete
  bool corrupt_wide_writes = false;  // write DMA corrupts data above a 16-byte boundary
  int pattern_faults = 0;         // PHY test patterns read back wrong this many times
  bool hold_tx = false;           // sending waits for release_tx()

  int resets = 0;
  int dma_tests = 0;
  int phy_id_reads = 0;
  std::vector<std::pair<uint16_t, uint16_t>> dsp_log;  // (address, value) of DSP writes
  int direct_mbox_writes = 0, window_mbox_writes = 0;
  std::vector<bytes> sent;

  // Writes a MAC address where the driver looks: the EEPROM at `offset`,
  // the firmware mailbox, or the MAC address registers.
  void set_eeprom_mac(uint32_t offset, const uint8_t* mac);
  void set_mailbox_mac(const uint8_t* mac);
  void set_register_mac(const uint8_t* mac);
  // Leaves the boot firmware's signature and configuration words in NIC memory.
  void set_firmware_config(uint32_t cfg, uint32_t phy_id_word = 0, uint32_t version = 0,
                           uint32_t cfg2 = 0);

  // Takes a frame from the wire (the check sequence is added) into the next
  // posted standard buffer and returns it on the return ring; false when no
  // buffer is posted or reception is off. The overrides forge the return
  // descriptor's fields.
  struct rx_forgery {
    int length = -1;
    int64_t error_word = -1;
    int64_t opaque = -1;
  };
  bool deliver(const bytes& frame, const rx_forgery& forge);
  bool deliver(const bytes& frame) { return deliver(frame, rx_forgery{}); }
  // The standard ring's producer index as the chip last had it from its
  // mailbox, and its own consumer index.
  uint32_t std_producer() const { return std_prod_; }
  uint32_t std_consumer() const { return std_cons_; }
  // Writes a raw value into the status block's return-ring producer.
  void forge_rx_producer(uint16_t value);
  void forge_tx_consumer(uint16_t value);
  void release_tx();
  // The fibre partner finishes the autonegotiation the port started: the
  // status block reports a link change.
  void autoneg_complete();
  void set_link(bool up, uint16_t speed = 1000, bool full = true);

  uint32_t reg(uint32_t r) { return reg_read(r); }
  uint32_t mem32(uint32_t a) const;
  void set_mem32(uint32_t a, uint32_t v);
  bool running() { return (regs[0x45c] & 2) && (regs[0x468] & 2); }
  bool dma_mapped_everything() const { return fn->maps == fn->unmaps; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t reg_read(uint32_t r);
  void reg_write(uint32_t r, uint32_t v);
  uint32_t cfg_read(uint32_t r);
  void cfg_write(uint32_t r, uint32_t width, uint32_t v);
  void mbox_write(uint32_t offset, uint32_t v);
  void core_reset();
  void mi_command(uint32_t v);
  uint16_t phy_read(unsigned int r);
  void phy_write(unsigned int r, uint16_t v);
  void dma_engine(uint32_t desc, bool to_device);
  void transmit();
  void status_update(uint32_t bits);
  uint8_t* host(uint64_t bus) const { return dma.at<uint8_t>(bus); }
  uint64_t sram_addr_pair(uint32_t a) const;
  uint32_t boundary_bits();

  int mi_busy_ = 0;
  uint16_t aux_shadow_[8] = {};
  unsigned int aux_select_ = 0;
  std::map<uint32_t, std::vector<uint16_t>> dsp_channels_;
  std::vector<uint16_t> dsp_write_, dsp_read_;
  size_t dsp_read_pos_ = 0;
  bool autoneg_pending_ = false;
  uint32_t std_cons_ = 0, std_prod_ = 0, ret_prod_ = 0, tx_cons_ = 0, tx_prod_ = 0;
};

}  // namespace zuvo_test
