// Image commands against a fake "http" opener that serves files by path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/image.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace zuvo {
// Runs whole command lines through the shell and checks return codes, console text, registered
// names and executed images. Downloads go through a one-entry opener table whose server looks up a
// file by path, queues one process step, then delivers the body and closes. Boots end in a probe
// and exec pair that only logs the image, beside the real script type. The fixture swaps both
// tables for these fakes before each test and resets processes and images before putting the
// tables back.
extern image_type script_image_type;
}

namespace {

// The fake server: each open delivers the whole file at the next scheduler
// step and closes; a missing path closes with ENOENT.
struct server {
  reference_count refcnt;
  interface xfer;
  process proc;
  std::string body;
  // Zero means deliver the body and close normally; any other value is passed on as the close
  // status with no data sent.
  int status;
};
// The single instance is initialised again by each open, so a second open during a running
// download would overwrite its body and status.
server srv;
std::map<std::string, std::string> files;
int opens = 0;

// Called when the other end closes. Removing the process keeps a queued step from running for a
// download that has already ended.
void server_close(server* s, int status) {
  interface_restart(&s->xfer, status);
  process_remove(&s->proc);
}
void server_step(server* s) {
  // The step takes itself off the scheduler first, so each open delivers once.
  process_remove(&s->proc);
  // The data must go out before the shutdown below, which ends the transfer.
  if (s->status == 0) data_transfer_deliver_raw(&s->xfer, s->body.data(), s->body.size());
  interface_shutdown(&s->xfer, s->status);
}
const interface_operation server_ops[] = {INTF_OP(close, server_close)};
const interface_descriptor server_desc = INTF_DESC(server, xfer, server_ops);
const process_descriptor server_proc_desc = PROC_DESC(server, proc, server_step);

// Returns 0 even for a missing path: the error arrives later as the close status, so commands meet
// it while waiting for the download and not at open.
int fake_http_open(interface* intf, uri* u) {
  opens++;
  // A URI without a path is looked up as an empty string, because a std::string key cannot be
  // built from a null pointer.
  auto it = files.find(u->path ? u->path : "");
  srv.status = it == files.end() ? error(ZENOENT, MC_NET, 7) : 0;
  srv.body = it == files.end() ? "" : it->second;
  reference_init(&srv.refcnt, reference_free_static);
  interface_init(&srv.xfer, &server_desc, &srv.refcnt);
  process_init_stopped(&srv.proc, &server_proc_desc, &srv.refcnt);
  process_add(&srv.proc);
  interface_plug_both(&srv.xfer, intf);
  return 0;
}
uri_opener fake_http = {"http", fake_http_open};
uri_opener* fake_openers[] = {&fake_http};

// A stand-in for UEFI executables: data starting "MZ"; running one logs
// its name and command line.
std::vector<std::string> executed;
int efi_probe(image* img) {
  // The length test comes first so that memcmp never reads past an image shorter than two bytes.
  return img->len >= 2 && memcmp(img->data, "MZ", 2) == 0 ? 0 : -1;
}
// Returns at once instead of taking over the machine, so the command comes back to the test. The
// strings are copied, so the log stays valid after the image is unregistered.
int efi_exec(image* img) {
  executed.push_back(std::string(img->name) + (img->cmdline ? " " + std::string(img->cmdline) : ""));
  return 0;
}
image_type efi_type = {"EFI", efi_probe, efi_exec, nullptr};
image_type* fake_types[] = {&efi_type, &script_image_type};

class ImageCommands : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  // Member initialisers run before SetUp, so these hold the tables as they were before the fakes
  // went in.
  table_span<uri_opener> saved_openers = uri_openers_table;
  table_span<image_type> saved_types = image_types_table;
  void SetUp() override {
    uri_openers_table = {fake_openers, fake_openers + 1};
    image_types_table = {fake_types, fake_types + 2};
    zuvo_test::fake_time_reset();
    zuvo_test::console_clear();
    zuvo_test::console_input_clear();
    files = {{"/a.efi", "MZ one"}, {"/b.efi", "MZ two"}, {"/text", "neither"},
             {"/s.zuvo", "#!zuvo\necho start\nchain --replace b.efi\necho not reached\n"}};
    opens = 0;
    executed.clear();
  }
  void TearDown() override {
    process_reset_for_test();
    image_reset_for_test();
    uri_openers_table = saved_openers;
    image_types_table = saved_types;
  }
  // Clearing the console first means out() shows the output of the latest command only.
  int run(const char* line) {
    zuvo_test::console_clear();
    return command_line_run(line);
  }
  std::string out() { return zuvo_test::console_output(); }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for_each_image(img) n.push_back(img->name);
    return n;
  }
};

TEST_F(ImageCommands, FetchSelectAndListInRegistrationOrder) {
  EXPECT_EQ(run("imgfetch http://srv/a.efi"), 0);
  EXPECT_EQ(run("module --name second http://srv/a.efi"), 0);
  EXPECT_EQ(run("initrd http://srv/a.efi"), 0);  // the same name again: a further image
  EXPECT_EQ(names(), (std::vector<std::string>{"a.efi", "second", "a.efi"}));
  EXPECT_EQ(opens, 3);

  // "kernel" with a registered name uses it without downloading.
  EXPECT_EQ(run("kernel second arg1 arg2"), 0);
  EXPECT_EQ(opens, 3);
  EXPECT_TRUE(image_find_by_name("second")->flags & IMAGE_SELECTED);

  EXPECT_EQ(run("imgstat"), 0);
  EXPECT_EQ(out(), "a.efi : 6 bytes [EFI]\n"
                   "second : 6 bytes [EFI] [SELECTED] \"arg1 arg2\"\n"
                   "a.efi : 6 bytes [EFI]\n");
  EXPECT_EQ(run("imgstat second"), 0);
  EXPECT_EQ(out(), "second : 6 bytes [EFI] [SELECTED] \"arg1 arg2\"\n");
  EXPECT_TRUE(executed.empty());

  // "chain" without an image runs the selected one.
  EXPECT_EQ(run("chain"), 0);
  EXPECT_EQ(executed, (std::vector<std::string>{"second arg1 arg2"}));
}

TEST_F(ImageCommands, ArgumentsAreReplacedOrCleared) {
  ASSERT_EQ(run("imgfetch http://srv/a.efi first args"), 0);
  EXPECT_STREQ(image_find_by_name("a.efi")->cmdline, "first args");
  // The two spaces show that the command line is rebuilt from separate words: "new  set" is stored
  // as "new set".
  EXPECT_EQ(run("imgargs a.efi new  set"), 0);
  EXPECT_STREQ(image_find_by_name("a.efi")->cmdline, "new set");
  EXPECT_EQ(run("imgargs a.efi"), 0);
  EXPECT_EQ(image_find_by_name("a.efi")->cmdline, nullptr);
}

TEST_F(ImageCommands, ChainWithoutSelectionSucceedsQuietly) {
  EXPECT_EQ(run("chain"), 0);
  EXPECT_EQ(out(), "No image selected\n");
  EXPECT_EQ(run("boot"), 0);
}

TEST_F(ImageCommands, ChainRunsAndAutofreeUnregisters) {
  EXPECT_EQ(run("chain --autofree --name boot.efi http://srv/a.efi x"), 0);
  EXPECT_EQ(executed, (std::vector<std::string>{"boot.efi x"}));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(run("imgexec http://srv/b.efi"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"b.efi"}));  // kept without --autofree
}

TEST_F(ImageCommands, FailuresAreReported) {
  // Neither a UEFI executable nor a script: registered, but cannot boot.
  int noexec = error(ZENOEXEC, MC_IMAGE, 0);
  EXPECT_EQ(run("chain http://srv/text"), noexec);
  EXPECT_NE(out().find(std::string("Could not boot: ") + error_message_text(noexec) + "\n"),
            std::string::npos);
  EXPECT_EQ(run("kernel text"), noexec);
  EXPECT_EQ(out(), std::string("Could not select: ") + error_message_text(noexec) + "\n");

  // A download that fails registers nothing and returns its status.
  EXPECT_EQ(run("imgfetch http://srv/missing"), error(ZENOENT, MC_NET, 7));
  EXPECT_EQ(image_find_by_name("missing"), nullptr);

  // Replacing needs a running image.
  int notty = error(ZENOTTY, MC_IMAGE, 0);
  EXPECT_EQ(run("chain --replace http://srv/a.efi"), notty);
  EXPECT_NE(out().find(std::string("Could not boot: ") + error_message_text(notty)),
            std::string::npos);
  EXPECT_TRUE(executed.empty());

  // Usage errors come before any work.
  EXPECT_EQ(run("imgfetch"), error(ZERANGE, MC_CORE, 22));
  // The three opens are text, missing and a.efi. "kernel text" found its image already registered,
  // and the bare imgfetch failed before opening anything.
  EXPECT_EQ(opens, 3);
}

TEST_F(ImageCommands, ReplaceEndsTheScriptAndRunsTheReplacement) {
  EXPECT_EQ(run("chain http://srv/s.zuvo"), 0);
  EXPECT_NE(out().find("start\n"), std::string::npos);
  EXPECT_EQ(out().find("not reached"), std::string::npos);
  // The script runs through its own type and is not logged here, so the one entry is the
  // replacement.
  EXPECT_EQ(executed, (std::vector<std::string>{"b.efi"}));
}

TEST_F(ImageCommands, FreeNamedOrAll) {
  ASSERT_EQ(run("imgfetch http://srv/a.efi"), 0);
  ASSERT_EQ(run("imgfetch http://srv/b.efi"), 0);
  ASSERT_EQ(run("imgfetch --name c http://srv/b.efi"), 0);
  // Names are handled from left to right: a.efi is already freed when the lookup of nothere fails,
  // and c is not reached.
  EXPECT_EQ(run("imgfree a.efi nothere c"), error(ZENOENT, MC_OTHER, 10));
  EXPECT_EQ(out(), "\"nothere\": no such image\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.efi", "c"}));  // stopped at the missing one
  EXPECT_EQ(run("imgfree"), 0);
  EXPECT_TRUE(names().empty());
}

}  // namespace
