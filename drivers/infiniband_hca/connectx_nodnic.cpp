// What the ConnectX driver gives the NODNIC layer: the adapter's 64-byte
// completion entries decoded, Ethernet send entries with the first 18 frame
// bytes inline, and the send doorbell in the user-access page.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "drivers/bus/io.h"
#include "drivers/infiniband_hca/connectx.h"

namespace zuvo {

namespace {
constexpr size_t SEND_ENTRY_LEN = 64;
constexpr uint32_t INLINE_HEADER = 18;
}  // namespace

mlx_status connectx_cqe_fill(const uint8_t* entry, nodnic_cqe_data* out) {
  if (!entry || !out) return MLX_INVALID_PARAMETER;
  uint8_t last = entry[0x3f];
  uint8_t opcode = last >> 4;
  out->owner = last & 1;
  // The entry counter names the work entry for error entries too, so that
  // an error completes the buffer it belongs to.
  out->wqe_counter = load_be16(entry + 0x3c);
  if (opcode >= CONNECTX_CQE_SEND_ERROR) {
    out->is_error = 1;
    out->syndrome = entry[0x37];
    out->vendor_syndrome = entry[0x36];
    out->is_send = opcode == CONNECTX_CQE_SEND_ERROR;
    out->qpn = load_be32(entry + (out->is_send ? 0x38 : 0x20)) & 0xffffff;
    return MLX_SUCCESS;
  }
  out->is_error = 0;
  out->is_send = opcode == CONNECTX_CQE_SEND;
  out->byte_count = load_be32(entry + 0x2c);
  out->qpn = load_be32(entry + (out->is_send ? 0x38 : 0x20)) & 0xffffff;
  return MLX_SUCCESS;
}

mlx_status connectx_cqe_init_owner(uint8_t* ring, uint32_t count) {
  if (!ring) return MLX_INVALID_PARAMETER;
  for (uint32_t i = 0; i < count; i++) store_be32(ring + i * CONNECTX_CQE_LEN + 0x3c, 1);
  return MLX_SUCCESS;
}

uint32_t connectx_cqe_size() { return CONNECTX_CQE_LEN; }

mlx_status connectx_build_eth_send_entry(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector*,
                                         io_buffer* iobuf, uint8_t* entry, uint32_t producer_index) {
  if (!ibdev || !qp || !iobuf || !entry) return MLX_INVALID_PARAMETER;
  // The Ethernet segment carries the first 18 bytes inline.
  if (io_buffer_length(iobuf) < INLINE_HEADER) return MLX_INVALID_PARAMETER;
  memset(entry, 0, SEND_ENTRY_LEN);
  kavrel_nodnic_port* p = kavrel_nodnic_port_of(ibdev);
  uint32_t qpn = 0;
  mlx_status st = nodnic_port_get_qpn(&p->port, &kavrel_nodnic_qp_of(qp)->send, &qpn);
  if (st) return st;
  store_be32(entry + 0x00, ((producer_index << 8) & 0xffff00) | 0x0a);
  store_be32(entry + 0x04, qpn << 8 | 4);
  entry[0x0b] = 0x0c;
  store_be16(entry + 0x1c, INLINE_HEADER);
  memcpy(entry + 0x1e, iobuf->data, 2);
  memcpy(entry + 0x20, iobuf->data + 2, 16);
  io_buffer_pull(iobuf, INLINE_HEADER);
  store_be32(entry + 0x30, static_cast<uint32_t>(io_buffer_length(iobuf)));
  store_be32(entry + 0x34, p->port.device->lkey);
  store_be64(entry + 0x38, dma_address(&iobuf->map, iobuf->data));
  return MLX_SUCCESS;
}

mlx_status connectx_send_doorbell(ib_device* ibdev, const uint8_t* entry) {
  if (!ibdev || !entry) return MLX_FAILED;
  void* uar = kavrel_nodnic_port_of(ibdev)->port.device->uar_map;
  if (!uar) return MLX_FAILED;
  wmb();
  uint32_t index = (load_be32(entry) >> 8) & 0xffff;
  uint32_t at = (index & 1) ? CONNECTX_UAR_SEND_DB_ODD : CONNECTX_UAR_SEND_DB_EVEN;
  writeq(load_le64(entry), static_cast<uint8_t*>(uar) + at);
  return MLX_SUCCESS;
}

constinit const kavrel_nodnic_callbacks connectx_nodnic_callbacks = {
    connectx_cqe_fill,
    connectx_cqe_init_owner,
    connectx_cqe_size,
    {nullptr, nullptr, nullptr, nullptr, connectx_build_eth_send_entry},
    kavrel_nodnic_eth_irq,
    connectx_send_doorbell,
};

}  // namespace zuvo
