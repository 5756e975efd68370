// ATA over Ethernet: responses to the initiator of "aoe:e1.2" on the fake
// NIC (configuration replies, ATA responses with IDENTIFY data, read data,
// errors), with an ATA device on top serving block requests; then the
// aBFT built for the device. Each record is a control byte, a block
// request byte and the frame from the AoE header on:
//   bit 0  the latest request's tag put in (bytes 6-9)
//   bit 1  the header made a response to it: version and response flag,
//          shelf, slot and command of the request (bytes 0-5)
//   bit 2  from a stranger's address (else the target's)
//   bit 3  time passes first (a retransmission, or the command's end)
// The request byte: bits 0-1 none, read capacity, read or write; bits
// 2-4 the block count less one; bits 5-7 the block address.
// The device, its commands and every request are gone after the run; the
// installed table is checked.
#include <cstring>
#include <vector>

#include "core/acpi.h"
#include "core/byteorder.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/storage/aoe.h"
#include "net/storage/blockdev.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_storage.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x77};
const uint8_t stranger_mac[6] = {0x02, 0, 0, 0, 0, 0x66};
constexpr size_t BUFFER_LEN = 8 * 512;

fake_nic* nic;
fake_block_user* user;
bytes last_request;  // from the AoE header on

void catch_request() {
  for (const bytes& f : nic->sent)
    if (f.size() >= 14 + AOE_HEADER_LEN && load_be16(&f[12]) == AOE_ETHERTYPE)
      last_request.assign(f.begin() + 14, f.end());
  nic->sent.clear();
}

void steps() {
  for (int i = 0; i < 4; i++) scheduler_step();
  catch_request();
}

int check_table(acpi_header* header) {
  if (header->signature != acpi_signature("aBFT") || header->length != 46) abort();
  acpi_checksum_fix(header);
  if (acpi_checksum(header) != 0) abort();
  return 0;
}

size_t set_up() {
  fake_time_reset();
  nic = fake_nic_alloc(our_mac);
  nic->mode = completion_mode::in_transmit;
  if (net_device_register(nic->netdev) != 0 || net_device_open(nic->netdev) != 0) abort();
  net_device_link_up(nic->netdev);
  user = new fake_block_user();
  nic->sent.clear();
  console_clear();
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_restart(&user->block, 0);
  steps();
  retry_reset_for_test();
  process_reset_for_test();
  aoe_reset_for_test();
  user->window_changes = user->closes = 0;
  user->status = 1;
  last_request.clear();
  nic->sent.clear();
  console_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  uri* u = uri_parse("aoe:e1.2");
  if (!u || aoe_open(&user->block, u) != 0) abort();
  uri_put(u);
  acpi_descriptor* desc = acpi_describe(&user->block);
  if (desc) acpi_descriptor_add(desc);
  steps();

  std::vector<fake_request*> requests;
  std::vector<std::vector<uint8_t>> buffers;
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 24 && in.next(&record, &len); n++) {
    if (len < 2) continue;
    uint8_t ctl = record[0], act = record[1];
    if (ctl & 8) {
      fake_time_advance_ticks(2 * TICKS_PER_SEC);
      retry_timers_check();
      steps();
    }
    if (act & 3) {
      auto* req = new fake_request();
      buffers.emplace_back(BUFFER_LEN, 0x5a);
      void* buffer = buffers.back().data();
      uint32_t count = ((act >> 2) & 7) + 1;
      uint64_t lba = act >> 5;
      if ((act & 3) == 1)
        block_device_read_capacity(&user->block, &req->data);
      else if ((act & 3) == 2)
        block_device_read(&user->block, &req->data, lba, count, buffer, count * 512);
      else
        block_device_write(&user->block, &req->data, lba, count, buffer, count * 512);
      requests.push_back(req);
      steps();
    }
    bytes frame(record + 2, record + len);
    if ((ctl & 1) && frame.size() >= 10 && last_request.size() >= 10)
      memcpy(&frame[6], &last_request[6], 4);
    if ((ctl & 2) && frame.size() >= 6 && last_request.size() >= 6) {
      memcpy(&frame[0], &last_request[0], 6);
      frame[0] = static_cast<uint8_t>((frame[0] & ~AOE_FL_ERROR) | AOE_FL_RESPONSE);
    }
    io_buffer* iob = io_buffer_alloc(frame.size());
    if (!iob) abort();
    if (!frame.empty()) memcpy(io_buffer_put(iob, frame.size()), frame.data(), frame.size());
    net_receive(iob, nic->netdev, to_be16(AOE_ETHERTYPE), our_mac,
                (ctl & 4) ? stranger_mac : peer_mac, 0);
    steps();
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
  zuvo_fuzz::expect_heap_blocks(baseline, "aoe");
  return 0;
}
