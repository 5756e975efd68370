// A register-level vmxnet3 adapter.
#include "tests/host/fake_vmxnet3.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void set32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
bool gen(uint32_t counter) { return (counter & 32) == 0; }
}  // namespace

fake_vmxnet3::fake_vmxnet3(fake_pci_bus& pci, fake_bus& h) : hw(h) {
  fn = &pci.add(0, 0, 4, 0, 0x15ad, 0x07b0, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR0_ADDR));
  fn->set32(0x14, static_cast<uint32_t>(BAR1_ADDR));
  fn->bar_size[0] = 0x1000;
  fn->bar_size[1] = 0x1000;
  dma.offset = fn->map_offset;
  bar0.define(0x600);
  bar0.define(0x800);
  bar1.define(0x00, 1).on_write = [this](uint64_t v) { revision_select = static_cast<uint32_t>(v); };
  bar1.define(0x08, 1).on_write = [this](uint64_t v) { upt_select = static_cast<uint32_t>(v); };
  bar1.define(0x10);
  bar1.define(0x18);
  bar1.define(0x20).on_write = [this](uint64_t v) {
    bar1.value(0x20) = command(static_cast<uint32_t>(v));
  };
  bar1.define(0x28);
  bar1.define(0x30);
  bar1.define(0x40).on_write = [this](uint64_t v) {
    ecr_acked |= static_cast<uint32_t>(v);
    if (area()) set32(area() + 0x2B8, get32(area() + 0x2B8) & ~static_cast<uint32_t>(v));
  };
  hw.map_mmio(BAR0_ADDR, 0x1000, &bar0);
  hw.map_mmio(BAR1_ADDR, 0x1000, &bar1);
}

fake_vmxnet3::~fake_vmxnet3() {
  hw.unmap(&bar0);
  hw.unmap(&bar1);
  fn->bus = 0xfe;
}

uint8_t* fake_vmxnet3::area() const {
  if (!active) return nullptr;
  uint64_t a = bar1.has(0x10) ? (const_cast<fake_register_file&>(bar1).value(0x10) |
                                 const_cast<fake_register_file&>(bar1).value(0x18) << 32)
                              : 0;
  return dma.at(a);
}

uint32_t fake_vmxnet3::command(uint32_t code) {
  commands.push_back(code);
  switch (code) {
    case 0xCAFE0000: {
      if (refuse_activate) return 1;
      active = true;
      uint8_t* ds = area();
      if (get32(ds) != 0xBABEFEE1) {
        active = false;
        return 2;
      }
      tx_next = tx_comp = rx_next = rx_comp = 0;
      return 0;
    }
    case 0xCAFE0001: quiesces++; return 0;
    case 0xCAFE0002:
      resets++;
      active = false;
      // The device speaks revision 1 and UPT version 1 only.
      return revision_select == 1 && upt_select == 1 ? 0 : 0xffffffff;
    case 0xF00D0000: queue_status++; return 0;
    case 0xF00D0002: return link ? 1 : 0;
    case 0xF00D0003: return mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24;
    case 0xF00D0004: return mac[4] | mac[5] << 8;
  }
  ADD_FAILURE() << "unknown command " << std::hex << code;
  return 0xffffffff;
}

void fake_vmxnet3::process_tx() {
  uint8_t* b = block();
  ASSERT_NE(b, nullptr);
  uint32_t prod = static_cast<uint32_t>(bar0.value(0x600));
  while ((tx_next & 31) != prod) {
    uint8_t* d = b + 0x000 + 16 * (tx_next & 31);
    uint32_t w = get32(d + 8);
    ASSERT_EQ((w >> 14) & 1, gen(tx_next) ? 1u : 0u);
    ASSERT_EQ(get32(d + 12), 0x3000u);
    uint8_t* data = dma.at(get64(d));
    sent.emplace_back(data, data + (w & 0x3fff));
    tx_complete(tx_next & 31);
    tx_next++;
  }
}

void fake_vmxnet3::tx_complete(uint32_t index) {
  uint8_t* c = block() + 0x200 + 16 * (tx_comp & 31);
  memset(c, 0, 16);
  set32(c, index);
  set32(c + 12, gen(tx_comp) ? 0x80000000u : 0);
  tx_comp++;
}

int fake_vmxnet3::rx_posted() const {
  uint32_t prod = static_cast<uint32_t>(const_cast<fake_register_file&>(bar0).value(0x800));
  return static_cast<int>((prod - rx_next) & 31);
}

void fake_vmxnet3::rx_complete(uint32_t index, uint32_t len) {
  uint8_t* c = block() + 0x600 + 16 * (rx_comp & 31);
  memset(c, 0, 16);
  set32(c, index);
  set32(c + 8, len);
  set32(c + 12, gen(rx_comp) ? 0x80000000u : 0);
  rx_comp++;
}

bool fake_vmxnet3::deliver(const bytes& frame, int64_t len, int64_t index) {
  if (!rx_posted()) return false;
  uint8_t* d = block() + 0x400 + 16 * (rx_next & 31);
  uint32_t w = get32(d + 8);
  EXPECT_EQ(w >> 31, gen(rx_next) ? 1u : 0u);
  EXPECT_EQ(w & 0x3fff, 1522u);
  EXPECT_LE(frame.size(), 1522u);
  memcpy(dma.at(get64(d)), frame.data(), frame.size());
  rx_complete(index >= 0 ? static_cast<uint32_t>(index) : rx_next & 31,
              len >= 0 ? static_cast<uint32_t>(len) : static_cast<uint32_t>(frame.size()));
  rx_next++;
  return true;
}

void fake_vmxnet3::raise(uint32_t events) {
  set32(area() + 0x2B8, get32(area() + 0x2B8) | events);
}

}  // namespace zuvo_test
