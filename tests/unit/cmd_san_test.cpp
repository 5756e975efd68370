// "sanhook", "sanboot", "sanunhook" over a recording SAN boot provider:
// usage and options, the flags each command passes, and the messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/storage/sanboot.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// What the provider was asked, in order.
std::vector<std::string> calls;
// The drive number rec_hook hands back, which need not be the one asked for.
int hook_result = 0x80;
// An error, so a boot through the recorder fails and the commands take their failure path.
int boot_result = error(ZENOENT, MC_OTHER, 99);

// Records the drive in decimal (0x81 becomes 129), the flags, and just the scheme of each URI, in
// the order given.
int rec_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
  std::string entry = "hook " + std::to_string(drive) + " flags " + std::to_string(flags);
  for (unsigned int i = 0; i < count; i++) entry += std::string(" ") + uris[i]->scheme;
  calls.push_back(entry);
  return hook_result;
}
void rec_unhook(unsigned int drive) { calls.push_back("unhook " + std::to_string(drive)); }
int rec_describe() {
  calls.push_back("describe");
  return 0;
}
// A null filename adds nothing to the entry, so "boot 128" means that no filename was passed.
int rec_boot(unsigned int drive, const char* filename) {
  calls.push_back("boot " + std::to_string(drive) + (filename ? std::string(" ") + filename : ""));
  return boot_result;
}
const san_boot_provider recorder = {"test", rec_hook, rec_unhook, rec_describe, rec_boot};
const san_boot_provider* const test_providers[] = {&recorder};

std::string usage(const std::string& name, const std::string& rest) {
  return "Usage:\n\n  " + name + rest + "\n\nSee " ZUVO_DOCS_BASE "/cmd/" + name +
         " for further information\n";
}

// Compared for equality, so a refusal with the right text but another error code still fails the
// test.
constexpr int32_t OPT_EHELP = error(ZECANCELED, MC_CORE, 22, 1);
constexpr int32_t OPT_ERANGE = error(ZERANGE, MC_CORE, 22);

class SanCommands : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  // Copied when the fixture is built, before SetUp swaps the table, so that TearDown can put the
  // real providers back.
  decltype(san_boot_providers_table) saved = san_boot_providers_table;
  void SetUp() override {
    // Begin and end pointers of a range that holds the recorder alone, so no real provider is
    // reached.
    san_boot_providers_table = {test_providers, test_providers + 1};
    // The recorder's state is global and outlives a test, so it is reset before each one.
    calls.clear();
    hook_result = 0x80;
  }
  void TearDown() override {
    san_boot_providers_table = saved;
    // Stores no data, so that a drive or keep setting made by one test does not carry over to the
    // next.
    setting_store(nullptr, &keep_san_setting, nullptr, 0);
    setting_store(nullptr, &san_drive_setting, nullptr, 0);
  }
  std::string run(const char* line, int* rc) {
    console_clear();
    *rc = command_line_run(line);
    return console_output();
  }
};

TEST_F(SanCommands, Usage) {
  const std::string hook_opts = " [-d|--drive <drive>] [-n|--no-describe]";
  struct Case {
    const char* line;
    std::string output;
    int rc;
  } cases[] = {
      {"sanhook", usage("sanhook", hook_opts + " <root-path>"), OPT_ERANGE},
      {"sanhook --help", usage("sanhook", hook_opts + " <root-path>"), OPT_EHELP},
      {"sanboot --help",
       usage("sanboot", hook_opts + " [-k|--keep] [-f|--filename <filename>] [<root-path>]"),
       OPT_EHELP},
      {"sanunhook --help", usage("sanunhook", " [-d|--drive <drive>]"), OPT_EHELP},
      {"sanunhook ram:x", usage("sanunhook", " [-d|--drive <drive>]"), OPT_ERANGE},
  };
  for (const Case& c : cases) {
    int rc = 0;
    EXPECT_EQ(run(c.line, &rc), c.output) << c.line;
    EXPECT_EQ(rc, c.rc) << c.line;
  }
  // Help and usage errors must end before the provider is asked for anything.
  EXPECT_TRUE(calls.empty());
}

TEST_F(SanCommands, HookRegistersOneDriveOverTwoPathsWithoutBooting) {
  int rc = 0;
  // Both URIs go to the provider in a single hook call for drive 129 (0x81). The message names
  // 0x80, because it reports the drive the provider returned and not the one requested.
  std::string out = run("sanhook -d 0x81 iscsi:a aoe:e0.0", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "Registered SAN device 0x80\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"hook 129 flags 0 iscsi aoe", "describe"}));

  calls.clear();
  // The option becomes flag 1 and leaves out the describe call. Without -d and with no drive
  // setting, the drive is 0x80, recorded as 128.
  run("sanhook --no-describe aoe:e0.1", &rc);
  EXPECT_EQ(calls, (std::vector<std::string>{"hook 128 flags 1 aoe"}));
}

TEST_F(SanCommands, BootWithoutRootPathKeepsTheDrive) {
  // With neither a root path nor -d, the drive comes from this setting: 0x82 is recorded as 130,
  // and no hook call is made.
  ASSERT_EQ(setting_store_number(nullptr, &san_drive_setting, 0x82), 0);
  int rc = 0;
  std::string out = run("sanboot -f \\boot.efi", &rc);
  EXPECT_EQ(rc, boot_result);
  EXPECT_EQ(calls, (std::vector<std::string>{"describe", "boot 130 \\boot.efi"}));
  EXPECT_NE(out.find("Booting \\boot.efi from SAN device 0x82\n"), std::string::npos);
  // The command did not hook this drive itself, so a failed boot must not unhook it.
  EXPECT_EQ(out.find("Unregistered"), std::string::npos);
}

TEST_F(SanCommands, FailedBootUnregistersUnlessKept) {
  int rc = 0;
  std::string out = run("sanboot aoe:e0.0", &rc);
  EXPECT_EQ(rc, boot_result);
  // The order matters: the drive is hooked and described before the boot, and unhooked only after
  // the boot has failed.
  EXPECT_EQ(calls, (std::vector<std::string>{"hook 128 flags 0 aoe", "describe", "boot 128",
                                             "unhook 128"}));
  EXPECT_NE(out.find("Boot from SAN device 0x80 failed: "), std::string::npos);
  EXPECT_NE(out.find("Unregistered SAN device 0x80\n"), std::string::npos);

  calls.clear();
  run("sanboot --keep aoe:e0.0", &rc);
  // The boot is the last call even though it failed, so no unhook followed it.
  EXPECT_EQ(calls.back(), "boot 128");
}

TEST_F(SanCommands, UnhookPreservedByKeepSan) {
  int rc = 0;
  EXPECT_EQ(run("sanunhook -d 0x81", &rc), "Unregistered SAN device 0x81\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"unhook 129"}));

  calls.clear();
  // With this setting on, the command reports the drive as preserved and the provider gets no
  // unhook call.
  ASSERT_EQ(setting_store_number(nullptr, &keep_san_setting, 1), 0);
  EXPECT_EQ(run("sanunhook", &rc), "Preserving SAN device 0x80\n");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
