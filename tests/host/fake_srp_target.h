// An SRP target behind a test transport, written from the SRP information
// unit layouts: it answers SRP_LOGIN_REQ with SRP_LOGIN_RSP or SRP_LOGIN_REJ
// (or not at all), and serves SRP_CMD on a small disk image by reading and
// writing the initiator's buffers at the addresses its direct data
// descriptors give, checking their memory handle. Answers come back from
// respond(), as from a remote node.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/acpi.h"
#include "core/interface.h"
#include "net/storage/san_target.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct fake_srp_target;
// The transport end the initiator is plugged to (a plain record).
struct fake_srp_port {
  zuvo::reference_count refcnt;
  zuvo::interface socket;
  fake_srp_target* target;
};

struct fake_srp_target {
  enum class login_mode { accept, reject, silent };

  fake_srp_port port;

  login_mode login = login_mode::accept;
  uint32_t reject_reason = 0;
  uint32_t memory_handle = 0x5a17c0de;  // the handle the target expects
  uint32_t block_size = 512;
  bytes disk;
  size_t window = 2048;
  // Commands that answer nothing (a target that went quiet).
  bool silent_commands = false;
  // When set, may replace the whole SRP_RSP answering a command (tag is the
  // command's 8 tag bytes; rsp holds the target's own answer).
  std::function<void(const bytes& cmd, bytes& rsp)> rewrite;
  // Blocks that fail with CHECK CONDITION, MEDIUM ERROR; and the response
  // data to send with that sense (none when empty).
  std::vector<uint64_t> bad_blocks;
  bytes response_data;

  // What the transport answers when asked to describe the target.
  zuvo::san_target description{};
  zuvo::acpi_descriptor acpi{};

  std::vector<bytes> received;  // every IU the initiator sent, in order
  std::deque<bytes> inbox;      // those not answered yet
  int closes = 0;
  int close_status = 1;

  fake_srp_target();
  ~fake_srp_target();
  // Answers every IU waiting; returns how many.
  int respond();
  // Steps the scheduler and answers until nothing moves.
  void pump(int rounds = 100);
  // Sends an IU of the test's own to the initiator; returns its status.
  int send(const bytes& iu);

  // Builds an SRP_RSP: 36 bytes, then response data, then sense data.
  static bytes make_rsp(const uint8_t tag[8], uint8_t status, uint8_t flags, uint32_t do_resid,
                        uint32_t di_resid, const bytes& response, const bytes& sense);
  // Fixed-format sense data (18 bytes).
  static bytes fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq);

 private:
  void answer(const bytes& iu);
  bytes command(const bytes& iu);
};

}  // namespace zuvo_test
