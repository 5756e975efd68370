// An MT25408-family adapter for driver tests: the command register (go
// bit, toggle, status byte, parameter words, 4 KiB-aligned mailboxes) and
// the firmware behind it, the reset register with the configuration space
// going away for a while, the firmware area, auxiliary and context memory
// mapped chunk by chunk (each chunk checked for size and alignment, every
// table of the initialisation block checked for being mapped), translation
// entries through which every queue buffer is reached, the memory key and
// protection domain checked in every data segment, the event queue,
// completion queues written with their owner bits and bounded by their
// consumer records, queue pairs whose send queues are walked by owner bit
// from the send doorbell and whose receive queues are filled up to the
// producer record (a reliable connection's sends going to the queue pair
// and LID its ready-to-receive context names), multicast group entries behind a GID hash, port
// capabilities and sensing, a management agent answering local datagrams,
// port events, and each port's wire: Infiniband packets or Ethernet frames.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "net/netdevice.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

class fake_mt25408 : public fake_io {
 public:
  fake_mt25408(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x6340);
  ~fake_mt25408() override;

  static constexpr uint64_t BAR0 = 0xe0000000, BAR2 = 0xe8000000;
  static constexpr uint32_t CAP_IB = 1u << 24, CAP_ETH = 1u << 25;
  // Command status bytes.
  static constexpr uint8_t ST_INTERNAL = 0x01, ST_BAD_OP = 0x02, ST_BAD_PARAM = 0x03,
                           ST_BAD_STATE = 0x04, ST_BAD_RESOURCE = 0x05, ST_BUSY = 0x06,
                           ST_BAD_INDEX = 0x0a;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;

  // Firmware settings (reserved counts as logarithms, as the adapter reports them).
  uint16_t fw_pages = 6;
  uint32_t aux_pages = 3;
  uint8_t log_reserved_qps = 3, log_reserved_srqs = 0, log_reserved_cqs = 4, log_reserved_eqs = 2;
  uint8_t reserved_eqs = 0;  // a count; 0: the logarithm above applies
  uint8_t log_reserved_mtts = 4, log_reserved_mrws = 4, reserved_uars = 1;
  uint16_t cmpt_size = 64, qpc_size = 256, altc_size = 128, auxc_size = 64, srqc_size = 32,
           cqc_size = 64, eqc_size = 64, mtt_size = 8, dmpt_size = 64;
  uint32_t ports = 2;
  bool sensing = true;
  uint32_t caps[2] = {CAP_IB | CAP_ETH, CAP_IB | CAP_ETH};
  uint32_t sense[2] = {1, 2};  // 1 Infiniband, 2 Ethernet
  std::array<std::array<uint8_t, 6>, 2> mac{{{0x00, 0x02, 0xc9, 0x11, 0x22, 0x31},
                                             {0x00, 0x02, 0xc9, 0x11, 0x22, 0x32}}};
  std::array<uint8_t, 8> node_guid{0x00, 0x02, 0xc9, 0x03, 0x00, 0x40, 0x80, 0x00};
  bool link_up[2] = {true, true};
  uint32_t reset_reads = 3;  // configuration reads answered with all ones after a reset

  // Fault knobs.
  std::map<uint16_t, uint8_t> fail;  // opcode -> status byte
  std::map<uint16_t, int> fail_after;  // opcode -> successes before it fails with ST_INTERNAL
  bool stuck = false;        // a command's go bit never clears
  bool stale_toggle = false;  // the toggle bit never follows the command
  bool reset_hangs = false;   // the configuration space never comes back
  bool strip_vlan = false;    // Ethernet: received tags are stripped into the completion

  // What the firmware saw.
  std::vector<uint16_t> commands;
  std::map<uint16_t, std::vector<uint8_t>> last_in;  // input mailbox by opcode
  std::map<uint16_t, uint32_t> last_mod, last_op_mod;
  int hcr_writes = 0, resets = 0;
  bool fw_running = false, hca_up = false;
  std::map<uint64_t, uint64_t> fa, aux, icm;  // adapter page -> device address of the host page
  std::set<uint64_t> fa_hosts, icm_hosts;  // host pages lent, across starts
  uint64_t icm_size = 0;
  std::array<uint8_t, 512> init{};
  std::map<uint32_t, uint64_t> mtt;  // entry address -> page address
  uint32_t lkey = 0, pd = 0;
  bool mpt_valid = false;
  uint32_t special_base = ~0u;
  int eq_overruns = 0;
  struct eq_state {
    bool valid = false, mapped = false;
    uint32_t eqn = 0, log_size = 0, page_offset = 0, mtt_addr = 0, prod = 0, consumer = 0;
  } eq;
  struct cq_state {
    uint32_t log_size, page_offset, mtt_addr, eqn;
    uint64_t doorbell;
    uint32_t prod = 0;
  };
  std::map<uint32_t, cq_state> cqs;
  struct qp_state {
    uint32_t service, log_sq, log_rq, sq_stride, rq_stride, send_cqn, recv_cqn, page_offset,
        mtt_addr;
    uint64_t recv_doorbell;
    uint32_t state = 1;  // 1 init, 2 ready to receive, 3 ready to send
    uint32_t port = 0, qkey = 0;
    uint32_t remote_qpn = 0, remote_lid = 0;  // a reliable connection's other end
    uint32_t send_psn = 0, recv_psn = 0;
    uint32_t send_counter = 0, recv_counter = 0;
  };
  std::map<uint32_t, qp_state> qps;
  std::map<uint32_t, std::array<uint8_t, 64>> mcg;
  struct port_state {
    bool ib_set = false, eth_general = false, open = false;
    uint32_t eth_qpn = 0, mtu = 0;
    uint8_t state = 1;  // Infiniband port state
    uint16_t lid = 0, sm_lid = 0;
  };
  port_state port[2];

  // The Infiniband wire: what the send queues put out.
  struct packet {
    uint32_t qpn = 0, port = 0, dest_qpn = 0, qkey = 0, dlid = 0, sl = 0;
    bool grh = false;
    std::array<uint8_t, 16> dgid{};
    std::vector<uint8_t> headers;  // management queue pairs: the software-built headers
    std::vector<uint8_t> data;
  };
  std::vector<packet> sent_ib;
  // The Ethernet wire of port 2 (or whichever port runs Ethernet).
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint32_t> send_doorbells;

  struct rx_opts {
    int64_t byte_count = -1;  // a completion byte count instead of the true one
    int64_t counter = -1;     // a work-queue entry counter instead of the true one
    int64_t qpn = -1;         // a local QPN instead of the true one
    uint16_t vlan = 0;        // with strip_vlan: the tag reported
  };
  // An Infiniband packet into a queue pair's next receive entry.
  bool deliver_ib(uint32_t qpn, const std::vector<uint8_t>& payload, uint16_t slid,
                  uint32_t src_qpn, bool grh, const std::array<uint8_t, 16>& sgid,
                  const rx_opts& o);
  // An Ethernet frame from the wire of the port running Ethernet.
  bool deliver(const std::vector<uint8_t>& frame);
  bool deliver_eth(const std::vector<uint8_t>& frame, const rx_opts& o);
  // The queue pair a group entry names for the GID (0: none).
  uint32_t multicast_qpn(const std::array<uint8_t, 16>& gid) const;
  // A subnet management packet from the wire for the port's agent; the answer.
  std::vector<uint8_t> smp_from_wire(uint32_t port, const std::vector<uint8_t>& mad);
  // Raises a port-state event (type 9, subtype 4 up, 1 down).
  bool port_event(uint32_t port, bool up);
  // Any event entry, as the adapter writes it.
  bool raise_event(const uint8_t entry[32]);
  void set_port_state(uint32_t port, uint8_t state);
  // The multicast table index of a GID.
  uint32_t hash_of(const uint8_t* gid) const;

  // The Ethernet port's net device of the bound driver.
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci) const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
  struct uar_io : fake_io {
    fake_mt25408* dev;
    uint64_t read(uint64_t, unsigned int) override;
    void write(uint64_t offset, unsigned int size, uint64_t value) override;
  } uar_;

 private:
  uint32_t hcr_[7] = {};
  uint32_t reset_reads_left_ = 0;
  bool in_reset_ = false;
  void execute();
  uint8_t run(uint16_t op, uint32_t op_mod, uint64_t in_param, uint32_t mod, uint64_t* out_param,
              uint8_t* in, uint8_t* out);
  uint8_t map_chunk(std::map<uint64_t, uint64_t>& into, const uint8_t* e, uint64_t limit);
  bool icm_mapped(uint64_t base, uint64_t len) const;
  uint64_t table_base(size_t off) const;
  uint32_t log_of(size_t off) const;
  // Device memory of a queue buffer through its translation entries.
  uint8_t* translate(uint32_t mtt_addr, uint32_t page_offset, uint64_t off);
  void local_mad(uint32_t port, uint8_t* mad);
  void walk_send(uint32_t qpn);
  bool write_cqe(uint32_t cqn, const uint8_t cqe[32]);
  bool receive(uint32_t qpn, const std::vector<uint8_t>& head, const std::vector<uint8_t>& body,
               uint8_t cqe[32], const rx_opts& o);
  void full_reset();
};

}  // namespace zuvo_test
