// Infiniband management datagrams as they arrive from the fabric: subnet
// management packets on queue pair 0 (the subnet management agent's Get
// and Set), and on queue pair 1 the subnet administrator's answers (path
// records, multicast member records) and communication-manager messages
// (replies, rejections, disconnect requests). An active port on the
// software fabric; the subnet manager configures it and then falls silent,
// so every answer comes from the input. Each record is a selector byte and
// the datagram (cut or zero-padded to 256 bytes):
//   bit 0    to queue pair 1 (else 0)
//   bit 1    the newest outstanding transaction's identifier put in
//   bit 2    the connection's local communication id put in (bytes 28-31)
//   bits 3-5 first: 1 a path-record query, 2 a multicast join, 3 a
//            connection request, 4 one second passes (retransmissions and
//            timeouts), 5 a cached path lookup, 6 the multicast group left,
//            7 the connection dropped
//   bit 6    the base version kept as given (else the valid one)
// Whatever arrives, nothing is read past a datagram and every query,
// membership and connection is gone after the run. The port is brought up
// once; what a Set changed of it is put back after each run.
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "infiniband/ib_cm.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"
#include "infiniband/ib_mcast.h"
#include "infiniband/ib_mi.h"
#include "infiniband/ib_pathrec.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x12, 0x34, 0x50};
const uint8_t service[8] = {0x00, 0x02, 0xc9, 0x00, 0x00, 0x00, 0x5a, 0x5a};
const uint8_t remote_gid[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x09, 0, 0, 0, 0x40};
const uint8_t group_gid[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};

io_buffer* no_iob(size_t) { return nullptr; }
const ib_queue_pair_operations no_refill = {no_iob};

// The owners of what the input starts.
struct state {
  std::vector<ib_path_record_query*> queries;
  ib_cm_connection* conn = nullptr;
  bool conn_closed = false;  // its owner saw it end
  ib_multicast_membership membership{};
  ib_address_vector group{};
  bool joined = false;
} st;

const ib_path_record_operations query_op = {
    [](ib_device* ibdev, ib_path_record_query* query, int, ib_address_vector*) {
      for (auto& q : st.queries) {
        if (q == query) q = nullptr;
      }
      ib_path_record_query_destroy(ibdev, query);
    }};

const ib_cm_connection_operations conn_op = {
    [](ib_device*, ib_queue_pair*, ib_cm_connection*, int rc, void* data, size_t len) {
      // The private data must be readable in full.
      uint8_t sum = 0;
      for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t*>(data)[i]);
      asm volatile("" : : "r"(sum));
      if (rc) st.conn_closed = true;
    }};

void join_done(ib_multicast_membership*, int) {}

ib_fabric* fabric;
ib_subnet_manager* sm;
soft_hca* hca;
ib_device* ibdev;
ib_device port;  // the port's fields once active, put back after each run

void steps() {
  ib_step();
  retry_timers_check();
}

// The registered adapter (with its IPoIB net device) and the active port.
size_t set_up() {
  fake_time_reset();
  fabric = new ib_fabric();
  sm = new ib_subnet_manager(*fabric);
  fabric->peers.push_back(sm);
  hca = soft_hca_create(*fabric, guid, "0000:01:00.0");
  ibdev = hca->ibdev;
  if (ib_device_register(ibdev) != 0 || ib_open(ibdev) != 0) abort();
  for (int i = 0; i < 50 && ibdev->port_state != IB_PORT_STATE_ACTIVE; i++) {
    sm->sweep();
    steps();
    fake_time_advance_ticks(1);
  }
  if (ibdev->port_state != IB_PORT_STATE_ACTIVE) abort();
  sm->answer_sa = false;
  sm->answer_smp = false;
  // Whatever the sweep still had under way settles; the receive rings fill.
  for (int i = 0; i < 4; i++) steps();
  hca->sent.clear();
  sm->received.clear();
  port = *ibdev;
  retry_reset_for_test();
  return zuvo_fuzz::heap_blocks();
}

void put_back_port() {
  bool changed = ibdev->port_state != port.port_state;
  ibdev->port_state = port.port_state;
  ibdev->link_width_enabled = port.link_width_enabled;
  ibdev->link_width_active = port.link_width_active;
  ibdev->link_speed_enabled = port.link_speed_enabled;
  ibdev->link_speed_active = port.link_speed_active;
  ibdev->gid = port.gid;
  ibdev->lid = port.lid;
  ibdev->sm_lid = port.sm_lid;
  ibdev->sm_sl = port.sm_sl;
  ibdev->pkey = port.pkey;
  hca->port_event = false;
  if (changed) ib_port_state_changed(ibdev);
  // A datagram answered to the port's own (changed) LID waits for a
  // receive buffer; it is taken before the next run.
  for (int i = 0; i < 8 && (i < 1 || !hca->inbox.empty()); i++) {
    steps();
    fake_time_advance_ticks(TICKS_PER_SEC);
  }
  hca->sent.clear();
  sm->received.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  ib_mad_reset_for_test();
  {
    ib_completion_queue* cq;
    ib_queue_pair* ud;
    ib_queue_pair* rc_qp;
    if (ib_create_cq(ibdev, 8, nullptr, &cq) != 0 ||
        ib_create_qp(ibdev, IB_QPT_UD, 4, cq, 4, cq, &no_refill, "fuzz", &ud) != 0 ||
        ib_create_qp(ibdev, IB_QPT_RC, 4, cq, 4, cq, &no_refill, "fuzz-rc", &rc_qp) != 0)
      abort();
    st = state{};
    memcpy(st.group.gid.bytes, group_gid, 16);
    ib_gid dgid;
    memcpy(dgid.bytes, remote_gid, 16);

    zuvo_fuzz::records in{data, size};
    const uint8_t* record;
    size_t len;
    for (int n = 0; n < 16 && in.next(&record, &len); n++) {
      if (len < 1) continue;
      uint8_t sel = record[0];
      uint8_t action = (sel >> 3) & 7;
      switch (action) {
        case 1: {
          ib_address_vector av{};
          av.gid_present = 1;
          memcpy(av.gid.bytes, remote_gid, 16);
          if (st.queries.size() < 4) {
            ib_path_record_query* q = ib_path_record_query_create(ibdev, &av, &query_op);
            if (q) st.queries.push_back(q);
          }
          break;
        }
        case 2:
          if (!st.joined) {
            st.joined = ib_multicast_join(ibdev, ud, &st.membership, &st.group,
                                          IB_SA_MCMEMBER_REC_QKEY, join_done) == 0;
          }
          break;
        case 3:
          if (!st.conn) {
            uint8_t priv[40];
            memset(priv, sel, sizeof(priv));
            st.conn = ib_cm_connection_create(ibdev, rc_qp, &dgid, service, priv, sizeof(priv),
                                              &conn_op);
            st.conn_closed = false;
          }
          break;
        case 4:
          fake_time_advance_ticks(TICKS_PER_SEC);
          break;
        case 5: {
          ib_address_vector av{};
          av.gid_present = 1;
          memcpy(av.gid.bytes, remote_gid, 16);
          ib_path_resolve(ibdev, &av);
          break;
        }
        case 6:
          if (st.joined) ib_multicast_leave(ibdev, ud, &st.membership);
          st.joined = false;
          break;
        case 7:
          if (st.conn) ib_cm_connection_destroy(ibdev, rc_qp, st.conn);
          st.conn = nullptr;
          break;
      }
      if (action) steps();

      ib_management_interface* mi = (sel & 1) ? ibdev->gsi : ibdev->smi;
      io_buffer* iobuf = io_buffer_alloc(IB_MAD_SIZE);
      if (!iobuf) continue;
      uint8_t* mad = static_cast<uint8_t*>(io_buffer_put(iobuf, IB_MAD_SIZE));
      memset(mad, 0, IB_MAD_SIZE);
      size_t take = len - 1 < IB_MAD_SIZE ? len - 1 : IB_MAD_SIZE;
      memcpy(mad, record + 1, take);
      if (!(sel & 0x40)) mad[IB_MAD_BASE_VERSION] = IB_MGMT_BASE_VERSION;
      if ((sel & 2) && !list_empty(&mi->requests)) {
        auto* req = list_entry(mi->requests.next, ib_mad_request, list);
        memcpy(&mad[IB_MAD_TID], &req->mad.bytes[IB_MAD_TID], 8);
      }
      if ((sel & 4) && st.conn) store_be32(&mad[28], st.conn->local_id);
      ib_address_vector source{};
      source.qpn = (sel & 1) ? 1 : 0;
      source.lid = port.sm_lid;  // everything comes from the subnet manager's port
      ib_management_interface_receive(ibdev, mi->qp, nullptr, &source, iobuf, 0);
      steps();
      hca->sent.clear();
      if (st.conn && st.conn_closed) {
        ib_cm_connection_destroy(ibdev, rc_qp, st.conn);
        st.conn = nullptr;
      }
    }

    if (st.conn) ib_cm_connection_destroy(ibdev, rc_qp, st.conn);
    for (ib_path_record_query* q : st.queries) {
      if (q) ib_path_record_query_destroy(ibdev, q);
    }
    if (st.joined) ib_multicast_leave(ibdev, ud, &st.membership);
    st = state{};
    ib_destroy_qp(ibdev, rc_qp);
    ib_destroy_qp(ibdev, ud);
    ib_destroy_cq(ibdev, cq);
    // Cached lookups still waiting go too; their datagrams complete below.
    ib_path_cache_reset_for_test();
    steps();
    hca->sent.clear();
    sm->received.clear();
    put_back_port();
  }
  retry_reset_for_test();
  zuvo_fuzz::expect_heap_blocks(baseline, "ib_mad");
  return 0;
}
