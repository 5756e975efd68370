// MT25218/MT25204 Infiniband host channel adapters in memory-free mode: the
// adapter keeps its context tables in host memory that the driver maps to
// it, runs the subnet management agent in its firmware and learns of new
// work through doorbell records. Two ports, one ib_device each, sharing one
// private record. Everything is polled.
#pragma once

#include "core/dma.h"
#include "drivers/bus/pci.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"

namespace zuvo {

constexpr uint32_t MT25218_MODULE = 0x71;

// Configuration window (BAR 0).
constexpr size_t MT_CONFIG_LEN = 0x100000;
constexpr uint32_t MT_HCR = 0x80680;      // firmware command register, seven words
constexpr uint32_t MT_RESET = 0xf0010;
constexpr uint32_t MT_HCR_GO = 1u << 23;
constexpr uint32_t MT_DOORBELL_OFFSET = 0x1000;  // in BAR 2
constexpr size_t MT_DOORBELL_LEN = 0x1000;
constexpr size_t MT_EQ_DOORBELL_LEN = 512;
constexpr size_t MT_MBOX_LEN = 512;
constexpr uint32_t MT_CMD_WAIT_MS = 2000;
constexpr uint32_t MT_RESET_WAIT_MS = 1000;

// Firmware commands.
enum : uint16_t {
  MT_QUERY_DEV_LIM = 0x003,
  MT_QUERY_FW = 0x004,
  MT_INIT_HCA = 0x007,
  MT_CLOSE_HCA = 0x008,
  MT_INIT_IB = 0x009,
  MT_CLOSE_IB = 0x00a,
  MT_SW2HW_MPT = 0x00d,
  MT_MAP_EQ = 0x012,
  MT_SW2HW_EQ = 0x013,
  MT_HW2SW_EQ = 0x014,
  MT_SW2HW_CQ = 0x016,
  MT_HW2SW_CQ = 0x017,
  MT_RST2INIT_QP = 0x019,
  MT_INIT2RTR_QP = 0x01a,
  MT_RTR2RTS_QP = 0x01b,
  MT_RTS2RTS_QP = 0x01c,
  MT_2RST_QP = 0x021,
  MT_CONF_SPECIAL_QP = 0x023,
  MT_MAD_IFC = 0x024,
  MT_READ_MGM = 0x025,
  MT_WRITE_MGM = 0x026,
  MT_MGID_HASH = 0x027,
  MT_RUN_FW = 0xff6,
  MT_DISABLE_LAM = 0xff8,
  MT_UNMAP_ICM = 0xff9,
  MT_MAP_ICM = 0xffa,
  MT_UNMAP_ICM_AUX = 0xffb,
  MT_MAP_ICM_AUX = 0xffc,
  MT_SET_ICM_SIZE = 0xffd,
  MT_UNMAP_FA = 0xffe,
  MT_MAP_FA = 0xfff,
};

// One command: how its input and output travel.
struct mt_command {
  uint16_t opcode;
  bool in_mbox, out_mbox;
  uint16_t in_len, out_len;  // bytes
};

constexpr uint32_t MT_NUM_CQS = 8;
constexpr uint32_t MT_NUM_QPS = 8;
constexpr uint32_t MT_EQ_ENTRIES = 4;
constexpr size_t MT_EQE_LEN = 32;
constexpr size_t MT_CQE_LEN = 32;
constexpr size_t MT_SEND_WQE_LEN = 128;
constexpr size_t MT_RECV_WQE_LEN = 64;
constexpr size_t MT_GRH_LEN = 40;
constexpr uint32_t MT_PD = 0x012345;      // protection domain, the same everywhere
constexpr uint32_t MT_KEY_BYTE = 0x77;    // low byte of the memory key
constexpr uint32_t MT_DB_SEPARATOR = 21;  // doorbell record of the group separator
constexpr uint32_t MT_PORT_STATE_EVENT = 9;

struct mt_device_limits {
  uint32_t reserved_qps, count_a, count_b, reserved_cqs, eqn, count_e, reserved_mrws, count_d,
      reserved_uars;
  uint16_t entry_size[10];  // at 0x80, 0x82 ... 0x92
};

struct mt_event_queue {
  uint8_t* ring;
  dma_mapping map;
  size_t ring_len;
  uint32_t eqn;
  uint32_t cons;
  uint8_t* doorbell;
};

struct mt25218 {
  pci_device* pci;
  uint8_t* config;
  uint8_t* uar;  // doorbell page
  uint8_t* eq_ci_db;
  uint8_t* mbox_in;
  uint8_t* mbox_out;
  dma_mapping mbox_in_map, mbox_out_map;
  uint32_t open_count;
  size_t fw_len;
  uint8_t* fw_area;
  dma_mapping fw_map;
  size_t icm_len, aux_len;
  uint8_t* icm;
  dma_mapping icm_map;
  uint64_t db_rec_icm;
  uint8_t* db_rec;
  dma_mapping db_rec_map;
  mt_event_queue eq;
  uint32_t mkey;
  uint8_t cq_inuse, qp_inuse;
  mt_device_limits lim;
  uint32_t special_qpn_base;
  uint32_t qpn_base;
  ib_device* ibdev[2];
};

inline mt25218* mt_of(ib_device* ibdev) { return static_cast<mt25218*>(ibdev->drv_priv); }

// Error codes.
int32_t mt_error(uint32_t base);

// Firmware command interface.
int mt_cmd(mt25218* h, const mt_command& cmd, uint32_t op_mod, const void* in, uint32_t in_mod,
           void* out);
void mt_reset(mt25218* h);
// Maps physical [start, end) in power-of-two chunks to ICM addresses from icm.
int mt_map_region(mt25218* h, uint16_t opcode, uint64_t start, uint64_t end, uint64_t icm);
int mt_local_mad(ib_device* ibdev, ib_mad* mad);
int mt_start(mt25218* h, bool firmware);
void mt_stop(mt25218* h);
int mt_open(ib_device* ibdev);
void mt_close(ib_device* ibdev);
int mt_set_port(ib_device* ibdev, ib_mad* mad);

// Number of significant bits of x.
inline uint32_t mt_bits(uint64_t x) {
  uint32_t n = 0;
  while (x) {
    n++;
    x >>= 1;
  }
  return n;
}

extern const ib_device_operations mt25218_operations;

int mt25218_probe(pci_device* pci);
void mt25218_remove(pci_device* pci);

}  // namespace zuvo
