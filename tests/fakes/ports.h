#pragma once
// A port probe that dials nothing: the ports it is told are listening
// answer, every other one refuses. Records what was asked, with the limit.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-core/io/tcp.h"

namespace nimbrel::testing {

class FakePorts final : public core::io::PortProbe {
 public:
  explicit FakePorts(std::set<std::uint16_t> listening = {}) : listening_(std::move(listening)) {}

  bool answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) const override {
    note(fmt::format("answers {}:{} within {}ms", address, port, limit.count()));
    return listening_.contains(port);
  }
  Status connect_once(std::string_view address, std::uint16_t port) const override {
    note(fmt::format("connect {}:{}", address, port));
    if (listening_.contains(port)) return {};
    return fail(Error::from_errno(ECONNREFUSED));
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void note(std::string what) const {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(what));
  }
  std::set<std::uint16_t> listening_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

}  // namespace nimbrel::testing
