// The option scanner and command option parsing.
#include "shell/options.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"

namespace zuvo {

// Scans argv one option per call and turns a command's descriptor table into filled fields of its
// options record. The position lives in globals: optind is the word being read and nextchar the
// place inside a cluster of short options, so a scan must start from a reset and can't be nested.
// The parse entry clears the record, builds the short and long tables, and hands each option's
// text to its parser until the scanner returns -1. What remains from optind on are the plain
// arguments, which the command reads itself.
constinit int optind = 1;
constinit int nextchar = 0;
constinit char* optarg = nullptr;
constinit int optopt = 0;

void options_reset() {
  optind = 1;
  nextchar = 0;
}

// Finds a short option letter in the option string; returns its colon count
// (0, 1 or 2) or -1 when it is not there.
static int short_option_colons(const char* optstring, char c) {
  for (const char* p = optstring; *p; p++) {
    // Skipped so that a ':' typed as an option letter never matches.
    if (*p == ':') continue;
    if (*p == c) {
      // For "k:t::", k gives 1, t gives 2, and a letter with no colon gives 0.
      int colons = 0;
      while (p[1 + colons] == ':') colons++;
      return colons;
    }
  }
  return -1;
}

static int match_long_option(int argc, char** argv, const option* longopts, int* longindex) {
  char* text = argv[optind] + 2;
  for (const option* opt = longopts; opt->name; opt++) {
    size_t len = strlen(opt->name);
    if (strncmp(text, opt->name, len) != 0) continue;
    char after = text[len];
    // The name must end here: with an option "time", the word "--timeout" has 'o' after the match
    // and is passed over.
    if (after != '=' && after != '\0') continue;
    char* arg = after == '=' ? text + len + 1 : nullptr;
    // Stepped past before the argument is looked for, so optind now names the word that may hold
    // it.
    optind++;
    if (opt->has_arg != no_argument && !arg) {
      // A word that starts with '-' isn't taken as an argument: "--key -5" lacks one, while
      // "--key=-5" gives "-5".
      if (optind < argc && argv[optind][0] != '-') {
        arg = argv[optind++];
      } else if (opt->has_arg == required_argument) {
        printf("Option \"%s\" requires an argument\n", opt->name);
        return ':';
      }
    } else if (opt->has_arg == no_argument && arg) {
      printf("Option \"%s\" takes no argument\n", opt->name);
      return ':';
    }
    optarg = arg;
    if (longindex) *longindex = static_cast<int>(opt - longopts);
    if (opt->flag) {
      *opt->flag = opt->val;
      return 0;
    }
    return opt->val;
  }
  optopt = '?';
  printf("Unrecognised option \"--%s\"\n", text);
  return '?';
}

int long_options_next(int argc, char** argv, const char* optstring, const option* longopts,
                      int* longindex) {
  if (optind >= argc) return -1;
  char* arg = argv[optind];
  // Zero means a new word; otherwise the scan is inside a cluster such as "-ab", whose letters
  // come out one per call.
  if (nextchar == 0) {
    if (arg[0] != '-') return -1;
    if (strcmp(arg, "--") == 0) {
      // "--" itself is consumed, so the words after it are plain arguments even when they start
      // with '-'.
      optind++;
      return -1;
    }
    if (arg[1] == '-') return match_long_option(argc, argv, longopts, longindex);
    nextchar = 1;
  }
  char c = arg[nextchar];
  int colons = short_option_colons(optstring, c);
  // A lone "-" arrives here with a zero character and is refused too. The position isn't moved,
  // and the caller in this code stops on '?'.
  if (c == '\0' || colons < 0) {
    optopt = static_cast<uint8_t>(c);
    printf("Unrecognised option \"-%c\"\n", c);
    return '?';
  }
  nextchar++;
  char* optional = nullptr;
  if (arg[nextchar]) {
    if (colons) {
      // The rest of the word is the argument: "-k0x02" gives k the text "0x02".
      optional = arg + nextchar;
      optind++;
      nextchar = 0;
    }
  } else {
    optind++;
    nextchar = 0;
  }
  // Taken from the next word for optional arguments as well, unless it looks like an option.
  if (colons && !optional && optind < argc && argv[optind][0] != '-') optional = argv[optind++];
  if (colons == 1 && !optional) {
    printf("Option \"%c\" requires an argument\n", c);
    return ':';
  }
  optarg = optional;
  return static_cast<uint8_t>(c);
}

void command_usage_print(const command_descriptor* cmd, char** argv) {
  printf("Usage:\n\n  %s", argv[0]);
  for (uint8_t i = 0; i < cmd->num_options; i++) {
    const option_descriptor* opt = &cmd->options[i];
    printf(" [-%c|--%s", opt->shortopt, opt->longopt);
    if (opt->has_arg) {
      bool optional = opt->has_arg == optional_argument;
      printf(" %s<%s>%s", optional ? "[" : "", opt->longopt, optional ? "]" : "");
    }
    printf("]");
  }
  if (cmd->usage) printf(" %s", cmd->usage);
  printf("\n\nSee " ZUVO_DOCS_BASE "/cmd/%s for further information\n", argv[0]);
}

int command_options_reparse(int argc, char** argv, const command_descriptor* cmd, void* opts) {
  // Short-option string: each letter with ":" or "::", then "h".
  constexpr unsigned max_options = 32;
  if (cmd->num_options > max_options) return error(ZEINVAL, MC_CORE, OPTIONS_MODULE);
  // Up to three characters per option, then "h" and the zero: 32 * 3 + 2 = 98.
  char shortopts[max_options * 3 + 2];
  option longopts[max_options + 2];
  char* p = shortopts;
  for (uint8_t i = 0; i < cmd->num_options; i++) {
    const option_descriptor* opt = &cmd->options[i];
    *p++ = opt->shortopt;
    if (opt->has_arg != no_argument) *p++ = ':';
    if (opt->has_arg == optional_argument) *p++ = ':';
    longopts[i] = {opt->longopt, opt->has_arg, nullptr, static_cast<uint8_t>(opt->shortopt)};
  }
  *p++ = 'h';
  *p = '\0';
  longopts[cmd->num_options] = {"help", no_argument, nullptr, 'h'};
  // The null name ends the search in match_long_option.
  longopts[cmd->num_options + 1] = {nullptr, 0, nullptr, 0};

  for (;;) {
    int c = long_options_next(argc, argv, shortopts, longopts, nullptr);
    if (c < 0) break;
    if (c == '?') {
      command_usage_print(cmd, argv);
      return error(ZEINVAL, MC_CORE, OPTIONS_MODULE, 2);
    }
    if (c == 'h') {
      command_usage_print(cmd, argv);
      return error(ZECANCELED, MC_CORE, OPTIONS_MODULE, 1);
    }
    if (c == ':') {
      command_usage_print(cmd, argv);
      return error(ZEINVAL, MC_CORE, OPTIONS_MODULE, 3);
    }
    for (uint8_t i = 0; i < cmd->num_options; i++) {
      const option_descriptor* opt = &cmd->options[i];
      if (opt->shortopt != c) continue;
      // The offset turns the record's address into that of the one field this option fills.
      int rc = opt->parse(optarg, static_cast<uint8_t*>(opts) + opt->offset);
      if (rc != 0) return rc;
      break;
    }
  }
  // Counted only after the scan, since optind then stands at the first plain argument.
  int plain = argc - optind;
  if (plain < cmd->min_args || plain > cmd->max_args) {
    command_usage_print(cmd, argv);
    return error(ZERANGE, MC_CORE, OPTIONS_MODULE);
  }
  return 0;
}

int command_options_parse(int argc, char** argv, const command_descriptor* cmd, void* opts) {
  // Clearing gives options that weren't named a zero value. The reparse entry skips this, so
  // values already in the record stay as defaults.
  if (cmd->len) memset(opts, 0, cmd->len);
  return command_options_reparse(argc, argv, cmd, opts);
}

int option_parse_string(char* text, char** value) {
  *value = text;
  return 0;
}

// What the number parsers see for an optional argument that was left out.
static constinit char no_argument_text[] = "";

int option_parse_integer(char* text, uint32_t* value) {
  if (!text) text = no_argument_text;
  char* end;
  *value = static_cast<uint32_t>(strtoul(text, &end, 0));
  // Both an empty text and leftover characters are refused: "12x" stops at 'x'. Base 0 reads
  // "0x10" as 16 and "010" as 8.
  if (!*text || *end) {
    printf("\"%s\": invalid integer value\n", text);
    return error(ZEINVAL, MC_CORE, OPTIONS_MODULE, 1);
  }
  return 0;
}

// Read as 32 bits and then widened.
int option_parse_timeout(char* text, uint64_t* value) {
  uint32_t number;
  int rc = option_parse_integer(text, &number);
  *value = number;
  return rc;
}

int option_parse_flag(char*, int32_t* value) {
  *value = 1;
  return 0;
}

int option_parse_key(char* text, int32_t* value) {
  // A single character stands for itself, digits included: "5" gives 53, while "0x02" is read as
  // the number 2.
  if (text && text[0] && !text[1]) {
    *value = static_cast<uint8_t>(text[0]);
    return 0;
  }
  uint32_t number;
  int rc = option_parse_integer(text, &number);
  *value = static_cast<int32_t>(number);
  return rc;
}

}  // namespace zuvo
