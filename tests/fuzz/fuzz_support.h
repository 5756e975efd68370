// Helpers shared by the fuzz targets: input splitting, a heap check that
// catches objects left behind in global lists, a settings-tree reset, the
// same starting point for every run, and a data-transfer sink that keeps
// only the length of what it receives.
//
// Console output is not kept (no target reads it).
//
// A target is one file tests/fuzz/<name>_fuzz.cpp defining
// LLVMFuzzerTestOneInput (and a seed corpus in tests/fuzz/corpus/<name>/).
// Each run must leave global state as it found it: reset what the run
// touched (the modules' *_reset_for_test helpers, settings_restore below),
// then expect_heap_blocks() with the count taken after set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/interface.h"
#include "core/refcnt.h"
#include "tests/host/test_sinks.h"

namespace zuvo_fuzz {

// Commands that wait for a key or for time to pass, neither of which
// happens under the fuzzer; the command-line targets leave them out.
inline constexpr const char* waiting_commands[] = {"shell", "read",   "prompt", "sleep",
                                                   "choose", "sync",  "config", "login",
                                                   "ping",  "ntp"};

// Puts back what a run could see of earlier runs, so that an input behaves
// the same whatever ran before it (and a finding reproduces from the input
// alone): the fake clock at tick 0, the small generator's seed, and the
// random bytes, which the fuzz build serves from a fixed sequence started
// again here (the DRBG's own work is for the unit tests; under the fuzzer
// it only costs time and makes runs differ). Targets whose runs keep
// timers, identifiers or clocks call it first.
void run_begin();

// Time passes while the firmware waits: every fourth turn of the run queue
// the fake clock moves one firmware timer tick (32 ticks), and the firmware's
// permanent processes (retry timers, network poll) run, so that a wait on a
// job (a download a command started) ends by the job's own timeouts; with
// the clock standing still such a wait spun for ever. A Ctrl-C arrives every
// minute, as from a user giving up on a wait nothing else ends. The
// command-line targets start it for each run and stop it after.
void waiting_clock_start();
void waiting_clock_stop();

// Heap blocks currently allocated through the system's heap interface.
size_t heap_blocks();
// A finding (abort with a message) when the heap does not hold exactly
// `expected` blocks: something the run allocated stayed reachable.
void expect_heap_blocks(size_t expected, const char* target);

// Splits an input into records, each a 16-bit big-endian length and that
// many bytes (cut short at the end of the input).
struct records {
  const uint8_t* data;
  size_t left;
  bool next(const uint8_t** record, size_t* len);
};

// Splits an input at `separator` characters: the next piece, without it.
struct pieces {
  const char* data;
  size_t left;
  bool done = false;
  bool next(std::string* piece, char separator = '\n');
};

// The input as text: everything before its first NUL.
std::string text_of(const uint8_t* data, size_t size);

// Remembers which settings blocks exist and which generic blocks are empty;
// settings_restore unregisters every block added since and empties those
// again, then runs the settings applicators so copies kept by modules go
// too, and a working URI a next-server value set. It returns whether there
// was anything to put back (and so whether the applicators ran). Console
// output captured meanwhile is dropped by both.
void settings_snapshot();
bool settings_restore();

// The receiving end of a transfer: counts the bytes delivered and frees
// them, so announced sizes cost no memory; a close is counted and restarts
// the interface.
struct length_sink {
  zuvo::reference_count refcnt;
  zuvo::interface xfer;
  uint64_t received;
  int closes;
};
// A sink on the heap with a static reference count, for the whole process.
length_sink* length_sink_create();
// Zeroes the counts for the next run.
void length_sink_reset(length_sink* sink);

// Closes a job still running on the shared test sink and readies it for
// the next run.
void job_sink_reset(zuvo_test::job_sink* sink);

// Frames for the fake NIC, built in place: one allocation each, where the
// nested packet builders of the unit tests copy the payload at every layer.
// An Ethernet frame with one IPv4 packet (TTL 64, id 1, header checksum
// set) whose `l4_len` payload bytes start, zeroed, at offset 34.
std::vector<uint8_t> ipv4_frame(const uint8_t* dst_mac, const uint8_t* src_mac, uint32_t src,
                                uint32_t dst, uint8_t proto, size_t l4_len);
// The TCP/UDP checksum of `l4` over the IPv4 pseudo-header.
uint16_t l4_checksum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* l4, size_t len);
// A UDP datagram with a correct checksum in such a frame.
std::vector<uint8_t> udp_frame(const uint8_t* dst_mac, const uint8_t* src_mac, uint32_t src,
                               uint32_t dst, uint16_t sport, uint16_t dport,
                               const uint8_t* payload, size_t len);

// Gives the processes a few scheduler steps, enough for work that one
// delivery sets off to settle.
void run_processes();

}  // namespace zuvo_fuzz
