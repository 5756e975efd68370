// The SRP proof of an adapter driver on the software fabric: the target
// node (srp_cm_peer.h) with a disk of distinct blocks, its "ib_srp" root
// path, and an attach and read through the driver compared with the disk.
#pragma once

#include <functional>
#include <string>

#include "infiniband/ib_device.h"
#include "tests/host/fake_storage.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/srp_cm_peer.h"

namespace zuvo_test {

constexpr size_t SRP_PROOF_BLOCK = 512, SRP_PROOF_BLOCKS = 16;

// Puts the target on the fabric at LID 0x60 with a disk whose every byte
// tells its block and place.
void srp_proof_peer(srp_cm_peer& peer, ib_fabric& fabric);
// The root path of the target's disk as seen from `sgid` (32 hex digits).
std::string srp_proof_root(const std::string& sgid);
std::string srp_proof_root(const zuvo::ib_device* ibdev);
// Opens the disk from `ibdev` (active) and waits for the login to be
// accepted. `pump` moves the wire, runs the processes and lets the target
// answer, for some rounds.
void srp_expect_attach(zuvo::ib_device* ibdev, srp_cm_peer& peer, fake_block_user& user,
                       const std::function<void()>& pump);
// Attaches, reads blocks 5 to 7 and compares them with the target's disk.
void srp_expect_attach_and_read(zuvo::ib_device* ibdev, srp_cm_peer& peer, fake_block_user& user,
                                const std::function<void()>& pump);

// For an adapter that cannot carry a reliable connection: opening the disk
// from `ibdev` (active), directly or as "sanhook" does through the SAN
// layer, fails at once with `expected`, before any connection request or
// any wait, and leaves no queue pair and the device's open count as it was.
void srp_expect_refused(zuvo::ib_device* ibdev, srp_cm_peer& peer, int expected);

}  // namespace zuvo_test
