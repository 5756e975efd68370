// The SRP proof through an adapter driver.
#include "tests/host/srp_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "core/open.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/storage/blockdev.h"
#include "net/storage/san.h"

using namespace zuvo;

namespace zuvo_test {

// The fabric keeps a plain pointer, so the peer has to stay alive while the fabric carries
// packets.
void srp_proof_peer(srp_cm_peer& peer, ib_fabric& fabric) {
  peer.fabric = &fabric;
  peer.lid = 0x60;
  // The root path below spells out the same sixteen bytes as fe800000000000000002c90900000060, so
  // the two have to change together.
  peer.gid = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x09, 0, 0, 0, 0x60};
  fabric.peers.push_back(&peer);
  peer.target.disk.resize(SRP_PROOF_BLOCK * SRP_PROOF_BLOCKS);
  // Byte 0 of block 5 is i = 2560, giving 5 * 13 + 2560 % 241 = 65 + 150 = 215. As 241 does not
  // divide 512, the ramp runs on across block borders.
  for (size_t i = 0; i < peer.target.disk.size(); i++)
    peer.target.disk[i] = uint8_t((i / SRP_PROOF_BLOCK) * 13 + i % 241);
}

std::string srp_proof_root(const std::string& sgid) {
  return sgid +
         ":1122334455667788::fe800000000000000002c90900000060:ffff:"
         "0002c90200005a5a:1:0002c90200aabbcc:0002c90200112233";
}

std::string srp_proof_root(const ib_device* ibdev) {
  static const char digits[] = "0123456789abcdef";
  std::string sgid;
  // Two digits per byte, high nibble first and without separators: 0xfe becomes "fe", and 16 bytes
  // give 32 digits.
  for (uint8_t b : ibdev->gid.bytes) sgid += {digits[b >> 4], digits[b & 15]};
  return "ib_srp:" + srp_proof_root(sgid);
}

void srp_expect_attach(ib_device* ibdev, srp_cm_peer& peer, fake_block_user& user,
                       const std::function<void()>& pump) {
  ASSERT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
  peer.target.memory_handle = ibdev->rdma_key;
  int rc = data_transfer_open_uri_string(&user.block, srp_proof_root(ibdev).c_str());
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  // Stops at a window change (login accepted) or a close (login failed). After ten rounds with
  // neither, the asserts below fail.
  for (int i = 0; i < 10 && user.window_changes == 0 && user.closes == 0; i++) pump();
  ASSERT_TRUE(peer.connected);
  ASSERT_EQ(user.closes, 0) << error_message_text(user.status);
  ASSERT_EQ(user.window_changes, 1);
}

void srp_expect_attach_and_read(ib_device* ibdev, srp_cm_peer& peer, fake_block_user& user,
                                const std::function<void()>& pump) {
  // A fatal assert in the helper returns from the helper alone; the wrapper makes this function
  // stop too, instead of reading from a disk that did not attach.
  ASSERT_NO_FATAL_FAILURE(srp_expect_attach(ibdev, peer, user, pump));

  fake_request req;
  std::vector<uint8_t> buf(3 * SRP_PROOF_BLOCK);
  ASSERT_EQ(block_device_read(&user.block, &req.data, 5, 3, buf.data(), buf.size()), 0);
  for (int i = 0; i < 10 && req.closes == 0; i++) pump();
  ASSERT_EQ(req.closes, 1);
  EXPECT_EQ(req.status, 0) << error_message_text(req.status);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), peer.target.disk.begin() + 5 * SRP_PROOF_BLOCK));
}

void srp_expect_refused(ib_device* ibdev, srp_cm_peer& peer, int expected) {
  ASSERT_EQ(ibdev->port_state, IB_PORT_STATE_ACTIVE);
  // Taken before both attempts, so the comparisons at the end cover the direct open and the SAN
  // registration together.
  uint32_t opens = ibdev->open_count;
  uint64_t start = current_ticks();
  fake_block_user user;
  int rc = data_transfer_open_uri_string(&user.block, srp_proof_root(ibdev).c_str());
  ASSERT_EQ(rc, expected) << error_message_text(rc);  // accepted: the SAN layer would wait
  EXPECT_EQ(user.closes, 0);

  uri* u = uri_parse(srp_proof_root(ibdev).c_str());
  ASSERT_NE(u, nullptr);
  san_device* sandev = san_device_alloc(&u, 1, 0);
  ASSERT_NE(sandev, nullptr);
  EXPECT_EQ(san_device_register(sandev, 0x80, 0), expected);
  // Both references are dropped before the open count is compared, so that nothing they keep alive
  // is counted.
  san_device_put(sandev);
  uri_put(u);

  EXPECT_EQ(current_ticks(), start);  // no retry, no wait
  EXPECT_TRUE(peer.req.empty());      // no connection request went out
  EXPECT_FALSE(peer.connected);
  EXPECT_EQ(ibdev->open_count, opens);
  list_for_each_entry(q, &ibdev->qps, ib_queue_pair, list) EXPECT_NE(q->type, IB_QPT_RC);
}

}  // namespace zuvo_test
