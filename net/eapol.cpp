// 802.1X: EAPOL frames dispatched by packet type, and EAP messages watched
// to learn whether an authenticator holds the port. Nothing is answered.
#include "core/errors.h"
#include "core/table_order.h"
#include "net/eapol.h"

namespace zuvo {

// Trims received EAPOL frames to their declared length and hands them to the table handler of
// matching type. The EAP handler strips the EAPOL header and lets eap_receive turn the message
// into a link block or unblock. The handler that gets a frame must free it; eap_receive only
// reads.
ZT_DEFINE(eapol_handlers);

static int eapol_receive(io_buffer* iobuf, net_device* netdev, const void*, const void* ll_source,
                         uint32_t) {
  size_t len = io_buffer_length(iobuf);
  const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
  // The size test runs first, so the subtraction cannot wrap and the length field is there to
  // read.
  if (len < EAPOL_HEADER_LEN || load_be16(p + 2) > len - EAPOL_HEADER_LEN) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, EAPOL_MODULE);
  }
  // Cuts padding behind the body: 46 bytes with a body length of 5 lose 46 - 4 - 5 = 37.
  io_buffer_unput(iobuf, len - EAPOL_HEADER_LEN - load_be16(p + 2));
  for_each_table_entry(handler, eapol_handlers) {
    if (handler->type == p[1]) return handler->rx(iobuf, netdev, ll_source);
  }
  io_buffer_free(iobuf);
  return error(ZENOTSUP, MC_NET, EAPOL_MODULE);
}

int eap_receive(net_device* netdev, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (len < 4) return error(ZEINVAL, MC_NET, EAP_MODULE);
  switch (p[0]) {
    case EAP_CODE_SUCCESS:
      net_device_link_unblock(netdev);
      return 0;
    case EAP_CODE_FAILURE:
      return error(ZEPERM, MC_NET, EAP_MODULE);
    case EAP_CODE_REQUEST:
      // The type byte follows the 4-byte header, so p[4] needs a fifth byte.
      if (len == 4) return error(ZEINVAL, MC_NET, EAP_MODULE);
      if (p[4] == EAP_TYPE_IDENTITY) {
        net_device_link_block(netdev, EAP_BLOCK_TICKS);
        return 0;
      }
      return error(ZENOTSUP, MC_NET, EAP_MODULE);
    default:
      return error(ZENOTSUP, MC_NET, EAP_MODULE);
  }
}

int eapol_eap_receive(io_buffer* iobuf, net_device* netdev, const void*) {
  io_buffer_pull(iobuf, EAPOL_HEADER_LEN);
  // The EAP message's own length must fit the EAPOL body.
  size_t len = io_buffer_length(iobuf);
  const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
  int rc;
  // Below 4 bytes there is no length field; eap_receive then rejects the short length.
  if (len >= 4 && load_be16(p + 2) > len)
    rc = error(ZEINVAL, MC_NET, EAP_MODULE);
  else
    rc = eap_receive(netdev, p, len >= 4 ? load_be16(p + 2) : len);
  io_buffer_free(iobuf);
  return rc;
}

EAPOL_HANDLER(eapol_eap_handler, ZT_EAPOL_EAP, EAPOL_TYPE_EAP, eapol_eap_receive);

NET_PROTOCOL(eapol_protocol, ZT_NETPROTO_EAPOL, "EAPOL", eapol_receive, nullptr,
             to_be16(ETH_P_EAPOL), 0);

}  // namespace zuvo
