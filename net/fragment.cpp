// Fragment reassembly: fragments must arrive in order; one that does not
// continue the collected bytes is dropped and the datagram keeps waiting.
#include "net/fragment.h"

#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Largest datagram a reassembly may build (header included).
constexpr size_t FRAGMENT_MAX_DATAGRAM = 0xffff;

// Stops the timer and unlinks the entry before its memory goes, since both are embedded in it.
static void fragment_free(fragment* frag) {
  retry_timer_stop(&frag->timer);
  list_del(&frag->list);
  io_buffer_free(frag->iobuf);
  heap_free(frag);
}

static void fragment_expired(retry_timer* timer, int) {
  fragment* frag = container_of(timer, fragment, timer);
  frag->fragments->stats->reasm_fails++;
  fragment_free(frag);
}

// Takes over iobuf in every case. Returns the whole datagram, or null while more is awaited or
// when the fragment was dropped; *hdrlen changes only on completion.
io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf,
                               size_t* hdrlen) {
  ip_statistics* stats = fragments->stats;
  stats->reasm_reqds++;

  fragment* frag = nullptr;
  list_for_each_entry(f, &fragments->list, fragment, list) {
    if (fragments->is_fragment(f, iobuf, *hdrlen)) {
      frag = f;
      break;
    }
  }

  size_t offset = fragments->fragment_offset(iobuf, *hdrlen);
  bool more = fragments->more_fragments(iobuf, *hdrlen);

  if (!frag) {
    // Only a fragment at offset 0 may open a datagram, as its header becomes that of the result.
    if (offset != 0) goto drop;
    frag = static_cast<fragment*>(heap_zalloc(sizeof(fragment)));
    if (!frag) goto drop;
    frag->iobuf = iobuf;
    frag->hdrlen = *hdrlen;
    frag->fragments = fragments;
    retry_timer_init(&frag->timer, fragment_expired, nullptr);
    list_insert_after(&frag->list, &fragments->list);
    retry_timer_start_fixed(&frag->timer, FRAGMENT_TIMEOUT);
    return nullptr;
  }

  {
    size_t collected = io_buffer_length(frag->iobuf);
    // With a 20-byte header and 1500 bytes collected, the next offset must be 1480. A repeated
    // fragment fails this and leaves the timer running.
    if (offset != collected - frag->hdrlen) goto drop;
    io_buffer_pull(iobuf, *hdrlen);
    size_t payload = io_buffer_length(iobuf);
    size_t total = collected + payload;
    if (total > FRAGMENT_MAX_DATAGRAM) goto drop;
    // Keeps the first fragment's headroom in front of the rebuilt datagram.
    size_t headroom = io_buffer_headroom(frag->iobuf);
    io_buffer* whole = io_buffer_alloc(headroom + total);
    if (!whole) goto drop;
    io_buffer_reserve(whole, headroom);
    memcpy(io_buffer_put(whole, collected), frag->iobuf->data, collected);
    memcpy(io_buffer_put(whole, payload), iobuf->data, payload);
    io_buffer_free(iobuf);
    io_buffer_free(frag->iobuf);
    frag->iobuf = whole;
    // Each accepted fragment that is not the last starts a fresh full wait, so the limit is per
    // gap and not per datagram.
    retry_timer_stop(&frag->timer);
    if (more) {
      retry_timer_start_fixed(&frag->timer, FRAGMENT_TIMEOUT);
      return nullptr;
    }
    *hdrlen = frag->hdrlen;
    // The buffer now belongs to the caller; clearing the pointer keeps fragment_free from
    // releasing it.
    frag->iobuf = nullptr;
    fragment_free(frag);
    stats->reasm_oks++;
    return whole;
  }

drop:
  // Only the new fragment is lost; bytes already collected stay pending.
  stats->reasm_fails++;
  io_buffer_free(iobuf);
  return nullptr;
}

// Ends because fragment_free unlinks the head entry; these fragments are not counted as failures.
void fragment_flush(fragment_reassembler* fragments) {
  while (!list_empty(&fragments->list))
    fragment_free(list_entry(fragments->list.next, fragment, list));
}

}  // namespace zuvo
