// MT25408-family host channel adapters: every resource is set up by
// firmware commands posted to the command register in the first memory
// window; context memory, the firmware's working area and the queues'
// buffers are host memory mapped into the adapter. Each of the two ports
// runs Infiniband (an ib_device) or Ethernet (a net device whose data path
// uses the same queues on an unregistered ib_device). Everything is polled.
#pragma once

#include "core/dma.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/nvsvpd.h"
#include "drivers/bus/pci.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t MT25408_MODULE = 0x72;

// Windows and registers.
constexpr size_t MT25408_CONFIG_LEN = 0x100000;
// The user access window: its first 512 KiB hold the event-queue doorbell
// pages, and the send doorbell lies in the page right after them.
constexpr size_t MT25408_UAR_LEN = 0x80000 + 0x1000;
constexpr uint32_t MT25408_HCR = 0x80680;
constexpr uint32_t MT25408_HCR_CTRL = MT25408_HCR + 0x18;
constexpr uint32_t MT25408_RESET = 0xf0010;
constexpr uint32_t MT25408_RESET_MAGIC = 0x01000001;
constexpr uint32_t MT25408_HCR_GO = 1u << 23;
constexpr uint32_t MT25408_HCR_TOGGLE = 1u << 21;
constexpr uint32_t MT25408_SEND_DOORBELL = 0x80014;
constexpr uint32_t MT25408_EQ_DOORBELL = 0x800;
constexpr uint32_t MT25408_CMD_TRIES = 1000000;  // 10 us apart
constexpr uint32_t MT25408_RESET_TRIES = 1000;   // 1 ms apart
constexpr size_t MT25408_MBOX_LEN = 1024;
constexpr size_t MT25408_PAGE = 4096;

// Firmware commands.
enum : uint16_t {
  MT25408_QUERY_DEV_CAP = 0x003,
  MT25408_QUERY_FW = 0x004,
  MT25408_INIT_HCA = 0x007,
  MT25408_CLOSE_HCA = 0x008,
  MT25408_INIT_PORT = 0x009,
  MT25408_CLOSE_PORT = 0x00a,
  MT25408_SET_PORT = 0x00c,
  MT25408_SW2HW_MPT = 0x00d,
  MT25408_HW2SW_MPT = 0x00f,
  MT25408_WRITE_MTT = 0x011,
  MT25408_MAP_EQ = 0x012,
  MT25408_SW2HW_EQ = 0x013,
  MT25408_HW2SW_EQ = 0x014,
  MT25408_SW2HW_CQ = 0x016,
  MT25408_HW2SW_CQ = 0x017,
  MT25408_RST2INIT_QP = 0x019,
  MT25408_INIT2RTR_QP = 0x01a,
  MT25408_RTR2RTS_QP = 0x01b,
  MT25408_RTS2RTS_QP = 0x01c,
  MT25408_2RST_QP = 0x021,
  MT25408_CONF_SPECIAL_QP = 0x023,
  MT25408_MAD_IFC = 0x024,
  MT25408_READ_MCG = 0x025,
  MT25408_WRITE_MCG = 0x026,
  MT25408_MGID_HASH = 0x027,
  MT25408_QUERY_PORT = 0x043,
  MT25408_SENSE_PORT = 0x04d,
  MT25408_RUN_FW = 0xff6,
  MT25408_UNMAP_ICM = 0xff9,
  MT25408_MAP_ICM = 0xffa,
  MT25408_UNMAP_ICM_AUX = 0xffb,
  MT25408_MAP_ICM_AUX = 0xffc,
  MT25408_SET_ICM_SIZE = 0xffd,
  MT25408_UNMAP_FA = 0xffe,
  MT25408_MAP_FA = 0xfff,
};

// Command descriptor: opcode, mailbox flags and lengths in one word.
using mt25408_command_descriptor = uint32_t;
constexpr uint32_t MT25408_IN_MBOX = 1u << 12;
constexpr uint32_t MT25408_OUT_MBOX = 1u << 13;
constexpr mt25408_command_descriptor mt25408_desc(uint16_t opcode, uint32_t flags, uint32_t in_len,
                                                  uint32_t out_len) {
  return (opcode & 0xfffu) | flags | (in_len / 4) << 14 | (out_len / 4) << 23;
}
constexpr uint32_t mt25408_desc_opcode(mt25408_command_descriptor d) { return d & 0xfff; }
constexpr uint32_t mt25408_desc_in_len(mt25408_command_descriptor d) { return (d >> 14 & 0x1ff) * 4; }
constexpr uint32_t mt25408_desc_out_len(mt25408_command_descriptor d) { return (d >> 23) * 4; }

// Mapping entry of the map commands.
constexpr size_t MT25408_VPM_ENTRY_LEN = 16;

constexpr uint32_t MT25408_NUM_CQS = 8;
constexpr uint32_t MT25408_NUM_QPS = 8;
constexpr uint32_t MT25408_NUM_MTTS = 64;
constexpr uint32_t MT25408_NUM_EQES = 8;
constexpr size_t MT25408_EQE_LEN = 32;
constexpr size_t MT25408_CQE_LEN = 32;
constexpr size_t MT25408_SEND_WQE_LEN = 128;
constexpr size_t MT25408_RECV_WQE_LEN = 32;
constexpr size_t MT25408_GRH_LEN = 40;
constexpr uint32_t MT25408_KEY_BYTE = 0x77;  // low byte of the memory key
constexpr uint32_t MT25408_PD = 0x012345;    // protection domain, the same everywhere
constexpr uint32_t MT25408_EMPTY_KEY = 0x00000100;
constexpr uint32_t MT25408_MAX_PORTS = 2;

// Translation reference of a buffer lent to the adapter.
struct mt25408_mtt {
  uint32_t first;
  uint32_t pages;
  uint32_t address;
  uint32_t page_offset;
};

struct mt25408_device_limits {
  uint32_t cmpt_entry_size;
  uint32_t reserved_qps;
  uint32_t qpc_entry_size;
  uint32_t altc_entry_size;
  uint32_t auxc_entry_size;
  uint32_t reserved_srqs;
  uint32_t srqc_entry_size;
  uint32_t reserved_cqs;
  uint32_t cqc_entry_size;
  uint32_t reserved_eqs;
  uint32_t eqc_entry_size;
  uint32_t reserved_mtts;
  uint32_t mtt_entry_size;
  uint32_t reserved_mrws;
  uint32_t dmpt_entry_size;
  uint32_t reserved_uars;
  uint32_t num_ports;
  bool port_sensing;
};

struct mt25408_event_queue {
  uint8_t* buf;
  dma_mapping map;
  uint64_t len;
  mt25408_mtt mtt;
  uint32_t eqn;
  uint64_t next_idx;
  uint8_t* doorbell;
};

struct mt25408_hca;
struct mt25408_port;

struct mt25408_port_type {
  int (*register_dev)(mt25408_hca* hca, mt25408_port* port);
  void (*state_change)(mt25408_hca* hca, mt25408_port* port, int link_up);
  void (*unregister_dev)(mt25408_hca* hca, mt25408_port* port);
};

struct mt25408_port {
  ib_device* ibdev;
  net_device* netdev;
  ib_completion_queue* eth_cq;
  ib_queue_pair* eth_qp;
  uint8_t eth_mac[6];
  const mt25408_port_type* type;
  nvo_block nvo;
};

struct mt25408_icm_region {
  uint64_t offset;
  uint64_t len;
};
constexpr unsigned int MT25408_ICM_REGIONS = 5;

struct mt25408_hca {
  pci_device* pci;
  uint8_t* config;
  uint8_t* uar;
  uint32_t toggle;
  uint8_t* mbox_in;
  uint8_t* mbox_out;
  dma_mapping mbox_in_map, mbox_out_map;
  uint32_t open_count;
  uint64_t fw_len;
  uint8_t* fw_area;
  dma_mapping fw_map;
  mt25408_icm_region icm_map[MT25408_ICM_REGIONS];
  uint64_t icm_len, aux_len;
  uint8_t* icm;
  dma_mapping icm_dma;
  mt25408_event_queue eq;
  uint64_t last_poll;
  uint32_t lkey;
  uint32_t cq_inuse;
  uint32_t qp_inuse;
  uint32_t mtt_inuse[MT25408_NUM_MTTS / 32];
  mt25408_device_limits lim;
  uint64_t special_qpn_base, qpn_base;
  nvs_vpd_device vpd;
  mt25408_port ports[MT25408_MAX_PORTS];
};

inline mt25408_hca* mt25408_of(ib_device* ibdev) { return static_cast<mt25408_hca*>(ibdev->drv_priv); }

// 1-based position of the highest set bit; 0 for 0.
inline uint32_t mt25408_fls(uint64_t x) {
  uint32_t n = 0;
  while (x) {
    n++;
    x >>= 1;
  }
  return n;
}

int32_t mt25408_error(uint32_t base);

// Command interface and memory mapping.
int mt25408_command_wait(mt25408_hca* hca, uint32_t* control);
int mt25408_command(mt25408_hca* hca, mt25408_command_descriptor desc, uint32_t op_mod,
                    const void* in, uint32_t in_mod, void* out);
using mt25408_map_command = int (*)(mt25408_hca* hca, const uint8_t* entry);
int mt25408_map_vpm(mt25408_hca* hca, mt25408_map_command map, uint64_t va, uint64_t host,
                    uint64_t len);
int mt25408_alloc_mtt(mt25408_hca* hca, const void* buf, const dma_mapping* map, size_t len,
                      mt25408_mtt* mtt);
void mt25408_free_mtt(mt25408_hca* hca, const mt25408_mtt* mtt);
int mt25408_bitmask_alloc(uint32_t* bits, uint32_t size, uint32_t count);
void mt25408_bitmask_free(uint32_t* bits, uint32_t first, uint32_t count);
int mt25408_reset(mt25408_hca* hca);
int mt25408_cmd_map_fa(mt25408_hca* hca, const uint8_t* entry);
int mt25408_cmd_map_icm(mt25408_hca* hca, const uint8_t* entry);
int mt25408_cmd_map_icm_aux(mt25408_hca* hca, const uint8_t* entry);
int mt25408_cmd_unmap_icm_aux(mt25408_hca* hca);
int mt25408_cmd_hw2sw_mpt(mt25408_hca* hca);
int mt25408_cmd_close_hca(mt25408_hca* hca);
// A command with neither input nor output.
int mt25408_simple_command(mt25408_hca* hca, uint16_t opcode, uint32_t op_mod, uint32_t in_mod);

// Set-up and lifecycle.
int mt25408_open(mt25408_hca* hca);
void mt25408_close(mt25408_hca* hca);
int mt25408_start(mt25408_hca* hca, bool running);
void mt25408_stop(mt25408_hca* hca);
int mt25408_start_firmware(mt25408_hca* hca);
void mt25408_stop_firmware(mt25408_hca* hca);
int mt25408_probe(pci_device* pci);
void mt25408_remove(pci_device* pci);

// Queues and Infiniband operations.
extern const ib_device_operations mt25408_ib_operations;
extern const mt25408_port_type mt25408_ib_port_type;
int mt25408_mad(ib_device* ibdev, ib_mad* mad);

// Ethernet port mode.
extern const net_device_operations mt25408_eth_operations;
extern const mt25408_port_type mt25408_eth_port_type;

}  // namespace zuvo
