// The shell, "help", the settings commands, "sleep" and "time".
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/settings/settings.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "core/console.h"

using namespace zuvo;
using zuvo_test::console_queue_key;
using zuvo_test::console_queue_keys;

namespace {

// The guard is a member, so it is built before SetUp and destroyed after the test body, covering
// everything the test changes.
struct ShellTest : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
  }
  std::string run(const std::string& line, int* rc) {
    zuvo_test::console_clear();
    *rc = command_line_run(line.c_str());
    return zuvo_test::console_output();
  }
};

// The arguments must bring their own leading space, as in " <setting>", so that a command without
// any can pass an empty string.
std::string usage(const char* cmd, const char* args) {
  return std::string("Usage:\n\n  ") + cmd + args + "\n\nSee " ZUVO_DOCS_BASE "/cmd/" + cmd +
         " for further information\n";
}

TEST_F(ShellTest, LoopRunsLinesUntilExit) {
  console_queue_keys("echo hi\nexit 3\necho never\n");
  EXPECT_EQ(shell_loop(), 3);
  // Each prompt is followed by the sequence that shows the cursor, then the typed line as echoed,
  // then the command's output.
  EXPECT_EQ(zuvo_test::console_output(),
            "Zuvo> \x1b[?25h" "echo hi\nhi\nZuvo> \x1b[?25h" "exit 3\n");
  // The loop stops reading at "exit": the 11 keys left are "echo never" and its newline.
  EXPECT_EQ(zuvo_test::console_input_pending(), 11u);
}

TEST_F(ShellTest, NestedShellEndsOnItsOwn) {
  // The first "exit" ends only the inner shell. Ctrl-C drops the half-typed line, the newline
  // after it enters an empty one, and the last "exit", without a value, ends the outer loop with
  // 0.
  console_queue_keys("shell\nexit 1\necho nope\x03\necho back\nexit\n");
  EXPECT_EQ(shell_loop(), 0);
  const std::string& out = zuvo_test::console_output();
  EXPECT_NE(out.find("exit 1\nZuvo> "), std::string::npos);
  EXPECT_NE(out.find("echo back\nback\n"), std::string::npos);
  // The newline in front matters: the typed "echo nope" is on the console, but there a space
  // precedes the word.
  EXPECT_EQ(out.find("\nnope\n"), std::string::npos);  // the Ctrl-C line did not run
}

// The rows need no handlers, since help only prints their names.
const command help_rows[] = {
    {"one", nullptr}, {"two", nullptr}, {"three", nullptr}, {"four", nullptr},
    {"fifteen-letters", nullptr}, {"six", nullptr}, {"help", nullptr},
};
const command* const help_table[] = {&help_rows[0], &help_rows[1], &help_rows[2], &help_rows[3],
                                     &help_rows[4], &help_rows[5], &help_rows[6]};

TEST_F(ShellTest, HelpListsTheCommandsInColumns) {
  // The real help command has to be found before the table is swapped, because the replacement's
  // "help" row has nothing to execute.
  const command* help = nullptr;
  for_each_table_entry(cmd, commands)
    if (strcmp(cmd->name, "help") == 0) help = cmd;
  ASSERT_NE(help, nullptr);
  auto saved = commands_table;
  // The end pointer must match the length of help_table; add a row to both arrays and change the 7
  // with them.
  commands_table = {help_table, help_table + 7};
  char arg0[] = "help";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(help->exec(1, argv), 0);
  // Restored before the comparison, so the real table is back whatever the result.
  commands_table = saved;
  // A cell is two spaces and the name padded to 14, and the fifth name ends the row. A name of 15
  // letters is printed in full, without padding.
  EXPECT_EQ(zuvo_test::console_output(),
            "\nAvailable commands:\n\n"
            "  one           "
            "  two           "
            "  three         "
            "  four          "
            "  fifteen-letters\n"
            "  six           "
            "  help          "
            "\n\nType \"<command> --help\" for further information\n\n");
}

TEST_F(ShellTest, CommandsKeepTheDesignedOrder) {
  const char* designed[] = {
      "config", "console", "colour", "cpair", "cpuid", "dhcp", "pxebs", "ifopen", "ifclose",
      "ifstat", "ifconf", "iflinkwait", "imgfetch", "module", "initrd", "kernel", "chain",
      "imgselect", "imgload", "imgargs", "imgexec", "boot", "imgstat", "imgfree", "ipstat",
      "login", "menu", "item", "choose", "nstat", "ntp", "show", "set", "clear", "read", "inc",
      "ping", "poweroff", "reboot", "route", "sanhook", "sanboot", "sanunhook", "prompt", "goto",
      "shell", "help", "sync", "time", "vcreate", "vdestroy", "autoboot", "sleep", "iseq",
      "isset", "exit", "echo", "ibstat", "iwstat", "iwlist"};
  // The position only moves forward. Designed names absent from the table are skipped, so a
  // missing command is not reported, but one that is unknown or comes too early in the table
  // drives the position to the end and fails.
  size_t next = 0;
  for_each_table_entry(cmd, commands) {
    while (next < array_size(designed) && strcmp(designed[next], cmd->name) != 0) next++;
    ASSERT_LT(next, array_size(designed)) << cmd->name << " is out of order or not designed";
    // Steps past the match, so a second command of the same name fails as well.
    next++;
  }
}

TEST_F(ShellTest, RealHelpNamesEveryCommand) {
  int rc;
  std::string out = run("help", &rc);
  EXPECT_EQ(rc, 0);
  // The two leading spaces tie the match to the start of a cell; otherwise "reboot" would satisfy
  // the search for "boot".
  for_each_table_entry(cmd, commands)
    EXPECT_NE(out.find(std::string("  ") + cmd->name), std::string::npos) << cmd->name;
}

struct LineCase {
  const char* line;
  std::string output;
  bool success;
};

// Rows run in order without any reset between them, so a row may rely on what earlier ones stored.
void run_cases(ShellTest* t, const LineCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    int rc;
    EXPECT_EQ(t->run(cases[i].line, &rc), cases[i].output) << cases[i].line;
    EXPECT_EQ(rc == 0, cases[i].success) << cases[i].line << " " << rc;
  }
}

TEST_F(ShellTest, SettingsCommands) {
  // "${x}" is expanded when its command is reached, not when the line is read, so it sees the
  // "set" before it. The value is rebuilt from the split words with single spaces, which turns "a
  // b   c" into "a b c". "inc" treats an absent setting as 0 and creates it as int32, hence 0 + 1
  // + 2 = 3, while an existing int8 keeps its width and wraps from 127 to -128.
  const LineCase cases[] = {
      {"set x 1 ; echo ${x}", "1\n", true},
      {"set x a  b   c ; echo ${x}", "a b c\n", true},
      {"show x", "x:string = a b c\n", true},
      {"set x ; isset ${x}", "", false},  // no value deletes
      {"set x 2 ; clear x ; isset ${x}", "", false},
      {"set blk.sub/y 5 ; show blk.sub/y", "blk.sub/y:string = 5\n", true},
      {"inc counter ; inc counter 2 ; show counter", "counter:int32 = 3\n", true},
      {"set small:int8 127 ; inc small ; show small", "small:int8 = -128\n", true},
      {"set dec:int8 5 ; inc dec -1 ; show dec", "dec:int8 = 4\n", true},
      {"set i:int8 0 ; inc i ; iseq ${i} 1", "", true},
      {"inc nosuch.block/z", "\"nosuch.block/z\": invalid setting\n", false},
      {"show nosuch.block/z", "\"nosuch.block/z\": invalid setting\n", false},
      {"set x:nosuchtype 1", "\"x:nosuchtype\": invalid setting\n", false},
      {"inc x foo", "\"foo\": invalid integer value\n", false},
      {"set", usage("set", " <setting> <value>"), false},
      {"clear a b", usage("clear", " <setting>"), false},
      {"inc a 1 2", usage("inc", " <setting> [<increment>]"), false},
      {"show", usage("show", " <setting>"), false},
      {"read --timeout", "Option \"timeout\" requires an argument\n" +
                             usage("read", " [-t|--timeout <timeout>] <setting>"), false},
  };
  run_cases(this, cases, array_size(cases));
}

TEST_F(ShellTest, ShowOfAnAbsentSettingAndAnUnstorableValue) {
  int rc;
  std::string bad = run("set n:int8 bad", &rc);
  EXPECT_NE(rc, 0);
  // The message is built from the returned code, so the test ties text and code together without
  // fixing the number. The name appears without its type.
  EXPECT_EQ(bad, std::string("Could not store \"n\": ") + error_message_text(rc) + "\n");
  std::string out = run("show absent", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out, std::string("Could not find \"absent\": ") + error_message_text(rc) + "\n");
}

TEST_F(ShellTest, ReadEditsTheCurrentValue) {
  int rc;
  run("set r old", &rc);
  // The line starts out holding "old". Two backspaces leave "o", and "ne" makes it "one"; each
  // backspace is echoed as back, space, back.
  console_queue_keys("\b\bne\n");
  EXPECT_EQ(run("read r ; echo ${r}", &rc), "\x1b[?25h" "old\b \b\b \bne\none\n");
  EXPECT_EQ(rc, 0);
  console_queue_keys("zz\x03");
  run("read r", &rc);
  // Cancelling stores nothing: the next read still starts from "one", not from the edited text.
  EXPECT_EQ(rc, error(ZECANCELED, MC_OTHER, 50));
  // With no keys queued the wait can only run out, and the setting again keeps its value.
  EXPECT_EQ(run("read -t 10 r", &rc), "\x1b[?25h" "one\n");  // nothing typed
  EXPECT_EQ(rc, error(ZETIMEDOUT, MC_OTHER, 50));
  EXPECT_EQ(run("echo ${r}", &rc), "one\n");
}

TEST_F(ShellTest, SleepAndTime) {
  int rc;
  // The clock is simulated, so the measured time can be compared exactly.
  EXPECT_EQ(run("time sleep 1", &rc), "time: 1.0s\n");
  EXPECT_EQ(rc, 0);
  // Ctrl-C one second into three.
  console_queue_key(KEY_CTRL_C, zuvo_test::fake_ticks() + 1100);
  EXPECT_EQ(run("sleep 3", &rc), "");
  EXPECT_EQ(rc, error(ZECANCELED, MC_CORE, 2));
  EXPECT_EQ(run("sleep x", &rc), "\"x\": invalid integer value\n");
  EXPECT_NE(rc, 0);
  // "time" reports the duration even when its command fails, and passes that command's error on.
  EXPECT_EQ(run("time nosuchcommand", &rc), "nosuchcommand: command not found\ntime: 0.0s\n");
  EXPECT_EQ(rc, error(ZENOEXEC, MC_CORE, 2));
  EXPECT_EQ(run("time", &rc), usage("time", " <command>"));
}

TEST_F(ShellTest, BadLinesFailCleanly) {
  const LineCase cases[] = {
      {"nosuch a b", "nosuch: command not found\n", false},
      {"help me please", "\nAvailable commands:\n\n", true},  // prefix checked below
      {"shell extra", usage("shell", ""), false},
  };
  for (const auto& c : cases) {
    int rc;
    std::string out = run(c.line, &rc);
    EXPECT_EQ(out.substr(0, c.output.size()), c.output) << c.line;
    // Help is compared by prefix only, since its listing depends on the commands built in; the
    // other outputs must match in full.
    if (std::string(c.line).rfind("help", 0) != 0) EXPECT_EQ(out, c.output) << c.line;
    EXPECT_EQ(rc == 0, c.success) << c.line;
  }
}

TEST_F(ShellTest, UnbalancedBracesAndLongLines) {
  int rc;
  run("echo ${x", &rc);  // whatever expansion makes of it, nothing breaks
  run("echo }${", &rc);
  std::string longline = "echo " + std::string(20000, 'y');
  // The length of a line is not what limits it: 20000 characters in one word still make just two
  // arguments.
  EXPECT_EQ(run(longline, &rc), std::string(20000, 'y') + "\n");
  EXPECT_EQ(rc, 0);
  // The name and 400 words make 401 arguments, so the command prints its usage and fails instead
  // of dropping the excess.
  std::string many = "echo";
  for (int i = 0; i < 400; i++) many += " w";
  EXPECT_EQ(run(many, &rc), usage("echo", " [-n|--n] [...]"));  // more than 255 arguments
  EXPECT_NE(rc, 0);
}

}  // namespace
