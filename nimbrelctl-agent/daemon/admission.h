#pragma once
// How many connections the peer port holds before they prove who they are.
// Anyone who can reach the port can open connections that never say a
// word; left unbounded, they take the descriptors and memory that the
// browser channel and the paired machines need. So a connection is admitted
// only while fewer than `total` unproven ones are held, and fewer than
// `per_source` from its address; the rest are closed as they are accepted.
// A connection stops counting once it has proved itself (its ticket is
// released) or when it ends (its ticket goes away).
//
// Only counting: no sockets, no clock. Tickets may be released on any
// thread, so the counts are behind a lock.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace nimbrel::agent::daemon {

struct AdmissionLimits {
  std::size_t total = 128;
  std::size_t per_source = 16;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // One admitted connection's place; gives it back when released or gone.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> owner, boost::asio::ip::address source)
        : owner_(std::move(owner)), source_(std::move(source)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    void release();

   private:
    std::shared_ptr<Admission> owner_;
    boost::asio::ip::address source_;
  };

  static std::shared_ptr<Admission> make(AdmissionLimits limits) {
    return std::shared_ptr<Admission>(new Admission(limits));
  }

  // A place for a connection from `source`, or nothing when either limit is
  // reached. An IPv4 caller on a dual-stack socket counts as its IPv4
  // address.
  std::optional<Ticket> admit(const boost::asio::ip::address& source);

  std::size_t held() const;
  std::size_t held_from(const boost::asio::ip::address& source) const;

 private:
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}
  void give_back(const boost::asio::ip::address& source);

  const AdmissionLimits limits_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_source_;
};

}  // namespace nimbrel::agent::daemon
