// Start-up, shut-down and root devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.h"
#include "core/init.h"
#include "tests/host/host_console.h"

using namespace zuvo;

namespace {

// Checks the order of start-up, shut-down and root device handling by having each hook append a
// line to this shared log, which the tests compare as a whole. The fixture resets the start-up
// state on both sides of a test, since start-up and shut-down each take effect only once.
std::vector<std::string> calls;

void start_a() { calls.push_back("start a"); }
void stop_a(int flags) { calls.push_back("stop a " + std::to_string(flags)); }
void stop_b(int flags) { calls.push_back("stop b " + std::to_string(flags)); }
void start_c() { calls.push_back("start c"); }

constinit const startup_record rec_a = {"a", start_a, stop_a};
// Records b and c each lack one hook, so a null start or stop function has to be skipped.
constinit const startup_record rec_b = {"b", nullptr, stop_b};
constinit const startup_record rec_c = {"c", start_c, nullptr};
const startup_record* const test_records[] = {&rec_a, &rec_b, &rec_c};

int probe_ok(root_device* r) {
  calls.push_back(std::string("probe ") + r->dev.name);
  return 0;
}
int probe_fail(root_device* r) {
  calls.push_back(std::string("probe ") + r->dev.name);
  return -1;
}
void remove_dev(root_device* r) { calls.push_back(std::string("remove ") + r->dev.name); }

root_driver ok_driver = {probe_ok, remove_dev};
root_driver failing_driver = {probe_fail, remove_dev};

class Startup : public ::testing::Test {
 protected:
  table_span<const startup_record> saved = startup_fns_table;
  void SetUp() override {
    calls.clear();
    startup_reset_for_test();
    startup_fns_table = {test_records, test_records + 3};
  }
  void TearDown() override {
    startup_fns_table = saved;
    startup_reset_for_test();
  }
};

TEST_F(Startup, StartsInOrderStopsInReverseOnce) {
  shutdown_all(SHUTDOWN_EXIT);  // before start-up: nothing, no console reset
  int resets = zuvo_test::console_resets();
  EXPECT_TRUE(calls.empty());
  startup_all();
  startup_all();  // second start-up runs nothing
  shutdown_all(SHUTDOWN_BOOT);
  shutdown_all(SHUTDOWN_EXIT);
  // b is stopped although it has no start hook, and c has nothing to stop. The 1 is the flag of
  // the first shut-down; the second adds no entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"start a", "start c", "stop b 1", "stop a 1"}));
  EXPECT_EQ(zuvo_test::console_resets(), resets + 1);
}

TEST_F(Startup, RootDevicesProbeAndRemoveInReverse) {
  root_device r1 = {{"first"}, &ok_driver, nullptr};
  // Its probe fails, so it must not be removed later, and the devices after it are still probed.
  root_device r2 = {{"broken"}, &failing_driver, nullptr};
  root_device r3 = {{"last"}, &ok_driver, nullptr};
  root_device* const rows[] = {&r1, &r2, &r3};
  auto saved_roots = root_devices_table;
  root_devices_table = {rows, rows + 3};
  devices_probe_root();
  devices_remove_root();
  root_devices_table = saved_roots;
  EXPECT_EQ(calls, (std::vector<std::string>{"probe first", "probe broken", "probe last",
                                             "remove last", "remove first"}));
  // The devices live on this test's stack, so none may stay linked in the global list.
  EXPECT_TRUE(list_empty(&devices));
}

}  // namespace
