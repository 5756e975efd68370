// The vendor firmware access library against the gateway model: the
// capability search, the two semaphores, space selection, the address/data
// handshake, ICMD commands and the access-register users, and their faults.
#include "drivers/infiniband_hca/mlx_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "core/random.h"
#include "tests/host/fake_hw.h"
#include "tests/host/fake_mlx_gateway.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Drives the mlx_utils calls end to end against a modelled PCI function and checks both the
// returned status and what the model recorded. SetUp builds a bare function, attach() adds the
// gateway model and binds utils to the device, and ready() goes on to initialise the gateway.
// Tests then set fault switches on gw, so gw is null until attach() has run. Waiting is measured
// on the fake clock, which lets limits of many seconds be checked.
class MlxUtils : public ::testing::Test {
 protected:
  fake_pci_bus pci;
  fake_pci_function* fn = nullptr;
  // Declared after pci, so it is destroyed before the bus whose function it is built on.
  std::unique_ptr<fake_mlx_gateway> gw;
  pci_device dev{};
  mlx_utils utils{};

  void SetUp() override {
    fake_time_reset();
    fn = &pci.add(0, 0, 3, 0, 0x15b3, 0x1013, 0x020000);
    // Gives the capability list an entry even without the gateway model, so a search has to step
    // over a foreign id instead of meeting an empty list.
    fake_pci_add_capability(*fn, 0x10, std::vector<uint8_t>(10, 0));  // a capability before ours
  }
  // The ASSERT macros return from this helper only; the calling test carries on after a failure
  // here.
  void attach() {
    gw = std::make_unique<fake_mlx_gateway>(*fn);
    dev.busdevfn = pci_busdevfn(0, 0, 3, 0);
    dev.dma.op = &fake_pci_dma_operations;
    ASSERT_EQ(pci_read_config(&dev), 0);
    ASSERT_EQ(mlx_utils_init(&utils, &dev), MLX_SUCCESS);
  }
  void ready() {
    attach();
    ASSERT_EQ(mlx_gateway_init(&utils), MLX_SUCCESS);
  }
};

TEST_F(MlxUtils, GatewayFindsTheCapabilityAndHoldsItsSemaphore) {
  ready();
  EXPECT_EQ(utils.gw_cap, gw->cap);
  EXPECT_NE(gw->semaphore, 0u);
  // Taking a ticket moves the counter on by one, so the value now held is one behind it.
  EXPECT_EQ(gw->semaphore, gw->counter - 1) << "the ticket is the counter's value";
  EXPECT_EQ(mlx_gateway_release(&utils), MLX_SUCCESS);
  EXPECT_EQ(gw->semaphore, 0u);
}

TEST_F(MlxUtils, GatewaySetUpFaults) {
  // No capability of id 9: the end of the list.
  dev.busdevfn = pci_busdevfn(0, 0, 3, 0);
  // Set up by hand rather than through attach(), because attach() would add the very capability
  // that has to be absent.
  dev.dma.op = &fake_pci_dma_operations;
  ASSERT_EQ(pci_read_config(&dev), 0);
  ASSERT_EQ(mlx_utils_init(&utils, &dev), MLX_SUCCESS);
  EXPECT_EQ(mlx_gateway_init(&utils), MLX_NOT_FOUND);
  EXPECT_EQ(mlx_utils_init(nullptr, &dev), MLX_INVALID_PARAMETER);
  EXPECT_EQ(mlx_utils_init(&utils, nullptr), MLX_INVALID_PARAMETER);

  // A semaphore that another agent never gives back: bounded waiting.
  utils = {};
  attach();
  // Has to follow attach(), which creates the model, and precede mlx_gateway_init, which takes the
  // semaphore.
  gw->semaphore_held_by_other = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(mlx_gateway_init(&utils), MLX_FAILED);
  EXPECT_LE(fake_time_microseconds() - t0, 31000000u);
}

TEST_F(MlxUtils, GatewayReadsAndWritesASpace) {
  ready();
  std::map<uint32_t, uint32_t> words{{0x1fc, 0x04000000}};
  // Only space 4 has storage; other spaces read as zero and their writes are dropped. Both lambdas
  // hold words by reference, so no gateway traffic may follow the end of this test.
  gw->space_read = [&](uint16_t space, uint32_t a) { return space == 4 ? words[a] : 0u; };
  gw->space_write = [&](uint16_t space, uint32_t a, uint32_t v) {
    if (space == 4) words[a] = v;
  };
  uint32_t v = 0;
  // A baseline, since setting up the gateway may already have selected a space.
  int selects = gw->space_selects;
  ASSERT_EQ(mlx_gateway_read(&utils, 4, 0x1fc, &v), MLX_SUCCESS);
  EXPECT_EQ(v, 0x04000000u);
  ASSERT_EQ(mlx_gateway_write(&utils, 4, 0x14, 0x200), MLX_SUCCESS);
  ASSERT_EQ(mlx_gateway_read(&utils, 4, 0x14, &v), MLX_SUCCESS);
  EXPECT_EQ(v, 0x200u);
  EXPECT_EQ(gw->space_selects - selects, 1) << "one space, selected once";

  // Unsupported space: refused, and the selection stays where it was.
  gw->spaces.erase(7);
  EXPECT_EQ(mlx_gateway_read(&utils, 7, 0, &v), MLX_FAILED);
  // The recorded space is what lets repeated accesses skip selection. Had it moved to 7 after the
  // refusal, a later access to 7 could skip selecting and land in space 4.
  EXPECT_EQ(utils.space, 4);
  // Null out pointer, an address beyond 31 bits, a gateway never found.
  EXPECT_EQ(mlx_gateway_read(&utils, 4, 0, nullptr), MLX_INVALID_PARAMETER);
  EXPECT_EQ(mlx_gateway_write(&utils, 4, 0x80000000u, 0), MLX_INVALID_PARAMETER);
  mlx_utils none{};
  EXPECT_EQ(mlx_gateway_read(&none, 4, 0, &v), MLX_INVALID_PARAMETER);

  // A flag that never flips: bounded polling, a failure.
  gw->flag_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(mlx_gateway_read(&utils, 4, 0x1fc, &v), MLX_FAILED);
  EXPECT_EQ(mlx_gateway_write(&utils, 4, 0x14, 1), MLX_FAILED);
  // One allowance of 31 seconds for each of the two failing calls.
  EXPECT_LE(fake_time_microseconds() - t0, 2 * 31000000u);
}

TEST_F(MlxUtils, IcmdCommandsRunUnderTheirSemaphore) {
  ready();
  gw->virtual_mac = {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xc9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                     9, 9, 9, 9};
  std::array<uint8_t, 20> mac{};
  ASSERT_EQ(mlx_query_virtual_mac(&utils, mac.data()), MLX_SUCCESS);
  EXPECT_EQ(mac, gw->virtual_mac);
  EXPECT_EQ(gw->icmd_opcodes, std::vector<uint16_t>{0x9003});
  EXPECT_EQ(gw->icmd_semaphore, 0u) << "given back after the command";
  EXPECT_EQ(mlx_query_virtual_mac(&utils, nullptr), MLX_INVALID_PARAMETER);

  // A 6-byte input writes words 0 and 1 and reads no byte past the buffer.
  gw->mbox_words_written.clear();
  std::array<uint8_t, 6> in{1, 2, 3, 4, 5, 6};
  // Bytes 1 to 4 fill word 0, and 5 and 6 go into the low half of word 1, lowest byte first,
  // giving 0x0605. The upper half is masked off in the check because the input does not define it.
  ASSERT_EQ(mlx_icmd_command(&utils, 0x1234, in.data(), 6, 6), MLX_SUCCESS);
  EXPECT_EQ(gw->mbox_words_written, (std::set<uint32_t>{0, 1}));
  EXPECT_EQ(gw->mbox[1] & 0xffff, 0x0605u);
  // Sizes beyond the mailbox are refused before any traffic.
  std::vector<uint8_t> big(gw->mbox_size + 4);
  size_t runs = gw->icmd_opcodes.size();
  EXPECT_EQ(mlx_icmd_command(&utils, 0x1234, big.data(), gw->mbox_size + 4, 0),
            MLX_INVALID_PARAMETER);
  EXPECT_EQ(mlx_icmd_command(&utils, 0x1234, big.data(), 0, gw->mbox_size + 1),
            MLX_INVALID_PARAMETER);
  // A null buffer is refused even when both sizes are zero.
  EXPECT_EQ(mlx_icmd_command(&utils, 0x1234, nullptr, 0, 0), MLX_INVALID_PARAMETER);
  EXPECT_EQ(gw->icmd_opcodes.size(), runs);
}

TEST_F(MlxUtils, IcmdFaultsFailAndGiveTheSemaphoreBack) {
  ready();
  struct fault {
    const char* what;
    void (*set)(fake_mlx_gateway&);
  } faults[] = {
      {"never done", [](fake_mlx_gateway& g) { g.icmd_never_done = true; }},
      {"firmware status", [](fake_mlx_gateway& g) { g.icmd_status = 0x21; }},
      {"busy before start", [](fake_mlx_gateway& g) { g.icmd_busy_before_go = true; }},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    // Every switch is cleared before one is set, so that each row fails for its own reason. The
    // control word is cleared too, as state left by the previous row's command would carry over.
    gw->icmd_never_done = false;
    gw->icmd_status = 0;
    gw->icmd_busy_before_go = false;
    gw->icmd_ctrl = 0;
    f.set(*gw);
    uint8_t mac[20];
    uint64_t t0 = fake_time_microseconds();
    EXPECT_EQ(mlx_query_virtual_mac(&utils, mac), MLX_FAILED);
    // The failing paths must release as well, or the next row would fail on the semaphore instead
    // of its own fault.
    EXPECT_EQ(gw->icmd_semaphore, 0u);
    EXPECT_LE(fake_time_microseconds() - t0, 11000000u);
  }
  // The ICMD semaphore held by another agent: 2560 tries, then a failure
  // with nothing started.
  gw->icmd_busy_before_go = false;
  // The last row left the busy switch on; with it and the control word cleared, the held semaphore
  // is the sole cause of the failure below.
  gw->icmd_ctrl = 0;
  gw->icmd_semaphore_held_by_other = true;
  size_t runs = gw->icmd_opcodes.size();
  uint8_t mac[20];
  EXPECT_EQ(mlx_query_virtual_mac(&utils, mac), MLX_FAILED);
  EXPECT_EQ(gw->icmd_opcodes.size(), runs);
}

TEST_F(MlxUtils, RegisterUsers) {
  ready();
  // Port MTU: the local port and the administrative MTU.
  ASSERT_EQ(mlx_set_port_mtu(&utils, 1, 1522), MLX_SUCCESS);
  ASSERT_EQ(gw->register_log.size(), 1u);
  EXPECT_EQ(gw->register_log[0].id, 0x5003);
  EXPECT_EQ(gw->register_log[0].method, 2u);
  // The model files registers under id and port, here 0x500301. Port and MTU each sit in the upper
  // half of their word, so 1522 is stored as 0x05f20000.
  EXPECT_EQ(gw->registers[0x5003u << 8 | 1][0], 1u << 16);
  EXPECT_EQ(gw->registers[0x5003u << 8 | 1][2], 1522u << 16);

  // Link speeds: query, then the administration words by speed kind.
  struct row {
    // An expected word is the supported set cut down by the mask for the kind, so unsupported
    // speeds drop out: for kind 2, 0x03f0f0f3 & 0x000180c0 leaves 0x80c0, without bit 16. Protocol
    // 0 uses word 7 for kinds 4 and 5, while protocol 2 uses word 6 for kind 5. The unknown kind 9
    // still succeeds but writes zero to both words.
    uint32_t protocol, kind, word6, word7;
  } rows[] = {
      {0, 0, 0x03f0f0f3u & 0x03000003u, 0}, {0, 1, 0x03f0f0f3u & 0x00007010u, 0},
      {0, 2, 0x03f0f0f3u & 0x000180c0u, 0}, {0, 3, 0x03f0f0f3u & 0x00f00000u, 0},
      {0, 4, 0, 0x15 & 1},                  {2, 5, 0x03f0f0f3u, 0},
      {0, 5, 0, 0x15},                      {0, 9, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "protocol " << r.protocol << " kind " << r.kind);
    auto& ptys = gw->registers[0x5004u << 8 | 2];
    // Cleared so that values written for the previous row cannot satisfy this one.
    ptys[6] = ptys[7] = 0;
    gw->register_log.clear();
    ASSERT_EQ(mlx_set_link_speed(&utils, 2, r.protocol, r.kind), MLX_SUCCESS);
    ASSERT_EQ(gw->register_log.size(), 2u);
    EXPECT_EQ(gw->register_log[0].method, 1u);
    // The port is in the upper half and the protocol is a single bit below: 0x20001 for protocol 0
    // and 0x20004 for protocol 2.
    EXPECT_EQ(gw->register_log[0].contents[0], 2u << 16 | ((1u << r.protocol) & 7));
    EXPECT_EQ(gw->register_log[1].method, 2u);
    EXPECT_EQ(ptys[6], r.word6);
    EXPECT_EQ(ptys[7], r.word7);
  }

  // A register status from the firmware is a failure of the user.
  gw->register_status = 0x5;
  EXPECT_EQ(mlx_set_port_mtu(&utils, 1, 1500), MLX_FAILED);
  gw->register_status = 0;
  // 237 bytes are refused before any ICMD traffic.
  std::vector<uint8_t> reg(237);
  uint32_t st = 0;
  size_t runs = gw->icmd_opcodes.size();
  EXPECT_EQ(mlx_register_access(&utils, 0x5004, 1, reg.data(), 237, &st), MLX_INVALID_PARAMETER);
  EXPECT_EQ(gw->icmd_opcodes.size(), runs);
  EXPECT_EQ(mlx_register_access(&utils, 0x5004, 1, reg.data(), 64, nullptr),
            MLX_INVALID_PARAMETER);
}

TEST_F(MlxUtils, Glue) {
  // The gateway is not initialised here, so these helpers are shown to work without it.
  attach();
  struct {
    // The logarithm rounds down, so 3 gives 1. Zero has no logarithm and yields -1, still with a
    // success status.
    uint32_t v;
    int32_t log;
  } logs[] = {{0, -1}, {1, 0}, {2, 1}, {3, 1}, {4096, 12}, {0x80000000u, 31}};
  for (auto& l : logs) {
    // 99 matches no row, so a call that leaves the output unwritten is noticed.
    int32_t out = 99;
    EXPECT_EQ(mlx_utils_ilog2(l.v, &out), MLX_SUCCESS);
    EXPECT_EQ(out, l.log) << l.v;
  }
  void* p = nullptr;
  EXPECT_EQ(mlx_memory_alloc(&utils, 0, &p), MLX_INVALID_PARAMETER);
  EXPECT_EQ(mlx_memory_alloc(nullptr, 8, &p), MLX_INVALID_PARAMETER);
  ASSERT_EQ(mlx_memory_alloc(&utils, 24, &p), MLX_SUCCESS);
  // The last of the 24 bytes is checked, which shows that zeroing reaches the end of the block.
  EXPECT_EQ(static_cast<uint8_t*>(p)[23], 0);
  EXPECT_EQ(mlx_memory_free(&utils, &p), MLX_SUCCESS);
  EXPECT_EQ(p, nullptr);
  // Freeing cleared the caller's pointer, which is how a second free is recognised and refused.
  EXPECT_EQ(mlx_memory_free(&utils, &p), MLX_INVALID_PARAMETER);

  dma_mapping map{};
  ASSERT_EQ(mlx_memory_alloc_dma(&utils, 4096, 4096, &map, &p), MLX_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  uint64_t bus = 0;
  EXPECT_EQ(mlx_memory_map_dma(&utils, &map, p, &bus), MLX_SUCCESS);
  // The model's bus addresses differ from host addresses by map_offset, so handing back the plain
  // pointer would not pass unless that offset were zero.
  EXPECT_EQ(bus, reinterpret_cast<uintptr_t>(p) + fn->map_offset) << "the mapping's bus address";
  EXPECT_EQ(mlx_memory_free_dma(&utils, 4096, &map, &p), MLX_SUCCESS);
  EXPECT_EQ(p, nullptr);


  for (int i = 0; i < 50; i++) {
    uint32_t r = 0;
    EXPECT_EQ(mlx_utils_rand(&utils, &r), MLX_SUCCESS);
    EXPECT_NE(r, 0u);
  }
  uint32_t be = 0;
  EXPECT_EQ(mlx_memory_to_be32(&utils, 0x11223344, &be), MLX_SUCCESS);
  // The swapped value is what a little-endian host gets.
  EXPECT_EQ(be, 0x44332211u);
  int32_t cmp = 0;
  EXPECT_EQ(mlx_memory_compare(&utils, "ab", "ac", 2, &cmp), MLX_SUCCESS);
  EXPECT_LT(cmp, 0);
  uint8_t width_bad[8];
  EXPECT_EQ(mlx_pci_read(&utils, 4, 0, 1, width_bad), MLX_INVALID_PARAMETER);
  // A single item of width 3 fills both elements, so the buffer must hold eight bytes even though
  // the count is 1.
  uint32_t ids[2] = {};
  EXPECT_EQ(mlx_pci_read(&utils, 3, 0, 1, ids), MLX_SUCCESS) << "64 bits as two dwords";
  // The first dword has the device id 0x1013 above the vendor id 0x15b3, as given to pci.add in
  // SetUp.
  EXPECT_EQ(ids[0], 0x101315b3u);
}

}  // namespace
