// The NODNIC network driver layer: each Ethernet port of a NODNIC adapter
// becomes an Ethernet net device whose data path runs through the
// Infiniband core's queue machinery on an unregistered per-port ib_device.
// The adapter's completion-entry and send-entry formats and its doorbell
// register come from a callbacks record of the PCI driver.
#pragma once

#include "drivers/infiniband_hca/nodnic.h"
#include "infiniband/ib_device.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t KAVREL_NODNIC_MODULE = 0x7e;
int32_t kavrel_nodnic_error(uint32_t base);

// One completion entry, decoded.
struct nodnic_cqe_data {
  uint8_t owner;
  uint32_t qpn;
  uint32_t is_send;
  uint32_t is_error;
  uint32_t syndrome;
  uint32_t vendor_syndrome;
  uint32_t wqe_counter;
  uint32_t byte_count;
};

using nodnic_build_send_entry = mlx_status (*)(ib_device* ibdev, ib_queue_pair* qp,
                                               ib_address_vector* av, io_buffer* iobuf,
                                               uint8_t* entry, uint32_t producer_index);

struct kavrel_nodnic_callbacks {
  mlx_status (*cqe_fill)(const uint8_t* entry, nodnic_cqe_data* out);
  mlx_status (*cqe_init_owner)(uint8_t* ring, uint32_t count);
  uint32_t (*cqe_size)();
  nodnic_build_send_entry build_send_entry[5];  // by queue-pair type
  void (*irq)(net_device* netdev, int enable);
  mlx_status (*send_doorbell)(ib_device* ibdev, const uint8_t* entry);  // optional
};

struct kavrel_nodnic;
struct kavrel_nodnic_port;

struct kavrel_nodnic_port_type {
  int (*register_dev)(kavrel_nodnic* adapter, kavrel_nodnic_port* port);
  void (*state_change)(kavrel_nodnic* adapter, kavrel_nodnic_port* port, int link_up);
  void (*unregister_dev)(kavrel_nodnic* adapter, kavrel_nodnic_port* port);
};

struct kavrel_nodnic_port {
  ib_device* ibdev;
  net_device* netdev;
  nodnic_port port;
  const kavrel_nodnic_port_type* type;
  ib_completion_queue* eth_cq;
  ib_queue_pair* eth_qp;
  uint8_t arm_sn;
};

struct kavrel_nodnic {
  pci_device* pci;
  const kavrel_nodnic_callbacks* callbacks;
  nodnic_device device;
  kavrel_nodnic_port ports[2];
  uint16_t port_mask;
};

// Queue wrappers (driver data of the ib records).
struct kavrel_nodnic_cq {
  nodnic_cq* cq;
};
struct kavrel_nodnic_qp {
  nodnic_qp* qp;
};

extern const ib_device_operations kavrel_nodnic_ib_operations;

int kavrel_nodnic_is_supported(pci_device* pci);
int kavrel_nodnic_probe(pci_device* pci, const kavrel_nodnic_callbacks* callbacks);
void kavrel_nodnic_remove(pci_device* pci);
mlx_status init_mlx_utils(mlx_utils** utils, pci_device* pci);
void free_mlx_utils(mlx_utils** utils);
void kavrel_nodnic_eth_irq(net_device* netdev, int enable);

// The port behind an ib_device of this layer, and its queue pair's wrapper.
kavrel_nodnic_port* kavrel_nodnic_port_of(ib_device* ibdev);
inline nodnic_qp* kavrel_nodnic_qp_of(ib_queue_pair* qp) {
  return static_cast<kavrel_nodnic_qp*>(qp->drv_priv)->qp;
}

}  // namespace zuvo
