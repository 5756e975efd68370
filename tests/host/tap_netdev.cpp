// Net device over a Linux tap interface: frames are read and written whole
// through the tap's file descriptor; transmissions complete at once. The
// wire of a fake NIC joined to a tap moves frames the same way.
#include "tests/host/tap_netdev.h"

// Before the kernel headers, whose ETH_* macros would rename our constants.
#include "net/ethernet.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace zuvo_test {

using namespace zuvo;

namespace {

constexpr uint32_t TAP_MODULE = 0x7e;

// Lives in the net device's private area, so it lasts as long as the net device does.
struct tap_nic {
  int fd;
  device_node dev;
};

tap_nic* tap_of(net_device* netdev) { return static_cast<tap_nic*>(netdev->priv); }

// Opening and closing do nothing because the descriptor belongs to create and destroy, and stays
// open across both.
int tap_open(net_device*) { return 0; }
void tap_close(net_device*) {}

int tap_transmit(net_device* netdev, io_buffer* iobuf) {
  ssize_t len = static_cast<ssize_t>(io_buffer_length(iobuf));
  ssize_t done = write(tap_of(netdev)->fd, iobuf->data, static_cast<size_t>(len));
  // A failed or short write is reported through the completion, which also hands the buffer back;
  // the return value stays 0.
  int rc = done == len ? 0 : error(ZEIO, MC_DRIVER, TAP_MODULE);
  net_device_transmit_complete_error(netdev, iobuf, rc);
  return 0;
}

void tap_poll(net_device* netdev) {
  for (;;) {
    // The buffer is allocated before it is known whether a frame waits, because read() fills it
    // directly. The last one of a normal poll is therefore freed unused.
    io_buffer* iobuf = io_buffer_alloc(ETH_FRAME_LEN + 4);
    if (!iobuf) {
      net_device_receive_error(netdev, nullptr, error(ZENOMEM, MC_DRIVER, TAP_MODULE));
      return;
    }
    ssize_t len = read(tap_of(netdev)->fd, iobuf->data, io_buffer_tailroom(iobuf));
    if (len <= 0) {
      io_buffer_free(iobuf);
      // An empty tap answers EAGAIN, the ordinary end of the loop, and is not counted as a receive
      // error.
      if (len < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        net_device_receive_error(netdev, nullptr, error(ZEIO, MC_DRIVER, TAP_MODULE));
      return;
    }
    io_buffer_put(iobuf, static_cast<size_t>(len));
    net_device_receive(netdev, iobuf);
  }
}

constinit const net_device_operations tap_operations = {tap_open, tap_close, tap_transmit,
                                                        tap_poll, nullptr};

// The tap's file descriptor, non-blocking, frames without a packet header;
// -1 when it cannot be had.
int tap_open_fd(const char* ifname) {
  // Without O_NONBLOCK the read loops would hang once the tap is empty; O_CLOEXEC keeps the tap
  // out of spawned peer programs.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // Copying at most IFNAMSIZ - 1 characters leaves the last byte of the zeroed structure as
  // terminator.
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

net_device* tap_netdev_create(const char* ifname, const uint8_t mac[6]) {
  int fd = tap_open_fd(ifname);
  if (fd < 0) return nullptr;
  net_device* netdev = ethernet_device_alloc(sizeof(tap_nic));
  if (!netdev) {
    ::close(fd);
    return nullptr;
  }
  tap_nic* tap = tap_of(netdev);
  tap->fd = fd;
  strncpy(tap->dev.name, ifname, sizeof(tap->dev.name) - 1);
  tap->dev.driver_name = "tap";
  tap->dev.desc.bus_type = BUS_TYPE_TAP;
  list_init(&tap->dev.siblings);
  list_init(&tap->dev.children);
  netdev->dev = &tap->dev;
  netdev->op = &tap_operations;
  memcpy(netdev->hw_addr, mac, ETH_ALEN);
  return netdev;
}

void tap_netdev_destroy(net_device* netdev) {
  // Unregistering comes first, while the descriptor still works. The descriptor is closed before
  // the release, since it is stored in memory that the release may free.
  if (!list_unlinked(&netdev->list)) net_device_unregister(netdev);
  ::close(tap_of(netdev)->fd);
  net_device_release(netdev);
}

// `sent` is borrowed and must outlive the wire. If the tap cannot be opened, fd_ is -1, ok() is
// false and pump() does nothing.
tap_wire::tap_wire(const char* ifname, std::vector<std::vector<uint8_t>>* sent,
                   std::function<bool(const std::vector<uint8_t>&)> deliver,
                   const uint8_t* station)
    : fd_(tap_open_fd(ifname)), filter_(station != nullptr), sent_(sent),
      deliver_(std::move(deliver)) {
  if (station) memcpy(station_, station, sizeof(station_));
}

// Without a station address every frame waits. With one, a refused multicast frame or one shorter
// than 6 bytes does not.
bool tap_wire::waits(const std::vector<uint8_t>& frame) const {
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (!filter_) return true;
  return frame.size() >= 6 && (memcmp(frame.data(), station_, 6) == 0 ||
                               memcmp(frame.data(), broadcast, 6) == 0);
}

tap_wire::~tap_wire() {
  if (fd_ >= 0) ::close(fd_);
}

void tap_wire::pump() {
  if (fd_ < 0) return;
  for (const auto& f : *sent_) {
    // A frame the tap does not take whole is not retried: it is left out of frames_out and goes
    // with the clear below.
    if (write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size())) frames_out++;
  }
  sent_->clear();
  uint8_t buf[ETH_FRAME_LEN + 4];
  ssize_t len;
  while ((len = read(fd_, buf, sizeof(buf))) > 0) {
    frames_in++;
    // The tap is emptied before anything is delivered. If 100 frames arrive with an empty backlog,
    // 64 are kept and 36 dropped, even when the device has free buffers.
    if (backlog_.size() >= BACKLOG) {
      frames_dropped++;
      continue;
    }
    backlog_.emplace_back(buf, buf + len);
  }
  while (!backlog_.empty()) {
    if (!deliver_(backlog_.front())) {
      // Breaking off leaves the refused frame at the front, so the next pump() offers it again and
      // order is kept.
      if (waits(backlog_.front())) break;
      frames_refused++;
    }
    backlog_.pop_front();
  }
}

}  // namespace zuvo_test
