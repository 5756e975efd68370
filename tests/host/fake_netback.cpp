/*
 * Plays the backend end of a Xen network device against the frontend under test. The constructor
 * fills both XenStore directories and then watches the frontend's state; that watch drives
 * connecting and disconnecting, while sends on the bound event channel run process_tx. Requests
 * are read at private consumer counters and answered at private producer counters, which start at
 * zero on each connection. The ring pointers are set only between a successful connect and the
 * next disconnect, so the raw response methods need a connected ring.
 */
#include "tests/host/fake_netback.h"

#include <cstdio>
#include <cstring>

#include "core/byteorder.h"
#include "net/netdevice.h"

using zuvo::load_le16;
using zuvo::load_le32;
using zuvo::store_le16;
using zuvo::store_le32;

namespace zuvo_test {

namespace {

// Shared ring: indexes, then 256 entries from 0x40.
constexpr uint32_t REQ_PROD = 0, REQ_EVENT = 4, RSP_PROD = 8;
constexpr uint32_t ENTRIES = 256;
// Indexes run freely and are reduced only here; since 256 divides 2^32, a counter that wraps still
// finds its slot. Index 257 with 12-byte entries gives 0x40 + 12 = 0x4c.
uint8_t* entry(uint8_t* ring, uint32_t index, uint32_t size) {
  return ring + 0x40 + (index % ENTRIES) * size;
}

}  // namespace

fake_netback::fake_netback(fake_xen& x, int vif, uint16_t d) : xen(x), domid(d) {
  std::string guest = std::to_string(xen.opt.domid);
  front = xen.home() + "/device/vif/" + std::to_string(vif);
  back = "/local/domain/" + std::to_string(domid) + "/backend/vif/" + guest + "/" +
         std::to_string(vif);
  xen.store[front + "/backend"] = back;
  xen.store[front + "/backend-id"] = std::to_string(domid);
  char mac[18];
  // The mask keeps the last byte at two digits, so the 17 characters and the terminator fit
  // exactly; vif 0 ends in 01.
  std::snprintf(mac, sizeof(mac), "00:16:3e:5a:17:%02x", (vif + 1) & 0xff);
  xen.store[front + "/mac"] = mac;
  xen.store[front + "/state"] = "1";
  xen.store[back + "/frontend"] = front;
  xen.store[back + "/mac"] = mac;
  set_state(2);
  watch_ = xen.watch(front + "/state", [this](const std::string&) { frontend_changed(); });
}

fake_netback::~fake_netback() {
  // The watch goes first because its callback captures this object; disconnect then drops the
  // channel callback, which does too.
  xen.unwatch(watch_);
  disconnect();
}

// Needs a numeric state key, since stoi throws on an empty string; the constructor writes one.
int fake_netback::state() const { return std::stoi(xen.store[back + "/state"]); }
void fake_netback::set_state(int s) { xen.store[back + "/state"] = std::to_string(s); }
void fake_netback::fault(const std::string& what) { xen.faults.push_back("netback: " + what); }

// A missing key and an empty value look the same to the caller.
std::string fake_netback::read(const std::string& key) const {
  auto it = xen.store.find(front + "/" + key);
  return it == xen.store.end() ? "" : it->second;
}

void fake_netback::frontend_changed() {
  auto it = xen.store.find(front + "/state");
  // A missing or non-numeric state becomes 0 and changes nothing.
  int s = it == xen.store.end() ? 0 : std::atoi(it->second.c_str());
  switch (s) {
    case 1:  // initialising
      if (never_disconnect) break;
      if (connected) disconnect();
      // A frontend starting over can connect again after a connection or a close. State 5, left by
      // a failed connect, stays until the frontend reports 5 or 6.
      if (state() == 6 || state() == 4) set_state(2);
      break;
    case 3:
    case 4:  // initialised or connected: the rings are announced
      // A frontend that reports 3 and then 4 connects once: by the second report this side is
      // already at 4.
      if (state() != 2 || never_connect) break;
      if (connect()) {
        set_state(4);
        connects++;
      } else {
        set_state(5);
      }
      break;
    case 5:
    case 6:  // closing or closed
      if (never_disconnect) break;
      disconnect();
      set_state(6);
      break;
    default:
      break;
  }
}

bool fake_netback::connect() {
  if (read("request-rx-copy") != "1") {
    fault("receive copy mode not requested");
    return false;
  }
  std::string tx = read("tx-ring-ref"), rx = read("rx-ring-ref"), ev = read("event-channel");
  if (tx.empty() || rx.empty() || ev.empty()) {
    fault("rings or event channel not announced");
    return false;
  }
  tx_ref_ = static_cast<uint32_t>(std::stoul(tx));
  rx_ref_ = static_cast<uint32_t>(std::stoul(rx));
  port_ = static_cast<uint32_t>(std::stoul(ev));
  auto ch = xen.channels.find(port_);
  if (ch == xen.channels.end() || ch->second.bound || ch->second.remote != domid) {
    fault("event channel " + ev + " is not an unbound port for the backend");
    return false;
  }
  tx_ring_ = xen.map_grant(tx_ref_, domid);
  rx_ring_ = xen.map_grant(rx_ref_, domid);
  // Both grants are tried before the test, so disconnect can release whichever one was mapped. The
  // channel is not bound yet and stays untouched.
  if (!tx_ring_ || !rx_ring_) {
    disconnect();
    return false;
  }
  ch->second.bound = true;
  ch->second.on_send = [this] { process_tx(); };
  tx_cons_ = tx_prod_ = rx_cons_ = rx_prod_ = 0;
  connected = true;
  return true;
}

void fake_netback::disconnect() {
  if (tx_ring_) xen.unmap_grant(tx_ref_);
  if (rx_ring_) xen.unmap_grant(rx_ref_);
  tx_ring_ = rx_ring_ = nullptr;
  auto ch = xen.channels.find(port_);
  // The connected test keeps a port that connect refused from being unbound here. A second call
  // finds null rings and does nothing.
  if (connected && ch != xen.channels.end()) {
    ch->second.bound = false;
    ch->second.on_send = nullptr;
  }
  connected = false;
}

void fake_netback::process_tx() {
  if (!connected || tx_hold) return;
  uint32_t prod = load_le32(tx_ring_ + REQ_PROD);
  // The unsigned difference holds across a wrap: producer 2 with consumer 0xfffffffe means 4
  // requests.
  if (prod - tx_cons_ > ENTRIES) return fault("transmit producer out of range");
  while (tx_cons_ != prod) {
    // One frame: requests up to the first without "more data".
    uint32_t n = 0;
    bool complete = false;
    while (tx_cons_ + n != prod) {
      uint16_t flags = load_le16(entry(tx_ring_, tx_cons_ + n, 12) + 6);
      n++;
      if (!(flags & 4)) {
        complete = true;
        break;
      }
    }
    if (!complete) break;  // the rest is not published yet
    bool ok = true;
    bytes frame;
    // The first request carries the size of the whole frame, the later ones their own. With sizes
    // 1000 and 400 the first fragment is 1000 - 400 = 600 bytes.
    size_t total = load_le16(entry(tx_ring_, tx_cons_, 12) + 10), rest = 0;
    for (uint32_t i = 1; i < n; i++) rest += load_le16(entry(tx_ring_, tx_cons_ + i, 12) + 10);
    if (rest > total) {
      fault("first transmit size smaller than the fragments after it");
      ok = false;
    }
    for (uint32_t i = 0; ok && i < n; i++) {
      uint8_t* req = entry(tx_ring_, tx_cons_ + i, 12);
      uint32_t ref = load_le32(req);
      uint16_t offset = load_le16(req + 4);
      size_t size = i == 0 ? total - rest : load_le16(req + 10);
      tx_requests.emplace_back(offset, load_le16(req + 10));
      uint8_t* page = xen.granted_page(ref, domid, false);
      if (!page || offset + size > 4096) {
        if (page) fault("transmit fragment past its page");
        ok = false;
        break;
      }
      frame.insert(frame.end(), page + offset, page + offset + size);
    }
    // Each request gets a response, even in a failed frame. Responses reuse the request slots, and
    // their first four bytes cover the grant reference, so the fragments must be copied before
    // this loop.
    for (uint32_t i = 0; i < n; i++) {
      uint16_t id = load_le16(entry(tx_ring_, tx_cons_ + i, 12) + 8);
      uint8_t* rsp = entry(tx_ring_, tx_prod_++, 12);
      store_le16(rsp, id);
      store_le16(rsp + 2, static_cast<uint16_t>(ok ? tx_status : -1));
    }
    tx_cons_ += n;
    // A frame answered with a nonzero tx_status is not recorded as sent.
    if (ok && tx_status == 0) sent.push_back(frame);
  }
  // The producer is stored after the entries, so a frontend that sees it finds the responses
  // filled in.
  __atomic_store_n(reinterpret_cast<uint32_t*>(tx_ring_ + RSP_PROD), tx_prod_, __ATOMIC_SEQ_CST);
  // Asks to be told of the next request.
  __atomic_store_n(reinterpret_cast<uint32_t*>(tx_ring_ + REQ_EVENT), tx_cons_ + 1, __ATOMIC_SEQ_CST);
  xen.raise(port_);
}

uint32_t fake_netback::rx_posted() const {
  if (!connected) return 0;
  return load_le32(rx_ring_ + REQ_PROD) - rx_cons_;
}

bool fake_netback::deliver(const bytes& frame) {
  if (!connected) return false;
  uint32_t posted = rx_posted();
  if (posted > ENTRIES) {
    fault("receive producer out of range");
    return false;
  }
  // A set rx_fragment is not reduced by rx_offset, so together they must stay within 4096. Pieces
  // of 600 split a 1514-byte frame into 600, 600 and 314.
  size_t piece = rx_fragment ? rx_fragment : 4096u - rx_offset;
  size_t pieces = (frame.size() + piece - 1) / piece;
  if (pieces == 0) pieces = 1;
  // Checked before any request is consumed, so a refused frame leaves the ring as it was.
  if (posted < pieces) return false;
  for (size_t i = 0; i < pieces; i++) {
    uint8_t* req = entry(rx_ring_, rx_cons_++, 8);
    uint16_t id = load_le16(req);
    uint32_t ref = load_le32(req + 4);
    size_t at = i * piece, len = std::min(piece, frame.size() - at);
    uint8_t* page = xen.granted_page(ref, domid, true);
    int16_t status = static_cast<int16_t>(len);
    if (page)
      std::memcpy(page + rx_offset, frame.data() + at, len);
    else
      status = -1;
    // With the counters in step this is the request's own slot, and the response covers all 8
    // bytes; the id and reference have to be read first.
    uint8_t* rsp = entry(rx_ring_, rx_prod_++, 8);
    store_le16(rsp, id);
    store_le16(rsp + 2, rx_offset);
    store_le16(rsp + 4, i + 1 < pieces ? 4 : 0);
    store_le16(rsp + 6, static_cast<uint16_t>(status));
  }
  __atomic_store_n(reinterpret_cast<uint32_t*>(rx_ring_ + RSP_PROD), rx_prod_, __ATOMIC_SEQ_CST);
  xen.raise(port_);
  return true;
}

// The caller checks rx_posted first. The consumer then runs ahead of the response producer until
// push_rx_response answers.
uint16_t fake_netback::take_rx_request() {
  return load_le16(entry(rx_ring_, rx_cons_++, 8));
}

// Publishes the response but raises no event, and leaves the request consumer alone.
void fake_netback::push_tx_response(uint16_t id, int16_t status) {
  uint8_t* rsp = entry(tx_ring_, tx_prod_++, 12);
  store_le16(rsp, id);
  store_le16(rsp + 2, static_cast<uint16_t>(status));
  store_le32(tx_ring_ + RSP_PROD, tx_prod_);
}

void fake_netback::push_rx_response(uint16_t id, uint16_t offset, uint16_t flags, int16_t status) {
  uint8_t* rsp = entry(rx_ring_, rx_prod_++, 8);
  store_le16(rsp, id);
  store_le16(rsp + 2, offset);
  store_le16(rsp + 4, flags);
  store_le16(rsp + 6, static_cast<uint16_t>(status));
  store_le32(rx_ring_ + RSP_PROD, rx_prod_);
}

// The private producer keeps its value, so the next ordinary response overwrites this one.
void fake_netback::set_rsp_prod(bool tx, uint32_t value) {
  store_le32((tx ? tx_ring_ : rx_ring_) + RSP_PROD, value);
}

zuvo::net_device* fake_xen_vif::bound_netdev(zuvo::pci_device* pci) {
  list_for_each_entry(netdev, &zuvo::net_devices, zuvo::net_device, list)
    if (netdev->dev && netdev->dev->parent == &pci->dev) return netdev;
  return nullptr;
}

}  // namespace zuvo_test
