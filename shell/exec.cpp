// The command-line runner: split, cut at separators, expand per segment, run.
#include "shell/command.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/builtin_settings.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/table_order.h"
#include "shell/options.h"

namespace zuvo {

// Runs a command line by copying it, cutting the copy into words and walking the words one segment
// at a time, where a segment ends at a separator word or a comment. Each segment has its settings
// expanded just before it runs, is looked up in the command table, and leaves a status that
// decides whether the next segment runs. Two pieces of state outlive a line: the last failing
// status, readable as a setting, and the stop level, through which a command can end its line or
// the loops around it.
ZT_DEFINE(commands);

static constinit int stop_level = 0;
// Holds the positive form of the last nonzero status; a command that succeeds leaves it alone.
static constinit uint32_t last_errno = 0;

uint32_t command_last_errno() { return last_errno; }

void command_reset_for_test() {
  last_errno = 0;
  stop_level = 0;
}

// The "errno" builtin setting: the status of the last command run.
static int errno_fetch(void* data, size_t len) {
  return builtin_setting_number(last_errno, data, len);
}
BUILTIN_SETTING(builtin_errno, ZT_BUILTIN_ERRNO, errno_setting, errno_fetch);

// Codes 9 to 13 are tab, newline, vertical tab, form feed and carriage return.
static bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Meant to be called twice: with a null argv it only counts and leaves the text as it is, then
// with an array it stores the word starts and zeroes the blanks. " a  b" gives 2 both times.
int command_line_split(char* text, char** argv) {
  int count = 0;
  for (;;) {
    while (is_blank(*text)) {
      if (argv) *text = '\0';
      text++;
    }
    if (!*text) break;
    if (argv) argv[count] = text;
    count++;
    while (*text && !is_blank(*text)) text++;
  }
  return count;
}

int command_execute(const char* name, char** argv) {
  int argc = 0;
  while (argv[argc]) argc++;
  // A segment without words, as from an empty or comment line, succeeds and leaves the last status
  // alone.
  if (!name) return 0;
  int rc;
  if (argc == 0) {
    rc = error(ZEINVAL, MC_CORE, 2);
  } else {
    // Each command scans its own argv from word 1, so the position left by the command before must
    // go first.
    options_reset();
    rc = error(ZENOEXEC, MC_CORE, 2);
    bool found = false;
    for_each_table_entry(cmd, commands) {
      if (strcmp(cmd->name, name) == 0) {
        rc = cmd->exec(argc, argv);
        found = true;
        break;
      }
    }
    if (!found) printf("%s: command not found\n", name);
  }
  // Negated as unsigned, so -5 is stored as 5 and even the lowest int doesn't overflow.
  if (rc != 0) last_errno = rc < 0 ? 0u - static_cast<uint32_t>(rc) : static_cast<uint32_t>(rc);
  return rc;
}

static bool chain_on_success(int rc) { return rc == 0; }
static bool chain_on_failure(int rc) { return rc != 0; }
static bool chain_always(int) { return true; }

// Only a whole word separates: "a && b" is two segments, "a&&b" is one word.
static bool (*separator_of(const char* word))(int) {
  if (strcmp(word, "&&") == 0) return chain_on_success;
  if (strcmp(word, "||") == 0) return chain_on_failure;
  if (strcmp(word, ";") == 0) return chain_always;
  return nullptr;
}

int command_line_run(const char* line) {
  size_t len = strlen(line);
  char* copy = static_cast<char*>(heap_malloc(len + 1));
  if (!copy) return error(ZENOMEM, MC_CORE, 2);
  memcpy(copy, line, len + 1);
  int count = command_line_split(copy, nullptr);
  auto** argv = static_cast<char**>(heap_malloc((static_cast<size_t>(count) + 1) * sizeof(char*)));
  if (!argv) {
    heap_free(copy);
    return error(ZENOMEM, MC_CORE, 2);
  }
  command_line_split(copy, argv);
  argv[count] = nullptr;

  int rc = 0;
  bool run_next = true;
  int pos = 0;
  for (;;) {
    int start = pos;
    bool (*separator)(int) = nullptr;
    bool comment = false;
    while (pos < count) {
      // A '#' starts a comment only at the start of a word, so "a#b" is kept whole.
      if (argv[pos][0] == '#') {
        comment = true;
        break;
      }
      if ((separator = separator_of(argv[pos]))) break;
      pos++;
    }
    int words = pos - start;

    // A skipped segment leaves rc as it was. In "a || b && c" with a succeeding, b is skipped,
    // "&&" still sees 0 and c runs.
    if (run_next) {
      auto** expanded =
          static_cast<char**>(heap_zalloc((static_cast<size_t>(words) + 1) * sizeof(char*)));
      bool ok = expanded != nullptr;
      for (int i = 0; ok && i < words; i++) {
        // Expansion comes after the cutting, so blanks or separators inside a setting's value stay
        // part of one word, and a value set by an earlier segment is seen here.
        expanded[i] = settings_expand_references(argv[start + i]);
        ok = expanded[i] != nullptr;
      }
      if (!ok) {
        if (expanded)
          for (int i = 0; i < words; i++) heap_free(expanded[i]);
        heap_free(expanded);
        rc = error(ZENOMEM, MC_CORE, 2);
        break;
      }
      rc = command_execute(expanded[0], expanded);
      for (int i = 0; i < words; i++) heap_free(expanded[i]);
      heap_free(expanded);
    }

    if (shell_stop_check(SHELL_STOP_COMMAND)) break;
    if (!separator || comment) break;
    run_next = separator(rc);
    pos++;  // past the separator
  }
  heap_free(argv);
  heap_free(copy);
  return rc;
}

void shell_stop_request(int level) { stop_level = level; }

// A request above the asked level answers yes and stays for an outer loop; one at or below it is
// used up. With a request of 2, a check at 1 stops and keeps it, and a check at 2 stops and clears
// it.
bool shell_stop_check(int level) {
  bool stop = stop_level >= level;
  if (stop_level <= level) stop_level = 0;
  return stop;
}

char* arguments_concatenate(char** argv) {
  size_t len = 0;
  // One blank is counted before each word but the first: "a" and "bc" need 1 + 3 = 4.
  for (char** arg = argv; *arg; arg++) len += strlen(*arg) + (arg == argv ? 0 : 1);
  char* text = static_cast<char*>(heap_malloc(len + 1));
  if (!text) return nullptr;
  size_t at = 0;
  for (char** arg = argv; *arg; arg++)
    at += static_cast<size_t>(snprintf(text + at, len + 1 - at, "%s%s", arg == argv ? "" : " ", *arg));
  text[len] = '\0';
  return text;
}

}  // namespace zuvo
