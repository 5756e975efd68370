// A second node on the software fabric that speaks IP over Infiniband as
// RFC 4391 lays it out (4-byte encapsulation header, ARP with hardware type
// 32 and 20-byte addresses) and serves DHCP (RFC 2131, with the IPoIB
// conventions of RFC 4390: replies broadcast when asked) and TFTP (RFC 1350)
// over IPv4. Written from those documents, not from the system's code.
#pragma once

#include <map>
#include <string>

#include "tests/host/ib_fabric.h"

namespace zuvo_test {

struct ipoib_node : ib_peer {
  ipoib_node(ib_fabric& fabric, ib_subnet_manager& sm);
  ib_fabric& fabric;
  ib_subnet_manager& sm;
  uint32_t qpn = 0x000300;
  uint32_t ip;           // network order
  uint32_t lease_ip;     // handed out by DHCP
  uint32_t qkey = 0;     // the broadcast group's, once joined
  uint16_t mlid = 0;
  gid16 mgid{};

  std::map<std::string, std::string> files;  // served by TFTP
  // What the DHCP server saw of the client's last message.
  ib_bytes client_id;
  uint16_t client_flags = 0;
  uint8_t client_htype = 0, client_hlen = 0;
  int dhcp_messages = 0;
  int arp_requests_seen = 0;
  std::vector<ib_wire_packet> received;

  // Joins the partition's IPv4 broadcast group the client created.
  bool join_broadcast();
  void receive(ib_fabric& fabric, const ib_wire_packet& pkt) override;

  // Sends an IPoIB datagram (encapsulation header added here).
  void send_unicast(uint16_t dlid, uint32_t dest_qpn, uint16_t type, const ib_bytes& data);
  void send_broadcast(uint16_t type, const ib_bytes& data);

 private:
  struct client {
    uint32_t qpn = 0;
    uint16_t lid = 0;
  } last_client;
  struct transfer {
    std::string data;
    uint16_t client_port = 0;
    uint32_t client_ip = 0;
    size_t next_block = 0;
  } tftp;
  void answer_arp(const ib_wire_packet& pkt, const ib_bytes& arp);
  void answer_dhcp(const ib_bytes& dhcp);
  void answer_tftp(uint16_t sport, uint16_t dport, uint32_t src, const ib_bytes& msg);
  void send_ipv4_udp(uint32_t dest, uint16_t sport, uint16_t dport, const ib_bytes& payload,
                     bool broadcast);
  void send_tftp_block();
};

}  // namespace zuvo_test
