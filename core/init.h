// Initialisation, start-up and shut-down tables, quiescers.
#pragma once

#include "core/tables.h"

namespace zuvo {

struct init_function {
  const char* name;
  void (*initialise)();
};

// Shut-down flags.
enum : int {
  SHUTDOWN_EXIT = 0,  // the program is merely exiting
  SHUTDOWN_BOOT = 1,  // an operating system is taking over
};

struct startup_record {
  const char* name;
  void (*startup)();
  void (*shutdown)(int flags);
};

struct quiescer {
  void (*quiesce)();
  void (*unquiesce)();
};

ZT_DECLARE(const init_function, init_fns);
ZT_DECLARE(const startup_record, startup_fns);
ZT_DECLARE(const quiescer, quiescers);

#define INIT_FUNCTION(var, key, fn)                                  \
  constinit const ::zuvo::init_function var = {#fn, fn};             \
  ZT_ENTRY(init_fns, key, var)

#define STARTUP_RECORD(var, key, name_text, start_fn, shutdown_fn)                 \
  constinit const ::zuvo::startup_record var = {name_text, start_fn, shutdown_fn}; \
  ZT_ENTRY(startup_fns, key, var)

void init_functions_run();
void startup_all();
void shutdown_all(int flags);
bool startup_done();
void quiesce();
void unquiesce();

// Test support: forget that start-up ran.
void startup_reset_for_test();

}  // namespace zuvo
