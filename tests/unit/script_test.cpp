// Script images: probing, the line reader, labels and "goto", "prompt",
// and the embedded menu script.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/image/image.h"
#include "core/init.h"
#include "shell/command.h"
#include "shell/embedded.h"
#include "shell/script.h"
#include "ui/menu.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "core/console.h"

using namespace zuvo;
using zuvo_test::console_queue_key;
using zuvo_test::console_queue_keys;

namespace {

constexpr int32_t NOT_A_SCRIPT = error(ZENOEXEC, MC_IMAGE, 2);

struct ScriptTest : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  // The console, clock and image list are shared by all tests in the program, so each test starts
  // by emptying them.
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    image_reset_for_test();
  }
  void TearDown() override {
    menu_reset_for_test();
    image_reset_for_test();
  }

  // Registers and runs a script; returns its status, the output in *out.
  int run_script(const std::string& text, std::string* out, const char* name = "test.zuvo") {
    image* img = image_register_memory(name, text.data(), text.size());
    EXPECT_NE(img, nullptr);
    // EXPECT_NE records a failure but does not leave the function, so a null image has to be
    // turned away here.
    if (!img) return -1;
    // Cleared after registration so that *out holds just what the script printed.
    zuvo_test::console_clear();
    int rc = image_execute(img);
    *out = zuvo_test::console_output();
    return rc;
  }
};

// The magic must be followed by a whitespace character, which is why "#!zuvo" alone, "#!zuvox" and
// a trailing NUL are turned down. Its letters are compared by case.
TEST_F(ScriptTest, Probe) {
  struct {
    // A std::string keeps its length, so the case with a NUL as seventh byte reaches the probe
    // whole.
    std::string data;
    int32_t expected;
  } cases[] = {
      {"#!zuvo\n", 0},          {"#!zuvo\r\n", 0},   {"#!vesk echo", 0},
      {"#!zuvo\techo", 0},      {"#!zuvox\n", NOT_A_SCRIPT},
      {"#!zuvo", NOT_A_SCRIPT}, {"#!zuv", NOT_A_SCRIPT}, {"", NOT_A_SCRIPT},
      {"#!ZUVO\n", NOT_A_SCRIPT}, {std::string("#!zuvo\0", 7), NOT_A_SCRIPT},
  };
  for (auto& c : cases) {
    // The image is never registered; data and len are all this test fills in for the probe.
    image img{};
    img.data = c.data.data();
    img.len = c.data.size();
    EXPECT_EQ(script_image_probe(&img), c.expected) << c.data;
  }
}

TEST_F(ScriptTest, RegisteredScriptsGetTheScriptType) {
  std::string text = "#!zuvo\n";
  image* img = image_register_memory("s", text.data(), text.size());
  ASSERT_NE(img, nullptr);
  // Registration itself picks the type by probing, as nothing here sets it.
  ASSERT_NE(img->type, nullptr);
  EXPECT_STREQ(img->type->name, "script");
}

struct ScriptCase {
  const char* name;
  // Held as std::string because one case contains a NUL and another is built with 5000 repeated
  // letters.
  std::string text;
  std::string output;
  int32_t status;
};

// In the counter loop, n is printed as 0, 1 and 2. After the third "inc" it is 3, "iseq" succeeds,
// the goto behind || is skipped and "done" follows. The NUL case is cut at 22 bytes, right after
// the last "c", so it also ends without a newline.
TEST_F(ScriptTest, Lines) {
  const ScriptCase cases[] = {
      {"plain", "#!zuvo\necho a\necho b\n", "a\nb\n", 0},
      {"no final newline", "#!zuvo\necho a", "a\n", 0},
      {"CRLF", "#!zuvo\r\necho a\r\necho b\r\n", "a\nb\n", 0},
      {"continuation", "#!zuvo\necho a \\\nb\n", "a b\n", 0},
      {"continuation with CRLF", "#!zuvo\r\necho a \\\r\nb\r\n", "a b\n", 0},
      {"ends in a continuation", "#!zuvo\necho a \\", "", error(ZEINVAL, MC_IMAGE, 2)},
      {"a failing line ends the script", "#!zuvo\necho a\niseq 1 2\necho b\n", "a\n",
       error(ZERANGE, MC_CORE, 2)},
      {"a line ending in || never fails", "#!zuvo\niseq 1 2 ||\necho b\n", "b\n", 0},
      {"exit ends it with its status", "#!zuvo\necho a\nexit 5\necho b\n", "a\n", 5},
      {"exit 0 ends it too", "#!zuvo\nexit\necho b\n", "", 0},
      {"label lines run their command", "#!zuvo\n  :here echo x\n:there\n", "x\n", 0},
      {"goto skips lines", "#!zuvo\ngoto end\necho skipped\n:end\necho end\n", "end\n", 0},
      {"goto abandons the rest of its line", "#!zuvo\ngoto end ; echo no\n:end\n", "", 0},
      {"goto a missing label stops the script", "#!zuvo\ngoto nowhere\necho no\n", "",
       error(ZENOENT, MC_IMAGE, 2)},
      {"goto a missing label with ||", "#!zuvo\ngoto nowhere ||\necho yes\n", "yes\n", 0},
      {"goto lands on the first of two labels",
       "#!zuvo\ngoto twice\n:twice echo first\nexit\n:twice echo second\n", "first\n", 0},
      {"labels compare exactly", "#!zuvo\ngoto lab\n:Lab echo no\n:lab echo yes\n",
       "yes\n", 0},
      {"loop with a counter",
       "#!zuvo\nset n:int8 0\n:here echo x${n}\ninc n\niseq ${n} 3 || goto here\necho done\n",
       "x0\nx1\nx2\ndone\n", 0},
      {"comment lines", "#!zuvo\n# a comment\necho a # trailing\n", "a\n", 0},
      {"bytes after a NUL in a line are ignored", std::string("#!zuvo\necho a\0b\necho c\n", 22),
       "a\nc\n", 0},
      {"a very long line", "#!zuvo\necho " + std::string(5000, 'z') + "\n",
       std::string(5000, 'z') + "\n", 0},
  };
  // The name of the case is added to each check, since one failure does not stop the loop.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run_script(c.text, &out), c.status) << c.name;
    EXPECT_EQ(out, c.output) << c.name;
    // "exit" and "goto" work by stopping the commands around them. Such a stop must be used up by
    // the end of the script, or it would reach whatever runs next.
    EXPECT_FALSE(shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE)) << c.name;
    // The cases share one image name, so the finished script is dropped before the next is
    // registered.
    image_reset_for_test();
  }
}

// Running a script takes its image off the list and adds it again at the tail, so "first" ends up
// behind "second" and is still flagged as registered.
TEST_F(ScriptTest, ScriptComesBackAtTheEndOfTheList) {
  std::string other = "#!zuvo\n";
  std::string out;
  image* first = image_register_memory("first", other.data(), other.size());
  image* second = image_register_memory("second", other.data(), other.size());
  ASSERT_TRUE(first && second);
  // The extra reference keeps the pointer valid for the checks below, whatever the execution does
  // with the list's own hold.
  image_get(first);
  zuvo_test::console_clear();
  EXPECT_EQ(image_execute(first), 0);
  // The list is circular, so the head's prev is its last entry.
  auto* last = list_entry(images.prev, image, list);
  EXPECT_EQ(last, first);
  EXPECT_TRUE(first->flags & IMAGE_REGISTERED);
  image_put(first);
}

TEST_F(ScriptTest, GotoOutsideAScript) {
  zuvo_test::console_clear();
  // No script is running when the line is given directly, so the label is not even looked for: the
  // error is ZENOTTY and not the ZENOENT of a missing label.
  int rc = command_line_run("goto x");
  EXPECT_EQ(rc, error(ZENOTTY, MC_IMAGE, 2));
  EXPECT_EQ(zuvo_test::console_output(),
            std::string("Not in a script: ") + error_message_text(rc) + "\n");
}

// The goto typed in the shell does not end the shell: the next typed command still runs. The jump
// shows once "exit" returns to the script, which goes on at the label and passes over "echo
// skipped".
TEST_F(ScriptTest, GotoFromAShellJumpsInsideTheScript) {
  console_queue_keys("goto there\necho in shell\nexit\n");
  std::string out;
  EXPECT_EQ(run_script("#!zuvo\nshell\necho skipped\n:there\necho there\n", &out), 0);
  EXPECT_EQ(out.find("skipped"), std::string::npos);
  // The first "in shell" is the typed command echoed by the console, the second is what the
  // command prints.
  EXPECT_NE(out.find("in shell\nin shell\n"), std::string::npos);
  // "there" and its newline are 6 characters, so this looks at the very end of the output.
  EXPECT_EQ(out.substr(out.size() - 6), "there\n");
}

// A matching key gives 0, another key ZECANCELED and no key ZETIMEDOUT. The text is wiped in all
// three cases with one "\b \b" per character: "Press a key" has 11 and gets 11. The double space
// in the command is gone because the text is joined again from separate words.
TEST_F(ScriptTest, Prompt) {
  struct {
    const char* line;
    int key;  // -1: none
    int32_t expected;
    std::string output;
  } cases[] = {
      {"prompt", 'x', 0, ""},
      {"prompt Press  a key", 'x', 0, "Press a key\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b"},
      {"prompt --key 0x02 --timeout 100 P", KEY_CTRL_B, 0, "P\b \b"},
      {"prompt -k 0x02 -t 100 P", 'x', error(ZECANCELED, MC_OTHER, 34), "P\b \b"},
      {"prompt --key 0x02 --timeout 100 P", -1, error(ZETIMEDOUT, MC_OTHER, 34), "P\b \b"},
      {"prompt --key a P", 'a', 0, "P\b \b"},
      {"prompt --timeout abc x", -1, error(ZEINVAL, MC_CORE, 22, 1),
       "\"abc\": invalid integer value\n"},
  };
  for (const auto& c : cases) {
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    // The key is due 50 ticks ahead, so the prompt is already waiting when it comes and its
    // timeout has not yet run out. A key of -1 queues nothing and lets the timeout expire.
    if (c.key >= 0) console_queue_key(c.key, zuvo_test::fake_ticks() + 50);
    EXPECT_EQ(command_line_run(c.line), c.expected) << c.line;
    EXPECT_EQ(zuvo_test::console_output(), c.output) << c.line;
  }
}

// A missing option argument prints its own line before the usage text, while a surplus argument to
// goto prints the usage text alone.
TEST_F(ScriptTest, PromptAndGotoUsage) {
  const char* prompt_usage =
      "Usage:\n\n  prompt [-k|--key <key>] [-t|--timeout <timeout>] [<text>]\n\n"
      "See " ZUVO_DOCS_BASE "/cmd/prompt for further information\n";
  zuvo_test::console_clear();
  EXPECT_NE(command_line_run("prompt --key"), 0);
  EXPECT_EQ(zuvo_test::console_output(),
            std::string("Option \"key\" requires an argument\n") + prompt_usage);
  zuvo_test::console_clear();
  EXPECT_NE(command_line_run("goto a b"), 0);
  EXPECT_EQ(zuvo_test::console_output(),
            "Usage:\n\n  goto <label>\n\nSee " ZUVO_DOCS_BASE "/cmd/goto for further information\n");
}

// An array and not a pointer, so that sizeof gives the length of the text plus its final NUL. The
// comparison is byte for byte, so odd spacing such as the blank after "goto ${selected} ||" has to
// stay.
const char expected_menu[] =
    "#!zuvo\n"
    "\n"
    "prompt --key 0x02 --timeout 10000 Press Ctrl-B for the Zuvo command line... && shell ||\n"
    "\n"
    ":nic-menu\n"
    "set keymap de\n"
    "set timeout 10000\n"
    "\n"
    ":menu\n"
    "menu Network boot options for ${uuid}\n"
    "item --key a default Try to boot (a)ll network adapters in turn\n"
    "item\n"
    "item --gap -- --- Detected network adapters ---\n"
    "set i:int8 0\n"
    ":loop\n"
    "ifopen net${i} && item --key ${i} net${i} net(${i}): ${netX/mac} - ${netX/bustype} ${netX/busloc:busdevfn} ${pci/${netX/busloc}.0.2}:${pci/${netX/busloc}.2.2} ${netX/chip} ; ifclose\n"
    "inc i\n"
    "iseq ${i} 10 || goto loop\n"
    "item\n"
    "item --gap -- --- Alternatives ---\n"
    "item --key c config Open (c)onfiguration\n"
    "item --key r reboot (R)eboot computer\n"
    "item --key s shell Drop to Zuvo (s)hell\n"
    "item --key x exit  E(x)it and continue BIOS boot order\n"
    "choose --timeout ${timeout} selected && goto select || goto default\n"
    "goto menu\n"
    "\n"
    ":select\n"
    "isset ${${selected}/mac} && goto nic || goto label\n"
    "\n"
    ":nic\n"
    "autoboot ${selected} && goto exit ||\n"
    "echo Booting '${selected}' failed, exiting Zuvo...\n"
    "goto exit\n"
    "\n"
    ":label\n"
    "goto ${selected} || \n"
    "echo The label '${selected}' could not be found, returning to menu...\n"
    "sleep 2\n"
    "goto restart\n"
    "\n"
    ":default\n"
    "autoboot && goto exit ||\n"
    "echo Booting failed, exiting Zuvo...\n"
    "goto exit\n"
    "\n"
    ":config\n"
    "config\n"
    "goto restart\n"
    "\n"
    ":shell\n"
    "shell\n"
    "goto restart\n"
    "\n"
    ":restart\n"
    "set timeout 0\n"
    "goto menu\n"
    "\n"
    ":reboot\n"
    "reboot\n"
    "\n"
    ":exit\n"
    "echo Continuing BIOS boot order...\n"
    "sleep 1\n"
    "exit\n";

TEST_F(ScriptTest, EmbeddedMenuScript) {
  EXPECT_EQ(sizeof(expected_menu) - 1, 1353u);
  EXPECT_EQ(nic_menu_image.len, 1353u);
  // Built from pointer and length, so the comparison does not depend on a NUL after the embedded
  // data.
  EXPECT_EQ(std::string(static_cast<const char*>(nic_menu_image.data), nic_menu_image.len),
            std::string(expected_menu));
  std::string text(static_cast<const char*>(nic_menu_image.data), nic_menu_image.len);
  // The line count and the final newline are checked apart from the full text, which makes a
  // change in the script's shape easier to spot.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_STREQ(nic_menu_image.name, "nic-menu.zuvo");
  EXPECT_EQ(script_image_probe(&nic_menu_image), 0);
}

// Looks up the startup function by name in the table and calls it by hand, so the registration is
// tested without running the other startup functions.
TEST_F(ScriptTest, EmbeddedImageIsRegisteredSelectedAndTrusted) {
  const init_function* init = nullptr;
  for_each_table_entry(fn, init_fns)
    if (std::string(fn->name) == "embedded_init") init = fn;
  ASSERT_NE(init, nullptr);
  std::string other = "#!zuvo\n";
  image* before = image_register_memory("before", other.data(), other.size());
  ASSERT_NE(before, nullptr);
  // Another image is selected first, to show that the startup function moves the selection and
  // does not merely fill an empty one.
  ASSERT_EQ(image_mark_selected(before), 0);
  init->initialise();
  EXPECT_EQ(image_find_by_name("nic-menu.zuvo"), &nic_menu_image);
  EXPECT_EQ(image_selected(), &nic_menu_image);
  EXPECT_FALSE(before->flags & IMAGE_SELECTED);
  EXPECT_TRUE(nic_menu_image.flags & IMAGE_TRUSTED);
  ASSERT_NE(nic_menu_image.type, nullptr);
  EXPECT_STREQ(nic_menu_image.type->name, "script");
  image_reset_for_test();
  // A count of 0 means one holder is left. After the reset the list has let go and just the static
  // record's own hold remains.
  EXPECT_EQ(nic_menu_image.refcnt.count, 0);  // the static record's own holder
}

// The keys are due at tick 100, well within the prompt's timeout of 10000, and "exit" is typed so
// that the shell gives control back.
TEST_F(ScriptTest, EmbeddedMenuOffersTheShellOnCtrlB) {
  // Ctrl-B at the first prompt opens the shell; "exit" leaves it and the
  // script goes on towards the menu.
  console_queue_key(KEY_CTRL_B, 100);
  console_queue_keys("echo from shell\nexit\n", 100);
  // The test takes its own reference to the static image before registering it and returns it at
  // the end, so the record stays held throughout.
  image_get(&nic_menu_image);
  ASSERT_EQ(image_register(&nic_menu_image), 0);
  zuvo_test::console_clear();
  // The status is not checked, because the run continues into the menu with no more keys queued;
  // the test is about the output up to the shell.
  image_execute(&nic_menu_image);
  const std::string& out = zuvo_test::console_output();
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the prompt text.
  EXPECT_EQ(out.rfind("Press Ctrl-B for the Zuvo command line...", 0), 0u);
  EXPECT_NE(out.find("Zuvo> "), std::string::npos);
  EXPECT_NE(out.find("from shell\n"), std::string::npos);
  image_put(&nic_menu_image);
}

}  // namespace
