// Subnet management agent: each handler turns the received datagram into
// its answer in place and sends it back to the requester.
#include "infiniband/ib_sma.h"

#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "core/lib/string.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"

namespace zuvo {

namespace {

// Answers the subnet manager's questions about this port and applies the settings it sends. The
// receive path picks a handler from the table entries at the end; the handler overwrites the
// datagram's data area with the device's current state and sma_answer returns it to the sender. A
// Set is first stored in the device and passed to the driver, then runs on into the code for a
// Get, so its answer shows the resulting values. The identifier is left alone, which lets the
// requester match the answer.
uint8_t* smp_data(ib_mad* mad) { return &mad->bytes[IB_SMP_DATA]; }

void sma_answer(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                ib_address_vector* av) {
  // A response (method bit 7) is never answered: two agents, or a port
  // given its sender's LID, would otherwise echo each other for ever.
  if (mad->bytes[IB_MAD_METHOD] & IB_MGMT_METHOD_RESPONSE) return;
  // Get and Set are both answered with GetResp (0x81).
  mad->bytes[IB_MAD_METHOD] = IB_MGMT_METHOD_GET_RESP;
  // A failed answer is dropped; the subnet manager asks again.
  (void)ib_mad_send(ibdev, mi, mad, av);
}

void ib_sma_node_info(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                   ib_address_vector* av) {
  uint8_t* d = smp_data(mad);
  memset(d, 0, 40);
  d[0] = 1;  // base version
  d[1] = 1;  // class version
  d[2] = 1;  // node type: channel adapter
  d[3] = static_cast<uint8_t>(ibdev->ports);
  memcpy(d + 4, ibdev->node_guid, 8);    // system image GUID
  memcpy(d + 12, ibdev->node_guid, 8);   // node GUID
  // The lower half of the port's GID is its GUID.
  memcpy(d + 20, &ibdev->gid.bytes[8], 8);  // port GUID
  // One entry, as the device holds a single P_Key.
  store_be16(d + 28, 1);                 // partition capacity
  d[36] = static_cast<uint8_t>(ibdev->port);
  sma_answer(ibdev, mi, mad, av);
}

void ib_sma_node_description(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                          ib_address_vector* av) {
  uint8_t* d = smp_data(mad);
  memset(d, 0, IB_SMP_DATA_SIZE);
  char* hostname = nullptr;
  // A host name that can't be fetched is left out along with its space; the description then goes
  // straight on to the GUID.
  if (setting_fetch_string_alloc(nullptr, &hostname_setting, &hostname) < 0) hostname = nullptr;
  const char* host = hostname ? hostname : "";
  const uint8_t* g = ibdev->node_guid;
  // At most 63 characters and the terminator fit, so a long host name cuts off the end of the
  // text.
  snprintf(reinterpret_cast<char*>(d), IB_SMP_DATA_SIZE,
           "Zuvo %s%s%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x (%s)", host, host[0] ? " " : "",
           g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], ibdev->dev ? ibdev->dev->name : "");
  heap_free(hostname);
  sma_answer(ibdev, mi, mad, av);
}

// Reports the port GUID as the first entry and zeros for the rest, in line with the GUID capacity
// of 1 in the port information.
void ib_sma_guid_info(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                   ib_address_vector* av) {
  uint8_t* d = smp_data(mad);
  memset(d, 0, IB_SMP_DATA_SIZE);
  memcpy(d, &ibdev->gid.bytes[8], 8);
  sma_answer(ibdev, mi, mad, av);
}

void ib_sma_port_info(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                   ib_address_vector* av) {
  uint8_t* d = smp_data(mad);
  // Only an exact Set changes the device; a response carrying the same attribute does not.
  if (mad->bytes[IB_MAD_METHOD] == IB_MGMT_METHOD_SET) {
    memcpy(ibdev->gid.bytes, d + 8, 8);
    ibdev->lid = load_be16(d + 16);
    // Requests to the subnet administrator are addressed with this LID and the service level
    // below, so they depend on this Set having arrived.
    ibdev->sm_lid = load_be16(d + 18);
    // Zero means no change for the enabled width, and likewise for the speed in the low half of
    // byte 35.
    if (d[29]) ibdev->link_width_enabled = d[29];
    if (d[35] & 0x0f) ibdev->link_speed_enabled = d[35] & 0x0f;
    ibdev->sm_sl = d[36] & 0x0f;
    // The driver gets the datagram before its data area is cleared below. The status lies in the
    // header and survives the clearing; on failure the device fields keep the new values.
    if (ib_set_port_info(ibdev, mad) != 0)
      store_be16(&mad->bytes[IB_MAD_STATUS], IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
  }
  memset(d, 0, 60);
  memcpy(d + 8, ibdev->gid.bytes, 8);
  store_be16(d + 16, ibdev->lid);
  store_be16(d + 18, ibdev->sm_lid);
  d[28] = static_cast<uint8_t>(ibdev->port);
  d[29] = ibdev->link_width_enabled;
  d[30] = ibdev->link_width_supported;
  d[31] = ibdev->link_width_active;
  // Two 4-bit fields share the byte: supported speeds 1 and port state 4 give 0x14.
  d[32] = static_cast<uint8_t>(ibdev->link_speed_supported << 4 | (ibdev->port_state & 0x0f));
  d[33] = 0x22;  // physical state and link-down default state: polling
  d[35] = static_cast<uint8_t>(ibdev->link_speed_active << 4 | (ibdev->link_speed_enabled & 0x0f));
  d[36] = static_cast<uint8_t>(0x40 | (ibdev->sm_sl & 0x0f));  // neighbour MTU 2048
  d[37] = 0x10;  // VL capability: VL0
  d[41] = 0x04;  // MTU capability 2048
  d[43] = 0x10;  // one operational VL
  d[50] = 0x01;  // GUID capacity
  sma_answer(ibdev, mi, mad, av);
}

void ib_sma_pkey_table(ib_device* ibdev, ib_management_interface* mi, ib_mad* mad,
                    ib_address_vector* av) {
  uint8_t* d = smp_data(mad);
  if (mad->bytes[IB_MAD_METHOD] == IB_MGMT_METHOD_SET) {
    // Only the first entry of the table is taken. It becomes the P_Key that ib_build_ud_headers
    // puts into outgoing packets.
    ibdev->pkey = load_be16(d);
    if (ib_set_pkey_table(ibdev, mad) != 0)
      store_be16(&mad->bytes[IB_MAD_STATUS], IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
  }
  memset(d, 0, IB_SMP_DATA_SIZE);
  store_be16(d, ibdev->pkey);
  sma_answer(ibdev, mi, mad, av);
}

}  // namespace

// The entries name class 0x01, but directed-route requests (0x81) arrive here too because the
// receive path masks bit 7.
IB_MAD_HANDLER(sma_node_info_handler, ZT_IBMAD_SMA_NODE_INFO,
               {IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_NODE_INFO, ib_sma_node_info});
IB_MAD_HANDLER(sma_node_desc_handler, ZT_IBMAD_SMA_NODE_DESC,
               {IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_NODE_DESC, ib_sma_node_description});
IB_MAD_HANDLER(sma_guid_info_handler, ZT_IBMAD_SMA_GUID_INFO,
               {IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_GUID_INFO, ib_sma_guid_info});
IB_MAD_HANDLER(sma_port_info_handler, ZT_IBMAD_SMA_PORT_INFO,
               {IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_PORT_INFO, ib_sma_port_info});
IB_MAD_HANDLER(sma_pkey_table_handler, ZT_IBMAD_SMA_PKEY_TABLE,
               {IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_PKEY_TABLE, ib_sma_pkey_table});

// Nothing to set up or release: the handlers are constant table entries and their state lives in
// the device.
int ib_sma_create(ib_device*, ib_management_interface*) { return 0; }
void ib_sma_destroy(ib_device*, ib_management_interface*) {}

}  // namespace zuvo
