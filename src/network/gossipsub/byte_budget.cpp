#include "network/gossipsub/byte_budget.h"

#include <algorithm>

namespace velmora::p2p::gossipsub {
namespace {

// While the total is exhausted, a peer holding less than this is not paused:
// the honest peers that read what we send hold next to nothing, and must not
// wait for the ones that do not.
constexpr std::size_t kShareFloor = 64 * 1024;

}  // namespace

ByteBudget::ByteBudget(std::size_t per_peer, std::size_t total) : per_peer_(per_peer), total_(total) {}

bool ByteBudget::fits(const PeerId& peer, std::size_t bytes) const {
  return used(peer) + bytes <= per_peer_ && total_used_ + bytes <= total_;
}

void ByteBudget::charge(const PeerId& peer, std::size_t bytes) {
  auto& account = accounts_[peer];
  account.used += bytes;
  account.peak = std::max(account.peak, account.used);
  total_used_ += bytes;
}

void ByteBudget::release(const PeerId& peer, std::size_t bytes) {
  const auto it = accounts_.find(peer);
  if (it == accounts_.end()) return;
  const std::size_t n = std::min(bytes, it->second.used);
  it->second.used -= n;
  total_used_ -= n;
}

void ByteBudget::set_reading(const PeerId& peer, std::size_t bytes) {
  auto& account = accounts_[peer];
  if (bytes >= account.reading) {
    charge(peer, bytes - account.reading);
  } else {
    release(peer, account.reading - bytes);
  }
  account.reading = bytes;
}

bool ByteBudget::over(const PeerId& peer) const {
  const auto it = accounts_.find(peer);
  if (it == accounts_.end()) return false;
  const Account& a = it->second;
  return a.used >= per_peer_ || (total_used_ >= total_ && a.used - std::min(a.used, a.reading) >= kShareFloor);
}

std::size_t ByteBudget::forget(const PeerId& peer) {
  const auto it = accounts_.find(peer);
  if (it == accounts_.end()) return 0;
  total_used_ -= it->second.used;
  const std::size_t peak = it->second.peak;
  accounts_.erase(it);
  return peak;
}

std::size_t ByteBudget::used(const PeerId& peer) const {
  const auto it = accounts_.find(peer);
  return it == accounts_.end() ? 0 : it->second.used;
}

}  // namespace velmora::p2p::gossipsub
