// The IPoIB peer node of the software fabric.
#include "tests/host/ipoib_node.h"

#include <cstring>

#include "tests/host/net_packets.h"

namespace zuvo_test {

namespace {
// Plays a remote host that answers ARP, DHCP and TFTP requests arriving over the fabric. Receive
// filters each packet by queue key, notes its sender and hands the contents to one of the answer
// methods, whose replies leave through the unicast or broadcast sender. The broadcast join has to
// succeed first, since it supplies the queue key, group LID and group GID those paths use. UDP
// replies that are not broadcast go to the sender noted last, whatever their IP destination.
constexpr uint16_t TYPE_IPV4 = 0x0800;
constexpr uint16_t TYPE_ARP = 0x0806;
const gid16 PEER_GID = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x02, 0x00, 0x00, 0x77, 0x01};
}  // namespace

ipoib_node::ipoib_node(ib_fabric& f, ib_subnet_manager& s) : fabric(f), sm(s) {
  lid = 0x20;
  gid = PEER_GID;
  ip = ip4(10, 0, 0, 1);
  lease_ip = ip4(10, 0, 0, 50);
}

// Fails while the subnet manager has no such group, so a caller can retry after another node has
// created it. Once it has returned true it should not be called again, because both member lists
// are appended to without a check for duplicates.
bool ipoib_node::join_broadcast() {
  // ff12:401b:ffff::ffff:ffff, the IPv4 broadcast group of the default partition.
  gid16 want = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  auto it = sm.groups.find(want);
  if (it == sm.groups.end()) return false;
  it->second.members.push_back(gid);
  mgid = want;
  mlid = it->second.mlid;
  qkey = it->second.qkey;
  fabric.peer_groups[mlid].push_back(this);
  return true;
}

void ipoib_node::send_unicast(uint16_t dlid, uint32_t dest_qpn, uint16_t type,
                              const ib_bytes& data) {
  ib_wire_packet pkt;
  pkt.slid = lid;
  pkt.dlid = dlid;
  pkt.src_qpn = qpn;
  pkt.dest_qpn = dest_qpn;
  pkt.qkey = qkey;
  pkt.sgid = gid;
  // The 4-byte encapsulation header: the type, then two zero bytes. ARP gives 08 06 00 00.
  pkt.payload = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0};
  pkt.payload.insert(pkt.payload.end(), data.begin(), data.end());
  fabric.send(pkt, this);
}

void ipoib_node::send_broadcast(uint16_t type, const ib_bytes& data) {
  ib_wire_packet pkt;
  pkt.slid = lid;
  pkt.dlid = mlid;
  pkt.src_qpn = qpn;
  pkt.dest_qpn = 0xffffff;
  pkt.qkey = qkey;
  pkt.grh = true;
  pkt.sgid = gid;
  pkt.dgid = mgid;
  pkt.payload = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0};
  pkt.payload.insert(pkt.payload.end(), data.begin(), data.end());
  fabric.send(pkt, this);
}

void ipoib_node::receive(ib_fabric&, const ib_wire_packet& pkt) {
  // Recorded before the filter, so tests also see packets the node ignores.
  received.push_back(pkt);
  if (pkt.qkey != qkey || pkt.payload.size() < 4) return;
  // Set before dispatch because the UDP answers below take their link address from it.
  last_client = {pkt.src_qpn, pkt.slid};
  uint16_t type = be16_at(pkt.payload, 0);
  ib_bytes data(pkt.payload.begin() + 4, pkt.payload.end());
  if (type == TYPE_ARP) {
    answer_arp(pkt, data);
    return;
  }
  if (type != TYPE_IPV4 || data.size() < 20 || (data[0] >> 4) != 4) return;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, the offset of the UDP header when
  // there are no IP options.
  size_t ihl = (data[0] & 0x0f) * 4u;
  if (data[9] != 17 || data.size() < ihl + 8) return;
  uint32_t src;
  // Copied raw, so the address stays in wire byte order and can be passed back as a reply's
  // destination.
  std::memcpy(&src, &data[12], 4);
  uint16_t sport = be16_at(data, ihl), dport = be16_at(data, ihl + 2);
  ib_bytes udp_payload(data.begin() + static_cast<long>(ihl) + 8, data.end());
  if (dport == 67) answer_dhcp(udp_payload);
  else if (dport == 69 || dport == 2000) answer_tftp(sport, dport, src, udp_payload);
}

// Each hardware address is 4 bytes holding the QPN in the lower three, then the 16-byte GID. With
// the 8-byte start that puts the sender's addresses at 8 and 28, the target's at 32 and 52, and
// the end at 56. Only requests for this node's own IP are counted and answered.
void ipoib_node::answer_arp(const ib_wire_packet& pkt, const ib_bytes& arp) {
  // hardware type 32, IPv4, 20-byte hardware and 4-byte protocol addresses.
  if (arp.size() < 56 || be16_at(arp, 0) != 32 || arp[4] != 20 || arp[5] != 4) return;
  if (be16_at(arp, 6) != 1) return;
  uint32_t tpa;
  std::memcpy(&tpa, &arp[52], 4);
  if (tpa != ip) return;
  arp_requests_seen++;
  // The reply goes to the QPN advertised in the ARP body, while the LID, which the body lacks,
  // comes from the packet header.
  uint32_t requester_qpn = static_cast<uint32_t>(arp[9] << 16 | arp[10] << 8 | arp[11]);
  ib_bytes reply(56, 0);
  put_be16(reply, 0, 32);
  put_be16(reply, 2, 0x0800);
  reply[4] = 20;
  reply[5] = 4;
  put_be16(reply, 6, 2);
  put_be32(reply, 8, qpn);  // byte 8 reserved, then the QPN
  reply[8] = 0;
  std::copy(gid.begin(), gid.end(), reply.begin() + 12);
  std::memcpy(&reply[28], &ip, 4);
  std::copy(arp.begin() + 8, arp.begin() + 28, reply.begin() + 32);  // the requester's address
  std::copy(arp.begin() + 28, arp.begin() + 32, reply.begin() + 52);
  send_unicast(pkt.slid, requester_qpn, TYPE_ARP, reply);
}

void ipoib_node::send_ipv4_udp(uint32_t dest, uint16_t sport, uint16_t dport,
                               const ib_bytes& payload, bool broadcast) {
  ib_bytes udp = udp_datagram(ip, dest, sport, dport, payload);
  ib_bytes packet = ipv4_packet({ip, dest}, udp);
  if (broadcast) {
    send_broadcast(TYPE_IPV4, packet);
  } else {
    send_unicast(last_client.lid, last_client.qpn, TYPE_IPV4, packet);
  }
}

void ipoib_node::answer_dhcp(const ib_bytes& msg) {
  // 240 bytes are the fixed BOOTP fields plus the 4-byte option cookie; operation 1 is a client's
  // request.
  if (msg.size() < 240 || msg[0] != 1) return;
  dhcp_messages++;
  client_htype = msg[1];
  client_hlen = msg[2];
  client_flags = be16_at(msg, 10);
  uint8_t type = 0;
  // Walks tag, length, value triples. A discover's 53, 1, 1 at offset 240 sets the type to 1 and
  // moves on to 243. A pad tag has no length byte, and an option running past the end stops the
  // walk.
  for (size_t i = 240; i + 1 < msg.size();) {
    uint8_t tag = msg[i];
    if (tag == 0) { i++; continue; }
    if (tag == 255) break;
    uint8_t len = msg[i + 1];
    if (i + 2 + len > msg.size()) break;
    if (tag == 53 && len == 1) type = msg[i + 2];
    if (tag == 61) client_id.assign(msg.begin() + static_cast<long>(i) + 2, msg.begin() + static_cast<long>(i) + 2 + len);
    i += 2u + len;
  }
  uint8_t answer = type == 1 ? 2 : type == 3 ? 5 : 0;  // discover: offer; request: ack
  if (!answer) return;
  ib_bytes reply(240, 0);
  reply[0] = 2;
  reply[1] = msg[1];
  reply[2] = msg[2];
  std::copy(msg.begin() + 4, msg.begin() + 8, reply.begin() + 4);    // xid
  std::copy(msg.begin() + 10, msg.begin() + 12, reply.begin() + 10); // flags
  std::memcpy(&reply[16], &lease_ip, 4);
  std::memcpy(&reply[20], &ip, 4);
  std::copy(msg.begin() + 28, msg.begin() + 44, reply.begin() + 28); // chaddr
  reply[236] = 99, reply[237] = 130, reply[238] = 83, reply[239] = 99;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(&ip);
  // In order: message type, server identifier, subnet mask, and a lease time of 0x0e10 = 3600
  // seconds.
  reply.insert(reply.end(), {53, 1, answer, 54, 4, s[0], s[1], s[2], s[3], 1, 4, 255, 255, 255, 0,
                             51, 4, 0, 0, 0x0e, 0x10});
  if (!client_id.empty()) {
    reply.push_back(61);
    reply.push_back(static_cast<uint8_t>(client_id.size()));
    reply.insert(reply.end(), client_id.begin(), client_id.end());
  }
  reply.push_back(255);
  // The top flag bit is the client's request for a broadcast answer, for when it cannot yet
  // receive unicast IP.
  bool broadcast = client_flags & 0x8000;
  send_ipv4_udp(broadcast ? 0xffffffffu : lease_ip, 67, 68, reply, broadcast);
}

// Sends the block numbered next_block, which counts from 1. For a 1000-byte file block 1 covers
// bytes 0 to 511 and block 2 the remaining 488. The offset never passes the end of the data,
// because the next block is only requested after an acknowledgment that lies within it.
void ipoib_node::send_tftp_block() {
  size_t off = tftp.next_block * 512 - 512;
  size_t n = tftp.data.size() > off ? std::min<size_t>(512, tftp.data.size() - off) : 0;
  ib_bytes msg = {0, 3, static_cast<uint8_t>(tftp.next_block >> 8),
                  static_cast<uint8_t>(tftp.next_block)};
  msg.insert(msg.end(), tftp.data.begin() + static_cast<long>(off),
             tftp.data.begin() + static_cast<long>(off + n));
  send_ipv4_udp(tftp.client_ip, 2000, tftp.client_port, msg, false);
}

void ipoib_node::answer_tftp(uint16_t sport, uint16_t dport, uint32_t src, const ib_bytes& msg) {
  if (msg.size() < 4) return;
  uint16_t op = be16_at(msg, 0);
  if (dport == 69 && op == 1) {  // read request: file name, mode, options ignored
    std::string name(reinterpret_cast<const char*>(&msg[2]));
    auto f = files.find(name);
    // A new read request discards any transfer in progress; the node serves one at a time.
    tftp = {};
    tftp.client_port = sport;
    tftp.client_ip = src;
    if (f == files.end()) {
      ib_bytes err = {0, 5, 0, 1};
      for (char c : std::string("File not found")) err.push_back(static_cast<uint8_t>(c));
      err.push_back(0);
      send_ipv4_udp(src, 2000, sport, err, false);
      return;
    }
    tftp.data = f->second;
    tftp.next_block = 1;
    send_tftp_block();
  } else if (dport == 2000 && op == 4 && sport == tftp.client_port) {
    size_t acked = be16_at(msg, 2);
    // A repeated or stale acknowledgment is ignored, so a duplicate does not cause a block to be
    // sent twice.
    if (acked != tftp.next_block) return;
    // With 1000 bytes, acknowledging block 2 ends the transfer since 1024 > 1000. With exactly
    // 1024 it does not, and an empty block 3 follows, which tells the client the file is complete.
    if (acked * 512 > tftp.data.size()) return;  // the short last block was acknowledged
    tftp.next_block++;
    send_tftp_block();
  }
}

}  // namespace zuvo_test
