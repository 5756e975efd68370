// Fakes for the storage layers: a block user with a control interface and
// per-request data objects, and a scripted SCSI target whose replies come
// back asynchronously (from respond()).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/interface.h"
#include "net/storage/blockdev.h"
#include "net/storage/scsi.h"

namespace zuvo_test {

// One block request's data object.
struct fake_request {
  zuvo::reference_count refcnt;
  zuvo::interface data;
  int closes = 0;
  int status = 1;
  int reports = 0;
  zuvo::block_device_capacity capacity{};
  fake_request();
  ~fake_request();
};

// The user side of a block device (a SAN path, say).
struct fake_block_user {
  zuvo::reference_count refcnt;
  zuvo::interface block;
  int window_changes = 0;
  int closes = 0;
  int status = 1;
  fake_block_user();
  ~fake_block_user();
};

// What the scripted target answers to one command.
struct scsi_reply {
  uint8_t status = zuvo::SCSI_STATUS_GOOD;
  std::vector<uint8_t> sense;  // raw sense data, parsed into the response
  std::vector<uint8_t> data;   // data-in bytes (cut to the buffer)
  ssize_t overrun = 0;
  bool no_response = false;    // close with `close_status` without a response
  int close_status = 0;
};

struct fake_scsi_target;
// The target's transport interface (a plain record, so it can be described).
struct fake_scsi_port {
  zuvo::reference_count refcnt;
  zuvo::interface scsi;
  fake_scsi_target* target;
};

struct fake_scsi_target {
  fake_scsi_port port;
  size_t window = 1;
  int issue_rc = 0;  // when negative, issuing fails with it
  std::function<scsi_reply(const zuvo::scsi_cmd&)> script;
  std::vector<zuvo::scsi_cmd> seen;
  std::vector<std::vector<uint8_t>> written;  // data-out of each command
  struct task;
  std::deque<task*> pending;
  fake_scsi_target();
  ~fake_scsi_target();
  // Answers every pending command; returns how many.
  int respond();
  // Steps the scheduler and answers commands until nothing moves.
  void pump(int rounds = 200);
};

}  // namespace zuvo_test
