// A register file behind the AR9xxx register operations, for tests of the
// driver's routines one at a time: stored values with per-register read
// hooks (status bits that settle or never do), a log of every access, and a
// hardware record wired to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo_test {

struct fake_ar9xxx_regs {
  struct access {
    char kind;  // 'r' or 'w'
    uint32_t reg;
    uint32_t value;
  };

  fake_ar9xxx_regs();
  ~fake_ar9xxx_regs();
  fake_ar9xxx_regs(const fake_ar9xxx_regs&) = delete;
  fake_ar9xxx_regs& operator=(const fake_ar9xxx_regs&) = delete;

  // The hardware record: register operations on this file, common block
  // pointing back at it, MAC version as given.
  zuvo::ar9xxx_hw* hw() { return hw_.get(); }
  void set_version(uint32_t mac_version, uint16_t mac_rev = 0);

  uint32_t& operator[](uint32_t reg) { return regs[reg]; }
  // Answers a read of `reg` instead of the stored value (which it may use).
  std::map<uint32_t, std::function<uint32_t(uint32_t stored)>> on_read;
  std::map<uint32_t, std::function<void(uint32_t value)>> on_write;

  std::map<uint32_t, uint32_t> regs;
  std::vector<access> log;

  // Values written to `reg`, in order.
  std::vector<uint32_t> writes_to(uint32_t reg) const;
  size_t reads_of(uint32_t reg) const;
  // Registers written, in order.
  std::vector<uint32_t> written_regs() const;

 private:
  std::unique_ptr<zuvo::ar9xxx_hw> hw_;
};

}  // namespace zuvo_test
