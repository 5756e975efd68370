// The ends tests plug to what they drive.
#include "tests/host/test_sinks.h"

#include "core/umalloc.h"

using namespace zuvo;

namespace zuvo_test {

namespace {

int sink_deliver(buffer_sink* s, io_buffer* iobuf, data_transfer_metadata* meta) {
  return data_transfer_buffer_deliver(&s->buffer, iobuf, meta);
}
data_transfer_buffer* sink_buffer(buffer_sink* s) { return &s->buffer; }
// Restarting, rather than shutting down, lets the same sink be plugged again after a close.
void sink_close(buffer_sink* s, int status) {
  s->closes++;
  s->status = status;
  interface_restart(&s->xfer, status);
}
void sink_window_changed(buffer_sink* s) { s->window_changes++; }

const interface_operation sink_ops[] = {
    INTF_OP(deliver, sink_deliver), INTF_OP(buffer_query, sink_buffer),
    INTF_OP(close, sink_close), INTF_OP(window_changed, sink_window_changed)};
const interface_descriptor sink_desc = INTF_DESC(buffer_sink, xfer, sink_ops);

// Any status other than 1 tells the destructor that the job has ended and needs no close.
void job_close(job_sink* j, int rc) {
  j->status = rc;
  interface_unplug(&j->job);
}
const interface_operation job_ops[] = {INTF_OP(close, job_close)};
const interface_descriptor job_desc = INTF_DESC(job_sink, job, job_ops);

}  // namespace

buffer_sink::buffer_sink() : data(nullptr), closes(0), status(0), window_changes(0) {
  reference_init(&refcnt, reference_free_static);
  interface_init(&xfer, &sink_desc, &refcnt);
  // The buffer is given the address of `data`, so the pointer follows the storage as it grows; the
  // sink cannot be moved in memory.
  data_transfer_buffer_init(&buffer, &data, &data_transfer_buffer_umalloc);
}

buffer_sink::~buffer_sink() {
  // Unplugged before the memory goes, so that no late delivery writes into it.
  interface_unplug(&xfer);
  ufree(data);
}

void buffer_sink::reset() {
  interface_restart(&xfer, 0);
  ufree(data);
  data = nullptr;
  // Initialised again because the old buffer state would still describe the freed storage.
  data_transfer_buffer_init(&buffer, &data, &data_transfer_buffer_umalloc);
  closes = status = window_changes = 0;
}

// There is no reference count here, so the sink's lifetime is its scope alone.
job_sink::job_sink() : status(1) { interface_init(&job, &job_desc, nullptr); }

job_sink::~job_sink() {
  if (status == 1) interface_close(&job, -1);
}

}  // namespace zuvo_test
