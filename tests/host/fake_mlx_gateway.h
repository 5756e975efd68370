// The vendor capability gateway of a newer Mellanox adapter, for driver
// tests: a capability of id 9 in the function's configuration space whose
// space selector, counter, semaphore and address/data pair reach the
// adapter's internal spaces. The ICMD space answers commands written to its
// mailbox (access register for the port type/speed and port MTU registers,
// virtual-MAC query) with busy bit and status; the semaphore space guards
// it; the NODNIC configuration space is served by the device model that
// owns the gateway. Fault knobs for each of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_pci.h"

namespace zuvo_test {

class fake_mlx_gateway {
 public:
  // Installs the capability (after any the function has) and the
  // configuration hooks.
  explicit fake_mlx_gateway(fake_pci_function& fn);

  fake_pci_function& fn;
  uint8_t cap = 0;  // configuration offset of the capability

  std::set<uint16_t> spaces{3, 4, 10};  // supported spaces
  // A space other than ICMD and the semaphore: read and write of its words.
  std::function<uint32_t(uint16_t space, uint32_t address)> space_read;
  std::function<void(uint16_t space, uint32_t address, uint32_t value)> space_write;

  // Gateway state and knobs.
  uint32_t counter = 0x1000;
  uint32_t semaphore = 0;          // 0 free
  bool semaphore_held_by_other = false;  // never reads free
  bool flag_stuck = false;         // accesses never complete
  int space_selects = 0;
  uint16_t selected = 0;

  // ICMD.
  uint32_t mbox_size = 0x300;
  uint32_t icmd_ctrl = 0;
  std::vector<uint32_t> mbox = std::vector<uint32_t>(0x300 / 4);
  uint32_t icmd_semaphore = 0;
  bool icmd_semaphore_held_by_other = false;
  bool icmd_never_done = false;
  uint8_t icmd_status = 0;      // status bits 15-8 of the control word after a command
  uint8_t register_status = 0;  // status of every access-register operation
  bool icmd_busy_before_go = false;  // the control word shows busy before the command starts
  std::vector<uint16_t> icmd_opcodes;  // commands run, in order
  std::set<uint32_t> mbox_words_written;  // indices written since the last command
  std::array<uint8_t, 20> virtual_mac{};
  // Register contents by (register id << 8 | local port), 32-bit words.
  std::map<uint32_t, std::vector<uint32_t>> registers;
  struct reg_access {
    uint16_t id;
    uint32_t method;
    std::vector<uint32_t> contents;
  };
  std::vector<reg_access> register_log;

  bool semaphores_free() const { return semaphore == 0 && icmd_semaphore == 0; }

 private:
  uint32_t address_ = 0, data_ = 0;
  bool read_config(uint32_t reg, uint32_t width, uint32_t* value);
  bool write_config(uint32_t reg, uint32_t width, uint32_t value);
  uint32_t read_space(uint32_t address);
  void write_space(uint32_t address, uint32_t value);
  void run_icmd();
  void access_register();
};

}  // namespace zuvo_test
