// SAN target descriptions: what a SAN protocol tells about the disk it
// reaches (its kind, the net device or address it is reached through, the
// LUN, the target name or URI, the AoE shelf and slot), so that the platform
// layer can name the disk to the firmware in the firmware's own terms.
#pragma once

#include "core/interface.h"
#include "net/storage/scsi.h"

namespace zuvo {

struct device_node;
struct net_device;
struct socket_address;
struct uri;

constexpr size_t SAN_IB_GID_LEN = 16;
constexpr size_t SAN_IB_ID_LEN = 8;

enum san_target_kind : uint8_t {
  SAN_TARGET_NONE,
  SAN_TARGET_AOE,    // net device, shelf and slot
  SAN_TARGET_ISCSI,  // socket address, LUN and target name
  SAN_TARGET_URI,    // URI (HTTP ranged reads)
  SAN_TARGET_SRP,    // Infiniband device, port GID, service, target port and device ids
};

// Pointers are borrowed from the described object: they stay valid while
// the caller keeps the interface it asked.
struct san_target {
  san_target_kind kind;
  // The device a link-level target (AoE) is reached through.
  net_device* netdev;
  // The address an IP target (iSCSI) was reached at, family 0 before it
  // was; the device it is reached through is the one routing to it.
  const socket_address* sockaddr;
  uint8_t lun[SCSI_LUN_LEN];  // as on the wire
  const char* target_name;
  const uri* target_uri;
  uint16_t shelf;  // AoE major
  uint8_t slot;    // AoE minor
  // SRP over Infiniband: the bus device of the Infiniband adapter and the
  // identifiers the target is reached by, each in the form the describer
  // holds it.
  device_node* device;
  uint8_t port_gid[SAN_IB_GID_LEN];
  uint8_t service_id[SAN_IB_ID_LEN];
  uint8_t target_port_id[SAN_IB_ID_LEN];
  uint8_t device_id[SAN_IB_ID_LEN];
};

// Asks the object behind `intf` to describe its target into `target`
// (zeroed first); ENOTSUP when it describes none.
int san_describe(interface* intf, san_target* target);

}  // namespace zuvo
