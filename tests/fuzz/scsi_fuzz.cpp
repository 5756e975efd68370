// A SCSI device on a scripted transport: every command it issues (TEST UNIT
// READY until the unit is ready, READ CAPACITY (10) and (16), READ, WRITE)
// is answered from the input, status, sense data and data-in alike. Each
// record is one step:
//   [0]  the block request made first: bits 0-1 none, read capacity, read
//        or write; bits 2-4 its block count less one; bit 5 the
//        transport's window closes (else it is open); bit 6 time passes
//   [1]  status of the answers   [2] bit 0 no response (the command just
//        closes), bit 1 it closes with an error, bits 2-7 the overrun in
//        64-byte units (signed)
//   [3]  sense length, the sense data, then the data-in bytes; bytes 4-7
//        are also the block address of a read or write
// The device, its commands and every request are gone after the run.
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/storage/blockdev.h"
#include "net/storage/scsi.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_storage.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint8_t LUN[8] = {0, 1, 0, 2, 0, 0, 0, 0};
constexpr size_t BUFFER_LEN = 8 * 512;

// The answer to every command issued while a record is played.
scsi_reply reply_of(const uint8_t* record, size_t len) {
  scsi_reply r;
  if (len < 4) return r;
  r.status = record[1];
  r.no_response = record[2] & 1;
  r.close_status = (record[2] & 2) ? error(ZEIO, MC_OTHER, 1) : 0;
  r.overrun = static_cast<ssize_t>(static_cast<int8_t>(record[2]) >> 2) * 64;
  size_t sense_len = record[3] < len - 4 ? record[3] : len - 4;
  r.sense.assign(record + 4, record + 4 + sense_len);
  r.data.assign(record + 4 + sense_len, record + len);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = [] {
    fake_time_reset();
    console_clear();
    return zuvo_fuzz::heap_blocks();
  }();
  zuvo_fuzz::run_begin();
  {
    fake_block_user user;
    fake_scsi_target target;
    std::vector<fake_request*> requests;
    std::vector<std::vector<uint8_t>> buffers;
    const uint8_t* record = nullptr;
    size_t len = 0;
    target.script = [&](const scsi_cmd&) { return reply_of(record, len); };
    if (scsi_open(&user.block, &target.port.scsi, LUN) != 0) abort();

    zuvo_fuzz::records in{data, size};
    for (int n = 0; n < 24 && in.next(&record, &len); n++) {
      if (len < 1) continue;
      uint8_t act = record[0];
      target.window = (act & 0x20) ? 0 : 1;
      data_transfer_window_changed(&target.port.scsi);
      if (act & 0x40) {
        fake_time_advance_ticks(TICKS_PER_SEC);
        retry_timers_check();
      }
      uint32_t count = ((act >> 2) & 7) + 1;
      uint64_t lba = len >= 8 ? load_be32(record + 4) : 0;
      if (act & 3) {
        auto* req = new fake_request();
        buffers.emplace_back(BUFFER_LEN, 0x5a);
        void* buffer = buffers.back().data();
        int rc = (act & 3) == 1 ? block_device_read_capacity(&user.block, &req->data)
               : (act & 3) == 2 ? block_device_read(&user.block, &req->data, lba, count, buffer,
                                                    count * 512)
                                : block_device_write(&user.block, &req->data, lba, count, buffer,
                                                     count * 512);
        (void)rc;
        requests.push_back(req);
      }
      for (int i = 0; i < 4; i++) {
        scheduler_step();
        target.respond();
      }
    }
    for (fake_request* req : requests) {
      interface_shutdown(&req->data, 0);
      delete req;
    }
    interface_shutdown(&user.block, 0);
    target.respond();
    process_reset_for_test();
    retry_reset_for_test();
  }
  console_clear();
  zuvo_fuzz::expect_heap_blocks(baseline, "scsi");
  return 0;
}
