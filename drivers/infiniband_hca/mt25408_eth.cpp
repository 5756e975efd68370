// MT25408 Ethernet port mode: an Ethernet-capable port as an ordinary
// net device, its frames carried by one completion queue and one Ethernet
// queue pair on the port's unregistered ib_device, its options in the
// adapter's VPD.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "drivers/infiniband_hca/mt25408.h"
#include "net/vlan.h"

namespace zuvo {

namespace {

// Both work queues share one completion queue; 16 sends and 8 receives give at most 24 outstanding
// entries, which fit in its 32.
constexpr uint32_t ETH_NUM_CQES = 32;
constexpr uint32_t ETH_NUM_SEND_WQES = 16;
constexpr uint32_t ETH_NUM_RECV_WQES = 8;
constexpr uint32_t SET_PORT_ETH = 1;
constexpr uint32_t SET_PORT_RQP_TABLE = 0x100;

mt25408_port* port_of(net_device* netdev) { return static_cast<mt25408_port*>(netdev->priv); }
mt25408_hca* hca_of(mt25408_port* port) { return mt25408_of(port->ibdev); }

// Relies on owner_priv, which mt25408_eth_open sets before any buffer is posted.
void eth_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  net_device_transmit_complete_error(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

void eth_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*, ib_address_vector* source,
                       io_buffer* iobuf, int rc) {
  auto* netdev = static_cast<net_device*>(qp->owner_priv);
  // Frames without an address vector or a VLAN mark are delivered with tag 0.
  unsigned int tag = source && source->vlan_present ? source->vlan : 0;
  if (rc == 0)
    vlan_offload_receive(netdev, tag, iobuf);
  else
    vlan_offload_receive_error(netdev, tag, iobuf, rc);
}

const ib_completion_queue_operations eth_cq_operations = {eth_complete_send, eth_complete_recv};
const ib_queue_pair_operations eth_qp_operations = {io_buffer_alloc};

// The descriptor length is 1024, so block must always be a full mailbox in size.
int set_port(mt25408_hca* hca, const uint8_t* block, uint32_t in_mod) {
  return mt25408_command(hca, mt25408_desc(MT25408_SET_PORT, MT25408_IN_MBOX, 1024, 0),
                         SET_PORT_ETH, block, in_mod, nullptr);
}

// Needs port->eth_qp to exist, since its number goes into the second block. The port is started
// last, after both blocks have been accepted.
int configure_port(mt25408_hca* hca, mt25408_port* port) {
  uint32_t n = port->ibdev->port;
  uint8_t block[1024] = {};
  store_be32(block, 0x00000007);
  store_be32(block + 0x04, 0x00000612);
  store_be32(block + 0x08, 0x00080000);
  store_be32(block + 0x0c, 0x00080000);
  int rc = set_port(hca, block, n);
  if (rc) return rc;
  uint32_t qpn = static_cast<uint32_t>(port->eth_qp->qpn);
  // The buffer is reused, so words of the first block, such as the one at 0x04, must not leak into
  // the second.
  memset(block, 0, sizeof(block));
  store_be32(block, qpn);
  store_be32(block + 0x08, 0x00000080);
  store_be32(block + 0x0c, 0x007e007f);
  store_be32(block + 0x14, qpn | 0x80000000u);
  store_be32(block + 0x18, qpn | 0x80000000u);
  // The port number stays in the low bits and the table selector is added above it: port 1 gives
  // 0x101.
  if ((rc = set_port(hca, block, n | SET_PORT_RQP_TABLE))) return rc;
  return mt25408_simple_command(hca, MT25408_INIT_PORT, 0, n);
}

// Builds the data path from the adapter upwards. The labels fall through and undo in reverse order
// exactly what had succeeded.
int mt25408_eth_open(net_device* netdev) {
  mt25408_port* port = port_of(netdev);
  mt25408_hca* hca = hca_of(port);
  ib_device* ibdev = port->ibdev;
  int rc = mt25408_open(hca);
  if (rc) return rc;
  if ((rc = ib_create_cq(ibdev, ETH_NUM_CQES, &eth_cq_operations, &port->eth_cq))) goto fail_open;
  if ((rc = ib_create_qp(ibdev, IB_QPT_ETH, ETH_NUM_SEND_WQES, port->eth_cq, ETH_NUM_RECV_WQES,
                         port->eth_cq, &eth_qp_operations, netdev->name, &port->eth_qp)))
    goto fail_cq;
  port->eth_qp->owner_priv = netdev;
  if ((rc = ib_modify_qp(ibdev, port->eth_qp))) goto fail_qp;
  // Receive buffers are posted before the port is started, so the first frames find entries
  // waiting.
  ib_refill_receive_ring(ibdev, port->eth_qp);
  // Starting the port is the last step inside, so a failure here leaves no started port and the
  // unwinding needs no CLOSE_PORT.
  if ((rc = configure_port(hca, port))) goto fail_qp;
  return 0;

fail_qp:
  ib_destroy_qp(ibdev, port->eth_qp);
  port->eth_qp = nullptr;
fail_cq:
  ib_destroy_cq(ibdev, port->eth_cq);
  port->eth_cq = nullptr;
fail_open:
  mt25408_close(hca);
  return rc;
}

// Reverses the open. The port is closed first, to stop traffic before its queues go, and the queue
// pair goes before the completion queue it refers to. A failed CLOSE_PORT does not stop the
// teardown.
void mt25408_eth_close(net_device* netdev) {
  mt25408_port* port = port_of(netdev);
  mt25408_hca* hca = hca_of(port);
  mt25408_simple_command(hca, MT25408_CLOSE_PORT, 0, port->ibdev->port);
  ib_destroy_qp(port->ibdev, port->eth_qp);
  ib_destroy_cq(port->ibdev, port->eth_cq);
  port->eth_qp = nullptr;
  port->eth_cq = nullptr;
  mt25408_close(hca);
}

// No address vector is passed, as an Ethernet frame carries its own addresses. A posted buffer is
// handed back later through eth_complete_send.
int mt25408_eth_transmit(net_device* netdev, io_buffer* iobuf) {
  mt25408_port* port = port_of(netdev);
  return ib_post_send(port->ibdev, port->eth_qp, nullptr, iobuf);
}

void mt25408_eth_poll(net_device* netdev) { ib_poll_event_queue(port_of(netdev)->ibdev); }

int mt25408_register_netdev(mt25408_hca*, mt25408_port* port) {
  // The MAC address must be in place before registration makes the device visible.
  memcpy(port->netdev->hw_addr, port->eth_mac, 6);
  // Frames beyond the posted receive entries are dropped.
  port->netdev->rx_frames_held = ETH_NUM_RECV_WQES;
  int rc = net_device_register(port->netdev);
  if (rc) return rc;
  // The stored options hang below the net device's settings block, so the device is registered
  // first, and is taken back if this step fails.
  if ((rc = nvo_register(&port->nvo, &port->netdev->settings.block))) {
    net_device_unregister(port->netdev);
    return rc;
  }
  return 0;
}

// An error code of 0 reports the link as up.
void mt25408_state_change_netdev(mt25408_hca*, mt25408_port* port, int link_up) {
  if (link_up)
    net_device_link_error(port->netdev, 0);
  else
    net_device_link_down(port->netdev);
}

void mt25408_unregister_netdev(mt25408_hca*, mt25408_port* port) {
  // The options go first because their parent block belongs to the net device.
  nvo_unregister(&port->nvo);
  net_device_unregister(port->netdev);
}

}  // namespace

constinit const net_device_operations mt25408_eth_operations = {
    mt25408_eth_open, mt25408_eth_close, mt25408_eth_transmit, mt25408_eth_poll, nullptr};

// The initialisers are positional and must follow the member order of mt25408_port_type: register,
// state change, unregister.
constinit const mt25408_port_type mt25408_eth_port_type = {
    mt25408_register_netdev, mt25408_state_change_netdev, mt25408_unregister_netdev};

}  // namespace zuvo
