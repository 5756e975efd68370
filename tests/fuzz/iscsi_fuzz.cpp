// iSCSI: the target's PDUs to a session over a fake stream socket, through
// the socket's receive path (login responses with text keys, CHAP
// challenges and the target's answer to ours, redirects, SCSI responses
// with sense data, Data-In, R2T, NOP-In, anything else), with a SCSI
// device on top; then the iBFT built from the session.
// The first record is text: lines of username, password, reverse
// username, reverse password, initiator IQN, host name and target name
// (an empty line leaves the setting out). The first byte of the input:
//   bits 0-1  the target's address: 192.168.0.1, a bracketed IPv6
//             address, an address off every route, a name
// Every further record is a control byte and a PDU as the target sends it:
//   bit 0  the initiator's latest task tag put in (bytes 16-19)
//   bit 1  the data segment length put in (bytes 5-7) to cover the rest
//          of the record after the header and AHS, and the padding added
//   bit 2  StatSN (from a counter) and ExpCmdSN (the initiator's CmdSN
//          plus one) put in, as a well-behaved target numbers them
//   bit 3  time passes first             bit 4  delivered in two pieces,
//          cut after its first byte and 0, 2, 4 or 6 eighths of the rest
//          (bits 6-7)
//   bit 5  a read capacity request is made first (when the device is up)
// The session, its socket, the settings and the table are gone after the
// run; every installed table is checked for fields outside its bounds.
#include <cstring>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/byteorder.h"
#include "core/crypto/rbg.h"
#include "core/process.h"
#include "core/random.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/ipv4.h"
#include "net/storage/blockdev.h"
#include "net/storage/iscsi.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_sockets.h"
#include "tests/host/fake_storage.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const setting* const text_settings[] = {&username_setting,         &password_setting,
                                        &reverse_username_setting, &reverse_password_setting,
                                        &initiator_iqn_setting,    &hostname_setting};

fake_nic* nic;
fake_sockets* sockets;
// The input's settings live in a block of their own under the root, stored
// and cleared without running the applicators (which would walk the whole
// tree for every one, and none of which reads these settings).
reference_count input_refcnt;
generic_settings input_settings;
fake_block_user* user;

using zuvo_fuzz::run_processes;

fake_socket* current() {
  for (auto it = sockets->sockets.rbegin(); it != sockets->sockets.rend(); ++it)
    if (!(*it)->closed) return it->get();
  return nullptr;
}

// The BHS of the newest PDU the initiator sent on `s` (PDUs may share a
// delivery or span several: the stream is walked from the start).
bool latest_request(const fake_socket* s, uint8_t bhs[48]) {
  std::string stream;
  for (const std::string& piece : s->sent) stream += piece;
  bool found = false;
  for (size_t at = 0; at + 48 <= stream.size();) {
    memcpy(bhs, stream.data() + at, 48);
    found = true;
    size_t dlen = size_t{bhs[5]} << 16 | size_t{bhs[6]} << 8 | bhs[7];
    at += 48 + 4 * size_t{bhs[4]} + ((dlen + 3) & ~size_t{3});
  }
  return found;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A string field (length, offset) lies within the table and ends in a NUL.
void check_string(const uint8_t* t, size_t len, const uint8_t* field) {
  size_t n = le16(field), off = le16(field + 2);
  if (!n) return;
  if (off + n >= len || t[off + n] != 0 || strlen(reinterpret_cast<const char*>(t + off)) != n)
    abort();
}

// A structure at `off` lies within the table whole; returns it or none.
const uint8_t* structure(const uint8_t* t, size_t len, size_t off) {
  if (!off) return nullptr;
  if (off + 4 > len || off + le16(t + off + 2) > len) abort();
  return t + off;
}

int check_table(acpi_header* header) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(header);
  size_t len = header->length;
  if (len < sizeof(acpi_header)) abort();
  if (header->signature == acpi_signature("aBFT")) return len == 46 ? 0 : (abort(), 0);
  if (header->signature != acpi_signature("iBFT")) abort();
  const uint8_t* control = structure(t, len, 48);
  size_t control_len = le16(control + 2);
  if (control_len < 10) abort();
  if (const uint8_t* initiator = structure(t, len, le16(control + 8)))
    check_string(t, len, initiator + 70);
  for (size_t at = 10; at + 2 <= control_len; at += 2) {
    const uint8_t* s = structure(t, len, le16(control + at));
    if (!s) continue;
    if (s[0] == 3) check_string(t, len, s + 98);
    if (s[0] == 4)
      for (size_t f = 34; f <= 50; f += 4) check_string(t, len, s + f);
  }
  acpi_checksum_fix(header);
  return acpi_checksum(header) == 0 ? 0 : (abort(), 0);
}

size_t set_up() {
  fake_time_reset();
  if (drbg_instantiate(&rbg_state, nullptr, 0) != 0) abort();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  const uint32_t ip = ip4(192, 168, 0, 5), mask = ip4(255, 255, 255, 0);
  settings_block* block = &nic->netdev->settings.block;
  setting_store(block, &netmask_setting, &mask, 4);
  setting_store(block, &ip_setting, &ip, 4);
  sockets = new fake_sockets();
  user = new fake_block_user();
  reference_init(&input_refcnt, reference_free_static);
  generic_settings_init(&input_settings, &input_refcnt);
  settings_register(&input_settings.block, nullptr, "fuzz");
  zuvo_fuzz::settings_snapshot();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_restart(&user->block, 0);
  for (auto& s : sockets->sockets) interface_shutdown(&s->xfer, 0);
  run_processes();
  sockets->sockets.clear();
  generic_settings_clear_all(&input_settings.block);
  zuvo_fuzz::settings_restore();
  retry_reset_for_test();
  process_reset_for_test();
  random_reset_for_test();
  iscsi_reset_for_test();
  user->window_changes = user->closes = 0;
  user->status = 1;
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (size < 1) return 0;
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  std::string target_name = "iqn.2026-01.test:disk";
  if (in.next(&record, &len)) {
    zuvo_fuzz::pieces lines{reinterpret_cast<const char*>(record), len};
    std::string line;
    for (const setting* s : text_settings) {
      if (!lines.next(&line)) break;
      line = line.c_str();
      if (!line.empty())
        generic_settings_store_value(&input_settings.block, s, line.data(), line.size());
    }
    if (lines.next(&line) && !line.empty()) target_name = line.c_str();
  }
  static const char* const servers[] = {"192.168.0.1", "[fe80::1]", "10.9.9.9", "target.lan"};
  std::string root = std::string("iscsi:") + servers[data[0] & 3] + "::::" + target_name;
  uri* u = uri_parse(root.c_str());
  int rc = u ? iscsi_open(&user->block, u) : -1;
  uri_put(u);
  acpi_descriptor* desc = rc == 0 ? acpi_describe(&user->block) : nullptr;
  if (desc) acpi_descriptor_add(desc);
  run_processes();

  uint32_t statsn = 0x100;
  std::vector<fake_request*> requests;
  for (int n = 0; rc == 0 && n < 24 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t ctl = record[0];
    if (ctl & 8) {
      fake_time_advance_ticks(8 * TICKS_PER_SEC);
      retry_timers_check();
      run_processes();
    }
    if ((ctl & 0x20) && requests.size() < 4) {
      requests.push_back(new fake_request());
      block_device_read_capacity(&user->block, &requests.back()->data);
      run_processes();
    }
    fake_socket* s = current();
    if (!s) break;
    std::string pdu(reinterpret_cast<const char*>(record + 1), len - 1);
    uint8_t req[48];
    bool have = latest_request(s, req);
    if (pdu.size() >= 48) {
      auto* bhs = reinterpret_cast<uint8_t*>(pdu.data());
      if ((ctl & 1) && have) memcpy(bhs + 16, req + 16, 4);
      if (ctl & 2) {
        size_t ahs = 4 * size_t{bhs[4]};
        size_t dlen = pdu.size() > 48 + ahs ? pdu.size() - 48 - ahs : 0;
        bhs[5] = static_cast<uint8_t>(dlen >> 16);
        bhs[6] = static_cast<uint8_t>(dlen >> 8);
        bhs[7] = static_cast<uint8_t>(dlen);
        pdu.append((4 - dlen % 4) % 4, '\0');
        bhs = reinterpret_cast<uint8_t*>(pdu.data());
      }
      if (ctl & 4) {
        store_be32(bhs + 24, statsn++);
        if (have) store_be32(bhs + 28, load_be32(req + 24) + 1);
      }
    }
    if ((ctl & 0x10) && pdu.size() > 1) {
      size_t cut = 1 + (ctl >> 6) * 2 * (pdu.size() - 1) / 8;
      fake_socket_send(s, pdu.substr(0, cut));
      run_processes();
      if (current() == s) fake_socket_send(s, pdu.substr(cut));
    } else {
      fake_socket_send(s, pdu);
    }
    run_processes();
  }
  if (desc) {
    acpi_tables_install(check_table);
    acpi_descriptor_remove(desc);
  }
  for (fake_request* req : requests) {
    interface_shutdown(&req->data, 0);
    delete req;
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "iscsi");
  return 0;
}
