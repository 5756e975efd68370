// Solarflare SFC9120/SFC9140/SFC9220/SFC9250 driver: the MC command
// interface, probe (attach to the firmware, MAC address, PHY capabilities,
// primary and secondary functions), open and close (virtual interface,
// queues, filters, MAC set-up), poll with its link check, and remove.
#include "drivers/ethernet/sfc.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the controller by writing a command into one shared host buffer, ringing a doorbell and
// polling the same buffer for the answer; probe, open, close and the link check are built from
// such commands. sfc_probe resets and attaches the function, reads its MAC address and PHY
// capabilities and registers the net device. sfc_open then creates the event, receive and transmit
// queues in that order, and sfc_close takes them down. The buffer and mc_seq belong to the
// sfc_nic, so one command must finish before the next starts. A primary function must be probed
// before the secondary functions in its slot.
static int sfc_err(uint32_t base) { return error(base, MC_DRIVER, SFC_MODULE); }

static sfc_nic* sfc_of(net_device* netdev) { return static_cast<sfc_nic*>(netdev->priv); }

static pci_device* sfc_pci(sfc_nic* n) { return container_of(n->netdev->dev, pci_device, dev); }

// Records of primary functions, newest first; a secondary function finds
// its port's primary here.
static sfc_nic* sfc_primaries;

// --- MC command interface ---

int sfc_mc_error(uint32_t mc_errno) {
  // Just the low byte of an unlisted number survives: 0x5f adds 0x5f00 to the ZEIO code, and 0x15f
  // would give the same result.
  switch (mc_errno) {
    case 1: return sfc_err(ZEPERM);
    case 2: return sfc_err(ZENOENT);
    case 4: return sfc_err(ZEINTR);
    case 13: return sfc_err(ZEACCES);
    case 16: return sfc_err(ZEBUSY);
    case 22: return sfc_err(ZEINVAL);
    case 35: return sfc_err(ZEDEADLK);
    case 38: return sfc_err(ZENOSYS);
    case 62: return sfc_err(ZETIME);
    default:
      // Any other MC error number travels in the discriminator byte.
      return -static_cast<int32_t>(error_code_value(ZEIO, MC_DRIVER, SFC_MODULE) |
                                   (mc_errno & 0xff) << 8);
  }
}

// Runs one command to completion by busy waiting. The response overwrites the request in mc_buf,
// so the caller's resp is filled from there before the next command reuses it. resp_len reports
// the length the MC gave, which may exceed resp_buf_len; the copy is cut to the buffer. On an
// error return neither resp nor resp_len is written.
int sfc_mc_command(sfc_nic* n, uint16_t cmd, const void* req, size_t req_len, void* resp,
                   size_t resp_buf_len, size_t* resp_len) {
  if (req_len > SFC_MC_MAX_PAYLOAD || resp_buf_len > SFC_MC_MAX_PAYLOAD) return sfc_err(ZEINVAL);
  uint8_t* buf = static_cast<uint8_t*>(n->mc_buf->data);
  n->mc_seq++;
  // The header has four bits for the sequence number, so the 17th command carries 1 again. The
  // reply must echo it, which exposes a late answer to an earlier command.
  uint32_t seq = n->mc_seq & 0xf;
  // This word leaves bits 22 and 23 clear, so SFC_MC_READY can appear only once the MC has written
  // its own header over it.
  store_le32(buf, SFC_MC_HDR_MARK | seq << 16);
  store_le32(buf + 4, cmd | static_cast<uint32_t>(req_len) << 16);
  if (req_len) memcpy(buf + SFC_MC_HDR_LEN, req, req_len);
  // Header and payload must be in memory before the doorbell tells the MC to fetch them.
  mb();
  sfc_write_reg(n, static_cast<uint32_t>(n->mc_buf_bus >> 32), SFC_REG_MC_DB_HI);
  sfc_write_reg(n, static_cast<uint32_t>(n->mc_buf_bus), SFC_REG_MC_DB_LO);

  uint64_t deadline = current_ticks() + SFC_MC_TIMEOUT_TICKS;
  // The wait doubles from 10 microseconds up to 163840 and then stays there, so quick commands
  // return quickly and slow ones are not polled hard. READY is tested before the deadline, so an
  // answer that arrives during the last delay still counts.
  for (uint32_t delay = 10;;) {
    udelay(delay);
    if (load_le32(buf) & SFC_MC_READY) break;
    if (current_ticks() > deadline) return sfc_err(ZETIMEDOUT);
    if (delay <= 99999) delay *= 2;
  }
  rmb();
  uint32_t w0 = load_le32(buf);
  size_t len = (load_le32(buf + 4) >> 16) & 0x3ff;
  // An error reply with no payload has no error number to translate, so it becomes ZEIO, as does a
  // reply with the wrong sequence number.
  if ((len == 0 && (w0 & SFC_MC_ERROR)) || ((w0 >> 16) & 0xf) != seq) return sfc_err(ZEIO);
  if (w0 & SFC_MC_ERROR) return sfc_mc_error(load_le32(buf + SFC_MC_HDR_LEN));
  n->mc_resp_len = len;
  n->mc_resp_off = SFC_MC_HDR_LEN;
  if (resp_len) *resp_len = len;
  if (resp && resp_buf_len) {
    // What the MC did not write reads as zero, not as the request.
    size_t copy = len < resp_buf_len ? len : resp_buf_len;
    memcpy(resp, buf + SFC_MC_HDR_LEN, copy);
    memset(static_cast<uint8_t*>(resp) + copy, 0, resp_buf_len - copy);
  }
  return 0;
}

// A command whose request is a few 32-bit words and whose response is not
// looked at.
static int sfc_mc_words(sfc_nic* n, uint16_t cmd, unsigned int count, uint32_t w0 = 0,
                        uint32_t w1 = 0) {
  // The array holds two words, so count may be 0, 1 or 2.
  uint8_t req[8];
  store_le32(req, w0);
  store_le32(req + 4, w1);
  return sfc_mc_command(n, cmd, req, count * 4, nullptr, 0, nullptr);
}

// A command with a response of at least `min` bytes (else EMSGSIZE).
static int sfc_mc_query(sfc_nic* n, uint16_t cmd, const void* req, size_t req_len, void* resp,
                        size_t min) {
  // `min` is also the size of resp: a longer response is cut to it and still passes, because len
  // holds the full length.
  size_t len = 0;
  int rc = sfc_mc_command(n, cmd, req, req_len, resp, min, &len);
  if (rc) return rc;
  return len < min ? sfc_err(ZEMSGSIZE) : 0;
}

// --- Steps ---

static int sfc_reset_function(sfc_nic* n) { return sfc_mc_words(n, SFC_CMD_ENTITY_RESET, 1, 1); }

// Detaching sends 0 in the first word and leaves func_flags as they were, so sfc_remove and the
// error paths can still rely on them. A 4-byte answer to an attach is accepted and gives flags of
// 0, since sfc_mc_command zero-fills the rest.
static int sfc_attach(sfc_nic* n, bool attach) {
  uint8_t req[12], resp[8];
  store_le32(req, attach ? 3 : 0);
  store_le32(req + 4, 1);
  store_le32(req + 8, 0xffffffff);
  size_t len = 0;
  int rc = sfc_mc_command(n, SFC_CMD_ATTACH, req, sizeof(req), resp, sizeof(resp), &len);
  if (rc) return rc;
  if (len < 4) return sfc_err(ZEMSGSIZE);
  if (attach) n->func_flags = load_le32(resp + 4);
  return 0;
}

static int sfc_read_mac(sfc_nic* n, size_t min) {
  uint8_t resp[SFC_MAC_ADDR_RESP_LEN];
  size_t len = 0;
  int rc = sfc_mc_command(n, SFC_CMD_MAC_ADDRESSES, nullptr, 0, resp, sizeof(resp), &len);
  if (rc) return rc;
  if (len < min) return sfc_err(ZEMSGSIZE);
  memcpy(n->mac, resp, ETH_ALEN);
  return 0;
}

// Failure here is not fatal: it leaves workaround_2 false, and sfc_prime_events then uses the
// plain event read pointer register.
static void sfc_read_workarounds(sfc_nic* n) {
  uint8_t resp[8];
  size_t len = 0;
  n->workaround_2 = false;
  if (sfc_mc_command(n, SFC_CMD_WORKAROUNDS, nullptr, 0, resp, sizeof(resp), &len) || len < 8)
    return;
  if (!(load_le32(resp) & SFC_WORKAROUND_2)) return;
  // The command to turn the workaround on is sent only when the second word does not show the bit
  // already, and the flag is set only if that command succeeds.
  n->workaround_2 =
      (load_le32(resp + 4) & SFC_WORKAROUND_2) || sfc_mc_words(n, SFC_CMD_WORKAROUND, 2, 2, 1) == 0;
}

// The handle goes both ways: insert and subscribe store the one the MC returns, while remove and
// unsubscribe send back the stored one. Other operations leave *handle alone.
static int sfc_filter(sfc_nic* n, uint32_t op, uint64_t* handle, const uint8_t* mac) {
  uint8_t req[SFC_FILTER_REQ_LEN] = {}, resp[SFC_FILTER_RESP_LEN];
  store_le32(req, op);
  store_le64(req + 4, *handle);
  store_le32(req + 12, 0x01000000);
  store_le32(req + 16, 0x10);  // match the destination MAC
  store_le32(req + 20, 1);
  store_le32(req + 40, 0xffffffff);
  memcpy(req + 52, mac, ETH_ALEN);
  size_t len = 0;
  int rc = sfc_mc_command(n, SFC_CMD_FILTER, req, sizeof(req), resp, sizeof(resp), &len);
  if (rc) return rc;
  if (len < SFC_FILTER_RESP_LEN) return sfc_err(ZEIO);
  if (op == SFC_FILTER_INSERT || op == SFC_FILTER_SUBSCRIBE) *handle = load_le64(resp + 4);
  return 0;
}

static const uint8_t sfc_broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

static int sfc_filter_insert(sfc_nic* n, bool multicast) {
  if (multicast) {
    n->mc_filter = 0;
    return sfc_filter(n, SFC_FILTER_SUBSCRIBE, &n->mc_filter, sfc_broadcast);
  }
  n->uc_filter = 0;
  return sfc_filter(n, SFC_FILTER_INSERT, &n->uc_filter, n->mac);
}

static int sfc_filter_remove(sfc_nic* n, bool multicast) {
  if (multicast) return sfc_filter(n, SFC_FILTER_UNSUBSCRIBE, &n->mc_filter, sfc_broadcast);
  return sfc_filter(n, SFC_FILTER_REMOVE, &n->uc_filter, n->mac);
}

// Link up needs a nonzero word at offset 8 and bit 0 of the word at offset 16. If the command
// fails, the recorded link state stays as it was.
int sfc_check_link(sfc_nic* n) {
  uint8_t resp[SFC_LINK_RESP_LEN];
  int rc = sfc_mc_query(n, SFC_CMD_LINK, nullptr, 0, resp, sizeof(resp));
  if (rc) return rc;
  if (load_le32(resp + 8) && (load_le32(resp + 16) & 1))
    net_device_link_up(n->netdev);
  else
    net_device_link_down(n->netdev);
  return 0;
}

static int sfc_create_evq(sfc_nic* n) {
  uint64_t bus = 0;
  int rc = sfc_alloc_event_ring(n->netdev, &bus);
  if (rc) return rc;
  uint8_t req[SFC_EVQ_REQ_LEN] = {}, resp[4];
  store_le32(req, SFC_RING_SIZE);
  store_le32(req + 16, 1);
  store_le64(req + 36, bus);
  rc = sfc_mc_query(n, SFC_CMD_INIT_EVQ, req, sizeof(req), resp, sizeof(resp));
  // The MC refused the queue, so the host ring is released here and sfc_open need not undo this
  // step.
  if (rc) sfc_free_ring(&n->ev_ring, SFC_RING_BYTES);
  return rc;
}

// `ring` must be the same sfc_nic field that `alloc` fills, because the failure path frees through
// it. word16 is the one request word that differs between receive and transmit.
static int sfc_create_queue(sfc_nic* n, uint16_t cmd, uint8_t** ring, uint32_t word16,
                            int (*alloc)(net_device*, uint64_t*)) {
  uint64_t bus = 0;
  int rc = alloc(n->netdev, &bus);
  if (rc) return rc;
  uint8_t req[SFC_QUEUE_REQ_LEN] = {};
  store_le32(req, SFC_RING_SIZE);
  store_le32(req + 16, word16);
  store_le32(req + 24, 0x01000000);
  store_le64(req + 28, bus);
  rc = sfc_mc_command(n, cmd, req, sizeof(req), nullptr, 0, nullptr);
  if (rc) sfc_free_ring(ring, SFC_RING_BYTES);
  return rc;
}

// The MC is told to drop the queue before its host memory is freed. The command's result is
// ignored, and the ring pointer ends up null either way.
static void sfc_destroy_queue(sfc_nic* n, uint16_t cmd, uint8_t** ring) {
  sfc_mc_words(n, cmd, 1, 0);
  sfc_free_ring(ring, SFC_RING_BYTES);
}
static void sfc_destroy_event_queue(sfc_nic* n) {
  sfc_destroy_queue(n, SFC_CMD_FINI_EVQ, &n->ev_ring);
}
static void sfc_destroy_rx_queue(sfc_nic* n) {
  sfc_destroy_queue(n, SFC_CMD_FINI_RXQ, &n->rx_ring);
}
static void sfc_destroy_tx_queue(sfc_nic* n) {
  sfc_destroy_queue(n, SFC_CMD_FINI_TXQ, &n->tx_ring);
}
static void sfc_free_interfaces(sfc_nic* n) { sfc_mc_words(n, SFC_CMD_FREE_VIS, 0); }

static int sfc_mac_setup(sfc_nic* n) {
  uint8_t req[SFC_MAC_SETUP_REQ_LEN] = {};
  store_le32(req, 0x600);  // frame size 1536
  memcpy(req + 8, n->netdev->ll_addr, ETH_ALEN);
  store_le32(req + 20, (n->phy_caps & SFC_PHY_CAP_AN) ? 3 : 2);  // flow control
  int rc = sfc_mc_command(n, SFC_CMD_MAC_SETUP, req, sizeof(req), nullptr, 0, nullptr);
  // A function that is not permitted to configure the MAC gets ZEPERM; that counts as success so
  // it can still open.
  return rc == sfc_err(ZEPERM) ? 0 : rc;
}

// --- Net device operations ---

static int sfc_open(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  // Queues can be created only once a virtual interface exists. Each later failure jumps to the
  // label that undoes the steps already done, in reverse order, so a new step needs its own label
  // at the matching place.
  int rc = sfc_mc_words(n, SFC_CMD_ALLOC_VIS, 2, 1, 1);
  if (rc) return rc;
  if ((rc = sfc_create_evq(n))) goto free_vis;
  if ((rc = sfc_create_queue(n, SFC_CMD_INIT_RXQ, &n->rx_ring, 0x100, sfc_alloc_rx_ring)))
    goto destroy_evq;
  // The address is read again because the unicast filter inserted next matches n->mac.
  if ((rc = sfc_read_mac(n, 4))) goto destroy_rxq;
  if ((rc = sfc_filter_insert(n, false))) goto destroy_rxq;
  if ((rc = sfc_filter_insert(n, true))) goto remove_uc;
  if ((rc = sfc_create_queue(n, SFC_CMD_INIT_TXQ, &n->tx_ring, 6, sfc_alloc_tx_ring)))
    goto remove_mc;
  sfc_dp_start(netdev);
  if ((rc = sfc_mac_setup(n))) goto stop;
  // Starting from link down gives a definite state even when the link query that follows fails,
  // since its result is ignored.
  net_device_link_down(netdev);
  sfc_check_link(n);
  n->link_checked = current_ticks();
  return 0;

stop:
  sfc_dp_stop(netdev);
  sfc_destroy_tx_queue(n);
remove_mc:
  sfc_filter_remove(n, true);
remove_uc:
  sfc_filter_remove(n, false);
destroy_rxq:
  sfc_destroy_rx_queue(n);
destroy_evq:
  sfc_destroy_event_queue(n);
free_vis:
  sfc_free_interfaces(n);
  return rc;
}

// The event queue goes after the receive and transmit queues that were created on top of it, and
// the interface goes after all three.
static void sfc_close(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  sfc_dp_stop(netdev);
  sfc_destroy_tx_queue(n);
  sfc_destroy_rx_queue(n);
  sfc_filter_remove(n, false);
  sfc_filter_remove(n, true);
  sfc_destroy_event_queue(n);
  sfc_free_interfaces(n);
  sfc_reset_function(n);
}

static void sfc_poll(net_device* netdev) {
  sfc_nic* n = sfc_of(netdev);
  // A nested call, for instance from a receive handler that polls, returns at once, so the event
  // ring is never walked by two loops.
  if (n->in_poll & 1) return;
  n->in_poll |= 1;
  uint64_t now = current_ticks();
  // The link query is a full MC command with busy waiting, so it runs only after more than 1024
  // ticks have passed. The time is stored first, so a failing query is not repeated on each poll.
  if (now - n->link_checked > 1024) {
    n->link_checked = now;
    sfc_check_link(n);
  }
  sfc_process_events(netdev);
  n->in_poll &= ~1u;
}

static constinit const net_device_operations sfc_operations = {sfc_open, sfc_close, sfc_transmit,
                                                               sfc_poll, sfc_irq};

// --- Probe and remove ---

static void sfc_unlist_primary(sfc_nic* n) {
  // p points at the link itself, so the head and later records are removed alike. A record that is
  // not listed changes nothing, which lets sfc_remove call this for secondary functions too.
  for (sfc_nic** p = &sfc_primaries; *p; p = &(*p)->next_primary) {
    if (*p == n) {
      *p = n->next_primary;
      return;
    }
  }
}

static int sfc_find_primary(sfc_nic* n, pci_device* pci) {
  if (n->func_flags & SFC_FUNC_PRIMARY) {
    n->primary = n;
    n->next_primary = sfc_primaries;
    sfc_primaries = n;
    return 0;
  }
  // Clearing the low three bits drops the function number: 0x0301 and 0x0300 both give 0x0300 and
  // so share a slot. Without a listed primary the probe fails with ZEIO.
  uint32_t slot = pci->busdevfn & ~7u;
  for (sfc_nic* p = sfc_primaries; p; p = p->next_primary) {
    if ((sfc_pci(p)->busdevfn & ~7u) == slot) {
      n->primary = p;
      return 0;
    }
  }
  return sfc_err(ZEIO);
}

static void sfc_free_command_buffer(sfc_nic* n) {
  io_buffer_free(n->mc_buf);
  n->mc_buf = nullptr;
}

int sfc_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(sfc_nic));
  if (!netdev) return sfc_err(ZENOMEM);
  netdev->op = &sfc_operations;
  netdev->rx_frames_held = SFC_RX_FILL;
  sfc_nic* n = sfc_of(netdev);
  memset(n, 0, sizeof(*n));
  n->netdev = netdev;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  netdev->state |= NETDEV_IRQ_UNSUPPORTED;

  sfc_map_registers(netdev);
  int rc = sfc_err(ZENODEV);
  if (!n->regs) goto drop;
  sfc_write_reg(n, 1, SFC_REG_MC_DB_LO);
  n->mc_buf = io_buffer_alloc(SFC_MC_BUF_LEN);
  if (!n->mc_buf) {
    rc = sfc_err(ZENOMEM);
    goto unmap;
  }
  memset(n->mc_buf->data, 0, SFC_MC_BUF_LEN);
  n->mc_buf_bus = reinterpret_cast<uintptr_t>(n->mc_buf->data);
  if ((rc = sfc_reset_function(n))) goto free_buf;
  {
    uint8_t req[SFC_EARLY_WA_REQ_LEN] = {}, resp[4];
    store_le32(req, 1);
    // A failed query is tolerated; the delay is taken only when the answer has bit 0 set.
    if (sfc_mc_query(n, SFC_CMD_EARLY_WORKAROUND, req, sizeof(req), resp, sizeof(resp)) == 0 &&
        (load_le32(resp) & 1))
      mdelay(100);
  }
  sfc_read_workarounds(n);
  n->rx_prefix_len = SFC_RX_PREFIX_LEN;
  {
    uint8_t resp[4];
    if ((rc = sfc_mc_query(n, SFC_CMD_PORT_QUERY, nullptr, 0, resp, sizeof(resp)))) goto free_buf;
  }
  if ((rc = sfc_read_mac(n, SFC_MAC_ADDR_RESP_LEN))) goto free_buf;
  memcpy(netdev->hw_addr, n->mac, ETH_ALEN);
  {
    uint8_t resp[SFC_PHY_CFG_RESP_LEN];
    if ((rc = sfc_mc_query(n, SFC_CMD_PHY_CFG, nullptr, 0, resp, sizeof(resp)))) goto free_buf;
    n->phy_caps = load_le32(resp + 8);
  }
  if ((rc = sfc_attach(n, true))) goto free_buf;
  // Without an active port the function stays attached but is neither listed nor registered.
  // sfc_remove tests the same flag so that it does not unregister what was never registered.
  if (n->func_flags & SFC_FUNC_NO_ACTIVE_PORT) return 0;
  if ((rc = sfc_find_primary(n, pci))) goto detach;
  if ((rc = net_device_register(netdev))) goto unlist;
  return 0;

unlist:
  sfc_unlist_primary(n);
detach:
  sfc_attach(n, false);
free_buf:
  sfc_free_command_buffer(n);
unmap:
  sfc_unmap_registers(netdev);
drop:
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
  return rc;
}

void sfc_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  if (!netdev) return;
  sfc_nic* n = sfc_of(netdev);
  if (!(n->func_flags & SFC_FUNC_NO_ACTIVE_PORT)) net_device_unregister(netdev);
  // A removed record can no longer stand as its port's primary.
  sfc_unlist_primary(n);
  // Detaching is itself an MC command, so it must come before the command buffer and the register
  // window are given up.
  sfc_attach(n, false);
  sfc_free_command_buffer(n);
  sfc_unmap_registers(netdev);
  pci_set_drvdata(pci, nullptr);
  net_device_release(netdev);
}

static const pci_device_id sfc_ids[] = {
    {"SFC9120", 0x1924, 0x0903, 0},
    {"SFC9140", 0x1924, 0x0923, 0},
    {"SFC9220", 0x1924, 0x0a03, 0},
    {"SFC9250", 0x1924, 0x0b03, 0},
};

static constinit pci_driver sfc_driver = {sfc_ids, array_size(sfc_ids), 0, 0, sfc_probe,
                                          sfc_remove};
PCI_DRIVER(sfc_driver, ZT_PCI_SFC);

}  // namespace zuvo
