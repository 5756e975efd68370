// ATA device against a scripted transport: IDENTIFY with and without 48-bit
// support, command registers, length and range checks, failures.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "core/xfer.h"
#include "net/storage/ata.h"
#include "net/storage/edd.h"
#include "tests/host/fake_storage.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// One transport command waiting for its answer.
struct ata_task {
  // Must stay the first member: the release function in port_command() casts the counter's address
  // straight to an ata_task.
  reference_count refcnt;
  interface intf;
  ata_cmd command;
};
// A close from the other end detaches the interface but does not free the task. It stays in
// transport::pending, whose reference respond() or the destructor drops.
void task_close(ata_task* t, int rc) { interface_restart(&t->intf, rc); }
const interface_operation task_ops[] = {INTF_OP(close, task_close)};
const interface_descriptor task_desc = INTF_DESC(ata_task, intf, task_ops);

struct transport;
// The interface handlers receive this object, and owner leads them back to the transport that
// holds the script and the queues.
struct transport_port {
  reference_count refcnt;
  interface ata;
  transport* owner;
};

// Commands arrive through port_command(), which copies them to seen and queues a task in pending.
// Nothing completes until a test calls respond(), so a test can inspect or abort a command in
// flight. The copies in seen outlive the answers.
struct transport {
  transport_port port;
  std::vector<ata_cmd> seen;
  std::deque<ata_task*> pending;
  std::vector<uint8_t> identify = std::vector<uint8_t>(512, 0);
  int fail_rc = 0;  // close commands with this
  size_t window = 1;
  transport();
  // Tasks that were never answered are closed with status 0 and released here, before the port
  // itself goes down.
  ~transport() {
    for (ata_task* t : pending) {
      interface_shutdown(&t->intf, 0);
      reference_put(&t->refcnt);
    }
    interface_shutdown(&port.ata, 0);
  }
  // IDENTIFY words are little-endian: word 60 set to 0x5678 puts 0x78 in byte 120 and 0x56 in byte
  // 121.
  void set_word(unsigned int n, uint16_t v) {
    identify[2 * n] = uint8_t(v);
    identify[2 * n + 1] = uint8_t(v >> 8);
  }
  void respond() {
    // A task leaves the queue before it is closed, so a command issued from inside that close
    // joins the queue and is answered by the same loop.
    while (!pending.empty()) {
      ata_task* t = pending.front();
      pending.pop_front();
      // Only a successful IDENTIFY (0xec) gets data, copied before the close that ends the
      // command. Reads complete with their buffer untouched, so tests check their registers and
      // not their contents.
      if (!fail_rc && t->command.cb.cmd_stat == 0xec)
        memcpy(t->command.data_in, identify.data(), 512);
      interface_shutdown(&t->intf, fail_rc);
      reference_put(&t->refcnt);
    }
  }
};

size_t port_window(transport_port* p) { return p->owner->window; }
int port_command(transport_port* p, interface* data, ata_cmd* command) {
  auto* t = new ata_task{};
  // The initial reference belongs to the pending queue.
  reference_init(&t->refcnt, [](reference_count* r) { delete reinterpret_cast<ata_task*>(r); });
  interface_init(&t->intf, &task_desc, &t->refcnt);
  t->command = *command;
  // Joins the task to the requester's data interface, so closing the task's end later delivers the
  // status to the request.
  interface_plug_both(&t->intf, data);
  p->owner->seen.push_back(*command);
  p->owner->pending.push_back(t);
  // The count already includes this command, so the result is positive, 1 for the first, and
  // cannot be taken for an error.
  return int(p->owner->seen.size());
}
const interface_operation port_ops[] = {INTF_OP(window, port_window),
                                        INTF_OP(ata_command, port_command)};
const interface_descriptor port_desc = INTF_DESC(transport_port, ata, port_ops);

transport::transport() {
  // The port is a member of transport and not a heap object of its own, so dropping its last
  // reference must not delete it.
  reference_init(&port.refcnt, reference_free_static);
  interface_init(&port.ata, &port_desc, &port.refcnt);
  port.owner = this;
}

struct ata_fixture : ::testing::Test {
  fake_block_user user;
  // Declared after user and therefore destroyed first: closing the port and its tasks happens
  // while user still exists.
  transport tp;
  void open(uint8_t device = ATA_DEV_MASTER) {
    // The final 2 is the largest number of blocks per command; it comes back as max_count in the
    // capacity.
    ASSERT_EQ(ata_open(&user.block, &tp.port.ata, device, 2), 0);
  }
  // Words set with set_word() count only if they are set before this call, because respond()
  // copies them out here. The request is accepted first and completes inside respond().
  block_device_capacity identify() {
    fake_request req;
    EXPECT_EQ(block_device_read_capacity(&user.block, &req.data), 0);
    tp.respond();
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(req.reports, 1);
    return req.capacity;
  }
};

}  // namespace

TEST_F(ata_fixture, Lba28DiskUsesWords60And61AndShortCommands) {
  open();
  tp.set_word(60, 0x5678);
  tp.set_word(61, 0x0fff);
  tp.set_word(100, 0xffff);  // ignored without the 48-bit bit
  block_device_capacity capacity = identify();
  // Word 61 is the upper half and word 60 the lower.
  EXPECT_EQ(capacity.blocks, 0x0fff5678u);
  EXPECT_EQ(capacity.blksize, 512u);
  EXPECT_EQ(capacity.max_count, 2u);
  EXPECT_EQ(tp.seen[0].cb.cmd_stat, 0xec);
  EXPECT_EQ(tp.seen[0].data_in_len, 512u);

  std::vector<uint8_t> buf(1024);
  fake_request rd, wr;
  // Blocks 0x0ffffffe and 0x0fffffff are the last two that 28 bits can address. They lie past the
  // capacity reported above, so the limit under test is that of the address and not of the disk
  // size.
  ASSERT_EQ(block_device_read(&user.block, &rd.data, 0x0ffffffe, 2, buf.data(), 1024), 0);
  ASSERT_EQ(block_device_write(&user.block, &wr.data, 5, 1, buf.data(), 512), 0);
  tp.respond();
  EXPECT_EQ(rd.status, 0);
  EXPECT_EQ(wr.status, 0);
  // Entry 0 is the IDENTIFY, so the read is entry 1 and the write entry 2.
  const ata_cmd& r = tp.seen[1];
  EXPECT_EQ(r.cb.cmd_stat, 0x20);
  EXPECT_EQ(r.cb.device, 0xef);  // LBA mode, obsolete bits, LBA bits 24-27
  EXPECT_EQ(r.cb.lba, 0x0ffffffeu);
  EXPECT_EQ(r.cb.count, 2);
  EXPECT_EQ(r.cb.lba48, 0u);
  EXPECT_EQ(r.data_in, buf.data());
  EXPECT_EQ(r.data_out, nullptr);
  const ata_cmd& w = tp.seen[2];
  EXPECT_EQ(w.cb.cmd_stat, 0x30);
  EXPECT_EQ(w.cb.device, 0xe0);
  EXPECT_EQ(w.data_out, buf.data());
  EXPECT_EQ(w.data_out_len, 512u);
  EXPECT_EQ(w.data_in, nullptr);
  // Beyond what 28 bits address: refused rather than wrapped.
  fake_request far;
  // Two blocks from 0x0fffffff would end at 0x10000000, which needs a 29th bit.
  EXPECT_EQ(error_base_of(block_device_read(&user.block, &far.data, 0x0fffffff, 2, buf.data(), 1024)),
            ZEINVAL);
}

TEST_F(ata_fixture, Lba48DiskUsesWords100To103AndExtendedCommands) {
  open(ATA_DEV_SLAVE);
  // Bit 10 of word 83 announces 48-bit addressing; it makes the device take the size from words
  // 100 to 103, lowest word first.
  tp.set_word(83, 1u << 10);
  tp.set_word(100, 0x0004);
  tp.set_word(101, 0x0003);
  tp.set_word(102, 0x0002);
  tp.set_word(103, 0x0001);
  EXPECT_EQ(identify().blocks, 0x0001000200030004ull);
  std::vector<uint8_t> buf(512);
  fake_request rd;
  // The address needs 33 bits, so it cannot be sent in the short form.
  ASSERT_EQ(block_device_read(&user.block, &rd.data, 0x123456789ull, 1, buf.data(), 512), 0);
  tp.respond();
  const ata_cmd& r = tp.seen[1];
  EXPECT_EQ(r.cb.cmd_stat, 0x24);
  EXPECT_EQ(r.cb.lba48, 1u);
  EXPECT_EQ(r.cb.device, 0xf0);  // slave, no LBA bits in the device register
  edd_interface_type type;
  edd_device_path path;
  ASSERT_EQ(edd_describe(&user.block, &type, &path), 0);
  // The field is padded with spaces to 8 characters, so the string is built with an explicit
  // length.
  EXPECT_EQ(std::string(type.type, 8), "ATA     ");
  EXPECT_EQ(path.slave, 1);
}

TEST_F(ata_fixture, LengthMustBeWholeSectorsOfTheCount) {
  open();
  std::vector<uint8_t> buf(1024);
  fake_request req;
  // One block is 512 bytes but the buffer length says 1024. The refusal comes back as the return
  // value alone: no command reaches the transport and the request is not closed.
  EXPECT_EQ(error_base_of(block_device_read(&user.block, &req.data, 0, 1, buf.data(), 1024)),
            ZEINVAL);
  EXPECT_TRUE(tp.seen.empty());
  EXPECT_EQ(req.closes, 0);
}

TEST_F(ata_fixture, TransportFailuresEndTheRequestAndDevice) {
  open();
  tp.fail_rc = error(ZEIO, MC_NET, 0);
  fake_request req;
  ASSERT_EQ(block_device_read_capacity(&user.block, &req.data), 0);
  tp.respond();
  // A failed command passes its status to its own request and reports no capacity. The block
  // device stays open, since the read further down is still accepted.
  EXPECT_EQ(req.status, tp.fail_rc);
  EXPECT_EQ(req.reports, 0);
  // The window and its changes pass through to the user both ways.
  tp.window = 7;
  EXPECT_EQ(data_transfer_window(&user.block), 7u);
  data_transfer_window_changed(&tp.port.ata);
  EXPECT_EQ(user.window_changes, 1);
  // Closing the transport closes the commands in progress and the user.
  std::vector<uint8_t> buf(512);
  fake_request pending;
  ASSERT_EQ(block_device_read(&user.block, &pending.data, 0, 1, buf.data(), 512), 0);
  int gone = error(ZENETDOWN, MC_NET, 0);
  // One close from below reaches both the request in flight and the user with the same status. The
  // aborted task remains in tp.pending until the destructor releases it.
  interface_shutdown(&tp.port.ata, gone);
  EXPECT_EQ(pending.status, gone);
  EXPECT_EQ(user.status, gone);
}
