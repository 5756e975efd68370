// iSCSI initiator against a scripted target over fake sockets: login
// negotiation, one-way and mutual CHAP, redirection, login failures, SCSI
// commands with Data-In, R2T and Data-Out, and malformed PDUs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/crypto/chap.h"
#include "core/errors.h"
#include "core/lib/base64.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/blockdev.h"
#include "net/storage/iscsi.h"
#include "net/storage/san_target.h"
#include "net/vlan.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/fake_storage.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// An error is a negative number with packed fields: bits 8 to 12 tell apart failures with the same
// base code, and module_of reads the module from bits 16 to 23.
uint32_t discriminator(int rc) { return (static_cast<uint32_t>(-rc) >> 8) & 0x1f; }
uint32_t module_of(int rc) { return (static_cast<uint32_t>(-rc) >> 16) & 0xff; }

// Reads through unsigned bytes, because a plain char above 0x7f could be sign-extended and spoil
// the upper bits.
uint32_t be32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Overwrites four bytes in place, most significant first; the string must already reach at least
// to at + 4.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> (24 - 8 * i));
}

// One PDU as the target sees it: the 48-byte basic header and the data segment, without additional
// headers or padding.
struct pdu {
  std::string bhs;
  std::string data;
  // The mask removes bit 0x40, the immediate flag, so a login sent as 0x43 compares equal to 0x03.
  uint8_t opcode() const { return uint8_t(bhs[0]) & 0x3f; }
  uint8_t flags() const { return uint8_t(bhs[1]); }
  uint32_t itt() const { return be32(bhs, 16); }
  // Splits login text into key and value pairs. Each pair must end in a NUL, since the next one is
  // looked for right after it; if a key is repeated, the last value stays.
  std::map<std::string, std::string> keys() const {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\0', pos);
      std::string kv = data.substr(pos, end - pos);
      size_t eq = kv.find('=');
      out[kv.substr(0, eq)] = kv.substr(eq + 1);
      pos = end + 1;
    }
    return out;
  }
};

// A PDU as the target sends it: data padded, `ahs_words` of additional header.
std::string make_pdu(uint8_t opcode, uint8_t flags, const std::string& data,
                     const std::function<void(std::string&)>& fill = nullptr,
                     uint8_t ahs_words = 0) {
  std::string bhs(48, '\0');
  bhs[0] = char(opcode);
  bhs[1] = char(flags);
  bhs[4] = char(ahs_words);
  // The length takes three bytes and counts the data without its padding.
  bhs[5] = char(data.size() >> 16);
  bhs[6] = char(data.size() >> 8);
  bhs[7] = char(data.size());
  // Runs after the standard fields are set, so a caller can overwrite any header byte, even the
  // length.
  if (fill) fill(bhs);
  std::string out = bhs + std::string(4 * ahs_words, 'A') + data;
  // Pads to a multiple of four: 5 bytes of data get 3 more, 4 get none thanks to the outer
  // remainder.
  out.append((4 - data.size() % 4) % 4, '\0');
  return out;
}

std::string text(std::initializer_list<std::string> pairs) {
  std::string out;
  // The terminator is added as a one-character string, because appending the literal "\0" would
  // add nothing.
  for (auto& p : pairs) out += p + std::string(1, '\0');
  return out;
}

// Lower-case digits, as the target compares the initiator's CHAP_R with this text character by
// character.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// MD5 CHAP response over identifier, secret and challenge.
std::string chap_md5(uint8_t id, const std::string& secret, const std::vector<uint8_t>& challenge) {
  chap_response c = {};
  EXPECT_EQ(chap_begin(&c, &md5_algorithm), 0);
  // CHAP defines the digest over identifier, secret and challenge in exactly this order. Both
  // sides of mutual CHAP are computed here, each with its own identifier and secret.
  chap_add(&c, &id, 1);
  chap_add(&c, secret.data(), secret.size());
  chap_add(&c, challenge.data(), challenge.size());
  chap_compute_response(&c);
  // The response is turned into text before chap_end finishes with the context.
  std::string out = hex(c.response, c.response_length);
  chap_end(&c);
  return out;
}

// What the target demands at login. The two CHAP forms differ only in whether the challenge is
// sent as hex or as base64.
enum class auth { none, chap, chap_base64 };

// The scripted target: logs the initiator in and serves a small disk.
struct target {
  fake_sockets* sockets;
  // Number of sockets when the target last looked; a different count means the initiator has
  // opened a new connection.
  size_t next_socket = 0;
  size_t consumed = 0;  // entries of the current socket's sent list
  std::string stream;
  // Each complete PDU received so far, in order and over all connections, including those a hook
  // answered.
  std::vector<pdu> seen;
  auth method = auth::none;
  std::string user = "alice", secret = "alice-secret-12";
  bool mutual = false;
  std::string target_user = "tgt", target_secret = "target-secret-1";
  bool skip_target_auth = false;
  bool bad_target_response = false;
  bool bad_target_name = false;
  size_t chunk = 0;  // deliver in pieces of this size (0: whole)
  std::vector<uint8_t> disk = std::vector<uint8_t>(512 * 64, 0);
  // Overrides the answer to one PDU; return true when handled.
  std::function<bool(target&, const pdu&)> hook;
  // Used and then raised by each response. The first login reply carries 100, so the initiator's
  // second login must expect 101.
  uint32_t statsn = 100;
  int logins = 0;
  uint8_t chap_id = 0x2a;
  std::vector<uint8_t> chap_challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Keeps a write between the R2T and its last Data-Out, together with the command that the final
  // response has to answer.
  std::vector<uint8_t> write_buffer;
  pdu write_cmd;

  // Always the newest socket, so after a redirect or a second session the replies go to the latest
  // connection.
  fake_socket* sock() { return sockets->last(); }

  void send(const std::string& bytes) {
    fake_socket* s = sock();
    if (!chunk) {
      fake_socket_send(s, bytes);
      return;
    }
    // Splits the bytes regardless of PDU borders, so a header or a value may arrive in several
    // parts.
    for (size_t i = 0; i < bytes.size(); i += chunk) fake_socket_send(s, bytes.substr(i, chunk));
  }
  std::string response(uint8_t opcode, uint8_t flags, const std::string& data,
                       const pdu& req, const std::function<void(std::string&)>& fill = nullptr,
                       uint8_t ahs_words = 0) {
    return make_pdu(
        opcode, flags, data,
        [&](std::string& bhs) {
          // The reply repeats the request's tag, by which the initiator finds the command, takes
          // the next StatSN and reports the request's CmdSN plus one as expected next. The
          // caller's fill runs last and may replace these.
          put32(bhs, 16, req.itt());
          put32(bhs, 24, statsn++);
          put32(bhs, 28, be32(req.bhs, 24) + 1);
          if (fill) fill(bhs);
        },
        ahs_words);
  }
  void login_reply(const pdu& req, uint8_t flags, const std::string& data) {
    send(response(0x23, flags, data, req));
  }

  // Keeps no state between requests: the stage bits and the keys present tell which step this is.
  // With CHAP the steps are the AuthMethod offer, CHAP_A, CHAP_R and then the operational stage.
  void answer_login(const pdu& req) {
    logins++;
    auto k = req.keys();
    uint8_t csg = (req.flags() >> 2) & 3;
    if (csg == 1) {  // operational: done
      // Transit bit, current stage 1 and next stage 3: login is complete and SCSI commands may
      // follow.
      login_reply(req, 0x80 | 0x04 | 3, text({"HeaderDigest=None", "MaxRecvDataSegmentLength=65536"}));
      return;
    }
    // Also taken when the initiator offers only None, even if this target is set to use CHAP.
    if (method == auth::none || (k.count("AuthMethod") && k["AuthMethod"] == "None")) {
      login_reply(req, 0x80 | 1, text({"AuthMethod=None", "TargetPortalGroupTag=1"}));
      return;
    }
    if (k.count("AuthMethod")) {
      // Flags of 0 keep the login in the security stage, so the initiator has to go on with the
      // CHAP keys.
      login_reply(req, 0, text({"AuthMethod=CHAP"}));
    } else if (k.count("CHAP_A")) {
      std::string c;
      if (method == auth::chap_base64) {
        char b64[64];
        base64_encode(chap_challenge.data(), chap_challenge.size(), b64, sizeof(b64));
        c = std::string("0b") + b64;
      } else {
        c = "0x" + hex(chap_challenge.data(), chap_challenge.size());
      }
      login_reply(req, 0, text({"CHAP_A=5", "CHAP_I=" + std::to_string(chap_id), "CHAP_C=" + c}));
    } else if (k.count("CHAP_R")) {
      // Looking up a missing key yields an empty string, so an absent name shows as a failed
      // comparison.
      EXPECT_EQ(k["CHAP_N"], user);
      bool ok = k["CHAP_R"] == "0x" + chap_md5(chap_id, secret, chap_challenge);
      EXPECT_TRUE(ok);
      if (!ok) {
        login_reply(req, 0, "");
        return;
      }
      std::vector<std::string> out;
      if (mutual && !skip_target_auth) {
        EXPECT_TRUE(k.count("CHAP_I") && k.count("CHAP_C"));
        // The initiator sends its identifier in decimal and its challenge in hex; substr(2) takes
        // off the "0x".
        uint8_t id = uint8_t(std::stoi(k["CHAP_I"]));
        std::vector<uint8_t> ch = unhex(k["CHAP_C"].substr(2));
        EXPECT_EQ(ch.size(), 16u);
        std::string r = chap_md5(id, target_secret, ch);
        // Changes one digit to another valid one, so the value still decodes and only the
        // comparison can fail.
        if (bad_target_response) r[0] = r[0] == '0' ? '1' : '0';
        login_reply(req, 0x80 | 1,
                    text({"CHAP_N=" + (bad_target_name ? std::string("mallory") : target_user),
                          "CHAP_R=0x" + r}));
      } else {
        // Ends the security stage without proving the target's identity. That is right for one-way
        // CHAP, and the missing proof that skip_target_auth is there to produce.
        login_reply(req, 0x80 | 1, "");
      }
    }
  }

  void answer_command(const pdu& req) {
    // The command block is the last 16 bytes of the basic header.
    std::string cdb = req.bhs.substr(32, 16);
    uint8_t op = uint8_t(cdb[0]);
    auto good = [&](const pdu& r) {
      send(response(0x21, 0x80, "", r));
    };
    if (op == 0x00) {
      good(req);
    } else if (op == 0x25) {  // READ CAPACITY (10)
      std::string d(8, '\0');
      // READ CAPACITY reports the last block's number, not the count: the 64-block disk answers
      // 63.
      put32(d, 0, uint32_t(disk.size() / 512 - 1));
      put32(d, 4, 512);
      // Flags 0x81 mean final and status included, so no separate SCSI Response follows this data.
      send(response(0x25, 0x81, d, req, [](std::string& b) { put32(b, 40, 0); }));
    } else if (op == 0x28 || op == 0x2a) {
      // Both fields are big-endian: the block number in bytes 2 to 5 and the count in bytes 7 and
      // 8.
      uint32_t lba = be32(cdb, 2);
      uint32_t count = (uint8_t(cdb[7]) << 8) | uint8_t(cdb[8]);
      if (op == 0x28) {
        // Two Data-In PDUs, the second with the status.
        std::string d(reinterpret_cast<char*>(&disk[lba * 512]), count * 512);
        // Reading two blocks gives 1024 bytes, sent as 512 at offset 0 and 512 at offset 512; the
        // offset goes into the header at byte 40.
        size_t half = d.size() / 2;
        send(response(0x25, 0x00, d.substr(0, half), req));
        send(response(0x25, 0x81, d.substr(half), req,
                      [&](std::string& b) { put32(b, 40, uint32_t(half)); }));
      } else {
        write_cmd = req;
        write_buffer.assign(count * 512, 0);
        // One R2T asks for the whole write: transfer tag 0x7777 at byte 20, offset 0 at 40 and the
        // full length at 44.
        send(response(0x31, 0x80, "", req, [&](std::string& b) {
          put32(b, 20, 0x7777);
          put32(b, 40, 0);
          put32(b, 44, count * 512);
        }));
      }
    } else {
      // Other commands are answered as successful and without data.
      good(req);
    }
  }

  void answer_data_out(const pdu& req) {
    // The initiator must return the tag from the R2T in each Data-Out.
    EXPECT_EQ(be32(req.bhs, 20), 0x7777u);
    uint32_t offset = be32(req.bhs, 40);
    memcpy(&write_buffer[offset], req.data.data(), req.data.size());
    // Only the PDU with the final bit copies the buffer to the disk and sends the response, which
    // is addressed to the original write command.
    if (req.flags() & 0x80) {
      uint32_t lba = be32(write_cmd.bhs, 32 + 2);
      memcpy(&disk[lba * 512], write_buffer.data(), write_buffer.size());
      send(response(0x21, 0x80, "", write_cmd));
    }
  }

  // Parses what the initiator sent since last time and answers it.
  bool step() {
    fake_socket* s = sock();
    if (!s) return false;
    // Bytes left over from the previous connection mean nothing on the new one, so the position
    // and the stream start again.
    if (sockets->sockets.size() != next_socket) {
      next_socket = sockets->sockets.size();
      consumed = 0;
      stream.clear();
    }
    bool moved = false;
    while (consumed < s->sent.size()) stream += s->sent[consumed++];
    // One pass may bring several PDUs or only part of one. The loop takes out whole ones and
    // leaves the rest in stream for the next call.
    for (;;) {
      if (stream.size() < 48) break;
      size_t dlen = (uint8_t(stream[5]) << 16) | (uint8_t(stream[6]) << 8) | uint8_t(stream[7]);
      // Header, additional header words, data and padding: 5 bytes of data with no additional
      // header take 48 + 5 + 3 = 56.
      size_t total = 48 + 4 * uint8_t(stream[4]) + dlen + (4 - dlen % 4) % 4;
      if (stream.size() < total) break;
      pdu p{stream.substr(0, 48), stream.substr(48 + 4 * uint8_t(stream[4]), dlen)};
      stream.erase(0, total);
      seen.push_back(p);
      moved = true;
      // The PDU is already recorded here, so tests find it in seen even when the hook replaces the
      // normal answer.
      if (hook && hook(*this, p)) continue;
      switch (p.opcode()) {
        case 0x03: answer_login(p); break;
        case 0x01: answer_command(p); break;
        case 0x05: answer_data_out(p); break;
        default: break;
      }
    }
    return moved;
  }
  // Alternates one scheduler step for the initiator with one for the target. The number of rounds
  // is fixed, so a session that stalls ends in a failed expectation and not in a hang.
  void pump(int rounds = 100) {
    for (int i = 0; i < rounds; i++) {
      scheduler_step();
      step();
    }
  }
  std::vector<pdu> of(uint8_t opcode) const {
    std::vector<pdu> out;
    for (auto& p : seen) if (p.opcode() == opcode) out.push_back(p);
    return out;
  }
};

// Stores into the root settings, which iscsi_open reads. A null value has length 0, the form
// TearDown uses to clear a setting.
void store(const setting& s, const char* value) {
  ASSERT_GE(setting_store(nullptr, &s, value, value ? strlen(value) : 0), 0);
}

// Fixture with one scripted target and one block device user. The order of members matters: t
// takes the address of sockets, and restore_ comes first so that it is destroyed last.
struct iscsi_fixture : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  fake_sockets sockets;
  target t{&sockets};
  fake_block_user user;

  void SetUp() override {
    process_reset_for_test();
    iscsi_reset_for_test();
    store(initiator_iqn_setting, "iqn.2026-01.test:host");
  }
  void TearDown() override {
    // The settings are global, so names and passwords left behind would change what the next test
    // offers at login.
    for (const setting* s : {&initiator_iqn_setting, &username_setting, &password_setting,
                             &reverse_username_setting, &reverse_password_setting,
                             &hostname_setting})
      setting_store(nullptr, s, nullptr, 0);
    drbg_uninstantiate(&rbg_state);
    process_reset_for_test();
  }
  int open(const char* root_path) {
    uri* u = uri_parse(root_path);
    int rc = iscsi_open(&user.block, u);
    // The parsed URI is released here whether or not the open succeeded.
    uri_put(u);
    return rc;
  }
  // Stores the same names and secrets the target checks against. Mutual CHAP also needs the random
  // generator started, since the initiator has to make up a challenge of its own.
  void credentials(bool mutual) {
    store(username_setting, t.user.c_str());
    store(password_setting, t.secret.c_str());
    if (mutual) {
      ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
      store(reverse_username_setting, t.target_user.c_str());
      store(reverse_password_setting, t.target_secret.c_str());
      // Affects only the fixture's target; tests that build their own set the flag on that one.
      t.mutual = true;
    }
  }
  // Logged in and the SCSI unit ready.
  bool logged_in() { return user.window_changes == 1 && user.closes == 0; }
};

// After the server come protocol, port and LUN, left empty to get the defaults, and then the
// target name.
const char* const ROOT = "iscsi:192.168.0.1::::iqn.2026-01.test:disk";

}  // namespace

TEST_F(iscsi_fixture, LoginWithoutAuthentication) {
  // Only the first four colons separate fields. The target name contains colons itself and takes
  // all the rest, ":extra" included.
  ASSERT_EQ(open("iscsi:192.168.0.1:6:3261:1:iqn.2026-01.test:disk:extra"), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  EXPECT_EQ(socket_address_port(&sockets.last()->peer), 3261);
  auto logins = t.of(0x03);
  // Without authentication there are two requests: one that offers the method and names the
  // target, and one with the operational keys.
  ASSERT_EQ(logins.size(), 2u);
  const pdu& first = logins[0];
  EXPECT_EQ(uint8_t(first.bhs[0]), 0x43);
  // 0x81 asks to move from stage 0 to stage 1; the second request's 0x87 asks to go from stage 1
  // to stage 3, full operation.
  EXPECT_EQ(first.flags(), 0x81);
  EXPECT_EQ(uint8_t(first.bhs[8]), 0x40);
  auto k = first.keys();
  EXPECT_EQ(k["InitiatorName"], "iqn.2026-01.test:host");
  EXPECT_EQ(k["TargetName"], "iqn.2026-01.test:disk:extra");
  EXPECT_EQ(k["SessionType"], "Normal");
  EXPECT_EQ(k["AuthMethod"], "None");
  EXPECT_EQ(logins[1].flags(), 0x87);
  auto ops = logins[1].keys();
  EXPECT_EQ(ops.size(), 14u);
  EXPECT_EQ(ops["MaxRecvDataSegmentLength"], "8192");
  EXPECT_EQ(ops["ErrorRecoveryLevel"], "0");
  EXPECT_EQ(ops.count("AuthMethod"), 0u);
  // ExpStatSN follows the target's StatSN.
  EXPECT_EQ(be32(logins[1].bhs, 28), 101u);
  // The TEST UNIT READY carries the LUN and a fresh tag.
  auto cmds = t.of(0x01);
  ASSERT_EQ(cmds.size(), 1u);
  // LUN 1 sits in the second byte of the eight-byte field.
  EXPECT_EQ(cmds[0].bhs.substr(8, 8), std::string("\0\1\0\0\0\0\0\0", 8));
  EXPECT_EQ(cmds[0].itt(), 0x18ae0002u);
  // Final bit and simple task attribute, with neither the read nor the write bit, as the command
  // moves no data.
  EXPECT_EQ(cmds[0].flags(), 0x81);
  // The description the firmware layer names the disk by, through the SCSI device.
  san_target target;
  ASSERT_EQ(san_describe(&user.block, &target), 0);
  EXPECT_EQ(target.kind, SAN_TARGET_ISCSI);
  EXPECT_EQ(target.netdev, nullptr);
  EXPECT_NE(target.sockaddr, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.lun), 8),
            std::string("\0\1\0\0\0\0\0\0", 8));
  EXPECT_STREQ(target.target_name, "iqn.2026-01.test:disk:extra");
}

TEST_F(iscsi_fixture, BracketedIpv6ServerUsesDefaultPort) {
  // The brackets keep the colons of the address from being taken as field separators; the empty
  // port field gives 3260.
  ASSERT_EQ(open("iscsi:[fe80::1]::::iqn.2026-01.test:disk"), 0);
  t.pump();
  ASSERT_EQ(sockets.open_count(SOCKET_STREAM), 1u);
  EXPECT_EQ(sockets.last()->peer.family, AF_IPV6);
  EXPECT_EQ(socket_address_port(&sockets.last()->peer), 3260);
  EXPECT_TRUE(logged_in());
}

TEST_F(iscsi_fixture, DefaultInitiatorNameFromHostName) {
  // Removes the name stored by SetUp, so that one has to be built from the host name.
  setting_store(nullptr, &initiator_iqn_setting, nullptr, 0);
  store(hostname_setting, "box7");
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  EXPECT_EQ(t.of(0x03)[0].keys()["InitiatorName"], std::string(ISCSI_DEFAULT_IQN_PREFIX) + ":box7");
}

TEST_F(iscsi_fixture, BadRootPathsAndCredentials) {
  // Four fields, but no target name after them; the next path stops even earlier.
  EXPECT_EQ(discriminator(open("iscsi:1.2.3.4::3260:0")), 1u);
  EXPECT_EQ(discriminator(open("iscsi:1.2.3.4::")), 1u);
  // All fields are present but the server is empty, which is reported as unsupported and not as
  // malformed.
  EXPECT_EQ(error_base_of(open("iscsi:::::iqn.x")), ZENOTSUP);
  // Here the server is given and the target name is empty.
  int rc = open("iscsi:1.2.3.4::::");
  EXPECT_EQ(error_base_of(rc), ZEINVAL);
  EXPECT_EQ(discriminator(rc), 4u);
  // Reverse credentials without the reverse password.
  store(username_setting, "u");
  store(password_setting, "p");
  store(reverse_username_setting, "t");
  rc = open(ROOT);
  EXPECT_EQ(error_base_of(rc), ZEINVAL);
  EXPECT_EQ(discriminator(rc), 2u);
  EXPECT_EQ(module_of(rc), ISCSI_MODULE);
  // Each of these errors is found before a connection is attempted.
  EXPECT_EQ(sockets.open_count(SOCKET_STREAM), 0u);
}

TEST_F(iscsi_fixture, TargetDeclinesChapDespiteCredentials) {
  credentials(false);
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  EXPECT_TRUE(logged_in());
  // With one-way credentials None is offered as well, so a target that asks for no authentication
  // can still be used.
  EXPECT_EQ(t.of(0x03)[0].keys()["AuthMethod"], "CHAP,None");
}

TEST_F(iscsi_fixture, OneWayChapHexAndBase64) {
  for (auto m : {auth::chap, auth::chap_base64}) {
    SCOPED_TRACE(int(m));
    // Each pass has its own sockets, target and user, so the count of login requests starts from
    // zero.
    fake_sockets local;
    target tt{&local};
    tt.method = m;
    fake_block_user u2;
    credentials(false);
    uri* u = uri_parse(ROOT);
    ASSERT_EQ(iscsi_open(&u2.block, u), 0);
    uri_put(u);
    tt.pump();
    EXPECT_EQ(u2.window_changes, 1);
    EXPECT_EQ(u2.closes, 0);
    auto logins = tt.of(0x03);
    // The method offer, the algorithm, the response to the challenge and the operational keys.
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[1].keys()["CHAP_A"], "5");
    EXPECT_EQ(logins[2].keys().count("CHAP_C"), 0u);  // no challenge for the target
    EXPECT_EQ(logins[3].flags(), 0x87);
  }
}

TEST_F(iscsi_fixture, MutualChap) {
  credentials(true);
  t.method = auth::chap;
  t.chunk = 7;  // the receive machine copes with any split
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  EXPECT_TRUE(logged_in());
  auto logins = t.of(0x03);
  ASSERT_GE(logins.size(), 3u);
  // When the target has to prove itself, None is left out of the offer, so the target cannot end
  // the check by choosing it.
  EXPECT_EQ(logins[0].keys()["AuthMethod"], "CHAP");
  // "0x" and two digits for each of the 16 challenge bytes.
  EXPECT_EQ(logins[2].keys()["CHAP_C"].size(), 2u + 32u);
}

// Three ways for the target to fail its half: no proof at all is a protocol error, while a wrong
// response and a wrong name are both denied access, told apart by the discriminator.
TEST_F(iscsi_fixture, MutualChapFailures) {
  struct {
    bool skip, bad_response, bad_name;
    uint32_t base, disc;
  } cases[] = {
      {true, false, false, ZEPROTO, 0},
      {false, true, false, ZEACCES, 2},
      {false, false, true, ZEACCES, 1},
  };
  for (auto& c : cases) {
    fake_sockets local;
    target tt{&local};
    fake_block_user u2;
    credentials(true);
    tt.mutual = true;
    tt.method = auth::chap;
    tt.skip_target_auth = c.skip;
    tt.bad_target_response = c.bad_response;
    tt.bad_target_name = c.bad_name;
    uri* u = uri_parse(ROOT);
    ASSERT_EQ(iscsi_open(&u2.block, u), 0);
    uri_put(u);
    tt.pump();
    // The session closes with no window change, so the disk never became usable.
    EXPECT_EQ(u2.window_changes, 0);
    EXPECT_EQ(u2.closes, 1);
    EXPECT_EQ(error_base_of(u2.status), c.base);
    EXPECT_EQ(discriminator(u2.status), c.disc);
    EXPECT_TRUE(local.last()->closed);
    // credentials(true) starts the generator on each pass, so it has to be stopped before the next
    // one.
    drbg_uninstantiate(&rbg_state);
  }
}

TEST_F(iscsi_fixture, RedirectReconnectsToNamedTarget) {
  t.hook = [](target& tt, const pdu& p) {
    // Only logins on the first connection are redirected; once a second socket exists the normal
    // answers apply.
    if (p.opcode() != 0x03 || tt.sockets->sockets.size() != 1) return false;
    // Status class 1 is a redirection. The address names no port, so the new connection goes to
    // 3260, and the number after the comma is the portal group.
    tt.send(tt.response(0x23, 0, text({"TargetAddress=10.0.0.9,1"}), p,
                        [](std::string& b) { b[36] = 1; b[37] = 1; }));
    return true;
  };
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  ASSERT_EQ(sockets.open_count(SOCKET_STREAM), 2u);
  EXPECT_TRUE(sockets.sockets[0]->closed);
  EXPECT_EQ(sockets.last()->peer.address[0], 10);
  EXPECT_EQ(sockets.last()->peer.address[3], 9);
  EXPECT_EQ(socket_address_port(&sockets.last()->peer), 3260);
  EXPECT_TRUE(logged_in());
}

// The first rows return a status class and detail; the rows with class 0 report success but carry
// text the initiator cannot accept. The last one sends 9000 bytes, more than the 8192 the
// initiator declares as its limit.
TEST_F(iscsi_fixture, LoginFailures) {
  struct {
    uint8_t cls, detail;
    std::string data;
    uint32_t base, disc;
  } cases[] = {
      {2, 1, "", ZEPERM, 1},
      {2, 2, "", ZEPERM, 2},
      {2, 3, "", ZENODEV, 0},
      {2, 9, "", ZENOTSUP, 1},
      {3, 1, "", ZEIO, 1},
      {3, 7, "", ZENOTSUP, 4},
      {5, 0, "", ZEINVAL, 0},
      {0, 0, text({"NoSeparator"}), ZEPROTO, 5},
      {0, 0, text({"AuthMethod=Reject"}), ZEPROTO, 6},
      {0, 0, text({"CHAP_A=7"}), ZEPROTO, 1},
      {0, 0, text({"CHAP_I=12x"}), ZEPROTO, 2},
      {0, 0, text({"CHAP_I=1", "CHAP_C=0y00"}), ZEPROTO, 3},
      {0, 0, text({"CHAP_I=1", "CHAP_C=0x0g"}), ZEINVAL, 0},
      {0, 0, text({"CHAP_C=0x00"}), ZEPROTO, 2},  // challenge before identifier
      {0, 0, std::string(9000, 'a'), ZEPROTO, 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.cls) * 100 + c.detail);
    fake_sockets local;
    target tt{&local};
    fake_block_user u2;
    tt.hook = [&](target& x, const pdu& p) {
      // The same reply goes to each PDU with no transit bit, so the login cannot succeed by a
      // later answer.
      x.send(x.response(0x23, 0, c.data, p, [&](std::string& b) {
        b[36] = char(c.cls);
        b[37] = char(c.detail);
      }));
      return true;
    };
    uri* u = uri_parse(ROOT);
    ASSERT_EQ(iscsi_open(&u2.block, u), 0);
    uri_put(u);
    tt.pump();
    EXPECT_EQ(u2.closes, 1);
    EXPECT_EQ(error_base_of(u2.status), c.base);
    EXPECT_EQ(discriminator(u2.status), c.disc);
  }
}

// A value needs a prefix: 0x or 0X for hex, 0b for base64. Without one it is a protocol error,
// while bad digits after a valid prefix are an invalid value.
TEST_F(iscsi_fixture, LargeBinaryValues) {
  uint8_t buf[4];
  EXPECT_EQ(iscsi_large_binary_decode("0x0102ff", buf, sizeof(buf)), 3);
  EXPECT_EQ(buf[2], 0xff);
  EXPECT_EQ(iscsi_large_binary_decode("0XAABB", buf, sizeof(buf)), 2);
  // AQID decodes to the bytes 1, 2 and 3.
  EXPECT_EQ(iscsi_large_binary_decode("0bAQID", buf, sizeof(buf)), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(iscsi_large_binary_decode("0x0102030405", buf, sizeof(buf)), 5);  // counted, dropped
  EXPECT_EQ(error_base_of(iscsi_large_binary_decode("0b#AA=", buf, sizeof(buf))), ZEINVAL);
  EXPECT_EQ(error_base_of(iscsi_large_binary_decode("1234", buf, sizeof(buf))), ZEPROTO);
  EXPECT_EQ(error_base_of(iscsi_large_binary_decode("", buf, sizeof(buf))), ZEPROTO);
}

TEST_F(iscsi_fixture, ReadAndWriteBlocks) {
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  for (size_t i = 0; i < t.disk.size(); i++) t.disk[i] = uint8_t(i * 7);

  // Read: two Data-In PDUs, the last carrying the status; no SCSI Response.
  std::vector<uint8_t> in(1024);
  {
    fake_request req;
    // Two blocks from block 2 cover bytes 1024 to 2047 of the disk.
    ASSERT_GE(block_device_read(&user.block, &req.data, 2, 2, in.data(), in.size()), 0);
    t.pump();
    EXPECT_EQ(req.closes, 1);
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(memcmp(in.data(), &t.disk[1024], 1024), 0);
    // Final, read and simple task attribute; the expected transfer length is at byte 20 of the
    // header.
    EXPECT_EQ(t.of(0x01).back().flags(), 0x80 | 0x40 | 0x01);
    EXPECT_EQ(be32(t.of(0x01).back().bhs, 20), 1024u);
  }
  // Write of 4096 bytes: one R2T, eight Data-Out PDUs of 512 bytes.
  std::vector<uint8_t> out(4096);
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i ^ 0x5a);
  {
    fake_request req;
    // Forgets the login and the read, so that index 0 below is the write command.
    t.seen.clear();
    ASSERT_GE(block_device_write(&user.block, &req.data, 8, 8, out.data(), out.size()), 0);
    t.pump();
    EXPECT_EQ(req.closes, 1);
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(memcmp(&t.disk[8 * 512], out.data(), out.size()), 0);
    auto data_out = t.of(0x05);
    ASSERT_EQ(data_out.size(), 8u);
    for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(data_out[i].data.size(), 512u);
      // Byte 36 holds the data sequence number, counted from 0 within the R2T, and byte 40 the
      // offset into the write: PDU 3 starts at 1536.
      EXPECT_EQ(be32(data_out[i].bhs, 36), i);
      EXPECT_EQ(be32(data_out[i].bhs, 40), i * 512);
      // Only the last PDU may carry the final bit, because the target commits the write when it
      // sees it.
      EXPECT_EQ(data_out[i].flags(), i == 7 ? 0x80 : 0x00);
      EXPECT_EQ(data_out[i].itt(), t.of(0x01)[0].itt());
    }
    EXPECT_EQ(t.of(0x01)[0].flags(), 0x80 | 0x20 | 0x01);
  }
}

TEST_F(iscsi_fixture, CheckConditionReportsSense) {
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  // Installed after the login has finished, so the test command sent at start-up is not affected.
  t.hook = [](target& x, const pdu& p) {
    if (p.opcode() != 0x01) return false;
    std::string sense(18, '\0');
    sense[0] = 0x70;
    sense[2] = 0x03;  // medium error
    // Ten more bytes follow the first eight, which makes up the 18 bytes of sense data.
    sense[7] = 10;
    // The data segment starts with a two-byte sense length, 0x0012. The explicit count of 2 keeps
    // the leading NUL in the string.
    std::string data = std::string("\0\x12", 2) + sense;
    // Header byte 3 is the SCSI status, and 2 is CHECK CONDITION.
    x.send(x.response(0x21, 0x80, data, p, [](std::string& b) { b[3] = 0x02; }));
    return true;
  };
  std::vector<uint8_t> in(512);
  fake_request req;
  ASSERT_GE(block_device_read(&user.block, &req.data, 0, 1, in.data(), in.size()), 0);
  t.pump();
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(error_base_of(req.status), ZEIO);
}

TEST_F(iscsi_fixture, AdditionalHeaderAndPaddingSkipped) {
  ASSERT_EQ(open(ROOT), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  t.hook = [](target& x, const pdu& p) {
    if (p.opcode() != 0x01) return false;
    // A NOP-In with a 5-byte segment (3 padding bytes), then a response
    // with a 2-word additional header and a sense length beyond its data.
    x.send(make_pdu(0x20, 0x80, "hello"));
    // The sense length says 0x40 while only three bytes follow, so the reader has to go by the
    // data that is there. The two additional header words must be skipped before that data begins.
    x.send(x.response(0x21, 0x80, std::string("\0\x40\x70\0\x05", 5), p,
                      [](std::string& b) { b[3] = 0x02; }, 2));
    return true;
  };
  std::vector<uint8_t> in(512);
  fake_request req;
  ASSERT_GE(block_device_read(&user.block, &req.data, 0, 1, in.data(), in.size()), 0);
  t.pump();
  EXPECT_EQ(req.closes, 1);
  EXPECT_EQ(error_base_of(req.status), ZEIO);
  // A failed command ends only its request; the session stays open.
  EXPECT_EQ(user.closes, 0);
}

TEST_F(iscsi_fixture, BadTargetPdusCloseSession) {
  struct {
    const char* name;
    std::function<std::string(target&, const pdu&)> reply;
    uint32_t base;
  } cases[] = {
      {"data-in beyond buffer",
       [](target& x, const pdu& p) {
         // 512 bytes at offset 256 would end at 768, beyond the 512-byte read buffer.
         return x.response(0x25, 0x81, std::string(512, 'x'), p,
                           [](std::string& b) { put32(b, 40, 256); });
       },
       ZERANGE},
      {"r2t beyond buffer",
       [](target& x, const pdu& p) {
         // Asks for 4096 bytes of a write that has only 512.
         return x.response(0x31, 0x80, "", p, [](std::string& b) { put32(b, 44, 4096); });
       },
       ZERANGE},
      {"unknown opcode",
       [](target& x, const pdu& p) { return x.response(0x3e, 0x80, "abc", p); }, ZENOTSUP},
      {"response failure",
       [](target& x, const pdu& p) {
         // Byte 2 is the iSCSI response code; other than 0, it says the target did not complete
         // the command, whatever the SCSI status.
         return x.response(0x21, 0x80, "", p, [](std::string& b) { b[2] = 1; });
       },
       ZEIO},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_sockets local;
    target tt{&local};
    fake_block_user u2;
    uri* u = uri_parse(ROOT);
    ASSERT_EQ(iscsi_open(&u2.block, u), 0);
    uri_put(u);
    tt.pump();
    ASSERT_EQ(u2.window_changes, 1);
    tt.hook = [&](target& x, const pdu& p) {
      if (p.opcode() != 0x01) return false;
      x.send(c.reply(x, p));
      return true;
    };
    std::vector<uint8_t> buf(512);
    fake_request req;
    // An R2T makes sense only for outgoing data, so this row issues a write and the others a read.
    if (std::string(c.name).rfind("r2t", 0) == 0)
      ASSERT_GE(block_device_write(&u2.block, &req.data, 0, 1, buf.data(), buf.size()), 0);
    else
      ASSERT_GE(block_device_read(&u2.block, &req.data, 0, 1, buf.data(), buf.size()), 0);
    tt.pump();
    // After a protocol violation both the request and the session have to close, each exactly
    // once, and the connection with them.
    EXPECT_EQ(req.closes, 1);
    EXPECT_NE(req.status, 0);
    EXPECT_EQ(u2.closes, 1);
    EXPECT_EQ(error_base_of(u2.status), c.base);
    EXPECT_TRUE(local.last()->closed);
  }
}

// Builds the iBFT from the described sessions and keeps a copy of it.
std::vector<uint8_t> ibft_of(std::initializer_list<interface*> sessions) {
  std::vector<acpi_descriptor*> descs;
  for (interface* intf : sessions) {
    // The descriptor is asked for through the session's interface, completed and then added to the
    // list the table installer works from.
    acpi_descriptor* desc = acpi_describe(intf);
    EXPECT_NE(desc, nullptr);
    if (!desc) return {};
    EXPECT_EQ(desc->model->complete(desc), 0);
    acpi_descriptor_add(desc);
    descs.push_back(desc);
  }
  // Static so that the callback can fill it without capturing anything. It is shared between calls
  // and therefore cleared first.
  static std::vector<uint8_t> table;
  table.clear();
  EXPECT_EQ(acpi_tables_install([](acpi_header* h) {
              if (h->signature == acpi_signature("iBFT")) {
                auto* b = reinterpret_cast<uint8_t*>(h);
                // The bytes are copied in the callback, so the test can examine the table after
                // sessions and devices are gone.
                table.assign(b, b + h->length);
              }
              return 0;
            }),
            0);
  // Takes the descriptors off the list again, so that a later build does not include them.
  for (acpi_descriptor* desc : descs) acpi_descriptor_remove(desc);
  return table;
}

// Field readers over a built table.
struct ibft_view {
  // Only a reference: the vector must outlive the view. Reads go through at(), so a bad offset in
  // the table throws and does not read beyond it.
  const std::vector<uint8_t>& t;
  size_t u16(size_t at) const { return size_t(t.at(at) | t.at(at + 1) << 8); }
  std::string str(size_t at) const {
    // A string entry is a length and an offset from the start of the table. The length leaves out
    // the terminating NUL, which must still be there; length 0 means no string.
    size_t len = u16(at), off = u16(at + 2);
    if (!len) return std::string();
    EXPECT_LE(off + len + 1, t.size());
    EXPECT_EQ(t.at(off + len), 0);
    return std::string(reinterpret_cast<const char*>(&t.at(off)), len);
  }
  std::vector<uint8_t> bytes(size_t at, size_t n) const {
    return std::vector<uint8_t>(t.begin() + at, t.begin() + at + n);
  }
  // NIC and target offsets alternate from byte 58, so slot 1 has its NIC at 62 and its target at
  // 64. An offset of 0 marks an unused slot.
  size_t nic(size_t i) const { return u16(58 + 4 * i); }
  size_t target(size_t i) const { return u16(60 + 4 * i); }
};

// The table has 16-byte address fields, in which IPv4 is written in the ::ffff:a.b.c.d form.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST_F(iscsi_fixture, IbftDescribesMutualChapSession) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x11};
  fake_nic* nic = fake_nic_alloc(mac);
  ASSERT_EQ(net_device_register(nic->netdev), 0);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  settings_block* block = &nic->netdev->settings.block;
  uint32_t ip = to_be32(0xc0a80005), mask = to_be32(0xffffff00);
  ASSERT_EQ(setting_store(block, &ip_setting, &ip, 4), 0);
  ASSERT_EQ(setting_store(block, &netmask_setting, &mask, 4), 0);
  // The route ties the target's network to this device, which is the NIC the table is expected to
  // name.
  ASSERT_EQ(ipv4_add_miniroute(nic->netdev, ip, mask, 0), 0);

  credentials(true);
  t.method = auth::chap;
  ASSERT_EQ(open("iscsi:192.168.0.1::3262:5:iqn.2026-01.test:disk"), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  std::vector<uint8_t> table = ibft_of({&user.block});
  // The device is taken down before the table is checked, so a failed assertion below does not
  // leave it registered for later tests.
  ipv4_del_miniroutes();
  net_device_unregister(nic->netdev);
  fake_nic_free(nic);

  ASSERT_GT(table.size(), 48u);
  ibft_view v{table};
  EXPECT_EQ(table[8], 1);
  // Control: two slots, the second unused.
  EXPECT_EQ(table[48], 1);
  // Eighteen bytes from offset 48 end at 66, just after the second slot's target offset.
  EXPECT_EQ(v.u16(50), 18u);
  size_t initiator = v.u16(56), nic0 = v.nic(0), target0 = v.target(0);
  EXPECT_EQ(v.nic(1), 0u);
  EXPECT_EQ(v.target(1), 0u);
  EXPECT_EQ(initiator % 16, 0u);
  // The first byte of each structure gives its kind: 1 control, 2 initiator, 3 NIC and 4 target.
  EXPECT_EQ(table[initiator], 2);
  EXPECT_EQ(v.str(initiator + 70), "iqn.2026-01.test:host");
  ASSERT_NE(nic0, 0u);
  EXPECT_EQ(table[nic0], 3);
  EXPECT_EQ(table[nic0 + 5], 3);
  EXPECT_EQ(v.bytes(nic0 + 6, 16), mapped(192, 168, 0, 5));
  EXPECT_EQ(table[nic0 + 22], 24);
  EXPECT_EQ(table[nic0 + 23], 1);  // typed into the device's own block
  EXPECT_EQ(v.bytes(nic0 + 90, 6), std::vector<uint8_t>(mac, mac + 6));
  ASSERT_NE(target0, 0u);
  EXPECT_EQ(table[target0], 4);
  EXPECT_EQ(table[target0 + 21], 1);
  EXPECT_EQ(v.u16(target0 + 22), 3262u);
  EXPECT_EQ(table[target0 + 25], 5);  // LUN 5
  // 2 stands for mutual CHAP; the byte after it is the index of the NIC that reaches the target.
  EXPECT_EQ(table[target0 + 32], 2);
  EXPECT_EQ(table[target0 + 33], 0);
  EXPECT_EQ(v.str(target0 + 34), "iqn.2026-01.test:disk");
  // The four entries are the name and secret for the initiator, then the name and secret for the
  // target.
  EXPECT_EQ(v.str(target0 + 38), t.user);
  EXPECT_EQ(v.str(target0 + 42), t.secret);
  EXPECT_EQ(v.str(target0 + 46), t.target_user);
  EXPECT_EQ(v.str(target0 + 50), t.target_secret);
}

// Two sessions through two devices: an IPv4 target on a device configured
// by DHCP, and an IPv6 target demanding one-way CHAP on a tagged VLAN.
TEST_F(iscsi_fixture, IbftDescribesTwoSessionsOverIpv4AndAnIpv6Vlan) {
  const uint8_t mac_a[6] = {0x02, 0, 0, 0, 0, 0x21}, mac_b[6] = {0x02, 0, 0, 0, 0, 0x22};
  fake_nic* a = fake_nic_alloc(mac_a);
  fake_nic* b = fake_nic_alloc(mac_b);
  for (fake_nic* n : {a, b}) {
    ASSERT_EQ(net_device_register(n->netdev), 0);
    ASSERT_EQ(net_device_open(n->netdev), 0);
  }
  // Device a: its address from a DHCP reply's block below the device.
  generic_settings dhcp{};
  generic_settings_init(&dhcp, nullptr);
  // Registered as a child named "dhcp" below the device, which is what makes the origin differ
  // from the typed settings of the previous test.
  ASSERT_EQ(settings_register(&dhcp.block, &a->netdev->settings.block, "dhcp"), 0);
  uint32_t ip = to_be32(0xc0a80005), mask = to_be32(0xffffff00), gw = to_be32(0xc0a800fe),
           server = to_be32(0xc0a80001);
  ASSERT_EQ(setting_store(&dhcp.block, &ip_setting, &ip, 4), 0);
  ASSERT_EQ(setting_store(&dhcp.block, &netmask_setting, &mask, 4), 0);
  ASSERT_EQ(setting_store(&dhcp.block, &gateway_setting, &gw, 4), 0);
  ASSERT_EQ(setting_store(&dhcp.block, &dhcp_server_setting, &server, 4), 0);
  ASSERT_EQ(ipv4_add_miniroute(a->netdev, ip, mask, gw), 0);
  // Device b carries VLAN 42, which has an IPv6 address.
  ASSERT_EQ(vlan_create(b->netdev, 42, 0), 0);
  net_device* vlan = vlan_find(b->netdev, 42);
  ASSERT_NE(vlan, nullptr);
  ASSERT_EQ(net_device_open(vlan), 0);
  // fd00::5/64 puts the second target, fd00::1, on the VLAN's own network.
  uint8_t ours[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, prefix = 64;
  ASSERT_EQ(setting_store(&vlan->settings.block, &ip6_setting, ours, 16), 0);
  ASSERT_EQ(setting_store(&vlan->settings.block, &len6_setting, &prefix, 1), 0);

  credentials(false);
  ASSERT_EQ(open("iscsi:192.168.0.1::::iqn.2026-01.test:one"), 0);
  t.pump();
  ASSERT_TRUE(logged_in());
  // Changed between the two logins: the first target asks for nothing, the second for CHAP. The
  // first session must be ready by now, since the target answers only on the newest socket.
  t.method = auth::chap;
  fake_block_user second;
  uri* u = uri_parse("iscsi:[fd00::1]::::iqn.2026-01.test:two");
  ASSERT_EQ(iscsi_open(&second.block, u), 0);
  uri_put(u);
  t.pump();
  ASSERT_EQ(second.window_changes, 1);
  std::vector<uint8_t> table = ibft_of({&user.block, &second.block});

  // Undone from the inside out: addresses and routes, the DHCP block, which lives on this stack
  // frame, then the VLAN before the device that carries it.
  setting_store(&vlan->settings.block, &ip6_setting, nullptr, 0);
  setting_store(&vlan->settings.block, &len6_setting, nullptr, 0);
  ipv4_del_miniroutes();
  settings_unregister(&dhcp.block);
  generic_settings_clear_all(&dhcp.block);
  vlan_destroy(vlan);
  for (fake_nic* n : {a, b}) {
    net_device_unregister(n->netdev);
    fake_nic_free(n);
  }

  ASSERT_GT(table.size(), 48u);
  ibft_view v{table};
  size_t nic0 = v.nic(0), nic1 = v.nic(1), target0 = v.target(0), target1 = v.target(1);
  ASSERT_TRUE(nic0 && nic1 && target0 && target1);
  // NIC 0: device a, from DHCP.
  EXPECT_EQ(table[nic0 + 4], 0);
  EXPECT_EQ(v.bytes(nic0 + 6, 16), mapped(192, 168, 0, 5));
  EXPECT_EQ(table[nic0 + 22], 24);
  // 3 records DHCP as the origin of the address, against 1 for typed settings.
  EXPECT_EQ(table[nic0 + 23], 3);
  EXPECT_EQ(v.bytes(nic0 + 24, 16), mapped(192, 168, 0, 254));
  EXPECT_EQ(v.bytes(nic0 + 72, 16), mapped(192, 168, 0, 1));
  EXPECT_EQ(v.u16(nic0 + 88), 0u);
  EXPECT_EQ(v.bytes(nic0 + 90, 6), std::vector<uint8_t>(mac_a, mac_a + 6));
  // NIC 1: the VLAN device (not its trunk), with its tag and the trunk's address.
  EXPECT_EQ(table[nic1 + 4], 1);
  // The tag of the VLAN; NIC 0 is untagged and has 0 here.
  EXPECT_EQ(v.u16(nic1 + 88), 42u);
  EXPECT_EQ(v.bytes(nic1 + 90, 6), std::vector<uint8_t>(mac_b, mac_b + 6));
  // Target 0: no CHAP asked for, so none recorded although credentials exist.
  EXPECT_EQ(v.bytes(target0 + 6, 16), mapped(192, 168, 0, 1));
  EXPECT_EQ(v.u16(target0 + 22), 3260u);
  EXPECT_EQ(table[target0 + 32], 0);
  EXPECT_EQ(table[target0 + 33], 0);
  EXPECT_EQ(v.str(target0 + 34), "iqn.2026-01.test:one");
  EXPECT_EQ(v.str(target0 + 38), "");
  // Target 1: the IPv6 address as it is, one-way CHAP, reached through NIC 1.
  EXPECT_EQ(table[target1 + 4], 1);
  EXPECT_EQ(v.bytes(target1 + 6, 16),
            (std::vector<uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(v.u16(target1 + 22), 3260u);
  // 1 stands for one-way CHAP, so the target's own name and secret below are empty.
  EXPECT_EQ(table[target1 + 32], 1);
  EXPECT_EQ(table[target1 + 33], 1);
  EXPECT_EQ(v.str(target1 + 34), "iqn.2026-01.test:two");
  EXPECT_EQ(v.str(target1 + 38), t.user);
  EXPECT_EQ(v.str(target1 + 42), t.secret);
  EXPECT_EQ(v.str(target1 + 46), "");
  EXPECT_EQ(v.str(target1 + 50), "");
}
