// A software Infiniband subnet for host tests: an in-memory fabric joining
// software host channel adapters (each an ib_device with queue pairs,
// completion queues, address vectors and multicast attachments) and test
// peers, among them a subnet manager with its subnet administrator.
//
// The peers are written from the wire layouts of management datagrams
// (common MAD header, SMP, SA PathRecord and MCMemberRecord), not from the
// system's own code. Packets travel as decoded header fields plus payload:
// what an adapter hands its driver after checking the headers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "core/device.h"
#include "infiniband/ib_device.h"

namespace zuvo_test {

using ib_bytes = std::vector<uint8_t>;
using gid16 = std::array<uint8_t, 16>;

constexpr uint16_t IB_PERMISSIVE_LID = 0xffff;

struct ib_wire_packet {
  uint16_t slid = 0, dlid = 0;
  uint8_t sl = 0;
  uint32_t src_qpn = 0, dest_qpn = 0;
  uint32_t qkey = 0;
  uint32_t psn = 0;  // a reliable connection's packet sequence number
  bool grh = false;
  gid16 sgid{}, dgid{};
  ib_bytes payload;
};

class ib_fabric;

// A node on the fabric other than a software adapter.
struct ib_peer {
  virtual ~ib_peer() = default;
  uint16_t lid = 0;
  gid16 gid{};
  // A packet for this peer's LID or for a group the peer listens to.
  virtual void receive(ib_fabric& fabric, const ib_wire_packet& pkt) = 0;
};

// A software adapter port driven through the device core.
struct soft_hca {
  zuvo::ib_device* ibdev = nullptr;
  zuvo::device_node dev{};
  ib_fabric* fabric = nullptr;
  int switch_port = 0;  // where directed-route SMPs find it
  // The port as the wire sees it: its physical link (a software adapter's
  // while it is open; an adapter model's owner sets it from the model), and
  // for a software adapter the LID and GID the subnet manager's PortInfo
  // Set gave its port, which its packets carry.
  bool link_up = false;
  uint16_t lid = 0;
  gid16 gid{};

  bool port_event = false;    // state change for poll_eq to report
  bool refuse_port_info = false;  // the adapter refuses every PortInfo Set
  int create_qp_failures = 0;     // next create_qp calls that fail
  uint64_t next_qpn = 0x48;
  int oversized_drops = 0;        // packets larger than the posted buffer

  struct completion {
    uint64_t qpn;
    bool is_send;
    uint32_t slot;
    int rc;
    zuvo::ib_address_vector dest, source;
  };
  std::map<zuvo::ib_completion_queue*, std::deque<completion>> completions;
  std::map<zuvo::ib_queue_pair*, std::deque<uint32_t>> posted_recv;  // slot indices
  std::vector<std::pair<zuvo::ib_queue_pair*, gid16>> attachments;
  std::deque<std::pair<uint64_t, ib_wire_packet>> inbox;  // target QPN, packet
  std::vector<ib_wire_packet> sent;                       // every packet sent, in order

  void deliver(uint64_t qpn, const ib_wire_packet& pkt) { inbox.emplace_back(qpn, pkt); }
  // Hands every waiting packet to `take` (target QPN, packet); those it
  // cannot take yet (false: no receive posted) wait for the next round.
  template <class Take>
  void drain(Take take) {
    std::deque<std::pair<uint64_t, ib_wire_packet>> waiting;
    while (!inbox.empty()) {
      auto [qpn, pkt] = inbox.front();
      inbox.pop_front();
      if (!take(qpn, pkt)) waiting.emplace_back(qpn, pkt);
    }
    inbox.swap(waiting);
  }
};

// Allocates an unregistered adapter port on the fabric; the test registers it.
soft_hca* soft_hca_create(ib_fabric& fabric, const uint8_t node_guid[8], const char* bus_name);
void soft_hca_destroy(soft_hca* hca);  // unregisters when registered

class ib_fabric {
 public:
  std::vector<soft_hca*> hcas;
  std::vector<ib_peer*> peers;
  // Multicast groups: MLID to the member peers (adapter members attach).
  std::map<uint16_t, std::vector<ib_peer*>> peer_groups;
  // The switch's forwarding table as the subnet manager programs it: each
  // LID it assigned to the switch port behind it.
  std::map<uint16_t, int> forwarding;

  // Routes one packet: directed-route SMPs by switch port, multicast by
  // group, unicast by the forwarding table to an adapter whose link is up,
  // else to the peer at that LID. Unknown LIDs are lost.
  void send(const ib_wire_packet& pkt, const void* from);
  // The LID the forwarding table gives the switch port (0: none).
  uint16_t lid_at(int switch_port) const;
  // One round of the subnet manager's sweep (the ticker's step).
  std::function<void()> on_pump;
  void pump() {
    if (on_pump) on_pump();
  }
};

// The subnet manager and subnet administrator at one LID.
struct ib_subnet_manager : ib_peer {
  explicit ib_subnet_manager(ib_fabric& fabric);
  ib_fabric& fabric;
  uint64_t next_tid = 0x5300000000000001ull;
  gid16 subnet_prefix_gid{};  // first 8 bytes used
  uint16_t next_lid = 2;
  uint16_t next_mlid = 0xc001;
  bool answer_sa = true;        // false: the SA never answers
  bool answer_smp = true;       // false: the SM never configures ports
  bool refuse_joins = false;    // multicast joins answered with an error status
  uint8_t path_sl = 0, path_rate = 3;

  struct node_state {
    int stage = 0;  // 0 unseen, 1 NodeInfo asked, 2 armed asked, 3 active asked, 4 done
    uint16_t lid = 0;
    gid16 gid{};  // the subnet prefix and the port GUID the NodeInfo answer gave
  };
  std::map<int, node_state> nodes;  // by switch port
  std::map<uint64_t, int> tid_port; // outstanding SMPs: transaction to switch port
  std::vector<ib_bytes> received;   // every datagram received
  int sa_queries = 0;

  struct group {
    uint16_t mlid;
    uint32_t qkey;
    std::vector<gid16> members;
  };
  std::map<gid16, group> groups;

  // One sweep: a switch port whose link went down is forgotten (its LID
  // leaves the forwarding table); one whose link is up and that is unseen
  // is asked for its NodeInfo, then given a LID, Armed and Active.
  void sweep();
  void receive(ib_fabric& fabric, const ib_wire_packet& pkt) override;
  // Makes `member` a member of every group joined so far (once each), so
  // that group packets from other nodes reach it.
  void add_to_groups(ib_peer* member);

 private:
  void send_smp(int port, uint8_t method, uint16_t attr, uint32_t mod, const ib_bytes& data,
                uint16_t dlid);
  void answer_sa_query(const ib_wire_packet& pkt);
};

// The GID an adapter model's port sends from: the default subnet prefix
// and the port GUID its agent reports (the node GUID, the last byte
// advanced by the port number).
gid16 ib_model_port_gid(const std::array<uint8_t, 8>& node_guid, unsigned int port);

// Big-endian field access on datagram bytes, for the peers and tests.
uint16_t be16_at(const ib_bytes& b, size_t off);
uint32_t be32_at(const ib_bytes& b, size_t off);
void put_be16(ib_bytes& b, size_t off, uint16_t v);
void put_be32(ib_bytes& b, size_t off, uint32_t v);
void put_be64(ib_bytes& b, size_t off, uint64_t v);

}  // namespace zuvo_test
