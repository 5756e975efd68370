// A fixture for Infiniband tests: a fabric with a subnet manager and one
// registered software adapter, and a loop that runs the adapter's polling,
// the retry timers and the subnet manager's sweep in virtual time.
#pragma once

#include <gtest/gtest.h>

#include "core/retry.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mi.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/state_guard.h"

namespace zuvo_test {

inline const uint8_t ib_test_guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x12, 0x34, 0x50};

class ib_fabric_test : public ::testing::Test {
 protected:
  root_state_guard restore_;
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  soft_hca* hca = nullptr;
  zuvo::ib_device* ibdev = nullptr;

  void SetUp() override {
    fake_time_reset();
    zuvo::retry_reset_for_test();
    zuvo::ib_mad_reset_for_test();
    fabric.peers.push_back(&sm);
    hca = soft_hca_create(fabric, ib_test_guid, "0000:01:00.0");
    ibdev = hca->ibdev;
    ASSERT_EQ(zuvo::ib_device_register(ibdev), 0);
  }
  void TearDown() override {
    soft_hca_destroy(hca);
    zuvo::retry_reset_for_test();
  }
  // Runs `ticks` rounds of one tick each.
  void run(uint64_t ticks) {
    for (uint64_t i = 0; i < ticks; i++) {
      sm.sweep();
      zuvo::ib_step();
      zuvo::retry_timers_check();
      fake_time_advance_ticks(1);
    }
  }
  // Opens the device and lets the subnet manager bring the port up.
  void open_active() {
    ASSERT_EQ(zuvo::ib_open(ibdev), 0);
    for (int i = 0; i < 50 && ibdev->port_state != zuvo::IB_PORT_STATE_ACTIVE; i++) run(1);
    ASSERT_EQ(ibdev->port_state, zuvo::IB_PORT_STATE_ACTIVE);
  }
};

}  // namespace zuvo_test
