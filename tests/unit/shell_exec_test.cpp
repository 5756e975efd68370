// The command-line runner, options and the script-control commands.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "shell/command.h"
#include "shell/options.h"
#include "tests/host/host_console.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

// One row is a line for the runner, the exact console text it must leave, and whether it returns
// zero. A failing row does not pin the error number.
struct RunCase {
  const char* line;
  std::string output;
  bool success;
};

// Clears the captured console first, so the returned text belongs to this line alone.
std::string run(const char* line, int* rc) {
  zuvo_test::console_clear();
  *rc = command_line_run(line);
  return zuvo_test::console_output();
}

using CommandLine = zuvo_test::root_state_test;

TEST_F(CommandLine, Lines) {
  // A "#" starts a comment only at the start of a word, so "a#b" survives and "a #b" loses its
  // tail. Likewise "||x" is plain text, because an operator must be a word of its own, and quotes
  // are ordinary characters. In "iseq a b && echo no || echo yes" the failure skips the "&&" part
  // and is still in force at "||", so only "yes" prints. An operator with nothing after it ends in
  // success.
  const RunCase cases[] = {
      {"echo a#b", "a#b\n", true},
      {"echo a #b", "a\n", true},
      {"echo 'a b'", "'a b'\n", true},
      {"echo ||x", "||x\n", true},
      {"echo a ; echo b", "a\nb\n", true},
      {"nosuchcommand || echo yes", "nosuchcommand: command not found\nyes\n", true},
      {"iseq a b && echo no || echo yes", "yes\n", true},
      {"iseq a b ||", "", true},
      {"iseq a a &&", "", true},
      {"iseq a b", "", false},
      {"isset", "Usage:\n\n  isset <value>\n\nSee " ZUVO_DOCS_BASE "/cmd/isset for further information\n", false},
      {"   ", "", true},
      {"# only a comment", "", true},
      {"echo -n a", "a", true},
      {"echo", "\n", true},
      {"echo\ta\t\tb", "a b\n", true},
  };
  for (const auto& c : cases) {
    int rc;
    EXPECT_EQ(run(c.line, &rc), c.output) << c.line;
    EXPECT_EQ(rc == 0, c.success) << c.line;
  }
}

TEST_F(CommandLine, LastErrorNumber) {
  int rc;
  run("iseq a b", &rc);
  // Failures return negative numbers; the stored value is the same number with its sign turned.
  EXPECT_EQ(command_last_errno(), static_cast<uint32_t>(-rc));
  uint32_t before = command_last_errno();
  // Neither an empty line nor a successful command resets the stored number, so a script can still
  // read it afterwards.
  run("   ", &rc);
  run("echo ok", &rc);
  EXPECT_EQ(command_last_errno(), before);
  run("nosuchcommand", &rc);
  EXPECT_EQ(rc, error(ZENOEXEC, MC_CORE, 2));
}

TEST_F(CommandLine, ExitStopsTheSequence) {
  int rc;
  EXPECT_EQ(run("exit 3 ; echo after", &rc), "");
  EXPECT_EQ(rc, 3);
  // The first check finds the stop request and clears it, which is why the identical second check
  // is false.
  EXPECT_TRUE(shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE));  // left for the loop above
  EXPECT_FALSE(shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE));
  // An "exit" whose argument does not parse requests no stop, so the rest of the sequence runs.
  EXPECT_EQ(run("exit foo ; echo after", &rc), "\"foo\": invalid integer value\nafter\n");
}

TEST_F(CommandLine, Split) {
  char text[] = "  a bb\tccc  ";
  char* argv[4] = {};
  // Without an argv the split only counts. Doing this first shows that counting leaves the text
  // whole for the second call, which has to find the same three words.
  EXPECT_EQ(command_line_split(text, nullptr), 3);
  EXPECT_EQ(command_line_split(text, argv), 3);
  EXPECT_STREQ(argv[0], "a");
  EXPECT_STREQ(argv[1], "bb");
  EXPECT_STREQ(argv[2], "ccc");
}

// Options against a descriptor shaped like "ping"'s.
struct ping_like {
  uint32_t size;
  // Wider than the other fields because its parser stores 64 bits; each field's type has to suit
  // the parser named for it below.
  uint64_t timeout;
  uint32_t count;
  int32_t quiet;
};
constinit const option_descriptor ping_opts[] = {
    OPTION_DESC("size", 's', required_argument, ping_like, size, option_parse_integer),
    OPTION_DESC("timeout", 't', required_argument, ping_like, timeout, option_parse_timeout),
    OPTION_DESC("count", 'c', required_argument, ping_like, count, option_parse_integer),
    OPTION_DESC("quiet", 'q', no_argument, ping_like, quiet, option_parse_flag),
};
// The two ones are the least and the most plain arguments accepted; "<host>" is only the text the
// usage line shows for them.
constinit const command_descriptor ping_cmd = COMMAND_DESC(ping_like, ping_opts, 1, 1, "<host>");

// Copies the words into writable storage, since argv is not const. There is room for 16 words of
// 31 characters, and the 17th pointer stays null to end the list. The option scanner keeps its
// position between calls, so it is reset before each parse.
int parse(std::initializer_list<const char*> words, ping_like* opts, std::string* out = nullptr) {
  static char storage[16][32];
  char* argv[17] = {};
  int argc = 0;
  for (const char* w : words) {
    std::snprintf(storage[argc], sizeof(storage[argc]), "%s", w);
    argv[argc] = storage[argc];
    argc++;
  }
  zuvo_test::console_clear();
  options_reset();
  int rc = command_options_parse(argc, argv, &ping_cmd, opts);
  if (out) *out = zuvo_test::console_output();
  return rc;
}

// The build names the documentation site (usage texts end with a link to it).
static_assert(sizeof(ZUVO_DOCS_BASE) > 1 && sizeof(ZUVO_ERROR_LINK_BASE) > 1);

TEST(Options, UsageLine) {
  ping_like opts;
  std::string out;
  // Asking for help is reported as an error, so a caller that stops on nonzero does not go on to
  // run the command.
  EXPECT_EQ(parse({"ping", "--help"}, &opts, &out), error(ZECANCELED, MC_CORE, 22, 1));
  EXPECT_EQ(out, "Usage:\n\n  ping [-s|--size <size>] [-t|--timeout <timeout>] [-c|--count <count>]"
                 " [-q|--quiet] <host>\n\nSee " ZUVO_DOCS_BASE "/cmd/ping for further information\n");
}

TEST(Options, Forms) {
  ping_like opts;
  for (auto words : {std::initializer_list<const char*>{"ping", "--timeout=5", "h"},
                     {"ping", "-t", "5", "h"},
                     {"ping", "-t5", "h"}}) {
    ASSERT_EQ(parse(words, &opts), 0);
    EXPECT_EQ(opts.timeout, 5u);
  }
  // "q" takes no argument, so scanning goes on inside the word, and "t" takes the remaining "5".
  ASSERT_EQ(parse({"ping", "-qt5", "h"}, &opts), 0);
  EXPECT_EQ(opts.quiet, 1);
  EXPECT_EQ(opts.timeout, 5u);
  // An attached argument may begin with a dash, unlike the separate "-5" refused in the Errors
  // test. Only the low 32 bits are compared.
  ASSERT_EQ(parse({"ping", "-t-5", "h"}, &opts), 0);
  EXPECT_EQ(static_cast<uint32_t>(opts.timeout), static_cast<uint32_t>(-5));
}

TEST(Options, Errors) {
  ping_like opts;
  std::string out;
  EXPECT_EQ(parse({"ping", "-t", "-5", "h"}, &opts, &out), error(ZEINVAL, MC_CORE, 22, 3));
  // A search that may match only at position 0 is a prefix test; the usage text after it is left
  // unchecked.
  EXPECT_EQ(out.rfind("Option \"t\" requires an argument\nUsage:", 0), 0u);
  // Long names must be given in full: "--tim" is not taken as short for "--timeout".
  EXPECT_EQ(parse({"ping", "--tim=5", "h"}, &opts, &out), error(ZEINVAL, MC_CORE, 22, 2));
  EXPECT_EQ(out.rfind("Unrecognised option \"--tim=5\"\n", 0), 0u);
  EXPECT_EQ(parse({"ping", "-x", "h"}, &opts, &out), error(ZEINVAL, MC_CORE, 22, 2));
  EXPECT_EQ(out.rfind("Unrecognised option \"-x\"\n", 0), 0u);
  EXPECT_EQ(parse({"ping", "--quiet=1", "h"}, &opts, &out), error(ZEINVAL, MC_CORE, 22, 3));
  EXPECT_EQ(out.rfind("Option \"quiet\" takes no argument\n", 0), 0u);
  // A plain argument ends option scanning: the count check decides.
  EXPECT_EQ(parse({"ping", "h", "-q"}, &opts), error(ZERANGE, MC_CORE, 22));
  EXPECT_EQ(parse({"ping", "-s", "12a", "h"}, &opts, &out), error(ZEINVAL, MC_CORE, 22, 1));
  EXPECT_EQ(out, "\"12a\": invalid integer value\n");
  // The digits before the bad character are stored although the parse fails, so the field changes
  // even on error.
  EXPECT_EQ(opts.size, 12u);
}

TEST(Options, Integers) {
  struct {
    const char* text;
    uint32_t value;
    bool ok;
  } cases[] = {{"0x10", 16, true}, {"010", 8, true}, {"10", 10, true}, {"", 0, false},
               {"12a", 12, false}};
  for (const auto& c : cases) {
    char text[8];
    std::snprintf(text, sizeof(text), "%s", c.text);
    // Starts at a value no row expects, which shows that the parser writes its result on failure
    // too: 0 for the empty text, 12 for "12a".
    uint32_t value = 99;
    zuvo_test::console_clear();
    EXPECT_EQ(option_parse_integer(text, &value) == 0, c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  char one[] = "2", hex[] = "0x02";
  int32_t key;
  // A single character stands for its own key code, so "2" gives '2' and not 2; longer text is
  // read as a number.
  option_parse_key(one, &key);
  EXPECT_EQ(key, '2');
  option_parse_key(hex, &key);
  EXPECT_EQ(key, 2);
}

// An optional argument left out reaches the parser as none: the number and
// key parsers refuse it instead of reading through it.
struct optional_like {
  int32_t key;
  uint32_t count;
};
constinit const option_descriptor optional_opts[] = {
    OPTION_DESC("key", 'k', optional_argument, optional_like, key, option_parse_key),
    OPTION_DESC("count", 'c', optional_argument, optional_like, count, option_parse_integer),
};
constinit const command_descriptor optional_cmd =
    COMMAND_DESC(optional_like, optional_opts, 0, 0, nullptr);

TEST(Options, OptionalArgumentLeftOut) {
  for (const char* word : {"--key", "-k", "--count", "-c"}) {
    char name[] = "cmd", option[8];
    std::snprintf(option, sizeof(option), "%s", word);
    // The option is the last word, so no following word could serve as its argument.
    char* argv[] = {name, option, nullptr};
    optional_like opts;
    zuvo_test::console_clear();
    options_reset();
    EXPECT_EQ(command_options_parse(2, argv, &optional_cmd, &opts), error(ZEINVAL, MC_CORE, 22, 1))
        << word;
    EXPECT_EQ(zuvo_test::console_output(), "\"\": invalid integer value\n") << word;
  }
}

}  // namespace
