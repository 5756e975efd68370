// The NODNIC layer's adapter and Ethernet side: probe and removal of a
// NODNIC adapter, its ports as Ethernet net devices, and their open, close,
// transmit, poll and interrupt operations.
#include "drivers/infiniband_hca/kavrel_nodnic.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Turns each port of an adapter into an Ethernet net device and runs it from probe to removal.
// Probe builds the adapter record step by step, and its failure labels undo the finished steps in
// reverse. Opening a net device creates a queue pair and a completion queue on the port's
// ib_device; transmit then posts to that pair, and completions return through the handlers in
// eth_cq_operations. The OPEN and DRAINING bits in the port state make open and close repeatable
// and stop interrupt arming during shutdown. The adapter record must outlive its net devices,
// because they point into its port array.
constexpr uint32_t ETH_WQES = 64;
constexpr uint32_t PORT1_MTU = 1522;
// At 10 us each the waits add up to 5 seconds, not counting the time spent in polling itself.
constexpr uint32_t DRAIN_WAITS = 500000;  // of 10 us, for all queues together
constexpr uint32_t UAR_CQ_ARM = 0x20;
constexpr size_t UAR_LEN = 4096;

kavrel_nodnic_port* port_of(net_device* netdev) { return static_cast<kavrel_nodnic_port*>(netdev->priv); }
// Uses the back pointer that probe stores in the device record, so a port needs no link of its own
// to the adapter.
kavrel_nodnic* adapter_of(kavrel_nodnic_port* p) {
  return static_cast<kavrel_nodnic*>(p->port.device->adapter);
}

// --- Completions to the net device ---

void kavrel_nodnic_eth_complete_send(ib_device*, ib_queue_pair* qp, io_buffer* iobuf, int rc) {
  // The owner pointer is the net device that open stored on the queue pair right after creating
  // it.
  net_device_transmit_complete_error(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

// A missing source address marks a completion that cannot be delivered as a frame. The polling
// code passes a source only for good receives, so the error code has to be tested first or the
// real cause would be replaced by ZENOTTY.
void kavrel_nodnic_eth_complete_recv(ib_device*, ib_queue_pair* qp, ib_address_vector*,
                                     ib_address_vector* source, io_buffer* iobuf, int rc) {
  auto* netdev = static_cast<net_device*>(qp->owner_priv);
  if (rc)
    net_device_receive_error(netdev, iobuf, rc);
  else if (!source)
    net_device_receive_error(netdev, iobuf, kavrel_nodnic_error(ZENOTTY));
  else
    net_device_receive(netdev, iobuf);
}

constinit const ib_completion_queue_operations eth_cq_operations = {
    kavrel_nodnic_eth_complete_send, kavrel_nodnic_eth_complete_recv};
constinit const ib_queue_pair_operations eth_qp_operations = {io_buffer_alloc};

// --- Net device operations ---

void move_work_queue(ib_work_queue* wq, ib_completion_queue* cq) {
  // The list link and the cq pointer must change together: polling finds a work queue by walking
  // the completion queue's list, while the pointer leads the other way.
  list_del(&wq->list);
  wq->cq = cq;
  list_insert_before(&wq->list, &cq->work_queues);
}

int kavrel_nodnic_eth_open(net_device* netdev) {
  static const char name[] = "kavrel_nodnic_eth_open";
  kavrel_nodnic_port* p = port_of(netdev);
  // A second open of an open port succeeds without touching the hardware.
  if (p->port.state & NODNIC_PORT_OPEN) return 0;
  // The flag is set before any resource exists, so each failure path below has to clear it again.
  p->port.state |= NODNIC_PORT_OPEN;
  kavrel_nodnic* a = adapter_of(p);
  int rc;
  uint64_t cq_size = 0;
  uint32_t qpn = 0, state = 0;
  // The queue pair is created before the completion queue size is queried, so its two work queues
  // need a list to hang on meanwhile. This zeroed record with an initialised list head serves only
  // for that and is never given to the adapter.
  auto* standby = static_cast<ib_completion_queue*>(heap_zalloc(sizeof(ib_completion_queue)));
  if (!standby) {
    p->port.state &= static_cast<uint8_t>(~NODNIC_PORT_OPEN);
    return -1;
  }
  list_init(&standby->work_queues);
  if ((rc = ib_create_qp(p->ibdev, IB_QPT_ETH, ETH_WQES, standby, ETH_WQES, standby,
                         &eth_qp_operations, netdev->name, &p->eth_qp)))
    goto fail_standby;
  p->eth_qp->owner_priv = netdev;
  if ((rc = nodnic_port_get_cq_size(&p->port, &cq_size))) {
    nodnic_report(name, "nodnic_port_get_cq_size failed (Status = %d)\n", rc);
    goto fail_qp;
  }
  if ((rc = ib_create_cq(p->ibdev, static_cast<uint32_t>(cq_size), &eth_cq_operations, &p->eth_cq)))
    goto fail_qp;
  // From here completions can be matched, since the poller searches only the work queues listed on
  // the completion queue it polls.
  move_work_queue(&p->eth_qp->send, p->eth_cq);
  move_work_queue(&p->eth_qp->recv, p->eth_cq);
  // The arming sequence starts afresh with each new completion queue.
  p->arm_sn = 0;
  if ((rc = nodnic_port_allocate_eq(&p->port, a->device.log_eq_size))) {
    nodnic_report(name, "nodnic_port_allocate_eq failed (Status = %d)\n", rc);
    goto fail_cq;
  }
  if ((rc = nodnic_port_init(&p->port))) {
    nodnic_report(name, "nodnic_port_init failed (Status = %d)\n", rc);
    goto fail_eq;
  }
  if ((rc = nodnic_port_get_qpn(&p->port, &kavrel_nodnic_qp_of(p->eth_qp)->send, &qpn))) {
    nodnic_report(name, "nodnic_port_get_qpn failed (Status = %d)\n", rc);
    goto fail_network;
  }
  // The number is read from the send part of the pair, and only after the port has been
  // initialised.
  p->eth_qp->qpn = qpn;
  // Receive buffers are posted before DMA is enabled, so entries are waiting when the first frame
  // arrives. Posting a receive does not check dma_enabled, whereas posting a send does.
  ib_refill_receive_ring(p->ibdev, p->eth_qp);
  if ((rc = nodnic_port_enable_dma(&p->port))) {
    nodnic_report(name, "nodnic_port_enable_dma failed (Status = %d)\n", rc);
    goto fail_network;
  }
  if (a->device.promisc_supported && (rc = nodnic_port_set_promisc(&p->port, 1))) {
    nodnic_report(name, "nodnic_port_set_promisc failed (Status = %d)\n", rc);
    goto fail_dma;
  }
  if ((rc = nodnic_port_get_state(&p->port, &state))) {
    nodnic_report(name, "nodnic_port_get_state failed (Status = %d)\n", rc);
    goto fail_dma;
  }
  // Reports the link as it stands now. If it is still down, kavrel_nodnic_poll_eq reports the
  // later change to up.
  p->type->state_change(a, p, state == NODNIC_PORT_STATE_UP);
  // Both work queues have moved to the real completion queue, so nothing points at the stand-by
  // record any more.
  heap_free(standby);
  return 0;

// The labels fall through, each undoing one step, in the reverse of the order above. A jump must
// land on the label of the last step that succeeded.
fail_dma:
  nodnic_port_disable_dma(&p->port);
fail_network:
  nodnic_port_close(&p->port);
fail_eq:
  nodnic_port_free_eq(&p->port);
fail_cq:
  // The queue pair's work queues go back to the stand-by record with it.
  move_work_queue(&p->eth_qp->send, standby);
  move_work_queue(&p->eth_qp->recv, standby);
  ib_destroy_cq(p->ibdev, p->eth_cq);
  p->eth_cq = nullptr;
fail_qp:
  ib_destroy_qp(p->ibdev, p->eth_qp);
  p->eth_qp = nullptr;
fail_standby:
  heap_free(standby);
  p->port.state &= static_cast<uint8_t>(~NODNIC_PORT_OPEN);
  return rc;
}

// Only send queues count. Receive buffers stay posted while the port is open, so waiting for them
// to drain would never end on an idle link.
bool sends_outstanding(ib_completion_queue* cq) {
  list_for_each_entry(wq, &cq->work_queues, ib_work_queue, list) {
    if (wq->is_send && wq->fill) return true;
  }
  return false;
}

void kavrel_nodnic_eth_close(net_device* netdev) {
  kavrel_nodnic_port* p = port_of(netdev);
  if (!(p->port.state & NODNIC_PORT_OPEN)) return;
  kavrel_nodnic* a = adapter_of(p);
  if (a->device.promisc_supported) nodnic_port_set_promisc(&p->port, 0);
  // While this bit is set, new sends fail with ZENETDOWN and the completion queue is not armed, so
  // the number of outstanding sends can only fall.
  p->port.state |= NODNIC_PORT_DRAINING;
  uint32_t budget = DRAIN_WAITS;
  list_for_each_entry(cq, &p->ibdev->cqs, ib_completion_queue, list) {
    // Polling hands finished sends back to the net device. The budget is shared by all completion
    // queues, so a stuck send delays close only until it runs out; teardown then goes on, and
    // destroying the queue pair unmaps what is left.
    while (budget && sends_outstanding(cq)) {
      ib_poll_cq(p->ibdev, cq);
      udelay(10);
      budget--;
    }
  }
  // DMA stops before any ring is destroyed, since the adapter could otherwise still write to
  // memory being freed.
  nodnic_port_disable_dma(&p->port);
  p->port.state &= static_cast<uint8_t>(~(NODNIC_PORT_DRAINING | NODNIC_PORT_OPEN));
  p->type->state_change(a, p, 0);
  nodnic_port_close(&p->port);
  // The queue pair goes first because its work queues are linked on the completion queue's list.
  ib_destroy_qp(p->ibdev, p->eth_qp);
  p->eth_qp = nullptr;
  ib_destroy_cq(p->ibdev, p->eth_cq);
  p->eth_cq = nullptr;
  nodnic_port_free_eq(&p->port);
}

int kavrel_nodnic_eth_transmit(net_device* netdev, io_buffer* iobuf) {
  kavrel_nodnic_port* p = port_of(netdev);
  return ib_post_send(p->ibdev, p->eth_qp, nullptr, iobuf);
}

void kavrel_nodnic_eth_poll(net_device* netdev) { ib_poll_event_queue(port_of(netdev)->ibdev); }

// The interrupt slot is the adapter driver's, set at probe.
constinit net_device_operations eth_operations = {
    kavrel_nodnic_eth_open, kavrel_nodnic_eth_close, kavrel_nodnic_eth_transmit,
    kavrel_nodnic_eth_poll, nullptr};

// --- Ethernet port type ---

int kavrel_nodnic_register_netdev(kavrel_nodnic* a, kavrel_nodnic_port* p) {
  static const char name[] = "kavrel_nodnic_register_netdev";
  net_device* netdev = ethernet_device_alloc(0);
  if (!netdev) return -1;
  netdev->op = &eth_operations;
  netdev->priv = p;
  netdev->dev = &a->pci->dev;
  netdev->dma = &a->pci->dma;
  // Frames beyond the posted receive entries are dropped.
  netdev->rx_frames_held = ETH_WQES;
  // The address comes as two registers: the upper 16 bits in high, the lower 32 in low.
  uint32_t high = 0, low = 0;
  mlx_status st = nodnic_port_query(&p->port, NODNIC_PORT_MAC_HIGH, &high);
  if (st) {
    nodnic_report(name, "failed to query mac high (Status = %d)\n", st);
    net_device_release(netdev);
    return st;
  }
  if ((st = nodnic_port_query(&p->port, NODNIC_PORT_MAC_LOW, &low))) {
    nodnic_report(name, "failed to query mac low (Status = %d)\n", st);
    net_device_release(netdev);
    return st;
  }
  // With high 0x0211 and low 0x22334455 the bytes become 02:11:22:33:44:55. Only the low half of
  // high is used.
  store_be16(netdev->hw_addr, static_cast<uint16_t>(high));
  store_be32(netdev->hw_addr + 2, low);
  int rc = net_device_register(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  // Set only after registration has succeeded, so release_ports never unregisters a device that
  // was not registered. On the failures above the net device is released here instead.
  p->netdev = netdev;
  return 0;
}

// A link error of 0 means no error, which marks the link as up.
void kavrel_nodnic_state_change_netdev(kavrel_nodnic*, kavrel_nodnic_port* p, int link_up) {
  if (link_up)
    net_device_link_error(p->netdev, 0);
  else
    net_device_link_down(p->netdev);
}

void kavrel_nodnic_unregister_netdev(kavrel_nodnic*, kavrel_nodnic_port* p) {
  if (!p->netdev) return;
  net_device_unregister(p->netdev);
  net_device_release(p->netdev);
  p->netdev = nullptr;
}

constinit const kavrel_nodnic_port_type ethernet_port_type = {
    kavrel_nodnic_register_netdev, kavrel_nodnic_state_change_netdev,
    kavrel_nodnic_unregister_netdev};

// Port 0 is bit value 1 and port 1 is bit value 2, so an adapter with both has mask 3. Using i + 1
// as a bit works for these two ports only; a third would give 3 and overlap both.
bool present(const kavrel_nodnic* a, unsigned int i) { return a->port_mask & (i + 1); }

// Copes with a half-finished probe, as the record starts zeroed and each pointer is tested first.
// The net device goes before the ib_device because its operations use that ib_device.
void release_ports(kavrel_nodnic* a) {
  for (int i = 1; i >= 0; i--) {
    kavrel_nodnic_port* p = &a->ports[i];
    if (p->type && p->netdev) p->type->unregister_dev(a, p);
    if (p->ibdev) ib_device_put(p->ibdev);
    p->ibdev = nullptr;
  }
}

}  // namespace

// On success the caller owns the record and holds the gateway semaphore until free_mlx_utils. Any
// failure after the argument check, not just lack of memory, is returned as MLX_OUT_OF_RESOURCES
// with the output pointer set to null.
mlx_status init_mlx_utils(mlx_utils** utils, pci_device* pci) {
  if (!utils) return MLX_INVALID_PARAMETER;
  auto* u = static_cast<mlx_utils*>(heap_zalloc(sizeof(mlx_utils)));
  if (u && mlx_utils_init(u, pci) == MLX_SUCCESS) {
    if (mlx_gateway_init(u) == MLX_SUCCESS) {
      *utils = u;
      return MLX_SUCCESS;
    }
    mlx_utils_teardown(u);
  }
  heap_free(u);
  *utils = nullptr;
  return MLX_OUT_OF_RESOURCES;
}

// Releases the gateway while configuration access still works, then tears the record down. The
// pointer is nulled, so a repeated call does nothing.
void free_mlx_utils(mlx_utils** utils) {
  if (!utils || !*utils) return;
  mlx_gateway_release(*utils);
  mlx_utils_teardown(*utils);
  heap_free(*utils);
  *utils = nullptr;
}

int kavrel_nodnic_is_supported(pci_device* pci) {
  mlx_utils u = {};
  if (mlx_utils_init(&u, pci) || mlx_gateway_init(&u)) return 0;
  uint32_t status = 0;
  mlx_status st = mlx_gateway_read(&u, MLX_SPACE_NODNIC, NODNIC_STATUS, &status);
  // The semaphore is given back before returning, since a later probe has to take it for itself.
  mlx_gateway_release(&u);
  mlx_utils_teardown(&u);
  return st == MLX_SUCCESS && (status & NODNIC_STATUS_SUPPORTED) ? 1 : 0;
}

void kavrel_nodnic_eth_irq(net_device* netdev, int enable) {
  kavrel_nodnic_port* p = port_of(netdev);
  kavrel_nodnic* a = adapter_of(p);
  // Turning interrupts off acts on the whole device, while turning them on arms just this port's
  // completion queue.
  if (!enable) {
    nodnic_device_interrupt_off(&a->device);
    return;
  }
  if (!(p->port.state & NODNIC_PORT_OPEN) || (p->port.state & NODNIC_PORT_DRAINING) || !p->eth_cq)
    return;
  // The consumer index is cut to 24 bits, leaving the upper bits of the arm word free for the
  // sequence number.
  uint32_t ci = static_cast<uint32_t>(p->eth_cq->next_idx & 0xffffff);
  // Without doorbell records the queue is armed through a port register and no sequence number is
  // needed.
  if (!a->device.cq_dbr) {
    nodnic_port_set(&p->port, NODNIC_PORT_ARM_CQ, ci);
    return;
  }
  // Two bits of the sequence number land in bits 28 and 29. With arm_sn 5 and index 0x12,
  // 0x50000000 is masked to 0x10000000 and the word is 0x10000012.
  uint32_t value = ((static_cast<uint32_t>(p->arm_sn) << 28) & 0x30000000) | ci;
  p->arm_sn++;
  uint32_t cqn = static_cast<uint32_t>(p->eth_cq->cqn);
  wmb();
  if (a->device.uar_map) {
    // The two words are laid out big-endian in memory and loaded as one little-endian value, so
    // that a single 64-bit write puts the bytes on the bus in that same order.
    uint8_t b[8];
    store_be32(b, value);
    store_be32(b + 4, cqn);
    writeq(load_le64(b), static_cast<uint8_t*>(a->device.uar_map) + UAR_CQ_ARM);
  }
  if (p->port.cq_dbr && p->port.cq_dbr->record) {
    store_be32(p->port.cq_dbr->record, cqn);
    store_be32(p->port.cq_dbr->record + 4, value);
  }
}

int kavrel_nodnic_probe(pci_device* pci, const kavrel_nodnic_callbacks* callbacks) {
  static const char name[] = "kavrel_nodnic_probe";
  if (!pci || !callbacks) return kavrel_nodnic_error(ZEINVAL);
  auto* a = static_cast<kavrel_nodnic*>(heap_zalloc(sizeof(kavrel_nodnic)));
  if (!a) return -1;
  a->pci = pci;
  // adapter_of depends on this back pointer, so it is set before any port can be used.
  a->device.adapter = a;
  pci_set_drvdata(pci, a);
  a->callbacks = callbacks;
  int rc;
  nodnic_device* d = &a->device;
  if ((rc = init_mlx_utils(&d->utils, pci))) {
    nodnic_report(name, "init_mlx_utils failed (Status = %d)\n", rc);
    goto fail_record;
  }
  if ((rc = nodnic_device_init(d))) {
    nodnic_report(name, "nodnic_device_init failed (Status = %d)\n", rc);
    goto fail_utils;
  }
  if ((rc = nodnic_device_get_cap(d))) {
    nodnic_report(name, "nodnic_device_get_cap failed (Status = %d)\n", rc);
    goto fail_device;
  }
  mlx_set_port_mtu(d->utils, 1, PORT1_MTU);
  // The limit of 2 matches the size of the ports array, whatever count the device reports.
  for (unsigned int i = 0; i < d->port_count && i < 2; i++) a->port_mask |= static_cast<uint16_t>(i + 1);
  if (!a->port_mask) {
    rc = kavrel_nodnic_error(ZENETUNREACH);
    nodnic_report(name, "kavrel_nodnic_set_port_masking failed (Status = %d)\n", rc);
    goto fail_device;
  }
  for (unsigned int i = 0; i < 2; i++) {
    if (!present(a, i)) continue;
    ib_device* ibdev = ib_device_alloc(0);
    if (!ibdev) {
      rc = kavrel_nodnic_error(ZENOMEM);
      nodnic_report(name, "kavrel_nodnic_allocate_infiniband_devices failed (Status = %d)\n", rc);
      goto fail_ports;
    }
    ibdev->op = &kavrel_nodnic_ib_operations;
    ibdev->dev = &pci->dev;
    // Port numbers start at 1 here; kavrel_nodnic_port_of subtracts 1 to get back to the array
    // index.
    ibdev->port = i + 1;
    ibdev->ports = d->port_count;
    ibdev->drv_priv = a;
    a->ports[i].ibdev = ibdev;
  }
  for (unsigned int i = 0; i < 2; i++)
    if (present(a, i)) nodnic_port_thin_init(d, &a->ports[i].port, static_cast<uint8_t>(i));
  // The mapped doorbell page is optional. If its offset cannot be read, probe carries on with a
  // null uar_map and interrupt arming skips the register write.
  if (d->uar_send_db && nodnic_port_read_uar_offset(&a->ports[0].port) == MLX_SUCCESS) {
    d->uar_address = pci_bar_start(pci, PCI_BASE_ADDRESS_0) + d->uar_offset;
    d->uar_map = pci_map_memory(pci, d->uar_address, UAR_LEN);
  }
  for (unsigned int i = 0; i < 2; i++) {
    if (!present(a, i)) continue;
    uint32_t type = 0;
    if ((rc = nodnic_port_get_type(&a->ports[i].port, &type))) {
      nodnic_report("kavrel_nodnic_set_ports_type", "nodnic_port_get_type failed (Status = %d)\n", rc);
      goto fail_ports;
    }
    // One port that is not Ethernet fails the whole probe, before any net device has been
    // registered.
    if (type != NODNIC_LINK_ETHERNET) {
      rc = MLX_UNSUPPORTED;
      goto fail_ports;
    }
    a->ports[i].type = &ethernet_port_type;
  }
  for (unsigned int i = 0; i < 2; i++) {
    if (!present(a, i)) continue;
    if ((rc = a->ports[i].type->register_dev(a, &a->ports[i]))) {
      nodnic_report("kavrel_nodnic_ports_register_dev", "port register_dev failed (Status = %d)\n", rc);
      nodnic_report(name, "kavrel_nodnic_ports_register_dev failed (Status = %d)\n", rc);
      goto fail_ports;
    }
  }
  for (unsigned int i = 0; i < 2; i++) {
    if (!present(a, i)) continue;
    uint8_t mac[MLX_VIRTUAL_MAC_SIZE] = {};
    mlx_query_virtual_mac(d->utils, mac);
  }
  eth_operations.irq = callbacks->irq;
  return 0;

// Ports that did register are unregistered here too, so a failure on the second port also takes
// down the first.
fail_ports:
  release_ports(a);
  d->uar_map = nullptr;
fail_device:
  nodnic_device_teardown(d);
fail_utils:
  free_mlx_utils(&d->utils);
fail_record:
  pci_set_drvdata(pci, nullptr);
  heap_free(a);
  return rc;
}

void kavrel_nodnic_remove(pci_device* pci) {
  auto* a = static_cast<kavrel_nodnic*>(pci_get_drvdata(pci));
  // The driver data is null after a failed probe or an earlier removal, and then there is nothing
  // to undo.
  if (!a) return;
  a->device.uar_map = nullptr;
  // The ports go first, while the device and its configuration access still work, because closing
  // a port issues device commands.
  release_ports(a);
  nodnic_device_teardown(&a->device);
  free_mlx_utils(&a->device.utils);
  pci_set_drvdata(pci, nullptr);
  heap_free(a);
}

}  // namespace zuvo
