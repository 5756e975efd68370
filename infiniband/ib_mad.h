// Management datagrams: the 256-byte MAD with its common header and the
// class-specific layouts of subnet management, subnet administration and
// communication management, read and written by byte offset.
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr size_t IB_MAD_SIZE = 256;

union ib_mad {
  uint8_t bytes[IB_MAD_SIZE];
  uint64_t align_;
};
static_assert(sizeof(ib_mad) == IB_MAD_SIZE);

// Common header.
constexpr size_t IB_MAD_BASE_VERSION = 0;
constexpr size_t IB_MAD_MGMT_CLASS = 1;
constexpr size_t IB_MAD_CLASS_VERSION = 2;
constexpr size_t IB_MAD_METHOD = 3;
constexpr size_t IB_MAD_STATUS = 4;       // 16 bits; direct-route: bit 15 is the direction
constexpr size_t IB_MAD_HOP_POINTER = 6;  // direct-route only
constexpr size_t IB_MAD_HOP_COUNT = 7;
constexpr size_t IB_MAD_TID = 8;          // 8 bytes
constexpr size_t IB_MAD_ATTR_ID = 16;
constexpr size_t IB_MAD_ATTR_MOD = 20;

// Subnet management (LID-routed and directed-route).
constexpr size_t IB_SMP_MKEY = 24;
constexpr size_t IB_SMP_DR_SLID = 32;
constexpr size_t IB_SMP_DR_DLID = 34;
constexpr size_t IB_SMP_DATA = 64;
constexpr size_t IB_SMP_DATA_SIZE = 64;
constexpr size_t IB_SMP_INITIAL_PATH = 128;
constexpr size_t IB_SMP_RETURN_PATH = 192;

// Subnet administration.
constexpr size_t IB_SA_RMPP = 24;
constexpr size_t IB_SA_SM_KEY = 36;
constexpr size_t IB_SA_ATTR_OFFSET = 44;
constexpr size_t IB_SA_COMP_MASK = 48;
constexpr size_t IB_SA_DATA = 56;
constexpr size_t IB_SA_DATA_SIZE = 200;

// Communication management.
constexpr size_t IB_CM_DATA = 24;

constexpr uint8_t IB_MGMT_BASE_VERSION = 1;
constexpr uint8_t IB_MGMT_CLASS_SUBN_LID_ROUTED = 0x01;
constexpr uint8_t IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE = 0x81;
constexpr uint8_t IB_MGMT_CLASS_SUBN_ADM = 0x03;
constexpr uint8_t IB_MGMT_CLASS_CM = 0x07;

constexpr uint8_t IB_MGMT_METHOD_GET = 0x01;
constexpr uint8_t IB_MGMT_METHOD_SET = 0x02;
constexpr uint8_t IB_MGMT_METHOD_SEND = 0x03;
constexpr uint8_t IB_MGMT_METHOD_DELETE = 0x15;
constexpr uint8_t IB_MGMT_METHOD_GET_RESP = 0x81;
constexpr uint8_t IB_MGMT_METHOD_RESPONSE = 0x80;  // set in the method of every response

constexpr uint16_t IB_SMP_DIRECTION = 0x8000;
constexpr uint8_t IB_SMP_MAX_HOP_POINTER = 63;

// Subnet-management attributes.
constexpr uint16_t IB_SMP_ATTR_NODE_DESC = 0x0010;
constexpr uint16_t IB_SMP_ATTR_NODE_INFO = 0x0011;
constexpr uint16_t IB_SMP_ATTR_GUID_INFO = 0x0014;
constexpr uint16_t IB_SMP_ATTR_PORT_INFO = 0x0015;
constexpr uint16_t IB_SMP_ATTR_PKEY_TABLE = 0x0016;

// Subnet-administration attributes.
constexpr uint16_t IB_SA_ATTR_PATH_REC = 0x0035;
constexpr uint16_t IB_SA_ATTR_MC_MEMBER_REC = 0x0038;

// Status answered when a Set could not be applied (unsupported attribute value).
constexpr uint16_t IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR = 0x0003;

constexpr uint64_t IB_GSI_QKEY = 0x80010000;

}  // namespace zuvo
