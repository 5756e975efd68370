// NODNIC: the simplified network-interface mode of the newer Mellanox
// adapters, in which the firmware owns the command queues and the host only
// places rings in memory and writes configuration words reached through the
// gateway's NODNIC space: the device words, the data area with its
// capability words and one block per port, and the routines that start the
// mode and build a port's event queue, completion queue and queue pair.
// Every failure prints the failing routine's name, then its message.
#pragma once

#include "core/dma.h"
#include "drivers/infiniband_hca/mlx_utils.h"

namespace zuvo {

// Device words (NODNIC space).
constexpr uint32_t NODNIC_INTERFACE = 0x14;
constexpr uint32_t NODNIC_INTERFACE_OFF = 0x100;
constexpr uint32_t NODNIC_INTERFACE_ON = 0x200;
constexpr uint32_t NODNIC_STATUS = 0x1fc;
constexpr uint32_t NODNIC_STATUS_INITIALISING = 1u << 31;
constexpr uint32_t NODNIC_STATUS_SUPPORTED = 1u << 26;
constexpr uint32_t NODNIC_DATA_OFFSET = 0x240;
constexpr uint32_t NODNIC_INTERRUPT_OFF = 0x100c;
constexpr uint32_t NODNIC_REVISION = 1;
constexpr uint32_t NODNIC_PORT_BLOCK[2] = {0x100, 0x280};
constexpr uint32_t NODNIC_SEND_BLOCK = 0x80, NODNIC_RECV_BLOCK = 0xc0;
constexpr uint32_t NODNIC_LINK_ETHERNET = 1;
constexpr uint32_t NODNIC_PORT_STATE_UP = 3;
constexpr unsigned int NODNIC_MAC_FILTERS = 5;

struct nodnic_device {
  void* adapter;  // the owner's record
  mlx_utils* utils;
  uint32_t data_offset;
  uint8_t cap_bit15;
  uint8_t promisc_supported;
  uint8_t cap_bit13;
  uint8_t log_eq_size;
  uint8_t cap_bits7_4;
  uint8_t port_count;
  uint8_t log_max_ring;
  uint8_t rx_pi_dma;        // receive producer index in host memory
  uint8_t uar_send_db;      // send doorbells through the user-access page
  uint8_t cq_dbr;           // completion-queue doorbell record
  uint8_t log_uar_page_size;
  uint8_t revision;
  uint32_t hw_byte;         // data word 0x00 bits 23-16
  uint32_t cap_word1;       // data word 0x04 bits 23-0
  uint32_t lkey;
  uint64_t guid;
  uint64_t uar_offset;
  void* uar_map;
  uint64_t uar_address;
};

// Port block fields.
enum nodnic_port_field : uint32_t {
  NODNIC_PORT_TYPE = 0,
  NODNIC_PORT_MAC_LOW = 1,
  NODNIC_PORT_MAC_HIGH = 2,
  NODNIC_PORT_LOG_CQ_SIZE = 3,
  NODNIC_PORT_FLAG31 = 4,
  NODNIC_PORT_MAC_FILTER_EN = 5,
  NODNIC_PORT_STATE = 6,
  NODNIC_PORT_NETWORK_EN = 7,
  NODNIC_PORT_DMA_EN = 8,
  NODNIC_PORT_EQ_ADDR_LOW = 9,
  NODNIC_PORT_EQ_ADDR_HIGH = 10,
  NODNIC_PORT_CQ_ADDR_LOW = 11,
  NODNIC_PORT_CQ_ADDR_HIGH = 12,
  NODNIC_PORT_FLAG30 = 13,
  NODNIC_PORT_PROMISC = 14,
  NODNIC_PORT_ARM_CQ = 15,
  NODNIC_PORT_FLAG28 = 16,
  NODNIC_PORT_UAR_PAGE = 17,
  NODNIC_PORT_WORD10C = 18,
  NODNIC_PORT_CQN = 19,
  NODNIC_PORT_FIELDS = 20,
};

struct nodnic_port_field_entry {
  uint32_t offset, shift, mask;
};
extern const nodnic_port_field_entry nodnic_port_fields[NODNIC_PORT_FIELDS];

// Doorbell record: 8 bytes of host memory the firmware reads.
struct nodnic_dbr {
  uint8_t* record;
  uint64_t bus;
  dma_mapping map;
};

struct nodnic_ring_part {
  uint32_t block;       // offset of the queue block (in NODNIC space)
  uint64_t bus;
  dma_mapping map;
  uint32_t size;        // bytes
  uint32_t entries;
  uint32_t qpn;         // cached, 0 until read
  nodnic_dbr dbr;
  uint8_t* ring;
};

struct nodnic_qp {
  uint32_t type;
  nodnic_ring_part send, recv;
};

struct nodnic_cq {
  uint8_t* ring;
  uint64_t bus;
  dma_mapping map;
  uint32_t size;  // bytes
  nodnic_dbr dbr;
};

struct nodnic_port;
using nodnic_doorbell = mlx_status (*)(nodnic_port* port, nodnic_ring_part* part, uint16_t index);

struct nodnic_port {
  nodnic_device* device;
  uint32_t block;
  uint8_t state;  // owned by the network layer: NODNIC_PORT_OPEN, NODNIC_PORT_DRAINING
  uint8_t network_enabled;
  uint8_t dma_enabled;
  uint32_t link_type;  // 2 until read
  uint8_t number;      // 1 or 2
  struct {
    uint8_t* ring;
    uint64_t bus;
    dma_mapping map;
    uint32_t size;
  } eq;
  uint64_t mac_filters[NODNIC_MAC_FILTERS];
  nodnic_dbr* cq_dbr;  // the completion queue's, when it has one
  nodnic_doorbell send_doorbell;
  nodnic_doorbell recv_doorbell;
  mlx_status (*set_dma)(nodnic_port* port, uint32_t on);
};
constexpr uint8_t NODNIC_PORT_OPEN = 1u << 0;
constexpr uint8_t NODNIC_PORT_DRAINING = 1u << 1;

// Device.
mlx_status nodnic_cmd_read(nodnic_device* device, uint32_t address, uint32_t* out);
mlx_status nodnic_cmd_write(nodnic_device* device, uint32_t address, uint32_t value);
mlx_status nodnic_device_wait_init(nodnic_device* device);
mlx_status disable_nodnic_inteface(nodnic_device* device);
mlx_status nodnic_device_init(nodnic_device* device);
mlx_status nodnic_device_teardown(nodnic_device* device);
mlx_status nodnic_device_get_cap(nodnic_device* device);
mlx_status nodnic_device_interrupt_off(nodnic_device* device);

// Port.
mlx_status nodnic_port_thin_init(nodnic_device* device, nodnic_port* port, uint8_t index);
mlx_status nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out);
mlx_status nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value);
mlx_status nodnic_port_get_type(nodnic_port* port, uint32_t* out);
mlx_status nodnic_port_get_state(nodnic_port* port, uint32_t* out);
mlx_status nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out);
mlx_status nodnic_port_get_qpn(nodnic_port* port, nodnic_ring_part* part, uint32_t* out);
mlx_status nodnic_port_read_uar_offset(nodnic_port* port);
mlx_status nodnic_port_create_cq(nodnic_port* port, size_t size, nodnic_cq** out);
mlx_status nodnic_port_destroy_cq(nodnic_port* port, nodnic_cq* cq);
mlx_status nodnic_port_create_qp(nodnic_port* port, uint32_t type, size_t send_bytes,
                                 uint32_t send_entries, size_t recv_bytes, uint32_t recv_entries,
                                 nodnic_qp** out);
mlx_status nodnic_port_destroy_qp(nodnic_port* port, nodnic_qp* qp);
mlx_status nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_size);
mlx_status nodnic_port_free_eq(nodnic_port* port);
mlx_status nodnic_port_add_mac_filter(nodnic_port* port, uint64_t mac);
mlx_status nodnic_port_remove_mac_filter(nodnic_port* port, uint64_t mac);
mlx_status nodnic_port_set_promisc(nodnic_port* port, uint32_t on);
mlx_status nodnic_port_init(nodnic_port* port);
mlx_status nodnic_port_close(nodnic_port* port);
mlx_status nodnic_port_enable_dma(nodnic_port* port);
mlx_status nodnic_port_disable_dma(nodnic_port* port);

// "%s: " with the routine's name, then the message with the status.
void nodnic_report(const char* routine, const char* format, mlx_status status);

}  // namespace zuvo
