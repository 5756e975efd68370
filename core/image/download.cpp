// The downloader and image acquisition.
#include "core/image/download.h"

#include "core/errors.h"
#include "core/image/image.h"
#include "core/job.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xferbuf.h"

namespace zuvo {

// Fetches a URI into a new image and registers it. image_acquire first looks for a registered
// image of that name and otherwise parses the text as a URI, which image_download resolves against
// cwuri. A downloader then joins the job monitor to the opened transfer, and arriving data goes
// through its buffer into the image. A close from either side, or a failed delivery or
// redirection, ends in downloader_finish, which sets the image's length and shuts down both
// interfaces with the same status.
static constexpr uint32_t DOWNLOADER_MODULE = 1;  // core class
static constexpr uint32_t ACQUIRE_MODULE = 5;     // other class

static void downloader_free(reference_count* refcnt) {
  downloader* d = container_of(refcnt, downloader, refcnt);
  image_put(d->img);
  heap_free(d);
}

static void downloader_finish(downloader* d, int status) {
  // Trim first: the image's length is copied from the buffer as the trim leaves it.
  data_transfer_buffer_trim(&d->buffer);
  d->img->len = d->buffer.len;
  interface_shutdown(&d->xfer, status);
  interface_shutdown(&d->job, status);
}

static int downloader_deliver(downloader* d, io_buffer* iobuf, data_transfer_metadata* meta) {
  int rc = data_transfer_buffer_deliver(&d->buffer, iobuf, meta);
  if (rc) downloader_finish(d, rc);
  return rc;
}

static data_transfer_buffer* downloader_buffer(downloader* d) { return &d->buffer; }

static int downloader_redirect(downloader* d, int type, va_list args) {
  int rc = 0;
  if (type == LOCATION_URI) {
    // The reopen below needs the whole argument list, so the URI is read from a copy; taking it
    // from args directly would leave the reopen starting past it.
    va_list peek;
    va_copy(peek, args);
    uri* u = va_arg(peek, uri*);
    va_end(peek);
    // The image takes the new URI because image_execute makes it the base for relative references.
    rc = image_set_uri(d->img, u);
  }
  if (rc == 0) rc = data_transfer_reopen_va(&d->xfer, type, args);
  if (rc) downloader_finish(d, rc);
  return rc;
}

static int downloader_progress(downloader* d, job_progress_record* progress) {
  int rc = job_progress(&d->xfer, progress);
  // When the transfer reports no total, the buffer's own position and length stand in for it.
  if (rc == 0 && !progress->total) {
    progress->completed = d->buffer.pos;
    progress->total = d->buffer.len;
  }
  return rc;
}

static constinit const interface_operation downloader_job_ops[] = {
    INTF_OP(job_progress, downloader_progress),
    INTF_OP(close, downloader_finish),
};
static constinit const interface_descriptor downloader_job_desc =
    INTF_DESC(downloader, job, downloader_job_ops);

static constinit const interface_operation downloader_xfer_ops[] = {
    INTF_OP(deliver, downloader_deliver),
    INTF_OP(buffer_query, downloader_buffer),
    INTF_OP(redirect, downloader_redirect),
    INTF_OP(close, downloader_finish),
};
static constinit const interface_descriptor downloader_xfer_desc =
    INTF_DESC(downloader, xfer, downloader_xfer_ops);

int downloader_create(interface* job, image* img) {
  downloader* d = static_cast<downloader*>(heap_zalloc(sizeof(*d)));
  if (!d) return error(ZENOMEM, MC_CORE, DOWNLOADER_MODULE);
  reference_init(&d->refcnt, downloader_free);
  interface_init(&d->job, &downloader_job_desc, &d->refcnt);
  interface_init(&d->xfer, &downloader_xfer_desc, &d->refcnt);
  d->img = image_get(img);
  // The buffer works on the image's own data pointer, so the memory belongs to the image
  // throughout and downloader_free has only the image reference to drop.
  data_transfer_buffer_init(&d->buffer, &img->data, &data_transfer_buffer_umalloc);

  // The job is plugged only once the open has succeeded, so a failure to start reaches the caller
  // through the return value alone.
  int rc = data_transfer_open_uri(&d->xfer, img->uri);
  if (rc)
    downloader_finish(d, rc);
  else
    interface_plug_both(&d->job, job);
  // Drops the creation reference. From here the plugged interfaces keep the downloader alive;
  // after a failed open this put may free it.
  reference_put(&d->refcnt);
  return rc;
}

int image_download(uri* u, uint64_t timeout, image** out) {
  // The progress line shows no credentials, query or fragment.
  uri shown = *u;
  // Only the pointers in the stack copy are cleared; the caller's URI stays whole for the download
  // itself.
  shown.user = shown.password = shown.equery = shown.efragment = nullptr;
  char* label = uri_format_alloc(&shown);
  if (!label) return error(ZENOMEM, MC_OTHER, ACQUIRE_MODULE);

  int rc;
  image* img = nullptr;
  uri* resolved = uri_resolve(cwuri, u);
  if (resolved) img = image_alloc(resolved);
  *out = img;
  if (!img) {
    rc = error(ZENOMEM, MC_OTHER, ACQUIRE_MODULE);
  } else if ((rc = downloader_create(&job_monitor, img)) != 0) {
    printf("Could not start download: %s\n", error_message_text(rc));
  } else if ((rc = job_monitor_wait(label, timeout)) == 0) {
    rc = image_register(img);
    if (rc) printf("Could not register image: %s\n", error_message_text(rc));
  }

  // After success the registry's reference keeps the image alive, so the pointer in *out is
  // borrowed and the caller must take its own reference to hold it longer.
  image_put(img);
  uri_put(resolved);
  heap_free(label);
  return rc;
}

int image_download_string(const char* text, uint64_t timeout, image** out) {
  uri* u = uri_parse(text);
  if (!u) return error(ZENOMEM, MC_OTHER, ACQUIRE_MODULE);
  int rc = image_download(u, timeout, out);
  uri_put(u);
  return rc;
}

int image_acquire(const char* name_or_uri, uint64_t timeout, image** out) {
  // A registered name wins over reading the same text as a URI. As with a download, no reference
  // is added for the caller.
  if (image* img = image_find_by_name(name_or_uri)) {
    *out = img;
    return 0;
  }
  return image_download_string(name_or_uri, timeout, out);
}

void image_print_status(image* img) {
  printf("%s : %zd bytes", img->name, img->len);
  if (img->type) printf(" [%s]", img->type->name);
  if (img->flags & IMAGE_TRUSTED) printf(" [TRUSTED]");
  if (img->flags & IMAGE_SELECTED) printf(" [SELECTED]");
  if (img->flags & IMAGE_AUTO_UNREGISTER) printf(" [AUTOFREE]");
  if (img->cmdline) printf(" \"%s\"", img->cmdline);
  printf("\n");
}

}  // namespace zuvo
