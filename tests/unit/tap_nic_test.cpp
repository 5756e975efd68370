// NIC drivers carrying the whole stack's traffic against real servers
// through their fake devices' rings (tests/host/tap_nic_fixture.h): a DHCP
// lease from dnsmasq and a file from nginx. tests/netns/tap_http.sh nic
// runs them; run any other way they skip.
#include <gtest/gtest.h>

#include "tests/host/fake_intel.h"
#include "tests/host/fake_realtek.h"
#include "tests/host/fake_virtio.h"
#include "tests/host/fake_vmxnet3.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo_test;

namespace {

class PeerFakeNicIntelGig : public tap_nic_test<fake_intel_gig> {
 protected:
  fake_intel_gig& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicIntelGig, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

// The 8169 register model: descriptor rings, the station address in the ID
// registers.
class PeerFakeNicRealtek : public tap_nic_test<fake_realtek> {
 protected:
  fake_realtek& make_device() override { return make(fake_realtek::model::rtl8169); }
  bool wire_deliver(const bytes& f) override { return dev->deliver_ring(f); }
};

TEST_F(PeerFakeNicRealtek, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

class PeerFakeNicVirtio : public tap_nic_test<fake_virtio_net> {
 protected:
  fake_virtio_net& make_device() override { return make(fake_virtio_net::options{}); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicVirtio, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

class PeerFakeNicVmxnet3 : public tap_nic_test<fake_vmxnet3> {
 protected:
  fake_vmxnet3& make_device() override {
    fake_vmxnet3& d = make();
    d.tx_on_doorbell = true;
    return d;
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicVmxnet3, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
