/*
 * Routes a driver's register operations into memory: the constructor fills a hardware record's
 * operation table with free functions, which find the fake again through the record's `regs`
 * pointer. Reads and writes pass through one value map and optional per-register hooks, and land
 * in one log in call order. The query methods only scan that log, so tests must clear it
 * themselves to look at a single phase.
 */
#include "tests/host/fake_ar9xxx_regs.h"

namespace zuvo_test {

namespace {

fake_ar9xxx_regs* owner_of(zuvo::ar9xxx_hw* hw) {
  return static_cast<fake_ar9xxx_regs*>(hw->regs);
}

uint32_t fake_read(zuvo::ar9xxx_hw* hw, uint32_t reg) {
  fake_ar9xxx_regs* f = owner_of(hw);
  // A register that was never set reads as 0, and the lookup creates its entry.
  uint32_t v = f->regs[reg];
  auto it = f->on_read.find(reg);
  // The hook's answer is returned and logged but not stored, so the next read starts from the
  // stored value again.
  if (it != f->on_read.end()) v = it->second(v);
  f->log.push_back({'r', reg, v});
  return v;
}

void fake_write(zuvo::ar9xxx_hw* hw, uint32_t value, uint32_t reg) {
  fake_ar9xxx_regs* f = owner_of(hw);
  f->log.push_back({'w', reg, value});
  // Stored before the hook runs, so a write hook can replace the value.
  f->regs[reg] = value;
  auto it = f->on_write.find(reg);
  if (it != f->on_write.end()) it->second(value);
}

uint32_t fake_rmw(zuvo::ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  // Clearing comes first, so a bit in both masks ends up set: 0x0f with set 0x01 and clr 0x0f
  // gives 0x01.
  uint32_t v = (fake_read(hw, reg) & ~clr) | set;
  fake_write(hw, v, reg);
  return v;
}

}  // namespace

fake_ar9xxx_regs::fake_ar9xxx_regs() : hw_(std::make_unique<zuvo::ar9xxx_hw>()) {
  zuvo::ar9xxx_hw* h = hw_.get();
  h->reg_ops = {fake_read, nullptr, fake_write, nullptr, nullptr, fake_rmw};
  h->regs = this;
  h->common.ah = h;
  h->common.ops = &h->reg_ops;
  h->common.keymax = 128;
  h->common.clockrate = 44;
}

fake_ar9xxx_regs::~fake_ar9xxx_regs() = default;

void fake_ar9xxx_regs::set_version(uint32_t mac_version, uint16_t mac_rev) {
  hw_->hw_version.mac_version = mac_version;
  hw_->hw_version.mac_rev = mac_rev;
}

std::vector<uint32_t> fake_ar9xxx_regs::writes_to(uint32_t reg) const {
  std::vector<uint32_t> out;
  for (const access& a : log)
    if (a.kind == 'w' && a.reg == reg) out.push_back(a.value);
  return out;
}

size_t fake_ar9xxx_regs::reads_of(uint32_t reg) const {
  size_t n = 0;
  for (const access& a : log) n += a.kind == 'r' && a.reg == reg;
  return n;
}

std::vector<uint32_t> fake_ar9xxx_regs::written_regs() const {
  std::vector<uint32_t> out;
  for (const access& a : log)
    if (a.kind == 'w') out.push_back(a.reg);
  return out;
}

}  // namespace zuvo_test
