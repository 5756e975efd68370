// A PCI NIC driver under test carrying the whole stack's traffic against
// real servers: the driver bound to its fake device (pci_nic_test), the
// fake's wire joined to a tap, the stack on a clock that follows the host's.
// tests/netns/tap_http.sh (scenario "nic") builds the namespace with
// dnsmasq (DHCP) and nginx serving www/nic.bin at 10.79.0.1, and runs every
// test suite whose name starts with PeerFakeNic inside, with
// ZUVO_TAP_IFNAME and ZUVO_PEER_DIR set; run any other way they skip.
//
// A family's proof is one suite in its own test file:
//     class PeerFakeNicFamily : public tap_nic_test<fake_family> {
//       fake_family& make_device() override { return make(/* model */); }
//       bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
//     };
//     TEST_F(PeerFakeNicFamily, LeaseAndDownload) { lease_and_download(); }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/host/pci_nic_fixture.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/ticker.h"

namespace zuvo_test {

// The parts that do not depend on the fake (tests/host/tap_nic_fixture.cpp).
struct tap_nic_peer {
  const char* ifname = std::getenv("ZUVO_TAP_IFNAME");
  const char* dir = std::getenv("ZUVO_PEER_DIR");
  bool present() const { return ifname && dir; }
  // Real clock, random bits for TCP.
  void start();
  // What the stack left behind: pooled connections, images, routes, processes.
  void finish();
  std::string file(const std::string& name) const;
  // DHCP on the net device, then an HTTP download of www/nic.bin compared
  // byte for byte; every frame of it crossed the driver and its fake.
  void lease_and_download(zuvo::net_device* netdev, const tap_wire& wire);
};

// Base is the bus fixture: pci_nic_test, or isa_nic_test for the ISA family.
template <typename Fake, typename Base = pci_nic_test<Fake>>
class tap_nic_test : public Base {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;

  // The device (through make()) and its taking of a frame from the wire.
  virtual Fake& make_device() = 0;
  virtual bool wire_deliver(const bytes& f) = 0;

  void SetUp() override {
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    Base::SetUp();
    peer.start();
    Fake& d = make_device();
    this->hw.logging = false;  // a whole transfer's register accesses
    ASSERT_EQ(this->probe(), 0);
    wire = std::make_unique<tap_wire>(
        peer.ifname, &d.sent, [this](const bytes& f) { return wire_deliver(f); },
        this->netdev->ll_addr);
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    pump = std::make_unique<ticker>([this] { wire->pump(); });
  }
  void TearDown() override {
    if (!wire) return;
    pump.reset();
    peer.finish();
    Base::TearDown();  // the device dropped, and the bus fixture's tables restored
    wire.reset();
    zuvo::process_reset_for_test();
    fake_time_reset();
  }
  void lease_and_download() {
    this->open();
    peer.lease_and_download(this->netdev, *wire);
  }
};

}  // namespace zuvo_test
