// A test's step as a permanent process.
#include "tests/host/ticker.h"

namespace zuvo_test {

namespace {
// Each run counts a round and then calls the step, if one is set, on the ticker that the record
// points back to.
void ticker_step(ticker::record* r) {
  r->owner->steps++;
  if (r->owner->step) r->owner->step();
}
const zuvo::process_descriptor ticker_desc = PROC_DESC_PERMANENT(ticker::record, proc, ticker_step);
}  // namespace

ticker::ticker(std::function<void()> s, bool running) : step(std::move(s)) {
  rec.owner = this;
  zuvo::reference_init(&rec.refcnt, zuvo::reference_free_static);
  zuvo::process_init_stopped(&rec.proc, &ticker_desc, &rec.refcnt);
  if (running) start();
}

// The process record lives inside this object, so it has to leave the scheduler before the memory
// goes.
ticker::~ticker() { stop(); }

void ticker::start() {
  zuvo::process_add(&rec.proc);
}

void ticker::stop() { zuvo::process_remove(&rec.proc); }

}  // namespace zuvo_test
