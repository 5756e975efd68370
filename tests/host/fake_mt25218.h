// An MT25218/MT25204 adapter for driver tests: its firmware behind the
// command register (go bit, status byte, parameter words and mailboxes),
// the reset register, the firmware area, auxiliary and context memory
// mapped chunk by chunk (each chunk checked for size and alignment), the
// context tables found through the initialisation block, the doorbell
// records found in context memory, the event queue, completion queues
// written with their owner bits, queue pairs whose send rings are walked by
// the next-entry links up to the doorbell records' counters, receive rings
// filled from the wire, multicast group entries behind their GID hash and a
// management agent answering local datagrams with the two ports' state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

class fake_mt25218 : public fake_io {
 public:
  fake_mt25218(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x6282);
  ~fake_mt25218() override;

  static constexpr uint64_t BAR0 = 0xf0000000, BAR2 = 0xf8000000, EQ_DB = 0xf9000000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;

  // Firmware settings: logarithms of the device limits.
  uint8_t log_reserved_qps = 3, log_reserved_cqs = 7, log_reserved_mrws = 4, eqn = 0x5;
  uint8_t reserved_uars = 1;
  uint16_t fw_pages = 0x10, aux_pages = 3;
  std::array<uint8_t, 8> node_guid{0x00, 0x02, 0xc9, 0x02, 0x00, 0x21, 0x43, 0x60};
  bool link_up = true;

  // A reset takes the configuration space away: it reads all ones and
  // takes no writes for this many reads, then comes back at its power-on
  // values (base addresses and command register cleared), so the windows
  // decode nothing until the driver puts them back. Unrestored, the
  // windows read all ones and drop writes.
  int reset_busy_reads = 3;
  int config_reads_lost = 0;    // configuration reads answered all ones
  int window_accesses_lost = 0; // window accesses while the windows decode nothing
  int vendor_dword_writes = 0;  // writes to the dwords at 0x58 and 0x5c
  bool decoding() const;

  // Fault knobs.
  std::map<uint16_t, uint8_t> fail;  // opcode -> status byte
  bool stuck = false;                // the go bit never clears
  int hcr_writes = 0;                // words written to the command register

  // What the firmware saw.
  std::vector<uint16_t> commands;
  std::map<uint16_t, std::vector<uint8_t>> last_in;  // input mailbox by opcode
  std::map<uint16_t, uint32_t> last_mod;             // input modifier by opcode
  bool fw_running = false, hca_up = false;
  int resets = 0;
  uint64_t icm_size = 0;
  std::map<uint64_t, uint64_t> icm;  // ICM page -> physical page
  std::map<uint64_t, uint64_t> aux;  // ICM page -> physical page
  uint64_t fa_bytes = 0;
  uint32_t mkey = 0, mpt_pd = 0;
  bool port_open[2] = {false, false};
  uint8_t port_state[2] = {1, 1};
  uint16_t lid[2] = {0, 0}, sm_lid[2] = {0, 0};
  uint32_t eq_consumer = 0;  // last value the driver wrote to the event-queue doorbell
  struct eq_state {
    uint64_t ring = 0;
    uint32_t entries = 0, prod = 0, pd = 0, key = 0;
    bool mapped = false;
  } eq;
  struct cq_state {
    uint64_t ring;
    uint32_t entries, ci_rec, arm_rec, prod, pd, key, eqn;
  };
  std::map<uint32_t, cq_state> cqs;
  struct qp_state {
    uint32_t service, port, pd, key, send_cqn, recv_cqn, send_rec, recv_rec;
    uint32_t log_sq, log_rq;
    uint64_t send_ring, recv_ring;
    uint32_t state = 1;  // 1 init, 2 ready to receive, 3 ready to send
    uint32_t qkey = 0;
    // A reliable connection's other end and sequence numbers, from the
    // ready-to-receive and ready-to-send contexts.
    uint32_t remote_qpn = 0, remote_lid = 0, send_psn = 0, recv_psn = 0;
    uint64_t send_next;  // next send request to walk
    uint32_t send_done = 0, recv_done = 0;
  };
  std::map<uint32_t, qp_state> qps;
  std::map<uint32_t, std::array<uint8_t, 64>> mgm;
  uint32_t special_base[2] = {~0u, ~0u};  // SMI, GSI

  struct packet {
    uint32_t qpn;  // source
    uint32_t dest_qpn = 0, qkey = 0, dlid = 0;
    uint32_t sl = 0, psn = 0;
    bool grh = false;
    std::array<uint8_t, 16> dgid{};
    std::vector<uint8_t> data;       // payload (SMI/GSI: headers then payload)
    std::vector<uint8_t> ud_headers;  // SMI/GSI: the software-built headers
    uint32_t data_key = 0;
  };
  std::vector<packet> sent;
  std::vector<std::pair<uint32_t, uint32_t>> doorbells;  // offset 0x10 and 0x14 words

  // A packet from the wire into the queue pair's next receive request.
  struct rx_opts {
    int byte_count = -1;     // a completion byte count instead of the true one
    int wqe_offset = -1;     // add to the request address in the completion
    uint8_t opcode = 0x00;   // 0xfe: receive error
  };
  bool deliver(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid, uint32_t src_qpn,
               const rx_opts& o);
  // A packet on a reliable connection: taken only from the other end the
  // queue pair's context names, at the next expected PSN; others are
  // dropped (counted in rc_dropped). False when not taken.
  bool deliver_rc(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                  uint32_t src_qpn, uint32_t psn);
  int rc_dropped = 0;
  // The queue pair a multicast group's entry names for the GID (0: none).
  uint32_t multicast_qpn(const std::array<uint8_t, 16>& gid) const;
  // A subnet management packet from the wire for the port's agent; returns
  // the answer to send back.
  std::vector<uint8_t> smp_from_wire(uint32_t port, const std::vector<uint8_t>& mad);
  // A port-state-change event for the port (1 or 2).
  bool raise_port_event(uint32_t port);
  // Changes a port's state as the subnet manager would, with an event.
  void set_port_state(uint32_t port, uint8_t state);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  // Doorbell page (BAR 2 + 0x1000) and event-queue doorbells.
  struct doorbell_io : fake_io {
    fake_mt25218* dev;
    uint32_t first = 0;  // the word at 0x10, until its partner at 0x14
    uint64_t read(uint64_t, unsigned int) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } uar_, eq_db_;

 private:
  uint32_t hcr_[7] = {};
  int busy_reads_left_ = 0;
  std::array<uint8_t, 512> init_block_{};
  void execute();
  uint8_t run(uint16_t op, uint32_t op_mod, uint64_t in_param, uint32_t mod, uint64_t* out_param,
              uint8_t* in, uint8_t* out);
  uint8_t map_chunk(std::map<uint64_t, uint64_t>& into, const uint8_t* e);
  uint8_t* icm_at(uint64_t icm_address);
  uint8_t* db_record(uint32_t index);
  void local_mad(uint32_t port, uint8_t* mad);
  void walk_send(uint32_t qpn);
  bool write_cqe(uint32_t cqn, const uint8_t cqe[32]);
  void full_reset();
};

}  // namespace zuvo_test
