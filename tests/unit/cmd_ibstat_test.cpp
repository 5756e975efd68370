// "ibstat": nothing without devices, a closed device's block, argument refusal.
#include <gtest/gtest.h>

#include <string>

#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/ib_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Clears the console first, so the returned text comes from this one command; its status goes out
// through rc.
std::string ibstat(const char* line, int* rc) {
  console_clear();
  *rc = command_line_run(line);
  return console_output();
}

TEST(Ibstat, WithoutDevicesPrintsNothing) {
  // Starts at -1, so the 0 expected below can only come from the command.
  int rc = -1;
  EXPECT_EQ(ibstat("ibstat", &rc), "");
  EXPECT_EQ(rc, 0);
}

class IbstatDevice : public ib_fabric_test {};

TEST_F(IbstatDevice, AClosedDeviceShowsItsPortStateAndNoQueuePairs) {
  ASSERT_EQ(ib_open(ibdev), 0);
  ib_close(ibdev);
  int rc = -1;
  EXPECT_EQ(ibstat("ibstat", &rc),
            "inf0: 0002c903:00123451 using softhca on 0000:01:00.0 port 1 (closed)\n"
            "  [Link:down, port state 1]\n");
  EXPECT_EQ(rc, 0);
  // A device name is refused as an argument: the status is nonzero and no device block is printed.
  std::string out = ibstat("ibstat inf0", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.find("inf0:"), std::string::npos);
}

TEST_F(IbstatDevice, AnOpenDeviceListsItsManagementQueuePairs) {
  // Set before the open, because the management queue pairs take their numbers then: 0 and 1, as
  // the expected listing shows.
  hca->next_qpn = 0;
  ASSERT_EQ(ib_open(ibdev), 0);
  int rc = -1;
  EXPECT_EQ(ibstat("ibstat", &rc),
            "inf0: 0002c903:00123451 using softhca on 0000:01:00.0 port 1 (open)\n"
            "  [Link:down, port state 2]\n"
            "  QPN 0x0 send 0/4 recv 2/2 SMI\n"
            "  QPN 0x1 send 0/4 recv 2/2 GSI\n");
  ib_close(ibdev);
}

}  // namespace
