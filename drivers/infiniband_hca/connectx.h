// ConnectX-class adapters (ConnectIB, ConnectX-4 to ConnectX-7, BlueField,
// BlueField-2): a device that offers the NODNIC interface is handed whole to
// the NODNIC layer with this driver's completion-entry and send-entry
// formats and its send doorbell; ConnectIB, and any device that does not
// offer it, is driven here through the adapter's own command queue, each
// port an Infiniband device.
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

// --- Directly driven adapters ---

constexpr size_t CONNECTX_INIT_LEN = 0x100000;
constexpr uint32_t CONNECTX_CMDQ_HIGH = 0x10, CONNECTX_CMDQ_LOW = 0x14, CONNECTX_CMD_DOORBELL = 0x18;
constexpr size_t CONNECTX_PAGE = 4096;
constexpr size_t CONNECTX_MBOX_BLOCK = 1024;
constexpr size_t CONNECTX_MBOX_DATA = 0x200;
constexpr uint16_t CONNECTX_NO_BLOCK = 0xffff;
constexpr uint32_t CONNECTX_CMD_POLLS = 10000;  // of 1 ms
constexpr uint32_t CONNECTX_EQ_ENTRIES = 8;
constexpr uint32_t CONNECTX_MAX_PAGES_PER_CMD = 62;

enum : uint16_t {
  CONNECTX_QUERY_HCA_CAP = 0x100,
  CONNECTX_INIT_HCA = 0x102,
  CONNECTX_DISABLE_HCA = 0x103,
  CONNECTX_ENABLE_HCA = 0x104,
  CONNECTX_TEARDOWN_HCA = 0x105,
  CONNECTX_QUERY_PAGES = 0x107,
  CONNECTX_MANAGE_PAGES = 0x108,
  CONNECTX_SET_HCA_CAP = 0x109,
  CONNECTX_CREATE_MKEY = 0x200,
  CONNECTX_DESTROY_MKEY = 0x202,
  CONNECTX_CREATE_EQ = 0x301,
  CONNECTX_DESTROY_EQ = 0x302,
  CONNECTX_CREATE_CQ = 0x400,
  CONNECTX_DESTROY_CQ = 0x401,
  CONNECTX_CREATE_QP = 0x500,
  CONNECTX_DESTROY_QP = 0x501,
  CONNECTX_RST2INIT_QP = 0x502,
  CONNECTX_INIT2RTR_QP = 0x503,
  CONNECTX_RTR2RTS_QP = 0x504,
  CONNECTX_2RST_QP = 0x50a,
  CONNECTX_QUERY_PORT = 0x762,
  CONNECTX_QUERY_GID = 0x764,
  CONNECTX_QUERY_PKEY = 0x765,
  CONNECTX_ALLOC_PD = 0x800,
  CONNECTX_DEALLOC_PD = 0x801,
  CONNECTX_ALLOC_UAR = 0x802,
  CONNECTX_DEALLOC_UAR = 0x803,
  CONNECTX_ATTACH_MCG = 0x806,
  CONNECTX_DETACH_MCG = 0x807,
};

struct connectx_area {
  uint32_t count;  // pages
  uint8_t* area;
  dma_mapping map;
};

struct connectx_hca {
  // The same first two fields as the NODNIC record; `nodnic` null here.
  pci_device* pci;
  const kavrel_nodnic_callbacks* nodnic;
  uint8_t* init;
  uint8_t* cmdq;
  dma_mapping cmdq_map;
  uint16_t log_stride;
  uint16_t queue_size;
  uint8_t caps[256];
  uint8_t* mbox_in;
  dma_mapping mbox_in_map;
  uint8_t* mbox_out;
  dma_mapping mbox_out_map;
  uint32_t busy;
  uint32_t pages_given;
  uint32_t uar_index;
  uint8_t* uar;
  uint64_t uar_address;
  struct {
    uint8_t eqn;
    uint8_t* ring;
    dma_mapping map;
    uint32_t size;
    uint8_t* doorbell;
    uint32_t consumer;
  } eq;
  uint32_t pd;
  uint32_t mkey;
  uint32_t flags;
  mlx_utils* utils;
  ib_device* ports[2];
  uint32_t port_count;
  connectx_area boot_pages, init_pages;
};
constexpr uint32_t CONNECTX_UP = 1u << 0;

uint8_t* connectx_cmd_prepare(connectx_hca* hca, uint32_t slot, uint16_t opcode, uint16_t op_mod,
                              uint16_t in_block, uint16_t out_block, uint32_t in_len,
                              uint32_t out_len);
int connectx_cmd_send_and_wait(connectx_hca* hca, uint32_t slot, uint16_t in_block,
                               uint16_t out_block);
int connectx_cmd_status(const uint8_t* entry, int result);
// Mailbox data of a block: input or output byte 16 onwards.
inline uint8_t* connectx_in_data(connectx_hca* hca, uint16_t block) {
  return hca->mbox_in + block * CONNECTX_MBOX_BLOCK;
}
inline uint8_t* connectx_out_data(connectx_hca* hca, uint16_t block) {
  return hca->mbox_out + block * CONNECTX_MBOX_BLOCK;
}
// A command's status as the result of an operation: a non-zero status byte
// becomes a negative error code that carries it.
int connectx_result(int status);
int connectx_handle_pages(connectx_hca* hca, uint16_t kind, bool give);
int connectx_bring_up(connectx_hca* hca);
void connectx_bring_down(connectx_hca* hca);
int connectx_teardown_hca(connectx_hca* hca);
int connectx_disable_hca(connectx_hca* hca);
int connectx_dealloc_pd(connectx_hca* hca);
int connectx_dealloc_uar(connectx_hca* hca);
int connectx_destroy_eq(connectx_hca* hca);
void connectx_write_eq_consumer(connectx_hca* hca);
void connectx_free_pages(connectx_hca* hca);

extern const ib_device_operations connectx_ib_operations;
int connectx_ib_update(ib_device* ibdev);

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
