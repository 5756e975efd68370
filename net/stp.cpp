// Spanning tree: rapid and multiple spanning-tree BPDUs tell whether the
// switch port forwards yet; until it does the link stays blocked.
#include "core/errors.h"
#include "core/table_order.h"
#include "net/stp.h"

namespace zuvo {

static int stp_receive(io_buffer* iobuf, net_device* netdev, const void*, const void*, uint32_t) {
  int rc;
  const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
  if (io_buffer_length(iobuf) < STP_BPDU_MIN_LEN) {
    rc = error(ZEINVAL, MC_NET, STP_MODULE);
  } else if (load_be16(p + 3) != 0) {
    rc = error(ZENOTSUP, MC_NET, STP_MODULE, 2);
  } else if (p[5] == 0 || p[5] == 1) {
    rc = error(ZENOTSUP, MC_NET, STP_MODULE, 3);  // configuration and TCN BPDUs
  } else if (p[6] != 2) {
    rc = error(ZENOTSUP, MC_NET, STP_MODULE, 4);
  } else if (p[7] & STP_FL_FORWARDING) {
    net_device_link_unblock(netdev);
    rc = 0;
  } else {
    // Forward delay is in 1/256 s: twice it, in ticks.
    net_device_link_block(netdev, static_cast<uint64_t>(load_be16(p + 34)) * 8);
    rc = error(ZENETUNREACH, MC_NET, STP_MODULE);
  }
  io_buffer_free(iobuf);
  return rc;
}

static const char* stp_address_to_text(const void*) { return "<STP>"; }

// Matched on the LLC bytes DSAP and SSAP of an 802.3 frame.
NET_PROTOCOL(stp_protocol, ZT_NETPROTO_STP, "STP", stp_receive, stp_address_to_text,
             to_be16(0x4242), 0);

}  // namespace zuvo
