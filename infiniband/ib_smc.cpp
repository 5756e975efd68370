// Local port queries.
#include "infiniband/ib_smc.h"

#include "core/byteorder.h"
#include "core/lib/string.h"

namespace zuvo {

// Fills in the port description by sending Get requests to the adapter's own agent. Each query
// rebuilds the whole datagram, hands it to the driver's function and reads the answer from the
// same buffer. A refresh runs the same queries and then announces the change, but only once they
// have succeeded.
int ib_subnet_local_get(ib_device* ibdev, uint16_t attr_id, uint32_t attr_mod,
                        ib_local_mad_t local_mad, ib_mad* mad) {
  memset(mad, 0, sizeof(*mad));
  mad->bytes[IB_MAD_BASE_VERSION] = IB_MGMT_BASE_VERSION;
  mad->bytes[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_LID_ROUTED;
  mad->bytes[IB_MAD_CLASS_VERSION] = 1;
  mad->bytes[IB_MAD_METHOD] = IB_MGMT_METHOD_GET;
  store_be16(&mad->bytes[IB_MAD_ATTR_ID], attr_id);
  store_be32(&mad->bytes[IB_MAD_ATTR_MOD], attr_mod);
  return local_mad(ibdev, mad);
}

// Stops at the first failing query, so fields stored from earlier answers keep their new values
// while the later ones stay as they were.
int ib_subnet_query_port(ib_device* ibdev, ib_local_mad_t local_mad) {
  ib_mad mad;
  const uint8_t* d = &mad.bytes[IB_SMP_DATA];

  int rc = ib_subnet_local_get(ibdev, IB_SMP_ATTR_NODE_INFO, 0, local_mad, &mad);
  if (rc != 0) return rc;
  memcpy(ibdev->node_guid, d + 12, 8);

  rc = ib_subnet_local_get(ibdev, IB_SMP_ATTR_PORT_INFO, ibdev->port, local_mad, &mad);
  if (rc != 0) return rc;
  // The port's GID is put together from two answers: the first half here, the second from GUIDInfo
  // below.
  memcpy(ibdev->gid.bytes, d + 8, 8);
  ibdev->lid = load_be16(d + 16);
  ibdev->sm_lid = load_be16(d + 18);
  ibdev->link_width_enabled = d[29];
  ibdev->link_width_supported = d[30];
  ibdev->link_width_active = d[31];
  ibdev->port_state = d[32] & 0x0f;
  ibdev->link_speed_supported = d[32] >> 4;
  ibdev->link_speed_enabled = d[35] & 0x0f;
  ibdev->link_speed_active = d[35] >> 4;
  ibdev->sm_sl = d[36] & 0x0f;

  rc = ib_subnet_local_get(ibdev, IB_SMP_ATTR_GUID_INFO, 0, local_mad, &mad);
  if (rc != 0) return rc;
  memcpy(&ibdev->gid.bytes[8], d, 8);

  rc = ib_subnet_local_get(ibdev, IB_SMP_ATTR_PKEY_TABLE, 0, local_mad, &mad);
  if (rc != 0) return rc;
  ibdev->pkey = load_be16(d);
  return 0;
}

int ib_subnet_query_update(ib_device* ibdev, ib_local_mad_t local_mad) {
  int rc = ib_subnet_query_port(ibdev, local_mad);
  if (rc == 0) ib_port_state_changed(ibdev);
  return rc;
}

}  // namespace zuvo
