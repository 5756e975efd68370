// The fixture of the ISA-family network drivers' tests (ISA, ISAPnP, EISA,
// MCA and the "3c509" identification port): a fake register bus, the fake
// adapter mapped first, then a fake ISA machine behind it (floating ports,
// EISA slot IDs, MCA POS bytes, Plug and Play cards), and the driver bound
// by its bus's root probe. Make the adapter with make(args...) as
// Fake(hw, args...), pick the bus with use(probe, remove) (for the ISA
// bus, isa_only("name") narrows its table to the driver's row), then
// probe(): the net device the wrapper registered is `netdev`.
// tap_nic_test<Fake, isa_nic_test<Fake>> carries a lease and a download.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "drivers/bus/isa.h"
#include "drivers/bus/legacy.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"
#include "tests/host/fake_isa.h"
#include "tests/host/host_timer.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

template <typename Fake>
class isa_nic_test : public ::testing::Test {
 protected:
  fake_bus hw;
  std::unique_ptr<Fake> dev;
  std::unique_ptr<fake_isa_machine> machine;
  zuvo::root_device root{};
  int (*bus_probe)(zuvo::root_device*) = nullptr;
  void (*bus_remove)(zuvo::root_device*) = nullptr;
  bool probed = false;
  zuvo::net_device* netdev = nullptr;  // the bound driver's, once probed
  zuvo::table_span<zuvo::isa_driver> saved_isa = zuvo::isa_drivers_table;
  zuvo::isa_driver* isa_row[1] = {};

  void SetUp() override {
    fake_time_reset();
    zuvo::net_device_reset_for_test();
    zuvo::legacy_nic_in_use = 0;
    list_init(&root.dev.children);
  }
  void TearDown() override {
    drop();
    zuvo::isa_drivers_table = saved_isa;
  }

  void use(int (*p)(zuvo::root_device*), void (*r)(zuvo::root_device*)) {
    bus_probe = p;
    bus_remove = r;
  }
  // The ISA bus with the named driver's row alone in its table.
  void isa_only(const char* name) {
    for (zuvo::isa_driver* d : saved_isa)
      if (std::strcmp(d->name, name) == 0) isa_row[0] = d;
    ASSERT_NE(isa_row[0], nullptr) << name;
    zuvo::isa_drivers_table = {isa_row, isa_row + 1};
    use(zuvo::isa_bus_probe, zuvo::isa_bus_remove);
  }

  // A new adapter (after dropping the one before), then the machine.
  template <typename... Args>
  Fake& make(Args&&... args) {
    drop();
    dev = std::make_unique<Fake>(hw, std::forward<Args>(args)...);
    machine = std::make_unique<fake_isa_machine>(hw);
    return *dev;
  }
  // The bus's root probe; its status. `netdev` is the registered device.
  int probe() {
    int rc = bus_probe(&root);
    probed = true;
    netdev = list_empty(&zuvo::net_devices)
                 ? nullptr
                 : list_entry(zuvo::net_devices.next, zuvo::net_device, list);
    return rc;
  }
  void open() { ASSERT_EQ(zuvo::net_device_open(netdev), 0); }
  void remove() {
    if (probed) bus_remove(&root);
    probed = false;
    netdev = nullptr;
  }
  void drop() {
    remove();
    zuvo::net_device_reset_for_test();
    zuvo::legacy_nic_in_use = 0;
    if (machine) hw.unmap(machine.get());  // the machine maps itself for good
    machine.reset();
    dev.reset();
  }
  int send(const bytes& f) {
    zuvo::io_buffer* iobuf = zuvo::io_buffer_alloc(f.size());
    std::memcpy(zuvo::io_buffer_put(iobuf, f.size()), f.data(), f.size());
    return zuvo::net_device_transmit(netdev, iobuf);
  }
  std::vector<bytes> received() {
    std::vector<bytes> out;
    while (zuvo::io_buffer* iobuf = zuvo::net_device_receive_dequeue(netdev)) {
      out.emplace_back(iobuf->data, iobuf->tail);
      zuvo::io_buffer_free(iobuf);
    }
    return out;
  }
  // Every port written since `from` in the bus log.
  std::vector<uint16_t> ports_written(size_t from = 0) const {
    std::vector<uint16_t> out;
    for (size_t i = from; i < hw.log.size(); i++)
      if (hw.log[i].kind == 'w' && hw.log[i].port) out.push_back(static_cast<uint16_t>(hw.log[i].addr));
    return out;
  }
};

}  // namespace zuvo_test
