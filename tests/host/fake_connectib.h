// A directly driven ConnectX-class adapter (ConnectIB, or a later one that
// does not offer NODNIC) for driver tests: the initialisation segment with
// the command queue's address and doorbell; a firmware that walks the
// command entries, checks their signatures, tokens and mailbox blocks and
// answers each command with a status and its output (capabilities, pages it
// wants and takes back, UAR, event queue, protection domain, memory key,
// completion queues, queue pairs and their state transitions, port context,
// GID, P_Key table, multicast groups); the user-access page with send
// doorbells and the event-queue consumer index; send rings walked up to the
// doorbell record's counter, receive rings filled from the wire with the
// 40-byte header place first, completions with the owner bit of their lap,
// port-change events; and the port's management agent answering subnet
// management packets from the wire.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_mlx_gateway.h"

namespace zuvo_test {

class fake_connectib : public fake_io {
 public:
  struct options {
    uint16_t device = 0x1011;
    uint32_t boot_pages = 100, init_pages = 20;
    uint8_t log_stride = 6, log_size = 5;
    uint16_t pkey_log = 0;  // capability 0x32 as the adapter reports it
  };
  fake_connectib(fake_pci_bus& pci, fake_bus& hw) : fake_connectib(pci, hw, options{}) {}
  fake_connectib(fake_pci_bus& pci, fake_bus& hw, const options& o);
  ~fake_connectib() override;

  static constexpr uint64_t BAR0 = 0xd0000000;
  static constexpr uint32_t UAR_INDEX = 2, EQN = 7, PD = 0x55, MKEY_INDEX = 0x33;

  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::unique_ptr<fake_mlx_gateway> gw;
  std::array<uint8_t, 8> node_guid{0x00, 0x02, 0xc9, 0x03, 0x00, 0x44, 0x55, 0x60};
  std::array<uint8_t, 256> caps{};

  // Fault knobs.
  std::map<uint16_t, uint8_t> fail;  // opcode -> status byte
  bool stuck = false;                // entries are never handed back

  // What the firmware saw and holds.
  std::vector<uint16_t> commands;
  bool enabled = false, initialised = false, caps_set = false;
  std::set<uint64_t> pages;  // device addresses given
  uint32_t most_pages_per_command = 0;
  uint32_t uars = 0, pds = 0, mkeys = 0;
  struct eq_state {
    uint64_t ring = 0;
    uint32_t prod = 0, consumer = 0;
  } eq;
  bool eq_live = false;
  struct cq_state {
    uint64_t ring, dbr;
    uint32_t log, prod = 0;
  };
  std::map<uint32_t, cq_state> cqs;
  struct qp_state {
    uint32_t service, send_cqn, recv_cqn, log_rq, log_sq_units;
    uint64_t buf, dbr;
    uint32_t state = 0, port = 0, qkey = 0;
    uint32_t send_units = 0, recv_cons = 0;
  };
  std::map<uint32_t, qp_state> qps;
  std::map<std::array<uint8_t, 16>, std::set<uint32_t>> groups;
  uint32_t pkey_out_len = 0;
  uint8_t port_state = 2;  // Initialise: the link is up, the subnet not yet set up
  uint16_t lid = 0, sm_lid = 0;
  uint8_t sm_sl = 0;

  struct packet {
    uint32_t src_qpn, dest_qpn, qkey, dlid, sl;
    bool grh;
    std::array<uint8_t, 16> dgid;
    std::vector<uint8_t> payload;
  };
  std::vector<packet> sent;

  // A packet from the wire for a queue pair (1: the general services one).
  bool deliver(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid, uint32_t src_qpn,
               uint8_t sl, bool grh, const std::array<uint8_t, 16>& sgid,
               const std::array<uint8_t, 16>& dgid);
  // The management agent's answer to a subnet management packet.
  std::vector<uint8_t> smp_from_wire(const std::vector<uint8_t>& mad);
  bool raise_port_event(uint8_t subtype = 4);
  std::set<uint32_t> group_members(const std::array<uint8_t, 16>& gid) const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t cmdq_high_ = 0, cmdq_low_ = 0;
  uint32_t next_cqn_ = 0x80, next_qpn_ = 0x200;
  void doorbell(uint32_t bits);
  void execute(uint8_t* entry);
  uint8_t run(uint16_t op, uint16_t mod, const std::vector<uint8_t>& in, std::vector<uint8_t>& out);
  void walk_send(uint32_t qpn);
  bool write_cqe(uint32_t cqn, const uint8_t cqe[64]);
};

}  // namespace zuvo_test
