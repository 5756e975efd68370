// The pinger: one echo request per timeout period over a ping socket
// opened by name; each reply is checked against the pattern sent.
#include "net/pinger.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/xfer.h"
#include "net/resolv.h"

namespace zuvo {

// Both interfaces get the same status, and the timer stops first so that no further request goes
// out once the run has ended.
static void pinger_close(pinger* p, int rc) {
  retry_timer_stop(&p->timer);
  interface_shutdown_list(rc, &p->xfer, &p->job, nullptr);
}

// Each expiry settles the previous request and then sends the next. With a count of 3, remaining
// starts at 4: three expiries send sequences 1, 2 and 3, and the fourth brings it to 0 and closes
// with p->rc.
static void pinger_timeout(retry_timer* timer, int) {
  pinger* p = container_of(timer, pinger, timer);
  if (p->waiting && p->callback)
    p->callback(nullptr, p->sequence, 0, error(ZETIMEDOUT, MC_CORE, PINGER_MODULE));
  if (p->remaining && --p->remaining == 0) {
    pinger_close(p, p->rc);
    return;
  }
  p->sequence++;
  // Timer and waiting flag are set before the allocation, so a request lost for want of memory is
  // reported as a timeout at the next expiry and the run goes on.
  retry_timer_start_fixed(&p->timer, p->timeout);
  p->waiting = true;

  io_buffer* iobuf = data_transfer_alloc_io_buffer(&p->xfer, p->len);
  if (!iobuf) return;
  uint8_t* data = static_cast<uint8_t*>(io_buffer_put(iobuf, p->len));
  for (size_t i = 0; i < p->len; i++) data[i] = static_cast<uint8_t>(i);
  data_transfer_metadata meta = {};
  meta.flags = DATA_TRANSFER_ABSOLUTE;
  meta.offset = p->sequence;
  data_transfer_deliver(&p->xfer, iobuf, &meta);
}

static int pinger_deliver(pinger* p, io_buffer* iobuf, data_transfer_metadata* meta) {
  // Cut to 16 bits to compare with the sequence field, which wraps from 65535 to 0.
  unsigned int sequence = meta ? static_cast<uint16_t>(meta->offset) : 0;
  const socket_address* src = meta ? meta->src : nullptr;
  size_t len = io_buffer_length(iobuf);
  bool current = sequence == p->sequence;
  if (current) p->waiting = false;

  int rc = 0;
  bool end = false;
  if (len != p->len) {
    rc = error(ZEPROTO, MC_CORE, PINGER_MODULE, 1);
    // A damaged reply ends a run that has a limit; an endless one reports it and carries on.
    end = p->remaining != 0;
  } else {
    for (size_t i = 0; i < len; i++) {
      if (iobuf->data[i] != static_cast<uint8_t>(i)) {
        rc = error(ZEPROTO, MC_CORE, PINGER_MODULE, 2);
        end = p->remaining != 0;
        break;
      }
    }
  }
  if (rc == 0 && !current) {
    // An intact reply to an earlier request is reported but neither ends the run nor sets p->rc to
    // 0.
    rc = error(ZEPROTO, MC_CORE, PINGER_MODULE, 3);
  } else if (rc == 0) {
    p->rc = 0;
    // At 1 the last request is already out, so its good reply ends the job without waiting for
    // another expiry.
    end = p->remaining == 1;
  }

  io_buffer_free(iobuf);
  if (p->callback) p->callback(src, sequence, len, rc);
  if (end) pinger_close(p, rc);
  return 0;
}

static void pinger_window_changed(pinger* p) {
  // The first request goes out once the socket can take it.
  if (retry_timer_running(&p->timer) || p->sequence != 0 || p->waiting) return;
  if (!data_transfer_window(&p->xfer)) return;
  // A zero delay makes the first request leave from the timer handler, like the later ones.
  retry_timer_start_fixed(&p->timer, 0);
}

static const interface_operation pinger_job_ops[] = {
    INTF_OP(close, pinger_close),
};
static constinit const interface_descriptor pinger_job_desc =
    INTF_DESC(pinger, job, pinger_job_ops);
static const interface_operation pinger_xfer_ops[] = {
    INTF_OP(deliver, pinger_deliver),
    INTF_OP(window_changed, pinger_window_changed),
    INTF_OP(close, pinger_close),
};
static constinit const interface_descriptor pinger_xfer_desc =
    INTF_DESC(pinger, xfer, pinger_xfer_ops);

int pinger_create(interface* job, const char* hostname, uint64_t timeout, size_t len,
                  unsigned int count, pinger_callback callback) {
  if (!timeout) return error(ZEINVAL, MC_CORE, PINGER_MODULE);
  // Zeroed memory matters: pinger_window_changed starts the run only while sequence is 0 and
  // waiting is false.
  pinger* p = static_cast<pinger*>(heap_zalloc(sizeof(pinger)));
  if (!p) return error(ZENOMEM, MC_CORE, PINGER_MODULE);
  reference_init(&p->refcnt, nullptr);
  interface_init(&p->job, &pinger_job_desc, &p->refcnt);
  interface_init(&p->xfer, &pinger_xfer_desc, &p->refcnt);
  retry_timer_init(&p->timer, pinger_timeout, &p->refcnt);
  p->timeout = timeout;
  p->len = len;
  // One more than the count: the step after the last request ends the run.
  p->remaining = count ? (count < 0xffffffffu ? count + 1 : count) : 0;
  p->rc = error(ZETIMEDOUT, MC_CORE, PINGER_MODULE);
  p->callback = callback;

  socket_address peer = {};
  int rc = socket_open_by_name(&p->xfer, SOCKET_ECHO, &peer, hostname, nullptr);
  if (rc != 0) {
    pinger_close(p, rc);
  } else {
    interface_plug_both(&p->job, job);
  }
  reference_put(&p->refcnt);
  return rc;
}

}  // namespace zuvo
