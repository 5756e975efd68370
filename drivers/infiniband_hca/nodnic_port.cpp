// A NODNIC port: its block of configuration fields, doorbell records, and
// the event queue, completion queue and queue pair whose rings the firmware
// walks in host memory.
#include "drivers/infiniband_hca/nodnic.h"

#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"

namespace zuvo {

// Brings up one NODNIC port and gives the firmware the host-memory rings it works on.
// Configuration fields go through a table of word offset, shift and mask, used by the query and
// set calls, while queue-pair addresses are written straight to the send and receive blocks.
// nodnic_port_thin_init must run first, because it fills in the device pointer, block address and
// function pointers the other calls use. The create calls allocate, map and then hand over the bus
// address, and their failure paths run the matching destroy. Doorbells go through pointers in the
// port, and queue-pair creation and destruction may switch the send one.
constinit const nodnic_port_field_entry nodnic_port_fields[NODNIC_PORT_FIELDS] = {
    {0x00, 4, 0x1},         {0x0c, 0, 0xffffffff}, {0x08, 0, 0xffff},   {0x6c, 0, 0x3f},
    {0x00, 31, 0x1},        {0x04, 0, 0x1f},       {0x00, 0, 0xf},      {0x04, 31, 0x1},
    {0x04, 30, 0x1},        {0x74, 0, 0xffffffff}, {0x70, 0, 0xffffffff}, {0x6c, 12, 0xfffff},
    {0x68, 0, 0xffffffff},  {0x00, 30, 0x1},       {0x04, 29, 0x1},     {0x78, 8, 0xffffff},
    {0x04, 28, 0x1},        {0x108, 0, 0xffffffff}, {0x10c, 0, 0xffffffff}, {0x118, 0, 0xffffff},
};

namespace {

constexpr size_t PAGE = 4096;
// Room for two 32-bit indexes: recv_record_doorbell writes bytes 0 to 3 and send_record_doorbell
// bytes 4 to 7.
constexpr size_t DBR_LEN = 8;
// Offsets inside one ring's block. They are added to part->block, so the same code serves the send
// and the receive side.
constexpr uint32_t PART_ADDR_HIGH = 0x00, PART_ADDR_LOW = 0x04, PART_PI = 0x08, PART_QPN = 0x0c,
                   PART_DBR_HIGH = 0x18, PART_DBR_LOW = 0x1c;
// Offsets from port->block that are written directly and not through nodnic_port_fields.
constexpr uint32_t PORT_MAC_FILTER = 0x10, PORT_CQ_DBR_HIGH = 0x110, PORT_CQ_DBR_LOW = 0x114;

uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Rounds down: 4096 and 5000 both give 12, and 0 or 1 gives 0. Ring sizes should be powers of two,
// or the firmware is told a smaller size than was allocated.
uint32_t log2_of(size_t v) {
  uint32_t l = 0;
  while ((static_cast<size_t>(1) << (l + 1)) <= v) l++;
  return l;
}

// Rings through a device register. The index sits in bits 8 to 23 of the word, so index 5 is
// written as 0x500.
mlx_status gateway_doorbell(nodnic_port* port, nodnic_ring_part* part, uint16_t index) {
  return nodnic_cmd_write(port->device, part->block + PART_PI, static_cast<uint32_t>(index) << 8);
}

// Publishes the index in host memory and sends no device command. It fails while the ring has no
// record, that is, until allocate_ring_db_dma has succeeded for it.
mlx_status recv_record_doorbell(nodnic_port*, nodnic_ring_part* part, uint16_t index) {
  if (!part->dbr.record) return MLX_FAILED;
  store_be32(part->dbr.record, index);
  return MLX_SUCCESS;
}

mlx_status send_record_doorbell(nodnic_port*, nodnic_ring_part* part, uint16_t index) {
  if (!part->dbr.record) return MLX_FAILED;
  store_be32(part->dbr.record + 4, index);
  return MLX_SUCCESS;
}

// Installed as port->set_dma by nodnic_port_thin_init; set_dma further down reaches it through
// that pointer.
mlx_status set_dma_field(nodnic_port* port, uint32_t on) {
  return nodnic_port_set(port, NODNIC_PORT_DMA_EN, on);
}

// Skips a buffer that was never allocated, which lets the destroy functions run on a half-built
// object whose remaining pointers are still null.
void free_dma(nodnic_port* port, size_t size, dma_mapping* map, uint8_t** p) {
  if (*p) mlx_memory_free_dma(port->device->utils, size, map, reinterpret_cast<void**>(p));
}

// Page alignment matters to the callers: nodnic_port_create_qp puts the log2 size into the low 12
// address bits, and nodnic_port_create_cq drops those bits.
mlx_status alloc_dma(nodnic_port* port, size_t size, dma_mapping* map, uint8_t** p) {
  return mlx_memory_alloc_dma(port->device->utils, size, PAGE, map, reinterpret_cast<void**>(p));
}

// Takes an 8-byte record and tells the firmware where it is.
mlx_status allocate_dbr_dma(nodnic_port* port, uint32_t low, uint32_t high, nodnic_dbr* dbr) {
  static const char name[] = "nodnic_port_allocate_dbr_dma";
  mlx_status st = alloc_dma(port, DBR_LEN, &dbr->map, &dbr->record);
  if (st) {
    nodnic_report(name, "doorbell record dma allocation error (Status = %d)\n", st);
    return st;
  }
  // The chain of mapping and two address writes stops at the first error, so the one release after
  // it covers all three steps.
  if ((st = mlx_memory_map_dma(port->device->utils, &dbr->map, dbr->record, &dbr->bus))) {
    nodnic_report(name, "doorbell record map dma error (Status = %d)\n", st);
  } else if ((st = nodnic_cmd_write(port->device, low, lo32(dbr->bus)))) {
    nodnic_report(name, "failed to set doorbell addr low (Status = %d)\n", st);
  } else if ((st = nodnic_cmd_write(port->device, high, hi32(dbr->bus)))) {
    nodnic_report(name, "failed to set doorbell addr high (Status = %d)\n", st);
  }
  if (st) free_dma(port, DBR_LEN, &dbr->map, &dbr->record);
  return st;
}

mlx_status allocate_ring_db_dma(nodnic_port* port, nodnic_ring_part* part) {
  mlx_status st = allocate_dbr_dma(port, part->block + PART_DBR_LOW, part->block + PART_DBR_HIGH,
                                   &part->dbr);
  if (st)
    nodnic_report("nodnic_port_allocate_ring_db_dma",
                  "failed to allocate doorbell record dma (Status = %d)\n", st);
  return st;
}

// Needs part->size to match the allocation; nodnic_port_create_qp stores it before allocating, so
// this also works on its failure path.
void free_part(nodnic_port* port, nodnic_ring_part* part) {
  free_dma(port, part->size, &part->map, &part->ring);
  free_dma(port, DBR_LEN, &part->dbr.map, &part->dbr.record);
}

}  // namespace

// Accepts index 0 or 1 and numbers the ports from 1, so index 1 becomes port 2. It allocates
// nothing.
mlx_status nodnic_port_thin_init(nodnic_device* device, nodnic_port* port, uint8_t index) {
  if (!device || !port || index > 1) return MLX_INVALID_PARAMETER;
  port->device = device;
  port->number = static_cast<uint8_t>(index + 1);
  port->block = device->data_offset + NODNIC_PORT_BLOCK[index];
  port->send_doorbell = gateway_doorbell;
  // With rx_pi_dma set, the receive index goes to a host-memory record that nodnic_port_create_qp
  // allocates; a ring without that record gets MLX_FAILED.
  port->recv_doorbell = device->rx_pi_dma ? recv_record_doorbell : gateway_doorbell;
  port->set_dma = set_dma_field;
  uint32_t discard = 0;
  // Neither the value nor the status is used, so a failed read does not stop the init.
  nodnic_port_query(port, NODNIC_PORT_FLAG31, &discard);
  port->link_type = 2;  // not read yet
  return MLX_SUCCESS;
}

// Reads the whole word and cuts the field out: for {0x04, 28, 0x1} a word of 0x10000000 gives 1.
// On an error *out keeps its old value.
mlx_status nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out) {
  if (!port || !out || field >= NODNIC_PORT_FIELDS) return MLX_INVALID_PARAMETER;
  const nodnic_port_field_entry& f = nodnic_port_fields[field];
  uint32_t word = 0;
  mlx_status st = nodnic_cmd_read(port->device, port->block + f.offset, &word);
  if (st) return st;
  *out = (word >> f.shift) & f.mask;
  return MLX_SUCCESS;
}

// Changes one field by read, modify and write, so fields sharing the word keep their values. The
// two device commands are separate and no lock is taken here, so callers must not change fields of
// one word concurrently.
mlx_status nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value) {
  static const char name[] = "nodnic_port_set";
  if (!port) {
    printf("%s: port_priv is NULL\n", name);
    return MLX_INVALID_PARAMETER;
  }
  if (field >= NODNIC_PORT_FIELDS) return MLX_INVALID_PARAMETER;
  const nodnic_port_field_entry& f = nodnic_port_fields[field];
  // The mask is stored unshifted and so equals the largest value allowed: a 0x3f field takes 0 to
  // 63. Anything larger would spill into neighbouring bits.
  if (value > f.mask) {
    printf("%s: in > data_entry->mask (%d > %d)\n", name, static_cast<int>(value),
           static_cast<int>(f.mask));
    return MLX_INVALID_PARAMETER;
  }
  uint32_t word = 0;
  mlx_status st = nodnic_cmd_read(port->device, port->block + f.offset, &word);
  if (st) {
    nodnic_report(name, "nodnic_cmd_read failed (Status = %d)\n", st);
    return st;
  }
  // Value 5 for {0x6c, 12, 0xfffff} clears bits 12 to 31 and puts in 0x5000, leaving bits 0 to 11
  // as read.
  word = (word & ~(f.mask << f.shift)) | value << f.shift;
  if ((st = nodnic_cmd_write(port->device, port->block + f.offset, word)))
    nodnic_report(name, "nodnic_cmd_write failed (Status = %d)\n", st);
  return st;
}

// Asks the device once and then answers from port->link_type, where 2 stands for not yet read.
mlx_status nodnic_port_get_type(nodnic_port* port, uint32_t* out) {
  if (!port || !out) return MLX_INVALID_PARAMETER;
  if (port->link_type == 2) {
    mlx_status st = nodnic_port_query(port, NODNIC_PORT_TYPE, &port->link_type);
    if (st) {
      // Keeps the unread mark, so the next call asks the device again.
      port->link_type = 2;
      nodnic_report("nodnic_port_get_type", "nodnic_port_query failed (Status = %d)\n", st);
      return st;
    }
  }
  *out = port->link_type;
  return MLX_SUCCESS;
}

mlx_status nodnic_port_get_state(nodnic_port* port, uint32_t* out) {
  return nodnic_port_query(port, NODNIC_PORT_STATE, out);
}

// The field holds a base-2 logarithm: 7 means 128. A null port is caught by nodnic_port_query.
mlx_status nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out) {
  if (!out) return MLX_INVALID_PARAMETER;
  uint32_t log = 0;
  mlx_status st = nodnic_port_query(port, NODNIC_PORT_LOG_CQ_SIZE, &log);
  if (st) {
    nodnic_report("nodnic_port_get_cq_size", "nodnic_port_query failed (Status = %d)\n", st);
    return st;
  }
  *out = 1ull << log;
  return MLX_SUCCESS;
}

// Caches the 24-bit number in the ring part. Zero doubles as the unread mark, so a number of 0 is
// fetched again on each call.
mlx_status nodnic_port_get_qpn(nodnic_port* port, nodnic_ring_part* part, uint32_t* out) {
  if (!port || !part || !out) return MLX_INVALID_PARAMETER;
  if (!part->qpn) {
    uint32_t w = 0;
    mlx_status st = nodnic_cmd_read(port->device, part->block + PART_QPN, &w);
    if (st) {
      nodnic_report("nodnic_port_get_qpn", "nodnic_cmd_read failed (Status = %d)\n", st);
      return st;
    }
    part->qpn = w & 0xffffff;
  }
  *out = part->qpn;
  return MLX_SUCCESS;
}

// Stores its result in the device and not in the port, so a later call for another port of the
// same device replaces it.
mlx_status nodnic_port_read_uar_offset(nodnic_port* port) {
  if (!port) return MLX_INVALID_PARAMETER;
  nodnic_device* d = port->device;
  if (!d->uar_send_db) return MLX_UNSUPPORTED;
  uint32_t page = 0;
  mlx_status st = nodnic_port_query(port, NODNIC_PORT_UAR_PAGE, &page);
  if (st) return st;
  // The field counts pages: page 3 with a log size of 12 gives 0x3000. Widening first keeps the
  // high bits, and the & 63 keeps the shift count valid.
  d->uar_offset = static_cast<uint64_t>(page) << (d->log_uar_page_size & 63);
  return MLX_SUCCESS;
}

// On success the caller owns the queue until nodnic_port_destroy_cq; on failure *out is left
// untouched.
mlx_status nodnic_port_create_cq(nodnic_port* port, size_t size, nodnic_cq** out) {
  static const char name[] = "nodnic_port_create_cq";
  if (!port || !out || !size) return MLX_INVALID_PARAMETER;
  mlx_utils* u = port->device->utils;
  nodnic_cq* cq = nullptr;
  mlx_status st = mlx_memory_zalloc(u, sizeof(*cq), reinterpret_cast<void**>(&cq));
  if (st) {
    nodnic_report(name, "cq priv allocation error (Status = %d)\n", st);
    return st;
  }
  if ((st = alloc_dma(port, size, &cq->map, &cq->ring))) {
    nodnic_report(name, "cq allocation error (Status = %d)\n", st);
    goto fail;
  }
  cq->size = static_cast<uint32_t>(size);
  if ((st = mlx_memory_map_dma(u, &cq->map, cq->ring, &cq->bus))) {
    nodnic_report(name, "cq map error (Status = %d)\n", st);
    goto fail;
  }
  if (port->device->cq_dbr) {
    // The doorbell record is optional. Its error stays in a separate variable, so the creation
    // goes on and port->cq_dbr is left as it was.
    mlx_status dst = allocate_dbr_dma(port, port->block + PORT_CQ_DBR_LOW,
                                      port->block + PORT_CQ_DBR_HIGH, &cq->dbr);
    if (dst)
      nodnic_report("nodnic_port_cq_dbr_dma_init",
                    "failed to allocate doorbell record dma (Status = %d)\n", dst);
    else
      port->cq_dbr = &cq->dbr;
  }
  // Takes address bits 12 to 31 as a 20-bit value: bus 0x12345000 is passed as 0x12345. The upper
  // half follows separately.
  if ((st = nodnic_port_set(port, NODNIC_PORT_CQ_ADDR_LOW, static_cast<uint32_t>(cq->bus >> 12) & 0xfffff))) {
    nodnic_report(name, "cq set addr low error (Status = %d)\n", st);
    goto fail;
  }
  if ((st = nodnic_port_set(port, NODNIC_PORT_CQ_ADDR_HIGH, hi32(cq->bus)))) {
    nodnic_report(name, "cq set addr high error (Status = %d)\n", st);
    goto fail;
  }
  *out = cq;
  return MLX_SUCCESS;
fail:
  nodnic_port_destroy_cq(port, cq);
  return st;
}

mlx_status nodnic_port_destroy_cq(nodnic_port* port, nodnic_cq* cq) {
  if (!port || !cq) return MLX_INVALID_PARAMETER;
  // Clears the port's pointer before the record is freed, and only if it belongs to this queue, so
  // nobody follows it into released memory.
  if (port->cq_dbr == &cq->dbr) port->cq_dbr = nullptr;
  free_dma(port, DBR_LEN, &cq->dbr.map, &cq->dbr.record);
  free_dma(port, cq->size, &cq->map, &cq->ring);
  void* p = cq;
  return mlx_memory_free(port->device->utils, &p);
}

// The byte sizes describe the rings and must be non-zero and within the device's limit; the entry
// counts are only stored.
mlx_status nodnic_port_create_qp(nodnic_port* port, uint32_t type, size_t send_bytes,
                                 uint32_t send_entries, size_t recv_bytes, uint32_t recv_entries,
                                 nodnic_qp** out) {
  static const char name[] = "nodnic_port_create_qp";
  if (!port || !out || !send_bytes || !recv_bytes) return MLX_INVALID_PARAMETER;
  nodnic_device* d = port->device;
  // The limit arrives as a logarithm: 16 allows 65536 bytes per ring. The & 31 bounds the shift
  // count.
  size_t largest = static_cast<size_t>(1) << (d->log_max_ring & 31);
  if (send_bytes > largest || recv_bytes > largest) return MLX_INVALID_PARAMETER;
  mlx_utils* u = d->utils;
  nodnic_qp* qp = nullptr;
  mlx_status st = mlx_memory_zalloc(u, sizeof(*qp), reinterpret_cast<void**>(&qp));
  if (st) {
    nodnic_report(name, "qp allocation error (Status = %d)\n", st);
    return st;
  }
  // Only type 4 is accepted. The struct already exists here, so the refusal must go through fail
  // to release it.
  if (type != 4) {
    st = MLX_INVALID_PARAMETER;
    goto fail;
  }
  qp->type = type;
  qp->send.block = port->block + NODNIC_SEND_BLOCK;
  qp->recv.block = port->block + NODNIC_RECV_BLOCK;
  qp->send.size = static_cast<uint32_t>(send_bytes);
  qp->recv.size = static_cast<uint32_t>(recv_bytes);
  if ((st = alloc_dma(port, send_bytes, &qp->send.map, &qp->send.ring))) {
    nodnic_report(name, "send wq allocation error (Status = %d)\n", st);
    goto fail;
  }
  if ((st = alloc_dma(port, recv_bytes, &qp->recv.map, &qp->recv.ring))) {
    nodnic_report(name, "receive wq allocation error (Status = %d)\n", st);
    goto fail;
  }
  if ((st = mlx_memory_map_dma(u, &qp->send.map, qp->send.ring, &qp->send.bus))) {
    nodnic_report(name, "send wq map error (Status = %d)\n", st);
    goto fail;
  }
  if ((st = mlx_memory_map_dma(u, &qp->recv.map, qp->recv.ring, &qp->recv.bus))) {
    nodnic_report(name, "receive wq map error (Status = %d)\n", st);
    goto fail;
  }
  // With rx_pi_dma set, recv_doorbell already points at the record version, so the queue pair
  // cannot work without this record and the creation fails.
  if (d->rx_pi_dma && (st = allocate_ring_db_dma(port, &qp->recv))) {
    nodnic_report("nodnic_port_rx_pi_dma_alloc", "rx doorbell dma allocation error (Status = %d)\n", st);
    nodnic_report(name, "receive db dma error (Status = %d)\n", st);
    goto fail;
  }
  if (d->uar_send_db && d->uar_map) {
    // The send record is optional: on failure the port keeps its current send_doorbell, and only
    // success switches it over.
    mlx_status dst = allocate_ring_db_dma(port, &qp->send);
    if (dst)
      nodnic_report("nodnic_port_tx_dbr_dma_init", "tx doorbell dma allocation error (Status = %d)\n",
                    dst);
    else
      port->send_doorbell = send_record_doorbell;
  }
  qp->send.entries = send_entries;
  qp->recv.entries = recv_entries;
  // The fill comes before the address writes, so the firmware is not pointed at whatever the
  // buffer held earlier.
  memset(qp->send.ring, 0xff, send_bytes);
  if ((st = nodnic_cmd_write(d, qp->send.block + PART_ADDR_HIGH, hi32(qp->send.bus)))) {
    nodnic_report(name, "send address write error 1 (Status = %d)\n", st);
    goto fail;
  }
  // Address and size share this word: a 4096-byte ring at 0x80000000 is written as 0x8000000c.
  // This works only while the address is page aligned.
  if ((st = nodnic_cmd_write(d, qp->send.block + PART_ADDR_LOW,
                             lo32(qp->send.bus) | log2_of(send_bytes)))) {
    nodnic_report(name, "send address write error 2 (Status = %d)\n", st);
    goto fail;
  }
  if ((st = nodnic_cmd_write(d, qp->recv.block + PART_ADDR_HIGH, hi32(qp->recv.bus)))) {
    nodnic_report(name, "receive address write error 1 (Status = %d)\n", st);
    goto fail;
  }
  if ((st = nodnic_cmd_write(d, qp->recv.block + PART_ADDR_LOW,
                             lo32(qp->recv.bus) | log2_of(recv_bytes)))) {
    nodnic_report(name, "receive address write error 2 (Status = %d)\n", st);
    goto fail;
  }
  *out = qp;
  return MLX_SUCCESS;
fail:
  nodnic_port_destroy_qp(port, qp);
  return st;
}

mlx_status nodnic_port_destroy_qp(nodnic_port* port, nodnic_qp* qp) {
  if (!port || !qp) return MLX_INVALID_PARAMETER;
  // The register doorbell needs no record. Left unchanged, the port would answer MLX_FAILED for a
  // later queue pair that has no send record.
  if (qp->send.dbr.record && port->send_doorbell == send_record_doorbell)
    port->send_doorbell = gateway_doorbell;
  free_part(port, &qp->send);
  free_part(port, &qp->recv);
  void* p = qp;
  return mlx_memory_free(port->device->utils, &p);
}

// The size doubles from 1024 bytes: log_size 2 gives 4096 and 7 gives 131072. Only the low three
// bits count, so 8 acts like 0.
mlx_status nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_size) {
  static const char name[] = "nodnic_port_allocate_eq";
  if (!port) return MLX_INVALID_PARAMETER;
  port->eq.size = 1024u << (log_size & 7);
  mlx_status st = alloc_dma(port, port->eq.size, &port->eq.map, &port->eq.ring);
  if (st) {
    nodnic_report(name, "eq allocation error (Status = %d)\n", st);
    return st;
  }
  if ((st = mlx_memory_map_dma(port->device->utils, &port->eq.map, port->eq.ring, &port->eq.bus))) {
    nodnic_report(name, "eq map error (Status = %d)\n", st);
  } else if ((st = nodnic_port_set(port, NODNIC_PORT_EQ_ADDR_LOW, lo32(port->eq.bus)))) {
    nodnic_report(name, "failed to set eq addr low (Status = %d)\n", st);
  } else if ((st = nodnic_port_set(port, NODNIC_PORT_EQ_ADDR_HIGH, hi32(port->eq.bus)))) {
    nodnic_report(name, "failed to set eq addr high (Status = %d)\n", st);
  }
  if (st) nodnic_port_free_eq(port);
  return st;
}

// Releases the host buffer only, and does nothing if there is none. The device is not told, so the
// event queue must be out of use by then.
mlx_status nodnic_port_free_eq(nodnic_port* port) {
  if (!port) return MLX_INVALID_PARAMETER;
  free_dma(port, port->eq.size, &port->eq.map, &port->eq.ring);
  return MLX_SUCCESS;
}

// Zero marks a free slot in mac_filters, so address 0 is refused. The scan goes on past the first
// free slot to find duplicates; a duplicate or a full table gives MLX_FAILED.
mlx_status nodnic_port_add_mac_filter(nodnic_port* port, uint64_t mac) {
  if (!port || !mac) return MLX_INVALID_PARAMETER;
  int free_entry = -1;
  for (unsigned int i = 0; i < NODNIC_MAC_FILTERS; i++) {
    if (port->mac_filters[i] == mac) return MLX_FAILED;
    if (free_entry < 0 && port->mac_filters[i] == 0) free_entry = static_cast<int>(i);
  }
  if (free_entry < 0) return MLX_FAILED;
  uint32_t enabled = 0;
  mlx_status st = nodnic_port_query(port, NODNIC_PORT_MAC_FILTER_EN, &enabled);
  if (st) return st;
  // The device must agree that the slot is free before its address is overwritten.
  if (enabled & (1u << free_entry)) return MLX_FAILED;
  // Slots are 8 bytes apart with the upper address half first: slot 2 starts at port->block +
  // 0x20.
  uint32_t at = port->block + PORT_MAC_FILTER + 8 * static_cast<uint32_t>(free_entry);
  // The enable bit goes last, so the device does not filter on a half-written address. The
  // software table follows only after all three writes succeed.
  if ((st = nodnic_cmd_write(port->device, at, hi32(mac))) ||
      (st = nodnic_cmd_write(port->device, at + 4, lo32(mac))) ||
      (st = nodnic_port_set(port, NODNIC_PORT_MAC_FILTER_EN, enabled | 1u << free_entry)))
    return st;
  port->mac_filters[free_entry] = mac;
  return MLX_SUCCESS;
}

mlx_status nodnic_port_remove_mac_filter(nodnic_port* port, uint64_t mac) {
  if (!port || !mac) return MLX_INVALID_PARAMETER;
  for (unsigned int i = 0; i < NODNIC_MAC_FILTERS; i++) {
    if (port->mac_filters[i] != mac) continue;
    uint32_t enabled = 0;
    mlx_status st = nodnic_port_query(port, NODNIC_PORT_MAC_FILTER_EN, &enabled);
    if (st) return st;
    // An address missing from the table and a slot whose enable bit is already off both give
    // MLX_FAILED.
    if (!(enabled & (1u << i))) return MLX_FAILED;
    port->mac_filters[i] = 0;
    return nodnic_port_set(port, NODNIC_PORT_MAC_FILTER_EN, enabled & ~(1u << i));
  }
  return MLX_FAILED;
}

mlx_status nodnic_port_set_promisc(nodnic_port* port, uint32_t on) {
  return nodnic_port_set(port, NODNIC_PORT_PROMISC, on);
}

namespace {

// Serves both init and close; name only labels the error message. network_enabled changes only
// after the device accepted the write.
mlx_status set_network(nodnic_port* port, uint32_t on, const char* name) {
  if (!port) return MLX_INVALID_PARAMETER;
  mlx_status st = nodnic_port_set(port, NODNIC_PORT_NETWORK_EN, on);
  if (st) {
    nodnic_report(name, "nodnic_port_set_network failed (Status = %d)\n", st);
    return st;
  }
  port->network_enabled = static_cast<uint8_t>(on);
  return MLX_SUCCESS;
}

// Asking for the state already recorded costs no device command. A failed switch leaves
// dma_enabled unchanged, so the next call tries again.
mlx_status set_dma(nodnic_port* port, uint32_t on) {
  if (!port) return MLX_INVALID_PARAMETER;
  if (port->dma_enabled == on) return MLX_SUCCESS;
  mlx_status st = port->set_dma(port, on);
  if (!st) port->dma_enabled = static_cast<uint8_t>(on);
  return st;
}

}  // namespace

// Init and close switch only the network field; DMA and the rings have their own calls.
mlx_status nodnic_port_init(nodnic_port* port) { return set_network(port, 1, "nodnic_port_init"); }
mlx_status nodnic_port_close(nodnic_port* port) { return set_network(port, 0, "nodnic_port_close"); }
mlx_status nodnic_port_enable_dma(nodnic_port* port) { return set_dma(port, 1); }
mlx_status nodnic_port_disable_dma(nodnic_port* port) { return set_dma(port, 0); }

}  // namespace zuvo
