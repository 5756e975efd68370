// The tests of a PCI driver run by the legacy NIC wrapper: pci_nic_test
// with frames from the station's own address, a direct call of the old
// driver's transmit (which the wrapper pads before, so short payloads only
// reach the driver this way) and a look at what the driver printed.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "drivers/bus/legacy.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"

namespace zuvo_test {

template <typename Fake>
class legacy_nic_test : public pci_nic_test<Fake> {
 protected:
  // frame(len, tag) sent from the net device's own address.
  bytes own_frame(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    std::memcpy(f.data() + 6, this->netdev->hw_addr, 6);
    return f;
  }
  // A broadcast of `len` payload bytes (1, 2, 3, then zeros) straight to
  // the driver's transmit.
  void legacy_transmit(size_t len, uint16_t type = 0x0800) {
    static const uint8_t dest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::vector<char> payload(len, 0);
    for (size_t i = 0; i < len && i < 3; i++) payload[i] = static_cast<char>(i + 1);
    zuvo::legacy_nic_record.nic_op->transmit(&zuvo::legacy_nic_record,
                                             reinterpret_cast<const char*>(dest), type,
                                             static_cast<unsigned int>(len), payload.data());
  }
  bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }
};

}  // namespace zuvo_test
