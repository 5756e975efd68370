// SRP initiator: IUs from the target side (login responses and
// rejections, SCSI responses with residuals, response and sense data of
// any claimed length) to an SRP device with a SCSI device on top serving
// block requests. Each record is a control byte, a block request byte and
// the IU:
//   bit 0  the latest command's tag put in (bytes 8-15)
//   bit 1  time passes first (the login's timeout)
// The request byte: bits 0-1 none, read capacity, read or write; bits
// 2-4 the block count less one; bits 5-7 the block address.
// The devices, their commands and every request are gone after the run.
#include <cstring>
#include <vector>

#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "net/storage/blockdev.h"
#include "net/storage/srp.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_srp_target.h"
#include "tests/host/fake_storage.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr size_t BUFFER_LEN = 8 * 512;
const uint8_t ids[SRP_PORT_ID_LEN] = {1, 2, 3, 4};
const uint8_t lun[SCSI_LUN_LEN] = {};

fake_block_user* user;
fake_srp_target* target;

void steps() {
  for (int i = 0; i < 4; i++) {
    scheduler_step();
    target->respond();
  }
}

size_t set_up() {
  fake_time_reset();
  user = new fake_block_user();
  target = new fake_srp_target();
  // The input plays the target: the model only swallows what it is sent.
  target->login = fake_srp_target::login_mode::silent;
  target->silent_commands = true;
  return zuvo_fuzz::heap_blocks();
}

void put_back() {
  interface_restart(&user->block, 0);
  interface_restart(&target->port.socket, 0);
  steps();
  retry_reset_for_test();
  process_reset_for_test();
  srp_reset_for_test();
  user->window_changes = user->closes = 0;
  user->status = 1;
  target->received.clear();
  target->inbox.clear();
  target->closes = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = set_up();
  zuvo_fuzz::run_begin();
  if (srp_open(&user->block, &target->port.socket, ids, ids, 0x1234, lun) != 0) abort();
  steps();

  std::vector<fake_request*> requests;
  std::vector<std::vector<uint8_t>> buffers;
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 24 && in.next(&record, &len); n++) {
    if (len < 2) continue;
    uint8_t ctl = record[0], act = record[1];
    if (ctl & 2) {
      fake_time_advance_ticks(8 * TICKS_PER_SEC);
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
    bytes iu(record + 2, record + len);
    if ((ctl & 1) && iu.size() >= 16 && !target->received.empty() &&
        target->received.back().size() >= 16)
      memcpy(&iu[8], &target->received.back()[8], 8);
    target->send(iu);
    steps();
  }
  for (fake_request* req : requests) {
    interface_shutdown(&req->data, 0);
    delete req;
  }
  put_back();
  zuvo_fuzz::expect_heap_blocks(baseline, "srp");
  return 0;
}
