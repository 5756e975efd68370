// The backend of a Xen virtual network interface for host tests: it lists
// the device in XenStore, follows the frontend's state through a store
// watch (init-wait, connected when the rings, event channel and copy mode
// are announced, closed), maps the two ring pages through their grants and
// copies frames out of and into the frontend's granted slot pages.
#pragma once

#include <string>

#include "net/netdevice.h"
#include "tests/host/fake_hw.h"
#include "tests/host/fake_xen.h"

namespace zuvo_test {

class fake_netback {
 public:
  explicit fake_netback(fake_xen& xen, int vif = 0, uint16_t domid = 0);
  ~fake_netback();
  fake_netback(const fake_netback&) = delete;
  fake_netback& operator=(const fake_netback&) = delete;

  fake_xen& xen;
  uint16_t domid;
  std::string front;  // the frontend's directory (absolute)
  std::string back;   // the backend's directory
  int state() const;

  // Knobs.
  bool never_connect = false;  // stays in init-wait whatever the frontend says
  bool never_disconnect = false;  // stays connected, rings mapped, when told to close
  int16_t tx_status = 0;       // status of every transmit response
  size_t rx_fragment = 0;      // frames arrive in pieces of this size (0: whole)
  uint16_t rx_offset = 0;      // where in the page received data starts
  bool tx_hold = false;        // leaves transmit requests on the ring

  bool connected = false;
  int connects = 0;
  std::vector<bytes> sent;  // frames the frontend transmitted
  std::vector<std::pair<uint16_t, uint16_t>> tx_requests;  // offset and size of each request

  // Consumes every transmit request the frontend published.
  void process_tx();
  // Copies a frame into posted receive buffers; false when too few are posted.
  bool deliver(const bytes& frame);
  // Receive requests posted and not yet used.
  uint32_t rx_posted() const;

  // Takes the next posted receive request unanswered; its id.
  uint16_t take_rx_request();
  // Raw responses, for the frontend's handling of a misbehaving backend.
  void push_tx_response(uint16_t id, int16_t status);
  void push_rx_response(uint16_t id, uint16_t offset, uint16_t flags, int16_t status);
  // Publishes a response producer of the backend's choosing.
  void set_rsp_prod(bool tx, uint32_t value);

 private:
  uint8_t* tx_ring_ = nullptr;
  uint8_t* rx_ring_ = nullptr;
  uint32_t tx_ref_ = 0, rx_ref_ = 0, port_ = 0;
  int watch_ = 0;
  uint32_t tx_cons_ = 0, tx_prod_ = 0, rx_cons_ = 0, rx_prod_ = 0;
  void set_state(int s);
  void frontend_changed();
  bool connect();
  void disconnect();
  std::string read(const std::string& key) const;
  void fault(const std::string& what);
};

// The Xen guest of a PCI NIC test (pci_nic_test): the platform device
// with one "vif" backend; the bound net device is the netfront one below
// the platform device.
struct fake_xen_vif {
  fake_xen_vif(fake_pci_bus& pci, fake_bus&, const fake_xen::options& o = fake_xen::options{})
      : xen(pci, o), vif(xen), fn(xen.fn), sent(vif.sent) {}
  fake_xen xen;
  fake_netback vif;
  fake_pci_function* fn;
  std::vector<bytes>& sent;
  bool deliver(const bytes& f) { return vif.deliver(f); }
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);
};

}  // namespace zuvo_test
