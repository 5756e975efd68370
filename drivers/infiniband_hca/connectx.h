// ConnectX-class adapters (ConnectIB, ConnectX-4 to ConnectX-7, BlueField,
// BlueField-2): a device that offers the NODNIC interface is handed whole to
// the NODNIC layer with this driver's completion-entry and send-entry
// formats and its send doorbell.
#pragma once

#include "drivers/infiniband_hca/kavrel_nodnic.h"

namespace zuvo {

constexpr uint32_t CONNECTX_MODULE = 0x7d;
constexpr uint16_t CONNECTX_VENDOR = 0x15b3;
constexpr uint16_t CONNECTX_CONNECTIB = 0x1011;
constexpr size_t CONNECTX_CQE_LEN = 64;
constexpr uint32_t CONNECTX_UAR_SEND_DB_EVEN = 0x800;
constexpr uint32_t CONNECTX_UAR_SEND_DB_ODD = 0x900;

// Completion-entry opcodes (bits 7-4 of byte 0x3f).
enum : uint8_t {
  CONNECTX_CQE_SEND = 0x0,
  CONNECTX_CQE_SEND_ERROR = 0xd,
  CONNECTX_CQE_RECV_ERROR = 0xe,
  CONNECTX_CQE_EMPTY = 0xf,
};

int32_t connectx_error(uint32_t base);

// The NODNIC callbacks.
mlx_status connectx_cqe_fill(const uint8_t* entry, nodnic_cqe_data* out);
mlx_status connectx_cqe_init_owner(uint8_t* ring, uint32_t count);
uint32_t connectx_cqe_size();
mlx_status connectx_build_eth_send_entry(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av,
                                         io_buffer* iobuf, uint8_t* entry, uint32_t producer_index);
mlx_status connectx_send_doorbell(ib_device* ibdev, const uint8_t* entry);
extern const kavrel_nodnic_callbacks connectx_nodnic_callbacks;

int connectx_probe(pci_device* pci);
void connectx_remove(pci_device* pci);

}  // namespace zuvo
