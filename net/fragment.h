// Fragment reassembly, shared by both IP versions, and IP statistics.
#pragma once

#include "core/iobuf.h"
#include "core/list.h"
#include "core/retry.h"

namespace zuvo {

struct ip_statistics {
  uint64_t in_receives;
  uint64_t in_octets;
  uint64_t in_hdr_errors;
  uint64_t in_addr_errors;
  uint64_t in_unknown_protos;
  uint64_t in_truncated_pkts;
  uint64_t reasm_reqds;
  uint64_t reasm_oks;
  uint64_t reasm_fails;
  uint64_t in_delivers;
  uint64_t out_requests;
  uint64_t out_no_routes;
  uint64_t out_transmits;
  uint64_t out_octets;
  uint64_t in_mcast_pkts;
  uint64_t out_mcast_pkts;
  uint64_t in_bcast_pkts;
  uint64_t out_bcast_pkts;
};

struct fragment;

struct fragment_reassembler {
  list_links list;
  bool (*is_fragment)(fragment* frag, io_buffer* iobuf, size_t hdrlen);
  size_t (*fragment_offset)(io_buffer* iobuf, size_t hdrlen);
  bool (*more_fragments)(io_buffer* iobuf, size_t hdrlen);
  ip_statistics* stats;
};

struct fragment {
  list_links list;
  io_buffer* iobuf;
  size_t hdrlen;
  retry_timer timer;
  fragment_reassembler* fragments;
};

// Ticks a partial datagram waits for its next fragment.
constexpr uint64_t FRAGMENT_TIMEOUT = 512;

io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf,
                               size_t* hdrlen);
// Frees every pending fragment (test support and shut-down).
void fragment_flush(fragment_reassembler* fragments);

}  // namespace zuvo
