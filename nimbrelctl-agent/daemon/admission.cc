#include "nimbrelctl-agent/daemon/admission.h"

#include <utility>

namespace nimbrel::agent::daemon {

namespace {

boost::asio::ip::address plain(const boost::asio::ip::address& source) {
  if (source.is_v6() && source.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, source.to_v6());
  return source;
}

}  // namespace

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    source_ = std::move(other.source_);
  }
  return *this;
}

void Admission::Ticket::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back(source_);
}

std::optional<Admission::Ticket> Admission::admit(const boost::asio::ip::address& source) {
  const auto from = plain(source);
  std::lock_guard lock(mu_);
  if (total_ >= limits_.total) return std::nullopt;
  std::size_t& mine = by_source_[from];
  if (mine >= limits_.per_source) {
    if (mine == 0) by_source_.erase(from);
    return std::nullopt;
  }
  ++mine;
  ++total_;
  return Ticket(shared_from_this(), from);
}

void Admission::give_back(const boost::asio::ip::address& source) {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  if (it == by_source_.end()) return;
  --total_;
  if (--it->second == 0) by_source_.erase(it);
}

std::size_t Admission::held() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t Admission::held_from(const boost::asio::ip::address& source) const {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(plain(source));
  return it == by_source_.end() ? 0 : it->second;
}

}  // namespace nimbrel::agent::daemon
