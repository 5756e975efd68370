// Command options: descriptors, the option scanner and value parsers.
#pragma once

#include "core/types.h"

namespace zuvo {

// Describes a command's options as constant tables that one shared routine can parse. A descriptor
// ties an option's names to a field offset and a parser, and the macros build both from a record
// type, so the tables hold no pointers into a live record. The scanner's position is global, which
// means one scan at a time and a reset before each.
struct net_device;
struct settings_block;
struct setting;

// Module number of the errors the scanner and the value parsers raise.
constexpr uint32_t OPTIONS_MODULE = 22;

enum : uint8_t { no_argument = 0, required_argument = 1, optional_argument = 2 };

struct option_descriptor {
  const char* longopt;
  char shortopt;
  uint8_t has_arg;
  uint16_t offset;
  int (*parse)(char* text, void* value);
};

struct command_descriptor {
  const option_descriptor* options;
  uint8_t num_options;
  // The byte count that command_options_parse clears.
  uint8_t len;  // size of the options record
  uint8_t min_args;
  uint8_t max_args;
  const char* usage;
};

// Also a real limit: 256 plain arguments would be refused.
#define MAX_ARGUMENTS 0xff

template <auto P>
struct option_parser_thunk;
template <typename T, int (*P)(char*, T*)>
struct option_parser_thunk<P> {
  // Gives each typed parser the one signature the descriptor stores. The cast is right only if the
  // field has the parser's type.
  static int call(char* text, void* value) { return P(text, static_cast<T*>(value)); }
};

#define OPTION_DESC(longname, letter, need, record, field, parser)                  \
  ::zuvo::option_descriptor{longname, letter, need, offsetof(record, field),       \
                            &::zuvo::option_parser_thunk<&parser>::call}

// The braces refuse a record larger than 255 bytes at compile time, as its size wouldn't fit the
// length field.
#define COMMAND_DESC(record, opts, min, max, usage_text)                                   \
  ::zuvo::command_descriptor{opts, static_cast<uint8_t>(::zuvo::array_size(opts)),          \
                             sizeof(record), min, max, usage_text}
#define COMMAND_DESC_NO_OPTIONS(min, max, usage_text) \
  ::zuvo::command_descriptor{nullptr, 0, 0, min, max, usage_text}

struct option {
  const char* name;
  int has_arg;
  // When set, the value is stored here and the scanner returns 0 instead of it.
  int* flag;
  int val;
};

// Scanner state, reset before every command.
extern int optind;
extern int nextchar;
extern char* optarg;
// Set when an option isn't recognised.
extern int optopt;
void options_reset();

int long_options_next(int argc, char** argv, const char* optstring, const option* longopts,
                      int* longindex);

int command_options_parse(int argc, char** argv, const command_descriptor* cmd, void* opts);
// Keeps what the record already holds, unlike the parse entry.
int command_options_reparse(int argc, char** argv, const command_descriptor* cmd, void* opts);
void command_usage_print(const command_descriptor* cmd, char** argv);

int option_parse_string(char* text, char** value);
int option_parse_integer(char* text, uint32_t* value);
int option_parse_timeout(char* text, uint64_t* value);
int option_parse_flag(char* text, int32_t* value);
int option_parse_key(char* text, int32_t* value);

}  // namespace zuvo
